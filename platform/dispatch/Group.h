#pragma once

// A group tracks a set of work items and tells when all of them have finished.
//
// The group counts outstanding work: enter() adds one, leave() removes one, async() adds
// one for the item and removes it when the item has returned. When the count drops to zero,
// every notify() closure registered since it was last zero is submitted to its queue (in
// registration order), and every wait() returns. notify() on a group with nothing
// outstanding submits at once. A leave() without a matching enter() is a programming error
// and throws std::logic_error, leaving the count unchanged.
//
// Everything written by the group's items before they finished is visible to the notify
// closures and to the code after a successful wait().
//
// Group is a cheap handle with shared ownership; copies refer to the same group.

#include <functional>
#include <memory>

#include "dispatch/Clock.h"
#include "dispatch/Queue.h"
#include "dispatch/WaitResult.h"

namespace dispatch {

namespace detail {
struct GroupImpl;
}

class Group {
public:
  // A new, empty group.
  Group();

  void enter() const;
  void leave() const;

  // Submits fn to the queue as a member of the group.
  void async(const Queue& queue, std::function<void()> fn) const;
  // Submits fn to the queue once the group is empty.
  void notify(const Queue& queue, std::function<void()> fn) const;

  // Blocks until the group is empty.
  void wait() const;
  // Blocks until the group is empty or the time-out has passed on the process clock
  // (with the manual clock installed, until the clock is advanced past it).
  [[nodiscard]] WaitResult wait(double seconds) const;
  [[nodiscard]] WaitResult wait(Clock::duration timeout) const;

  friend bool operator==(const Group& a, const Group& b) { return a.impl_ == b.impl_; }

private:
  std::shared_ptr<detail::GroupImpl> impl_;
};

}  // namespace dispatch
