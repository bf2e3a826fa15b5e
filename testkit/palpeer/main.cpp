// The Pal application's stand-in as a program, for running the application by hand: installs
// Pal (with PalSpace) on the device ($DEVICE_ROOT), answers the shares and logins that
// applications send it as Pal would, and prints one line per URL it receives (to the file
// --log names). Runs once per device; a URL opened on Pal while it does not run starts it
// again. Ends on SIGINT or SIGTERM.
//
//   pal_peer [--log FILE]

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>

#include "device/Device.h"
#include "ns/RunLoop.h"
#include "testkit/peers/PalPeer.h"
#include "testkit/peers/PeerProgram.h"

int main(int argc, char** argv) {
  int status = 0;
  auto program =
      testkit::PeerProgram::start("pal_peer", testkit::PalPeer::Options().bundleIdentifier, argc, argv, &status);
  if (!program) return status;
  if (argc > 1) {
    std::fprintf(stderr, "usage: pal_peer [--log FILE]\n");
    return 2;
  }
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
    ns::RunLoop::main().stop();
  }).detach();

  try {
    auto device = device::Device::current();
    testkit::PalPeer::Options options;
    options.launchArguments = program->launchArguments();
    testkit::PalPeer pal(std::move(options));
    pal.application().setKeepsRecords(false);
    pal.setObserver([](const testkit::PeerApplication::ReceivedURL& received) {
      std::printf("pal_peer: from %s: %s\n", received.sourceApplication.c_str(), received.url.c_str());
      std::fflush(stdout);
    });
    std::printf("pal_peer: %s installed on %s\n", pal.application().bundleIdentifier().c_str(),
                device->rootPath().c_str());
    std::fflush(stdout);
    // run() sleeps until there is work; runUntil() would test its predicate every few
    // milliseconds for as long as Pal stays installed. A stop from a nested run is taken
    // there, so the flag decides whether to go on.
    while (!stopping->load()) ns::RunLoop::main().run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pal_peer: %s\n", e.what());
    return 1;
  }
  return 0;
}
