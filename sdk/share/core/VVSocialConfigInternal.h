#pragma once

// The share SDK's settings: the order in which its platforms are offered and the mode of
// the last platform action. Made on first use and kept for the process. Main thread only.

#include <cstdint>

#include "ns/Value.h"

class VVSocialConfigInternal {
public:
  static VVSocialConfigInternal& shareInstance();

  // Names, or lists of names, in the order offered; by default "sina", "orbis", "palspace",
  // "renren", "douban", "email", "sms", "facebook", "twitter".
  const ns::Array& snsPlatformNames() const { return snsPlatformNames_; }
  void setSnsPlatformNames(ns::Array names) { snsPlatformNames_ = std::move(names); }
  // 1 after a platform's share click, 0 after a login click.
  std::int32_t palType() const { return palType_; }
  void setPalType(std::int32_t type) { palType_ = type; }

private:
  VVSocialConfigInternal();

  ns::Array snsPlatformNames_;
  std::int32_t palType_ = 0;
};
