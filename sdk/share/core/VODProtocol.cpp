/*
 * Settles the service's base address once, at construction, and builds the parameters that
 * requests start from. baseString and baseDictionary each fill a fresh entity through
 * setBaseEntity, then add their own one-shot value and use it up.
 */
#include "share/core/VODProtocol.h"

#include <cstdlib>

#include "dispatch/MainThreadChecker.h"
#include "ns/Bundle.h"
#include "ns/ConsoleLog.h"
#include "ns/FileManager.h"
#include "ns/PropertyList.h"
#include "share/core/VODDataManagerSet.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialJobFactory.h"

namespace {

constexpr const char* kStandInAddress = "http://127.0.0.1:8720/";

std::string withTrailingSlash(std::string address) {
  if (address.empty() || address.back() != '/') address += '/';
  return address;
}

// The bundle's "SocialSDK-config" decides; a list without "baseURL" is reported and
// ignored rather than leaving every request without an address.
std::string configuredBaseURL() {
  // A missing list falls through silently; one without a usable address is logged first.
  if (auto bundle = ns::Bundle::mainBundle()) {
    if (auto path = bundle->pathForResource("SocialSDK-config", "plist")) {
      const auto data = ns::FileManager::defaultManager().contentsAtPath(*path);
      const auto list = data ? ns::PropertyList::read(*data) : std::nullopt;
      const std::string* address = list ? (*list)["baseURL"].getString() : nullptr;
      if (address && !address->empty()) return withTrailingSlash(*address);
      ns::log("SocialSDK-config.plist has no baseURL; the share service's default address is used");
    }
  }
  // A variable that is set but empty counts as unset.
  const char* environment = std::getenv("APP_SHARE_SERVICE");
  return withTrailingSlash(environment && *environment ? environment : kStandInAddress);
}

}  // namespace

VODProtocol& VODProtocol::sharedInstance() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  static auto* instance = new VODProtocol;
  return *instance;
}

VODProtocol::VODProtocol() : baseURL_(configuredBaseURL()) {}

void VODProtocol::setBaseURL(std::string address) { baseURL_ = withTrailingSlash(std::move(address)); }

std::string VODProtocol::firstUse() {
  if (firstUse_ == "1") {
    const auto uid = VODUserManager::shareInstance()->uid();
    if (uid && !uid->empty()) firstUse_ = "0";
  }
  return firstUse_;
}

void VODProtocol::setBaseEntity(VODBaseEntity& entity) const {
  // Cleared first, so that only baseDictionary adds a wid, after this call.
  entity.setWid(std::nullopt);
  entity.setType(type_);
  entity.setEntityKey(VVSocialJobFactory::getEntityKey());
  auto uid = VODUserManager::shareInstance()->uid();
  // An empty id counts as unknown, as it does in firstUse.
  if (uid && uid->empty()) uid.reset();
  entity.setUid(std::move(uid));
  entity.setAppkey(VODDataManagerSet::shareInstance()->appkey());
  entity.setSdkVersion(sdkVersion_);
}

std::string VODProtocol::baseString() {
  VODBaseEntity entity;
  setBaseEntity(entity);
  if (cuid_) {
    // The exchange empties cuid_, so the following text goes without it; a pending wid stays
    // untouched.
    entity.setCuid(std::exchange(cuid_, std::nullopt));
  }
  return entity.toString();
}

ns::Dictionary VODProtocol::baseDictionary() {
  VODBaseEntity entity;
  setBaseEntity(entity);
  if (wid_) {
    // After setWid("a") the first dictionary carries "a" and the second none, even if baseString()
    // ran in between.
    entity.setWid(std::exchange(wid_, std::nullopt));
  }
  return entity.toDictionary();
}
