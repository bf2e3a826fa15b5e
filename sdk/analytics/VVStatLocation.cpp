/*
 * Holds a single fix behind a lock, so a writer on any thread replaces its three fields together,
 * and takeFix copies and clears within one lock, so one fix cannot be taken twice.
 */
#include "analytics/VVStatLocation.h"

#include "analytics/VVStatLog.h"
#include "ns/Date.h"

VVStatLocation& VVStatLocation::sharedInstance() {
  static auto* instance = new VVStatLocation;
  return *instance;
}

void VVStatLocation::setLatitude(double latitude, double longitude) {
  if (latitude == 0 || longitude == 0) {
    VVStatLog("Latitude or longitude may be wrong.");
    return;
  }
  VVStatLocation& location = sharedInstance();
  dispatch::MutexLock lock(location.mutex_);
  location.fix_ = Fix{latitude, longitude, ns::Date::now().timeIntervalSince1970()};
}

double VVStatLocation::latitude() const { return fix().latitude; }
double VVStatLocation::longitude() const { return fix().longitude; }
double VVStatLocation::gps_time() const { return fix().gps_time; }

VVStatLocation::Fix VVStatLocation::fix() const {
  dispatch::MutexLock lock(mutex_);
  return fix_;
}

VVStatLocation::Fix VVStatLocation::takeFix() {
  dispatch::MutexLock lock(mutex_);
  // Copy and reset share the lock: a fix set between two separate calls would be wiped unread.
  Fix taken = fix_;
  fix_ = Fix{};
  return taken;
}
