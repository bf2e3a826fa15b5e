/*
 * Counts outstanding work under one mutex and, when the count falls to zero, wakes the waiters and
 * submits the stored closures. enter and leave move the count, and async pairs them around an
 * item. notify stores its closure only while the count is above zero; otherwise it submits at
 * once.
 */
#include "dispatch/Group.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "dispatch/Internal.h"
#include "dispatch/Mutex.h"

namespace dispatch {
namespace detail {

struct GroupImpl {
  Mutex m;
  CondVar emptied;
  long count GUARDED_BY(m) = 0;
  std::vector<std::pair<Queue, std::function<void()>>> notifies GUARDED_BY(m);

  void leave() {
    std::vector<std::pair<Queue, std::function<void()>>> ready;
    {
      MutexLock lock(m);
      if (count == 0) throw std::logic_error("dispatch::Group::leave without a matching enter");
      if (--count > 0) return;
      // With a count of 2, the first leave returns above and the second gets here; the swap
      // empties the list, so each closure is submitted once.
      ready.swap(notifies);
      emptied.notifyAll();
    }
    // Submitted after the lock is released, so the queue's own locking does not nest inside m.
    for (auto& [queue, fn] : ready) queue.async(std::move(fn));
  }
};

}  // namespace detail

Group::Group() : impl_(std::make_shared<detail::GroupImpl>()) {}

void Group::enter() const {
  MutexLock lock(impl_->m);
  ++impl_->count;
}

void Group::leave() const {
  auto impl = impl_;  // a waiter may drop the last handle as soon as the count is zero
  impl->leave();
}

void Group::async(const Queue& queue, std::function<void()> fn) const {
  if (!queue) throw std::logic_error("dispatch::Group::async: null queue");
  // Counted before submission, since the item may run and leave before queue.async returns.
  enter();
  queue.async([impl = impl_, fn = std::move(fn)] {
    struct Leave {
      detail::GroupImpl& g;
      ~Leave() { g.leave(); }
    } leave{*impl};
    fn();
  });
}

void Group::notify(const Queue& queue, std::function<void()> fn) const {
  if (!queue) throw std::logic_error("dispatch::Group::notify: null queue");
  {
    MutexLock lock(impl_->m);
    if (impl_->count > 0) {
      impl_->notifies.emplace_back(queue, std::move(fn));
      return;
    }
  }
  queue.async(std::move(fn));
}

void Group::wait() const {
  detail::BlockingScope blocking;
  MutexLock lock(impl_->m);
  impl_->emptied.wait(lock, [this]() REQUIRES(impl_->m) { return impl_->count == 0; });
}

WaitResult Group::wait(double seconds) const { return wait(toDuration(seconds)); }

WaitResult Group::wait(Clock::duration timeout) const {
  // Fixed once, before the wait, so spurious wakes do not extend the time-out.
  auto deadline = detail::deadlineAfter(timeout);
  detail::BlockingScope blocking;
  MutexLock lock(impl_->m);
  const bool emptied =
      detail::waitUntil(lock, impl_->emptied, deadline, [this]() REQUIRES(impl_->m) { return impl_->count == 0; });
  return emptied ? WaitResult::Success : WaitResult::TimedOut;
}

}  // namespace dispatch
