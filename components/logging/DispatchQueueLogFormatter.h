#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "dispatch/Mutex.h"
#include "logging/LHLogFormatter.h"
#include "ns/Date.h"

// Prefixes each text with the local time and the name of the queue (or thread) that
// logged it: "yyyy-MM-dd HH:mm:ss:SSS [label] text". The label is the queue's label;
// for the shared global queues, or outside any queue, the thread's name; failing that the
// thread number in hexadecimal. The main queue shows as "main".
//
// May serve several loggers at once. Set the label lengths before the formatter is used.
class DispatchQueueLogFormatter : public LHLogFormatter {
public:
  DispatchQueueLogFormatter();

  // Labels shorter than this are padded with blanks (0: no padding).
  std::uint64_t minQueueLength() const { return minQueueLength_; }
  void setMinQueueLength(std::uint64_t length) { minQueueLength_ = length; }
  // Labels longer than this are cut (0: no limit). Lengths count characters.
  std::uint64_t maxQueueLength() const { return maxQueueLength_; }
  void setMaxQueueLength(std::uint64_t length) { maxQueueLength_ = length; }

  std::optional<std::string> replacementStringForQueueLabel(const std::string& longLabel) const;
  // nullopt removes the entry.
  void setReplacementString(std::optional<std::string> shortLabel, const std::string& longLabel);

  std::string stringFromDate(const ns::Date& date) const;
  std::string queueThreadLabelForLogMessage(const LHLogMessage& logMessage) const;

  LHLogText formatLogMessage(const LHLogMessage& logMessage) override;
  void didAddToLogger(LHLogger& logger) override;
  void willRemoveFromLogger(LHLogger& logger) override;

  // How many loggers use this formatter.
  int loggerCount() const { return atomicLoggerCount_.load(); }

private:
  std::atomic<int> atomicLoggerCount_{0};
  mutable dispatch::Mutex lock_;
  std::uint64_t minQueueLength_ = 0;
  std::uint64_t maxQueueLength_ = 0;
  std::unordered_map<std::string, std::string> replacements_ GUARDED_BY(lock_);
};
