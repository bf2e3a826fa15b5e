#pragma once

// What the application changes of the share SDK's settings: the platform order, added
// platforms and whether the SDK's status tips show. Making the configuration puts the
// SDK's toasts at the top of the window. Main thread only.

#include <memory>
#include <vector>

#include "ns/Value.h"

class VVSocialSnsPlatform;

class VVSocialConfig {
public:
  static VVSocialConfig& shareInstance();

  // The order of the platforms: names, or lists of names.
  static void setSnsPlatformNames(ns::Array names);
  // Registers each platform whose name is not registered yet; one without a shareToType
  // gets the next number from 34 on (counting on across calls, so numbers never repeat).
  // A null element is skipped with a log line. The order is left as it is.
  static void addSocialSnsPlatform(const std::vector<std::shared_ptr<VVSocialSnsPlatform>>& platforms);

  // True: no toast of the SDK shows.
  bool hiddenStatusTip() const { return hiddenStatusTip_; }
  void setHiddenStatusTip(bool hidden) { hiddenStatusTip_ = hidden; }

private:
  VVSocialConfig();

  bool hiddenStatusTip_ = false;
};
