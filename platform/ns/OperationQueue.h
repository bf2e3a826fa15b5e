#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/Queue.h"
#include "ns/KeyValueObserving.h"
#include "ns/Object.h"
#include "ns/Operation.h"
#include "ns/Thread.h"

namespace ns {

// Runs operations on dispatch queues.
//
// An added operation stays in the queue until it has finished. The queue starts an
// operation once it is ready, highest queue priority (as set when it was added) first and,
// within a priority, in the order added, keeping at most maxConcurrentOperationCount executing at a time (an
// asynchronous operation counts until it announces that it has finished). start() runs on a
// global dispatch queue of the queue's (or, when set, the operation's) quality of service,
// or on the underlying queue when one is set; the main operation queue starts operations one
// at a time on the main dispatch queue, that is on the main thread while the main run loop
// runs.
//
// Suspending stops the queue from starting operations; running ones carry on.
// cancelAllOperations() cancels every operation in the queue; cancelled operations are
// started (which finishes them) and leave the queue as usual.
//
// An exception escaping start() is uncaught: it ends the process (ns::exceptionEscaped).
//
// Threading: every member may be called from any thread. waitUntilAllOperationsAreFinished()
// must not be called from an operation of the same queue (nor, for the main queue, from the
// main thread).
class OperationQueue : public Object, public KeyValueObserving, public std::enable_shared_from_this<OperationQueue> {
public:
  static constexpr long DefaultMaxConcurrentOperationCount = -1;

  OperationQueue();
  ~OperationQueue() override;

  // The main operation queue (operations run on the main thread).
  static std::shared_ptr<OperationQueue> mainQueue();
  // The queue whose operation the caller is running, else null.
  static std::shared_ptr<OperationQueue> currentQueue();

  // Throws ns::Exception when the operation is already in a queue, executing or finished.
  void addOperation(const std::shared_ptr<Operation>& operation);
  void addOperation(std::function<void()> block);
  // Runs the block at once on the calling thread, as an operation of this queue, when the
  // queue is idle: nothing running or waiting, not suspended, not the main queue and with
  // no underlying queue. Returns false, having run nothing, otherwise. Operations added
  // meanwhile wait for it as for any running operation; it is not one of operations().
  [[nodiscard]] bool runIfIdle(const std::function<void()>& block);
  // As runIfIdle(), but the block runs on a thread of the queue's quality of service, as
  // an operation would, without the cost of one: started at once when the queue is idle.
  [[nodiscard]] bool startIfIdle(std::function<void()> block);
  void addOperations(const std::vector<std::shared_ptr<Operation>>& operations, bool waitUntilFinished);

  // The operations not yet finished, in the order added.
  std::vector<std::shared_ptr<Operation>> operations() const;
  std::size_t operationCount() const;

  long maxConcurrentOperationCount() const;
  // -1 (DefaultMaxConcurrentOperationCount) lets the queue decide; 0 starts nothing.
  void setMaxConcurrentOperationCount(long count);
  bool isSuspended() const;
  void setSuspended(bool suspended);
  std::string name() const;
  void setName(std::string name);
  QualityOfService qualityOfService() const;
  void setQualityOfService(QualityOfService qos);
  // Where operations start; null (the default) means the global queues.
  dispatch::Queue underlyingQueue() const;
  void setUnderlyingQueue(dispatch::Queue queue);

  void cancelAllOperations();
  void waitUntilAllOperationsAreFinished();

  // "operationCount", "maxConcurrentOperationCount", "isSuspended", "name".
  Value valueForKey(const std::string& key) const override;

  std::string className() const override { return "NSOperationQueue"; }

  struct Impl;

private:
  explicit OperationQueue(bool isMain);
  // Puts the operation in the queue under the entry that is to keep it there.
  void enqueue(const std::shared_ptr<detail::OperationQueueEntry>& entry, Operation& operation);
  std::shared_ptr<Impl> impl_;
};

}  // namespace ns
