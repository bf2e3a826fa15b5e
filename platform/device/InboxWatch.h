#pragma once

// Watches an application's inbox on the device (Device::inboxPath) and calls `arrived`
// whenever another process may have left a URL there, so that a running application or
// peer takes it in at once instead of at its next start. The callback only signals; the
// receiver empties the inbox with Device::takeInbox, which hands each URL out once even
// when several watchers or a start race for it.
//
// The callback runs on a serial queue of the watch's own. Once the destructor has returned
// no new call starts (one already running may still finish), so the callback should hold
// what it uses by weak_ptr.

#include <functional>
#include <memory>
#include <string>

#include "dispatch/Source.h"
#include "ns/Error.h"

namespace device {

class Device;

class InboxWatch {
public:
  // nullptr with an error when the inbox cannot be made or watched.
  [[nodiscard]] static std::unique_ptr<InboxWatch> start(const Device& device, const std::string& bundleIdentifier,
                                                         std::function<void()> arrived, ns::Error* error = nullptr);
  ~InboxWatch();
  InboxWatch(const InboxWatch&) = delete;
  InboxWatch& operator=(const InboxWatch&) = delete;

private:
  explicit InboxWatch(dispatch::Source source) : source_(std::move(source)) {}
  dispatch::Source source_;
};

}  // namespace device
