#pragma once

// The Pal SDK's process-wide configuration: a few switches kept in the property list
// "Documents/OBSdkConfig.plist" and refreshed from the Pal open platform's policy and
// white-list endpoints.
//
// Keys (and defaults): "DataReportEnable" (YES), "SafariEnable" (YES), "WebViewEnable" (YES),
// "ConfigTimeStamp" (0, seconds since 1970 of the last save), "ConfigTimeFrequency" (24,
// hours), "CommonSSo" (1), "CommonSSoPalSpaceVersion" ("3.5.0"), "CommonSSOPalSpaceSchema"
// ("mpal"), "SDKWebViewPalShare" (0: no answer yet, 1: white-listed for H5 share, 2: not).
// The three sign-on keys are kept as the policy gives them; no login step reads them.
//
// A stored file replaces the defaults entirely, so a key missing from it reads as NO or 0.
// A file that cannot be read as a dictionary gives the defaults, and the next save replaces it.
//
// GetInstance is thread-safe; everything else runs on the main thread, where the fetch
// replies arrive.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ns/Value.h"
#include "pal/APIBase.h"

class ConfigManager : public APIBaseTarget, public std::enable_shared_from_this<ConfigManager> {
  struct Passkey {};

public:
  static std::shared_ptr<ConfigManager> GetInstance();
  // A new configuration read from the file now; GetInstance makes the one the SDK uses.
  static std::shared_ptr<ConfigManager> create();
  explicit ConfigManager(Passkey);

  // The defaults of every key.
  static ns::Dictionary defaultConfig();

  const std::optional<std::string>& appid() const { return appid_; }
  void setAppid(std::optional<std::string> appid) { appid_ = std::move(appid); }
  std::int32_t sdkWebViewConfigEnable() const { return sdkWebViewConfigEnable_; }
  void setSdkWebViewConfigEnable(std::int32_t value) { sdkWebViewConfigEnable_ = value; }
  const ns::Dictionary& config() const { return config_; }
  const std::string& path() const { return path_; }
  // Pending fetches by decimal sequence number.
  const std::map<std::string, std::shared_ptr<APIBase>>& apiRequests() const { return apiRequests_; }

  // The policy fetch (one try) and the white-list fetch (up to 3 tries); both answer true.
  bool requestConfig();
  bool requestSDKWebViewConfig();
  // Both fetches when the last save is older than "ConfigTimeFrequency" hours.
  void updateConfig();
  void loadLocalConfig();
  // Stamps "ConfigTimeStamp" and writes the file atomically; false (with a log line) when
  // the file cannot be written.
  [[nodiscard]] bool saveLocalConfig();
  void deleteAPIRequestBySeq(const std::string& seq) override;
  void requestConfigResponse(const std::shared_ptr<APIResponse>& response);
  void requestSDKWebViewConfigResponse(const std::shared_ptr<APIResponse>& response);

  bool isDataReportEnable() const;
  std::int32_t getServerSDKWebPalShare() const;
  // Stores and saves the value when it differs from the stored one.
  void updateServerSDKWebPalShare(std::int32_t value);
  std::int32_t getThirdAppSDKWebPalShare() const { return sdkWebViewConfigEnable_; }
  // Server value 1: yes; another non-zero value: no; no answer yet: the application's own
  // setting being 1.
  bool isAppWithinWhitelistForH5Share() const;

private:
  void remember(const std::shared_ptr<APIBase>& call);
  // The reply dictionary when the reply may be applied; forgets the pending call.
  const ns::Dictionary* acceptedReply(const std::shared_ptr<APIResponse>& response);

  ns::Dictionary config_;
  std::optional<std::string> appid_;
  std::int32_t sdkWebViewConfigEnable_ = 2;
  std::string path_;
  std::string iosver_;
  std::map<std::string, std::shared_ptr<APIBase>> apiRequests_;
};
