#pragma once

// The statistics part's bridge, as the registration reaches it: started with the app id at
// every registration and told when the application moves into the background. Until the
// statistics part itself is built this is its seam: it keeps what it was told, nothing more.
// Main thread only.

#include <cstddef>
#include <optional>
#include <string>

class STATKT {
public:
  static void startWithAppkey(const std::string& appkey);
  static void onBackground();

  // The app key of the last start (nullopt before one) and the number of starts and of
  // background moves so far.
  static std::optional<std::string> appKey();
  static std::size_t startCount();
  static std::size_t backgroundCount();
};
