#pragma once

#include <vector>

#include "logging/LHLogFormatter.h"
#include "logging/LoggingContextSet.h"

// Holds back messages whose context is on the list and passes the others with their text
// unchanged; an empty list passes everything. The list may change from any thread.
class ContextBlacklistFilterLogFormatter : public LHLogFormatter {
public:
  void addToBlacklist(int loggingContext) { contextSet_.addToSet(loggingContext); }
  void removeFromBlacklist(int loggingContext) { contextSet_.removeFromSet(loggingContext); }
  std::vector<int> blacklist() const { return contextSet_.currentSet(); }
  bool isOnBlacklist(int loggingContext) const { return contextSet_.isInSet(loggingContext); }

  LHLogText formatLogMessage(const LHLogMessage& logMessage) override {
    return isOnBlacklist(logMessage.logContext()) ? nullptr : logMessage.logMsgText();
  }

private:
  LoggingContextSet contextSet_;
};
