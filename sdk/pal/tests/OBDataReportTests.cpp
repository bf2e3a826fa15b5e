/*
 * Checks the exact requests that usage, statistics and check reports put on the wire. A report is
 * sent by a static call, and next() then runs the main loop until the platform peer has received
 * one more request and returns it. Some tests compare the raw query, to pin order and escaping,
 * and others the decoded pairs. The app id and open id come from a datastore shared by the whole
 * process, so SetUp clears them before each test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "ns/RunLoop.h"
#include "pal/ConfigManager.h"
#include "pal/OBDataReport.h"
#include "pal/PalApiDatastore.h"
#include "pal/TcApiTool.h"
#include "testkit/FormBody.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/OpenPlatformPeer.h"
#include "ui/Device.h"

namespace {

using testkit::OpenPlatformPeer;

// Undoes one level of escaping. A value that is itself a query text stays in one piece, still
// joined by its own "&" and "=".
std::map<std::string, std::string> pairs(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : testkit::parseForm(text).value_or(std::vector<std::pair<std::string, std::string>>{})) out[k] = v;
  return out;
}

// The application name ends up in the packagename parameter, so a name with a space and non-ASCII
// letters tests its escaping.
testkit::TempDevice::Options appNamed(std::string name) {
  testkit::TempDevice::Options options;
  options.name = std::move(name);
  options.bundleIdentifier = "com.example.report";
  return options;
}

class OBDataReportTest : public ::testing::Test {
protected:
  void SetUp() override {
    platform_.pointSDKHere();
    PalApiDatastore::instance().setAppId(std::nullopt);
    PalApiDatastore::instance().setOpenId(std::nullopt);
  }
  // The next request the platform receives.
  testkit::RecordedRequest next() {
    ++seen_;
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return platform_.requests().size() >= seen_; },
                                             std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    auto requests = platform_.requests();
    return requests.size() >= seen_ ? requests[seen_ - 1] : testkit::RecordedRequest{};
  }

  testkit::TempDevice device_{appNamed("Pal Demo 演示")};
  OpenPlatformPeer platform_;
  std::size_t seen_ = 0;
};

TEST_F(OBDataReportTest, UsageActions) {
  // Only a first argument of 0 sends the report. With 1 the call still returns true, so the result
  // does not tell whether anything went out.
  EXPECT_TRUE(OBDataReport::reportData(1, "10653", "100", std::nullopt));  // sends nothing
  EXPECT_FALSE(OBDataReport::reportBonuliData(std::nullopt, "100", std::nullopt));
  EXPECT_TRUE(OBDataReport::reportData(0, "10653", "my app 应用", std::nullopt));
  auto plain = next();
  EXPECT_EQ(plain.method, "GET");
  EXPECT_EQ(plain.path, "/report/report");
  // Compared undecoded: the space must be %20, not "+", and the Chinese letters are escaped as
  // UTF-8 bytes. Without a version argument, qver falls back to ios.SDK.1.8.
  EXPECT_EQ(plain.query, "strValue=my%20app%20%E5%BA%94%E7%94%A8&nValue=10653&qver=ios.SDK.1.8&tag=0");

  EXPECT_TRUE(OBDataReport::reportDataWithTime(0, "10655", "100", 2.9, "ios.SDK.2.0"));
  // The elapsed time is cut to a whole number towards zero: 2.9 becomes 2, and -1.7 below becomes
  // -1, not -2.
  auto timed = pairs(next().query);
  EXPECT_EQ(timed["elt"], "2");
  EXPECT_EQ(timed["qver"], "ios.SDK.2.0");
  EXPECT_EQ(timed["strValue"], "100");

  // Without an app id the other values still go.
  EXPECT_TRUE(OBDataReport::reportBonuliDataWithTime("10656", std::nullopt, -1.7, std::nullopt));
  EXPECT_EQ(next().query, "nValue=10656&qver=ios.SDK.1.8&tag=0&elt=-1");
  // Equal counts show that the first two calls sent nothing, and that no report went out twice.
  EXPECT_EQ(platform_.requests().size(), seen_);
}

TEST_F(OBDataReportTest, StatisticsCarryEscapedValues) {
  // The ending shared by the statistics queries, already escaped; the system version is asked for
  // at run time because it depends on the device.
  const std::string tail = "os_ver=" + TcApiTool::systemVersionString() +
                           "&sdk_ver=2.9.3&boundid=com.example.report&app_ver=1"
                           "&packagename=Pal%20Demo%20%E6%BC%94%E7%A4%BA";
  EXPECT_EQ(OBDataReport::commParamValue(), tail);

  // With no ids stored, the query carries the literal words "appId" and "openid" in their place.
  OBDataReport::cgiLoginReport(0, 0);
  auto login = next();
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.body, "");
  EXPECT_EQ(login.path, "/cgi-bin/appstage/mstats_report");
  EXPECT_EQ(login.query,
            "platform=2&act_type=5&login_status=0&need_user_auth=0&via=2&uin=1000&app_id=appId&result=0"
            "&openid=openid&report_type=1&" +
                tail);

  PalApiDatastore::instance().setAppId("100 200");
  // Contains "&" and "=", which would split the query into extra parameters if they were not
  // escaped.
  PalApiDatastore::instance().setOpenId("AB&CD=é");
  // The small numbers are all different, so a swapped argument shows: 1 arrives as result, 2 as
  // type, 3 as to_type, 4 as act_type, 5 as report_type and 6 as call_source.
  OBDataReport::cgiShareReport(1, 2, 3, 4, 12345, 5, 6);
  EXPECT_EQ(next().query,
            "platform=2&type=2&to_type=3&act_type=4&via=2&uin=1000&to_uin=0&call_source=6"
            "&app_id=100%20200&result=1&openid=AB%26CD%3D%C3%A9&report_type=5&" +
                tail);
  OBDataReport::cgiStatisticReport(0, 15);
  auto statistic = pairs(next().query);
  EXPECT_EQ(statistic["act_type"], "18");
  EXPECT_EQ(statistic["report_type"], "15");
  // Decoding gives back the stored id unchanged, so it was escaped exactly once.
  EXPECT_EQ(statistic["openid"], "AB&CD=é");
  EXPECT_EQ(statistic["packagename"], "Pal Demo 演示");
}

TEST_F(OBDataReportTest, CheckReportsEscapeTheDataText) {
  const std::string os = TcApiTool::systemVersionString();
  const std::string model = ui::Device::currentDevice()->model();
  OBDataReport::reportCheck("LOGIN_CHECK_SDK", 0, 3, std::nullopt);
  auto empty = next();
  EXPECT_EQ(empty.path, "/code.cgi");
  auto q = pairs(empty.query);
  EXPECT_EQ(q["domain"], OBDataReportCheckDomain);
  EXPECT_EQ(q["cgi"], "opensdk");
  EXPECT_EQ(q["time"], "100");
  // The details travel as one query text inside the single "data" parameter. Ids that aren't set
  // stay empty here, unlike the placeholder words of the statistics reports.
  EXPECT_EQ(q["data"], "result=0&code=3&openid=&appid=&platform=2&sdk_ver=2.9.3&cmd=LOGIN_CHECK_SDK&os_ver=" + os +
                           "&model_Name=" + model);

  PalApiDatastore::instance().setAppId("100");
  PalApiDatastore::instance().setOpenId("开放 id");
  // The extra text goes in as it is, between appid and platform; with nullopt that place closes up
  // without a stray "&".
  OBDataReport::reportCheck("SHARE_CHECK_SDK", -1, 7, "share_type=4");
  EXPECT_EQ(pairs(next().query)["data"],
            "result=-1&code=7&openid=开放 id&appid=100&share_type=4&platform=2"
            "&sdk_ver=2.9.3&cmd=SHARE_CHECK_SDK&os_ver=" +
                os + "&model_Name=" + model);
}

// With the outside component absent, its start, enable and account calls must be harmless and
// produce no request.
TEST_F(OBDataReportTest, OutsideComponentIsAbsent) {
  EXPECT_FALSE(OBDataReport::checkHasSTAT());
  OBDataReport::statStart("100");
  OBDataReport::statSetEnable(true);
  OBDataReport::statSetAccount("openid");
  EXPECT_TRUE(platform_.requests().empty());
}

}  // namespace
