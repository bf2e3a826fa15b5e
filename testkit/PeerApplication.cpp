/*
 * Puts a peer on the current device and brings the URLs sent to it into one shared State. They
 * come from three sources: the handler registered with the device, the watch on its inbox, and
 * what already lay in the inbox at construction. The first two hop to the main run loop and end in
 * State::receive(), which records a URL and then calls the handler. Queued tasks hold State only
 * weakly, so one that runs after the peer is gone does nothing.
 */
#include "testkit/PeerApplication.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "device/Device.h"
#include "device/InboxWatch.h"
#include "dispatch/Mutex.h"
#include "ns/Exception.h"
#include "ns/RunLoop.h"
#include "ns/URL.h"

namespace testkit {

struct PeerApplication::State {
  dispatch::Mutex mutex;
  std::vector<ReceivedURL> received GUARDED_BY(mutex);
  bool keepsRecords GUARDED_BY(mutex) = true;
  std::function<void(const ReceivedURL&)> handler;  // main thread
  std::vector<ReceivedURL> waited;                  // main thread: for the first handler

  // Main thread.
  void receive(const ReceivedURL& received) {
    {
      // The lock ends before the handler runs, so a handler may call receivedURLs() or
      // keepsRecords(), which take the same mutex.
      dispatch::MutexLock lock(mutex);
      if (keepsRecords) this->received.push_back(received);
    }
    if (handler) handler(received);
  }
};

PeerApplication::PeerApplication(std::string bundleIdentifier, std::vector<std::string> urlSchemes, std::string name,
                                 std::vector<std::string> launchArguments)
    : bundleIdentifier_(std::move(bundleIdentifier)),
      schemes_(std::move(urlSchemes)),
      device_(device::Device::current()),
      state_(std::make_shared<State>()) {
  ns::Error error;
  if (!device_->installApplication({bundleIdentifier_, name, schemes_, "", std::move(launchArguments)}, &error)) {
    throw ns::Exception(ns::InternalInconsistencyException,
                        "PeerApplication: cannot install " + bundleIdentifier_ + ": " + error.localizedDescription());
  }
  // A shared pointer inside the device's callbacks would keep State alive after the peer.
  std::weak_ptr<State> weak = state_;
  token_ = device_->registerURLHandler(bundleIdentifier_, [weak](const std::string& url, const std::string& source) {
    ns::RunLoop::main().perform([weak, url, source] {
      if (auto state = weak.lock()) state->receive({url, source});
    });
  });
  // URLs that an application in another process opens on the peer, as they arrive.
  inbox_ = device::InboxWatch::start(
      *device_, bundleIdentifier_,
      [weak, device = device_, id = bundleIdentifier_] {
        // The check before takeInbox() leaves the inbox alone once the peer has gone; the one
        // inside the loop is needed because a handler may destroy the peer between two URLs.
        ns::RunLoop::main().perform([weak, device, id] {
          if (!weak.lock()) return;
          for (const auto& [url, source] : device->takeInbox(id)) {
            if (auto state = weak.lock()) state->receive({url, source});
          }
        });
      },
      &error);
  // Not fatal: URLs opened within this process still arrive through the registered handler.
  if (!inbox_) {
    std::fprintf(stderr, "peer %s: URLs from other processes are not watched: %s\n", bundleIdentifier_.c_str(),
                 error.localizedDescription().c_str());
  }
  // URLs opened on the peer before it existed (as when opening one started it).
  for (const auto& [url, source] : device_->takeInbox(bundleIdentifier_)) {
    dispatch::MutexLock lock(state_->mutex);
    // Recorded at once, so receivedURLs() shows them before a handler exists; the second copy is
    // for the handler.
    state_->received.push_back({url, source});
    state_->waited.push_back({url, source});
  }
}

PeerApplication::~PeerApplication() {
  inbox_.reset();
  device_->unregisterURLHandler(token_);
}

void PeerApplication::setURLHandler(std::function<void(const ReceivedURL&)> handler) {
  state_->handler = std::move(handler);
  if (state_->waited.empty()) return;
  // Later, so that whoever set the handler finishes setting the peer up first.
  ns::RunLoop::main().perform([weak = std::weak_ptr<State>(state_)] {
    // Uses the handler in place when the task runs. If two were set before that turn, the second
    // gets the waiting URLs and the later task finds the list empty.
    auto state = weak.lock();
    if (!state || !state->handler) return;
    for (const auto& received : std::exchange(state->waited, {})) state->handler(received);
  });
}

std::vector<PeerApplication::ReceivedURL> PeerApplication::receivedURLs() const {
  dispatch::MutexLock lock(state_->mutex);
  return state_->received;
}

void PeerApplication::setKeepsRecords(bool keeps) {
  dispatch::MutexLock lock(state_->mutex);
  // Turning this off leaves earlier records in place, but new URLs no longer count towards
  // waitForURLs().
  state_->keepsRecords = keeps;
}

bool PeerApplication::keepsRecords() const {
  dispatch::MutexLock lock(state_->mutex);
  return state_->keepsRecords;
}

bool PeerApplication::waitForURLs(std::size_t count, std::chrono::steady_clock::duration timeout) {
  // The predicate shares State, so it stays valid even if a handler destroys the peer during the
  // wait.
  auto state = state_;
  return ns::RunLoop::main().runUntil(
      [state, count] {
        dispatch::MutexLock lock(state->mutex);
        return state->received.size() >= count;
      },
      timeout);
}

bool PeerApplication::openURL(const std::string& text) {
  auto url = ns::URL::URLWithString(text);
  auto scheme = url ? url->scheme() : std::nullopt;
  if (!scheme) return false;
  auto target = device_->applicationForURLScheme(*scheme);
  if (!target) return false;
  // Copies, because the peer may be gone when the task runs.
  auto device = device_;
  std::string receiver = target->bundleIdentifier;
  std::string source = bundleIdentifier_;
  std::string absolute = url->absoluteString();
  return ns::RunLoop::main().perform(
      // Handed over later: a URL the device could not keep is one the test sees never arrive.
      [device, receiver, absolute, source] { (void)device->deliverURL(receiver, absolute, source); });
}

}  // namespace testkit
