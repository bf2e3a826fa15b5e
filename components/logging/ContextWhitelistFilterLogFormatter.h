#pragma once

#include <vector>

#include "logging/LHLogFormatter.h"
#include "logging/LoggingContextSet.h"

// Passes only messages whose context is on the list, with their text unchanged (so the
// logger keeps its own layout); an empty list passes nothing. The list may change from any
// thread while loggers use the formatter.
class ContextWhitelistFilterLogFormatter : public LHLogFormatter {
public:
  void addToWhitelist(int loggingContext) { contextSet_.addToSet(loggingContext); }
  void removeFromWhitelist(int loggingContext) { contextSet_.removeFromSet(loggingContext); }
  std::vector<int> whitelist() const { return contextSet_.currentSet(); }
  bool isOnWhitelist(int loggingContext) const { return contextSet_.isInSet(loggingContext); }

  LHLogText formatLogMessage(const LHLogMessage& logMessage) override {
    return isOnWhitelist(logMessage.logContext()) ? logMessage.logMsgText() : nullptr;
  }

private:
  LoggingContextSet contextSet_;
};
