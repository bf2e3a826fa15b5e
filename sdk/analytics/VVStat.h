#pragma once

// The analytics SDK's entry: class operations only, callable from any thread. They check
// their arguments, never throw to the application, and hand the work to the session, the
// event builder and the settings; every change to the records happens later on the main
// thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analytics/VVStatEvent.h"
#include "ns/Notification.h"
#include "ns/Value.h"

class VVStat {
public:
  using Text = std::optional<std::string>;

  static void startWithAppkey(const Text& appKey, std::int32_t reportPolicy, const Text& channelId);
  static void startWithAppkey(const Text& appKey);
  static void startSession(const ns::Notification* notification);

  static void setAppVersion(const Text& version);
  static void setCrashReportEnabled(bool enabled);
  static void setLogEnabled(bool enabled);
  static void setBackgroundTaskEnabled(bool enabled);
  static void setEncryptEnabled(bool enabled);
  // 90 s or more; a shorter interval is refused with an error line.
  static void setLogSendInterval(double seconds);
  // The upper bound of the random send delay, read as unsigned and capped at 1800 s.
  static void setLatency(std::int32_t seconds);

  static void logPageView(const Text& pageName, std::int32_t seconds);
  static void beginLogPageView(const Text& pageName);
  static void endLogPageView(const Text& pageName);

  static void event(const Text& eventId);
  static void event(const Text& eventId, const Text& label);
  static void event(const Text& eventId, std::int64_t acc);
  static void event(const Text& eventId, const Text& label, std::int64_t acc);
  // No range check here (the builder still drops 7200000 ms or more).
  static void eventDurations(const Text& eventId, std::int32_t ms);
  // Ignored unless 1 <= ms <= 7199999.
  static void eventDurations(const Text& eventId, const Text& label, std::int32_t ms);
  static void event(const Text& eventId, const ns::Dictionary& attributes);
  // The attributes plus "__ct__" = the counter as decimal text.
  static void eventCounter(const Text& eventId, const ns::Dictionary& attributes, std::int32_t counter);
  // Ignored unless 1 <= ms <= 7199999.
  static void eventDurations(const Text& eventId, const ns::Dictionary& attributes, std::int32_t ms);
  static void beginEvent(const Text& eventId);
  static void endEvent(const Text& eventId);
  static void beginEvent(const Text& eventId, const Text& label);
  static void endEvent(const Text& eventId, const Text& label);
  static void beginEvent(const Text& eventId, const Text& primarykey, const ns::Dictionary& attributes);
  static void endEventPrimarykey(const Text& eventId, const Text& primarykey);

  static void setLatitude(double latitude, double longitude);
  // A platform location's coordinate.
  static void setLocation(double latitude, double longitude);
  static bool isJailbroken();

  static void setWrapperType(const Text& type);
  static void setWrapperVersion(const Text& version);
  static void setWrapperType(const Text& type, const Text& version);

  static void profileSignInWithPUID(const Text& puid);
  static void profileSignInWithPUID(const Text& puid, const Text& provider);
  static void profileSignOff();

private:
  VVStat() = delete;
};
