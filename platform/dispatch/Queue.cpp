// Queues.
//
// Invariants:
//  - A root queue (main or global) has no target. Every other queue has one, and hands its
//    work to it: a serial queue posts one drain job at a time (busy_ is true from the moment
//    the drain is posted, or a sync takes the queue, until the queue is found empty), so its
//    items run one after another inside its target; a concurrent queue posts each item as its
//    own job, holding items back behind a barrier (running_ / barrierActive_). A busy serial
//    queue holds a reference to itself (self_), and every posted concurrent job holds one,
//    so a queue outlives its last handle until its work is done.
//  - A sync caller waits for its turn as an Item carrying a SyncWaiter; whoever would have
//    run that item grants it instead, handing over the queue (serial), the barrier or a
//    reader slot (concurrent). The caller then runs its closure inline and releases.
//  - While a thread runs an item, a Frame for the queue is on its frame stack; frames of a
//    queue's targets are below it (parent links). Held queues and the current queue are
//    read from the frames only, never from queue state, so no lock is needed for either.

#include "dispatch/Queue.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "dispatch/Check.h"
#include "dispatch/Internal.h"
#include "dispatch/LastAct.h"
#include "dispatch/Mutex.h"
#include "dispatch/PlatformThread.h"
#include "dispatch/Source.h"
#include "dispatch/Uncaught.h"

namespace dispatch {
namespace detail {

// The pool's side of asyncAsLastAct (Pool.cpp).
bool poolWorkerRunningJob();
void poolNextSubmitIsLastAct(bool lastAct);
bool poolHandOffOwed();
void poolReleaseHandOff();
bool poolHasWaitingJobs();

namespace {

// The set kept by a drain, let go of however the drain ends.
class DrainKeepsSet {
public:
  DrainKeepsSet() = default;
  ~DrainKeepsSet() {
    if (keeps_) reactorKeepSetEnd();
  }
  DrainKeepsSet(const DrainKeepsSet&) = delete;
  DrainKeepsSet& operator=(const DrainKeepsSet&) = delete;
  // Only the drain that is the worker's job itself: a drain nested in another item ends
  // with that item, and a reactor thread's drain keeps the set already.
  void begin(const Frame* parent) {
    if (parent && parent->queue->root == Root::Global && !parent->outer && poolWorkerRunningJob())
      keeps_ = reactorKeepSetBegin();
  }

private:
  bool keeps_ = false;
};

// The priority-style labels that log formatters recognise as the shared system queues; the
// two interactive classes share the high-priority queue's label.
const char* const kGlobalLabels[] = {
    "com.apple.root.high-priority", "com.apple.root.high-priority",       "com.apple.root.default-priority",
    "com.apple.root.low-priority",  "com.apple.root.background-priority",
};

QoS normalQoS(QoS q) { return q == QoS::Unspecified ? QoS::Default : q; }

// Main queue state: the items themselves live here, drained by drainMainQueue().
struct MainState {
  Mutex m;
  Fifo<Task> items GUARDED_BY(m);
  std::shared_ptr<std::function<void()>> wakeup GUARDED_BY(m);
  // The group a drain takes at a time, kept with its room; the main thread's only.
  std::vector<Task> group;
};

MainState& mainState() {
  static MainState* s = new MainState();
  return *s;
}

thread_local bool tlsDrainingMain = false;

}  // namespace

void itemThrew(QueueImpl* q) noexcept {
  exceptionEscaped("dispatch", ("a work item on queue \"" + q->label + "\"").c_str());
}

Frame*& currentFrame() {
  static thread_local Frame* top = nullptr;
  return top;
}

FrameScope::FrameScope(QueueImpl* q, bool exclusive) : saved_(currentFrame()) {
  if (q->root != Root::None) {
    frame_ = Frame{q, exclusive, nullptr, saved_};
  } else {
    frame_ = Frame{q, exclusive, saved_, nullptr};
  }
  currentFrame() = &frame_;
}

void SyncWaiter::grant() {
  // Notify under the lock: the waiter owns this object and may destroy it as soon as it
  // sees `granted`.
  MutexLock lock(m);
  granted = true;
  cv.notifyOne();
}

void SyncWaiter::wait() {
  BlockingScope blocking;
  MutexLock lock(m);
  cv.wait(lock, [this]() REQUIRES(m) { return granted; });
}

QueueImpl::QueueImpl(std::string l, Queue::Kind k, QoS q, Root r)
    : label(std::move(l)), kind(k), qos(q), root(r), linger_(kDrainLinger) {}

std::shared_ptr<QueueImpl> QueueImpl::target() {
  ItemLockGuard lock(m_);
  return target_;
}

void QueueImpl::setTarget(std::shared_ptr<QueueImpl> t) {
  ItemLockGuard lock(m_);
  target_ = std::move(t);
}

void QueueImpl::postToTarget(Task&& job) {
  std::shared_ptr<QueueImpl> t;
  {
    ItemLockGuard lock(m_);
    t = target_;
  }
  t->submit(std::move(job), false);
}

void QueueImpl::submit(Task&& fn, bool barrier) {
  switch (root) {
    case Root::Global:
      poolSubmit(qos, this, std::move(fn));
      return;
    case Root::Main: {
      auto& s = mainState();
      std::shared_ptr<std::function<void()>> wakeup;
      {
        MutexLock lock(s.m);
        // Work already pending has woken the loop, which looks again after each drain.
        if (s.items.empty()) wakeup = s.wakeup;
        s.items.emplace_back(std::move(fn));
      }
      if (wakeup) (*wakeup)();
      return;
    }
    case Root::None:
      break;
  }

  if (serial()) {
    // Where the submitter runs, for the drain (lingerForItems), at every item: a submitter
    // that keeps the queue busy moves between processors meanwhile. Read outside the lock.
    const int cpu = currentProcessor();
    std::shared_ptr<QueueImpl> target;
    // A running drain may take the item as soon as m_ is let go of, and the item may drop the
    // last handle (the caller's own): the queue then ends with that drain, before the hints.
    std::shared_ptr<QueueImpl> keep;
    {
      ItemLockGuard lock(m_);
      items_.emplace_back(nullptr, false, std::move(fn));
      if (!busy_) {
        busy_ = true;
        self_ = shared_from_this();
        target = target_;
      } else {
        keep = self_;
      }
      DCHECK(self_ != nullptr);  // a busy serial queue holds itself
    }
    // Hints for a lingering drain, written after m_ is let go of and only when they change,
    // since the drain reads their line. A stale one only ends a linger early or skips one: the
    // items themselves are looked for under m_.
    if (submitCpu_.load(std::memory_order_relaxed) != cpu) submitCpu_.store(cpu, std::memory_order_relaxed);
    if (!hasItems_.load(std::memory_order_relaxed)) hasItems_.store(true, std::memory_order_relaxed);
    if (target) target->submit([this] { drain(); }, false);
    return;
  }

  std::vector<Task> post;
  std::vector<SyncWaiter*> grants;
  {
    ItemLockGuard lock(m_);
    items_.emplace_back(nullptr, barrier, std::move(fn));
    pumpLocked(post, grants);
  }
  for (auto* w : grants) w->grant();
  for (auto& job : post) postToTarget(std::move(job));
}

void QueueImpl::drain() {
  FrameScope frame(this, true);
  std::size_t ran = 0;
  std::size_t groups = 0;
  std::size_t ranInAll = 0;
  DrainKeepsSet keepsSet;
  std::size_t lastGroup = 0;
  for (;;) {
    if (taken_.empty()) {
      std::shared_ptr<QueueImpl> last;
      if (!hasItems_.load(std::memory_order_relaxed)) {
        lingerForItems(groups >= 2);
      } else if (groups >= 2 && lastGroup < kDrainSmallGroup) {
        pauseForGroup();
      }
      ItemLockGuard lock(m_);
      DCHECK(busy_ && self_ != nullptr);  // the drain owns the queue until it finds it empty
      if (items_.empty()) {
        // The late hint of an item taken already: the drain looks again rather than hand the
        // next item to a new drain.
        if (hasItems_.load(std::memory_order_relaxed)) {
          hasItems_.store(false, std::memory_order_relaxed);
          continue;
        }
        busy_ = false;
        last = std::move(self_);  // may be the last reference: touch nothing after this
        return;
      }
      // Everything waiting, in one swap: the submitting thread waits on the lock for a few
      // pointer moves, not for the items to be moved one by one.
      taken_.swap(items_);
      hasItems_.store(false, std::memory_order_relaxed);
      lastGroup = taken_.size();
      ++groups;
      noteWorkerProgress();
    }
    if (ran >= kDrainLimit) {
      noteWorkerProgress();
      // Let other work on the target in (busy_ stays set). A drain on a pool worker with no
      // other job waiting would only hand itself to another worker, at a wake-up's cost.
      const Frame* outer = currentFrame()->parent;
      if (!outer || outer->queue->root != Root::Global || poolHasWaitingJobs()) break;
      ran = 0;
    }
    if (SyncWaiter* waiter = taken_.front().waiter) {
      // A sync caller takes the queue over, and with it what is left of taken_; it posts the
      // next drain when it releases.
      taken_.pop_front();
      waiter->grant();
      return;
    }
    // An item before this one left a job for its worker to take after the drain: the drain
    // goes on, so another worker takes it.
    if (poolHandOffOwed()) poolReleaseHandOff();
    if (++ranInAll == kKeepSetAfterItems) keepsSet.begin(currentFrame()->parent);
    reactorPollBetweenItems();
    runItem(taken_.front().fn, this);
    taken_.pop_front();  // what it captured goes now, in order
    ++ran;
  }
  postToTarget([this] { drain(); });
}

void QueueImpl::pauseForGroup() {
  // The next items came while the last few ran: a thread submitting in a loop. Taken at once
  // they are a few more, and the queue's lock passes between the two threads for every few
  // (the submitter's unlock waits for the line a drain spinning on the lock took). Only a
  // pool worker's drain away from the submitter's processor waits for it to run ahead.
  if (!poolWorkerRunningJob() || !schedulingAids()) return;
  const Frame* outer = currentFrame()->parent;
  if (outer && outer->queue->root == Root::None) return;
  if (onProcessor(submitCpu_.load(std::memory_order_relaxed))) return;
  const auto resume = std::chrono::steady_clock::now() + kDrainGroupPause;
  while (std::chrono::steady_clock::now() < resume) {
    for (int j = 0; j < 8; ++j) cpuRelax();
  }
}

void QueueImpl::lingerForItems(bool stream) {
  // Only a pool worker's drain: the main thread has its run loop to get back to, and a
  // reactor thread that ran the drain waits for the stream's next event itself.
  if (!poolWorkerRunningJob() || !schedulingAids()) return;
  // A queue drained inside another serial queue's item would hold that queue as well, whose
  // own items (a source's next event, another queue's drain) cannot run meanwhile: only the
  // outermost drain waits.
  const Frame* outer = currentFrame()->parent;
  if (outer && outer->queue->root == Root::None) return;
  // The submitter's last processor is this one: nothing comes while this thread spins. (Not
  // given back with a yield: the submitter may be blocked elsewhere, and on a core shared
  // with other programs a yield hands it to them for their whole slices.)
  if (onProcessor(submitCpu_.load(std::memory_order_relaxed))) return;
  if (!stream) return;
  const auto budget = linger_.take();
  if (budget.count() == 0) return;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + budget;
  auto looked = start;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (hasItems_.load(std::memory_order_relaxed)) {
        linger_.spun(budget, true);
        // Items this close together come from a thread submitting in a loop: taking each as
        // it comes would pass the queue's lock and cache line between the two threads once an
        // item. A moment's pause lets the submitter run ahead and leaves a group to take.
        const auto now = std::chrono::steady_clock::now();
        if (now - start < kDrainStreamGap) {
          const auto resume = now + kDrainGroupPause;
          while (std::chrono::steady_clock::now() < resume) {
            for (int j = 0; j < 8; ++j) cpuRelax();
          }
        }
        return;
      }
      cpuRelax();
    }
    // A spin that lost its processor between two looks at the clock gives up, and so do the
    // lingers after it: the submitter is likely waiting for a processor too.
    const auto now = std::chrono::steady_clock::now();
    if (now - looked >= kSpinDescheduled) {
      linger_.preempted();
      return;
    }
    if (now >= until) {
      linger_.spun(budget, false);
      return;
    }
    looked = now;
    // While the reactor leaves descriptor events to the workers, this one takes them too: the
    // next event of this queue's own socket then comes back to this drain as an item.
    if (reactorPollersOnly() && reactorPollOnce()) looked = std::chrono::steady_clock::now();
  }
}

void QueueImpl::pumpLocked(std::vector<Task>& post, std::vector<SyncWaiter*>& grants) {
  // A barrier runs alone: no reader slot is held while it does.
  DCHECK(!barrierActive_ || running_ == 0);
  while (!items_.empty()) {
    Item& head = items_.front();
    if (head.barrier) {
      if (barrierActive_ || running_ > 0) return;
      barrierActive_ = true;
    } else {
      if (barrierActive_) return;
      ++running_;
    }
    Item item = std::move(head);
    items_.pop_front();
    if (item.waiter) {
      grants.push_back(item.waiter);
    } else {
      post.push_back([self = shared_from_this(), fn = std::move(item.fn), barrier = item.barrier]() mutable {
        {
          FrameScope frame(self.get(), barrier);
          runItem(fn, self.get());
        }
        self->concurrentDone(barrier);
      });
    }
    if (item.barrier) return;
  }
}

void QueueImpl::concurrentDone(bool barrier) {
  std::vector<Task> post;
  std::vector<SyncWaiter*> grants;
  {
    ItemLockGuard lock(m_);
    if (barrier) {
      DCHECK(barrierActive_ && running_ == 0);
      barrierActive_ = false;
    } else {
      DCHECK(running_ > 0 && !barrierActive_);
      --running_;
    }
    pumpLocked(post, grants);
  }
  for (auto* w : grants) w->grant();
  for (auto& job : post) postToTarget(std::move(job));
}

void QueueImpl::acquire(bool barrier, bool reentrant) {
  SyncWaiter waiter;
  {
    ItemLockGuard lock(m_);
    if (serial()) {
      if (!busy_) {
        busy_ = true;
        self_ = shared_from_this();
        return;
      }
    } else if (barrier) {
      if (items_.empty() && !barrierActive_ && running_ == 0) {
        barrierActive_ = true;
        return;
      }
    } else if (reentrant || (items_.empty() && !barrierActive_)) {
      ++running_;
      return;
    }
    items_.emplace_back(&waiter, barrier, nullptr);
    hasItems_.store(true, std::memory_order_relaxed);
  }
  waiter.wait();
}

bool QueueImpl::tryAcquire() {
  ItemLockGuard lock(m_);
  if (serial()) {
    if (busy_) return false;
    busy_ = true;
    self_ = shared_from_this();
    return true;
  }
  // Behind a waiting barrier (or sync) the item would have to wait.
  if (barrierActive_ || !items_.empty()) return false;
  ++running_;
  return true;
}

void QueueImpl::release(bool barrier) {
  if (!serial()) {
    concurrentDone(barrier);
    return;
  }
  SyncWaiter* next = nullptr;
  bool schedule = false;
  std::shared_ptr<QueueImpl> last;
  if (!taken_.empty()) {
    // The drain that granted this caller the queue had taken these already: they come first.
    if (taken_.front().waiter) {
      next = taken_.front().waiter;
      taken_.pop_front();
    } else {
      schedule = true;
    }
  } else {
    ItemLockGuard lock(m_);
    if (items_.empty()) {
      busy_ = false;
      last = std::move(self_);
    } else if (items_.front().waiter) {
      next = items_.front().waiter;
      items_.pop_front();
    } else {
      schedule = true;
    }
  }
  if (next) next->grant();
  if (schedule) postToTarget([this] { drain(); });
}

bool QueueImpl::runInTargetTurn(void (*call)(void*), void* fn) {
  if (root != Root::None || !serial()) return false;
  const Frame* current = currentFrame();
  if (!current || !current->exclusive) return false;
  {
    ItemLockGuard lock(m_);
    if (busy_ || target_.get() != current->queue) return false;
    busy_ = true;
    self_ = shared_from_this();
  }
  {
    FrameScope frame(this, true);
    auto first = [call, fn] { call(fn); };
    runItem(first, this);
    if (hasItems_.load(std::memory_order_relaxed)) {
      {
        ItemLockGuard lock(m_);
        taken_.swap(items_);
        hasItems_.store(false, std::memory_order_relaxed);
      }
      // A sync caller waiting among them gets the queue from release(), with the rest.
      while (!taken_.empty() && !taken_.front().waiter) {
        runItem(taken_.front().fn, this);
        taken_.pop_front();
      }
    }
  }
  release(false);
  return true;
}

void QueueImpl::setSpecific(const void* key, void* value) {
  MutexLock lock(specificsMutex_);
  if (value) {
    specifics_[key] = value;
  } else {
    specifics_.erase(key);
  }
  hasSpecifics_.store(!specifics_.empty(), std::memory_order_release);
}

void* QueueImpl::getSpecific(const void* key) {
  // Most queues, the roots among them, carry no keys: every lookup of the current queue's
  // value walks through them, from every thread, and would contend for their lock.
  if (!hasSpecifics_.load(std::memory_order_acquire)) return nullptr;
  MutexLock lock(specificsMutex_);
  auto it = specifics_.find(key);
  if (it != specifics_.end()) return it->second;
  return nullptr;
}

std::shared_ptr<QueueImpl> mainRoot() {
  static auto* q = new std::shared_ptr<QueueImpl>(
      std::make_shared<QueueImpl>("com.apple.main-thread", Queue::Kind::Serial, QoS::UserInteractive, Root::Main));
  return *q;
}

std::shared_ptr<QueueImpl> globalRoot(QoS qos) {
  static auto* roots = [] {
    auto* r = new std::vector<std::shared_ptr<QueueImpl>>();
    for (int i = 0; i < 5; ++i) {
      r->push_back(
          std::make_shared<QueueImpl>(kGlobalLabels[i], Queue::Kind::Concurrent, static_cast<QoS>(i), Root::Global));
    }
    return r;
  }();
  return (*roots)[static_cast<std::size_t>(normalQoS(qos))];
}

namespace {

// Whether the calling thread holds q, and how.
enum class Hold { None, Shared, Exclusive };

Hold heldByCaller(const QueueImpl* q) {
  Hold h = Hold::None;
  for (Frame* f = currentFrame(); f; f = f->parent ? f->parent : f->outer) {
    if (f->queue == q) {
      if (f->exclusive) return Hold::Exclusive;
      h = Hold::Shared;
    }
  }
  if (h == Hold::None && q->root == Root::Main && isMainThread()) return Hold::Exclusive;
  return h;
}

void syncImpl(const std::shared_ptr<QueueImpl>& q, const std::function<void()>& fn, bool barrier) {
  bool exclusiveHere = q->serial() || (barrier && q->root == Root::None);
  std::vector<std::shared_ptr<QueueImpl>> chain;
  for (auto cur = q; cur; cur = cur->target()) chain.push_back(cur);

  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto* c = chain[i].get();
    if (c->root == Root::Global) continue;
    Hold h = heldByCaller(c);
    bool needExclusive = c->serial() || (i == 0 && exclusiveHere);
    if (h == Hold::Exclusive || (h == Hold::Shared && needExclusive)) {
      throw DeadlockError("dispatch: sync onto queue \"" + q->label + "\" from code already running on " +
                          (c == q.get() ? std::string("it") : "its target \"" + c->label + "\"") + " can never return");
    }
  }

  if (chain.back()->root == Root::Main) {
    // Main-thread work runs on the main thread; the caller waits for it.
    SyncWaiter done;
    std::exception_ptr error;
    q->submit(
        [&] {
          try {
            fn();
          } catch (...) {
            error = std::current_exception();
          }
          done.grant();
        },
        barrier);
    done.wait();
    if (error) std::rethrow_exception(error);
    return;
  }

  // Take every queue of the chain, from the queue itself towards the root.
  std::size_t taken = 0;
  struct Releaser {
    std::vector<std::shared_ptr<QueueImpl>>& chain;
    std::size_t& taken;
    bool barrier;
    ~Releaser() {
      while (taken > 0) {
        --taken;
        auto& c = chain[taken];
        if (c->root == Root::None) c->release(taken == 0 && barrier);
      }
    }
  } releaser{chain, taken, barrier};
  for (auto& c : chain) {
    if (c->root == Root::None) {
      bool b = (&c == &chain.front()) && barrier;
      c->acquire(b, !b && !c->serial() && heldByCaller(c.get()) == Hold::Shared);
    }
    ++taken;
  }

  std::vector<Frame> frames(chain.size());
  Frame* saved = currentFrame();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    bool last = i + 1 == chain.size();
    bool excl = chain[i]->serial() || (i == 0 && exclusiveHere);
    frames[i] = Frame{chain[i].get(), excl, last ? nullptr : &frames[i + 1], last ? saved : nullptr};
  }
  currentFrame() = &frames[0];
  struct Restore {
    Frame* saved;
    ~Restore() { currentFrame() = saved; }
  } restore{saved};
  fn();
}

}  // namespace
}  // namespace detail

using detail::QueueImpl;
using detail::Root;

Queue::Queue(std::string label, Kind kind, QoS qos, Queue target)
    : impl_(std::make_shared<QueueImpl>(std::move(label), kind, qos, Root::None)) {
  if (target) {
    setTarget(target);
  } else {
    impl_->setTarget(detail::globalRoot(qos));
  }
}

Queue Queue::serial(std::string label, QoS qos) { return Queue(std::move(label), Kind::Serial, qos); }
Queue Queue::concurrent(std::string label, QoS qos) { return Queue(std::move(label), Kind::Concurrent, qos); }
Queue Queue::main() { return Queue(detail::mainRoot()); }
Queue Queue::global(QoS qos) { return Queue(detail::globalRoot(qos)); }

Queue Queue::globalForPriority(long priority) {
  if (priority >= 2) return global(QoS::UserInitiated);
  if (priority < -2) return global(QoS::Background);
  if (priority == -2) return global(QoS::Utility);
  return global(QoS::Default);
}

const std::vector<std::string>& Queue::globalLabels() {
  static const auto& labels =
      *new std::vector<std::string>(std::begin(detail::kGlobalLabels), std::end(detail::kGlobalLabels));
  return labels;
}

QueueImpl& Queue::impl() const {
  if (!impl_) throw std::logic_error("dispatch: use of a null queue");
  return *impl_;
}

const std::string& Queue::label() const { return impl().label; }
Queue::Kind Queue::kind() const { return impl().kind; }
QoS Queue::qos() const { return impl().qos; }
bool Queue::isMain() const { return impl().root == Root::Main; }
bool Queue::isGlobal() const { return impl().root == Root::Global; }

void Queue::setTarget(const Queue& target) const {
  auto& self = impl();
  if (self.root != Root::None) throw std::logic_error("dispatch: the main and global queues have no settable target");
  if (!target) {
    self.setTarget(detail::globalRoot(self.qos));
    return;
  }
  for (auto cur = target.impl_; cur; cur = cur->target()) {
    if (cur.get() == &self) {
      throw std::logic_error("dispatch: targeting queue \"" + target.label() + "\" from \"" + self.label +
                             "\" would make a cycle");
    }
  }
  self.setTarget(target.impl_);
}

Queue Queue::target() const {
  auto t = impl().target();
  return t ? Queue(t) : Queue();
}

void Queue::async(Task&& fn) const { impl().submit(std::move(fn), false); }

void Queue::sync(const std::function<void()>& fn) const {
  impl();
  detail::syncImpl(impl_, fn, false);
}

void Queue::runHere(const std::function<void()>& fn) const {
  auto& q = impl();
  if (q.root != Root::Global) throw std::logic_error("dispatch: runHere() is for the global queues");
  detail::FrameScope frame(&q, false);
  fn();
}

bool Queue::runHereIfIdle(const std::function<void()>& fn) const {
  std::vector<std::shared_ptr<QueueImpl>> chain;
  for (auto cur = impl_; cur; cur = cur->target()) chain.push_back(cur);
  if (chain.back()->root == Root::Main) return false;
  // A queue of the chain that the caller holds already: the item would run inside its own
  // queue's work, as no async() item does.
  for (auto& c : chain)
    if (c->root == Root::None && detail::heldByCaller(c.get()) != detail::Hold::None) return false;
  std::size_t taken = 0;
  struct Releaser {
    std::vector<std::shared_ptr<QueueImpl>>& chain;
    std::size_t& taken;
    ~Releaser() {
      while (taken > 0) {
        --taken;
        if (chain[taken]->root == Root::None) chain[taken]->release(false);
      }
    }
  } releaser{chain, taken};
  for (auto& c : chain) {
    if (c->root == Root::None && !c->tryAcquire()) return false;
    ++taken;
  }
  std::vector<detail::Frame> frames(chain.size());
  detail::Frame* saved = detail::currentFrame();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const bool last = i + 1 == chain.size();
    frames[i] =
        detail::Frame{chain[i].get(), chain[i]->serial(), last ? nullptr : &frames[i + 1], last ? saved : nullptr};
  }
  detail::currentFrame() = &frames[0];
  struct Restore {
    detail::Frame* saved;
    ~Restore() { detail::currentFrame() = saved; }
  } restore{saved};
  detail::runItem(fn, chain.front().get());
  return true;
}

bool Queue::runInTargetTurnIfIdle(void (*call)(void*), void* fn) const { return impl().runInTargetTurn(call, fn); }

void asyncAsLastAct(const Queue& queue, Task&& fn) {
  // Only where the worker's job ends with the calling item: not inside a sync() or a drain
  // of a queue it entered from another item. A serial drain that goes on after the item
  // hands the job to another worker then (QueueImpl::drain).
  bool lastAct = false;
  if (detail::poolWorkerRunningJob()) {
    const detail::Frame* f = detail::currentFrame();
    while (f && f->parent) f = f->parent;
    lastAct = f && f->queue->root == Root::Global && !f->outer;
  }
  detail::poolNextSubmitIsLastAct(lastAct);
  struct Reset {
    ~Reset() { detail::poolNextSubmitIsLastAct(false); }
  } reset;
  queue.async(std::move(fn));
}

void asyncAsLastAct(const Group& group, const Queue& queue, Task&& fn) {
  if (!queue) throw std::logic_error("dispatch::asyncAsLastAct: null queue");
  group.enter();
  asyncAsLastAct(queue, [group, fn = std::move(fn)]() mutable {
    struct Leave {
      const Group& g;
      ~Leave() { g.leave(); }
    } leave{group};
    fn();
  });
}

void Queue::asyncBarrier(Task&& fn) const {
  auto& q = impl();
  q.submit(std::move(fn), q.root == Root::None);
}

void Queue::syncBarrier(const std::function<void()>& fn) const {
  auto& q = impl();
  detail::syncImpl(impl_, fn, q.root == Root::None);
}

void Queue::after(double seconds, Task fn) const { after(toDuration(seconds), std::move(fn)); }

void Queue::after(Clock::duration delay, Task fn) const { afterTime(Time::fromNow(delay), std::move(fn)); }

void Queue::afterTime(Time when, Task fn) const {
  auto q = impl_;
  impl();
  if (when.isForever()) return;
  auto deadline = when.resolve();
  if (deadline <= Clock::now()) {
    // Behind the timers due before it, which the reactor may not have handed on yet.
    detail::timersFireDueThen(deadline, [&] { q->submit(std::move(fn), false); });
    return;
  }
  auto shared = std::make_shared<Task>(std::move(fn));
  detail::timerAdd(
      deadline, Source::kNoRepeat, [q, shared](std::uint64_t) { q->submit(std::move(*shared), false); }, true);
}

void Queue::setSpecific(const void* key, void* value) const { impl().setSpecific(key, value); }
void* Queue::getSpecific(const void* key) const { return impl().getSpecific(key); }

void* Queue::getCurrentSpecific(const void* key) {
  auto* f = detail::currentFrame();
  if (!f) return isMainThread() ? detail::mainRoot()->getSpecific(key) : nullptr;
  for (; f; f = f->parent) {
    if (void* v = f->queue->getSpecific(key)) return v;
  }
  return nullptr;
}

Queue Queue::current() {
  auto* f = detail::currentFrame();
  if (!f) return isMainThread() ? main() : Queue();
  return Queue(f->queue->shared_from_this());
}

std::string Queue::currentLabel() {
  auto* f = detail::currentFrame();
  if (!f) return isMainThread() ? detail::mainRoot()->label : std::string();
  return f->queue->label;
}

bool Queue::isCurrent() const { return detail::heldByCaller(&impl()) != detail::Hold::None; }

void after(double seconds, const Queue& queue, Task fn) { queue.after(seconds, std::move(fn)); }
void after(Clock::duration delay, const Queue& queue, Task fn) { queue.after(delay, std::move(fn)); }

void apply(std::size_t n, const Queue& queue, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  if (queue.isSerial()) {
    queue.sync([&] {
      for (std::size_t i = 0; i < n; ++i) fn(i);
    });
    return;
  }
  struct State {
    std::function<void(std::size_t)> fn;
    std::size_t n;
    std::atomic<std::size_t> next{0};
    Mutex m;
    CondVar cv;
    std::size_t done GUARDED_BY(m) = 0;
    void work() {
      std::size_t mine = 0;
      for (std::size_t i; (i = next.fetch_add(1)) < n; ++mine) {
        try {
          fn(i);
        } catch (...) {
          exceptionEscaped("dispatch", "an apply iteration");
        }
      }
      if (mine > 0) {
        MutexLock lock(m);
        done += mine;
        if (done == n) cv.notifyAll();
      }
    }
  };
  auto state = std::make_shared<State>();
  state->fn = fn;
  state->n = n;
  const unsigned cores = usableCores();
  std::size_t helpers = std::min<std::size_t>(n - 1, cores < 2 ? 1 : cores - 1);
  for (std::size_t i = 0; i < helpers; ++i) queue.async([state] { state->work(); });
  queue.sync([&] { state->work(); });
  detail::BlockingScope blocking;
  MutexLock lock(state->m);
  state->cv.wait(lock, [&]() REQUIRES(state->m) { return state->done == state->n; });
}

void setMainQueueWakeup(std::function<void()> wakeup) {
  auto& s = detail::mainState();
  std::shared_ptr<std::function<void()>> w;
  if (wakeup) w = std::make_shared<std::function<void()>>(std::move(wakeup));
  bool pending;
  {
    MutexLock lock(s.m);
    s.wakeup = w;
    pending = !s.items.empty();
  }
  if (w && pending) (*w)();
}

std::size_t drainMainQueue() {
  if (!isMainThread()) throw std::logic_error("dispatch: the main queue drains only on the main thread");
  if (detail::tlsDrainingMain) return 0;
  auto& s = detail::mainState();
  auto root = detail::mainRoot();
  std::size_t n;
  {
    MutexLock lock(s.m);
    n = s.items.size();
  }
  detail::tlsDrainingMain = true;
  struct Reset {
    ~Reset() { detail::tlsDrainingMain = false; }
  } reset;
  std::size_t ran = 0;
  // Items are taken a group at a time: one lock per group, not per item.
  std::vector<Task>& group = s.group;
  while (ran < n) {
    {
      MutexLock lock(s.m);
      const std::size_t take = std::min({n - ran, s.items.size(), detail::kMainDrainGrab});
      if (take == 0) break;
      for (std::size_t i = 0; i < take; ++i) {
        group.push_back(std::move(s.items.front()));
        s.items.pop_front();
      }
    }
    detail::FrameScope frame(root.get(), true);
    for (auto& fn : group) {
      detail::runItem(fn, root.get());
      fn = nullptr;  // what it captured goes now, in order
      ++ran;
    }
    group.clear();
  }
  return ran;
}

bool mainQueueHasWork() {
  auto& s = detail::mainState();
  MutexLock lock(s.m);
  return !s.items.empty();
}

bool isMainThread() {
  static thread_local const bool main = ::syscall(SYS_gettid) == ::getpid();
  return main;
}

}  // namespace dispatch
