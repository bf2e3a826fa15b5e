/*
 * Builds the parameters of one request in two parallel forms. The constructor reads the device
 * values and the clock once and writes them to a query text and a dictionary, so both carry the
 * same time. toString() and toDictionary() work on copies of that base and add what the setters
 * supplied, so calling them again after a setter gives a fresh, complete result.
 */
#include "share/core/VODBaseEntity.h"

#include <cstdint>

#include "common/VVSocialUtils.h"
#include "ns/Date.h"
#include "ns/Format.h"
#include "share/core/VODProtocol.h"
#include "share/core/VVSocialProtocolData.h"

namespace {

// The separator goes in front of every pair but the first, so the text starts correctly even when
// the MAC address is missing and the shared UDID leads.
void appendPair(std::string& text, const char* key, const std::string& value) {
  if (!text.empty()) text += '&';
  text += key;
  text += '=';
  text += VVSocialUtils::urlEncode(value);
}

}  // namespace

VODBaseEntity::VODBaseEntity() {
  const auto mac = VVSocialProtocolData::deviceMacString();
  const std::string sharedUDID = VVSocialProtocolData::sharedUDIDString();
  const std::string access = VVSocialProtocolData::accessString();
  const std::string model = VVSocialProtocolData::deviceModelString();
  const std::string os = VVSocialProtocolData::osString();
  const auto& protocol = VODProtocol::sharedInstance();
  // Seconds become whole milliseconds, the fraction cut off: 1700000000.1239 gives
  // "1700000000123".
  const std::string date = ns::format("%lld", static_cast<long long>(ns::Date::now().timeIntervalSince1970() * 1000));
  if (mac) appendPair(baseString_, VODKeyMac, *mac);
  appendPair(baseString_, VODKeySharedUDID, sharedUDID);
  appendPair(baseString_, VODKeyProtocolVersion, protocol.protocolVersionStr());
  appendPair(baseString_, VODKeyAccess, access);
  appendPair(baseString_, VODKeyDevice, model);
  appendPair(baseString_, VODKeyOs, os);
  appendPair(baseString_, VODKeyDate, date);
  if (mac) baseDic_.set(VODKeyMac, *mac);
  baseDic_.set(VODKeySharedUDID, sharedUDID);
  baseDic_.set(VODKeySdkVersion, protocol.sdkVersionStr());
  baseDic_.set(VODKeyProtocolVersion, protocol.protocolVersionStr());
  baseDic_.set(VODKeyAccess, access);
  baseDic_.set(VODKeyDevice, model);
  baseDic_.set(VODKeyOs, os);
  baseDic_.set(VODKeyDate, date);
}

// The type and application key are written even when unset, with an empty value; the others are
// then left out whole.
std::string VODBaseEntity::toString() const {
  std::string text = baseString_;
  appendPair(text, VODKeyType, type_.value_or(""));
  appendPair(text, VODKeyAppKey, appkey_.value_or(""));
  if (entityKey_) appendPair(text, VODKeyEntityKey, *entityKey_);
  if (uid_) appendPair(text, VODKeyUid, *uid_);
  if (cuid_) appendPair(text, VODKeyCuid, *cuid_);
  if (sdkVersion_) appendPair(text, VODKeySdkVersion, *sdkVersion_);
  return text;
}

ns::Dictionary VODBaseEntity::toDictionary() const {
  ns::Dictionary dictionary = baseDic_;
  dictionary.set(VODKeyType, type_.value_or(""));
  if (uid_) dictionary.set(VODKeyUid, *uid_);
  if (entityKey_) dictionary.set(VODKeyEntityKey, *entityKey_);
  dictionary.set(VODKeyAppKey, appkey_.value_or(""));
  if (wid_) dictionary.set(VODKeyWid, *wid_);
  return dictionary;
}
