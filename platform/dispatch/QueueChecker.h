#pragma once

// "Runs on the owner's queue" as a capability of clang's thread-safety analysis, checked at
// run time in debug and sanitizer builds.
//
//   dispatch::Queue queue_;
//   dispatch::QueueChecker onQueue_{queue_};
//   long delivered_ GUARDED_BY(onQueue_) = 0;
//   void deliver() REQUIRES(onQueue_);
//
//   queue_.async([this] {
//     DCHECK_CALLED_ON_QUEUE(onQueue_);
//     deliver();
//   });
//
// DCHECK_CALLED_ON_QUEUE aborts (APP_DCHECKS builds) unless the calling code holds the
// queue (Queue::isCurrent), naming the checker, its queue and the current queue; from there
// on the analysis treats the capability as held. Code that runs inline on another queue in
// the owner's place (a queue the owner's queue targets, marked by the owner) passes a key:
// a queue whose specific value, or whose target's, is set for that key counts too.

#include <string>
#include <utility>

#include "dispatch/Queue.h"
#include "dispatch/ThreadAnnotations.h"

namespace dispatch {

class CAPABILITY("queue") QueueChecker {
public:
  // Checks nothing until given a queue.
  QueueChecker() = default;
  explicit QueueChecker(Queue queue, const void* markerKey = nullptr)
      : queue_(std::move(queue)), markerKey_(markerKey) {}
  QueueChecker(const QueueChecker&) = delete;
  QueueChecker& operator=(const QueueChecker&) = delete;

  // For an owner that learns its queue after construction, before any checked use.
  void setQueue(Queue queue) { queue_ = std::move(queue); }

  // Whether the calling code holds the queue (true for a checker without one).
  bool calledOnQueue() const;

  // Use DCHECK_CALLED_ON_QUEUE.
  void check(const char* name, const char* file, int line, const char* function) const ASSERT_CAPABILITY(this) {
#if defined(APP_DCHECKS) && APP_DCHECKS
    if (!calledOnQueue()) failed(name, file, line, function);
#else
    (void)name, (void)file, (void)line, (void)function;
#endif
  }

private:
  [[noreturn]] void failed(const char* name, const char* file, int line, const char* function) const;

  Queue queue_;
  const void* markerKey_ = nullptr;
};

}  // namespace dispatch

#define DCHECK_CALLED_ON_QUEUE(checker) (checker).check(#checker, __FILE__, __LINE__, __func__)
