#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dispatch/Queue.h"
#include "logging/LHLog.h"
#include "logging/LHLogger.h"

// The common base of the loggers. The logger's state is touched only on its own serial
// queue (created on first use, labelled with loggerName()); outside readers and writers
// pass through "log.hub" first and then the logger's queue, which orders them against the
// log calls: a setting changed after a log call does not apply to that call's message and
// applies to every message logged after the setter returned.
//
// Loggers are made with std::make_shared; changes queued for a logger that has gone away
// are dropped.
class LHAbstractLogger : public LHLogger, public std::enable_shared_from_this<LHAbstractLogger> {
public:
  LHAbstractLogger() = default;
  ~LHAbstractLogger() override = default;
  LHAbstractLogger(const LHAbstractLogger&) = delete;
  LHAbstractLogger& operator=(const LHAbstractLogger&) = delete;

  // Does nothing; subclasses write the message.
  void logMessage(const std::shared_ptr<const LHLogMessage>& logMessage) override {}

  // Waits on both queues; must not be called while the hub waits for this logger.
  std::shared_ptr<LHLogFormatter> logFormatter() override;
  // Returns at once. Setting the current formatter again changes nothing; otherwise the old
  // one hears willRemoveFromLogger() and the new one didAddToLogger().
  void setLogFormatter(std::shared_ptr<LHLogFormatter> formatter) override;

  dispatch::Queue loggerQueue() override;
  // The concrete logger's class name, so that each logger's queue carries its own label.
  std::optional<std::string> loggerName() override;

  bool isOnGlobalLoggingQueue() const;
  bool isOnInternalLoggerQueue();

protected:
  // Runs fn on the logger's queue after everything queued before and returns its result.
  // From the logger's own queue it runs in place; from "log.hub" or another logger's queue
  // it skips the hub, which may be waiting for that queue.
  template <class F>
  auto readSetting(F&& fn) -> decltype(fn()) {
    dispatch::Queue queue = loggerQueue();
    if (queue.isCurrent()) return fn();
    if (LHLog::isOnLoggingQueues()) return queue.sync(fn);
    std::optional<decltype(fn())> result;
    LHLog::syncOnLoggingQueue([&] { result.emplace(queue.sync(fn)); });
    return std::move(*result);
  }

  // Queues fn through "log.hub" onto the logger's queue and returns at once; with
  // `immediateOnLoggerQueue` it runs at once when called on the logger's queue. fn runs
  // only while the logger is alive.
  void changeSetting(std::function<void()> fn, bool immediateOnLoggerQueue = true);

  // The text to write for a message: its own text, or the formatter's result (null: write
  // nothing). Only on the logger's queue.
  LHLogText textForMessage(const LHLogMessage& logMessage) const;

  // Only on the logger's queue.
  std::shared_ptr<LHLogFormatter> formatter_;

private:
  std::once_flag queueOnce_;
  dispatch::Queue queue_;
};
