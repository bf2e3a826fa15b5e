#pragma once

// The Pal SDK's own usage statistics: usage actions, login, share and feature statistics and
// the results of the login and share checks, each one fire-and-forget HTTP request to the Pal
// open platform (its reply is ignored, a failure is silent, nothing is retried or stored).
//
// Every value is percent-escaped where it goes into a query, so names with spaces or non-ASCII
// text reach the platform intact.
//
// The optional outside statistics component is not part of this system: the calls that drive
// it do nothing (statReportApi still lets the configuration refresh itself).
//
// Main thread, like the rest of the SDK.

#include <cstdint>
#include <optional>
#include <string>

// The "domain" field of the check reports.
inline constexpr const char* OBDataReportCheckDomain = "opensdk.pal.example";
// The version of usage actions sent without one.
inline constexpr const char* OBDataReportDefaultVersion = "ios.SDK.1.8";

class OBDataReport {
public:
  // Usage actions ("/report/report", GET). A non-zero data answers true and sends nothing.
  static bool reportData(std::int32_t data, const std::optional<std::string>& action,
                         const std::optional<std::string>& appid, const std::optional<std::string>& ver);
  static bool reportDataWithTime(std::int32_t data, const std::optional<std::string>& action,
                                 const std::optional<std::string>& appid, double timeInterval,
                                 const std::optional<std::string>& ver);
  // False, and nothing sent, without an action.
  static bool reportBonuliData(const std::optional<std::string>& action, const std::optional<std::string>& appid,
                               const std::optional<std::string>& ver);
  // Also "elt": the seconds cut toward zero.
  static bool reportBonuliDataWithTime(const std::optional<std::string>& action,
                                       const std::optional<std::string>& appid, double timeInterval,
                                       const std::optional<std::string>& ver);

  // Statistics ("/cgi-bin/appstage/mstats_report", POST with an empty body, values in the query).
  // The login report's "report_type" is always 1, as the platform reads it.
  static void cgiLoginReport(std::int32_t result, std::int32_t reportType);
  static void cgiShareReport(std::int32_t result, std::int32_t type, std::int32_t toType, std::int32_t actType,
                             std::int32_t toUin, std::int32_t reportType, std::int32_t callSource);
  static void cgiStatisticReport(std::int32_t result, std::int32_t reportType);

  // A login or share check result ("/code.cgi", GET); a non-empty detail ("k=v&...") goes into
  // the data text after the app id.
  static void reportCheck(const std::string& command, std::int32_t ret, std::int32_t code,
                          const std::optional<std::string>& detail);

  // "os_ver=..&sdk_ver=..&boundid=..&app_ver=..&packagename=..", values escaped.
  static std::string commParamValue();

  // The outside statistics component (absent in this system).
  static bool checkHasSTAT();
  static void statStart(const std::optional<std::string>& appid);
  static void start4PalConnect(const std::optional<std::string>& appid);
  static void statSetEnable(bool enable);
  // Lets the configuration refresh itself when stale, then reports the API to the component.
  static void statReportApi(const std::optional<std::string>& apiName);
  static void statSetAccount(const std::optional<std::string>& openId);
};
