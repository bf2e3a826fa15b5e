/*
 * Checks the turning of a decimal connect id into a callback scheme: Pal, then the mobile id as
 * eight upper-case hex digits. The fixture puts the application's own table on a temporary device
 * before each of its tests, so listed ids map through it and others stand for themselves. The last
 * two tests go without the fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ns/FileManager.h"
#include "pal/TXAppidConvert.h"
#include "testkit/TempDevice.h"

namespace {

// The table the application ships, in the bundle of a device of its own.
class TXAppidConvertTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The source tree's root, from this folder's fixtures path.
    std::string root = TEST_FIXTURES_DIR;
    // Cuts by length alone, so TEST_FIXTURES_DIR must end in exactly this suffix, with no trailing
    // slash.
    root.resize(root.size() - std::string_view("/sdk/pal/tests/fixtures").size());
    auto table =
        ns::FileManager::defaultManager().contentsAtPath(root + "/app/bundle/OrbisOpenApi_IOS_Bundle/AppIdTable.txt");
    ASSERT_TRUE(table);
    device_.addResource("OrbisOpenApi_IOS_Bundle/AppIdTable.txt", *table);
  }
  testkit::TempDevice device_;
};

TEST_F(TXAppidConvertTest, ConvertsConnectIdsToCallbackSchemes) {
  // An empty string counts as 0 but a missing one is refused. The literal with the null byte is
  // split because \06 would read as one octal escape.
  const struct {
    std::optional<std::string> appId;
    std::optional<std::string> connect, scheme;
  } cases[] = {
      {"100393032", "100393032", "Pal25397024"},  // listed
      {"201293", "201293", "Pal17E59D9F"},
      {"100393105", "100393105", "Pal4142A106"},
      {"100", "100", "Pal00000064"},  // not listed: its own mobile id
      {"007", "7", "Pal00000007"},
      {"", "0", "Pal00000000"},
      {"0", "0", "Pal00000000"},
      {"4294967295", "4294967295", "PalFFFFFFFF"},
      {"4294967296", std::nullopt, std::nullopt},  // beyond 32 bits: refused, not wrapped
      {"9999999999", std::nullopt, std::nullopt},
      {"12345678901", std::nullopt, std::nullopt},  // 11 digits
      {"12a", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {std::string("5\0"
                   "6",
                   3),
       std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  TXAppidConvert convert;
  for (const auto& c : cases) {
    // Each case follows a success, so a failure must clear the earlier result.
    ASSERT_TRUE(convert.InitWithAppId("100393032"));
    EXPECT_EQ(convert.InitWithAppId(c.appId), c.connect.has_value()) << c.appId.value_or("(none)");
    EXPECT_EQ(convert.GetConnectionAppId(), c.connect) << c.appId.value_or("(none)");
    // Read through a new object, so the result must be shared between instances. For 100393032 the
    // table gives 624521252, hex 25397024.
    EXPECT_EQ(TXAppidConvert().GetMPalAppId(), c.scheme) << c.appId.value_or("(none)");
  }
}

// Column 0 takes a mobile id and yields the connect id, column 1 the reverse. A miss or column 2
// leaves the result untouched.
TEST_F(TXAppidConvertTest, LooksUpEitherColumn) {
  std::uint32_t result = 17;
  EXPECT_TRUE(CTXAppidConvert::FindHelper(624521252, 0, result));
  EXPECT_EQ(result, 100393032u);
  EXPECT_TRUE(CTXAppidConvert::FindHelper(201293, 1, result));
  EXPECT_EQ(result, 400924063u);
  result = 17;
  EXPECT_FALSE(CTXAppidConvert::FindHelper(100, 1, result));
  EXPECT_FALSE(CTXAppidConvert::FindHelper(201293, 2, result));
  EXPECT_EQ(result, 17u);
}

TEST(TXAppidConvertTable, ReadsRowsAndPassesOverBadOnes) {
  const auto rows =
      CTXAppidConvert::ParseAppIdTable("# comment\n1 2\n\n3\t4  # trailing\r\n5\n0 6\n7 8 9\nx 1\n4294967296 1\n10 11");
  // Kept are 1 2, 3 4 and 10 11, the last without a newline; a zero id or a third number costs
  // only its own line.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].mobilePalAppId, 1u);
  EXPECT_EQ(rows[1].connectAppId, 4u);
  EXPECT_EQ(rows[2].mobilePalAppId, 10u);
}

TEST(TXAppidConvertTable, WithoutTheTableEveryIdIsItsOwn) {
  testkit::TempDevice device;
  CTXAppidConvert convert;
  ASSERT_TRUE(convert.InitWithAppId("100393032"));
  EXPECT_STREQ(convert.mobilePalAppId(), "Pal05FBE048");
}

}  // namespace
