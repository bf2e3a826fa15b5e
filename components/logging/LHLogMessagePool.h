#pragma once

// The hub's entries and the reused storage of log calls' messages (internal to the hub).
//
// A log call's message lives in an envelope together with its hub entry. Once the hub and
// every logger have let go of the message, the envelope goes back to a pool and serves a
// later log call with the storage of its texts: a steady stream of log calls allocates
// nothing, and the hub frees nothing that another thread allocated.

#include <atomic>
#include <functional>
#include <memory>
#include <span>

#include "logging/LHLogMessage.h"
#include "ns/Format.h"

// One entry of the hub's ordered stream: a message to deliver or a piece of the hub's own
// work.
struct LHHubEntry {
  std::atomic<LHHubEntry*> next{nullptr};
  std::shared_ptr<const LHLogMessage> message;
  // Where the message's shared count lives, when known: the hub fetches it ahead.
  const void* sharedCount = nullptr;
  bool slotted = false;  // the message holds one of the hub's slots
  bool pooled = false;   // part of a pooled envelope; otherwise made with new
  std::function<void()> work;
};

class LHLogMessagePool {
public:
  LHLogMessagePool() = delete;

  // The entry of a new log call's message: the text formatted from format and args, the
  // calling thread's circumstances captured now.
  static LHHubEntry* make(int level, int flag, int context, const char* file, const char* function, int line,
                          const ns::Value& tag, const char* format, std::span<const ns::FormatArg> args);
  // The hub is done with an entry. A pooled envelope goes back once every other holder of
  // its message has let go too; the entry must not be touched afterwards.
  static void retire(LHHubEntry* entry);

private:
  struct Envelope;
  struct Recycle;
  static Envelope* acquire();
  static void giveBack(Envelope* envelope);
};
