// Colours from configuration texts, data URIs and the Base64 codec.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "shell/NSDataVQBase64.h"
#include "shell/NSStringDataURI.h"
#include "shell/UIColorHex.h"

namespace {

using vq::base64Encoding;
using vq::base64EncodingWithLineLength;
using vq::dataWithBase64EncodedString;

TEST(ColorWithHex, ReadsThreePairsAsStrtoulDoes) {
  struct Case {
    const char* text;
    double r, g, b;
  } cases[] = {
      {"FF8200", 1.0, 130 / 255.0, 0},           {"ff8200", 1.0, 130 / 255.0, 0},
      {"FF8200CC", 1.0, 130 / 255.0, 0},        // alpha pair ignored
      {"#FF8200", 0, 248 / 255.0, 32 / 255.0},  // the pairs shift: "#F", "F8", "20"
      {"1GG1 1", 1 / 255.0, 0, 1 / 255.0},      // "1G" reads 1, "G1" reads 0, " 1" skips the blank
      {"0x1234", 0, 0x12 / 255.0, 0x34 / 255.0}, {"-1-0FF", 1.0, 0, 1.0},  // a minus wraps; clamped to full
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto colour = ColorWithHex(std::string_view(c.text));
    EXPECT_NEAR(colour->red(), c.r, 1e-6);
    EXPECT_NEAR(colour->green(), c.g, 1e-6);
    EXPECT_NEAR(colour->blue(), c.b, 1e-6);
    EXPECT_EQ(colour->alpha(), 1.0);
  }
}

TEST(ColorWithHex, ShortOrMissingTextIsWhite) {
  for (std::optional<std::string> text :
       {std::optional<std::string>("FF820"), std::optional<std::string>(""), std::optional<std::string>()}) {
    auto colour = ColorWithHex(text);
    EXPECT_TRUE(colour->isEqual(*ui::Color::whiteColor()));
  }
}

TEST(DataURI, WrapsTheTextAsItStands) {
  EXPECT_EQ(pngDataURIWithContent("YWJj"), "data:image/png;base64,YWJj");
  EXPECT_EQ(jpgDataURIWithContent("YW\nJj"), "data:image/jpg;base64,YW\nJj");
}

TEST(VQBase64, EncodesWithPaddingAndLineBreaks) {
  EXPECT_EQ(base64Encoding(ns::Data::fromString("abc")), "YWJj");
  EXPECT_EQ(base64Encoding(ns::Data::fromString("ab")), "YWI=");
  EXPECT_EQ(base64Encoding(ns::Data::fromString("a")), "YQ==");
  EXPECT_EQ(base64Encoding(ns::Data()), "");

  const ns::Data bytes57(std::string(57, 'x'));
  const std::string wrapped = base64EncodingWithLineLength(bytes57, 76);
  EXPECT_EQ(wrapped.size(), 77u);
  EXPECT_EQ(wrapped.back(), '\n');
  EXPECT_EQ(base64EncodingWithLineLength(bytes57, 0).find('\n'), std::string::npos);

  // Lines of the smallest multiple of four at least the length: 12 for 10.
  const std::string short_ = base64EncodingWithLineLength(ns::Data(std::string(30, 'y')), 10);
  EXPECT_EQ(short_.find('\n'), 12u);
  EXPECT_EQ(short_.find('\n', 13), 25u);
  // The line count is 16 bits wide: beyond 65532 no line ever ends.
  EXPECT_EQ(base64EncodingWithLineLength(ns::Data(std::string(60000, 'z')), 65533).find('\n'), std::string::npos);
}

TEST(VQBase64, DecodesLeniently) {
  struct Case {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"YWJj", "abc"},    {"YW Jj", "abc"},         {"YW\nJj", "abc"}, {"Y-W_Jj", "abc"}, {"YWI=", "ab"},
      {"YQ==", "a"},      {"YWI=YWJj", "ab"},        // the first "=" ends the input
      {"YWI", "ab"},                                 // an unpadded last group is kept, not lost
      {"YWJjYQ", "abca"}, {"YWJjY", "abc"},          // a lone character carries no whole byte
      {"", ""},           {"YWJj\xE4\xB8\xAD", ""},  // anything outside ASCII: nothing at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dataWithBase64EncodedString(c.text), ns::Data::fromString(c.bytes));
  }
  // A lone value before "=" gives one byte of its six bits, high first.
  EXPECT_EQ(dataWithBase64EncodedString("/="), ns::Data::fromString("\xFC"));
}

TEST(VQBase64, RoundTripsEveryByteValueAtEveryLineLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 100u, 256u}) {
    const ns::Data data(all.substr(0, n));
    for (std::uint32_t line : {0u, 1u, 4u, 10u, 64u, 76u}) {
      EXPECT_EQ(dataWithBase64EncodedString(base64EncodingWithLineLength(data, line)), data) << n << " " << line;
    }
  }
}

}  // namespace
