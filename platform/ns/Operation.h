#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/KeyValueObserving.h"
#include "ns/Object.h"
#include "ns/Thread.h"

namespace dispatch {
enum class QoS;
}  // namespace dispatch

namespace ns {

class OperationQueue;

namespace detail {
// The dispatch class an operation, or a queue, of a quality of service runs at.
dispatch::QoS toDispatch(QualityOfService qos);

// Which of its own state keys an operation announces (see Operation.cpp).
enum class OperationStateKey : unsigned char;

// What a queue keeps for an operation it holds: the operation tells it of its readiness and
// its end directly, without observations of its own.
class OperationQueueEntry {
public:
  virtual void operationReadinessChanged() = 0;
  virtual void operationFinished() = 0;

protected:
  ~OperationQueueEntry() = default;
};
}  // namespace detail

enum class OperationQueuePriority : long {
  VeryLow = -8,
  Low = -4,
  Normal = 0,
  High = 4,
  VeryHigh = 8,
};

// A unit of work with a life: ready, executing, finished; cancellable at any time.
//
// Synchronous operations override main(); start() (called by an operation queue, or by the
// caller) runs it and the operation is finished when main() returns. Asynchronous
// operations override start() (and isAsynchronous(), isExecuting(), isFinished()) and report
// their own state: the operation is finished when isFinished() answers true and the change
// of the key "isFinished" has been announced with willChangeValueForKey/didChangeValueForKey.
// Queues, dependants and waiters learn of every state change only through these notices on
// "isReady", "isExecuting", "isFinished" and "isCancelled", which valueForKey() answers.
// The state getters are called from inside those notices, on the notifying thread, so a
// subclass that holds a lock while it sends them needs a recursive one. The notices reach
// queues, dependants and waiters directly; observers hear them as of any object, and an
// operation nobody observes pays for no observation.
//
// Readiness: an operation is ready when every dependency has finished, or when it has been
// cancelled (a cancelled operation still has to be started, which finishes it at once).
// Dependencies are held strongly; a cycle is never ready.
//
// The completion block runs once, after the operation has finished, asynchronously on a
// global dispatch queue of the operation's quality of service; it is then released.
//
// Threading: every member may be called from any thread. State notices are delivered on the
// thread that changes the state. The default start() throws ns::Exception when called on an
// operation that is not ready (and not cancelled); on an executing or finished operation it
// does nothing.
class Operation : public Object, public KeyValueObserving, public std::enable_shared_from_this<Operation> {
public:
  Operation();
  ~Operation() override;

  virtual void start();
  virtual void main();
  virtual void cancel();

  virtual bool isCancelled() const;
  virtual bool isExecuting() const;
  virtual bool isFinished() const;
  virtual bool isReady() const;
  virtual bool isAsynchronous() const { return false; }
  bool isConcurrent() const { return isAsynchronous(); }

  void addDependency(const std::shared_ptr<Operation>& operation);
  void removeDependency(const std::shared_ptr<Operation>& operation);
  std::vector<std::shared_ptr<Operation>> dependencies() const;

  std::function<void()> completionBlock() const;
  void setCompletionBlock(std::function<void()> block);

  // Blocks until the operation has finished. Never call it from the operation itself.
  void waitUntilFinished();

  OperationQueuePriority queuePriority() const;
  void setQueuePriority(OperationQueuePriority priority);
  QualityOfService qualityOfService() const;
  void setQualityOfService(QualityOfService qos);
  std::string name() const;
  void setName(std::string name);

  // "isReady", "isExecuting", "isFinished", "isCancelled", "isAsynchronous",
  // "isConcurrent" as bools, "name", "queuePriority"; null otherwise.
  Value valueForKey(const std::string& key) const override;

  std::string className() const override { return "NSOperation"; }
  std::string description() const override;

  // The change notices, as KeyValueObserving's, heard by this operation's queue and
  // dependants too: subclasses announce their state changes with these.
  void willChangeValueForKey(const std::string& key);
  void didChangeValueForKey(const std::string& key);
  template <class F>
  void changeValueForKey(const std::string& key, F&& change) {
    willChangeValueForKey(key);
    std::forward<F>(change)();
    didChangeValueForKey(key);
  }

private:
  friend class OperationQueue;
  // The notices of the base class's own state changes, without making a text of the key
  // unless someone observes the operation.
  void willChangeState(detail::OperationStateKey which, const char* key);
  void didChangeState(detail::OperationStateKey which, const char* key);
  void stateDidChange();
  // Marks the operation as belonging to a queue; false when it already does.
  bool enterQueue();
  // The queue's entry, which hears of the operation's readiness and end from then on.
  void setQueueEntry(std::weak_ptr<detail::OperationQueueEntry> entry);

  // The base class's state, under its mutex (see Operation.cpp).
  struct State {
    // What only some operations use (dependencies, a completion block, a name, waiters for
    // the end), made on first use: most operations are blocks that need none of it, and
    // every byte of one is written by the thread that adds it and read by the one that runs it.
    struct Extras {
      dispatch::CondVar finishedCondition;
      std::vector<std::shared_ptr<Operation>> dependencies;
      std::vector<std::weak_ptr<Operation>> dependants;
      std::function<void()> completion;
      std::string name;
    };

    mutable dispatch::Mutex mutex;
    // Each read on its own by the getters, which every start and every queue asks several
    // times per operation: atomics rather than turns of the mutex.
    std::atomic<bool> executing{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> enqueued{false};
    std::atomic<bool> started{false};
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> completionDone{false};
    // Set, under the mutex, when the first dependency or dependant is added; never cleared.
    std::atomic<bool> mayHaveDependencies{false};
    std::atomic<bool> mayHaveDependants{false};
    std::atomic<OperationQueuePriority> priority{OperationQueuePriority::Normal};
    std::atomic<QualityOfService> qos{QualityOfService::Default};
    bool finishSeen GUARDED_BY(mutex) = false;
    std::weak_ptr<detail::OperationQueueEntry> queueEntry GUARDED_BY(mutex);
    std::unique_ptr<Extras> extras GUARDED_BY(mutex);  // never taken back once made

    Extras& more() REQUIRES(mutex) {
      if (!extras) extras = std::make_unique<Extras>();
      return *extras;
    }
    // The dependants still alive; with entryOut, the queue's entry too, in the same turn.
    std::vector<std::shared_ptr<Operation>> liveDependants(
        std::shared_ptr<detail::OperationQueueEntry>* entryOut = nullptr);
    std::shared_ptr<detail::OperationQueueEntry> entry();
  };
  // In the object itself: an operation is one allocation with its state.
  State state_;
};

// An operation that runs closures. With several, they run one after another, in the order
// added; the operation is finished when the last has returned.
class BlockOperation : public Operation {
public:
  BlockOperation() = default;
  explicit BlockOperation(std::function<void()> block);
  static std::shared_ptr<BlockOperation> create(std::function<void()> block);

  // Throws ns::Exception once the operation is executing or finished.
  void addExecutionBlock(std::function<void()> block);
  std::vector<std::function<void()>> executionBlocks() const;

  void main() override;
  std::string className() const override { return "NSBlockOperation"; }

private:
  mutable dispatch::Mutex blocksMutex_;
  // The first block, in place (most operations have just one); never changed once set.
  std::function<void()> first_ GUARDED_BY(blocksMutex_);
  // The others, in a list: main() runs each from where it lies while more are added.
  std::list<std::function<void()>> more_ GUARDED_BY(blocksMutex_);
};

}  // namespace ns
