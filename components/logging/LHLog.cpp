#include "logging/LHLog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "dispatch/Futex.h"
#include "dispatch/Group.h"
#include "dispatch/Mutex.h"
#include "dispatch/PlatformThread.h"
#include "dispatch/QueueChecker.h"
#include "logging/LHLogMessagePool.h"
#include "ns/NotificationCenter.h"

// The hub's state lives for the whole process. The logger list is read and changed only on
// "log.hub"; each node's logger runs only on the node's queue. The slot semaphore counts
// the messages between admission and the end of their delivery.

namespace {

struct LHLoggerNode {
  std::shared_ptr<LHLogger> logger;
  dispatch::Queue loggerQueue;
};

constexpr long kMaxMessagesInHub = 1000;
// Callers asleep at the bound are woken once this many deliveries have ended since they
// fell asleep (or the hub runs dry).
constexpr long kSlotsPerWake = 512;
// How long a caller asleep at the bound goes before it looks for a slot by itself; the
// wait doubles up to the last.
constexpr std::chrono::milliseconds kBoundFirstLook{1};
constexpr std::chrono::milliseconds kBoundLastLook{8};
constexpr std::size_t kDrainLimit = 1024;
// At most this many consecutive messages go to the only logger in one call.
constexpr std::size_t kDeliveryGroup = 64;
// How long the drain spins for the next message before it gives the hub up (the next message
// then posts a drain, which wakes a worker): about what that hand-over costs.
constexpr std::chrono::microseconds kLingerSpin{5};
// How long the drain spins for a caller's link before it sleeps until the link wakes it.
constexpr std::chrono::microseconds kLinkSpin{2};

// "log.hub" carries &kHubKey under kHubKey; a registered logger's queue carries its logger
// under kNodeKey, so that waiting calls made from there can be noticed.
const char kHubKey = 0;
const char kNodeKey = 0;

// Above zero while this thread runs a logger step for the hub.
thread_local int deliveryDepth = 0;

// A broken logger fails on every message; say so now and then, not every time.
void reportFailure(const char* step, const char* what) {
  static std::atomic<unsigned long> failures{0};
  const unsigned long n = ++failures;
  if (n == 1 || n % 1000 == 0) std::fprintf(stderr, "LHLog: a logger's %s failed (%lu so far): %s\n", step, n, what);
}

template <class F>
void runLoggerStep(const char* step, F&& fn) {
  ++deliveryDepth;
  try {
    fn();
  } catch (const std::exception& e) {
    reportFailure(step, e.what());
  } catch (...) {
    reportFailure(step, "unknown exception");
  }
  --deliveryDepth;
}

class Hub {
public:
  static Hub& shared() {
    // Never destroyed: log calls may come from static destructors and late threads.
    static Hub* hub = [] {
      auto* h = new Hub();
      h->observeTermination();
      return h;
    }();
    return *hub;
  }

  dispatch::Queue queue;
  // Held by code that runs on `queue` (the state marked with it is only touched there).
  dispatch::QueueChecker onQueue{queue};
  dispatch::Group group;

  // ---- the bound ----
  // A counting semaphore of 1000 kept as two counts, taken and given back without a lock:
  // `taken` counts the slots callers ever took, `returned` those the hub ever gave back (only
  // on `queue`); the difference is the number of messages inside. The hub gives a slot back
  // with a plain store, so a delivery never waits for the callers' cache line. A caller that
  // finds no slot sleeps. Sleepers wake in groups: once a group of deliveries has ended
  // since callers fell asleep (or when the hub runs dry), the hub wakes one, and each caller
  // it wakes, having taken its slot, wakes two more while slots remain. So the hub pays one
  // wake-up per group of deliveries rather than one per message (which made producers and
  // hub take turns message by message). A sleeper also looks again now and then by itself,
  // so that a slot freed while the hub is held up in a long delivery is not kept from it.
  // Fields that different sides write sit on cache lines of their own.
  alignas(64) std::atomic<long> taken{0};
  alignas(64) std::atomic<long> returned{0};
  long returnedHere GUARDED_BY(onQueue) = 0;  // what `returned` holds
  long deliveriesSinceWake GUARDED_BY(onQueue) = 0;
  alignas(64) std::atomic<int> boundAsleep{0};  // callers asleep at the bound, or about to be
  // A caller asleep at the bound waits on a sleeper of its own, so that waking it does not
  // contend with the other sleepers coming and going (a shared condition variable made the
  // hub itself wait inside its wake-ups). Sleepers are never freed: a notification that
  // comes late may meet the sleeper's next user, which then merely looks at its flag again.
  struct BoundSleeper {
    dispatch::Mutex lock;
    dispatch::CondVar wake;
    bool woken GUARDED_BY(lock) = false;
  };
  dispatch::Mutex boundLock;
  std::vector<BoundSleeper*> boundSleepers GUARDED_BY(boundLock);  // asleep, no wake-up granted yet
  std::vector<BoundSleeper*> spareSleepers GUARDED_BY(boundLock);

  long freeSlots() const { return kMaxMessagesInHub - (taken.load() - returned.load()); }
  bool tryTakeSlot() {
    // `returned` only grows, so a count seen earlier never shows a free slot that is not;
    // the hub's count is read again only when the earlier one shows none. That keeps its
    // cache line with the hub.
    thread_local long returnedSeen = 0;
    long before = taken.load(std::memory_order_relaxed);
    for (;;) {
      if (before - returnedSeen >= kMaxMessagesInHub) {
        returnedSeen = returned.load();
        if (before - returnedSeen >= kMaxMessagesInHub) return false;
      }
      if (taken.compare_exchange_weak(before, before + 1)) return true;
    }
  }
  void takeSlot() {
    if (tryTakeSlot()) return;
    auto lookAgainAfter = kBoundFirstLook;
    for (;;) {
      BoundSleeper* sleeper = nullptr;
      {
        dispatch::MutexLock lock(boundLock);
        // Counted before the last look, so that a giver who does not see this sleeper gave
        // its slot before that look.
        boundAsleep.fetch_add(1);
        if (tryTakeSlot()) {
          boundAsleep.fetch_sub(1);
          return;
        }
        if (spareSleepers.empty()) {
          sleeper = new BoundSleeper();
        } else {
          sleeper = spareSleepers.back();
          spareSleepers.pop_back();
        }
        boundSleepers.push_back(sleeper);
      }
      {
        dispatch::MutexLock lock(sleeper->lock);
        sleeper->wake.waitFor(lock, lookAgainAfter, [&]() REQUIRES(sleeper->lock) { return sleeper->woken; });
      }
      bool woken = false;
      {
        dispatch::MutexLock lock(boundLock);
        // A waker takes its sleeper off the list and sets the flag under boundLock, so both
        // are settled here.
        auto it = std::find(boundSleepers.begin(), boundSleepers.end(), sleeper);
        if (it != boundSleepers.end()) boundSleepers.erase(it);
        {
          dispatch::MutexLock flag(sleeper->lock);
          woken = sleeper->woken;
          sleeper->woken = false;
        }
        spareSleepers.push_back(sleeper);
        boundAsleep.fetch_sub(1);
      }
      lookAgainAfter = woken ? kBoundFirstLook : std::min(lookAgainAfter * 2, kBoundLastLook);
      if (tryTakeSlot()) {
        // Two more each, so that a group of sleepers is up after a few wake-up latencies.
        std::array<BoundSleeper*, 2> toWake{};
        std::size_t wakes = 0;
        {
          dispatch::MutexLock lock(boundLock);
          while (wakes < toWake.size() && freeSlots() > 0 && (toWake[wakes] = grantWakeupLocked()) != nullptr) ++wakes;
        }
        // Outside the lock, which each one woken takes first.
        for (std::size_t i = 0; i < wakes; ++i) toWake[i]->wake.notifyOne();
        return;
      }
    }
  }
  // Only on `queue`. A sleeper missed here for a moment is seen at the next delivery, or
  // when the hub runs dry (which looks with a read-modify-write).
  void giveSlot() REQUIRES(onQueue) {
    returned.store(++returnedHere, std::memory_order_release);
    if (boundAsleep.load(std::memory_order_relaxed) == 0) {
      deliveriesSinceWake = 0;
    } else if (++deliveriesSinceWake >= kSlotsPerWake) {
      deliveriesSinceWake = 0;
      wakeOne();
    }
  }
  void wakeOne() {
    BoundSleeper* sleeper = nullptr;
    {
      dispatch::MutexLock lock(boundLock);
      sleeper = grantWakeupLocked();
    }
    // Outside the lock, which the one woken takes first.
    if (sleeper != nullptr) sleeper->wake.notifyOne();
  }
  // Grants the longest asleep a wake-up, for the caller to notify; null when every sleeper
  // has one coming.
  BoundSleeper* grantWakeupLocked() REQUIRES(boundLock) {
    if (boundSleepers.empty()) return nullptr;
    BoundSleeper* sleeper = boundSleepers.front();
    boundSleepers.erase(boundSleepers.begin());
    dispatch::MutexLock flag(sleeper->lock);
    sleeper->woken = true;
    return sleeper;
  }

  // Admits one message (waiting at the bound unless the caller must not wait) and queues
  // its delivery, or runs it when the call is synchronous.
  void admit(LHHubEntry* entry, bool asynchronously) {
    if (callerMustNotWait()) {
      // Waiting here could wait for ourselves; the message still goes out, possibly beyond
      // the bound, rather than being dropped.
      asynchronously = true;
      entry->slotted = tryTakeSlot();
    } else {
      takeSlot();
      entry->slotted = true;
    }
    if (asynchronously) {
      enqueue(entry);
      return;
    }
    const bool slotted = entry->slotted;
    std::shared_ptr<const LHLogMessage> message = std::move(entry->message);
    LHLogMessagePool::retire(entry);
    syncOnQueue([&] {
      DCHECK_CALLED_ON_QUEUE(onQueue);
      step(message, slotted);
    });
  }

  void enqueueWork(std::function<void()> work) {
    auto* entry = new LHHubEntry();
    entry->work = std::move(work);
    enqueue(entry);
  }

  // ---- the ordered stream ----
  // Asynchronous messages and the hub's own asynchronous work wait in one list, in the order
  // they were queued, for a drain item on `queue`. Callers append without a lock (an
  // exchange of the tail, then a link from the previous entry); the drain reads from the
  // front. Only an entry that finds no drain posted posts one: a busy hub takes further
  // entries without a hand-over per message, and each entry still has its own step (one
  // delivery, one slot back). The list always holds `stub` or an entry, so that the last
  // entry can be taken while callers append behind it.
  LHHubEntry stub;
  alignas(64) std::atomic<LHHubEntry*> tail{&stub};
  alignas(64) LHHubEntry* head GUARDED_BY(onQueue) = &stub;  // the first entry not yet taken, or the stub
  alignas(64) std::atomic<bool> drainPosted{false};
  // Synchronous calls waiting for `queue`; a lingering drain gives way to them.
  std::atomic<int> syncWaiting{0};

  // Set by the drain while it sleeps until a caller that took the tail links its entry.
  alignas(64) std::atomic<std::uint32_t> linkAwaited{0};

  void append(LHHubEntry* entry) {
    entry->next.store(nullptr, std::memory_order_relaxed);
    LHHubEntry* previous = tail.exchange(entry);
    // Sequentially consistent with the drain's look at linkAwaited and then the link: either
    // it sees the link, or this sees it waiting.
    previous->next.store(entry, std::memory_order_seq_cst);
    if (linkAwaited.load(std::memory_order_seq_cst) != 0 && linkAwaited.exchange(0) != 0)
      dispatch::futexWake(linkAwaited);
  }

  // Waits until `entry` is linked to a successor by a caller between its exchange of the
  // tail and its link: two instructions apart, unless the caller lost its processor, and then
  // the drain sleeps until the caller's link wakes it.
  void awaitLink(const LHHubEntry* entry) REQUIRES(onQueue) {
    const auto linked = [entry] { return entry->next.load(std::memory_order_seq_cst) != nullptr; };
    if (dispatch::spinFor(kLinkSpin, linked)) return;
    for (;;) {
      linkAwaited.store(1, std::memory_order_seq_cst);
      if (linked()) break;
      dispatch::futexWait(linkAwaited, 1);
    }
    linkAwaited.store(0, std::memory_order_relaxed);
  }

  void enqueue(LHHubEntry* entry) {
    append(entry);
    if (!drainPosted.load() && !drainPosted.exchange(true)) {
      queue.async([this] {
        DCHECK_CALLED_ON_QUEUE(onQueue);
        drainPending();
      });
    }
  }

  // Whether entries wait (or are being appended). Only on `queue`.
  bool hasPending() const REQUIRES(onQueue) { return head != &stub || tail.load() != &stub; }

  // The next entry in queue order; null when there is none. An entry being appended is
  // waited for: it may come before an entry of its caller's that is already linked. Only on
  // `queue`.
  LHHubEntry* takeNext() REQUIRES(onQueue) {
    for (;;) {
      LHHubEntry* first = head;
      LHHubEntry* next = first->next.load(std::memory_order_acquire);
      if (first == &stub) {
        if (next == nullptr) {
          if (tail.load() == &stub) return nullptr;
          awaitLink(first);
          continue;
        }
        head = first = next;
        next = first->next.load(std::memory_order_acquire);
      }
      if (next != nullptr) {
        head = next;
        return first;
      }
      // `first` is the last entry linked: the stub goes behind it before it can be taken.
      if (tail.load() == first) append(&stub);
      next = first->next.load(std::memory_order_acquire);
      if (next != nullptr) {
        head = next;
        return first;
      }
      awaitLink(first);  // a caller is between its exchange and its link
    }
  }

  void drainPending() REQUIRES(onQueue) {
    std::size_t ran = 0;
    for (;;) {
      ran += runPending(kDrainLimit - ran);
      if (ran >= kDrainLimit || syncWaiting.load(std::memory_order_relaxed) > 0) {
        // Under a steady stream the drain gives the queue up now and then, so that work
        // queued on it directly (flushes, synchronous calls) gets its turn.
        if (hasPending()) {
          queue.async([this] {
            DCHECK_CALLED_ON_QUEUE(onQueue);
            drainPending();
          });
          return;
        }
        if (becomeIdle()) return;
        continue;
      }
      lingerForMore();
      if (!hasPending() && becomeIdle()) return;
    }
  }

  // Lets the next entry post a drain again. False when entries came in meanwhile and this
  // drain goes on with them.
  bool becomeIdle() REQUIRES(onQueue) {
    drainPosted.store(false);
    if (hasPending() && !drainPosted.exchange(true)) return false;
    // Callers still asleep at the bound need not wait for a whole group any more. The look
    // is a read-modify-write, so that a caller counted after it sees every slot given back
    // before it.
    if (boundAsleep.fetch_add(0) > 0) wakeOne();
    return true;
  }

  // Takes and runs entries in order on `queue` while there are any: for a drain at most
  // `limit` and none once a synchronous call waits; for a synchronous call none after
  // `last` (the stub: none after those before it). Returns how many ran.
  std::size_t runPending(std::size_t limit, const LHHubEntry* last = nullptr) REQUIRES(onQueue) {
    std::size_t ran = 0;
    auto takeAfter = [&](const LHHubEntry* done) REQUIRES(onQueue) -> LHHubEntry* {
      if (last == nullptr) {
        if (ran >= limit || syncWaiting.load(std::memory_order_relaxed) > 0) return nullptr;
      } else if (done == last || (last == &stub && head == &stub)) {
        return nullptr;
      }
      return takeNext();
    };
    LHHubEntry* entry = takeAfter(nullptr);
    while (entry != nullptr) {
      LHHubEntry* done = entry;
      if (entry->work) {
        runLoggerStep("queued work", entry->work);
        LHLogMessagePool::retire(entry);
        ++ran;
        entry = takeAfter(done);
      } else if (loggers.size() == 1) {
        // A run of messages for the only logger takes its queue once; a logger that takes
        // runs gets them in groups that it may write out together.
        LHLoggerNode node = loggers.front();
        const std::size_t groupLength = node.logger->takesMessageRuns() ? kDeliveryGroup : 1;
        node.loggerQueue.sync([&] {
          DCHECK_CALLED_ON_QUEUE(onQueue);  // held through the sync
          while (entry != nullptr && !entry->work) {
            std::array<LHHubEntry*, kDeliveryGroup> handed;
            std::size_t count = 0;
            while (entry != nullptr && !entry->work && count < groupLength) {
              done = entry;
              handed[count++] = entry;
              prefetchMessage(*entry);
              deliveryGroup.push_back(std::move(entry->message));
              ++ran;
              entry = takeAfter(done);
            }
            prefetchAhead();
            const std::span<const std::shared_ptr<const LHLogMessage>> messages(deliveryGroup);
            runLoggerStep("logMessage", [&] {
              if (groupLength == 1) {
                node.logger->logMessage(messages.front());
              } else {
                node.logger->logMessages(messages);
              }
            });
            for (std::size_t i = 0; i < count; ++i) finish(handed[i]);
            // Only now: a pooled entry lives in its message's storage, which goes back to
            // the pool with the message.
            deliveryGroup.clear();
          }
        });
      } else {
        deliver(entry->message);
        finish(entry);
        ++ran;
        entry = takeAfter(done);
      }
    }
    return ran;
  }

  // What the next deliveries read was written on the callers' threads: it is fetched while
  // this one writes. The next entry's text and shared count, and the entry after it.
  void prefetchAhead() const REQUIRES(onQueue) {
    const LHHubEntry* next = head;
    if (next == &stub) return;
    if (const LHLogMessage* message = next->message.get()) __builtin_prefetch(message->logMsg().data());
    if (next->sharedCount != nullptr) __builtin_prefetch(next->sharedCount, 1);
    const LHHubEntry* after = next->next.load(std::memory_order_relaxed);
    if (after == nullptr || after == &stub) return;
    // A pooled entry's message follows it.
    const char* bytes = reinterpret_cast<const char*>(after);
    for (std::size_t offset = 0; offset < sizeof(LHHubEntry) + sizeof(LHLogMessage); offset += 64) {
      __builtin_prefetch(bytes + offset);
    }
  }

  // What a delivery reads of a message and what its end writes, fetched as the message joins
  // its group so that the misses of a group overlap: the text, the time, the tag and the shared count.
  static void prefetchMessage(const LHHubEntry& entry) {
    if (const LHLogMessage* message = entry.message.get()) {
      __builtin_prefetch(message->logMsg().data());
      __builtin_prefetch(&message->timestamp());
      __builtin_prefetch(&message->tag());
    }
    if (entry.sharedCount != nullptr) __builtin_prefetch(entry.sharedCount, 1);
  }

  // The messages of one group handed to the only logger (kept to spare an allocation).
  std::vector<std::shared_ptr<const LHLogMessage>> deliveryGroup GUARDED_BY(onQueue);

  // After a message's delivery: its slot goes back at once, so that a caller waiting at the
  // bound waits for one delivery (or one run, for a logger that takes runs), never for a
  // drain's worth of them.
  void finish(LHHubEntry* entry) REQUIRES(onQueue) {
    const bool slotted = entry->slotted;
    LHLogMessagePool::retire(entry);
    if (slotted) giveSlot();
  }

  // Runs what is pending now, on `queue`, so that a synchronous call does not overtake it
  // (and is not held up by entries queued after it).
  void runPendingNow() REQUIRES(onQueue) { runPending(0, tail.load()); }

  // The drain keeps its worker a moment for the next entry, which a steady stream of log
  // calls usually brings: handing the hub to a sleeping worker costs more than the wait.
  void lingerForMore() REQUIRES(onQueue) {
    dispatch::spinFor(kLingerSpin, [this]() REQUIRES(onQueue) {
      return syncWaiting.load(std::memory_order_relaxed) != 0 || hasPending();
    });
  }

  // One synchronous message's turn on the hub.
  void step(const std::shared_ptr<const LHLogMessage>& message, bool slotted) REQUIRES(onQueue) {
    deliver(message);
    if (slotted) giveSlot();
  }
  // Runs fn on `queue` after every entry queued before, holding the lingering drain off.
  void syncOnQueue(const std::function<void()>& fn) {
    syncWaiting.fetch_add(1);
    try {
      queue.sync([&] {
        DCHECK_CALLED_ON_QUEUE(onQueue);
        runPendingNow();
        fn();
      });
    } catch (...) {
      syncWaiting.fetch_sub(1);
      throw;
    }
    syncWaiting.fetch_sub(1);
  }
  unsigned processorCount = 1;
  std::vector<LHLoggerNode> loggers GUARDED_BY(onQueue);

  // Whether the caller must not wait for the hub: it runs on "log.hub" or on a registered
  // logger's queue, which the hub may itself be waiting for.
  bool callerMustNotWait() const {
    return deliveryDepth > 0 || queue.isCurrent() || dispatch::Queue::getCurrentSpecific(&kNodeKey) != nullptr;
  }

  void deliver(const std::shared_ptr<const LHLogMessage>& message) REQUIRES(onQueue) {
    if (loggers.size() == 1 || processorCount < 2) {
      // sync() runs the step on this thread, which spares a thread hop per message.
      for (auto& node : loggers) {
        node.loggerQueue.sync([&] { runLoggerStep("logMessage", [&] { node.logger->logMessage(message); }); });
      }
    } else if (!loggers.empty()) {
      for (auto& node : loggers) {
        group.async(node.loggerQueue, [logger = node.logger, message] {
          runLoggerStep("logMessage", [&] { logger->logMessage(message); });
        });
      }
      group.wait();
    }
  }

  void flushAll() REQUIRES(onQueue) {
    for (auto& node : loggers) {
      group.async(node.loggerQueue, [logger = node.logger] { runLoggerStep("flush", [&] { logger->flush(); }); });
    }
    group.wait();
  }

  void add(const std::shared_ptr<LHLogger>& logger) REQUIRES(onQueue) {
    dispatch::Queue loggerQueue;
    runLoggerStep("loggerQueue", [&] { loggerQueue = logger->loggerQueue(); });
    if (!loggerQueue) {
      std::optional<std::string> name;
      runLoggerStep("loggerName", [&] { name = logger->loggerName(); });
      loggerQueue = dispatch::Queue::serial(name.value_or(std::string()));
    }
    loggerQueue.setSpecific(&kNodeKey, logger.get());
    loggers.push_back({logger, loggerQueue});
    loggerQueue.async([logger] { runLoggerStep("didAddLogger", [&] { logger->didAddLogger(); }); });
  }

  void remove(std::vector<LHLoggerNode>::iterator it) REQUIRES(onQueue) {
    LHLoggerNode node = *it;
    loggers.erase(it);
    node.loggerQueue.async(
        [logger = node.logger] { runLoggerStep("willRemoveLogger", [&] { logger->willRemoveLogger(); }); });
    const bool queueStillUsed = std::any_of(loggers.begin(), loggers.end(),
                                            [&](const LHLoggerNode& n) { return n.loggerQueue == node.loggerQueue; });
    if (!queueStillUsed) node.loggerQueue.setSpecific(&kNodeKey, nullptr);
  }

private:
  Hub() : queue(dispatch::Queue::serial("log.hub")) {
    queue.setSpecific(&kHubKey, const_cast<char*>(&kHubKey));
    // The cores this process may run on: pinned to one, parallel delivery only takes turns.
    processorCount = dispatch::usableCores();
  }

  void observeTermination() {
    terminateObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        ns::NotificationName("UIApplicationWillTerminateNotification"), nullptr,
        [](const ns::Notification&) { LHLog::applicationWillTerminate(); });
    // Where the platform notice never comes, an orderly exit still writes what is pending.
    std::atexit([] { LHLog::applicationWillTerminate(); });
  }

  std::shared_ptr<ns::NotificationObserver> terminateObserver_;
};

struct ClassRegistry {
  dispatch::Mutex lock;
  std::map<std::string, std::pair<std::function<int()>, std::function<void(int)>>> classes GUARDED_BY(lock);

  static ClassRegistry& shared() {
    static ClassRegistry* registry = new ClassRegistry();
    return *registry;
  }
};

}  // namespace

void LHLog::log(bool asynchronous, int level, int flag, int context, const char* file, const char* function, int line,
                const ns::Value& tag, const char* format, std::span<const ns::FormatArg> args) {
  if (format == nullptr) return;
  Hub::shared().admit(LHLogMessagePool::make(level, flag, context, file, function, line, tag, format, args),
                      asynchronous);
}

void LHLog::queueLogMessage(std::shared_ptr<const LHLogMessage> logMessage, bool asynchronously) {
  if (!logMessage) return;
  auto* entry = new LHHubEntry();
  entry->message = std::move(logMessage);
  Hub::shared().admit(entry, asynchronously);
}

void LHLog::syncOnLoggingQueue(const std::function<void()>& work) { Hub::shared().syncOnQueue(work); }

void LHLog::queueOnLoggingQueue(std::function<void()> work) {
  if (work) Hub::shared().enqueueWork(std::move(work));
}

void LHLog::addLogger(std::shared_ptr<LHLogger> logger) {
  if (!logger) return;
  Hub& hub = Hub::shared();
  hub.enqueueWork([&hub, logger = std::move(logger)] {
    DCHECK_CALLED_ON_QUEUE(hub.onQueue);
    hub.add(logger);
  });
}

void LHLog::removeLogger(const std::shared_ptr<LHLogger>& logger) {
  if (!logger) return;
  Hub& hub = Hub::shared();
  hub.enqueueWork([&hub, logger] {
    DCHECK_CALLED_ON_QUEUE(hub.onQueue);
    auto it = std::find_if(hub.loggers.begin(), hub.loggers.end(),
                           [&](const LHLoggerNode& node) { return node.logger == logger; });
    if (it != hub.loggers.end()) hub.remove(it);
  });
}

void LHLog::removeAllLoggers() {
  Hub& hub = Hub::shared();
  hub.enqueueWork([&hub] {
    DCHECK_CALLED_ON_QUEUE(hub.onQueue);
    while (!hub.loggers.empty()) hub.remove(hub.loggers.begin());
  });
}

void LHLog::flushLog() {
  Hub& hub = Hub::shared();
  // A logger's queue first: with one processor the hub runs each logger's step inside its own
  // item, so "log.hub" is current there too, and flushing all would wait for this very queue.
  if (void* current = dispatch::Queue::getCurrentSpecific(&kNodeKey)) {
    // On a logger's own queue: the hub may be waiting for this very queue, so only the
    // calling logger can be flushed.
    runLoggerStep("flush", [&] { static_cast<LHLogger*>(current)->flush(); });
    return;
  }
  if (hub.queue.isCurrent()) {
    DCHECK_CALLED_ON_QUEUE(hub.onQueue);
    hub.flushAll();
    return;
  }
  if (deliveryDepth > 0) return;
  hub.syncOnQueue([&] {
    DCHECK_CALLED_ON_QUEUE(hub.onQueue);
    hub.flushAll();
  });
}

dispatch::Queue LHLog::loggingQueue() { return Hub::shared().queue; }

bool LHLog::isOnGlobalLoggingQueue() { return Hub::shared().queue.isCurrent(); }

bool LHLog::isOnLoggingQueues() { return Hub::shared().callerMustNotWait(); }

void LHLog::applicationWillTerminate() { flushLog(); }

void LHLog::registerClass(const std::string& className, std::function<int()> lhLogLevel,
                          std::function<void(int)> lhSetLogLevel) {
  auto& registry = ClassRegistry::shared();
  dispatch::MutexLock guard(registry.lock);
  registry.classes[className] = {std::move(lhLogLevel), std::move(lhSetLogLevel)};
}

void LHLog::unregisterClass(const std::string& className) {
  auto& registry = ClassRegistry::shared();
  dispatch::MutexLock guard(registry.lock);
  registry.classes.erase(className);
}

bool LHLog::isRegisteredClass(const std::string& className) {
  auto& registry = ClassRegistry::shared();
  dispatch::MutexLock guard(registry.lock);
  auto it = registry.classes.find(className);
  return it != registry.classes.end() && it->second.first && it->second.second;
}

std::vector<std::string> LHLog::registeredClassNames() {
  auto& registry = ClassRegistry::shared();
  dispatch::MutexLock guard(registry.lock);
  std::vector<std::string> names;
  for (const auto& [name, operations] : registry.classes) {
    if (operations.first && operations.second) names.push_back(name);
  }
  return names;
}

int LHLog::logLevelForClass(const std::string& className) {
  std::function<int()> getter;
  {
    auto& registry = ClassRegistry::shared();
    dispatch::MutexLock guard(registry.lock);
    auto it = registry.classes.find(className);
    if (it == registry.classes.end() || !it->second.first || !it->second.second) return -1;
    getter = it->second.first;
  }
  return getter();
}

void LHLog::setLogLevel(int level, const std::string& className) {
  std::function<void(int)> setter;
  {
    auto& registry = ClassRegistry::shared();
    dispatch::MutexLock guard(registry.lock);
    auto it = registry.classes.find(className);
    if (it == registry.classes.end() || !it->second.first || !it->second.second) return;
    setter = it->second.second;
  }
  setter(level);
}
