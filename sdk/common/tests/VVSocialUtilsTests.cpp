/*
 * Checks the utility class from outside: encodings against known results, JSON conversions with
 * the errors they log, and the exact lines of the switched log. The conversions report failure
 * twice, as nullopt to the caller and as an error trace on the console, and both are checked. The
 * log switch and prefix belong to the one shared instance and outlast a test, so the log test sets
 * them before use and puts them back at the end.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/VVSocialUtils.h"
#include "ns/Data.h"
#include "testkit/ConsoleLogCapture.h"

namespace {

TEST(VVSocialUtils, Encodings) {
  const std::pair<const char*, const char*> urls[] = {
      {"a b&c/d'e", "a%20b%26c%2Fd%27e"},
      {"~-._AZaz09", "~-._AZaz09"},
      {"!*();:@=+$,?%#[]\"", "%21%2A%28%29%3B%3A%40%3D%2B%24%2C%3F%25%23%5B%5D%22"},
      {"é中", "%C3%A9%E4%B8%AD"},
  };
  for (const auto& [in, out] : urls) EXPECT_EQ(VVSocialUtils::urlEncode(in), out);

  // Upper case: the same digest in lower case is a different key to every caller.
  EXPECT_EQ(VVSocialUtils::md5Value("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(VVSocialUtils::md5Value(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(VVSocialUtils::base64EncodeData(ns::Data::fromString("fo")), "Zm8=");
  EXPECT_EQ(VVSocialUtils::base64EncodeData(ns::Data()), "");
  EXPECT_EQ(VVSocialUtils::utilsVersion(), "1.2.4");
}

TEST(VVSocialUtils, JSONConversionsLogTheirFailures) {
  EXPECT_EQ(VVSocialUtils::JSONFragment("x"), "\"x\"");
  EXPECT_EQ(VVSocialUtils::JSONFragment(ns::Value::dictionary({{"a", 1}})), R"({"a":1})");
  EXPECT_TRUE(
      VVSocialUtils::JSONValue(R"({"a":[1]})")->isIdentical(ns::Value::dictionary({{"a", ns::Value::array({1})}})));

  // Starts after the successful conversions, so the captured text belongs to the three failures
  // below.
  testkit::ConsoleLogCapture console;
  EXPECT_FALSE(VVSocialUtils::JSONValue("\"bare\""));
  EXPECT_FALSE(VVSocialUtils::JSONValue(std::nullopt));
  EXPECT_FALSE(VVSocialUtils::JSONFragment(ns::Value::array({ns::Value::data("x")})));
  const std::string log = console.text();
  EXPECT_NE(log.find("-JSONValue failed. Error trace is: "), std::string::npos) << log;
  EXPECT_NE(log.find("Valid fragment, but not JSON"), std::string::npos);
  EXPECT_NE(log.find("Input was 'nil'"), std::string::npos);
  EXPECT_NE(log.find("-JSONFragment failed. Error trace is: "), std::string::npos);
}

TEST(VVSocialUtils, ConsoleLogBehindItsSwitch) {
  // Set explicitly, since an earlier user of the shared instance may have left the log open.
  VVSocialUtils::setOpenLog(false);
  ::testing::internal::CaptureStdout();
  VVSocialUtils::outLog("a=%d", 5);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  VVSocialUtils::setOpenLog(true);
  VVSocialUtils::setPrefix("VVSocial: ");
  ::testing::internal::CaptureStdout();
  VVSocialUtils::outLog("a=%d", 5);
  VVSocialUtils::outLog(nullptr);
  // The value holds two percent signs, and each is doubled on output, hence four in the expected
  // line.
  VVSocialUtils::outLog("%@", "50%%");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string header = R"(\[\d\d:\d\d:\d\d\.\d{3}\( *\d+\)\] - )";
  // The prefix ends in a space and the log adds its own, which makes two before "a=5". The "nil"
  // line of a null format carries no prefix. The whole output must match, so an extra line fails
  // too.
  EXPECT_TRUE(std::regex_match(
      out, std::regex(header + "VVSocial:  a=5 \n" + header + "nil\n" + header + "VVSocial:  50%%%% \n")))
      << out;

  // An empty prefix also drops the space that would follow it.
  VVSocialUtils::setPrefix("");
  ::testing::internal::CaptureStdout();
  VVSocialUtils::outLog("plain");
  EXPECT_TRUE(std::regex_match(::testing::internal::GetCapturedStdout(), std::regex(header + "plain \n")));
  VVSocialUtils::setOpenLog(false);
  EXPECT_EQ(VVSocialUtils::sharedInstance().prefix(), "");
}

}  // namespace
