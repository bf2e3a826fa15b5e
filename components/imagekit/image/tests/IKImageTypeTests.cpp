/*
 * Checks how an image type is recognised from the first bytes of its data and how that type maps
 * to a platform type identifier. Handwritten heads pin down the signatures and the order in which
 * they are tried, and short or null input must give no type. Files produced by the platform's
 * encoders and by libwebp then confirm the same rules on real output.
 */
#include <gtest/gtest.h>
#include <webp/encode.h>

#include <string>

#include "ImageTestSupport.h"
#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "imagekit/image/IKImageType.h"

namespace {

using namespace std::string_literals;

// The first bytes given, padded with zeros to `total`.
ns::Data head(std::string prefix, std::size_t total = 16) {
  // Pads but does not cut: "GIF89a" gains ten zeros, while a prefix longer than total keeps its
  // full length. Without the padding the short signatures would fail for their length alone.
  prefix.resize(std::max(prefix.size(), total), '\0');
  return ns::Data(prefix);
}

TEST(IKImageSniffType, SignaturesInRuleOrder) {
  // The rows need the s suffix of their literals: it keeps embedded zero bytes, where a conversion
  // from a plain literal would end "MM\0*" after two characters.
  struct Case {
    std::string bytes;
    IKImageType type;
  } cases[] = {
      {"GIF89a"s, IKImageTypeGIF},
      {"GIF8"s, IKImageTypeGIF},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, IKImageTypePNG},
      {"RIFF\x10\0\0\0WEBPVP8 "s, IKImageTypeWebP},
      {"RIFF\x10\0\0\0WAVEfmt "s, IKImageTypeNone},
      {"icns"s, IKImageTypeICNS},
      {"II*\0"s, IKImageTypeTIFF},
      {"MM\0*"s, IKImageTypeTIFF},
      {"\0\0\1\0"s, IKImageTypeICO},
      {"\0\0\2\0"s, IKImageTypeICO},
      {"BM"s, IKImageTypeBMP},
      {"BA"s, IKImageTypeBMP},
      {"IC"s, IKImageTypeBMP},
      {"PI"s, IKImageTypeBMP},
      {"CI"s, IKImageTypeBMP},
      {"CP"s, IKImageTypeBMP},
      {"\xff\x4f\xff\x51"s, IKImageTypeJPEG2000},
      {"\xff\xd8\xff\xe0"s, IKImageTypeJPEG},
      {"\0\0\0\x0cjP  \r\n"s, IKImageTypeJPEG2000},
      // A cut-short PNG signature or another RIFF form is tested only against the last rules.
      {"\x89PNGjP  \r"s, IKImageTypeJPEG2000},
      {"RIFFjP  \rXXX"s, IKImageTypeJPEG2000},
      {"\x89PNG\r\n\x1a\x0b"s, IKImageTypeNone},
      {"hello world, not an image"s, IKImageTypeNone},
  };
  for (const Case& c : cases) {
    // The bytes go into the message because several rows expect the same type, which alone would
    // not tell which row failed.
    EXPECT_EQ(IKImageSniffType(head(c.bytes)), c.type) << ns::Data(c.bytes).description();
  }
}

TEST(IKImageSniffType, NeedsSixteenBytes) {
  // Exactly 16 bytes: 8 of signature, 4 of length and 4 of chunk type. Cut to 15 it still holds
  // the whole signature and is refused all the same, so the length is a condition of its own.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  EXPECT_EQ(IKImageSniffType(ns::Data(png.substr(0, 15))), IKImageTypeNone);
  EXPECT_EQ(IKImageSniffType(ns::Data(png)), IKImageTypePNG);
  EXPECT_EQ(IKImageSniffType(ns::Data()), IKImageTypeNone);
  // A null pointer is refused even when the length claims enough bytes.
  EXPECT_EQ(IKImageSniffType(nullptr, 100), IKImageTypeNone);
}

TEST(IKImageSniffType, FilesFromRealEncoders) {
  // 8 x 8 pixels with all four channels at 200, so the picture is translucent and formats without
  // alpha have to cope with that too.
  std::vector<std::uint8_t> px(8 * 8 * 4, 200);
  auto image = cg::Image::create(8, 8, 8, 32, 32, cg::ColorSpace::createDeviceRGB(), cg::ImageAlphaLast,
                                 cg::DataProvider::create(ns::Data(px.data(), px.size())));
  const std::pair<const char*, IKImageType> types[] = {
      {cg::UTTypeJPEG, IKImageTypeJPEG},         {cg::UTTypePNG, IKImageTypePNG}, {cg::UTTypeGIF, IKImageTypeGIF},
      {cg::UTTypeTIFF, IKImageTypeTIFF},         {cg::UTTypeBMP, IKImageTypeBMP}, {cg::UTTypeICO, IKImageTypeICO},
      {cg::UTTypeJPEG2000, IKImageTypeJPEG2000},
  };
  for (const auto& [uti, type] : types) {
    // The destination writes into this shared buffer, which holds a complete file only after
    // finalize().
    auto out = std::make_shared<ns::MutableData>();
    auto dest = cg::ImageDestination::createWithData(out, uti, 1);
    ASSERT_TRUE(dest) << uti;
    dest->addImage(image);
    ASSERT_TRUE(dest->finalize()) << uti;
    EXPECT_EQ(IKImageSniffType(out->copy()), type) << uti;
  }
  std::uint8_t* webp = nullptr;
  // The stride is 32 bytes, 8 pixels of 4. libwebp allocates the output and returns 0 on failure;
  // the buffer has to go back through WebPFree.
  const std::size_t size = WebPEncodeLosslessRGBA(px.data(), 8, 8, 32, &webp);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(IKImageSniffType(webp, size), IKImageTypeWebP);
  WebPFree(webp);
}

TEST(IKImageTypeToUTI, OnlyPlatformTypesHaveIdentifiers) {
  EXPECT_EQ(IKImageTypeToUTI(IKImageTypeJPEG), std::string(cg::UTTypeJPEG));
  EXPECT_EQ(IKImageTypeToUTI(IKImageTypeJPEG2000), std::string(cg::UTTypeJPEG2000));
  EXPECT_EQ(IKImageTypeToUTI(IKImageTypeTIFF), std::string(cg::UTTypeTIFF));
  EXPECT_EQ(IKImageTypeToUTI(IKImageTypeBMP), std::string(cg::UTTypeBMP));
  EXPECT_EQ(IKImageTypeToUTI(IKImageTypeICO), std::string(cg::UTTypeICO));
  EXPECT_EQ(IKImageTypeToUTI(IKImageTypeICNS), std::string(cg::UTTypeAppleICNS));
  EXPECT_EQ(IKImageTypeToUTI(IKImageTypeGIF), std::string(cg::UTTypeGIF));
  EXPECT_EQ(IKImageTypeToUTI(IKImageTypePNG), std::string(cg::UTTypePNG));
  // WebP can be recognised but has no platform identifier, and a number cast into the enumeration
  // is treated the same way. Callers therefore have to check the result before using it.
  for (IKImageType t : {IKImageTypeNone, IKImageTypeWebP, IKImageTypeOther, static_cast<IKImageType>(42)}) {
    EXPECT_FALSE(IKImageTypeToUTI(t)) << t;
  }
  EXPECT_TRUE(IKImageWebPAvailable());
}

}  // namespace
