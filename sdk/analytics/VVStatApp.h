#pragma once

// The analytics SDK's settings: its switches, the application key and channel, the
// reported application version. One shared instance for the process; every field may be
// read and written from any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class VVStatApp {
public:
  static VVStatApp& sharedInstance();

  static void setLogEnabled(bool enabled) { sharedInstance().logEnabled_.store(enabled); }
  // When the text is not blank.
  static void setAppVersion(const std::string& version);

  bool logEnabled() const { return logEnabled_.load(); }
  // The key given at start; nullopt before.
  std::optional<std::string> appid() const;
  void setAppid(std::optional<std::string> appid);
  // The version reported in log entries: the main bundle's "CFBundleVersion" unless set.
  std::optional<std::string> appVersion() const;
  void setAppVersionField(std::optional<std::string> version);

private:
  VVStatApp();
  VVStatApp(const VVStatApp&) = delete;
  VVStatApp& operator=(const VVStatApp&) = delete;

  std::atomic<bool> logEnabled_{false};
  mutable std::mutex mutex_;
  std::optional<std::string> appid_;       // guarded by mutex_
  std::optional<std::string> appVersion_;  // guarded by mutex_
};
