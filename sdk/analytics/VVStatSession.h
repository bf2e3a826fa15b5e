#pragma once

// Turns the application's life cycle into analytics sessions: starts the SDK with the
// application key, watches the application becoming active, resigning and terminating,
// keeps the session status and the launch time, and checks profile sign-ins.
//
// Status: 0 no session yet, 1 running, 2 ended (application inactive). The notices arrive
// on the main thread; the fields are atomic so that the public operations may read them
// from any thread.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "ns/Notification.h"

class VVStatSession {
public:
  static VVStatSession& sharedInstance();

  // Any thread. A blank key only logs the no-key message.
  static void startWithAppkey(const std::optional<std::string>& appKey, std::int32_t reportPolicy,
                              const std::optional<std::string>& channelId);
  static void startWithAppkey(const std::optional<std::string>& appKey) { startWithAppkey(appKey, 1, std::nullopt); }

  // Any thread. PUIDs of more than 64 bytes, providers of more than 32 and blank PUIDs are
  // refused with a console line.
  static void profileSignInPUID(const std::optional<std::string>& puid);
  static void profileSignInPUID(const std::optional<std::string>& puid, const std::optional<std::string>& provider);
  static void signInPUID(const std::optional<std::string>& puid, const std::string& provider);
  static void profileSignOff();

  // Main thread (or the thread a crash is handled on); null for no notification.
  void appActivate(const ns::Notification* notification);
  void appInactivate(const ns::Notification* notification);
  // A new session id for every session after the first; status 1, launch time now.
  void beginSessionTime();
  // Seconds since the launch time; more than 7200 s counts as 3600.
  double endSessionTime() const;
  // Starts the first session when none has begun.
  void ensureSessionLaunch();

  bool observerRegistered() const { return observerRegistered_.load(); }
  bool appInBackGround() const { return appInBackGround_.load(); }
  void setAppInBackGround(bool value) { appInBackGround_.store(value); }
  bool appBeKilling() const { return appBeKilling_.load(); }
  void setAppBeKilling(bool value) { appBeKilling_.store(value); }
  bool appCrashed() const { return appCrashed_.load(); }
  void setAppCrashed(bool value) { appCrashed_.store(value); }
  std::int32_t sessionStatus() const { return sessionStatus_.load(); }
  void setSessionStatus(std::int32_t status) { sessionStatus_.store(status); }
  double lastLaunchTime() const { return lastLaunchTime_.load(); }
  void setLastLaunchTime(double seconds) { lastLaunchTime_.store(seconds); }

  std::string description() const;

private:
  VVStatSession();

  std::atomic<bool> observerRegistered_{false};
  std::atomic<bool> appInBackGround_{false};
  std::atomic<bool> appBeKilling_{false};
  std::atomic<bool> appCrashed_{false};
  std::atomic<std::int32_t> sessionStatus_{0};
  std::atomic<double> lastLaunchTime_;
};
