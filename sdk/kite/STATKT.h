#pragma once

// The statistics part's bridge, as the registration reaches it: started with the Kite app id
// at every registration (the statistics key is "IKTOP" and the id), and told of every move
// of the application into the background, which it reports as the real-time custom event
// "onBackground_KT". Any thread.

#include <optional>
#include <string>

#include "dispatch/Mutex.h"

class STATKT {
public:
  static STATKT& getInstance();
  // "IKTOP" + the app id; nullopt (always logged) for none.
  static std::optional<std::string> ConvertKTappkey(const std::optional<std::string>& appkey);
  static void startWithAppkey(const std::string& appkey);
  static void onBackground();

  // The statistics key of the last start; nullopt before one.
  std::optional<std::string> appkey() const;

private:
  STATKT() = default;

  mutable dispatch::Mutex mutex_;
  std::optional<std::string> appkey_ GUARDED_BY(mutex_);
};
