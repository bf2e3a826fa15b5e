#pragma once

// Loggers and helpers shared by the logging tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "logging/LHAbstractLogger.h"
#include "logging/LHLog.h"
#include "logging/LHLogFormatter.h"
#include "testkit/Eventually.h"
#include "testkit/Parking.h"

// Converts to any type code outside can make with no argument.
struct ConvertsToAnything {
  template <class T>
  requires std::is_default_constructible_v<T>
  operator T() const { return T(); }
};

// Whether code outside a logger can make one of its own: by writing its private tag as `{}`,
// by handing over a value that converts to the tag, or with no argument at all.
template <class Logger>
concept MadeWithBracesForItsTag = requires {
  new Logger({});
};
template <class Logger>
concept MadeWithAConversionToItsTag = requires {
  new Logger(ConvertsToAnything{});
};
template <class Logger>
concept ConstructibleFromOutside =
    MadeWithBracesForItsTag<Logger> || MadeWithAConversionToItsTag<Logger> || std::is_default_constructible_v<Logger>;

// Text without the file formatter's date.
class PlainFormatter : public LHLogFormatter {
public:
  LHLogText formatLogMessage(const LHLogMessage& m) override { return m.logMsgText(); }
};

// Records every message text it receives, in order.
class RecordingLogger : public LHAbstractLogger {
public:
  explicit RecordingLogger(std::string name = "test.recorder") : name_(std::move(name)) {}

  void logMessage(const std::shared_ptr<const LHLogMessage>& message) override {
    if (beforeWrite) beforeWrite(*message);
    LHLogText text = textForMessage(*message);
    std::lock_guard guard(mutex_);
    messages_.push_back(message);
    texts_.push_back(text ? *text : std::string("<nil>"));
    cv_.notify_all();
  }
  void flush() override { flushes.fetch_add(1); }
  void didAddLogger() override { added.fetch_add(1); }
  void willRemoveLogger() override { removed.fetch_add(1); }
  std::optional<std::string> loggerName() override { return name_; }

  std::vector<std::string> texts() const {
    std::lock_guard guard(mutex_);
    return texts_;
  }
  std::vector<std::shared_ptr<const LHLogMessage>> messages() const {
    std::lock_guard guard(mutex_);
    return messages_;
  }
  std::size_t count() const {
    std::lock_guard guard(mutex_);
    return texts_.size();
  }
  bool waitForCount(std::size_t n, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] { return texts_.size() >= n; });
  }

  // Runs on the logger's queue before each message is recorded.
  std::function<void(const LHLogMessage&)> beforeWrite;
  std::atomic<int> flushes{0};
  std::atomic<int> added{0};
  std::atomic<int> removed{0};

private:
  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  std::vector<std::shared_ptr<const LHLogMessage>> messages_;
};

// A gate a logger can be held at. It opens on every way out of a test and lets the hub write
// what it held, so that no write waits at, or passes, a gate that is gone.
class Gate : public testkit::ParkGate {
public:
  ~Gate() {
    open();
    LHLog::flushLog();
  }
  void wait() { pass(); }
};

using testkit::eventually;

// Leaves the hub without loggers and with nothing in flight.
inline void resetHub() {
  LHLog::removeAllLoggers();
  LHLog::flushLog();
}
