/*
 * Drives an operation from waiting through ready and executing to finished, with dependencies,
 * cancellation, waiting and a completion block, and adds an operation that runs a list of blocks.
 * Each state change is a willChangeState(), a store to the flag and a didChangeState(); the last
 * of these carries the effects on waiters, dependants and the queue's entry. Dependencies are held
 * strongly and dependants weakly, so the two lists form no ownership cycle. Less common data sits
 * in extras, which is made on demand, and getters treat its absence as empty.
 */
#include "ns/Operation.h"

#include <algorithm>
#include <cstdio>

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "ns/Exception.h"

// State of the base class lives in Operation::State under its mutex. The mutex is never
// held while calling a virtual state getter or sending a change notice: subclasses send
// notices while holding locks of their own, and those notices reach this class (and the
// queues) directly, so holding ours across them would order the locks both ways.
//
// Every "isFinished" notice wakes waiters and runs the completion block once, whichever way
// (the default start(), or an asynchronous subclass) it comes, and tells the queue's entry.
// A dependency's "isFinished" notices become its dependants' "isReady" notices; every
// "isReady" notice tells the queue's entry. Observers hear them through KeyValueObserving,
// which an operation nobody observes is spared.

namespace ns {

namespace {

constexpr const char* kIsReady = "isReady";
constexpr const char* kIsExecuting = "isExecuting";
constexpr const char* kIsFinished = "isFinished";
constexpr const char* kIsCancelled = "isCancelled";

}  // namespace

dispatch::QoS detail::toDispatch(QualityOfService qos) {
  switch (qos) {
    case QualityOfService::UserInteractive:
      return dispatch::QoS::UserInteractive;
    case QualityOfService::UserInitiated:
      return dispatch::QoS::UserInitiated;
    case QualityOfService::Utility:
      return dispatch::QoS::Utility;
    case QualityOfService::Background:
      return dispatch::QoS::Background;
    case QualityOfService::Default:
      break;
  }
  return dispatch::QoS::Default;
}

enum class detail::OperationStateKey : unsigned char { Other, Ready, Executing, Finished, Cancelled };

namespace {

using StateKey = detail::OperationStateKey;

StateKey stateKeyOf(const std::string& key) {
  // A cheap filter before the comparisons: the shortest state key, "isReady", has seven
  // characters, so "name" is turned away by its size.
  if (key.size() < 7 || key[0] != 'i' || key[1] != 's') return StateKey::Other;
  if (key == kIsReady) return StateKey::Ready;
  if (key == kIsExecuting) return StateKey::Executing;
  if (key == kIsFinished) return StateKey::Finished;
  if (key == kIsCancelled) return StateKey::Cancelled;
  return StateKey::Other;
}

// State changes whose will-notice went to no observer (the operation had none), on this
// thread: their did-notice goes to none either, as observers that came in between must not
// hear of a change begun before them.
thread_local std::vector<std::pair<const void*, StateKey>> unobservedChanges;

}  // namespace

// Returns strong references so that callers can notify the dependants after the mutex is released.
// When entryOut is given, the queue's entry is read under the same lock.
std::vector<std::shared_ptr<Operation>> Operation::State::liveDependants(
    std::shared_ptr<detail::OperationQueueEntry>* entryOut) {
  std::vector<std::shared_ptr<Operation>> out;
  // The atomic flag spares the lock for operations that never had a dependant; a caller wanting
  // the entry needs the lock regardless.
  if (!entryOut && !mayHaveDependants.load()) return out;
  dispatch::MutexLock guard(mutex);
  if (entryOut) *entryOut = queueEntry.lock();
  if (!extras) return out;
  for (const auto& weak : extras->dependants)
    if (auto d = weak.lock()) out.push_back(std::move(d));
  return out;
}

std::shared_ptr<detail::OperationQueueEntry> Operation::State::entry() {
  dispatch::MutexLock guard(mutex);
  return queueEntry.lock();
}

Operation::Operation() = default;

Operation::~Operation() {
  // The list is swapped out under the mutex and released after it, since dropping a last reference
  // runs another operation's destructor.
  std::vector<std::shared_ptr<Operation>> dependencies;
  {
    dispatch::MutexLock guard(state_.mutex);
    if (state_.extras) dependencies.swap(state_.extras->dependencies);
  }
  for (const auto& d : dependencies) {
    dispatch::MutexLock guard(d->state_.mutex);
    // This operation's own weak reference has expired by now, so clearing expired entries removes
    // it too.
    if (d->state_.extras)
      std::erase_if(d->state_.extras->dependants, [](const std::weak_ptr<Operation>& w) { return w.expired(); });
  }
}

// Sends the four state keys down the same path as the internal changes, so a subclass announcing
// "isFinished" by string also wakes waiters and dependants.
void Operation::willChangeValueForKey(const std::string& key) {
  const StateKey which = stateKeyOf(key);
  if (which == StateKey::Other)
    KeyValueObserving::willChangeValueForKey(key);
  else
    willChangeState(which, key.c_str());
}

void Operation::didChangeValueForKey(const std::string& key) {
  const StateKey which = stateKeyOf(key);
  if (which == StateKey::Other)
    KeyValueObserving::didChangeValueForKey(key);
  else
    didChangeState(which, key.c_str());
}

void Operation::willChangeState(StateKey which, const char* key) {
  if (hasObservers())
    KeyValueObserving::willChangeValueForKey(key);
  else
    unobservedChanges.emplace_back(this, which);
  // A finish may alter the dependants' readiness, so their change opens here and closes in
  // didChangeState().
  if (which == StateKey::Finished)
    for (const auto& d : state_.liveDependants()) d->willChangeState(StateKey::Ready, kIsReady);
}

void Operation::didChangeState(StateKey which, const char* key) {
  bool observed = true;
  auto& pending = unobservedChanges;
  // Searched from the newest entry back, so that nested changes of the same key pair with the
  // innermost will-notice.
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    if (it->first == this && it->second == which) {
      // A reverse iterator's base() points one past its element, so stepping on first gives the
      // forward iterator to the element itself.
      pending.erase(std::next(it).base());
      observed = false;
      break;
    }
  }
  if (observed) KeyValueObserving::didChangeValueForKey(key);
  if (which == StateKey::Finished) {
    // Waiters and the completion block come first, then the dependants' readiness, and the queue's
    // entry last.
    stateDidChange();
    std::shared_ptr<detail::OperationQueueEntry> entry;
    for (const auto& d : state_.liveDependants(&entry)) d->didChangeState(StateKey::Ready, kIsReady);
    if (entry) entry->operationFinished();
  } else if (which == StateKey::Ready) {
    if (auto entry = state_.entry()) entry->operationReadinessChanged();
  }
}

// Does nothing unless the operation really reports finished, so a stray notice releases nobody.
// The getter is virtual and is asked before the mutex is taken.
void Operation::stateDidChange() {
  if (!isFinished()) return;
  std::function<void()> completion;
  QualityOfService qos = QualityOfService::Default;
  // Waiters make the extras before they wait, under the mutex, and look at finishSeen first.
  dispatch::CondVar* finished = nullptr;
  {
    dispatch::MutexLock guard(state_.mutex);
    // Set under the mutex that waiters hold while testing it, so a waiter cannot miss the wake-up
    // between its test and its sleep.
    state_.finishSeen = true;
    if (state_.extras) {
      finished = &state_.extras->finishedCondition;
      // The exchange lets one notice take the completion block, however many "isFinished" notices
      // arrive.
      if (!state_.completionDone.exchange(true)) {
        completion = std::move(state_.extras->completion);
        // A moved-from std::function has an unspecified value; the reset makes completionBlock()
        // return none from here on.
        state_.extras->completion = nullptr;
        qos = state_.qos.load(std::memory_order_relaxed);
      }
    } else {
      // Without extras there is no block to run. Marking it done keeps a repeated notice from
      // running one that is set later.
      state_.completionDone.store(true);
    }
  }
  if (finished) finished->notifyAll();
  // Runs asynchronously on a global queue at the operation's quality of service, not on the thread
  // that finished it.
  if (completion) dispatch::Queue::global(detail::toDispatch(qos)).async(std::move(completion));
}

void Operation::start() {
  if (isFinished() || isExecuting()) return;
  // A cancelled operation may start with unfinished dependencies, since all it does is go straight
  // to finished.
  if (!isCancelled() && !isReady())
    throw Exception(InvalidArgumentException, "*** -[NSOperation start]: receiver is not yet ready to execute");
  // Of several concurrent calls that got past the checks, one goes on and the rest return.
  if (state_.started.exchange(true)) return;
  // Finishing without running main() still releases waiters, dependants and the queue.
  if (isCancelled()) {
    willChangeState(StateKey::Finished, kIsFinished);
    state_.finished.store(true);
    didChangeState(StateKey::Finished, kIsFinished);
    return;
  }
  willChangeState(StateKey::Executing, kIsExecuting);
  state_.executing.store(true);
  didChangeState(StateKey::Executing, kIsExecuting);
  // A local guard, so the operation ends as finished whether main() returns or throws. The
  // executing notices nest inside the finished ones, and the effects of finishing come last, with
  // both flags already settled.
  struct Finish {
    Operation& op;
    ~Finish() {
      op.willChangeState(StateKey::Finished, kIsFinished);
      op.willChangeState(StateKey::Executing, kIsExecuting);
      // Finished first: whoever asks isExecuting() and then isFinished() sees one of them.
      op.state_.finished.store(true);
      op.state_.executing.store(false);
      op.didChangeState(StateKey::Executing, kIsExecuting);
      op.didChangeState(StateKey::Finished, kIsFinished);
    }
  } finish{*this};
  main();
}

void Operation::main() {}

// True for the first call only, which keeps an operation from being put in a queue twice.
bool Operation::enterQueue() { return !state_.enqueued.exchange(true); }

void Operation::setQueueEntry(std::weak_ptr<detail::OperationQueueEntry> entry) {
  dispatch::MutexLock guard(state_.mutex);
  state_.queueEntry = std::move(entry);
}

// Sets state and sends notices but interrupts nothing: a main() already running has to check
// isCancelled() itself.
void Operation::cancel() {
  if (state_.finished.load()) return;
  // A separate flag picks the one caller that goes on, so that cancelled can stay false until the
  // will-notices are out.
  if (state_.cancelRequested.exchange(true)) return;
  willChangeState(StateKey::Cancelled, kIsCancelled);
  // Readiness changes too: isReady() returns true for a cancelled operation whatever its
  // dependencies.
  willChangeState(StateKey::Ready, kIsReady);
  state_.cancelled.store(true);
  didChangeState(StateKey::Ready, kIsReady);
  didChangeState(StateKey::Cancelled, kIsCancelled);
}

bool Operation::isCancelled() const { return state_.cancelled.load(); }

bool Operation::isExecuting() const { return state_.executing.load(); }

bool Operation::isFinished() const { return state_.finished.load(); }

bool Operation::isReady() const {
  if (state_.cancelled.load() || !state_.mayHaveDependencies.load()) return true;
  std::vector<std::shared_ptr<Operation>> dependencies;
  {
    dispatch::MutexLock guard(state_.mutex);
    if (state_.cancelled.load() || !state_.extras || state_.extras->dependencies.empty()) return true;
    // Copied so that the dependencies' virtual isFinished() is called without the mutex held.
    dependencies = state_.extras->dependencies;
  }
  return std::all_of(dependencies.begin(), dependencies.end(), [](const auto& d) { return d->isFinished(); });
}

void Operation::addDependency(const std::shared_ptr<Operation>& operation) {
  if (!operation) return;
  {
    dispatch::MutexLock guard(state_.mutex);
    auto& deps = state_.more().dependencies;
    // Adding the same dependency twice is a no-op and sends no notices.
    if (std::find(deps.begin(), deps.end(), operation) != deps.end()) return;
  }
  willChangeState(StateKey::Ready, kIsReady);
  {
    // This operation is listed as a dependant before the dependency counts in its own list, so a
    // finish from then on reaches it. The two mutexes are taken one after the other, never
    // together, so opposite calls on two threads cannot deadlock.
    dispatch::MutexLock guard(operation->state_.mutex);
    auto& dependants = operation->state_.more().dependants;
    // Clearing expired entries on each addition keeps a long-lived operation's list from growing
    // without end.
    std::erase_if(dependants, [](const std::weak_ptr<Operation>& w) { return w.expired(); });
    // Needs this operation to be owned by a std::shared_ptr; otherwise the reference is empty and
    // no readiness notice arrives through it.
    dependants.push_back(weak_from_this());
    operation->state_.mayHaveDependants.store(true);
  }
  {
    dispatch::MutexLock guard(state_.mutex);
    state_.more().dependencies.push_back(operation);
    state_.mayHaveDependencies.store(true);
  }
  didChangeState(StateKey::Ready, kIsReady);
}

void Operation::removeDependency(const std::shared_ptr<Operation>& operation) {
  bool removed = false;
  {
    dispatch::MutexLock guard(state_.mutex);
    if (!state_.extras) return;
    auto& deps = state_.extras->dependencies;
    auto it = std::find(deps.begin(), deps.end(), operation);
    if (it == deps.end()) return;
  }
  willChangeState(StateKey::Ready, kIsReady);
  {
    dispatch::MutexLock guard(state_.mutex);
    auto& deps = state_.more().dependencies;
    // Searched again because the mutex was released for the notice, and another thread may have
    // changed the list meanwhile.
    auto it = std::find(deps.begin(), deps.end(), operation);
    if (it != deps.end()) {
      deps.erase(it);
      removed = true;
    }
  }
  if (removed) {
    // Compared by owner: taking hold of a dependant here could end it under the lock.
    const std::weak_ptr<Operation> self = weak_from_this();
    dispatch::MutexLock guard(operation->state_.mutex);
    std::erase_if(operation->state_.more().dependants, [&](const std::weak_ptr<Operation>& w) {
      return w.expired() || (!w.owner_before(self) && !self.owner_before(w));
    });
  }
  // Sent even if another thread removed it first, to close the will-notice above.
  didChangeState(StateKey::Ready, kIsReady);
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
  dispatch::MutexLock guard(state_.mutex);
  if (!state_.extras) return {};
  return state_.extras->dependencies;
}

std::function<void()> Operation::completionBlock() const {
  dispatch::MutexLock guard(state_.mutex);
  if (!state_.extras) return nullptr;
  return state_.extras->completion;
}

void Operation::setCompletionBlock(std::function<void()> block) {
  // Declared ahead of the guard so that the old block, and whatever it captured, is destroyed
  // after the mutex is released.
  std::function<void()> previous;
  dispatch::MutexLock guard(state_.mutex);
  // Clearing a block that was never set does not create the extras.
  if (!block && !state_.extras) return;
  auto& extras = state_.more();
  previous = std::move(extras.completion);
  extras.completion = std::move(block);
}

// Blocks the calling thread with no time limit, so main() must not wait on its own operation.
void Operation::waitUntilFinished() {
  if (isFinished()) return;
  dispatch::MutexLock lock(state_.mutex);
  // Creating the extras gives stateDidChange() a condition to notify. The wait tests finishSeen,
  // as the virtual isFinished() may not be called under the mutex; if it is already set, the wait
  // returns at once.
  auto& finished = state_.more().finishedCondition;
  finished.wait(lock, [&]() REQUIRES(state_.mutex) { return state_.finishSeen; });
}

// Relaxed ordering is enough, as the priority is a lone value that publishes no other data.
OperationQueuePriority Operation::queuePriority() const { return state_.priority.load(std::memory_order_relaxed); }

void Operation::setQueuePriority(OperationQueuePriority priority) {
  state_.priority.store(priority, std::memory_order_relaxed);
}

QualityOfService Operation::qualityOfService() const { return state_.qos.load(std::memory_order_relaxed); }

void Operation::setQualityOfService(QualityOfService qos) { state_.qos.store(qos, std::memory_order_relaxed); }

std::string Operation::name() const {
  dispatch::MutexLock guard(state_.mutex);
  if (!state_.extras) return {};
  return state_.extras->name;
}

void Operation::setName(std::string name) {
  dispatch::MutexLock guard(state_.mutex);
  if (name.empty() && !state_.extras) return;
  state_.more().name = std::move(name);
}

// Reads go through the virtual getters, so a subclass's own state shows here. An unknown key gives
// an empty Value, not an error.
Value Operation::valueForKey(const std::string& key) const {
  if (key == kIsReady) return Value(isReady());
  if (key == kIsExecuting) return Value(isExecuting());
  if (key == kIsFinished) return Value(isFinished());
  if (key == kIsCancelled) return Value(isCancelled());
  if (key == "isAsynchronous" || key == "isConcurrent") return Value(isAsynchronous());
  if (key == "name") return Value(name());
  if (key == "queuePriority") return Value(static_cast<long>(queuePriority()));
  return Value();
}

std::string Operation::description() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "<%s: %p>", className().c_str(), static_cast<const void*>(this));
  return buf;
}

BlockOperation::BlockOperation(std::function<void()> block) : first_(std::move(block)) {}

std::shared_ptr<BlockOperation> BlockOperation::create(std::function<void()> block) {
  return std::make_shared<BlockOperation>(std::move(block));
}

void BlockOperation::addExecutionBlock(std::function<void()> block) {
  // Checked before the null test, so even an empty block throws once the operation has started.
  if (isExecuting() || isFinished())
    throw Exception(InvalidArgumentException,
                    "*** -[NSBlockOperation addExecutionBlock:]: blocks cannot be added after the operation has "
                    "started executing or finished");
  if (!block) return;
  dispatch::MutexLock guard(blocksMutex_);
  // The first block has a slot of its own, so an operation with one block needs no list node.
  if (!first_)
    first_ = std::move(block);
  else
    more_.push_back(std::move(block));
}

// Returns copies in the order main() runs them.
std::vector<std::function<void()>> BlockOperation::executionBlocks() const {
  dispatch::MutexLock guard(blocksMutex_);
  std::vector<std::function<void()>> out;
  if (first_) out.push_back(first_);
  out.insert(out.end(), more_.begin(), more_.end());
  return out;
}

// Runs the blocks one after another on the calling thread: with A in the first slot and B and C in
// the list, the order is A, B, C. An exception from one skips the rest.
void BlockOperation::main() {
  const std::function<void()>* first;
  {
    dispatch::MutexLock guard(blocksMutex_);
    if (!first_) return;
    // The pointer stays good after unlocking because addExecutionBlock() writes this slot only
    // while it is empty.
    first = &first_;
  }
  (*first)();
  // The others run outside the lock, from where they lie: list nodes stay put while more
  // are added.
  std::list<std::function<void()>>::const_iterator it;
  {
    dispatch::MutexLock guard(blocksMutex_);
    if (more_.empty()) return;
    it = more_.begin();
  }
  for (;;) {
    (*it)();
    // Stepping on reads links that a concurrent push_back may change, so the mutex is held for
    // that and released before the next block runs.
    dispatch::MutexLock guard(blocksMutex_);
    if (++it == more_.end()) return;
  }
}

}  // namespace ns
