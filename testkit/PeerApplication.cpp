#include "testkit/PeerApplication.h"

#include <mutex>

#include "device/Device.h"
#include "dispatch/Mutex.h"
#include "ns/Exception.h"
#include "ns/RunLoop.h"
#include "ns/URL.h"

namespace testkit {

struct PeerApplication::State {
  dispatch::Mutex mutex;
  std::vector<ReceivedURL> received GUARDED_BY(mutex);
  std::function<void(const ReceivedURL&)> handler;  // main thread
};

PeerApplication::PeerApplication(std::string bundleIdentifier, std::vector<std::string> urlSchemes, std::string name)
    : bundleIdentifier_(std::move(bundleIdentifier)),
      schemes_(std::move(urlSchemes)),
      device_(device::Device::current()),
      state_(std::make_shared<State>()) {
  ns::Error error;
  if (!device_->installApplication({bundleIdentifier_, name, schemes_, ""}, &error)) {
    throw ns::Exception(ns::InternalInconsistencyException,
                        "PeerApplication: cannot install " + bundleIdentifier_ + ": " + error.localizedDescription());
  }
  std::weak_ptr<State> weak = state_;
  token_ = device_->registerURLHandler(bundleIdentifier_, [weak](const std::string& url, const std::string& source) {
    ns::RunLoop::main().perform([weak, url, source] {
      auto state = weak.lock();
      if (!state) return;
      ReceivedURL received{url, source};
      {
        dispatch::MutexLock lock(state->mutex);
        state->received.push_back(received);
      }
      if (state->handler) state->handler(received);
    });
  });
  // URLs opened on the peer before it existed.
  for (const auto& [url, source] : device_->takeInbox(bundleIdentifier_)) {
    dispatch::MutexLock lock(state_->mutex);
    state_->received.push_back({url, source});
  }
}

PeerApplication::~PeerApplication() { device_->unregisterURLHandler(token_); }

void PeerApplication::setURLHandler(std::function<void(const ReceivedURL&)> handler) {
  state_->handler = std::move(handler);
}

std::vector<PeerApplication::ReceivedURL> PeerApplication::receivedURLs() const {
  dispatch::MutexLock lock(state_->mutex);
  return state_->received;
}

bool PeerApplication::waitForURLs(std::size_t count, std::chrono::steady_clock::duration timeout) {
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
  auto device = device_;
  std::string receiver = target->bundleIdentifier;
  std::string source = bundleIdentifier_;
  std::string absolute = url->absoluteString();
  return ns::RunLoop::main().perform(
      [device, receiver, absolute, source] { device->deliverURL(receiver, absolute, source); });
}

}  // namespace testkit
