/*
 * Turns a log message into one line: date, then a label in brackets, then the text. The label
 * starts from the queue's own label, the thread's name or the thread number, is swapped for a
 * registered short form if there is one, and is then cut or padded by characters. The short forms
 * are guarded by a lock, as they may change while loggers format. The label lengths are read
 * without it.
 */
#include "logging/DispatchQueueLogFormatter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "logging/LHLogDateText.h"

namespace {

// The shared system queues, whose messages are labelled by their thread instead: the
// platform's six, and the global queues of our own dispatch layer (among them the
// background queue, which the six do not name).
bool isSharedQueueLabel(const char* label) {
  const auto& globals = dispatch::Queue::globalLabels();
  if (std::find(globals.begin(), globals.end(), label) != globals.end()) return true;
  static const char* const kShared[] = {
      "com.apple.root.low-priority",
      "com.apple.root.default-priority",
      "com.apple.root.high-priority",
      "com.apple.root.low-overcommit-priority",
      "com.apple.root.default-overcommit-priority",
      "com.apple.root.high-overcommit-priority",
  };
  // Compares the text and not the pointers, since the label comes from the message.
  return std::any_of(std::begin(kShared), std::end(kShared), [&](const char* l) { return std::strcmp(l, label) == 0; });
}

// The byte offset after `count` UTF-8 characters (the size when there are fewer).
std::size_t offsetAfterCharacters(const std::string& text, std::uint64_t count) {
  // Steps over a lead byte and then its continuation bytes, so a cut cannot split a character:
  // "é1" with count 1 gives 2, as é takes two bytes.
  std::size_t i = 0;
  for (std::uint64_t n = 0; i < text.size() && n < count; ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which is one for each character in
// valid UTF-8.
std::uint64_t characterCount(const std::string& text) {
  return static_cast<std::uint64_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// An ordinary entry, so callers can replace or remove it. No lock is needed while the object is
// being built.
DispatchQueueLogFormatter::DispatchQueueLogFormatter() { replacements_["com.apple.main-thread"] = "main"; }

// Returns a copy, because another thread may change or erase the entry once the lock is released.
std::optional<std::string> DispatchQueueLogFormatter::replacementStringForQueueLabel(
    const std::string& longLabel) const {
  dispatch::MutexLock guard(lock_);
  auto it = replacements_.find(longLabel);
  if (it == replacements_.end()) return std::nullopt;
  return it->second;
}

void DispatchQueueLogFormatter::setReplacementString(std::optional<std::string> shortLabel,
                                                     const std::string& longLabel) {
  dispatch::MutexLock guard(lock_);
  if (shortLabel)
    replacements_[longLabel] = std::move(*shortLabel);
  else
    replacements_.erase(longLabel);
}

std::string DispatchQueueLogFormatter::stringFromDate(const ns::Date& date) const { return LHLogDateText(date, '-'); }

std::string DispatchQueueLogFormatter::queueThreadLabelForLogMessage(const LHLogMessage& logMessage) const {
  // Stays empty when the message has neither a queue label of its own nor a thread name.
  std::optional<std::string> name;
  const char* queueLabel = logMessage.queueLabel();
  if (queueLabel != nullptr && !isSharedQueueLabel(queueLabel)) {
    name = queueLabel;
  } else if (!logMessage.threadName().empty()) {
    name = logMessage.threadName();
  }
  std::string label;
  if (name) {
    // Short forms apply to thread names too, but not to the thread number used below.
    auto replacement = replacementStringForQueueLabel(*name);
    label = replacement ? *replacement : *name;
  } else {
    label = logMessage.threadID();
  }
  // With a maximum of 4, "network" becomes "netw". With a minimum of 6, "main" gets two blanks. A
  // label that was cut is not padded afterwards.
  if (maxQueueLength_ > 0 && characterCount(label) > maxQueueLength_) {
    label.resize(offsetAfterCharacters(label, maxQueueLength_));
  } else if (characterCount(label) < minQueueLength_) {
    label.append(static_cast<std::size_t>(minQueueLength_ - characterCount(label)), ' ');
  }
  return label;
}

// Always returns a text, so this formatter holds no message back.
LHLogText DispatchQueueLogFormatter::formatLogMessage(const LHLogMessage& logMessage) {
  std::string line = stringFromDate(logMessage.timestamp());
  line.append(" [");
  line.append(queueThreadLabelForLogMessage(logMessage));
  line.append("] ");
  line.append(logMessage.logMsg());
  return std::make_shared<const std::string>(std::move(line));
}

// Atomic because several loggers may add or remove the same formatter at once.
void DispatchQueueLogFormatter::didAddToLogger(LHLogger&) { atomicLoggerCount_.fetch_add(1); }

void DispatchQueueLogFormatter::willRemoveFromLogger(LHLogger&) { atomicLoggerCount_.fetch_sub(1); }
