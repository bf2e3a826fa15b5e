/*
 * Checks the functions that decode, convert, warp, turn and encode bitmaps by comparing their
 * output with pixels worked out by hand or by a second route. Tests build small images from raw
 * bytes, run one function on them and read the result back through straightPixels or
 * premultipliedPixels, which pack the rows tightly so that offsets follow from the width alone.
 * Opaque inputs let several results be compared exactly, since premultiplying would round the
 * colours. Null images, unsupported layouts and sizes over the limit must give a null or false
 * result.
 */
#include <gtest/gtest.h>
#include <webp/decode.h>

#include <cstdlib>

#include "ImageTestSupport.h"
#include "cg/ImageSource.h"
#include "imagekit/image/IKCGImageUtilities.h"

namespace {

using iktest::Bytes;

// Rows are packed without padding, so rgba must hold w * h * 4 bytes. With the layouts used here,
// info decides only whether the fourth byte is read as alpha or skipped.
cg::ImageRef rgbaImage(std::size_t w, std::size_t h, const Bytes& rgba, cg::BitmapInfo info = cg::ImageAlphaLast) {
  return cg::Image::create(w, h, 8, 32, w * 4, IKDeviceRGBColorSpace(), info,
                           cg::DataProvider::create(ns::Data(rgba.data(), rgba.size())));
}

// Straight R, G, B, A of every pixel, top row first.
Bytes straightPixels(const cg::ImageRef& image) {
  Bytes px(image->width() * image->height() * 4);
  // The stride passed is width * 4, so padding in the image is dropped and pixel (x, y) lands at
  // (y * width + x) * 4. A failed copy is reported, but the buffer is still returned.
  EXPECT_TRUE(image->copyPixels(cg::ImageAlphaLast, px.data(), image->width() * 4));
  return px;
}

Bytes premultipliedPixels(const cg::ImageRef& image) {
  Bytes px(image->width() * image->height() * 4);
  EXPECT_TRUE(image->copyPixels(cg::BitmapLayoutBGRAPremultiplied, px.data(), image->width() * 4));
  return px;
}

// Opaque pixels that are all different, so a misplaced one shows.
Bytes distinctOpaque(std::size_t w, std::size_t h) {
  Bytes px(w * h * 4);
  for (std::size_t i = 0; i < w * h; ++i) {
    px[i * 4] = static_cast<std::uint8_t>(10 + i * 20);
    // Green alone tells the pixels apart: it falls by 7 a step and stays above zero up to i = 28,
    // enough for the 24 pixels of the largest picture made here. Red wraps, for example 10 + 13 *
    // 20 = 270 is stored as 14.
    px[i * 4 + 1] = static_cast<std::uint8_t>(200 - i * 7);
    px[i * 4 + 2] = static_cast<std::uint8_t>(i * 13);
    // Full alpha makes straight and premultiplied colours equal, so bytes survive a trip through a
    // premultiplied layout unchanged.
    px[i * 4 + 3] = 255;
  }
  return px;
}

TEST(IKCGImageUtilities, SharedColorSpace) {
  // Comparing addresses shows that one shared object is returned, which lets later tests recognise
  // it by pointer.
  EXPECT_EQ(IKDeviceRGBColorSpace().get(), IKDeviceRGBColorSpace().get());
  EXPECT_EQ(IKDeviceRGBColorSpace()->model(), cg::ColorSpaceModel::RGB);
}

// The display layout follows the source's alpha info, not its pixel values: the same bytes give
// premultiplied BGRA when the fourth byte counts as alpha and BGRX when it is skipped.
TEST(IKCGImageCopyDecoded, DisplayLayoutFollowsAlpha) {
  const Bytes px = iktest::rgbaPattern(5, 3, 1);
  auto withAlpha = IKCGImageCopyDecoded(rgbaImage(5, 3, px), true);
  ASSERT_TRUE(withAlpha);
  EXPECT_EQ(withAlpha->bitmapInfo(), cg::BitmapLayoutBGRAPremultiplied);
  EXPECT_EQ(withAlpha->colorSpace().get(), IKDeviceRGBColorSpace().get());
  EXPECT_EQ(premultipliedPixels(withAlpha), premultipliedPixels(rgbaImage(5, 3, px)));

  auto opaque = IKCGImageCopyDecoded(rgbaImage(5, 3, px, cg::ImageAlphaNoneSkipLast), true);
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->bitmapInfo(), cg::BitmapLayoutBGRX);

  // Without display decoding the copy keeps the source's own layout and rows.
  auto source = rgbaImage(5, 3, px, cg::ImageAlphaLast);
  auto same = IKCGImageCopyDecoded(source, false);
  ASSERT_TRUE(same);
  EXPECT_NE(same, source);
  EXPECT_EQ(same->bitmapInfo(), cg::ImageAlphaLast);
  // Five pixels of 4 bytes make 20 bytes a row without padding, and three such rows make the 60
  // bytes compared below.
  EXPECT_EQ(same->bytesPerRow(), 20u);
  EXPECT_EQ(Bytes(same->bytes(), same->bytes() + 60), px);

  EXPECT_FALSE(IKCGImageCopyDecoded(nullptr, true));
}

TEST(IKCGImageCopyDecoded, LazyPixelsAreMadeOnce) {
  int produced = 0;
  const Bytes px = iktest::rgbaPattern(4, 4, 2);
  auto provider = cg::DataProvider::createDeferred(px.size(), [&] {
    ++produced;
    return ns::Data(px.data(), px.size());
  });
  auto lazy = cg::Image::create(4, 4, 8, 32, 16, IKDeviceRGBColorSpace(), cg::ImageAlphaLast, provider);
  auto copy = IKCGImageCopyDecoded(lazy, false);
  ASSERT_TRUE(copy);
  EXPECT_EQ(produced, 1);
  EXPECT_TRUE(provider->isMaterialized());
  EXPECT_EQ(straightPixels(copy), px);
  // Reading the copy does not go back to the lazy provider, so the count stays at one.
  EXPECT_EQ(produced, 1);
}

TEST(IKCGImageCopyDecoded, RefusesPicturesBeyondThePixelCap) {
  // Pixels that are never made: the copy must refuse before allocating anything.
  auto huge = cg::Image::create(20000, 20000, 8, 32, 80000, IKDeviceRGBColorSpace(), cg::ImageAlphaLast,
                                cg::DataProvider::createDeferred(std::size_t{80000} * 20000, [] {
                                  // The picture has 400 million pixels, or 1.6 billion bytes. An
                                  // attempt to read them ends up here and fails the test.
                                  ADD_FAILURE() << "pixels were made";
                                  return ns::Data();
                                }));
  // Creating the image must succeed, otherwise the refusals below would say nothing about the cap.
  ASSERT_TRUE(huge);
  EXPECT_FALSE(IKCGImageCopyDecoded(huge, true));
  cg::PixelBuffer buffer;
  EXPECT_FALSE(IKCGImageToARGBBuffer(huge, &buffer, cg::ImageAlphaFirst));
  // After a refusal the buffer is still empty, so the caller has nothing to free.
  EXPECT_EQ(buffer.data, nullptr);
}

TEST(IKCGImageToARGBBuffer, EveryThirtyTwoBitLayout) {
  // One pixel: straight (R, G, B, A) = (200, 100, 50, 128).
  auto image = rgbaImage(1, 1, Bytes{200, 100, 50, 128});
  // Premultiplied bytes are colour * alpha / 255: 200 * 128 / 255 is about 100, 100 gives 50 and
  // 50 gives 25. The two skip layouts hold these scaled colours too, with 255 in the unused byte.
  // Little-endian order reverses the four bytes of a pixel, so (128, 100, 50, 25) becomes (25, 50,
  // 100, 128).
  struct Case {
    cg::BitmapInfo layout;
    Bytes bytes;
  } cases[] = {
      {cg::ImageAlphaPremultipliedLast, {100, 50, 25, 128}},
      {cg::ImageAlphaPremultipliedFirst, {128, 100, 50, 25}},
      {cg::ImageAlphaLast, {200, 100, 50, 128}},
      {cg::ImageAlphaFirst, {128, 200, 100, 50}},
      {cg::ImageAlphaNoneSkipLast, {100, 50, 25, 255}},
      {cg::ImageAlphaNoneSkipFirst, {255, 100, 50, 25}},
      {cg::BitmapByteOrder32Little | cg::ImageAlphaPremultipliedFirst, {25, 50, 100, 128}},
      {cg::BitmapByteOrder32Little | cg::ImageAlphaLast, {128, 50, 100, 200}},
      {cg::BitmapByteOrder32Big | cg::ImageAlphaFirst, {128, 200, 100, 50}},
  };
  for (const Case& c : cases) {
    cg::PixelBuffer buffer;
    ASSERT_TRUE(IKCGImageToARGBBuffer(image, &buffer, c.layout)) << std::hex << c.layout;
    EXPECT_EQ(buffer.width, 1u);
    EXPECT_EQ(buffer.height, 1u);
    EXPECT_GE(buffer.rowBytes, 4u);
    const auto* p = static_cast<const std::uint8_t*>(buffer.data);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(p[i], c.bytes[i], 1) << std::hex << c.layout << " byte " << i;
    // A successful call hands the pixel memory to the caller, who releases it with free.
    std::free(buffer.data);
  }
  // Refused are layouts with no fourth byte, with alpha alone, or with a 16-bit byte order.
  for (cg::BitmapInfo refused :
       {cg::BitmapInfo{cg::ImageAlphaNone}, cg::BitmapInfo{cg::ImageAlphaOnly},
        cg::BitmapByteOrder16Little | cg::ImageAlphaFirst, cg::BitmapByteOrder16Big | cg::ImageAlphaLast}) {
    cg::PixelBuffer buffer;
    EXPECT_FALSE(IKCGImageToARGBBuffer(image, &buffer, refused)) << std::hex << refused;
    EXPECT_EQ(buffer.data, nullptr);
  }
  cg::PixelBuffer buffer;
  EXPECT_FALSE(IKCGImageToARGBBuffer(nullptr, &buffer, cg::ImageAlphaFirst));
  EXPECT_FALSE(IKCGImageToARGBBuffer(image, nullptr, cg::ImageAlphaFirst));
}

TEST(IKCGImageCopyTransformed, WarpsIntoTheRequestedSizeAndLayout) {
  auto image = rgbaImage(3, 2, distinctOpaque(3, 2));
  // Moved right by one pixel into a 4.4 x 2.2 (rounded: 4 x 2) bitmap: column 0 is empty.
  auto moved = IKCGImageCopyTransformed(image, cg::AffineTransform::makeTranslation(1, 0), {4.4, 2.2},
                                        cg::BitmapLayoutBGRAPremultiplied);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->width(), 4u);
  EXPECT_EQ(moved->height(), 2u);
  EXPECT_EQ(moved->bitmapInfo(), cg::BitmapLayoutBGRAPremultiplied);
  // Rows are padded to a multiple of 32 bytes, although four pixels need only 16. straightPixels
  // drops the padding again, which is why the offsets below step by 16.
  EXPECT_EQ(moved->bytesPerRow() % 32, 0u);
  const Bytes src = straightPixels(image), out = straightPixels(moved);
  for (std::size_t y = 0; y < 2; ++y) {
    EXPECT_EQ(out[y * 16 + 3], 0) << "uncovered pixels are transparent";
    // Source column x shows in column x + 1, so all three columns fit the width of 4. Source rows
    // are 3 * 4 = 12 bytes long.
    for (std::size_t x = 0; x < 3; ++x)
      for (int c = 0; c < 4; ++c) EXPECT_EQ(out[y * 16 + (x + 1) * 4 + c], src[y * 12 + x * 4 + c]);
  }
  // Alpha first in default or big-endian order is the warp's own layout.
  auto own = IKCGImageCopyTransformed(image, {}, {3, 2}, cg::BitmapByteOrder32Big | cg::ImageAlphaFirst);
  ASSERT_TRUE(own);
  // The big-endian flag is gone from the reported layout, because default order already means the
  // same bytes for 32-bit pixels.
  EXPECT_EQ(own->bitmapInfo(), cg::BitmapInfo{cg::ImageAlphaFirst});

  // A side of 0.4 rounds to zero and leaves no bitmap to make. The 1e12 sides would overflow a
  // 64-bit pixel count.
  EXPECT_FALSE(IKCGImageCopyTransformed(image, {}, {0.4, 2}, cg::ImageAlphaFirst));
  EXPECT_FALSE(IKCGImageCopyTransformed(image, {}, {-3, 2}, cg::ImageAlphaFirst));
  EXPECT_FALSE(IKCGImageCopyTransformed(image, {}, {1e12, 1e12}, cg::ImageAlphaFirst));
  EXPECT_FALSE(IKCGImageCopyTransformed(nullptr, {}, {3, 2}, cg::ImageAlphaFirst));
}

// Where stored pixel (column c, row r) of a w x h bitmap shows, top-left origin, for each
// orientation as the EXIF orientations 1 to 8 define them.
std::pair<std::size_t, std::size_t> shownAt(ui::ImageOrientation o, std::size_t c, std::size_t r, std::size_t w,
                                            std::size_t h) {
  // Quarter turns swap the axes: the row picks the shown column and the column the shown row. With
  // w = 3 and h = 2, Right sends stored pixel (0, 0) to (1, 0) and (2, 1) to (0, 2), inside a
  // picture 2 wide and 3 high.
  switch (o) {
    case ui::ImageOrientation::UpMirrored:
      return {w - 1 - c, r};
    case ui::ImageOrientation::Down:
      return {w - 1 - c, h - 1 - r};
    case ui::ImageOrientation::DownMirrored:
      return {c, h - 1 - r};
    case ui::ImageOrientation::LeftMirrored:  // EXIF 5: transposed
      return {r, c};
    case ui::ImageOrientation::Right:  // EXIF 6: row 0 on the right, column 0 on top
      return {h - 1 - r, c};
    case ui::ImageOrientation::RightMirrored:  // EXIF 7: transversed
      return {h - 1 - r, w - 1 - c};
    case ui::ImageOrientation::Left:  // EXIF 8: row 0 on the left, column 0 at the bottom
      return {r, w - 1 - c};
    default:
      return {c, r};
  }
}

TEST(IKCGImageCopyOriented, TurnsThePictureUpright) {
  const std::size_t w = 3, h = 2;
  const Bytes px = distinctOpaque(w, h);
  auto image = rgbaImage(w, h, px);
  for (int o = 1; o <= 7; ++o) {
    const auto orientation = static_cast<ui::ImageOrientation>(o);
    auto copy = IKCGImageCopyOriented(image, orientation, cg::BitmapLayoutBGRAPremultiplied);
    ASSERT_TRUE(copy) << o;
    EXPECT_EQ(copy->bitmapInfo(), cg::BitmapLayoutBGRAPremultiplied);
    // These values are the quarter turns, whose result is h wide and w high, so 3 x 2 becomes 2 x
    // 3.
    const bool quarter = o == 2 || o == 3 || o == 6 || o == 7;
    const std::size_t ow = quarter ? h : w, oh = quarter ? w : h;
    ASSERT_EQ(copy->width(), ow) << o;
    ASSERT_EQ(copy->height(), oh) << o;
    const Bytes out = straightPixels(copy);
    for (std::size_t r = 0; r < h; ++r)
      for (std::size_t c = 0; c < w; ++c) {
        const auto [x, y] = shownAt(orientation, c, r, w, h);
        EXPECT_EQ(Bytes(&out[(y * ow + x) * 4], &out[(y * ow + x) * 4] + 4),
                  Bytes(&px[(r * w + c) * 4], &px[(r * w + c) * 4] + 4))
            << "orientation " << o << " pixel " << c << "," << r;
      }
  }
  // An upright or unknown orientation returns the very same image, and the requested layout is
  // then ignored.
  EXPECT_EQ(IKCGImageCopyOriented(image, ui::ImageOrientation::Up, cg::ImageAlphaFirst), image);
  EXPECT_EQ(IKCGImageCopyOriented(image, static_cast<ui::ImageOrientation>(9), cg::ImageAlphaFirst), image);

  auto left = IKCGImageCopyOriented(rgbaImage(30, 20, iktest::rgbaPattern(30, 20, 3)), ui::ImageOrientation::Left,
                                    cg::BitmapLayoutBGRAPremultiplied);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->width(), 20u);
  EXPECT_EQ(left->height(), 30u);
}

// 2 for lossless, 1 for lossy.
int webpFormat(const ns::Data& data) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data.bytes(), data.length(), &features) != VP8_STATUS_OK) return -1;
  return features.format;
}

TEST(IKCGImageEncodeData, WebPIsLosslessOnlyAtFullQuality) {
  const Bytes px = iktest::rgbaPattern(16, 8, 4);
  auto image = rgbaImage(16, 8, px);
  for (double quality : {1.0, 1.7}) {
    auto data = IKCGImageEncodeData(image, IKImageTypeWebP, quality);
    ASSERT_TRUE(data);
    EXPECT_EQ(webpFormat(*data), 2) << quality;
    int w = 0, h = 0;
    std::uint8_t* decoded = WebPDecodeRGBA(data->bytes(), data->length(), &w, &h);
    ASSERT_TRUE(decoded);
    // Lossless keeps every visible pixel; fully transparent ones may lose their colour.
    for (std::size_t i = 0; i < px.size(); i += 4) {
      if (px[i + 3] == 0) continue;
      ASSERT_EQ(Bytes(decoded + i, decoded + i + 4), Bytes(px.begin() + i, px.begin() + i + 4)) << i / 4;
    }
    WebPFree(decoded);
  }
  // Even 0.999 stays lossy, so the switch to lossless is a plain comparison with 1 and not a
  // rounded value.
  for (double quality : {0.999, 0.5, -0.2}) {
    auto data = IKCGImageEncodeData(image, IKImageTypeWebP, quality);
    ASSERT_TRUE(data) << quality;
    EXPECT_EQ(webpFormat(*data), 1) << quality;
  }
  // Identical bytes show that a negative quality is treated as 0.
  EXPECT_EQ(*IKCGImageEncodeData(image, IKImageTypeWebP, -0.2), *IKCGImageEncodeData(image, IKImageTypeWebP, 0));
}

TEST(IKCGImageEncodeData, PlatformTypesRoundTrip) {
  const Bytes px = distinctOpaque(6, 4);
  auto image = rgbaImage(6, 4, px);
  for (IKImageType type : {IKImageTypePNG, IKImageTypeJPEG, IKImageTypeGIF, IKImageTypeTIFF, IKImageTypeBMP}) {
    auto data = IKCGImageEncodeData(image, type, 1);
    ASSERT_TRUE(data) << type;
    EXPECT_EQ(IKImageSniffType(*data), type);
    auto decoded = cg::ImageSource::createWithData(*data)->createImageAtIndex(0);
    ASSERT_TRUE(decoded) << type;
    EXPECT_EQ(decoded->width(), 6u);
    // JPEG is lossy and GIF is limited to a palette, so their colours are not compared.
    if (type == IKImageTypePNG || type == IKImageTypeTIFF || type == IKImageTypeBMP) {
      EXPECT_EQ(straightPixels(decoded), px) << type;
    }
  }
  // Lower JPEG quality, smaller file.
  auto noisy = rgbaImage(32, 32, iktest::rgbaPattern(32, 32, 9), cg::ImageAlphaNoneSkipLast);
  EXPECT_LT(IKCGImageEncodeData(noisy, IKImageTypeJPEG, 0.1)->length(),
            IKCGImageEncodeData(noisy, IKImageTypeJPEG, 0.95)->length());
  EXPECT_FALSE(IKCGImageEncodeData(image, IKImageTypeNone, 1));
  EXPECT_FALSE(IKCGImageEncodeData(image, IKImageTypeOther, 1));
  EXPECT_FALSE(IKCGImageEncodeData(nullptr, IKImageTypePNG, 1));
}

TEST(IKCGImageEncodeWebP, SidesUpTo16383) {
  auto wide = [](std::size_t w) {
    return cg::Image::create(w, 1, 8, 32, w * 4, IKDeviceRGBColorSpace(), cg::ImageAlphaNoneSkipLast,
                             cg::DataProvider::create(ns::Data(Bytes(w * 4, 90))));
  };
  // WebP holds a side in 14 bits, so 16383 is the longest one possible.
  EXPECT_TRUE(IKCGImageEncodeWebP(wide(16383), false, 0.5, 0, 0));
  EXPECT_FALSE(IKCGImageEncodeWebP(wide(16384), false, 0.5, 0, 0));
  // Out-of-range presets and levels fall back or clamp instead of failing.
  EXPECT_TRUE(IKCGImageEncodeWebP(wide(8), true, 1, 42, 9));
  EXPECT_TRUE(IKCGImageEncodeWebP(wide(8), false, 0.3, -5, -1));
  for (int preset = 0; preset <= 5; ++preset) EXPECT_TRUE(IKCGImageEncodeWebP(wide(8), false, 0.8, 4, preset));
  EXPECT_FALSE(IKCGImageEncodeWebP(nullptr, false, 0.5, 4, 0));
}

}  // namespace
