#pragma once

// A logger for tests that keeps every message the log hub delivers to it: text, flag and
// context. Add it with LHLog::addLogger and remove it when done.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "logging/LHLog.h"
#include "logging/LHLogger.h"

namespace testkit {

class LogRecorder : public LHLogger {
public:
  struct Line {
    std::string text;
    int flag;
    int context;
  };

  void logMessage(const std::shared_ptr<const LHLogMessage>& message) override {
    dispatch::MutexLock lock(mutex_);
    lines_.push_back({message->logMsg(), message->logFlag(), message->logContext()});
  }
  std::shared_ptr<LHLogFormatter> logFormatter() override { return nullptr; }
  void setLogFormatter(std::shared_ptr<LHLogFormatter>) override {}

  // What has been delivered so far.
  std::vector<Line> written() {
    dispatch::MutexLock lock(mutex_);
    return lines_;
  }
  // Everything logged before the call: the hub is flushed first.
  std::vector<Line> lines() {
    LHLog::flushLog();
    return written();
  }

private:
  dispatch::Mutex mutex_;
  std::vector<Line> lines_ GUARDED_BY(mutex_);
};

}  // namespace testkit
