#pragma once

// Dispatch sources: event handlers that run on a queue when something happens.
//
// Kinds:
//  - Read source on a file descriptor: fires while the descriptor is readable. data() is the
//    number of bytes that can be read without blocking (FIONREAD); 0 when the peer has
//    closed (end of stream). On a listening socket it fires while connections are pending,
//    with data() >= 1. A regular file (which epoll cannot watch) is always readable; data()
//    is then the bytes between the file offset and the end. Other descriptors epoll refuses
//    (such as /dev/null) are always ready as well.
//  - Write source on a file descriptor: fires while the descriptor is writable (or broken,
//    so the handler's write sees the error). data() is an estimate of the free room, >= 1.
//  - Watch source on a file descriptor: one watcher for reading and writing together, for
//    event loops of other libraries that ask for both on one socket. It fires while the
//    descriptor is ready for any event of its interest (Readable, Writable, or both; see
//    setInterest()); data() is the set of Event bits that held: the interesting ones among
//    Readable and Writable, plus Error (a pending socket error) and HangUp (both directions
//    closed), which are reported whatever the interest. With no interest it does not watch.
//  - Timer source: fires at the start time, then every interval (or once, for a one-shot
//    timer); data() is the number of times it fell due since the handler last ran. Timers
//    read the process clock (dispatch::Clock) and follow the manual clock; a real-time timer
//    (realTimer()) reads the kernel's monotonic clock instead and ignores the manual clock.
//    Clock.h says which time-outs use which.
//  - Data-add source: fires after mergeData(); data() is the sum merged since the handler
//    last ran (coalesced, like the platform's custom sources).
//
// Life cycle. A source starts suspended; set its handlers, then resume() it. Suspension is
// counted: suspend() adds one, resume() removes one, and the source delivers events only at
// count zero (events that happen meanwhile are delivered after the last resume, coalesced).
// A resume() without a matching suspend() throws std::logic_error. The registration handler
// runs once, on the queue, before the first event handler, when the source is first resumed.
//
// Delivery. All descriptor sources of the process share one epoll reactor thread, which
// only watches; every handler runs as an item of the source's queue. The event handler of
// one source never runs concurrently with itself: the source does not fire again before
// the handler has returned (level-triggered: if the descriptor is still ready, it fires
// again afterwards). data() read inside the event handler describes the event being handled.
//
// Cancellation. cancel() stops further event handlers from starting (one already running
// finishes; one queued but not started is skipped), removes the descriptor from the reactor
// and then runs the cancel handler exactly once, on the queue, after the last event handler
// has returned. It is the place to close the descriptor. Unlike the platform, the cancel
// handler does not wait for a suspended source to be resumed (resuming a cancelled source
// is allowed and does nothing more), so a forgotten resume cannot leak the descriptor.
// Cancelling twice does nothing more.
//
// Ownership. Source is a cheap handle with shared ownership. A resumed source stays alive
// (and keeps firing) until it is cancelled, even when the caller drops every handle, like
// the platform; a source that was never resumed goes away with its last handle. Handlers
// are copied; closures that capture their owner should capture a weak_ptr. Handlers may be
// set or replaced at any time, from any thread; a replacement takes effect from the next
// delivery.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "dispatch/Clock.h"
#include "dispatch/Queue.h"

namespace dispatch {

namespace detail {
struct SourceImpl;
}

class Source {
public:
  enum class Type { Read, Write, Watch, Timer, DataAdd };

  // Watch sources: interest and data() bits.
  enum Event : std::uintptr_t { Readable = 1, Writable = 2, Error = 4, HangUp = 8 };

  // A one-shot timer's interval.
  static constexpr Clock::duration kNoRepeat = Clock::duration::max();

  // Null handle.
  Source() = default;

  // The descriptor stays the caller's: the source never closes it. Watching it takes a
  // descriptor of the source's own; when that cannot be had (EMFILE or ENFILE when the
  // process or system has none left, EBADF for a descriptor that is not open) the result is
  // a null handle and the errno is stored in *error when given. A null queue is misuse and
  // throws std::invalid_argument.
  static Source read(int fd, const Queue& queue, int* error = nullptr);
  static Source write(int fd, const Queue& queue, int* error = nullptr);
  // interest: Readable, Writable, both, or 0 (not watching until setInterest()).
  static Source watch(int fd, std::uintptr_t interest, const Queue& queue, int* error = nullptr);
  // A timer that does not fire until setTimer() is called.
  static Source timer(const Queue& queue);
  // The same on real time (see Clock.h): the manual clock neither holds nor fires it.
  static Source realTimer(const Queue& queue);
  static Source dataAdd(const Queue& queue);

  explicit operator bool() const { return impl_ != nullptr; }
  friend bool operator==(const Source& a, const Source& b) { return a.impl_ == b.impl_; }

  Type type() const;
  // The descriptor (-1 for timers and data sources).
  int handle() const;
  Queue queue() const;

  void setEventHandler(std::function<void()> handler) const;
  void setCancelHandler(std::function<void()> handler) const;
  void setRegistrationHandler(std::function<void()> handler) const;

  // Timer sources: (re)arms the timer to fire first at start and then every interval
  // (kNoRepeat for a one-shot timer). Leeway is how late it may fire to save wake-ups.
  // Re-arming discards falls-due that have not been delivered yet. A start that has already
  // passed is due at once (with the manual clock too); a start of forever disarms. A
  // real-time timer takes the start as the delay from the process clock's now to it, and
  // counts that delay on real time. Throws std::logic_error on other kinds.
  void setTimer(Time start, Clock::duration interval, Clock::duration leeway = Clock::duration::zero()) const;
  void setTimer(double startSecondsFromNow, double intervalSeconds, double leewaySeconds = 0) const;
  // Whether the timer reads real time (realTimer()).
  bool isRealTime() const;

  // Watch sources: replaces the interest (Readable, Writable, both, or 0 to stop watching)
  // from any thread; it takes effect at once when the source is idle, otherwise when the
  // pending event handler has returned. Throws std::logic_error on other kinds.
  void setInterest(std::uintptr_t interest) const;
  std::uintptr_t interest() const;

  // Data-add sources: adds value to the pending data and fires (values of 0 are ignored).
  void mergeData(std::uintptr_t value) const;

  // See "Events" above; meaningful inside the event handler.
  std::uintptr_t data() const;

  // Read sources, from the source's queue: the caller has just read the descriptor until a
  // read would block or returned less than asked, so it held nothing more. Until the next
  // event handler starts, the source may then go on watching (after a handler, at resume)
  // without a system call. The price: once told so, it may fire for bytes already taken,
  // finding nothing to read (data() 0 while the peer is still open), so its handler must
  // take an empty read as nothing to do. Ignored by other kinds.
  void noteDrained() const;

  void suspend() const;
  void resume() const;
  bool isSuspended() const;

  void cancel() const;
  bool isCancelled() const;

private:
  explicit Source(std::shared_ptr<detail::SourceImpl> impl) : impl_(std::move(impl)) {}
  static Source descriptorSource(Type type, int fd, std::uintptr_t interest, const Queue& queue, int* error);
  detail::SourceImpl& impl() const;
  std::shared_ptr<detail::SourceImpl> impl_;
};

}  // namespace dispatch
