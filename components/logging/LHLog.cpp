#include "logging/LHLog.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "dispatch/Group.h"
#include "dispatch/Mutex.h"
#include "dispatch/Semaphore.h"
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
constexpr std::size_t kDrainLimit = 1024;
// Freed slots go back in groups, so that callers held at the bound wake once per group
// rather than once per message (which made producer and hub take turns message by message).
// Fewer slots are free meanwhile, never more: the bound holds.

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
  dispatch::Group group;
  // The bound: a counting semaphore of 1000 whose count lives in `freeSlots` (taken and
  // given back without a lock while slots are free); callers that find none wait on
  // `slotWaiters`, which is signalled once for each slot given back to a waiting caller.
  std::atomic<long> freeSlots{kMaxMessagesInHub};
  dispatch::Semaphore slotWaiters{0};

  void takeSlot() {
    // At the bound a slot comes back with every delivery; waiting a moment for it on this
    // thread spares the hub a wake-up per message.
    if (freeSlots.load(std::memory_order_relaxed) <= 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
      while (freeSlots.load(std::memory_order_relaxed) <= 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
    }
    if (freeSlots.fetch_sub(1) <= 0) slotWaiters.wait();
  }
  bool tryTakeSlot() {
    long free = freeSlots.load();
    while (free > 0) {
      if (freeSlots.compare_exchange_weak(free, free - 1)) return true;
    }
    return false;
  }
  void giveSlots(long n) {
    const long before = freeSlots.fetch_add(n);
    for (long waiting = before < 0 ? std::min(n, -before) : 0; waiting > 0; --waiting) slotWaiters.signal();
  }
  // Asynchronous messages and the hub's own asynchronous work wait in `pending`, in the
  // order they were queued, for one drain item on `queue`. Only the first entry after the
  // stream ran dry posts that item: a busy hub takes further entries without a hand-over
  // per message, and each entry still has its own step (one delivery, one slot back).
  struct Entry {
    std::shared_ptr<const LHLogMessage> message;
    bool slotted = false;
    std::function<void()> work;
  };
  dispatch::Mutex pendingLock;
  std::vector<Entry> pending GUARDED_BY(pendingLock);
  std::vector<Entry> spare GUARDED_BY(pendingLock);  // the drained buffer, kept for its capacity
  bool drainActive GUARDED_BY(pendingLock) = false;
  std::atomic<bool> hasPending{false};
  // Synchronous calls waiting for `queue`; a lingering drain gives way to them.
  std::atomic<int> syncWaiting{0};

  void enqueue(Entry entry) {
    bool post = false;
    {
      dispatch::MutexLock guard(pendingLock);
      pending.push_back(std::move(entry));
      hasPending.store(true, std::memory_order_release);
      if (!drainActive) post = drainActive = true;
    }
    if (post) queue.async([this] { drainPending(); });
  }

  void drainPending() {
    std::vector<Entry> batch;
    std::size_t ran = 0;
    for (;;) {
      {
        dispatch::MutexLock guard(pendingLock);
        if (pending.empty()) lingerForMore();
        if (pending.empty() || ran >= kDrainLimit || syncWaiting.load(std::memory_order_relaxed) > 0) {
          // Under a steady stream the drain gives the queue up now and then, so that work
          // queued on it directly (flushes, synchronous calls) gets its turn.
          const bool more = !pending.empty();
          drainActive = more;
          spare = std::move(batch);
          spare.clear();
          if (more) queue.async([this] { drainPending(); });
          return;
        }
        if (batch.capacity() == 0) batch = std::move(spare);
        batch.swap(pending);
        hasPending.store(false, std::memory_order_relaxed);
      }
      for (auto& entry : batch) {
        run(entry);
        entry = Entry();
      }
      ran += batch.size();
      batch.clear();
    }
  }

  void run(Entry& entry) {
    if (entry.work) {
      runLoggerStep("queued work", entry.work);
    } else {
      step(entry.message, entry.slotted);
    }
  }

  // Runs what is pending now, on `queue`, so that a synchronous call does not overtake it.
  void runPendingNow() {
    std::vector<Entry> batch;
    {
      dispatch::MutexLock guard(pendingLock);
      batch.swap(pending);
    }
    for (auto& entry : batch) run(entry);
  }

  // The drain keeps its worker a moment for the next entry, which a steady stream of log
  // calls usually brings: handing the hub to a sleeping worker costs more than the wait.
  void lingerForMore() REQUIRES(pendingLock) {
    pendingLock.unlock();
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (syncWaiting.load(std::memory_order_relaxed) == 0 && !hasPending.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    pendingLock.lock();
  }

  // One message's turn on the hub.
  void step(const std::shared_ptr<const LHLogMessage>& message, bool slotted) {
    deliver(message);
    // Each delivery frees its own slot at once: a caller waiting at the bound waits for one
    // delivery, never for a batch of them.
    if (slotted) giveSlots(1);
  }
  // Runs fn on `queue` after every entry queued before, holding the lingering drain off.
  void syncOnQueue(const std::function<void()>& fn) {
    syncWaiting.fetch_add(1);
    try {
      queue.sync([&] {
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
  std::vector<LHLoggerNode> loggers;  // only on `queue`

  // Whether the caller must not wait for the hub: it runs on "log.hub" or on a registered
  // logger's queue, which the hub may itself be waiting for.
  bool callerMustNotWait() const {
    return deliveryDepth > 0 || queue.isCurrent() || dispatch::Queue::getCurrentSpecific(&kNodeKey) != nullptr;
  }

  void deliver(const std::shared_ptr<const LHLogMessage>& message) {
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

  void flushAll() {
    for (auto& node : loggers) {
      group.async(node.loggerQueue, [logger = node.logger] { runLoggerStep("flush", [&] { logger->flush(); }); });
    }
    group.wait();
  }

  void add(const std::shared_ptr<LHLogger>& logger) {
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

  void remove(std::vector<LHLoggerNode>::iterator it) {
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
    const long count = ::sysconf(_SC_NPROCESSORS_CONF);
    processorCount = count > 0 ? static_cast<unsigned>(count) : 1;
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
  auto message = std::make_shared<const LHLogMessage>(ns::vformat(format, args), level, flag, context, file, function,
                                                      line, tag, 0);
  queueLogMessage(std::move(message), asynchronous);
}

void LHLog::queueLogMessage(std::shared_ptr<const LHLogMessage> logMessage, bool asynchronously) {
  if (!logMessage) return;
  Hub& hub = Hub::shared();
  bool slotted = true;
  if (hub.callerMustNotWait()) {
    // Waiting here could wait for ourselves; the message still goes out, possibly beyond
    // the bound, rather than being dropped.
    asynchronously = true;
    slotted = hub.tryTakeSlot();
  } else {
    hub.takeSlot();
  }
  if (!asynchronously) {
    hub.syncOnQueue([&] { hub.step(logMessage, slotted); });
  } else {
    hub.enqueue({std::move(logMessage), slotted, nullptr});
  }
}

void LHLog::syncOnLoggingQueue(const std::function<void()>& work) { Hub::shared().syncOnQueue(work); }

void LHLog::queueOnLoggingQueue(std::function<void()> work) {
  if (work) Hub::shared().enqueue({nullptr, false, std::move(work)});
}

void LHLog::addLogger(std::shared_ptr<LHLogger> logger) {
  if (!logger) return;
  Hub& hub = Hub::shared();
  hub.enqueue({nullptr, false, [&hub, logger = std::move(logger)] { hub.add(logger); }});
}

void LHLog::removeLogger(const std::shared_ptr<LHLogger>& logger) {
  if (!logger) return;
  Hub& hub = Hub::shared();
  hub.enqueue({nullptr, false, [&hub, logger] {
                 auto it = std::find_if(hub.loggers.begin(), hub.loggers.end(),
                                        [&](const LHLoggerNode& node) { return node.logger == logger; });
                 if (it != hub.loggers.end()) hub.remove(it);
               }});
}

void LHLog::removeAllLoggers() {
  Hub& hub = Hub::shared();
  hub.enqueue({nullptr, false, [&hub] {
                 while (!hub.loggers.empty()) hub.remove(hub.loggers.begin());
               }});
}

void LHLog::flushLog() {
  Hub& hub = Hub::shared();
  if (hub.queue.isCurrent()) {
    hub.flushAll();
    return;
  }
  if (void* current = dispatch::Queue::getCurrentSpecific(&kNodeKey)) {
    // On a logger's own queue: the hub may be waiting for this very queue, so only the
    // calling logger can be flushed.
    runLoggerStep("flush", [&] { static_cast<LHLogger*>(current)->flush(); });
    return;
  }
  if (deliveryDepth > 0) return;
  hub.syncOnQueue([&] { hub.flushAll(); });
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
