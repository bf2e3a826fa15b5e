#include "analytics/VVStatApp.h"

#include "analytics/VVANUtil.h"
#include "ns/Bundle.h"
#include "ns/UserDefaults.h"

VVStatApp& VVStatApp::sharedInstance() {
  // Reached from any thread until exit.
  static auto* instance = new VVStatApp;
  return *instance;
}

VVStatApp::VVStatApp() {
  if (auto bundle = ns::Bundle::mainBundle()) {
    const ns::Value version = bundle->objectForInfoDictionaryKey("CFBundleVersion");
    if (version.isString()) appVersion_ = *version.getString();
  }
  ns::Value key = ns::UserDefaults::standardUserDefaults()->objectForKey("appkey");
  if (!VVANUtil::isEmptyString(key)) appid_ = *key.getString();
}

void VVStatApp::setAppVersion(const std::string& version) {
  if (!VVANUtil::isEmptyString(version)) sharedInstance().setAppVersionField(version);
}

std::optional<std::string> VVStatApp::appid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return appid_;
}

void VVStatApp::setAppid(std::optional<std::string> appid) {
  std::lock_guard<std::mutex> lock(mutex_);
  appid_ = std::move(appid);
}

std::optional<std::string> VVStatApp::appVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return appVersion_;
}

void VVStatApp::setAppVersionField(std::optional<std::string> version) {
  std::lock_guard<std::mutex> lock(mutex_);
  appVersion_ = std::move(version);
}
