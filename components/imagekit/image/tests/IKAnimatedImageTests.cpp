/*
 * Checks what animated pictures report about their frames and what they hand out, for encoded GIF
 * and APNG data, for lists of files or data blocks, and for sprite sheets. Inputs are built from
 * small bitmaps whose pixels depend on a seed, so a decoded frame can be traced back to its
 * source. The tests go from building a picture, through its count, loops, durations and frames, to
 * indexes past the end and input that must give null. Later ones cover archiving, lookup by name
 * and scale, decoded copies, and frame reads from several threads while preloading is switched.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PictureSupport.h"
#include "imagekit/image/IKFrameImage.h"
#include "imagekit/image/IKImage.h"
#include "imagekit/image/IKImageCoder.h"
#include "imagekit/image/IKSpriteSheetImage.h"
#include "ns/FileManager.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TempDevice.h"

namespace {

using iktest::Bytes;

// The seed selects the pixel pattern, so a test can rebuild the expected pixels with distinct(4,
// 3, seed) and tell which source frame it was given.
cg::ImageRef frame(std::uint32_t seed) { return iktest::bgraBitmap(4, 3, iktest::distinct(4, 3, seed)); }

// Three 4 x 3 pixel frames and a loop count of 4. The first two delays both end up as one
// hundredth of a second in the GIF, and the third is long enough to be kept as it is.
ns::Data threeFrameGIF() { return iktest::gifOf({frame(1), frame(2), frame(3)}, {0.01, 0.011, 0.5}, 4); }

TEST(IKImage, DecodesTheFirstFrameAndTheRestOnDemand) {
  auto image = IKImage::imageWithData(threeFrameGIF(), 2);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->scale(), 2);
  // Size is in points: 4 x 3 pixels at scale 2 give 2 x 1.5.
  EXPECT_EQ(image->size(), (cg::Size{2, 1.5}));
  EXPECT_TRUE(ik_isDecodedForDisplay(image));
  // An image that is already decoded comes back as the same object, so asking again makes no copy.
  EXPECT_EQ(ik_imageByDecoded(image), image);
  EXPECT_EQ(image->animatedImageType(), IKImageTypeGIF);
  EXPECT_EQ(image->animatedImageFrameCount(), 3u);
  EXPECT_EQ(image->animatedImageLoopCount(), 4u);
  const cg::ImageRef& bitmap = image->CGImage();
  // Bytes per frame are row bytes times the 3 pixel rows. The row length is read from the bitmap,
  // as it may hold padding beyond 4 pixels x 4 bytes. The total below multiplies this by the 3
  // frames.
  EXPECT_EQ(image->animatedImageBytesPerFrame(), bitmap->bytesPerRow() * 3);
  EXPECT_EQ(image->animatedImageMemorySize(), image->animatedImageBytesPerFrame() * 3);
  EXPECT_EQ(image->animatedImageData(), threeFrameGIF());

  // Under 0.011 s plays as 0.1 s (GIF keeps hundredths, so an animated PNG shows 0.011 s).
  EXPECT_EQ(image->animatedImageDurationAtIndex(0), static_cast<double>(0.1f));
  EXPECT_NEAR(image->animatedImageDurationAtIndex(2), 0.5, 1e-9);
  std::vector<iktest::APNGFrame> frames;
  // Both frames start with numerator 11, over 100 and over 1000. The next line makes the first
  // 1/100 = 0.01 s, which is raised to 0.1 s, while 11/1000 = 0.011 s sits exactly on the limit
  // and is kept.
  for (std::uint16_t den : {100, 1000}) frames.push_back({2, 2, 0, 0, iktest::rgbaPattern(2, 2, den), 11, den});
  frames[0].num = 1;
  auto apng = IKImage::imageWithData(iktest::toData(iktest::buildAPNG(2, 2, frames, 0)));
  ASSERT_TRUE(apng);
  // The raised delay is the float 0.1 widened to double, which differs from the double 0.1, so an
  // exact comparison needs the cast.
  EXPECT_EQ(apng->animatedImageDurationAtIndex(0), static_cast<double>(0.1f));
  EXPECT_NEAR(apng->animatedImageDurationAtIndex(1), 0.011, 1e-9);

  ui::ImagePtr second = image->animatedImageFrameAtIndex(1);
  ASSERT_TRUE(second);
  EXPECT_TRUE(ik_isDecodedForDisplay(second));
  EXPECT_EQ(second->scale(), 2);
  // Valid indexes are 0 to 2; the first one past the end gives null.
  EXPECT_EQ(image->animatedImageFrameAtIndex(3), nullptr);
  EXPECT_TRUE(IKAnimatedImageOf(image));
  EXPECT_FALSE(IKAnimatedImageOf(iktest::bgraImage(1, 1, iktest::solid(1, 1, 0, 0, 0, 255))));

  // One frame: a still image that keeps no data.
  auto still = IKImage::imageWithData(iktest::gifOf({frame(1)}, {0.1}));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->animatedImageFrameCount(), 0u);
  EXPECT_TRUE(still->animatedImageData().empty());
  EXPECT_EQ(still->animatedImageType(), IKImageTypeGIF);
  // With a frame count of 0 even index 0 is out of range, though the picture itself can be shown.
  EXPECT_EQ(still->animatedImageFrameAtIndex(0), nullptr);

  EXPECT_FALSE(IKImage::imageWithData(ns::Data()));
  EXPECT_FALSE(IKImage::imageWithData(ns::Data::fromString("no picture in here at all")));
}

TEST(IKImage, PreloadingKeepsDecodedFramesUntilTurnedOff) {
  auto image = IKImage::imageWithData(threeFrameGIF(), 1);
  ASSERT_TRUE(image);
  // Both results are alive while they are compared, so two different pointers really mean two
  // decodings and not one address used twice.
  EXPECT_NE(image->animatedImageFrameAtIndex(2), image->animatedImageFrameAtIndex(2)) << "decoded anew each time";
  image->setPreloadAllAnimatedImageFrames(true);
  EXPECT_TRUE(image->preloadAllAnimatedImageFrames());
  // Holding this pointer to the end of the test keeps its address taken, so the last check cannot
  // match a newly decoded frame by chance.
  ui::ImagePtr kept = image->animatedImageFrameAtIndex(2);
  image->setPreloadAllAnimatedImageFrames(true);  // no second decoding
  EXPECT_EQ(image->animatedImageFrameAtIndex(2), kept);
  EXPECT_EQ(iktest::pixelsOf(kept->CGImage()).size(), 4u * 3 * 4);
  // Turning preloading off lets go of the kept frames, so the next request for index 2 decodes a
  // new object.
  image->setPreloadAllAnimatedImageFrames(false);
  EXPECT_FALSE(image->preloadAllAnimatedImageFrames());
  EXPECT_NE(image->animatedImageFrameAtIndex(2), kept);
}

TEST(IKImage, ArchivesKeepScaleAndFrames) {
  auto image = IKImage::imageWithData(threeFrameGIF(), 3);
  ASSERT_TRUE(image);
  auto archive = ns::KeyedArchiver::archivedData(ns::Value(std::static_pointer_cast<ns::Object>(image)));
  ASSERT_TRUE(archive);
  auto back = ns::KeyedUnarchiver::unarchivedObject(*archive, {"IKImage"});
  ASSERT_TRUE(back);
  auto copy = back->getObject<IKImage>();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->scale(), 3);
  EXPECT_EQ(copy->animatedImageFrameCount(), 3u);
  // The archive carries the encoded GIF itself, byte for byte, which is what lets the restored
  // picture report all three frames.
  EXPECT_EQ(copy->animatedImageData(), image->animatedImageData());

  // A still image comes back with its pixels and scale.
  auto still = IKImage::imageWithData(iktest::pngOf(frame(5)), 2);
  auto stillArchive = ns::KeyedArchiver::archivedData(ns::Value(std::static_pointer_cast<ns::Object>(still)));
  ASSERT_TRUE(stillArchive);
  auto stillBack = ns::KeyedUnarchiver::unarchivedObject(*stillArchive, {"IKImage"})->getObject<IKImage>();
  ASSERT_TRUE(stillBack);
  EXPECT_EQ(stillBack->scale(), 2);
  EXPECT_EQ(iktest::pixelsOf(stillBack->CGImage()), iktest::distinct(4, 3, 5));
}

TEST(IKImage, NamedPicturesByScaleThenExtension) {
  testkit::TempDevice device;  // a 2x screen
  const ns::Data gif = threeFrameGIF();
  const ns::Data png = iktest::pngOf(frame(6));
  device.addResource("anim@3x.png", png);
  device.addResource("anim.webp", png);  // found only when nothing else is
  device.addResource("anim@2x.gif", gif);
  auto named = IKImage::imageNamed("anim");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->animatedImageType(), IKImageTypeGIF);
  EXPECT_EQ(named->scale(), 2);
  // A name with an extension is searched in that type only, across the scales: there is no PNG at
  // 2x, so the 3x one is taken and reports its own scale of 3, not the screen's.
  auto png3 = IKImage::imageNamed("anim.png");
  ASSERT_TRUE(png3);
  EXPECT_EQ(png3->scale(), 3);
  EXPECT_FALSE(IKImage::imageNamed("anim.jpg"));
  device.addResource("plain.webp", png);
  auto plain = IKImage::imageNamed("plain");
  ASSERT_TRUE(plain);
  // A file without a scale suffix counts as 1x, whatever the screen's scale.
  EXPECT_EQ(plain->scale(), 1);
  EXPECT_FALSE(IKImage::imageNamed(""));
  EXPECT_FALSE(IKImage::imageNamed("dir/"));

  device.setProfileFact("screenScale", 3.0);
  // The screen's own scale comes first and the others follow as fallbacks. The order is worked out
  // again after the screen changes, with no restart or reset between the two checks.
  EXPECT_EQ(IKPreferredScales(), (std::vector<double>{3, 2, 1}));
  EXPECT_EQ(IKImage::imageNamed("anim")->scale(), 3);
  device.setProfileFact("screenScale", 1.0);
  EXPECT_EQ(IKPreferredScales(), (std::vector<double>{1, 2, 3}));
}

TEST(IKImage, PathScales) {
  struct Case {
    const char* path;
    double scale;
  };
  for (const Case& c :
       {Case{"", 1}, Case{"dir/", 1}, Case{"icon@2x.png", 2}, Case{"icon@1.5x.png", 1.5}, Case{"abc@3x", 3},
        Case{"ab@2x.png", 1}, Case{"a@3x.png", 1}, Case{"frames/b@3x.png", 3}, Case{"icon@2.x.png", 2},
        Case{"icon@x.png", 1}, Case{"icon@2xx.png", 1}, Case{"/path/to/icon.png", 1}, Case{"icon@2x@3x.png", 3}}) {
    EXPECT_EQ(IKPathScale(c.path), c.scale) << c.path;
  }
}

TEST(IKFrameImage, FramesFromFilesOrData) {
  testkit::ScratchDirectory dir;
  std::vector<std::string> paths;
  for (std::uint32_t i = 0; i < 3; ++i) {
    // The file name has only two characters before the "@", so the scale of 3 is recognised thanks
    // to the directory in front of it.
    paths.push_back(dir.path() + "/frames/b" + std::to_string(i) + "@3x.png");
    // Runs on each pass, so it must also succeed when the directory is already there.
    ASSERT_TRUE(ns::FileManager::defaultManager().createDirectoryAtPath(dir.path() + "/frames", true));
    ASSERT_TRUE(ns::writeFile(paths.back(), iktest::pngOf(frame(i))));
  }
  // A list of durations must match the frames one to one: two for three files gives null, and so
  // does an empty list of files.
  EXPECT_FALSE(IKFrameImage::initWithImagePaths(paths, std::vector<double>{0.1, 0.2}, 0));
  EXPECT_FALSE(IKFrameImage::initWithImagePaths({}, 0.1, 0));
  auto image = IKFrameImage::initWithImagePaths(paths, std::vector<double>{0.01, 0.2, 0.3}, 2);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->scale(), 3);
  EXPECT_EQ(image->animatedImageFrameCount(), 3u);
  EXPECT_EQ(image->animatedImageLoopCount(), 2u);
  EXPECT_EQ(image->animatedImageDurationAtIndex(0), 0.01) << "no minimum";
  // Past the end the duration is 0 and, further down, the frame is null, so a caller can probe an
  // index without checking the count first.
  EXPECT_EQ(image->animatedImageDurationAtIndex(3), 0);
  EXPECT_EQ(image->animatedImageBytesPerFrame(), image->CGImage()->bytesPerRow() * 3);
  ui::ImagePtr f2 = image->animatedImageFrameAtIndex(2);
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->scale(), 3);
  EXPECT_TRUE(ik_isDecodedForDisplay(f2));
  EXPECT_EQ(iktest::pixelsOf(f2->CGImage()), iktest::distinct(4, 3, 2));
  EXPECT_FALSE(image->animatedImageFrameAtIndex(3));

  testkit::TempDevice device;  // frames from data take the screen's scale
  auto fromData = IKFrameImage::initWithImageDataArray({iktest::pngOf(frame(1)), iktest::pngOf(frame(2))}, 0.1, 0);
  ASSERT_TRUE(fromData);
  EXPECT_EQ(fromData->scale(), 2);
  EXPECT_EQ(fromData->animatedImageDurationAtIndex(1), 0.1);
  // The array starts at seed 1, so index 1 holds the frame made from seed 2.
  EXPECT_EQ(iktest::pixelsOf(fromData->animatedImageFrameAtIndex(1)->CGImage()), iktest::distinct(4, 3, 2));
  EXPECT_FALSE(IKFrameImage::initWithImageDataArray({ns::Data::fromString("garbage bytes, no image")}, 0.1, 0));
}

TEST(IKSpriteSheetImage, ContentsRectsInUnitSpace) {
  auto sheet = iktest::bgraImage(200, 100, iktest::solid(200, 100, 0, 0, 0, 255), 2);  // 100 x 50 points
  EXPECT_FALSE(IKSpriteSheetImage::initWithSpriteSheetImage(sheet, {}, {}, 0));
  EXPECT_FALSE(IKSpriteSheetImage::initWithSpriteSheetImage(sheet, {cg::Rect(0, 0, 50, 50)}, {0.1, 0.2}, 0));
  // Rectangles are in points of the 100 x 50 point sheet, not in its 200 x 100 pixels. The third
  // reaches over the right and bottom edges and the fourth lies wholly outside.
  auto sprite = IKSpriteSheetImage::initWithSpriteSheetImage(
      sheet, {cg::Rect(0, 0, 50, 50), cg::Rect(50, 0, 50, 50), cg::Rect(75, 25, 50, 50), cg::Rect(200, 0, 10, 10)},
      {0.1, 0.2, 0.3, 0.4}, 5);
  ASSERT_TRUE(sprite);
  EXPECT_EQ(sprite->animatedImageFrameCount(), 4u);
  EXPECT_EQ(sprite->animatedImageLoopCount(), 5u);
  EXPECT_EQ(sprite->animatedImageBytesPerFrame(), 0u);
  // Frames share one bitmap, so each index returns the sheet itself and a frame costs no bytes of
  // its own; only the contents rectangle changes.
  EXPECT_EQ(sprite->animatedImageFrameAtIndex(1), sprite);
  EXPECT_EQ(sprite->animatedImageDurationAtIndex(2), 0.3);
  EXPECT_EQ(sprite->animatedImageContentsRectAtIndex(1), cg::Rect(50, 0, 50, 50));
  EXPECT_EQ(sprite->animatedImageContentsRectAtIndex(9), cg::Rect::zero());
  // Points are divided by the sheet's size: 50/100 = 0.5 across and 50/50 = 1 down.
  EXPECT_EQ(sprite->contentsRectForCALayerAtIndex(1), cg::Rect(0.5, 0, 0.5, 1));
  // (75, 25, 50, 50) becomes (0.75, 0.5, 0.5, 1), and only 0.25 x 0.5 of that lies inside the
  // sheet.
  EXPECT_EQ(sprite->contentsRectForCALayerAtIndex(2), cg::Rect(0.75, 0.5, 0.25, 0.5)) << "clipped to the unit square";
  EXPECT_EQ(sprite->contentsRectForCALayerAtIndex(3), cg::Rect(0, 0, 1, 1)) << "nothing left";
  // An index past the end falls back to the whole sheet, unlike the rectangle in points, which is
  // zero there.
  EXPECT_EQ(sprite->contentsRectForCALayerAtIndex(4), cg::Rect(0, 0, 1, 1));
}

// The decoded copy of an animated model is a model of the same class with the same frames.
TEST(IKAnimatedImageModels, DecodedCopiesKeepTheirClassAndFrames) {
  const ui::ImagePtr sheet = iktest::bgraImage(200, 100, iktest::solid(200, 100, 9, 8, 7, 255), 2);
  struct Case {
    const char* className;
    ui::ImagePtr image;
  } cases[] = {
      {"IKFrameImage",
       IKFrameImage::initWithImageDataArray({iktest::pngOf(frame(1)), iktest::pngOf(frame(2))}, {0.1, 0.25}, 3)},
      {"IKSpriteSheetImage", IKSpriteSheetImage::initWithSpriteSheetImage(
                                 sheet, {cg::Rect(0, 0, 50, 50), cg::Rect(50, 0, 50, 50)}, {0.2, 0.4}, 2)},
      {"UIImage", ui::Image::imageWithData(iktest::pngOf(frame(3)), 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.className);
    ASSERT_TRUE(c.image);
    // The input has to start undecoded, otherwise ik_imageByDecoded would return it unchanged and
    // the check for a new object would fail.
    ASSERT_FALSE(ik_isDecodedForDisplay(c.image));
    const ui::ImagePtr decoded = ik_imageByDecoded(c.image);
    ASSERT_TRUE(decoded);
    EXPECT_NE(decoded, c.image);
    EXPECT_EQ(decoded->className(), c.className);
    EXPECT_TRUE(ik_isDecodedForDisplay(decoded));
    EXPECT_EQ(decoded->scale(), c.image->scale());
    EXPECT_EQ(decoded->imageOrientation(), c.image->imageOrientation());
    EXPECT_EQ(decoded->size(), c.image->size());
    EXPECT_EQ(ik_imageByDecoded(decoded), decoded);
    const auto before = IKAnimatedImageOf(c.image);
    const auto after = IKAnimatedImageOf(decoded);
    // The plain UIImage is no animated model before or after, and decoding must not turn it into
    // one. It has no frames to compare, so the loop moves on.
    ASSERT_EQ(before == nullptr, after == nullptr);
    if (!before) continue;
    ASSERT_EQ(after->animatedImageFrameCount(), before->animatedImageFrameCount());
    EXPECT_EQ(after->animatedImageLoopCount(), before->animatedImageLoopCount());
    for (std::size_t i = 0; i < before->animatedImageFrameCount(); ++i) {
      EXPECT_EQ(after->animatedImageDurationAtIndex(i), before->animatedImageDurationAtIndex(i));
      EXPECT_EQ(after->animatedImageContentsRectAtIndex(i), before->animatedImageContentsRectAtIndex(i));
    }
  }
}

// A player reads frames and durations on its own threads while the main thread turns
// preloading on and off.
TEST(IKImageConcurrency, FramesWhilePreloadingChanges) {
  auto image = IKImage::imageWithData(threeFrameGIF(), 1);
  ASSERT_TRUE(image);
  std::atomic<bool> stop{false};
  std::vector<std::thread> players;
  for (int t = 0; t < 3; ++t) {
    // t is copied because the loop variable changes while the thread runs; the rest is captured by
    // reference and outlives the threads, which are joined below. Adding t makes the players begin
    // at different frames.
    players.emplace_back([&, t] {
      for (std::size_t i = 0; !stop.load(); ++i) {
        ui::ImagePtr f = image->animatedImageFrameAtIndex((i + t) % 3);
        EXPECT_TRUE(f);
        EXPECT_GT(image->animatedImageDurationAtIndex(i % 3), 0);
      }
    });
  }
  // Even passes turn preloading on and odd ones off, so it ends turned off. A player must get a
  // frame in either state and during the change.
  for (int i = 0; i < 40; ++i) image->setPreloadAllAnimatedImageFrames(i % 2 == 0);
  // The players loop until they see this flag, so it must be set before joining. The joins must
  // come before the vector goes away, since destroying a running std::thread ends the program.
  stop = true;
  for (auto& p : players) p.join();
}

}  // namespace
