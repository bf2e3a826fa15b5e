#include "ns/OperationQueue.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "dispatch/Mutex.h"
#include "ns/Exception.h"

// The queue keeps one Entry per operation in `entries`, in the order added, until the
// operation has finished, and in `pending`, by priority, until it has been started. Both
// are lists threaded through the entries themselves, so adding, starting or retiring one is
// O(1) and allocates nothing; while in `entries`, an entry is held by its own `hold`. Each entry hears of its
// operation's readiness (to start it) and end (to retire it) from the operation itself, no observation between them
// (observers of the operation still hear its notices). schedule() picks candidates under the mutex but
// asks them isReady() outside it, then claims the chosen entry under the mutex again, so it never starts one operation
// twice or exceeds the limit.
//
// schedule() always runs on the queue's own serial scheduler queue, never inside the
// notice that asked for it: operations send their notices while holding their own locks,
// and asking other operations isReady() from there would order those locks both ways.
//
// A worker that has started an operation on a global queue (a runner) goes on, once start()
// has returned (no locks held, as on the scheduler), with the first waiting operation bound
// for the same global queue, if it is ready and there is room: a stream of operations then
// costs no scheduler hop and no thread wake-up each. Its own operation's end therefore asks
// for no schedule pass; the runner takes that role, and hands it back to the scheduler when
// the first waiting operation is not ready or after kRunLimit operations. While a runner
// looks for work, addOperation() leaves new operations to it; a runner busy with an
// operation is never counted on, so one that blocks holds up no other.
//
// The Impl outlives the OperationQueue object while operations run: the closures handed to
// dispatch hold it.

namespace ns {

namespace {

thread_local std::weak_ptr<OperationQueue> currentOperationQueue;
// The entry whose operation this thread is starting and whose end it will follow with the
// next waiting operation itself (see above); null otherwise.
thread_local const void* operationRunnerEntry = nullptr;
// The queue (OperationQueue::Impl) of that entry, held by the runner while it starts it.
thread_local void* operationRunnerQueue = nullptr;
// That entry, once its operation has finished, when the runner retires it itself (see
// Entry::operationFinished()).
thread_local const void* operationRunnerFinished = nullptr;

// The global queue of a quality of service, without a handle of its own to count.
const dispatch::Queue& globalQueue(QualityOfService qos) {
  static const auto* queues = new std::array<dispatch::Queue, 5>{
      dispatch::Queue::global(dispatch::QoS::UserInteractive), dispatch::Queue::global(dispatch::QoS::UserInitiated),
      dispatch::Queue::global(dispatch::QoS::Default), dispatch::Queue::global(dispatch::QoS::Utility),
      dispatch::Queue::global(dispatch::QoS::Background)};
  return (*queues)[static_cast<std::size_t>(detail::toDispatch(qos))];
}

// What "let the queue decide" means: plenty, while bounding the work handed to dispatch.
constexpr long kDefaultWidth = 64;
// Operations one worker runs back to back before it lets other work of its queue in.
constexpr std::size_t kRunLimit = 256;
// How long a runner that found nothing waiting spins for more (see lingerForOperations()):
// about what waking a worker for the next one costs.
constexpr auto kLinger = std::chrono::microseconds(5);
// At most this many runners of a queue linger at once: with two, an operation added while
// one runs what it found is still taken without waking a worker.
constexpr std::size_t kLingerers = 2;
// Operations closer together than this make a stream worth lingering for.
constexpr auto kStreamGap = std::chrono::microseconds(100);

struct Entry;

// A doubly linked list threaded through the entries by their links of type `L`.
template <class L>
struct EntryList {
  Entry* head = nullptr;
  Entry* tail = nullptr;
  std::size_t size = 0;
  bool empty() const { return size == 0; }
  void pushBack(Entry* e);
  void erase(Entry* e);
};

struct Links {
  Entry* prev = nullptr;
  Entry* next = nullptr;
};
struct InEntries : Links {};
struct InPending : Links {};

struct Entry final : InEntries, InPending, detail::OperationQueueEntry {
  // Alive as long as the entry: held by `owned`, or carrying the entry itself (a block added
  // as such, see QueuedBlockOperation).
  Operation* operation = nullptr;
  std::shared_ptr<Operation> owned;
  std::weak_ptr<OperationQueue::Impl> queue;
  void operationReadinessChanged() override;
  void operationFinished() override;
  long priority = 0;
  // A block added as such, ready when added and with no readiness notice since: a runner may
  // claim it without asking isReady() (outside the queue's lock) first.
  std::atomic<bool> knownReady{false};
  // A block added as such: its start() returns as soon as its operation has finished.
  bool isQueuedBlock = false;
  // Guarded by the queue's mutex.
  bool started = false;
  bool retired = false;
  // Being retired by a caller that tells observers of the count: nobody else retires it
  // (nor announces the change a second time).
  bool retiring = false;
  std::shared_ptr<Entry> hold;  // while in Impl::entries
};

template <class L>
void EntryList<L>::pushBack(Entry* e) {
  L& links = *e;
  links.prev = tail;
  links.next = nullptr;
  if (tail)
    static_cast<L&>(*tail).next = e;
  else
    head = e;
  tail = e;
  ++size;
}

template <class L>
void EntryList<L>::erase(Entry* e) {
  L& links = *e;
  if (links.prev)
    static_cast<L&>(*links.prev).next = links.next;
  else
    head = links.next;
  if (links.next)
    static_cast<L&>(*links.next).prev = links.prev;
  else
    tail = links.prev;
  links.prev = links.next = nullptr;
  --size;
}

template <class L>
Entry* nextIn(Entry* e) {
  return static_cast<L&>(*e).next;
}

}  // namespace

struct OperationQueue::Impl : std::enable_shared_from_this<OperationQueue::Impl> {
  mutable dispatch::Mutex mutex;
  dispatch::CondVar emptyCondition;
  std::size_t emptyWaiters GUARDED_BY(mutex) = 0;  // in waitUntilAllOperationsAreFinished()
  EntryList<InEntries> entries GUARDED_BY(mutex);  // every operation not yet finished, in the order added
  // Not yet started, by priority. Buckets stay when they empty: the next operation of that
  // priority (usually the same few) then needs no new one.
  std::map<long, EntryList<InPending>, std::greater<long>> pending GUARDED_BY(mutex);
  std::size_t waiting GUARDED_BY(mutex) = 0;    // entries in `pending`
  std::size_t searching GUARDED_BY(mutex) = 0;  // runners in takeNext()
  std::atomic<std::size_t> added{0};            // operations ever added, for lingering runners
  // When a runner last found nothing waiting, and `added` then (inStream()).
  std::atomic<std::size_t> emptyAtAdds{0};
  std::atomic<std::chrono::steady_clock::rep> emptyAtTime{0};
  std::atomic<bool> streaming{false};  // what that look found
  // Written under `mutex`; read without it by maxConcurrentOperationCount(), which URL
  // sessions ask on every delivery.
  std::atomic<long> maxConcurrent{DefaultMaxConcurrentOperationCount};
  bool suspended GUARDED_BY(mutex) = false;
  std::string name GUARDED_BY(mutex);
  QualityOfService qos GUARDED_BY(mutex) = QualityOfService::Default;
  dispatch::Queue underlying;
  bool isMain = false;
  std::size_t running GUARDED_BY(mutex) = 0;
  std::size_t runningHere GUARDED_BY(mutex) = 0;  // blocks of runIfIdle() and startIfIdle(), counted in `running`
  std::weak_ptr<OperationQueue> owner;
  // The owner's observation count, read on every retire without locking `owner` (whose
  // count every runner of the queue would otherwise pass around).
  std::shared_ptr<const std::atomic<std::size_t>> ownerObservations;
  dispatch::Queue scheduler = dispatch::Queue::serial("ns.OperationQueue.scheduler");
  // Held while operations are queued, so a queue nobody keeps still runs what it was given.
  std::shared_ptr<Impl> keepAlive GUARDED_BY(mutex);
  std::atomic<bool> schedulePending{false};

  ~Impl() {
    // Entries hold themselves only while queued, and the queue keeps itself alive while any
    // are; should one be left, it is let go of here, outside the lock.
    std::vector<std::shared_ptr<Entry>> left;
    {
      dispatch::MutexLock guard(mutex);
      for (Entry* e = entries.head; e; e = nextIn<InEntries>(e)) left.push_back(std::move(e->hold));
    }
  }

  long width() const REQUIRES(mutex) {
    const long max = maxConcurrent.load(std::memory_order_relaxed);
    return isMain ? 1 : (max < 0 ? kDefaultWidth : max);
  }

  // The count's change notices go to the queue's observers; with none (the usual case) the
  // pair is skipped, so the caller asks once and passes the answer to both.
  bool countObserved() const {
    if (ownerObservations->load(std::memory_order_acquire) == 0) return false;
    auto queue = owner.lock();
    return queue && queue->hasObservers();
  }
  void countWillChange(bool observed) {
    if (!observed) return;
    if (auto queue = owner.lock()) queue->willChangeValueForKey("operationCount");
  }
  void countDidChange(bool observed) {
    if (!observed) return;
    if (auto queue = owner.lock()) queue->didChangeValueForKey("operationCount");
  }

  // Takes an idle queue for a block of runIfIdle() or startIfIdle(), as a running operation.
  bool claimIfIdle(QualityOfService& qosOut) {
    dispatch::MutexLock guard(mutex);
    if (isMain || underlying || suspended || running != 0 || waiting != 0 || width() <= 0) return false;
    ++running;
    ++runningHere;
    qosOut = qos;
    return true;
  }

  void releaseClaim() {
    bool more;
    {
      dispatch::MutexLock guard(mutex);
      --running;
      --runningHere;
      more = waiting != 0;
      if (emptyWaiters != 0 && entries.empty() && runningHere == 0) emptyCondition.notifyAll();
    }
    if (more) requestSchedule();
  }

  void requestSchedule() {
    if (schedulePending.exchange(true)) return;
    scheduler.async([self = shared_from_this()] {
      self->schedulePending.store(false);
      self->schedule();
    });
  }

  void schedule() {
    // Not-ready entries at the front that this pass has already asked.
    std::size_t skip = 0;
    for (;;) {
      std::vector<std::shared_ptr<Entry>> batch;
      {
        dispatch::MutexLock guard(mutex);
        if (suspended || static_cast<long>(running) >= width()) return;
        const auto want = static_cast<std::size_t>(width() - static_cast<long>(running)) * 2 + 16;
        std::size_t seen = 0;
        for (auto& [priority, list] : pending) {
          for (Entry* e = list.head; e; e = nextIn<InPending>(e)) {
            if (seen++ < skip) continue;
            batch.push_back(e->hold);
            if (batch.size() >= want) break;
          }
          if (batch.size() >= want) break;
        }
      }
      if (batch.empty()) return;
      for (auto& entry : batch) {
        if (!entry->operation->isReady()) {
          ++skip;
          continue;
        }
        {
          dispatch::MutexLock guard(mutex);
          if (suspended || static_cast<long>(running) >= width()) return;
          if (entry->started || entry->retired) continue;
          entry->started = true;
          ++running;
          unpend(*entry);
        }
        launch(entry);
      }
    }
  }

  void unpend(Entry& entry) REQUIRES(mutex) {
    auto bucket = pending.find(entry.priority);
    if (bucket == pending.end()) return;
    bucket->second.erase(&entry);
    --waiting;
  }

  // Where the entry's operation starts, copied to `target`; returns the process-wide handle of
  // that queue when it is a global one (a runner may go on there), else null.
  const dispatch::Queue* targetFor(const Entry& entry, dispatch::Queue& target) REQUIRES(mutex) {
    if (isMain) {
      target = dispatch::Queue::main();
      return nullptr;
    }
    if (underlying) {
      target = underlying;
      return nullptr;
    }
    auto opQos = entry.operation->qualityOfService();
    const dispatch::Queue& global = globalQueue(opQos != QualityOfService::Default ? opQos : qos);
    target = global;
    return &global;
  }

  void launch(std::shared_ptr<Entry> entry) {
    dispatch::Queue target;
    const dispatch::Queue* here;
    {
      dispatch::MutexLock guard(mutex);
      here = targetFor(*entry, target);
    }
    post(std::move(entry), target, here);
  }

  void post(std::shared_ptr<Entry> entry, const dispatch::Queue& target, const dispatch::Queue* here) {
    target.async([self = shared_from_this(), entry = std::move(entry), here] { self->run(entry, here); });
  }

  // Starts the entry's operation on this thread; with `here` (the global queue this thread
  // serves), then the waiting operations bound for it, while they are ready and fit.
  void run(std::shared_ptr<Entry> entry, const dispatch::Queue* here) {
    auto previous = currentOperationQueue;
    currentOperationQueue = owner;
    for (std::size_t ran = 1;; ++ran) {
      const void* outerRunner = operationRunnerEntry;
      void* outerQueue = operationRunnerQueue;
      const void* outerFinished = std::exchange(operationRunnerFinished, nullptr);
      operationRunnerEntry = here ? entry.get() : nullptr;
      operationRunnerQueue = this;
      try {
        entry->operation->start();
      } catch (...) {
        exceptionEscaped("ns::OperationQueue", "an operation");
      }
      const bool finished = std::exchange(operationRunnerFinished, outerFinished) == entry.get();
      operationRunnerEntry = outerRunner;
      operationRunnerQueue = outerQueue;
      if (!here) break;
      entry = takeNext(*here, ran >= kRunLimit, finished ? entry.get() : nullptr);
      if (!entry) break;
    }
    currentOperationQueue = previous;
  }

  // Whether operations are coming in as a stream: some arrived since a runner last found the
  // queue empty, and that was a moment ago (with none since, that look's answer holds).
  // Lingering after a lone operation would only burn the processor.
  bool inStream() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto adds = added.load(std::memory_order_relaxed);
    const auto lastAdds = emptyAtAdds.exchange(adds, std::memory_order_relaxed);
    const auto lastTime = emptyAtTime.exchange(now, std::memory_order_relaxed);
    if (now - lastTime < std::chrono::nanoseconds(kStreamGap).count() && adds == lastAdds)
      return streaming.load(std::memory_order_relaxed);
    const bool verdict = adds != lastAdds && now - lastTime < std::chrono::nanoseconds(kStreamGap).count();
    streaming.store(verdict, std::memory_order_relaxed);
    return verdict;
  }

  // Waits a moment for the next operation of a stream: the runner is searching meanwhile, so
  // addOperation() leaves it the operation instead of handing it to a worker to be woken.
  void lingerForOperations() {
    const auto seen = added.load(std::memory_order_relaxed);
    dispatch::spinFor(kLinger, [&] { return added.load(std::memory_order_relaxed) != seen; });
  }

  // After a runner's operation: claims the first waiting operation, if it is ready and fits,
  // and returns it when it is bound for `here` (else launches it and looks again). Hands
  // the rest to the scheduler when the first is not ready or the runner has done its share.
  //
  // While it looks (`searching`), addOperation() leaves new operations to it. Having found
  // one, it stops looking; should more be waiting with nobody else looking, the scheduler
  // gets them, so an operation that runs long (or blocks) holds up no other.
  //
  // `finished`, when set, is the runner's own operation, finished and not yet retired: it is
  // retired in the first turn of the lock (one turn per operation while the stream lasts).
  std::shared_ptr<Entry> takeNext(const dispatch::Queue& here, bool yield, Entry* finished) {
    bool lingered = yield;
    bool counted = false;  // in `searching`
    Retired retired;       // let go of outside the lock
    if (finished && countObserved()) {
      retire(finished);
      finished = nullptr;
    }
    for (;;) {
      std::shared_ptr<Entry> head;
      {
        dispatch::MutexLock guard(mutex);
        if (finished) retireLocked(*std::exchange(finished, nullptr), retired);
        if (!counted) ++searching;
        counted = true;
        if (suspended || static_cast<long>(running) >= width()) {
          --searching;
          return nullptr;
        }
        if (waiting == 0 && !lingered && searching <= kLingerers) {
          lingered = true;
          guard.unlock();
          if (inStream()) lingerForOperations();
          guard.lock();
        }
        if (waiting == 0) {
          --searching;
          return nullptr;
        }
        if (!yield)
          for (auto& [priority, list] : pending)
            if (!list.empty()) {
              head = list.head->hold;
              break;
            }
        if (!head) --searching;
        // Ready for certain: claimed in this same turn of the lock.
        if (head && head->knownReady.load(std::memory_order_relaxed) && !head->started && !head->retired) {
          head->started = true;
          ++running;
          unpend(*head);
          --searching;
          counted = false;
          dispatch::Queue target;
          const dispatch::Queue* to = targetFor(*head, target);
          const bool more = waiting != 0 && searching == 0;
          if (to == &here && !more) return head;
          guard.unlock();
          if (more) requestSchedule();
          if (to == &here) return head;
          post(std::move(head), target, to);
          continue;
        }
      }
      if (head && !head->operation->isReady()) {
        dispatch::MutexLock guard(mutex);
        --searching;
        head = nullptr;
      }
      if (!head) {
        requestSchedule();
        return nullptr;
      }
      dispatch::Queue target;
      const dispatch::Queue* to;
      bool more;
      {
        dispatch::MutexLock guard(mutex);
        if (suspended || static_cast<long>(running) >= width()) {
          --searching;
          return nullptr;
        }
        if (head->started || head->retired) continue;
        head->started = true;
        ++running;
        unpend(*head);
        --searching;
        counted = false;
        to = targetFor(*head, target);
        more = waiting != 0 && searching == 0;
      }
      if (more) requestSchedule();
      if (to == &here) return head;
      post(std::move(head), target, to);
    }
  }

  // What retiring an entry lets go of, outside the lock.
  struct Retired {
    std::shared_ptr<Impl> released;
    std::shared_ptr<Entry> hold;
  };

  // Takes a finished entry out of the queue, its room and its hold with it.
  void remove(Entry& entry, std::shared_ptr<Entry>& hold) REQUIRES(mutex) {
    entry.retired = true;
    entries.erase(&entry);
    hold = std::move(entry.hold);
    if (entry.started)
      --running;
    else
      unpend(entry);
  }

  // Retires an entry whose operation has finished, for a caller that has checked there are
  // no observers of the count to tell: one turn of the lock, the caller's.
  void retireLocked(Entry& entry, Retired& out) REQUIRES(mutex) {
    if (entry.retired || entry.retiring) return;
    remove(entry, out.hold);
    if (entries.empty()) {
      out.released = std::move(keepAlive);
      if (emptyWaiters != 0) emptyCondition.notifyAll();
    }
  }

  void retire(Entry* entry) {
    std::shared_ptr<Impl> released;
    std::shared_ptr<Entry> hold;  // let go of outside the lock
    // Observers hear the count change before waiters for an empty queue wake; without any
    // (the usual case) it all takes one turn of the lock.
    const bool observed = countObserved();
    if (observed) {
      {
        dispatch::MutexLock guard(mutex);
        if (entry->retired || entry->retiring) return;
        entry->retiring = true;
      }
      countWillChange(observed);
    }
    bool empty;
    bool more;
    {
      dispatch::MutexLock guard(mutex);
      if (!entry->retired && (observed || !entry->retiring)) {
        remove(*entry, hold);
      } else if (!observed) {
        return;
      }
      empty = entries.empty();
      if (empty) released = std::move(keepAlive);
      more = waiting != 0;
      if (!observed && empty && emptyWaiters != 0) emptyCondition.notifyAll();
    }
    if (observed) {
      countDidChange(observed);
      dispatch::MutexLock guard(mutex);
      if (empty && emptyWaiters != 0) emptyCondition.notifyAll();
      more = waiting != 0;
    }
    // Only operations still waiting can start in the room this one leaves; the worker that
    // ran this one looks for them itself.
    if (more && entry != operationRunnerEntry) requestSchedule();
  }
};

namespace {

void Entry::operationReadinessChanged() {
  knownReady.store(false, std::memory_order_relaxed);
  if (auto impl = queue.lock()) impl->requestSchedule();
}

void Entry::operationFinished() {
  // The runner starting this entry's operation holds its queue: no need to lock the weak
  // handle, whose count every runner of the queue would otherwise pass around.
  if (operationRunnerEntry == this) {
    if (!operation->isFinished()) return;
    // A queued block's start() returns right after this notice: the runner retires it then,
    // in the turn of the lock that looks for its next operation. Any other operation may
    // go on in start() (and wait for room in the queue), so it is retired now.
    if (isQueuedBlock)
      operationRunnerFinished = this;
    else
      static_cast<OperationQueue::Impl*>(operationRunnerQueue)->retire(this);
    return;
  }
  auto impl = queue.lock();
  if (impl && operation->isFinished()) impl->retire(this);
}

}  // namespace

OperationQueue::OperationQueue() : OperationQueue(false) {}

OperationQueue::OperationQueue(bool isMain) : impl_(std::make_shared<Impl>()) {
  impl_->isMain = isMain;
  impl_->ownerObservations = observationCount();
  if (isMain) {
    impl_->name = "NSOperationQueue Main Queue";
    impl_->maxConcurrent = 1;
  } else {
    char buf[48];
    std::snprintf(buf, sizeof buf, "NSOperationQueue %p", static_cast<const void*>(this));
    impl_->name = buf;
  }
}

OperationQueue::~OperationQueue() = default;

std::shared_ptr<OperationQueue> OperationQueue::mainQueue() {
  static auto* main = [] {
    auto* queue = new std::shared_ptr<OperationQueue>(new OperationQueue(true));
    (*queue)->impl_->owner = *queue;
    return queue;
  }();
  return *main;
}

std::shared_ptr<OperationQueue> OperationQueue::currentQueue() {
  if (auto queue = currentOperationQueue.lock()) return queue;
  if (dispatch::isMainThread()) return mainQueue();
  return nullptr;
}

void OperationQueue::addOperation(const std::shared_ptr<Operation>& operation) {
  if (!operation) return;
  if (operation->isExecuting())
    throw Exception(InvalidArgumentException,
                    "*** -[NSOperationQueue addOperation:]: operation is executing and cannot be enqueued");
  if (operation->isFinished())
    throw Exception(InvalidArgumentException,
                    "*** -[NSOperationQueue addOperation:]: operation is finished and cannot be enqueued");
  if (!operation->enterQueue())
    throw Exception(InvalidArgumentException,
                    "*** -[NSOperationQueue addOperation:]: operation is already enqueued on a queue");
  auto entry = std::make_shared<Entry>();
  entry->operation = operation.get();
  entry->owned = operation;
  enqueue(entry, *operation);
}

void OperationQueue::enqueue(const std::shared_ptr<detail::OperationQueueEntry>& queueEntry, Operation& op) {
  auto entry = std::static_pointer_cast<Entry>(queueEntry);
  Operation* const operation = &op;
  entry->queue = impl_;
  // The caller holds this queue, so its observers are asked directly.
  const bool observed = hasObservers();
  if (observed) willChangeValueForKey("operationCount");
  entry->priority = static_cast<long>(operation->queuePriority());
  // A ready operation with nothing waiting before it (and no runner looking for work) starts
  // at once: the trip through the scheduler would only add latency (completion handlers of
  // URL loads go this way). Otherwise it waits; a full or suspended queue needs no pass now,
  // as the end of a running operation or resuming brings one. An operation not ready now
  // gets a pass once its entry is in place, so a change meanwhile is not missed.
  const bool ready = operation->isReady();
  bool launch = false;
  bool schedule = false;
  dispatch::Queue target;
  const dispatch::Queue* here = nullptr;
  {
    dispatch::MutexLock guard(impl_->mutex);
    // Set once; a queue not held by a shared_ptr has no owner to set (writing the empty one
    // again would race with the readers on the queue's threads).
    if (impl_->owner.expired() && !weak_from_this().expired()) impl_->owner = weak_from_this();
    entry->hold = entry;
    impl_->entries.pushBack(entry.get());
    if (!impl_->keepAlive) impl_->keepAlive = impl_;
    impl_->added.fetch_add(1, std::memory_order_relaxed);
    const bool room = !impl_->suspended && static_cast<long>(impl_->running) < impl_->width();
    if (ready && room && impl_->waiting == 0 && impl_->searching == 0) {
      entry->started = true;
      ++impl_->running;
      launch = true;
      here = impl_->targetFor(*entry, target);
    } else {
      impl_->pending[entry->priority].pushBack(entry.get());
      ++impl_->waiting;
      schedule = !ready || (room && impl_->searching == 0);
    }
  }
  if (observed) didChangeValueForKey("operationCount");
  // In place in the lists: from here the operation tells the entry of its changes.
  operation->setQueueEntry(queueEntry);
  // It may have finished on its own before the entry was in place.
  if (operation->isFinished()) {
    impl_->retire(entry.get());
    return;
  }
  if (launch)
    impl_->post(std::move(entry), target, here);
  else if (schedule)
    impl_->requestSchedule();
}

namespace {

// The storage of queued blocks, kept for reuse. A stream's blocks are made on the thread that
// adds them and let go of on the workers; handed back to the allocator, each burst would grow
// the heap (page faults on the adding thread) and each lull shrink it again, with every free
// taking the allocating thread's arena lock. Freed slots go on one shared stack instead (a
// push each); a thread that needs one takes the whole stack at once into a list of its own,
// so taking is free of atomics. At most kCapacity slots are kept, counting those in lists.
class BlockSlots {
public:
  static constexpr std::size_t kSlotSize = 512;
  static constexpr std::size_t kCapacity = 4096;

  static void* allocate(std::size_t bytes) {
    if (!kEnabled || bytes > kSlotSize) return ::operator new(bytes);
    Local& local = local_;
    if (!local.head) {
      // Slots taken from the previous list leave the count now, in one step.
      if (local.taken) shared().count.fetch_sub(std::exchange(local.taken, 0), std::memory_order_relaxed);
      local.head = shared().head.exchange(nullptr, std::memory_order_acquire);
      if (!local.head) return ::operator new(kSlotSize);
    }
    Slot* slot = local.head;
    local.head = slot->next;
    ++local.taken;
    return slot;
  }

  static void deallocate(void* p, std::size_t bytes) {
    if (!kEnabled || bytes > kSlotSize) return ::operator delete(p);
    Shared& all = shared();
    if (all.count.load(std::memory_order_relaxed) >= kCapacity) return ::operator delete(p);
    all.count.fetch_add(1, std::memory_order_relaxed);
    auto* slot = static_cast<Slot*>(p);
    slot->next = all.head.load(std::memory_order_relaxed);
    while (!all.head.compare_exchange_weak(slot->next, slot, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

private:
  // Address checking would not see a slot used after its block is gone: it keeps none.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kEnabled = false;
#elif defined(__has_feature)
  static constexpr bool kEnabled = !__has_feature(address_sanitizer);
#else
  static constexpr bool kEnabled = true;
#endif
  struct Slot {
    Slot* next;
  };
  struct Shared {
    std::atomic<Slot*> head{nullptr};
    std::atomic<std::size_t> count{0};
  };
  // Never destroyed: workers may free blocks while static destructors run.
  static Shared& shared() {
    static auto* all = new Shared;
    return *all;
  }
  struct Local {
    Slot* head = nullptr;
    std::size_t taken = 0;  // slots used since the list was filled, still in the count
    ~Local() {
      std::size_t freed = 0;
      while (head) {
        ::operator delete(std::exchange(head, head->next));
        ++freed;
      }
      if (freed + taken) shared().count.fetch_sub(freed + std::exchange(taken, 0), std::memory_order_relaxed);
    }
  };
  static thread_local Local local_;
};

thread_local BlockSlots::Local BlockSlots::local_;

template <class T>
struct BlockSlotAllocator {
  using value_type = T;
  BlockSlotAllocator() = default;
  template <class U>
  BlockSlotAllocator(const BlockSlotAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(BlockSlots::allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { BlockSlots::deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const BlockSlotAllocator<U>&) const {
    return true;
  }
};

// A block operation made by addOperation(block), with the queue's entry for it in place: one
// allocation for both. Nobody else has it before it is in the queue.
class QueuedBlockOperation final : public BlockOperation {
public:
  explicit QueuedBlockOperation(std::function<void()> block) : BlockOperation(std::move(block)) {}
  Entry entry;
};
static_assert(alignof(QueuedBlockOperation) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

}  // namespace

void OperationQueue::addOperation(std::function<void()> block) {
  auto operation =
      std::allocate_shared<QueuedBlockOperation>(BlockSlotAllocator<QueuedBlockOperation>(), std::move(block));
  operation->enterQueue();
  operation->entry.operation = operation.get();
  // Made here, without dependencies: nobody else can have changed its readiness yet.
  operation->entry.knownReady.store(true, std::memory_order_relaxed);
  operation->entry.isQueuedBlock = true;
  enqueue(std::shared_ptr<Entry>(operation, &operation->entry), *operation);
}

bool OperationQueue::runIfIdle(const std::function<void()>& block) {
  QualityOfService qos;
  if (!impl_->claimIfIdle(qos)) return false;
  auto previous = currentOperationQueue;
  currentOperationQueue = weak_from_this();
  try {
    globalQueue(qos).runHere(block);
  } catch (...) {
    exceptionEscaped("ns::OperationQueue", "an operation");
  }
  currentOperationQueue = previous;
  impl_->releaseClaim();
  return true;
}

bool OperationQueue::startIfIdle(std::function<void()> block) {
  QualityOfService qos;
  if (!impl_->claimIfIdle(qos)) return false;
  globalQueue(qos).async([impl = impl_, queue = weak_from_this(), block = std::move(block)] {
    auto previous = currentOperationQueue;
    currentOperationQueue = queue;
    try {
      block();
    } catch (...) {
      exceptionEscaped("ns::OperationQueue", "an operation");
    }
    currentOperationQueue = previous;
    impl->releaseClaim();
  });
  return true;
}

void OperationQueue::addOperations(const std::vector<std::shared_ptr<Operation>>& operations, bool waitUntilFinished) {
  for (const auto& operation : operations) addOperation(operation);
  if (waitUntilFinished)
    for (const auto& operation : operations)
      if (operation) operation->waitUntilFinished();
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  dispatch::MutexLock guard(impl_->mutex);
  std::vector<std::shared_ptr<Operation>> out;
  out.reserve(impl_->entries.size);
  for (Entry* e = impl_->entries.head; e; e = nextIn<InEntries>(e)) out.push_back(e->operation->shared_from_this());
  return out;
}

std::size_t OperationQueue::operationCount() const {
  dispatch::MutexLock guard(impl_->mutex);
  return impl_->entries.size;
}

long OperationQueue::maxConcurrentOperationCount() const {
  return impl_->maxConcurrent.load(std::memory_order_relaxed);
}

void OperationQueue::setMaxConcurrentOperationCount(long count) {
  if (count < DefaultMaxConcurrentOperationCount)
    throw Exception(InvalidArgumentException,
                    "*** -[NSOperationQueue setMaxConcurrentOperationCount:]: count is negative");
  {
    dispatch::MutexLock guard(impl_->mutex);
    if (impl_->isMain) return;
    impl_->maxConcurrent = count;
    // Nothing waiting, nothing to start: what is added later schedules itself (a queue set
    // up before its first operation would otherwise wake a worker for nothing).
    if (impl_->waiting == 0) return;
  }
  impl_->requestSchedule();
}

bool OperationQueue::isSuspended() const {
  dispatch::MutexLock guard(impl_->mutex);
  return impl_->suspended;
}

void OperationQueue::setSuspended(bool suspended) {
  bool waiting;
  {
    dispatch::MutexLock guard(impl_->mutex);
    impl_->suspended = suspended;
    waiting = impl_->waiting > 0;
  }
  if (!suspended && waiting) impl_->requestSchedule();
}

std::string OperationQueue::name() const {
  dispatch::MutexLock guard(impl_->mutex);
  return impl_->name;
}

void OperationQueue::setName(std::string name) {
  dispatch::MutexLock guard(impl_->mutex);
  impl_->name = std::move(name);
}

QualityOfService OperationQueue::qualityOfService() const {
  dispatch::MutexLock guard(impl_->mutex);
  return impl_->qos;
}

void OperationQueue::setQualityOfService(QualityOfService qos) {
  dispatch::MutexLock guard(impl_->mutex);
  impl_->qos = qos;
}

dispatch::Queue OperationQueue::underlyingQueue() const {
  dispatch::MutexLock guard(impl_->mutex);
  return impl_->underlying;
}

void OperationQueue::setUnderlyingQueue(dispatch::Queue queue) {
  dispatch::MutexLock guard(impl_->mutex);
  if (impl_->isMain)
    throw Exception(InvalidArgumentException, "The main operation queue's underlying queue cannot be changed");
  impl_->underlying = std::move(queue);
}

void OperationQueue::cancelAllOperations() {
  for (const auto& operation : operations()) operation->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  if (impl_->isMain && dispatch::isMainThread()) {
    dispatch::MutexLock guard(impl_->mutex);
    if (!impl_->entries.empty())
      throw Exception(InternalInconsistencyException,
                      "Waiting on the main thread for the main operation queue can never finish");
    return;
  }
  // The waiting operation is itself one of the entries: the wait could never end.
  if (currentOperationQueue.lock().get() == this)
    throw Exception(InternalInconsistencyException, "Waiting from an operation for its own queue can never finish");
  dispatch::MutexLock lock(impl_->mutex);
  ++impl_->emptyWaiters;
  impl_->emptyCondition.wait(
      lock, [&]() REQUIRES(impl_->mutex) { return impl_->entries.empty() && impl_->runningHere == 0; });
  --impl_->emptyWaiters;
}

Value OperationQueue::valueForKey(const std::string& key) const {
  if (key == "operationCount") return Value(operationCount());
  if (key == "maxConcurrentOperationCount") return Value(maxConcurrentOperationCount());
  if (key == "isSuspended") return Value(isSuspended());
  if (key == "name") return Value(name());
  return Value();
}

}  // namespace ns
