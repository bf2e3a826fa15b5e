/*
 * Checks how images are turned into display-ready copies and how the mark that records this
 * behaves. ik_imageByDecoded looks at the mark first: a marked image comes back as it is, an
 * unmarked one is replaced by a marked copy, and one that cannot be copied is returned unmarked.
 * The tests tell these outcomes apart by comparing image pointers.
 */
#include <gtest/gtest.h>

#include "ImageTestSupport.h"
#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "cg/ImageSource.h"
#include "imagekit/image/IKCGImageUtilities.h"
#include "imagekit/image/IKImageCoder.h"

namespace {

cg::ImageRef pngDecodedBitmap() {
  const iktest::Bytes png = iktest::encodePNG(6, 4, iktest::rgbaPattern(6, 4, 5));
  return cg::ImageSource::createWithData(iktest::toData(png))->createImageAtIndex(0);
}

TEST(IKImageCoder, DecodedCopyIsMarkedAndKeepsScaleAndOrientation) {
  auto platform = ui::Image::imageWithCGImage(pngDecodedBitmap(), 2, ui::ImageOrientation::Right);
  ASSERT_TRUE(platform);
  EXPECT_FALSE(ik_isDecodedForDisplay(platform));

  auto decoded = ik_imageByDecoded(platform);
  ASSERT_TRUE(decoded);
  EXPECT_NE(decoded, platform);
  EXPECT_TRUE(ik_isDecodedForDisplay(decoded));
  // The mark goes on the copy alone, and the image passed in is left as it was.
  EXPECT_FALSE(ik_isDecodedForDisplay(platform));
  EXPECT_EQ(decoded->scale(), 2);
  EXPECT_EQ(decoded->imageOrientation(), ui::ImageOrientation::Right);
  EXPECT_EQ(decoded->CGImage()->bitmapInfo(), cg::BitmapLayoutBGRAPremultiplied);
  EXPECT_EQ(decoded->CGImage()->colorSpace().get(), IKDeviceRGBColorSpace().get());
  // Decoding twice costs nothing, because the mark short-circuits the second call.
  EXPECT_EQ(ik_imageByDecoded(decoded), decoded);
}

TEST(IKImageCoder, MarkBelongsToTheImageObject) {
  auto bitmap = pngDecodedBitmap();
  auto first = ui::Image::imageWithCGImage(bitmap);
  ik_setDecodedForDisplay(first, true);
  EXPECT_TRUE(ik_isDecodedForDisplay(first));
  // The mark set by hand is enough to skip the copy; the bitmap itself is not examined.
  EXPECT_EQ(ik_imageByDecoded(first), first);
  // Same bitmap, new object: unmarked.
  auto second = ui::Image::imageWithCGImage(bitmap);
  EXPECT_FALSE(ik_isDecodedForDisplay(second));
  ik_setDecodedForDisplay(first, false);
  EXPECT_FALSE(ik_isDecodedForDisplay(first));

  // An image made where a marked one died starts unmarked, however often addresses recur.
  for (int i = 0; i < 2000; ++i) {
    // Each image dies at the end of its turn, so the allocator may hand its address to the next
    // one. A mark stored by address and not removed would show up here.
    auto image = ui::Image::imageWithCGImage(bitmap);
    ASSERT_FALSE(ik_isDecodedForDisplay(image)) << i;
    ik_setDecodedForDisplay(image, true);
  }
  EXPECT_FALSE(ik_isDecodedForDisplay(nullptr));
  EXPECT_EQ(ik_imageByDecoded(nullptr), nullptr);
}

TEST(IKImageCoder, AnimatedImagesCountAsDecoded) {
  auto a = ui::Image::imageWithCGImage(pngDecodedBitmap());
  auto b = ui::Image::imageWithCGImage(pngDecodedBitmap());
  auto animated = ui::Image::animatedImageWithImages({a, b}, 1);
  ASSERT_TRUE(animated);
  EXPECT_TRUE(ik_isDecodedForDisplay(animated));
  EXPECT_EQ(ik_imageByDecoded(animated), animated);
  auto single = ui::Image::animatedImageWithImages({a}, 1);
  // With a single frame the image is treated like a still one and needs the mark.
  EXPECT_FALSE(ik_isDecodedForDisplay(single));
}

TEST(IKImageCoder, UndecodableImageComesBackUnmarked) {
  // Beyond the pixel cap: no decoded copy can be made, and its pixels are never read.
  auto huge =
      cg::Image::create(20000, 20000, 8, 32, 80000, IKDeviceRGBColorSpace(), cg::ImageAlphaLast,
                        cg::DataProvider::createDeferred(std::size_t{80000} * 20000, [] { return ns::Data(); }));
  auto image = ui::Image::imageWithCGImage(huge);
  ASSERT_TRUE(image);
  // The original serves as the fallback, and the missing mark tells the caller that its pixels are
  // still undecoded.
  EXPECT_EQ(ik_imageByDecoded(image), image);
  EXPECT_FALSE(ik_isDecodedForDisplay(image));
}

}  // namespace
