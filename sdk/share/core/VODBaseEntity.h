#pragma once

// The base parameters of one share service request: the device values read when the
// entity is made, and the SDK, application, item and user values VODProtocol gives it.
// The text form goes into GET queries, the dictionary into POST forms; both are enciphered
// as a whole afterwards. Values in the text form are percent-escaped, and a value the
// device cannot give (its MAC address) is left out of both forms.
// One per request, on the main thread.

#include <optional>
#include <string>

#include "ns/Value.h"

class VODBaseEntity {
public:
  using Text = std::optional<std::string>;

  // Reads the device values and the time now.
  VODBaseEntity();

  const Text& type() const { return type_; }
  void setType(Text value) { type_ = std::move(value); }
  const Text& entityKey() const { return entityKey_; }
  void setEntityKey(Text value) { entityKey_ = std::move(value); }
  const Text& uid() const { return uid_; }
  void setUid(Text value) { uid_ = std::move(value); }
  const Text& appkey() const { return appkey_; }
  void setAppkey(Text value) { appkey_ = std::move(value); }
  const Text& cuid() const { return cuid_; }
  void setCuid(Text value) { cuid_ = std::move(value); }
  const Text& wid() const { return wid_; }
  void setWid(Text value) { wid_ = std::move(value); }
  const Text& sdkVersion() const { return sdkVersion_; }
  void setSdkVersion(Text value) { sdkVersion_ = std::move(value); }

  // "mac=..&sharedudid=..&pcv=2.0&en=..&de=..&os=iOS&dt=<ms>".
  const std::string& baseString() const { return baseString_; }
  // The same values and "sdkv".
  const ns::Dictionary& baseDic() const { return baseDic_; }

  // The base text, "&tp=", "&ak=", then "&ek=", "&uid=", "&cuid=", "&sdkv=" of those set.
  std::string toString() const;
  // The device values, "tp", "uid" and "ek" when set, "ak", "wid" when set.
  ns::Dictionary toDictionary() const;

private:
  Text type_, entityKey_, uid_, appkey_, cuid_, wid_, sdkVersion_;
  std::string baseString_;
  ns::Dictionary baseDic_;
};
