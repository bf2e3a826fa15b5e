#include "ns/Operation.h"

#include <algorithm>
#include <cstdio>

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "ns/Exception.h"

// State of the base class lives in Operation::State under its mutex. The mutex is never
// held while calling a virtual state getter or sending a change notice: subclasses send
// notices while holding locks of their own, and those notices reach this class (and the
// queues) through observers, so holding ours across them would order the locks both ways.
//
// Every operation observes its own "isFinished" to wake waiters and run the completion block
// once, whichever way (the default start(), or an asynchronous subclass) the notice comes.
// Each dependency is observed on "isFinished" with prior notices, which become this
// operation's "isReady" will/did notices.

namespace ns {

namespace {

dispatch::QoS toDispatch(QualityOfService qos) {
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

constexpr const char* kIsReady = "isReady";
constexpr const char* kIsExecuting = "isExecuting";
constexpr const char* kIsFinished = "isFinished";
constexpr const char* kIsCancelled = "isCancelled";

}  // namespace

struct Operation::State {
  mutable dispatch::Mutex mutex;
  dispatch::CondVar finishedCondition;
  bool executing GUARDED_BY(mutex) = false;
  bool finished GUARDED_BY(mutex) = false;
  bool cancelled GUARDED_BY(mutex) = false;
  bool finishSeen GUARDED_BY(mutex) = false;
  bool enqueued GUARDED_BY(mutex) = false;
  std::atomic<bool> started{false};
  std::atomic<bool> cancelRequested{false};
  std::atomic<bool> completionDone{false};
  std::vector<std::shared_ptr<Operation>> dependencies GUARDED_BY(mutex);
  std::vector<std::shared_ptr<KeyValueObservation>> dependencyObservations GUARDED_BY(mutex);
  std::function<void()> completion GUARDED_BY(mutex);
  OperationQueuePriority priority GUARDED_BY(mutex) = OperationQueuePriority::Normal;
  QualityOfService qos GUARDED_BY(mutex) = QualityOfService::Default;
  std::string name GUARDED_BY(mutex);
  std::shared_ptr<KeyValueObservation> selfObservation;
};

Operation::Operation() : state_(std::make_shared<State>()) {
  state_->selfObservation = addObserver(kIsFinished, KeyValueObservingOptions::None,
                                        [](KeyValueObserving& object, const std::string&, const KeyValueChange&) {
                                          static_cast<Operation&>(object).stateDidChange();
                                        });
}

Operation::~Operation() {
  for (auto& observation : state_->dependencyObservations) observation->invalidate();
}

void Operation::stateDidChange() {
  if (!isFinished()) return;
  {
    dispatch::MutexLock guard(state_->mutex);
    state_->finishSeen = true;
  }
  state_->finishedCondition.notifyAll();
  if (state_->completionDone.exchange(true)) return;
  std::function<void()> completion;
  QualityOfService qos;
  {
    dispatch::MutexLock guard(state_->mutex);
    completion = std::move(state_->completion);
    state_->completion = nullptr;
    qos = state_->qos;
  }
  if (completion) dispatch::Queue::global(toDispatch(qos)).async(std::move(completion));
}

void Operation::start() {
  if (isFinished() || isExecuting()) return;
  if (!isCancelled() && !isReady())
    throw Exception(InvalidArgumentException, "*** -[NSOperation start]: receiver is not yet ready to execute");
  if (state_->started.exchange(true)) return;
  if (isCancelled()) {
    changeValueForKey(kIsFinished, [&] {
      dispatch::MutexLock guard(state_->mutex);
      state_->finished = true;
    });
    return;
  }
  changeValueForKey(kIsExecuting, [&] {
    dispatch::MutexLock guard(state_->mutex);
    state_->executing = true;
  });
  struct Finish {
    Operation& op;
    ~Finish() {
      op.willChangeValueForKey(kIsFinished);
      op.willChangeValueForKey(kIsExecuting);
      {
        dispatch::MutexLock guard(op.state_->mutex);
        op.state_->executing = false;
        op.state_->finished = true;
      }
      op.didChangeValueForKey(kIsExecuting);
      op.didChangeValueForKey(kIsFinished);
    }
  } finish{*this};
  main();
}

void Operation::main() {}

bool Operation::enterQueue() {
  dispatch::MutexLock guard(state_->mutex);
  if (state_->enqueued) return false;
  state_->enqueued = true;
  return true;
}

void Operation::cancel() {
  {
    dispatch::MutexLock guard(state_->mutex);
    if (state_->finished) return;
  }
  if (state_->cancelRequested.exchange(true)) return;
  willChangeValueForKey(kIsCancelled);
  willChangeValueForKey(kIsReady);
  {
    dispatch::MutexLock guard(state_->mutex);
    state_->cancelled = true;
  }
  didChangeValueForKey(kIsReady);
  didChangeValueForKey(kIsCancelled);
}

bool Operation::isCancelled() const {
  dispatch::MutexLock guard(state_->mutex);
  return state_->cancelled;
}

bool Operation::isExecuting() const {
  dispatch::MutexLock guard(state_->mutex);
  return state_->executing;
}

bool Operation::isFinished() const {
  dispatch::MutexLock guard(state_->mutex);
  return state_->finished;
}

bool Operation::isReady() const {
  std::vector<std::shared_ptr<Operation>> dependencies;
  {
    dispatch::MutexLock guard(state_->mutex);
    if (state_->cancelled) return true;
    dependencies = state_->dependencies;
  }
  return std::all_of(dependencies.begin(), dependencies.end(), [](const auto& d) { return d->isFinished(); });
}

void Operation::dependencyWillChange() { willChangeValueForKey(kIsReady); }

void Operation::dependencyDidChange() { didChangeValueForKey(kIsReady); }

void Operation::addDependency(const std::shared_ptr<Operation>& operation) {
  if (!operation) return;
  {
    dispatch::MutexLock guard(state_->mutex);
    if (std::find(state_->dependencies.begin(), state_->dependencies.end(), operation) != state_->dependencies.end())
      return;
  }
  willChangeValueForKey(kIsReady);
  std::weak_ptr<Operation> weakSelf = weak_from_this();
  auto observation =
      operation->addObserver(kIsFinished, KeyValueObservingOptions::Prior,
                             [weakSelf](KeyValueObserving&, const std::string&, const KeyValueChange& change) {
                               if (auto self = weakSelf.lock()) {
                                 if (change.isPrior)
                                   self->dependencyWillChange();
                                 else
                                   self->dependencyDidChange();
                               }
                             });
  {
    dispatch::MutexLock guard(state_->mutex);
    state_->dependencies.push_back(operation);
    state_->dependencyObservations.push_back(std::move(observation));
  }
  didChangeValueForKey(kIsReady);
}

void Operation::removeDependency(const std::shared_ptr<Operation>& operation) {
  std::shared_ptr<KeyValueObservation> observation;
  {
    dispatch::MutexLock guard(state_->mutex);
    auto& deps = state_->dependencies;
    auto it = std::find(deps.begin(), deps.end(), operation);
    if (it == deps.end()) return;
  }
  willChangeValueForKey(kIsReady);
  {
    dispatch::MutexLock guard(state_->mutex);
    auto& deps = state_->dependencies;
    auto it = std::find(deps.begin(), deps.end(), operation);
    if (it != deps.end()) {
      const auto index = static_cast<std::size_t>(it - deps.begin());
      observation = std::move(state_->dependencyObservations[index]);
      deps.erase(it);
      state_->dependencyObservations.erase(state_->dependencyObservations.begin() + static_cast<std::ptrdiff_t>(index));
    }
  }
  if (observation) observation->invalidate();
  didChangeValueForKey(kIsReady);
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
  dispatch::MutexLock guard(state_->mutex);
  return state_->dependencies;
}

std::function<void()> Operation::completionBlock() const {
  dispatch::MutexLock guard(state_->mutex);
  return state_->completion;
}

void Operation::setCompletionBlock(std::function<void()> block) {
  std::function<void()> previous;
  dispatch::MutexLock guard(state_->mutex);
  previous = std::move(state_->completion);
  state_->completion = std::move(block);
}

void Operation::waitUntilFinished() {
  if (isFinished()) return;
  dispatch::MutexLock lock(state_->mutex);
  state_->finishedCondition.wait(lock, [&]() REQUIRES(state_->mutex) { return state_->finishSeen; });
}

OperationQueuePriority Operation::queuePriority() const {
  dispatch::MutexLock guard(state_->mutex);
  return state_->priority;
}

void Operation::setQueuePriority(OperationQueuePriority priority) {
  dispatch::MutexLock guard(state_->mutex);
  state_->priority = priority;
}

QualityOfService Operation::qualityOfService() const {
  dispatch::MutexLock guard(state_->mutex);
  return state_->qos;
}

void Operation::setQualityOfService(QualityOfService qos) {
  dispatch::MutexLock guard(state_->mutex);
  state_->qos = qos;
}

std::string Operation::name() const {
  dispatch::MutexLock guard(state_->mutex);
  return state_->name;
}

void Operation::setName(std::string name) {
  dispatch::MutexLock guard(state_->mutex);
  state_->name = std::move(name);
}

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

BlockOperation::BlockOperation(std::function<void()> block) {
  if (block) blocks_.push_back(std::move(block));
}

std::shared_ptr<BlockOperation> BlockOperation::create(std::function<void()> block) {
  return std::make_shared<BlockOperation>(std::move(block));
}

void BlockOperation::addExecutionBlock(std::function<void()> block) {
  if (isExecuting() || isFinished())
    throw Exception(InvalidArgumentException,
                    "*** -[NSBlockOperation addExecutionBlock:]: blocks cannot be added after the operation has "
                    "started executing or finished");
  if (!block) return;
  dispatch::MutexLock guard(blocksMutex_);
  blocks_.push_back(std::move(block));
}

std::vector<std::function<void()>> BlockOperation::executionBlocks() const {
  dispatch::MutexLock guard(blocksMutex_);
  return {blocks_.begin(), blocks_.end()};
}

void BlockOperation::main() {
  // Each block runs outside the lock, from where it lies: list nodes stay put while more
  // are added.
  std::list<std::function<void()>>::const_iterator it;
  {
    dispatch::MutexLock guard(blocksMutex_);
    if (blocks_.empty()) return;
    it = blocks_.begin();
  }
  for (;;) {
    (*it)();
    dispatch::MutexLock guard(blocksMutex_);
    if (++it == blocks_.end()) return;
  }
}

}  // namespace ns
