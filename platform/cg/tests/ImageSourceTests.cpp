/*
 * Tests reading and writing of picture files, mostly by making a known pattern, encoding it
 * through an image destination and opening the bytes again as an image source. A source is given
 * either complete data at once or growing prefixes through updateData, and its type, count,
 * status, properties and pixels are checked at each stage. Files the encoder would not produce,
 * such as damaged, oversized or palette-masked ones, are assembled or altered byte by byte. Pixels
 * are compared through pixelAt and maxDifference, with a tolerance where the format loses detail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "CodecTestSupport.h"
#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "cg/ImageSource.h"
#include "testkit/ScratchDirectory.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace {

using namespace cg;
using cgtest::encode;
using cgtest::pattern;
using cgtest::pixelAt;

// Clamping n to the length lets callers ask for more bytes than there are and simply get the whole
// of d. The result always starts at byte 0, because updateData is given everything received so far
// and not just the new part.
ns::Data prefix(const ns::Data& d, std::size_t n) { return d.subdata(0, std::min(n, d.length())); }

// One row for each format that is written and read back. The tolerance is compared with
// maxDifference, so 0 demands identical pixels.
struct RoundTrip {
  const char* type;
  bool alpha;     // the format keeps alpha
  int tolerance;  // largest component difference after the trip
};

// Both the round-trip test and the damage test loop over this table, so a format added here must
// also pass the truncation and corruption checks.
const RoundTrip kRoundTrips[] = {
    {UTTypeJPEG, false, 56},
    {UTTypePNG, true, 0},
    {UTTypeGIF, true, 64},
};

TEST(ImageSource, EveryFormatRoundTripsThroughItsDestination) {
  for (const auto& c : kRoundTrips) {
    auto original = pattern(37, 23, c.alpha);
    ns::Data data = encode(c.type, original);
    ASSERT_FALSE(data.empty()) << c.type;
    auto source = ImageSource::createWithData(data);
    EXPECT_EQ(source->type(), std::string(c.type));
    EXPECT_EQ(source->status(), ImageStatusComplete) << c.type;
    ASSERT_EQ(source->count(), 1u) << c.type;
    // Width and height are asked for by picture index, whereas the file size further down belongs
    // to the file as a whole and comes from copyProperties.
    auto props = source->copyPropertiesAtIndex(0);
    EXPECT_EQ(props[ImagePropertyPixelWidth].integerValue(), 37) << c.type;
    EXPECT_EQ(props[ImagePropertyPixelHeight].integerValue(), 23) << c.type;
    EXPECT_EQ(source->copyProperties()[ImagePropertyFileSize].integerValue(), static_cast<long>(data.length()));
    auto image = source->createImageAtIndex(0);
    ASSERT_TRUE(image) << c.type;
    EXPECT_LE(cgtest::maxDifference(*image, *original), c.tolerance) << c.type;
    // With alpha, the pattern is opaque in its first column and transparent in its last, so
    // columns 0 and 36 of the 37 show whether alpha survived. JPEG has no alpha to check.
    if (c.alpha) {
      EXPECT_EQ(pixelAt(*image, 36, 5)[3], 0) << c.type;
      EXPECT_EQ(pixelAt(*image, 0, 5)[3], 255) << c.type;
    }
  }
}

TEST(ImageSource, ImagesAreDecodedLazilyUnlessAskedAndKeptWhenCaching) {
  auto source = ImageSource::createWithData(encode(UTTypePNG, pattern(8, 8, true)));
  auto lazy = source->createImageAtIndex(0);
  ASSERT_TRUE(lazy);
  // The provider has not produced any pixels yet; the pixelAt call below is the first to need
  // them. This check must therefore stay ahead of any pixel access.
  EXPECT_FALSE(lazy->dataProvider()->isMaterialized());
  // A second request for the same index yields the image already made, not another one.
  EXPECT_EQ(source->createImageAtIndex(0), lazy);
  EXPECT_EQ(pixelAt(*lazy, 0, 0)[3], 255);
  // A separate source is needed here, since the first one would already hold its lazy image for
  // index 0.
  auto fresh = ImageSource::createWithData(encode(UTTypePNG, pattern(8, 8, true)));
  auto eager = fresh->createImageAtIndex(0, ns::Value::dictionary({{ImageSourceShouldCacheImmediately, true}}));
  ASSERT_TRUE(eager);
  EXPECT_NE(eager, lazy);
  EXPECT_TRUE(eager->dataProvider()->isMaterialized());
  EXPECT_EQ(cgtest::maxDifference(*eager, *lazy), 0);
  // The file has one picture, so index 1 is past the end and gives a null image.
  EXPECT_FALSE(source->createImageAtIndex(1));
}

TEST(ImageSource, UnknownAndShortDataHaveNoType) {
  auto empty = ImageSource::createIncremental();
  EXPECT_EQ(empty->status(), ImageStatusReadingHeader);
  // These are the eight signature bytes of a PNG and nothing more. As the data is not marked
  // final, the source stays at reading the header instead of settling on a type or giving up.
  empty->updateData(ns::Data::fromString("\x89PNG\r\n\x1a\n"), false);
  EXPECT_FALSE(empty->type());
  EXPECT_EQ(empty->status(), ImageStatusReadingHeader);
  auto garbage = ImageSource::createWithData(ns::Data::fromString("this is not a picture at all"));
  EXPECT_FALSE(garbage->type());
  // Data given whole cannot grow, so bytes that match no format end as an unknown type, unlike the
  // short incremental data above.
  EXPECT_EQ(garbage->status(), ImageStatusUnknownType);
  EXPECT_EQ(garbage->count(), 0u);
  EXPECT_FALSE(garbage->createImageAtIndex(0));
  EXPECT_FALSE(ImageSource::createWithFile("/nonexistent/picture.png"));
}

// What stands at a picture's path may be no picture file: a named pipe nobody writes (which
// would block a read), a folder, or a file larger than any picture. None gives a source.
TEST(ImageSource, APathThatHoldsNoPictureFileGivesNoSource) {
  testkit::ScratchDirectory dir;
  const std::string fifo = dir.path() + "/pipe.png", big = dir.path() + "/big.png";
  // If the pipe were opened and read like a plain file, the next check would hang instead of
  // failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(ImageSource::createWithFile(fifo));
  EXPECT_FALSE(ImageSource::createWithFile(dir.path()));
  std::FILE* f = std::fopen(big.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fclose(f);
  // truncate extends the empty file to one byte over the limit without writing that much data, so
  // the test stays quick.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(ImageSource::kMaxFileLength + 1)), 0);
  EXPECT_FALSE(ImageSource::createWithFile(big));
}

TEST(ImageSource, ExifOrientationsAreReadAndThumbnailsTurnUpright) {
  auto wide = pattern(40, 20, false);
  // EXIF defines the orientations 1 to 8. Each is written into both a JPEG and a PNG, since the
  // two formats store it differently but must report it alike.
  for (int orientation = 1; orientation <= 8; ++orientation) {
    for (const char* type : {UTTypeJPEG, UTTypePNG}) {
      auto source = ImageSource::createWithData(
          encode(type, wide, ns::Value::dictionary({{ImagePropertyOrientation, orientation}})));
      auto props = source->copyPropertiesAtIndex(0);
      // Orientation 1 means upright, which is the default, so the property is left out rather than
      // reported as 1.
      if (orientation == 1)
        EXPECT_FALSE(props.contains(ImagePropertyOrientation)) << type;
      else
        EXPECT_EQ(props[ImagePropertyOrientation].integerValue(), orientation) << type;
      auto thumb =
          source->createThumbnailAtIndex(0, ns::Value::dictionary({{ImageSourceCreateThumbnailFromImageAlways, true},
                                                                   {ImageSourceCreateThumbnailWithTransform, true},
                                                                   {ImageSourceThumbnailMaxPixelSize, 20}}));
      ASSERT_TRUE(thumb) << type << orientation;
      // Orientations 5 to 8 include a quarter turn, which exchanges the sides. The 40 x 20 picture
      // fits a maximum of 20 as 20 x 10, and as 10 x 20 once turned.
      const bool swapped = orientation >= 5;
      EXPECT_EQ(thumb->width(), swapped ? 10u : 20u) << type << orientation;
      EXPECT_EQ(thumb->height(), swapped ? 20u : 10u) << type << orientation;
    }
  }
}

TEST(ImageSource, OrientationSixTurnsTheTopRowIntoTheRightColumn) {
  // Red left half, blue right half; orientation 6 shows the top row as the right column.
  std::vector<std::uint8_t> px(4 * 2 * 4);
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 2; ++y) {
      // Rows are stored top to bottom with four bytes a pixel, so pixel (3, 1) starts at byte (1 *
      // 4 + 3) * 4 = 28.
      std::uint8_t* p = &px[(y * 4 + x) * 4];
      p[0] = x < 2 ? 255 : 0, p[1] = 0, p[2] = x < 2 ? 0 : 255, p[3] = 255;
    }
  auto image = Image::create(4, 2, 8, 32, 16, ColorSpace::createDeviceRGB(), ImageAlphaLast,
                             DataProvider::create(ns::Data(std::move(px))));
  auto source =
      ImageSource::createWithData(encode(UTTypePNG, image, ns::Value::dictionary({{ImagePropertyOrientation, 6}})));
  // No maximum size is given, so the thumbnail keeps all the pixels and each can be traced to its
  // source: upright (u, v) is source (v, 1 - u).
  auto upright =
      source->createThumbnailAtIndex(0, ns::Value::dictionary({{ImageSourceCreateThumbnailFromImageAlways, true},
                                                               {ImageSourceCreateThumbnailWithTransform, true}}));
  ASSERT_TRUE(upright);
  ASSERT_EQ(upright->width(), 2u);
  ASSERT_EQ(upright->height(), 4u);
  // pixelAt returns blue, green, red, alpha, so {0, 0, 255, 255} is red. Upright (0, 0) comes from
  // source (0, 1) in the red half, and (1, 3) from source (3, 0) in the blue half.
  EXPECT_EQ(pixelAt(*upright, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));  // red at the top
  EXPECT_EQ(pixelAt(*upright, 1, 3), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));  // blue at the bottom
}

TEST(ImageSource, AnimatedGIFHasItsDelaysLoopCountAndComposedFrames) {
  std::vector<ImageRef> frames = {pattern(12, 10, false, 1), pattern(12, 10, true, 2), pattern(12, 10, false, 3)};
  // The three delays cover an ordinary value, a short one that is kept and one so short that
  // readers replace it.
  const double delays[] = {0.1, 0.05, 0.01};
  std::vector<ns::Value> props;
  for (double d : delays)
    props.push_back(
        ns::Value::dictionary({{ImagePropertyGIFDictionary, ns::Value::dictionary({{ImagePropertyGIFDelayTime, d}})}}));
  // Delays are given per frame, but the loop count applies to the whole file and so goes in the
  // last argument.
  ns::Data gif = encode(
      UTTypeGIF, frames, props,
      ns::Value::dictionary({{ImagePropertyGIFDictionary, ns::Value::dictionary({{ImagePropertyGIFLoopCount, 2}})}}));
  ASSERT_FALSE(gif.empty());
  auto source = ImageSource::createWithData(gif);
  ASSERT_EQ(source->count(), 3u);
  EXPECT_EQ(source->copyProperties()[ImagePropertyGIFDictionary][ImagePropertyGIFLoopCount].integerValue(), 2);
  for (int i = 0; i < 3; ++i) {
    auto g = source->copyPropertiesAtIndex(i)[ImagePropertyGIFDictionary];
    EXPECT_DOUBLE_EQ(g[ImagePropertyGIFUnclampedDelayTime].doubleValue(), delays[i]) << i;
    // The unclamped delay repeats what the file says, while the plain delay is the one to play by:
    // 0.01 becomes 0.1, and 0.05 passes unchanged.
    EXPECT_DOUBLE_EQ(g[ImagePropertyGIFDelayTime].doubleValue(), i == 2 ? 0.1 : delays[i]) << i;
  }
  // Frame 1 is half transparent and disposes to background: its transparent half stays clear.
  auto f1 = source->createImageAtIndex(1);
  ASSERT_TRUE(f1);
  EXPECT_EQ(pixelAt(*f1, 11, 3)[3], 0);
  EXPECT_EQ(pixelAt(*f1, 0, 3)[3], 255);
  // Asked out of order, frames come out the same.
  auto f2 = source->createImageAtIndex(2);
  auto again = ImageSource::createWithData(gif)->createImageAtIndex(1);
  EXPECT_EQ(cgtest::maxDifference(*f1, *again), 0);
  EXPECT_LE(cgtest::maxDifference(*f2, *frames[2]), 40);

  // Growing data: frames appear as their records arrive; only complete data is Complete.
  auto incremental = ImageSource::createIncremental();
  std::size_t lastCount = 0;
  // The bound is strict, so every prefix lacks at least the last byte. The count may stay level
  // between steps but must not drop, or an index already handed out would stop being valid.
  for (std::size_t n = 16; n < gif.length(); n += 7) {
    incremental->updateData(prefix(gif, n), false);
    EXPECT_GE(incremental->count(), lastCount);
    lastCount = incremental->count();
    EXPECT_NE(incremental->status(), ImageStatusComplete);
  }
  // Passing true marks the data as final, which is what allows the status to become complete.
  incremental->updateData(gif, true);
  EXPECT_EQ(incremental->count(), 3u);
  EXPECT_EQ(incremental->status(), ImageStatusComplete);
}

TEST(ImageSource, BaselineJPEGCutAtSeveralPointsShowsItsDecodedRowsOverTransparency) {
  ns::Data jpeg = encode(UTTypeJPEG, pattern(64, 256, false, 7),
                         ns::Value::dictionary({{ImageDestinationLossyCompressionQuality, 0.9}}));
  auto source = ImageSource::createIncremental();
  // Twenty bytes are enough to recognise a JPEG but end before the frame header that gives its
  // size, so there is a type and not yet a picture.
  source->updateData(prefix(jpeg, 20), false);
  EXPECT_EQ(source->type(), std::string(UTTypeJPEG));
  EXPECT_EQ(source->count(), 0u);
  EXPECT_EQ(source->status(), ImageStatusReadingHeader);
  std::size_t lastRows = 0;
  for (double cut : {0.3, 0.6, 0.9}) {
    source->updateData(prefix(jpeg, static_cast<std::size_t>(jpeg.length() * cut)), false);
    ASSERT_EQ(source->count(), 1u);
    EXPECT_EQ(source->status(), ImageStatusIncomplete);
    auto partial = source->createImageAtIndex(0);
    ASSERT_TRUE(partial) << cut;
    EXPECT_EQ(partial->width(), 64u);
    // The pattern was made without alpha, so an alpha of 0 can only mean that the row has not been
    // decoded.
    EXPECT_EQ(pixelAt(*partial, 63, 255)[3], 0) << "nothing decoded at the bottom yet, cut " << cut;
    // Counts the opaque rows from the top. Each later cut has to show more of them than the one
    // before, and everything below must still be clear, which the next loop samples at every
    // seventh row.
    std::size_t rows = 0;
    while (rows < 256 && pixelAt(*partial, 0, rows)[3] == 255) ++rows;
    EXPECT_GT(rows, lastRows) << cut;
    for (std::size_t y = rows; y < 256; y += 7) EXPECT_EQ(pixelAt(*partial, 5, y)[3], 0) << y;
    lastRows = rows;
  }
  source->updateData(jpeg, true);
  EXPECT_EQ(source->status(), ImageStatusComplete);
  EXPECT_EQ(pixelAt(*source->createImageAtIndex(0), 63, 255)[3], 255);
}

TEST(ImageSource, ProgressiveJPEGShowsTheWholePictureOnceItsFirstScanIsComplete) {
  auto original = pattern(64, 48, false);
  ns::Data jpeg = encode(UTTypeJPEG, original,
                         ns::Value::dictionary({{ImagePropertyJFIFDictionary,
                                                 ns::Value::dictionary({{ImagePropertyJFIFIsProgressive, true}})}}));
  EXPECT_TRUE(ImageSource::createWithData(jpeg)
                  ->copyPropertiesAtIndex(0)[ImagePropertyJFIFDictionary][ImagePropertyJFIFIsProgressive]
                  .boolValue());
  // The second start-of-scan marker closes the first scan.
  std::vector<std::size_t> scans;
  // Within JPEG scan data a 0xFF byte that is part of the data is followed by 0x00, so the pair
  // 0xFF 0xDA there can only be a real start-of-scan marker.
  for (std::size_t i = 0; i + 1 < jpeg.length(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) scans.push_back(i);
  // Three scans at least guarantee that the cut at the second marker below leaves part of the file
  // undelivered.
  ASSERT_GE(scans.size(), 3u);
  auto source = ImageSource::createIncremental();
  // Forty bytes beyond the marker lies past the scan's own header but inside its data. The size is
  // known, hence a count of 1, yet no scan can be shown.
  source->updateData(prefix(jpeg, scans[0] + 40), false);
  EXPECT_EQ(source->count(), 1u);
  EXPECT_FALSE(source->createImageAtIndex(0)) << "no complete scan yet";
  // The two extra bytes take in the whole second marker; without it the decoder could not tell
  // that the first scan had ended.
  source->updateData(prefix(jpeg, scans[1] + 2), false);
  auto first = source->createImageAtIndex(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(pixelAt(*first, 63, 47)[3], 255);
  EXPECT_EQ(pixelAt(*first, 0, 0)[3], 255);
  // The first scan carries only part of the detail, so this tolerance is three times the one used
  // for the finished picture below.
  EXPECT_LE(cgtest::maxDifference(*first, *original), 120) << "a coarse but whole picture";
  source->updateData(jpeg, true);
  EXPECT_LE(cgtest::maxDifference(*source->createImageAtIndex(0), *original), 40);
}

TEST(ImageSource, InterlacedPNGAfterItsFirstPassIsMadeOfEightPixelBlocks) {
  auto original = pattern(64, 64, true, 5);
  ns::Data png = encode(UTTypePNG, original,
                        ns::Value::dictionary({{ImagePropertyPNGDictionary,
                                                ns::Value::dictionary({{ImagePropertyPNGInterlaceType, 1}})}}));
  auto complete = ImageSource::createWithData(png);
  EXPECT_EQ(
      complete->copyPropertiesAtIndex(0)[ImagePropertyPNGDictionary][ImagePropertyPNGInterlaceType].integerValue(), 1);
  auto source = ImageSource::createIncremental();
  ImageRef firstPass;
  // Grows the data by 8 bytes at a time and stops as soon as pass 1 is in. Larger steps could run
  // on into later passes, whose finer pixels would break the block comparison below.
  for (std::size_t n = 64; n < png.length() && !firstPass; n += 8) {
    source->updateData(prefix(png, n), false);
    auto partial = source->createImageAtIndex(0);
    // Pass 1 stores one pixel for each 8 x 8 block, row by row. Pixel (0, 63) belongs to the
    // bottom row of blocks, so it turns opaque only when that last row has arrived. Column 0 is
    // used because the pattern is opaque there.
    if (partial && pixelAt(*partial, 0, 63)[3] == 255) firstPass = partial;
  }
  ASSERT_TRUE(firstPass) << "pass 1 never covered the picture";
  // Clearing the low three bits gives the top-left pixel of the block: (10, 21) must look like (8,
  // 16) of the original.
  for (std::size_t y = 0; y < 64; y += 3)
    for (std::size_t x = 0; x < 64; x += 5)
      EXPECT_EQ(pixelAt(*firstPass, x, y), pixelAt(*original, x & ~7u, y & ~7u)) << x << "," << y;
  source->updateData(png, true);
  EXPECT_EQ(cgtest::maxDifference(*source->createImageAtIndex(0), *original), 0);
}

TEST(ImageSource, PlainPNGCutShortShowsItsTopRowsOverTransparency) {
  auto original = pattern(32, 32, false, 3);
  ns::Data png = encode(UTTypePNG, original);
  auto source = ImageSource::createIncremental();
  // PNG rows are stored from the top, so half of the file holds the first rows and not the last.
  // What did arrive must be exact, as the format is lossless.
  source->updateData(prefix(png, png.length() / 2), false);
  auto partial = source->createImageAtIndex(0);
  ASSERT_TRUE(partial);
  EXPECT_EQ(pixelAt(*partial, 0, 0), pixelAt(*original, 0, 0));
  EXPECT_EQ(pixelAt(*partial, 31, 31)[3], 0);
}

TEST(ImageSource, TruncatedAndCorruptFilesYieldWhatDecodedAndAStatus) {
  for (const auto& c : kRoundTrips) {
    ns::Data data = encode(c.type, pattern(40, 160, false, 11));
    ASSERT_FALSE(data.empty()) << c.type;
    const std::string type = c.type;
    const bool reportsTruncation = type == UTTypeJPEG || type == UTTypePNG || type == UTTypeGIF || type == UTTypeBMP;
    // The shortened data is handed over as complete. That is why the status is an unexpected end
    // here, and not incomplete as for a source that may still grow.
    auto truncated = ImageSource::createWithData(prefix(data, data.length() * 3 / 4));
    EXPECT_EQ(truncated->type(), std::string(c.type));
    if (reportsTruncation) {
      EXPECT_EQ(truncated->status(), ImageStatusUnexpectedEOF) << c.type;
      // The pictures are opaque when encoded, so clear pixels in the far corner mark rows that
      // were never read.
      auto image = truncated->createImageAtIndex(0);
      ASSERT_TRUE(image) << c.type;
      // BMP rows run bottom-up: its top is what is missing.
      EXPECT_EQ(pixelAt(*image, 0, type == UTTypeBMP ? 159 : 0)[3], 255) << c.type;
      EXPECT_EQ(pixelAt(*image, 39, type == UTTypeBMP ? 0 : 159)[3], 0) << c.type;
    } else if (auto image = truncated->createImageAtIndex(0)) {
      (void)pixelAt(*image, 39, 159);
    }

    // Damage in every part of the file: never a crash, sometimes a picture.
    for (std::size_t at = 0; at < data.length(); at += data.length() / 40 + 1) {
      // Starts from a fresh copy each time, so exactly one byte is wrong in each file. The step
      // spreads at most 40 such places over the length: 1000 bytes give a step of 26 and 39
      // places.
      std::vector<std::uint8_t> bytes = data.toVector();
      // XOR with a value other than zero changes the byte whatever it was, so no round tests an
      // undamaged file.
      bytes[at] ^= 0x5A;
      auto source = ImageSource::createWithData(ns::Data(std::move(bytes)));
      // Images are decoded lazily, so reading the last pixel is what makes the decoder run over
      // the damaged data. The results are dropped because either outcome is allowed.
      for (std::size_t i = 0; i < source->count(); ++i)
        if (auto img = source->createImageAtIndex(i)) (void)pixelAt(*img, img->width() - 1, img->height() - 1);
      (void)source->copyPropertiesAtIndex(0);
    }
  }
}

// Writes the start of a file by hand, so that no picture of the claimed size ever has to exist. A
// type without a branch here yields empty data, which would fail the type check in the test below.
ns::Data hugeHeader(const char* type) {
  const std::string t = type;
  std::vector<std::uint8_t> b;
  if (t == UTTypePNG) {
    b = {0x89, 'P',  'N',  'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0,   1,   0x86, 0xA0, 0,
         1,    0x86, 0xA0, 8,   6,    0,    0,    0,    0, 0, 0, 0,  0,   0,   0,   0,   'I', 'D', 'A',  'T'};
  } else if (t == UTTypeJPEG) {
    b = {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0xFF, 0xF0, 0xFF, 0xF0, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1, 0xFF, 0xD9};
  } else if (t == UTTypeBMP) {
    b = {'B', 'M',  0,    0,    0, 0,    0,    0,    0, 0, 54, 0,  0, 0, 40, 0, 0,
         0,   0xA0, 0x86, 0x01, 0, 0xA0, 0x86, 0x01, 0, 1, 0,  32, 0, 0, 0,  0, 0};
    // Pads the file with zeros beyond the listed bytes.
    b.resize(64, 0);
  } else if (t == UTTypeGIF) {
    b = {'G', 'I', 'F', '8',  '9',  'a',  0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0, ',', 0,
         0,   0,   0,   0xFF, 0xFF, 0xFF, 0xFF, 0,    2,    2,    0x44, 0x01, 0, ';'};
  }
  return ns::Data(std::move(b));
}

TEST(ImageSource, AHeaderClaimingAHugePictureIsRefusedBeforeAllocation) {
  for (const char* type : {UTTypePNG, UTTypeJPEG, UTTypeGIF, UTTypeBMP}) {
    auto source = ImageSource::createWithData(hugeHeader(type));
    EXPECT_EQ(source->type(), std::string(type));
    // The type is still recognised, since only the claimed size is refused.
    EXPECT_EQ(source->status(), ImageStatusInvalidData) << type;
    // No immediate decoding is asked for, so the refusal has to happen before even a lazy image is
    // made.
    EXPECT_FALSE(source->createImageAtIndex(0)) << type;
    EXPECT_FALSE(
        source->createThumbnailAtIndex(0, ns::Value::dictionary({{ImageSourceCreateThumbnailFromImageAlways, true}})))
        << type;
  }
}

TEST(ImageSource, ThumbnailsFitTheirMaximumSize) {
  for (const char* type : {UTTypeJPEG, UTTypePNG}) {
    auto source = ImageSource::createWithData(encode(type, pattern(200, 100, false)));
    // Without an option that asks for one to be created, a file with no thumbnail of its own gives
    // none.
    EXPECT_FALSE(source->createThumbnailAtIndex(0)) << "not asked for";
    auto thumb =
        source->createThumbnailAtIndex(0, ns::Value::dictionary({{ImageSourceCreateThumbnailFromImageIfAbsent, true},
                                                                 {ImageSourceThumbnailMaxPixelSize, 30}}));
    ASSERT_TRUE(thumb) << type;
    // The longer side is brought to the maximum and the other follows in proportion: 200 x 100
    // becomes 30 x 15.
    EXPECT_EQ(thumb->width(), 30u) << type;
    EXPECT_EQ(thumb->height(), 15u) << type;
  }
}

TEST(ImageSource, IconFamiliesAndIconsHoldSeveralPictures) {
  // An icon family with a PNG and a JPEG 2000 entry and one of another kind, which is skipped.
  ns::Data png = encode(UTTypePNG, pattern(16, 16, true)), jp2 = encode(UTTypeJPEG2000, pattern(32, 32, false));
  // The header is the tag and a four-byte total length, which is left at zero until the entries
  // are in.
  std::vector<std::uint8_t> icns = {'i', 'c', 'n', 's', 0, 0, 0, 0};
  auto add = [&](const char* tag, const ns::Data& body) {
    // An entry's length counts its own eight bytes of tag and length as well as the body, so the
    // four-byte "skip" entry is written as 12. A reader steps from entry to entry by this number.
    const std::uint32_t len = static_cast<std::uint32_t>(body.length() + 8);
    icns.insert(icns.end(), tag, tag + 4);
    // Lengths in this format are big-endian, so the highest byte goes first.
    for (int s = 24; s >= 0; s -= 8) icns.push_back(static_cast<std::uint8_t>(len >> s));
    icns.insert(icns.end(), body.begin(), body.end());
  };
  add("icp4", png);
  // Placed between the two pictures to show that a skipped entry takes up no index: the JPEG 2000
  // picture is number 1, not 2.
  add("TOC ", ns::Data::fromString("skip"));
  add("ic07", jp2);
  // Must come after the last add, when the size is final; an entry added later would lie outside
  // the stated length.
  for (int i = 0; i < 4; ++i) icns[4 + i] = static_cast<std::uint8_t>(icns.size() >> (24 - 8 * i));
  auto family = ImageSource::createWithData(ns::Data(icns));
  EXPECT_EQ(family->type(), std::string(UTTypeAppleICNS));
  ASSERT_EQ(family->count(), 2u);
  EXPECT_EQ(family->status(), ImageStatusComplete);
  EXPECT_EQ(family->createImageAtIndex(0)->width(), 16u);
  EXPECT_EQ(family->createImageAtIndex(1)->width(), 32u);
  EXPECT_EQ(family->copyPropertiesAtIndex(1)[ImagePropertyPixelHeight].integerValue(), 32);

  ns::Data ico = encode(UTTypeICO, {pattern(16, 16, true), pattern(48, 48, false)});
  auto icons = ImageSource::createWithData(ico);
  ASSERT_EQ(icons->count(), 2u);
  EXPECT_EQ(icons->createImageAtIndex(1)->width(), 48u);
  EXPECT_EQ(pixelAt(*icons->createImageAtIndex(0), 15, 0)[3], 0);
}

TEST(ImageSource, BitmapIconsUseTheirMaskAndBitmapsTheirPalette) {
  // A 2 x 2 icon entry: 8-bit palette of two colours, then the AND mask marking (1, 0).
  std::vector<std::uint8_t> dib = {40, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 1, 0, 8, 0};
  // Fills the rest of the 40-byte header with zeros, which leaves the pixels uncompressed.
  dib.resize(40, 0);
  dib[32] = 2;                                          // colours used
  dib.insert(dib.end(), {0, 0, 255, 0, 255, 0, 0, 0});  // red, blue (B, G, R, 0)
  // Each row holds two pixels and is padded to four bytes, as bitmap rows must be.
  dib.insert(dib.end(), {1, 1, 0, 0, 0, 1, 0, 0});      // rows bottom-up: blue blue / red blue
  // The mask has one bit a pixel with the leftmost in the highest bit, so 0x40, binary 01000000,
  // marks x = 1. Its rows also run bottom-up, which makes the second one the top row.
  dib.insert(dib.end(), {0, 0, 0, 0, 0x40, 0, 0, 0});   // mask rows: none / (1, 0) transparent
  std::vector<std::uint8_t> ico = {0, 0, 1, 0, 1, 0, 2, 2, 0, 0, 1, 0, 8, 0};
  // Unlike the icon family above, an icon file is little-endian, so the lowest byte of the size
  // goes first.
  for (int s = 0; s < 32; s += 8) ico.push_back(static_cast<std::uint8_t>(dib.size() >> s));
  // The bitmap begins at byte 22, after the 6-byte file header and the single 16-byte directory
  // entry.
  ico.insert(ico.end(), {22, 0, 0, 0});
  ico.insert(ico.end(), dib.begin(), dib.end());
  auto source = ImageSource::createWithData(ns::Data(ico));
  ASSERT_EQ(source->count(), 1u);
  auto image = source->createImageAtIndex(0);
  ASSERT_TRUE(image);
  // An icon's bitmap header counts the colour and mask rows together, so its height of 4 stands
  // for a picture 2 rows high.
  EXPECT_EQ(image->height(), 2u);
  EXPECT_EQ(pixelAt(*image, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(pixelAt(*image, 1, 0)[3], 0);
  EXPECT_EQ(pixelAt(*image, 0, 1), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
}

TEST(ImageSource, PNGAndJPEGProvidersDecodeOnlyTheirOwnCompleteFormat) {
  ns::Data png = encode(UTTypePNG, pattern(6, 5, true)), jpeg = encode(UTTypeJPEG, pattern(6, 5, false));
  auto fromPNG = Image::createWithPNGDataProvider(DataProvider::create(png), true);
  ASSERT_TRUE(fromPNG);
  EXPECT_EQ(fromPNG->width(), 6u);
  EXPECT_TRUE(fromPNG->shouldInterpolate());
  EXPECT_EQ(fromPNG->alphaInfo(), ImageAlphaLast);
  auto fromJPEG = Image::createWithJPEGDataProvider(DataProvider::create(jpeg));
  ASSERT_TRUE(fromJPEG);
  EXPECT_FALSE(hasAlpha(fromJPEG->bitmapInfo()));
  // Each of these functions insists on its own format and does not fall back to detecting the
  // type, as an image source does.
  EXPECT_FALSE(Image::createWithPNGDataProvider(DataProvider::create(jpeg)));
  // An image source would show the decoded top of this half file; here incomplete data gives no
  // image at all.
  EXPECT_FALSE(Image::createWithJPEGDataProvider(DataProvider::create(prefix(jpeg, jpeg.length() / 2))));
}

// A CMYK JPEG written by libjpeg itself, with the inverted samples its Adobe marker announces.
ns::Data cmykJPEG(std::array<std::uint8_t, 4> cmyk) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // The error handler has to be in place before jpeg_create_compress, which may already report
  // through it.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  // jpeg_set_defaults chooses the file's colour handling from in_color_space, so these fields must
  // be set before it is called.
  cinfo.image_width = 8, cinfo.image_height = 8, cinfo.input_components = 4, cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(8 * 4);
  for (int x = 0; x < 8; ++x)
    for (int c = 0; c < 4; ++c) row[x * 4 + c] = static_cast<std::uint8_t>(255 - cmyk[c]);
  // libjpeg advances next_scanline with every row written, which ends the loop after 8; the same
  // row buffer serves for all of them.
  while (cinfo.next_scanline < 8) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  // Only finishing flushes the last bytes and brings out and size up to date, so neither may be
  // read before this.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  ns::Data data(out, size);
  // The buffer comes from jpeg_mem_dest, and jpeg_destroy_compress does not release it; that is
  // left to the caller.
  std::free(out);
  return data;
}

TEST(ImageSource, GrayCMYKAndSixteenBitFilesKeepTheirColourSpaceAndDepth) {
  std::vector<std::uint8_t> gray(8 * 8, 90);
  auto grayImage = Image::create(8, 8, 8, 8, 8, ColorSpace::createDeviceGray(), ImageAlphaNone,
                                 DataProvider::create(ns::Data(std::move(gray))));
  std::vector<std::uint8_t> wide(4 * 3 * 8);
  // A pixel is four 16-bit components, high byte first, so bytes 0 and 1 are red and 6 and 7
  // alpha. Green and blue stay 0.
  for (std::size_t i = 0; i < wide.size(); i += 8)
    wide[i] = 0x12, wide[i + 1] = 0x34, wide[i + 6] = 0xFF, wide[i + 7] = 0xFF;  // R = 0x1234, A = 0xFFFF
  auto wideImage = Image::create(4, 3, 16, 64, 32, ColorSpace::createDeviceRGB(), ImageAlphaLast,
                                 DataProvider::create(ns::Data(std::move(wide))));
  // Pairs a file with the layout its decoded image must keep and the colour it shows when drawn to
  // 8 bits. For 16 bits only the high byte remains, so 0x1234 is expected as 0x12.
  struct Case {
    const char* name;
    ns::Data file;
    ColorSpaceModel model;
    std::size_t bpc, bpp;
    std::array<std::uint8_t, 4> topLeft;  // premultiplied B, G, R, A
  };
  const Case cases[] = {
      {"gray jpeg", encode(UTTypeJPEG, grayImage), ColorSpaceModel::Monochrome, 8, 8, {90, 90, 90, 255}},
      {"gray png", encode(UTTypePNG, grayImage), ColorSpaceModel::Monochrome, 8, 8, {90, 90, 90, 255}},
      {"cmyk jpeg (cyan)", cmykJPEG({255, 0, 0, 0}), ColorSpaceModel::CMYK, 8, 32, {255, 255, 0, 255}},
      {"16-bit png", encode(UTTypePNG, wideImage), ColorSpaceModel::RGB, 16, 64, {0, 0, 0x12, 255}},
  };
  for (const auto& c : cases) {
    auto image = ImageSource::createWithData(c.file)->createImageAtIndex(0);
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->colorSpace()->model(), c.model) << c.name;
    EXPECT_EQ(image->bitsPerComponent(), c.bpc) << c.name;
    EXPECT_EQ(image->bitsPerPixel(), c.bpp) << c.name;
    auto px = pixelAt(*image, 0, 0);
    // The margin of 4 absorbs JPEG loss and rounding in colour conversion. Full cyan leaves no red
    // but full green and blue, and a reader that missed the inversion would be far outside it.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(px[i], c.topLeft[i], 4) << c.name << " component " << i;
  }
}

TEST(ImageSource, AJPEG2000TilePartDeclaringGigabytesIsNotDecoded) {
  ns::Data jp2 = encode(UTTypeJPEG2000, pattern(12, 10, false));
  std::vector<std::uint8_t> bytes = jp2.toVector();
  std::size_t sot = 0;
  // Stops at the first start-of-tile-part marker, 0xFF 0x90. Position 0 doubles as "not found",
  // which works because the file never begins with this marker.
  for (std::size_t i = 0; i + 1 < bytes.size() && !sot; ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0x90) sot = i;
  ASSERT_GT(sot, 0u);
  // The untouched file must decode first, so that the failure below can be put down to the changed
  // length.
  ASSERT_TRUE(ImageSource::createWithData(jp2)->createImageAtIndex(0));
  const std::uint8_t huge[4] = {0xFA, 0xFF, 0xFF, 0xD6};  // about 4 GB of tile-part
  // Skips the marker, the segment length and the tile index, two bytes each, to reach the
  // four-byte tile-part length.
  std::memcpy(&bytes[sot + 6], huge, 4);
  auto source = ImageSource::createWithData(ns::Data(std::move(bytes)));
  // The main header is intact, so the picture is still counted; only decoding its pixels fails.
  EXPECT_EQ(source->count(), 1u);
  EXPECT_FALSE(source->createImageAtIndex(0, ns::Value::dictionary({{ImageSourceShouldCacheImmediately, true}})));
  // Made lazily, the picture stays transparent when its pixels cannot be decoded.
  auto lazy = source->createImageAtIndex(0);
  ASSERT_TRUE(lazy);
  EXPECT_EQ(pixelAt(*lazy, 5, 5)[3], 0);
}

TEST(ImageDestination, CountsTypesAndFiles) {
  auto out = std::make_shared<ns::MutableData>();
  EXPECT_FALSE(ImageDestination::createWithData(out, "public.webp", 1));
  // A JPEG file holds a single picture, so a count of 2 is turned down at creation and not when
  // finalizing.
  EXPECT_FALSE(ImageDestination::createWithData(out, UTTypeJPEG, 2));
  EXPECT_FALSE(ImageDestination::createWithData(out, UTTypePNG, 0));
  auto gif = ImageDestination::createWithData(out, UTTypeGIF, 2);
  ASSERT_TRUE(gif);
  gif->addImage(pattern(4, 4, false));
  // The count given at creation is a promise: with one of two images added, finalize fails and
  // writes nothing to the output.
  EXPECT_FALSE(gif->finalize()) << "one image short";
  EXPECT_TRUE(out->empty());

  testkit::ScratchDirectory dir;
  const std::string path = dir.path() + "/copy.png";
  auto source = ImageSource::createWithData(
      encode(UTTypeJPEG, pattern(9, 7, false), ns::Value::dictionary({{ImagePropertyOrientation, 3}})));
  auto file = ImageDestination::createWithURL(ns::URL::fileURLWithPath(path), UTTypePNG, 1);
  ASSERT_TRUE(file);
  // Copies the picture together with its properties, so the orientation of 3 set on the JPEG has
  // to be found again in the PNG.
  file->addImageFromSource(source, 0);
  EXPECT_TRUE(file->finalize());
  EXPECT_FALSE(file->finalize()) << "only once";
  auto back = ImageSource::createWithFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type(), std::string(UTTypePNG));
  EXPECT_EQ(back->copyPropertiesAtIndex(0)[ImagePropertyOrientation].integerValue(), 3);
  EXPECT_EQ(back->createImageAtIndex(0)->width(), 9u);
}

}  // namespace
