/*
 * Keeps a cached copy of the system's network state and tells observers when it changes. The first
 * use opens a change socket and takes a dump; later socket events run refresh() on the serial
 * queue, which swaps in a new dump and calls notify(). An injected state hides the cached one
 * without stopping its upkeep.
 */
#include "sc/NetworkMonitor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "sc/Netlink.h"

namespace sc {

NetworkMonitor& NetworkMonitor::shared() {
  // Never deleted, which is what lets the handlers and queued blocks capture a bare this.
  static auto* monitor = new NetworkMonitor;
  return *monitor;
}

NetworkMonitor::NetworkMonitor() : queue_(dispatch::Queue::serial("com.sc.network-monitor")) {}

std::optional<NetworkState> NetworkMonitor::state() {
  dispatch::MutexLock lock(mutex_);
  if (injected_) return injected_;
  if (!listening_) startListening();
  if (!system_) return netlink::readSystemState();  // not listening: read afresh each time
  return system_;
}

void NetworkMonitor::startListening() {
  // Set before anything can fail, so listening is tried only once. After a failure system_ stays
  // empty and state() takes a dump on every call.
  listening_ = true;
  const int fd = netlink::openChangeSocket();
  // Read only after subscribing, so no change falls between the dump and the first event.
  system_ = netlink::readSystemState();
  if (fd < 0 || !system_) {
    if (fd >= 0) ::close(fd);
    system_.reset();
    return;
  }
  source_ = dispatch::Source::read(fd, queue_);
  if (!source_) {
    // No descriptor left to watch it with: as without a change socket.
    ::close(fd);
    system_.reset();
    return;
  }
  source_.setEventHandler([this, fd] {
    // The messages only announce a change; drain them all and read the tables once.
    std::vector<std::uint8_t> buffer(16 * 1024);
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      // ENOBUFS means messages were lost, which does no harm here because the whole tables are
      // read again.
      if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
      break;
    }
    refresh();
  });
  source_.resume();
}

void NetworkMonitor::refresh() {
  // The dump runs without the lock, so readers are not held up by it.
  std::optional<NetworkState> fresh = netlink::readSystemState();
  bool changed = false;
  {
    dispatch::MutexLock lock(mutex_);
    // A failed read keeps the last known state.
    if (fresh && fresh != system_) {
      system_ = std::move(fresh);
      // Under an injected state the cache is updated silently, since observers would see no
      // difference.
      changed = !injected_;
    }
  }
  if (changed) notify();
}

void NetworkMonitor::notify() {
  std::vector<std::function<void()>> observers;
  {
    dispatch::MutexLock lock(mutex_);
    for (const auto& [token, observer] : observers_) observers.push_back(observer);
  }
  // Called from a copy without the lock, so an observer may use the monitor or remove itself. One
  // removed meanwhile can still run this once.
  for (const auto& observer : observers) observer();
}

NetworkMonitor::Token NetworkMonitor::addObserver(std::function<void()> observer) {
  dispatch::MutexLock lock(mutex_);
  const Token token = nextToken_++;
  observers_.emplace(token, std::move(observer));
  if (!listening_ && !injected_) startListening();
  return token;
}

void NetworkMonitor::removeObserver(Token token) {
  dispatch::MutexLock lock(mutex_);
  observers_.erase(token);
}

void NetworkMonitor::inject(std::optional<NetworkState> state) {
  {
    dispatch::MutexLock lock(mutex_);
    injected_ = std::move(state);
    // Observers added during an injection did not start listening, so it starts when the injection
    // is cleared.
    if (!injected_ && !listening_ && !observers_.empty()) startListening();
  }
  queue_.async([this] { notify(); });
}

}  // namespace sc
