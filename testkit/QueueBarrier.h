#pragma once

// A barrier for tests: returns once everything queued so far on each queue has run, queue
// by queue in the order given, so work that one queue hands on to the next is covered too.
//
//   testkit::flushQueues({socket->socketQueue(), delegateQueue});
//   EXPECT_EQ(recorder.events(), ...);
//
// On a concurrent queue of the process's own it waits for the items ahead of it as a
// barrier does; the global queues run it as a plain item, which waits for nothing.

#include <initializer_list>

#include "dispatch/Queue.h"

namespace testkit {

inline void flushQueues(std::initializer_list<dispatch::Queue> queues) {
  for (const dispatch::Queue& queue : queues) queue.syncBarrier([] {});
}

}  // namespace testkit
