/*
 * Keeps the SDK's switches in one dictionary that starts from defaults, is replaced by the stored
 * property list when that can be read, and is then patched by two server replies. updateConfig
 * starts both fetches once the stored time stamp is old enough. Each fetch is remembered under its
 * sequence number until its reply comes in through acceptedReply, which forgets the call and
 * filters out failures. Accepted values go into the dictionary and are saved, and saving moves the
 * very time stamp that updateConfig measures from.
 */
#include "pal/ConfigManager.h"

#include <utility>

#include "ns/ConsoleLog.h"
#include "ns/Date.h"
#include "ns/FileManager.h"
#include "ns/PropertyList.h"
#include "pal/OBAPIRequest.h"
#include "pal/OBDataReport.h"
#include "pal/PalServiceAddresses.h"
#include "pal/TcApiTool.h"

namespace {

constexpr const char* kFileName = "/OBSdkConfig.plist";

// Applies a reply value when it has the expected kind.
bool applyNumber(ns::Dictionary& config, const ns::Dictionary& reply, const char* from, const char* to,
                 ns::Value (*convert)(const ns::Value&)) {
  // A value of another kind leaves the current setting alone, and the false result tells the
  // caller there is nothing to save for it.
  const ns::Value& value = reply[from];
  if (!value.isNumber()) return false;
  config.set(to, convert(value));
  return true;
}

bool applyString(ns::Dictionary& config, const ns::Dictionary& reply, const char* from, const char* to) {
  const ns::Value& value = reply[from];
  if (!value.isString()) return false;
  config.set(to, value);
  return true;
}

}  // namespace

ns::Dictionary ConfigManager::defaultConfig() {
  return ns::Dictionary{
      {"DataReportEnable", true},
      {"SafariEnable", true},
      {"WebViewEnable", true},
      {"ConfigTimeStamp", 0.0},
      {"ConfigTimeFrequency", 24.0},
      {"CommonSSo", 1},
      {"CommonSSoPalSpaceVersion", "3.5.0"},
      {"CommonSSOPalSpaceSchema", "mpal"},
      {"SDKWebViewPalShare", 0},
  };
}

ConfigManager::ConfigManager(Passkey)
    : config_(defaultConfig()),
      path_(ns::searchPathForDirectory(ns::SearchPathDirectory::Documents) + kFileName),
      iosver_(TcApiTool::systemVersionString()) {}

std::shared_ptr<ConfigManager> ConfigManager::create() {
  // The object has to be owned by a shared_ptr, because both fetch methods hand out
  // weak_from_this() as the target of the reply.
  auto manager = std::make_shared<ConfigManager>(Passkey{});
  manager->loadLocalConfig();
  return manager;
}

std::shared_ptr<ConfigManager> ConfigManager::GetInstance() {
  // The static is initialised once even when threads race here, so the file is read on the first
  // call and later calls share that instance.
  static const std::shared_ptr<ConfigManager> instance = create();
  return instance;
}

void ConfigManager::loadLocalConfig() {
  auto& files = ns::FileManager::defaultManager();
  if (!files.fileExistsAtPath(path_)) return;
  auto data = files.contentsAtPath(path_);
  ns::Error error;
  std::optional<ns::Value> stored;
  if (data) stored = ns::PropertyList::read(*data, ns::PropertyList::MutableContainers, nullptr, &error);
  if (!stored || !stored->isDictionary()) {
    // Keeping the defaults lets the next save replace the damaged file.
    ns::log("ConfigManager: %s is not a configuration (%s); using the defaults", path_.c_str(),
            error ? error.localizedDescription().c_str() : "not a dictionary");
    return;
  }
  config_ = std::move(*stored->getDictionary());
}

bool ConfigManager::saveLocalConfig() {
  // The stamp changes in memory before the write is tried, so even a failed save restarts the
  // interval that updateConfig checks. A save from updateServerSDKWebPalShare restarts it too.
  config_.set("ConfigTimeStamp", ns::Date::now().timeIntervalSince1970());
  ns::Error error;
  auto data = ns::PropertyList::write(ns::Value(config_), ns::PropertyList::XMLFormat_v1_0, 0, &error);
  if (data) {
    auto& files = ns::FileManager::defaultManager();
    // Cuts the path at its last slash: ".../Documents/OBSdkConfig.plist" gives ".../Documents". A
    // slash is there to find because kFileName begins with one.
    const std::string directory = path_.substr(0, path_.rfind('/'));
    // Without the folder the write fails, and its error is the one reported.
    (void)files.createDirectoryAtPath(directory, true);
    if (ns::writeFileAtomically(path_, *data, &error)) return true;
  }
  ns::log("ConfigManager: cannot save %s: %s", path_.c_str(), error.localizedDescription().c_str());
  return false;
}

// The map owns the call while it is pending. The decimal key must match the one that acceptedReply
// and deleteAPIRequestBySeq build or receive.
void ConfigManager::remember(const std::shared_ptr<APIBase>& call) { apiRequests_[std::to_string(call->seq())] = call; }

bool ConfigManager::requestConfig() {
  auto call = APIBase::create(
      weak_from_this(),
      [](APIBaseTarget& target, const std::shared_ptr<APIResponse>& response) {
        // The target is the manager passed as weak_from_this() above, so the downcast names its
        // real type. The weak reference also means that a pending call does not keep the manager
        // alive.
        static_cast<ConfigManager&>(target).requestConfigResponse(response);
      },
      "GET");
  call->setNeedTriedCounts(1);
  ns::Dictionary params;
  if (appid_) params.set("client_id", *appid_);
  // Must come before openUrl, so that the reply finds its call in the map whenever it arrives.
  // Stored afterwards, an entry whose reply had already been handled would stay behind.
  remember(call);
  call->openUrl(PalServiceAddress(PalService::ConnectCGI) + "/palconnectopen/openapi/policy_conf", std::nullopt,
                std::nullopt, appid_, params);
  return true;
}

bool ConfigManager::requestSDKWebViewConfig() {
  auto call = APIBase::create(
      weak_from_this(),
      [](APIBaseTarget& target, const std::shared_ptr<APIResponse>& response) {
        static_cast<ConfigManager&>(target).requestSDKWebViewConfigResponse(response);
      },
      "GET");
  call->setNeedTriedCounts(3);
  ns::Dictionary params;
  if (appid_) params.set("appid", *appid_);
  remember(call);
  call->openUrl(PalServiceAddress(PalService::FusionCGI) + "/cgi-bin/qconn_share/check_app_limit.cgi", std::nullopt,
                std::nullopt, appid_, params);
  return true;
}

void ConfigManager::updateConfig() {
  const double now = ns::Date::now().timeIntervalSince1970();
  const double stamp = config_["ConfigTimeStamp"].doubleValue();
  const double hours = config_["ConfigTimeFrequency"].doubleValue();
  // With the defaults, the limit is 24 * 3600 = 86400 seconds and the stamp is 0, so a
  // configuration that was never saved is fetched at once. An age exactly equal to the limit does
  // not fetch yet.
  if (now - stamp > hours * 3600) {
    requestConfig();
    requestSDKWebViewConfig();
  }
}

void ConfigManager::deleteAPIRequestBySeq(const std::string& seq) {
  auto found = apiRequests_.find(seq);
  // An unknown number is ignored, so deleting the same call twice does no harm.
  if (found == apiRequests_.end()) return;
  // Unlinks the application's request from the finished call. With no key and no login object, a
  // later cancel on that request has nothing to pass on.
  if (const auto& request = found->second->cgiRequest()) {
    request->setRequestKey(std::nullopt);
    request->setOrbisOAuth({});
  }
  apiRequests_.erase(found);
}

// The result points into the response's own JSON, so it is valid only while the caller holds the
// response.
const ns::Dictionary* ConfigManager::acceptedReply(const std::shared_ptr<APIResponse>& response) {
  if (!response) return nullptr;
  // The call may be the last owner of the response's request: keep it until we are done.
  auto keep = apiRequests_.find(std::to_string(response->seq));
  std::shared_ptr<APIBase> call = keep == apiRequests_.end() ? nullptr : keep->second;
  // Runs before the checks below, so a failed reply also removes its pending entry.
  deleteAPIRequestBySeq(std::to_string(response->seq));
  if (response->retCode != 0 || !response->jsonResponse) return nullptr;
  const ns::Value& ret = (*response->jsonResponse)["ret"];
  // Only a numeric "ret" other than 0 rejects the reply. One without a numeric "ret" is still
  // accepted.
  if (ret.isNumber() && ret.integerValue() != 0) return nullptr;
  return &*response->jsonResponse;
}

void ConfigManager::requestConfigResponse(const std::shared_ptr<APIResponse>& response) {
  const ns::Dictionary* reply = acceptedReply(response);
  if (!reply) return;
  bool applied = false;
  // The |= operator does not short-circuit, so every setting is tried even after one has been
  // applied. A "Common_ta_enable" of 0 is stored as false, and the last line then turns reporting
  // off.
  applied |= applyNumber(config_, *reply, "Common_ta_enable", "DataReportEnable",
                         [](const ns::Value& v) { return ns::Value(v.boolValue()); });
  applied |= applyNumber(config_, *reply, "Common_frequency", "ConfigTimeFrequency",
                         [](const ns::Value& v) { return ns::Value(v.doubleValue()); });
  applied |= applyNumber(config_, *reply, "Common_SSO", "CommonSSo",
                         [](const ns::Value& v) { return ns::Value(v.integerValue()); });
  applied |= applyString(config_, *reply, "Common_SSO_PalSpaceVersion", "CommonSSoPalSpaceVersion");
  applied |= applyString(config_, *reply, "Common_SSO_PalSpaceSchema", "CommonSSOPalSpaceSchema");
  if (applied) (void)saveLocalConfig();  // a failed write is logged there; the values hold in memory
  OBDataReport::statSetEnable(isDataReportEnable());
}

void ConfigManager::requestSDKWebViewConfigResponse(const std::shared_ptr<APIResponse>& response) {
  const ns::Dictionary* reply = acceptedReply(response);
  if (!reply) return;
  const ns::Value& subcode = (*reply)["subcode"];
  if (subcode.isNumber()) {
    // A subcode of 0 is stored as 1, and any other number, say 5, as 2. Zero is not written here,
    // as it stands for no answer.
    config_.set("SDKWebViewPalShare", subcode.integerValue() != 0 ? 2 : 1);
    // A failed write is logged there; the value holds in memory and the next save writes it.
    (void)saveLocalConfig();
  }
  OBDataReport::statSetEnable(isDataReportEnable());
}

bool ConfigManager::isDataReportEnable() const { return config_["DataReportEnable"].boolValue(); }

std::int32_t ConfigManager::getServerSDKWebPalShare() const { return config_["SDKWebViewPalShare"].intValue(); }

void ConfigManager::updateServerSDKWebPalShare(std::int32_t value) {
  // A missing key also reads as 0, so the contains check is what lets an explicit 0 be written the
  // first time.
  if (value == getServerSDKWebPalShare() && config_.contains("SDKWebViewPalShare")) return;
  config_.set("SDKWebViewPalShare", value);
  (void)saveLocalConfig();  // as above: logged there, kept in memory
}

bool ConfigManager::isAppWithinWhitelistForH5Share() const {
  // The server's answer outranks the application's: with 2 stored, the result is false even if
  // sdkWebViewConfigEnable_ is 1. With 0 stored, that field decides, and its initial value of 2
  // gives false.
  const std::int32_t server = getServerSDKWebPalShare();
  if (server == 1) return true;
  if (server != 0) return false;
  return sdkWebViewConfigEnable_ == 1;
}
