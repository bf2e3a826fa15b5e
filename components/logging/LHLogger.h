#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "dispatch/Queue.h"
#include "logging/LHLogFormatter.h"
#include "logging/LHLogMessage.h"

// A destination for log messages. The hub calls logMessage(), didAddLogger(),
// willRemoveLogger() and flush() on the logger's serial queue: one message at a time, in
// the order of the log calls, and never message n+1 before every registered logger has
// returned from message n.
class LHLogger {
public:
  virtual ~LHLogger() = default;

  virtual void logMessage(const std::shared_ptr<const LHLogMessage>& logMessage) = 0;
  // Whether the hub may hand this logger runs of consecutive messages through
  // logMessages() (it does so only when this is the one registered logger). A caller
  // waiting at the hub's bound then waits for a run's delivery rather than one message's.
  virtual bool takesMessageRuns() const { return false; }
  // A run of consecutive messages handed over at once. When it returns, each must be as
  // handled as logMessage() would have left it; a logger may do the run's work together
  // (one write for all its lines). By default, logMessage() for each in order.
  virtual void logMessages(std::span<const std::shared_ptr<const LHLogMessage>> logMessages) {
    for (const auto& message : logMessages) logMessage(message);
  }
  virtual std::shared_ptr<LHLogFormatter> logFormatter() = 0;
  virtual void setLogFormatter(std::shared_ptr<LHLogFormatter> formatter) = 0;

  // Called once after registration.
  virtual void didAddLogger() {}
  // Called when the logger is unregistered.
  virtual void willRemoveLogger() {}
  // When it returns, everything given to the logger is written.
  virtual void flush() {}
  // The serial queue the hub must call this logger on; a null queue lets the hub make one.
  virtual dispatch::Queue loggerQueue() { return {}; }
  // The label of a queue the hub makes; nullopt leaves it unlabelled.
  virtual std::optional<std::string> loggerName() { return std::nullopt; }
};
