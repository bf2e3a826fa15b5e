#pragma once

// The analytics SDK's settings: its switches, the application key and channel, the
// reported application version, and the effective report policy and send interval
// computed from the experiment, the server's imprint, the stored and the given values.
//
// One shared instance for the process. Every member may be called from any thread: the
// switches are atomic, the texts and the held background task are under one lock.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "dispatch/Mutex.h"

class VVStatApp {
public:
  // The platform's "no background task" identifier (0 also means none).
  static constexpr std::uint64_t kInvalidBackgroundTask = ~std::uint64_t{0};

  static VVStatApp& sharedInstance();

  // The server has switched integrated-test mode on (imprint "integrated_test" = 1).
  static bool isIntegratedTestModel();
  // The send interval of policy 6: the experiment's test interval, else the imprint's
  // "report_interval", the stored "vuved_report_interval" or "umcReportInterval"; 90 when
  // none, or when the value lies outside 90..86400 s.
  static double minReportInterval();
  // 1, 6 and 8 unchanged; 0 only in integrated-test mode; anything else 1.
  static std::int32_t verifyReportPolicy(std::int32_t policy);

  static void setLogEnabled(bool enabled) { sharedInstance().logEnabled_.store(enabled); }
  static void setEncryptEnabled(bool enabled) { sharedInstance().encryptEnabled_.store(enabled); }
  static void setBackgroundTaskEnabled(bool enabled) { sharedInstance().backgroundTaskEnabled_.store(enabled); }
  // Installs the crash handlers and the crash-record observer the first time it is
  // switched on; switching off removes the observer only. Before the SDK starts it only
  // sets the switch, which the start then applies.
  static void setCrashReportEnabled(bool enabled);
  // When the text is not blank.
  static void setAppVersion(const std::string& version);

  bool logEnabled() const { return logEnabled_.load(); }
  bool encryptEnabled() const { return encryptEnabled_.load(); }
  bool backgroundTaskEnabled() const { return backgroundTaskEnabled_.load(); }
  bool crashReportEnabled() const { return crashReportEnabled_.load(); }
  bool appCrashedHandlerInstalled() const { return appCrashedHandlerInstalled_.load(); }

  // The key given at start; nullopt before.
  std::optional<std::string> appid() const;
  void setAppid(std::optional<std::string> appid);
  std::string channel() const;
  void setChannel(std::string channel);
  // The version reported in log entries: the main bundle's "CFBundleVersion" unless set.
  std::optional<std::string> appVersion() const;
  void setAppVersionField(std::optional<std::string> version);

  double logSendInterval() const;
  void setLogSendInterval(double seconds);

  // The effective report policy, evaluated afresh at every read (and kept in the field).
  std::int32_t reportPolicy();
  void setReportPolicy(std::int32_t policy);

  std::uint64_t backgroundTaskIdentifier() const;
  // Asks for background time when background tasks are on and none is held. The platform
  // never suspends a Linux process, so the held task only records that it was asked for;
  // expireBackgroundTask() is what the platform's expiry does.
  void activeBackgroundTask();
  void expireBackgroundTask();

  // The system-log line for a start without a valid key.
  void noAppKeyException() const;
  std::string description() const;

private:
  VVStatApp();
  VVStatApp(const VVStatApp&) = delete;
  VVStatApp& operator=(const VVStatApp&) = delete;

  std::atomic<bool> logEnabled_{false};
  std::atomic<bool> encryptEnabled_{false};
  std::atomic<bool> backgroundTaskEnabled_{true};
  std::atomic<bool> crashReportEnabled_{true};
  std::atomic<bool> appCrashedHandlerInstalled_{false};
  mutable dispatch::Mutex mutex_;
  std::optional<std::string> appid_ GUARDED_BY(mutex_);
  std::string channel_ GUARDED_BY(mutex_) = "App Store";
  std::optional<std::string> appVersion_ GUARDED_BY(mutex_);
  double logSendInterval_ GUARDED_BY(mutex_) = 90;
  std::int32_t reportPolicy_ GUARDED_BY(mutex_) = 0;
  std::uint64_t backgroundTaskIdentifier_ GUARDED_BY(mutex_) = 0;
  std::uint64_t lastBackgroundTask_ GUARDED_BY(mutex_) = 0;
};
