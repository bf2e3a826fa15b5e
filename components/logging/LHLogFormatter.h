#pragma once

#include "logging/LHLogMessage.h"

class LHLogger;

// Turns a message into the text a logger writes. A formatter may serve several loggers, so
// formatLogMessage() can be called on several logger queues at once.
class LHLogFormatter {
public:
  virtual ~LHLogFormatter() = default;

  // The text to write: the message's own logMsgText() (the logger keeps its own layout),
  // a new text, or null to write nothing for this message.
  virtual LHLogText formatLogMessage(const LHLogMessage& logMessage) = 0;

  // Called on the logger's queue when the formatter becomes that logger's formatter.
  virtual void didAddToLogger(LHLogger& logger) {}
  // Called on the logger's queue before the formatter is replaced.
  virtual void willRemoveFromLogger(LHLogger& logger) {}
};
