#pragma once

// The share service protocol's constants (versions, parameter keys), the service's base
// address and the base parameter sets every request starts from.
//
// The base address is the "baseURL" of the main bundle's property list "SocialSDK-config";
// without that list, $APP_SHARE_SERVICE, else the share service's stand-in on this machine
// (http://127.0.0.1:8720/). Main thread only.

#include <optional>
#include <string>

#include "ns/Value.h"
#include "share/core/VODBaseEntity.h"

// Parameter keys of the protocol.
inline constexpr const char* VODKeyMac = "mac";
inline constexpr const char* VODKeySharedUDID = "sharedudid";
inline constexpr const char* VODKeyUid = "uid";              // the service's user id
inline constexpr const char* VODKeyUsid = "usid";            // the user's id on a platform
inline constexpr const char* VODKeyAccess = "en";            // network access kind
inline constexpr const char* VODKeyDevice = "de";            // hardware model
inline constexpr const char* VODKeyOs = "os";                // operating system
inline constexpr const char* VODKeyDate = "dt";              // milliseconds since 1970
inline constexpr const char* VODKeyOpId = "opid";            // request kind
inline constexpr const char* VODKeyAppKey = "ak";            // application key
inline constexpr const char* VODKeyEntityKey = "ek";         // the shared item's id on the service
inline constexpr const char* VODKeySessionId = "sid";        // the item's session id
inline constexpr const char* VODKeyProtocolVersion = "pcv";  // "2.0"
inline constexpr const char* VODKeyType = "tp";              // type
inline constexpr const char* VODKeySdkVersion = "sdkv";      // "5.2"
inline constexpr const char* VODKeyDescriptor = "dc";        // the item's descriptor
inline constexpr const char* VODKeyName = "name";            // the item's title
inline constexpr const char* VODKeyFirstUse = "ni";          // first-use flag
inline constexpr const char* VODKeyViewCount = "pv";         // reply: views
inline constexpr const char* VODKeyCommentCount = "cm";      // reply: comments
inline constexpr const char* VODKeyLikeCount = "lk";         // reply: likes
inline constexpr const char* VODKeyShareCount = "sn";        // reply: shares
inline constexpr const char* VODKeyLiked = "fr";             // reply: whether the user likes it
inline constexpr const char* VODKeyCuid = "cuid";
inline constexpr const char* VODKeyWid = "wid";
inline constexpr const char* VODKeyShareType = "type";  // "shake" or "common"
inline constexpr const char* VODKeyAppWebsite = "app_website";
inline constexpr const char* VODKeyAppName = "app_name";
inline constexpr const char* VODKeyLastCommentTime = "lct";
inline constexpr const char* VODKeyContent = "ct";
inline constexpr const char* VODKeyTemplateText = "tpt";
inline constexpr const char* VODKeyPicture = "pic";
inline constexpr const char* VODKeyLocation = "lc";
inline constexpr const char* VODKeyVia = "via";  // a platform name

class VODProtocol {
public:
  static VODProtocol& sharedInstance();

  const std::string& protocolVersionStr() const { return protocolVersion_; }
  const std::string& sdkVersionStr() const { return sdkVersion_; }
  const std::string& typeString() const { return type_; }
  // "1" until the service has given the user an id, then "0" for the rest of the process.
  std::string firstUse();

  // Ends in "/".
  const std::string& baseURL() const { return baseURL_; }
  void setBaseURL(std::string address);

  // One-shot extras: the next base dictionary carries wid, the next base text cuid.
  const std::optional<std::string>& wid() const { return wid_; }
  void setWid(std::optional<std::string> wid) { wid_ = std::move(wid); }
  const std::optional<std::string>& cuid() const { return cuid_; }
  void setCuid(std::optional<std::string> cuid) { cuid_ = std::move(cuid); }

  // A fresh base parameter set, with the device values and the time of this call.
  std::string baseString();
  ns::Dictionary baseDictionary();
  // Fills the SDK's values into the entity: type, entity key ("-1" before the item's
  // counters were read), user id when known, application key and SDK version.
  void setBaseEntity(VODBaseEntity& entity) const;

private:
  VODProtocol();

  std::string protocolVersion_ = "2.0";
  std::string sdkVersion_ = "5.2";
  std::string type_ = "0";
  std::string firstUse_ = "1";
  std::string baseURL_;
  std::optional<std::string> wid_, cuid_;
};
