/*
 * Turns usage actions, login and share results and check results into single HTTP requests built
 * from fixed fields, caller values and, for statistics and checks, ids from the shared data store.
 * Usage actions travel as a parameter dictionary, while the others are written into the URL with
 * empty parameters. They all end in send, which starts the request and hands nothing back. The
 * stat methods at the end build no request here; at most they consult or refresh the
 * configuration.
 */
#include "pal/OBDataReport.h"

#include <cmath>

#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/Value.h"
#include "pal/ConfigManager.h"
#include "pal/NSStringOAURLEncodingAdditions.h"
#include "pal/OrbisRequest.h"
#include "pal/PalApiDatastore.h"
#include "pal/PalServiceAddresses.h"
#include "pal/TcApiTool.h"
#include "ui/Device.h"

namespace {

using NSStringOAURLEncodingAdditions::URLEncodedString;

constexpr const char* kSdkVersion = "2.9.3";

void send(const ns::Value& params, const char* method, std::string url) {
  OrbisRequest::getRequestWithParams(params, method, {}, std::move(url))->connect();
}

std::string infoText(const char* key) {
  return ns::Bundle::mainBundle()->objectForInfoDictionaryKey(key).stringValue();
}

// Statistics identity: the share data store's, else the literal names.
std::string storedAppId() { return PalApiDatastore::instance().appId().value_or("appId"); }
std::string storedOpenId() { return PalApiDatastore::instance().openId().value_or("openid"); }

// commParamValue starts straight with os_ver, so the query passed in must end in "&"; otherwise
// its last value would run into that field.
void sendStatistics(const std::string& query) {
  send(ns::Value(), "POST",
       PalServiceAddress(PalService::StatisticsReport) + "/cgi-bin/appstage/mstats_report?" + query +
           OBDataReport::commParamValue());
}

// The action goes out as nValue and the app id as strValue. A missing app id or duration leaves
// its field out, while a missing version gets the default. Only a missing action stops the
// request, so true means started, not delivered.
bool sendUsage(const std::optional<std::string>& action, const std::optional<std::string>& appid,
               const std::optional<std::string>& ver, std::optional<double> seconds) {
  if (!action) return false;
  ns::Dictionary params;
  if (appid) params.set("strValue", *appid);
  params.set("nValue", *action);
  params.set("qver", ver.value_or(OBDataReportDefaultVersion));
  params.set("tag", "0");
  // Cut toward zero before the cast: 2.9 gives 2 and -2.9 gives -2.
  if (seconds) params.set("elt", ns::format("%d", static_cast<std::int32_t>(std::trunc(*seconds))));
  send(ns::Value(std::move(params)), "GET", PalServiceAddress(PalService::UsageReport) + "/report/report");
  return true;
}

}  // namespace

// True does not prove that a request was made: with data 1 it comes back at once, even when the
// action is missing.
bool OBDataReport::reportData(std::int32_t data, const std::optional<std::string>& action,
                              const std::optional<std::string>& appid, const std::optional<std::string>& ver) {
  if (data != 0) return true;
  return reportBonuliData(action, appid, ver);
}

bool OBDataReport::reportDataWithTime(std::int32_t data, const std::optional<std::string>& action,
                                      const std::optional<std::string>& appid, double timeInterval,
                                      const std::optional<std::string>& ver) {
  if (data != 0) return true;
  return reportBonuliDataWithTime(action, appid, timeInterval, ver);
}

bool OBDataReport::reportBonuliData(const std::optional<std::string>& action, const std::optional<std::string>& appid,
                                    const std::optional<std::string>& ver) {
  return sendUsage(action, appid, ver, std::nullopt);
}

bool OBDataReport::reportBonuliDataWithTime(const std::optional<std::string>& action,
                                            const std::optional<std::string>& appid, double timeInterval,
                                            const std::optional<std::string>& ver) {
  return sendUsage(action, appid, ver, timeInterval);
}

// Values are escaped one by one here because the text is appended to a finished address. A missing
// bundle id leaves boundid empty but present.
std::string OBDataReport::commParamValue() {
  const auto bundle = ns::Bundle::mainBundle();
  return "os_ver=" + URLEncodedString(TcApiTool::systemVersionString()) + "&sdk_ver=" + kSdkVersion +
         "&boundid=" + URLEncodedString(bundle->bundleIdentifier().value_or("")) +
         "&app_ver=" + URLEncodedString(infoText("CFBundleVersion")) +
         "&packagename=" + URLEncodedString(infoText("CFBundleName"));
}

void OBDataReport::cgiLoginReport(std::int32_t result, std::int32_t) {
  sendStatistics(
      ns::format("platform=2&act_type=5&login_status=0&need_user_auth=0&via=2&uin=1000&app_id=%@&result=%d"
                 "&openid=%@&report_type=1&",
                 URLEncodedString(storedAppId()), result, URLEncodedString(storedOpenId())));
}

// The fields do not follow the order of the parameters: result comes after the app id and
// reportType last, so change the format and its argument list together. The fifth argument is
// ignored; to_uin goes out as 0.
void OBDataReport::cgiShareReport(std::int32_t result, std::int32_t type, std::int32_t toType, std::int32_t actType,
                                  std::int32_t, std::int32_t reportType, std::int32_t callSource) {
  sendStatistics(
      ns::format("platform=2&type=%d&to_type=%d&act_type=%d&via=2&uin=1000&to_uin=0&call_source=%d"
                 "&app_id=%@&result=%d&openid=%@&report_type=%d&",
                 type, toType, actType, callSource, URLEncodedString(storedAppId()), result,
                 URLEncodedString(storedOpenId()), reportType));
}

void OBDataReport::cgiStatisticReport(std::int32_t result, std::int32_t reportType) {
  sendStatistics(
      ns::format("platform=2&act_type=18&via=2&uin=1000&to_uin=0&app_id=%@&result=%d&openid=%@"
                 "&report_type=%d&",
                 URLEncodedString(storedAppId()), result, URLEncodedString(storedOpenId()), reportType));
}

// Unlike in the statistics, an absent id goes out empty here, not as a literal name. The code
// argument travels inside data; the code=0 in the address is constant.
void OBDataReport::reportCheck(const std::string& command, std::int32_t ret, std::int32_t code,
                               const std::optional<std::string>& detail) {
  auto& store = PalApiDatastore::instance();
  const std::string openId = store.openId().value_or("");
  const std::string appId = store.appId().value_or("");
  const std::string os = TcApiTool::systemVersionString();
  const std::string model = ui::Device::currentDevice()->model();
  std::string data;
  // The detail is pasted in as ready pairs, so an empty one must take the other branch or the text
  // would hold "&&".
  if (detail && !detail->empty()) {
    data = ns::format("result=%d&code=%d&openid=%@&appid=%@&%@&platform=2&sdk_ver=%@&cmd=%@&os_ver=%@&model_Name=%@",
                      ret, code, openId, appId, *detail, kSdkVersion, command, os, model);
  } else {
    data = ns::format("result=%d&code=%d&openid=%@&appid=%@&platform=2&sdk_ver=%@&cmd=%@&os_ver=%@&model_Name=%@", ret,
                      code, openId, appId, kSdkVersion, command, os, model);
  }
  // The data text is itself a list of pairs; escaping it whole keeps its "&" and "=" from being
  // read as fields of the outer query.
  send(ns::Value(), "GET",
       PalServiceAddress(PalService::CheckReport) + "/code.cgi?domain=" + OBDataReportCheckDomain +
           "&cgi=opensdk&type=0&code=0&time=100&data=" + URLEncodedString(data));
}

bool OBDataReport::checkHasSTAT() { return false; }

void OBDataReport::statStart(const std::optional<std::string>& appid) {
  // The configuration switch is checked only on this path; a direct call of start4PalConnect does
  // not pass it.
  if (ConfigManager::GetInstance()->isDataReportEnable()) start4PalConnect(appid);
}

void OBDataReport::start4PalConnect(const std::optional<std::string>&) {}

void OBDataReport::statSetEnable(bool) {}

void OBDataReport::statReportApi(const std::optional<std::string>&) { ConfigManager::GetInstance()->updateConfig(); }

void OBDataReport::statSetAccount(const std::optional<std::string>&) {}
