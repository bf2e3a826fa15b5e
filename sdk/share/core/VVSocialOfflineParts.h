#pragma once

// The built-in parts the SDK uses until their own implementations are installed: state in
// memory, and every share service request answered as an unreachable service answers it
// (code 5050, "network error, you can get details in error", on the main queue).

#include <memory>

class VODCacheManager;
class VODDataManagerSet;
class VODUserManager;
class VVSocialOpAnalytics;

std::shared_ptr<VODDataManagerSet> makeOfflineDataManagerSet();
std::shared_ptr<VODUserManager> makeOfflineUserManager();
std::shared_ptr<VVSocialOpAnalytics> makeOfflineOpAnalytics();
std::shared_ptr<VODCacheManager> makeOfflineCacheManager();
