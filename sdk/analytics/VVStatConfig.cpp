/*
 * Passes the SDK's values straight to and from the standard user defaults, with no cache of its
 * own. The counters and the post date are written through setConfigure(), so they share its
 * refusal of null values and blank keys and its synchronise after the write.
 */
#include "analytics/VVStatConfig.h"

#include "analytics/VVANUtil.h"
#include "ns/Date.h"
#include "ns/UserDefaults.h"

ns::Value VVStatConfig::configureWithKey(const std::string& key) {
  return ns::UserDefaults::standardUserDefaults()->objectForKey(key);
}

void VVStatConfig::setConfigure(const ns::Value& value, const std::string& key) {
  if (value.isNull() || VVANUtil::isEmptyString(key)) return;
  auto defaults = ns::UserDefaults::standardUserDefaults();
  defaults->setObject(value, key);
  // A failed write keeps the value for the application's next save, which reports it.
  (void)defaults->synchronize();
}

void VVStatConfig::removeConfigureWithKey(const std::string& key) {
  if (VVANUtil::isEmptyString(key)) return;
  auto defaults = ns::UserDefaults::standardUserDefaults();
  defaults->removeObjectForKey(key);
  // A failed write keeps the removal for the application's next save, which reports it.
  (void)defaults->synchronize();
}

void VVStatConfig::incrementRequest(bool success, std::int32_t usedTime) {
  const std::string key = success ? "vvSuccessfulRequests" : "vvFailedRequests";
  const ns::Value stored = configureWithKey(key);
  // An absent counter starts at 1; a stored 4 becomes 5.
  setConfigure(ns::Value(stored.isNull() ? 1 : stored.intValue() + 1), key);
  // A time of 0 or less leaves the previously stored duration in place.
  if (usedTime >= 1) setConfigure(ns::Value(usedTime), "vvLastRequestSpentMS");
}

void VVStatConfig::setLastPostDate() {
  setConfigure(ns::Value(VVANUtil::dateString()), "lastPostDate");
  setConfigure(ns::Value(ns::Date::now().timeIntervalSince1970()), "lastPostInterval");
}

void VVStatConfig::accumulateCount(std::int32_t n, const std::string& key) {
  const ns::Value stored = configureWithKey(key);
  // Widened before the addition, so that adding two large ints cannot overflow. A negative n
  // lowers the count.
  setConfigure(ns::Value(static_cast<std::int64_t>(stored.intValue()) + n), key);
}
