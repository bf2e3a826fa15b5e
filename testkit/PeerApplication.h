#pragma once

// Another application on the device, played by the test: a messaging peer with its own
// bundle id and URL schemes, installed in the device's apps.json. It sees the same
// pasteboards as the application, receives the URLs opened on its schemes (on the main
// run loop; from this process or, through the device's inbox, from another one), and
// answers by opening URLs on the application's scheme.
//
// Use from the test's main thread; received URLs arrive while the test runs the main
// run loop (waitForURLs does).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/Pasteboard.h"

namespace device {
class Device;
class InboxWatch;
}  // namespace device

namespace testkit {

class TempDevice;

class PeerApplication {
public:
  struct ReceivedURL {
    std::string url;
    std::string sourceApplication;
  };

  // Installs the peer on the current device (TempDevice makes one current). A peer that runs
  // as a program of its own gives the program and arguments that start it again
  // (InstalledApplication::launchArguments), so that a URL opened on it while it does not
  // run starts it.
  PeerApplication(std::string bundleIdentifier, std::vector<std::string> urlSchemes, std::string name = "Peer",
                  std::vector<std::string> launchArguments = {});
  ~PeerApplication();
  PeerApplication(const PeerApplication&) = delete;
  PeerApplication& operator=(const PeerApplication&) = delete;

  const std::string& bundleIdentifier() const { return bundleIdentifier_; }
  const std::vector<std::string>& urlSchemes() const { return schemes_; }

  // Called on the main thread for every URL the peer receives, after it is recorded:
  // the place to answer (read the pasteboard, open a reply URL). URLs that waited for the
  // peer when it was made reach the first handler set, on a later turn of the main run loop.
  void setURLHandler(std::function<void(const ReceivedURL&)> handler);
  std::vector<ReceivedURL> receivedURLs() const;
  // Runs the main run loop until count URLs have arrived in all; false at the deadline.
  bool waitForURLs(std::size_t count, std::chrono::steady_clock::duration timeout = std::chrono::seconds(30));
  // Whether what the peer receives is kept for the tests that read it back (receivedURLs(),
  // and the peers' own records); on by default. A peer run as a program for hours keeps
  // nothing, so that each share it answers does not stay in its memory.
  void setKeepsRecords(bool keeps);
  bool keepsRecords() const;

  // Opens the URL on the application that declares its scheme, as this peer: it
  // arrives on the main run loop later. False when no installed application takes it.
  bool openURL(const std::string& url);

  std::shared_ptr<ui::Pasteboard> generalPasteboard() const { return ui::Pasteboard::generalPasteboard(); }
  std::shared_ptr<ui::Pasteboard> pasteboardWithName(const std::string& name, bool create) const {
    return ui::Pasteboard::pasteboardWithName(name, create);
  }

private:
  struct State;

  std::string bundleIdentifier_;
  std::vector<std::string> schemes_;
  std::shared_ptr<device::Device> device_;
  std::shared_ptr<State> state_;
  uint64_t token_ = 0;
  std::unique_ptr<device::InboxWatch> inbox_;
};

}  // namespace testkit
