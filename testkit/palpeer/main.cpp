// The Pal application's stand-in as a program, for running the application by hand: installs
// Pal (with PalSpace) on the device ($DEVICE_ROOT), answers the shares and logins that
// applications send it as Pal would, and prints one line per URL it receives. Ends on SIGINT
// or SIGTERM.
//
//   pal_peer

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "device/Device.h"
#include "ns/RunLoop.h"
#include "testkit/peers/PalPeer.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before any thread starts, so that only the waiting thread below takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  std::thread([stop, stopping] {
    int signal = 0;
    sigwait(&stop, &signal);
    stopping->store(true);
    ns::RunLoop::main().perform([] {});
  }).detach();

  try {
    auto device = device::Device::current();
    testkit::PalPeer pal;
    pal.setObserver([](const testkit::PeerApplication::ReceivedURL& received) {
      std::printf("pal_peer: from %s: %s\n", received.sourceApplication.c_str(), received.url.c_str());
      std::fflush(stdout);
    });
    std::printf("pal_peer: %s installed on %s\n", pal.application().bundleIdentifier().c_str(),
                device->rootPath().c_str());
    std::fflush(stdout);
    while (!stopping->load()) {
      ns::RunLoop::main().runUntil([&] { return stopping->load(); }, std::chrono::hours(1));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pal_peer: %s\n", e.what());
    return 1;
  }
  return 0;
}
