#pragma once

// The analytics SDK's console output: "VVLOG: " and the message on the console log, only
// while the SDK's log switch (VVStatApp) is on; the arguments are not even formatted
// otherwise.

#include <string_view>

#include "analytics/VVStatApp.h"
#include "ns/Format.h"

void VVStatLogLine(std::string_view message);

template <class... Args>
void VVStatLog(std::string_view format, const Args&... args) {
  if (!VVStatApp::sharedInstance().logEnabled()) return;
  VVStatLogLine(ns::format(format, args...));
}
