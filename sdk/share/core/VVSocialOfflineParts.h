#pragma once

// The built-in parts the SDK uses until their own implementations are installed: state in
// memory only; their share service requests are real (the base classes send them).

#include <memory>

class VODUserManager;
class VVSocialOpAnalytics;

std::shared_ptr<VODUserManager> makeOfflineUserManager();
std::shared_ptr<VVSocialOpAnalytics> makeOfflineOpAnalytics();
