#pragma once

// What the files that implement DispatchSocket share: its state and configuration bits and
// the templates that run work on the socket queue and call the delegate.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "dispatch/Clock.h"
#include "dispatch/Mutex.h"
#include "httpserver/socket/DispatchSocket.h"

namespace dispatchsocket {

enum Flags : std::uint32_t {
  kStarted = 1 << 0,
  kConnected = 1 << 1,
  kForbidReadsWrites = 1 << 2,
  kReadsPaused = 1 << 3,
  kWritesPaused = 1 << 4,
  kDisconnectAfterReads = 1 << 5,
  kDisconnectAfterWrites = 1 << 6,
  kSocketCanAcceptBytes = 1 << 7,
  kReadSourceSuspended = 1 << 8,
  kWriteSourceSuspended = 1 << 9,
  kQueuedTLS = 1 << 10,
  kStartingReadTLS = 1 << 11,
  kStartingWriteTLS = 1 << 12,
  kSocketSecure = 1 << 13,
  kSocketHasReadEOF = 1 << 14,
  kReadStreamClosed = 1 << 15,
  // TLS runs with certificate relaxing settings (set when it starts; usingCFStreamForTLS
  // answers it once secure).
  kUsingCFStreamForTLS = 1 << 17,
};

enum Config : std::uint16_t {
  kIPv4Disabled = 1 << 0,
  kIPv6Disabled = 1 << 1,
  kPreferIPv6 = 1 << 2,
  kAllowHalfDuplexConnection = 1 << 3,
};

constexpr dispatch::Clock::time_point kNoDeadline = dispatch::Clock::time_point::max();

// When a request with a time-out in seconds (negative: none) that starts now must end.
inline dispatch::Clock::time_point deadlineFor(double timeout) {
  if (timeout < 0.0) return kNoDeadline;
  return dispatch::Clock::now() +
         std::chrono::duration_cast<dispatch::Clock::duration>(std::chrono::duration<double>(timeout));
}

inline bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Held while a listener trades its reserve descriptor for a client to shed, and while a
// connection makes its sources (each duplicates the descriptor): the lowest free number a
// duplicate takes would otherwise be the one the reserve just gave up, and a listener whose
// reserve is gone can shed no one while every descriptor stays in use.
inline dispatch::Mutex& descriptorLock() {
  static auto* lock = new dispatch::Mutex();
  return *lock;
}

}  // namespace dispatchsocket

template <class F>
auto DispatchSocket::runSync(F&& fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    if (onSocketQueue())
      fn();
    else
      socketQueue_.sync(std::function<void()>(std::forward<F>(fn)));
  } else {
    if (onSocketQueue()) return fn();
    return socketQueue_.sync(std::forward<F>(fn));
  }
}

template <class F>
void DispatchSocket::notifyDelegate(F&& call) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!delegateQueue_) return;
  auto delegate = delegate_.lock();
  if (!delegate) return;
  auto self = weak_from_this().lock();
  if (!self) return;
  delegateQueue_.async([delegate = std::move(delegate), self = std::move(self), call = std::forward<F>(call)] {
    call(*delegate, self);
  });
}
