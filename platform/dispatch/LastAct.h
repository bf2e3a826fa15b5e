#pragma once

// Submitting work as the last act of a work item.

#include "dispatch/Group.h"
#include "dispatch/Queue.h"

namespace dispatch {

// queue.async(fn), for code whose work item returns right after this call. On a pool worker
// running a plain item of a concurrent or global queue (or a serial queue's last pending
// one), the worker itself takes the job that fn brings to the pool once the item has ended,
// instead of waking another worker for it meanwhile; an awake worker may still take it
// first. Elsewhere the same as async(). An item that goes on after all must do so in a
// dispatch wait (which wakes a worker for the job), never in a plain blocking call that
// waits for the job: idle workers sleep until work is handed to them, so the job would wait
// for the item's end.
void asyncAsLastAct(const Queue& queue, Task&& fn);
// group.async(queue, fn), made the same way.
void asyncAsLastAct(const Group& group, const Queue& queue, Task&& fn);

}  // namespace dispatch
