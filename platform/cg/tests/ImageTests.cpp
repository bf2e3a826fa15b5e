/*
 * Checks how raw pixel bytes are described, shared, cropped and converted. Tests wrap bytes in a
 * provider, hand it to Image::create with a layout, then either read the pixels in place through
 * bytes() and crops, or have copyPixels rewrite them into a caller's buffer. Creation, cropping
 * and copying report a bad request with a null image or false, so the tables and loops mix valid
 * and invalid input. The last tests replace ready bytes with a producer callback, which must run
 * once, on first access, however many readers share it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cg/Image.h"

namespace {

using namespace cg;

// Taking the vector by value lets callers pass a temporary or keep their own copy; the bytes are
// then moved on, so nothing refers to the caller's vector.
DataProviderRef bytesProvider(std::vector<std::uint8_t> bytes) {
  return DataProvider::create(ns::Data(std::move(bytes)));
}

TEST(ColorSpace, SharedInstancesWithTheirModels) {
  EXPECT_EQ(ColorSpace::createDeviceRGB(), ColorSpace::createDeviceRGB());
  EXPECT_EQ(ColorSpace::createDeviceRGB()->model(), ColorSpaceModel::RGB);
  EXPECT_EQ(ColorSpace::createDeviceRGB()->numberOfComponents(), 3u);
  EXPECT_EQ(ColorSpace::createDeviceGray()->model(), ColorSpaceModel::Monochrome);
  EXPECT_EQ(ColorSpace::createDeviceGray()->numberOfComponents(), 1u);
  EXPECT_EQ(ColorSpace::createDeviceCMYK()->model(), ColorSpaceModel::CMYK);
  EXPECT_EQ(ColorSpace::createDeviceCMYK()->numberOfComponents(), 4u);
}

TEST(BitmapInfo, AlphaAndByteOrderBits) {
  // 0x2002 is 0x2000 (byte order) plus 2 (alpha info), and the two accessors must separate these
  // parts. The tables below use such raw values directly.
  EXPECT_EQ(alphaInfo(0x2002), ImageAlphaPremultipliedFirst);
  EXPECT_EQ(byteOrder(0x2002), BitmapByteOrder32Little);
  EXPECT_EQ(BitmapLayoutBGRAPremultiplied, 0x2002u);
  EXPECT_EQ(BitmapLayoutBGRX, 0x2006u);
  for (BitmapInfo a = 0; a <= 7; ++a) EXPECT_EQ(hasAlpha(a), a >= 1 && a <= 4) << a;
}

// One row of the table: the fields from width to info follow the argument order of Image::create.
struct CreateCase {
  const char* name;
  std::size_t width, height, bpc, bpp, bpr;
  ColorSpaceModel model;  // Unknown: no colour space
  BitmapInfo info;
  std::size_t providerBytes;
  bool valid;
};

// The provider must cover (height - 1) * bpr plus the bytes of one pixel row without padding. For
// the padded case that is 2 * 20 + 16 = 56; for "rgba" it is 2 * 16 + 16 = 48, so 47 fails.
TEST(Image, CreateChecksTheLayoutAgainstTheProvider) {
  const CreateCase cases[] = {
      {"rgba", 4, 3, 8, 32, 16, ColorSpaceModel::RGB, ImageAlphaLast, 48, true},
      {"padded rows, last row unpadded", 4, 3, 8, 32, 20, ColorSpaceModel::RGB, 0x2002, 56, true},
      {"provider one byte short", 4, 3, 8, 32, 16, ColorSpaceModel::RGB, ImageAlphaLast, 47, false},
      {"rows shorter than a pixel row", 4, 3, 8, 32, 15, ColorSpaceModel::RGB, ImageAlphaLast, 48, false},
      {"zero width", 0, 3, 8, 32, 16, ColorSpaceModel::RGB, ImageAlphaLast, 48, false},
      {"zero height", 4, 0, 8, 32, 16, ColorSpaceModel::RGB, ImageAlphaLast, 48, false},
      {"too few bits per pixel", 4, 1, 8, 24, 16, ColorSpaceModel::RGB, ImageAlphaLast, 48, false},
      {"rgb 24 bits", 4, 1, 8, 24, 12, ColorSpaceModel::RGB, ImageAlphaNone, 12, true},
      {"unsupported component size", 4, 1, 5, 16, 8, ColorSpaceModel::RGB, ImageAlphaNone, 8, false},
      {"no colour space", 4, 1, 8, 32, 16, ColorSpaceModel::Unknown, ImageAlphaLast, 16, false},
      {"alpha only needs none", 4, 1, 8, 8, 4, ColorSpaceModel::Unknown, ImageAlphaOnly, 4, true},
      {"gray one bit", 9, 2, 1, 1, 2, ColorSpaceModel::Monochrome, ImageAlphaNone, 4, true},
      {"packed rgb", 4, 1, 4, 4, 2, ColorSpaceModel::RGB, ImageAlphaNone, 2, false},
      {"16-bit rgba", 2, 1, 16, 64, 16, ColorSpaceModel::RGB, ImageAlphaLast, 16, true},
      {"32-bit order needs 8-bit components", 2, 1, 16, 64, 16, ColorSpaceModel::RGB, 0x2003, 16, false},
      {"16-bit order needs 16-bit components", 2, 1, 8, 32, 8, ColorSpaceModel::RGB, 0x1003, 8, false},
      {"float components", 2, 1, 8, 32, 8, ColorSpaceModel::RGB, 0x103, 8, false},
      {"alpha info 8", 2, 1, 8, 32, 8, ColorSpaceModel::RGB, 8, 8, false},
      {"cmyk", 2, 1, 8, 32, 8, ColorSpaceModel::CMYK, ImageAlphaNone, 8, true},
      {"rows overflowing size_t", 2, SIZE_MAX / 2, 8, 32, 8, ColorSpaceModel::RGB, ImageAlphaLast, 64, false},
  };
  for (const auto& c : cases) {
    // Stays null for Unknown. The same null space must be refused for RGBA data yet accepted for
    // an alpha-only image.
    ColorSpaceRef space;
    if (c.model == ColorSpaceModel::RGB) space = ColorSpace::createDeviceRGB();
    if (c.model == ColorSpaceModel::Monochrome) space = ColorSpace::createDeviceGray();
    if (c.model == ColorSpaceModel::CMYK) space = ColorSpace::createDeviceCMYK();
    // The contents are all zero because only the provider's size matters here.
    auto image = Image::create(c.width, c.height, c.bpc, c.bpp, c.bpr, space, c.info,
                               bytesProvider(std::vector<std::uint8_t>(c.providerBytes)));
    EXPECT_EQ(image != nullptr, c.valid) << c.name;
    // Rejected layouts give null, and EXPECT_EQ doesn't stop the test, so the getters need this
    // guard.
    if (image) {
      EXPECT_EQ(image->width(), c.width);
      EXPECT_EQ(image->bytesPerRow(), c.bpr);
      EXPECT_EQ(image->bitmapInfo(), c.info);
    }
  }
}

// Namespace scope, since the release callback is a plain function and can't capture a local. Its
// address doubles as the info pointer, which shows that the provider passes info through
// unchanged.
int releases = 0;
void countRelease(void* info, const void* data, std::size_t size) {
  ++releases;
  EXPECT_EQ(info, &releases);
  EXPECT_EQ(size, 64u);
  // Must match the new[] in the test below; the cast restores the element type, as deleting
  // through a void pointer is undefined.
  delete[] static_cast<const std::uint8_t*>(data);
}

TEST(Image, PixelsAreTheProvidersOwnBytesUntilTheLastImageGoes) {
  // The counter outlives a single run, so it is cleared for repeated runs in one process.
  releases = 0;
  auto* pixels = new std::uint8_t[64]();
  {
    auto provider = DataProvider::createWithData(&releases, pixels, 64, countRelease);
    // Moving the provider gives up the test's own reference, leaving the image, and later the
    // crop, to keep the pixels alive.
    auto image = Image::create(4, 4, 8, 32, 16, ColorSpace::createDeviceRGB(), 0x2002, std::move(provider));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bytes(), pixels);
    EXPECT_EQ(image->data().bytes(), pixels);
    auto crop = Image::createWithImageInRect(image, Rect(1, 2, 2, 2));
    // Dropped before the crop is used: the crop alone must now hold off the release.
    image.reset();
    ASSERT_TRUE(crop);
    EXPECT_EQ(releases, 0);
    // Two rows of 16 bytes plus one 4-byte pixel, offset 36. The crop points into the parent's
    // buffer, so it also keeps the parent's row stride.
    EXPECT_EQ(crop->bytes(), pixels + 2 * 16 + 4);
    EXPECT_EQ(crop->bytesPerRow(), 16u);
  }
  EXPECT_EQ(releases, 1);
}

TEST(Image, CropIsMadeIntegralAndClippedToTheImage) {
  auto image = Image::create(10, 8, 8, 32, 40, ColorSpace::createDeviceRGB(), ImageAlphaLast,
                             bytesProvider(std::vector<std::uint8_t>(320)));
  // The rectangle grows outward to whole pixels before clipping: x runs from 7.5 to 17.5, becomes
  // 7 to 18, and is cut at the image's width of 10.
  auto crop = Image::createWithImageInRect(image, Rect(7.5, -3, 10, 5.2));
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->width(), 3u);   // 7..10
  EXPECT_EQ(crop->height(), 3u);  // 0..3 (from -3..2.2 made integral)
  EXPECT_EQ(crop->bytes(), image->bytes() + 7 * 4);
  // Column 10 is one past the last, so nothing is left after clipping; an empty result is null,
  // not an image of zero size.
  EXPECT_FALSE(Image::createWithImageInRect(image, Rect(10, 0, 5, 5)));
  EXPECT_FALSE(Image::createWithImageInRect(image, Rect(2, 2, 0, 3)));
  EXPECT_FALSE(Image::createWithImageInRect(nullptr, Rect(0, 0, 1, 1)));
}

TEST(Image, CropOfPackedSamplesInsideAByteCopiesTheBits) {
  // 1-bit gray, 12 x 2: row 0 = 1010 1100 1111, row 1 = 0000 0001 1000
  std::vector<std::uint8_t> bits = {0b10101100, 0b11110000, 0b00000001, 0b10000000};
  auto image = Image::create(12, 2, 1, 1, 2, ColorSpace::createDeviceGray(), ImageAlphaNone, bytesProvider(bits));
  // The crop starts at bit 3, which a byte pointer can't address, so the samples are shifted into
  // new rows. Six bits fit in one byte, hence a stride of 1 rather than the parent's 2, with the
  // two spare low bits zero.
  auto crop = Image::createWithImageInRect(image, Rect(3, 0, 6, 2));
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->bytesPerRow(), 1u);
  EXPECT_EQ(crop->bytes()[0], 0b01100100);  // bits 3..8 of row 0: 011001
  EXPECT_EQ(crop->bytes()[1], 0b00001100);  // bits 3..8 of row 1: 000011
}

struct ConvertCase {
  const char* name;
  std::size_t bpc, bpp;
  ColorSpaceModel model;
  BitmapInfo info;
  // Its length serves as both the provider size and the bytes per row, so it must hold exactly one
  // pixel.
  std::vector<std::uint8_t> pixel;
  std::array<std::uint8_t, 4> bgraPremultiplied;  // expected in layout 0x2002
};

// Straight colours are multiplied by alpha and rounded: 200 * 128 / 255 = 100.4 gives 100. 16-bit
// samples keep their high byte: 0xC800 becomes 200, where scaling by 255 / 65535 would give 199.
TEST(Image, CopyPixelsConvertsEveryLayoutIntoPremultipliedBGRA) {
  const ConvertCase cases[] = {
      {"rgba straight", 8, 32, ColorSpaceModel::RGB, ImageAlphaLast, {200, 100, 50, 128}, {25, 50, 100, 128}},
      {"argb premultiplied",
       8,
       32,
       ColorSpaceModel::RGB,
       ImageAlphaPremultipliedFirst,
       {128, 100, 50, 25},
       {25, 50, 100, 128}},
      {"bgra little-endian", 8, 32, ColorSpaceModel::RGB, 0x2002, {25, 50, 100, 128}, {25, 50, 100, 128}},
      {"rgbx", 8, 32, ColorSpaceModel::RGB, ImageAlphaNoneSkipLast, {1, 2, 3, 0}, {3, 2, 1, 255}},
      {"xrgb little-endian", 8, 32, ColorSpaceModel::RGB, 0x2006, {3, 2, 1, 0}, {3, 2, 1, 255}},
      {"rgb 24", 8, 24, ColorSpaceModel::RGB, ImageAlphaNone, {1, 2, 3}, {3, 2, 1, 255}},
      {"gray", 8, 8, ColorSpaceModel::Monochrome, ImageAlphaNone, {77}, {77, 77, 77, 255}},
      {"gray alpha", 8, 16, ColorSpaceModel::Monochrome, ImageAlphaLast, {200, 0}, {0, 0, 0, 0}},
      {"cmyk white", 8, 32, ColorSpaceModel::CMYK, ImageAlphaNone, {0, 0, 0, 0}, {255, 255, 255, 255}},
      {"cmyk cyan", 8, 32, ColorSpaceModel::CMYK, ImageAlphaNone, {255, 0, 0, 0}, {255, 255, 0, 255}},
      {"16-bit big-endian",
       16,
       64,
       ColorSpaceModel::RGB,
       ImageAlphaLast,
       {0xC8, 0, 0x64, 0, 0x32, 0, 0xFF, 0xFF},
       {50, 100, 200, 255}},
      {"16-bit little-endian", 16, 48, ColorSpaceModel::RGB, 0x1000, {0, 0xC8, 0, 0x64, 0, 0x32}, {50, 100, 200, 255}},
      {"alpha only", 8, 8, ColorSpaceModel::Unknown, ImageAlphaOnly, {90}, {0, 0, 0, 90}},
      {"gray one bit", 1, 1, ColorSpaceModel::Monochrome, ImageAlphaNone, {0x80}, {255, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    ColorSpaceRef space;
    if (c.model == ColorSpaceModel::RGB) space = ColorSpace::createDeviceRGB();
    if (c.model == ColorSpaceModel::Monochrome) space = ColorSpace::createDeviceGray();
    if (c.model == ColorSpaceModel::CMYK) space = ColorSpace::createDeviceCMYK();
    auto image = Image::create(1, 1, c.bpc, c.bpp, c.pixel.size(), space, c.info, bytesProvider(c.pixel));
    ASSERT_TRUE(image) << c.name;
    // Fresh for each case, so a result can't be left over from the previous one.
    std::array<std::uint8_t, 4> out{};
    ASSERT_TRUE(image->copyPixels(BitmapLayoutBGRAPremultiplied, out.data(), 4)) << c.name;
    EXPECT_EQ(out, c.bgraPremultiplied) << c.name;
  }
}

TEST(Image, CopyPixelsIntoStraightAndSkippedLayouts) {
  std::vector<std::uint8_t> bgra = {25, 50, 100, 128, 9, 9, 9, 0};  // premultiplied, little-endian
  auto image = Image::create(2, 1, 8, 32, 8, ColorSpace::createDeviceRGB(), 0x2002, bytesProvider(bgra));
  std::array<std::uint8_t, 8> out{};
  ASSERT_TRUE(image->copyPixels(ImageAlphaLast, out.data(), 8));
  // Colours are divided by alpha and rounded: 100 * 255 / 128 = 199.2 gives 199, and 50 gives
  // 99.6, so 100. The second pixel has alpha 0, where no division is possible, and comes out as
  // all zeros.
  EXPECT_EQ(out, (std::array<std::uint8_t, 8>{199, 100, 50, 128, 0, 0, 0, 0}));
  ASSERT_TRUE(image->copyPixels(ImageAlphaFirst | BitmapByteOrder32Big, out.data(), 8));
  EXPECT_EQ(out, (std::array<std::uint8_t, 8>{128, 199, 100, 50, 0, 0, 0, 0}));
  ASSERT_TRUE(image->copyPixels(ImageAlphaNoneSkipLast, out.data(), 8));
  // A skipped alpha slot is filled with 255 and the premultiplied colours are kept as they are,
  // even the 9s under alpha 0.
  EXPECT_EQ(out, (std::array<std::uint8_t, 8>{100, 50, 25, 255, 9, 9, 9, 255}));
  for (BitmapInfo bad : {0u, 7u, 0x1001u, 0x3002u, 0x102u}) EXPECT_FALSE(image->copyPixels(bad, out.data(), 8)) << bad;
  // Two 4-byte pixels need 8 bytes per row, so 7 is refused.
  EXPECT_FALSE(image->copyPixels(0x2002, out.data(), 7));
}

TEST(Image, CopyPixelsSpreadsPaddedRGB24IntoEveryLayout) {
  // Two rows of two pixels, each row padded to 8 bytes (as decoders align them).
  std::vector<std::uint8_t> rgb = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE};
  auto image = Image::create(2, 2, 8, 24, 8, ColorSpace::createDeviceRGB(), ImageAlphaNone, bytesProvider(rgb));
  ASSERT_TRUE(image);
  std::array<std::uint8_t, 20> out{};  // rows of 10 bytes: the target is padded too
  ASSERT_TRUE(image->copyPixels(BitmapLayoutBGRAPremultiplied, out.data(), 10));
  // The zeros ending each 10-byte row show that no pixel or 0xEE source padding spills into the
  // target's padding. Clearing the buffer before each further copy keeps that check meaningful.
  EXPECT_EQ(out, (std::array<std::uint8_t, 20>{3, 2, 1, 255, 6, 5, 4, 255, 0, 0, 9, 8, 7, 255, 12, 11, 10, 255, 0, 0}));
  out = {};
  ASSERT_TRUE(image->copyPixels(ImageAlphaLast, out.data(), 10));
  EXPECT_EQ(out, (std::array<std::uint8_t, 20>{1, 2, 3, 255, 4, 5, 6, 255, 0, 0, 7, 8, 9, 255, 10, 11, 12, 255, 0, 0}));
  out = {};
  ASSERT_TRUE(image->copyPixels(ImageAlphaNoneSkipFirst | BitmapByteOrder32Big, out.data(), 10));
  EXPECT_EQ(out, (std::array<std::uint8_t, 20>{255, 1, 2, 3, 255, 4, 5, 6, 0, 0, 255, 7, 8, 9, 255, 10, 11, 12, 0, 0}));
}

TEST(Image, DeferredPixelsAreMadeOnceOnFirstAccess) {
  int made = 0;
  // The size is declared up front, so Image::create can check the layout (2 rows of 8 bytes)
  // without running the producer.
  auto provider = DataProvider::createDeferred(16, [&made] {
    ++made;
    return ns::Data(std::vector<std::uint8_t>(10, 7));  // short: padded with zeros
  });
  auto image = Image::create(2, 2, 8, 32, 8, ColorSpace::createDeviceRGB(), ImageAlphaLast, provider);
  ASSERT_TRUE(image);
  auto crop = Image::createWithImageInRect(image, Rect(1, 1, 1, 1));
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(provider->isMaterialized());
  ASSERT_TRUE(crop);
  // The crop's pixel begins at 1 * 8 + 1 * 4 = 12, past the 10 bytes produced, so it reads
  // padding; byte 9 below is the last one produced.
  EXPECT_EQ(crop->bytes()[0], 0);
  EXPECT_EQ(image->bytes()[9], 7);
  EXPECT_EQ(image->data().length(), 16u);
  EXPECT_EQ(made, 1);
}

TEST(ImageConcurrency, DeferredPixelsRaceToOneProduction) {
  // Atomic because the producer runs on a worker thread, and a second, unwanted run could overlap
  // the first.
  std::atomic<int> made{0};
  auto provider = DataProvider::createDeferred(4096, [&made] {
    ++made;
    return ns::Data(std::vector<std::uint8_t>(4096, 1));
  });
  std::vector<std::thread> threads;
  std::atomic<int> sum{0};
  // Each thread reads the last byte, which is 1 once the buffer is filled, so a sum of 4 means
  // that no reader got ahead of the producer. Capturing by reference works because the threads are
  // joined before the locals go away.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { sum += provider->copyData()[4095]; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(sum, 4);
}

}  // namespace
