// Kite on the device, as a program for running the application by hand: installs Kite on
// the device under $DEVICE_ROOT (the application's), answers every share the application
// sends it and prints one line per exchange (to the file --log names). Runs once per device;
// a share to Kite while it does not run starts it again. Ends on SIGINT or SIGTERM.
//
//   kite_peer [--answer success|cancel|failure|<code>] [--log FILE]

#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/Device.h"
#include "ns/RunLoop.h"
#include "testkit/peers/KitePeer.h"
#include "testkit/peers/PeerProgram.h"

namespace {

bool parseAnswer(const char* text, std::int32_t& code) {
  if (!std::strcmp(text, "success")) {
    code = testkit::KitePeer::kSuccess;
  } else if (!std::strcmp(text, "cancel")) {
    code = testkit::KitePeer::kCancel;
  } else if (!std::strcmp(text, "failure")) {
    code = testkit::KitePeer::kFailure;
  } else {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!*text || *end || value < INT32_MIN || value > INT32_MAX) return false;
    code = static_cast<std::int32_t>(value);
  }
  return true;
}

gboolean stop(gpointer) {
  ns::RunLoop::main().stop();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  auto program = testkit::PeerProgram::start("kite_peer", testkit::KitePeer::kBundleIdentifier, argc, argv, &status);
  if (!program) return status;
  std::int32_t answer = testkit::KitePeer::kSuccess;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--answer") && i + 1 < argc && parseAnswer(argv[i + 1], answer)) {
      ++i;
    } else {
      std::fprintf(stderr, "usage: kite_peer [--answer success|cancel|failure|<code>] [--log FILE]\n");
      return 2;
    }
  }
  ns::Error error;
  auto device = device::Device::current();
  if (!device::becomeApplication(device, testkit::KitePeer::kBundleIdentifier, &error)) {
    std::fprintf(stderr, "kite_peer: %s\n", error.localizedDescription().c_str());
    return 1;
  }
  g_unix_signal_add(SIGINT, stop, nullptr);
  g_unix_signal_add(SIGTERM, stop, nullptr);
  try {
    testkit::KitePeer kite(program->launchArguments());
    kite.setAnswer(answer);
    kite.application().setKeepsRecords(false);
    kite.setObserver([](const testkit::KitePeer::Exchange& exchange) {
      std::printf("kite_peer: %s from %s", exchange.operation.empty() ? "open" : exchange.operation.c_str(),
                  exchange.appID.empty() ? "?" : exchange.appID.c_str());
      if (!exchange.refusal.empty()) std::printf(", refused: %s", exchange.refusal.c_str());
      if (exchange.answered) std::printf(", answered %d", *exchange.answered);
      std::printf("\n");
      std::fflush(stdout);
    });
    std::printf("kite_peer: Kite is installed on %s and answers %d\n", device->rootPath().c_str(), answer);
    std::fflush(stdout);
    ns::RunLoop::main().run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kite_peer: %s\n", e.what());
    return 1;
  }
  return 0;
}
