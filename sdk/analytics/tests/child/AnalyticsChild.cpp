// A program that uses the analytics SDK as an application would, for the crash tests: it runs
// on the device of $DEVICE_ROOT as the application of $APP_BUNDLE.
//
//   analytics_child crash <how> [start=full|one-arg] [report=default|on-before-start|off-after-start]
//                   [version=V]
//     starts the SDK, records the event "before-crash" and a page view, prints one line
//     "identity base=0x<header of this executable> version=V session=<session id>
//     crasher=<offset of the crashing function from base>" and dies <how>: segv-main,
//     overflow-worker, throw-queue, throw-runloop or abort.
//   analytics_child relaunch [version=V]
//     starts the SDK (report policy 1, so the session's begin sends what the store holds to
//     $APP_LOG_SERVICE), prints "started" and runs until its standard input ends.

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "analytics/VVStat.h"
#include "analytics/VVStatConfig.h"
#include "analytics/VVStatInternal.h"
#include "analytics/VVStatJob.h"
#include "analytics/VVStatSession.h"
#include "analytics/VVStatUtility.h"
#include "device/Device.h"
#include "dispatch/Queue.h"
#include "ns/Bundle.h"
#include "ns/Exception.h"
#include "ns/RunLoop.h"

extern "C" char __executable_start;

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

std::uintptr_t base() { return reinterpret_cast<std::uintptr_t>(&__executable_start); }

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "analytics_child: %s\n", what);
  std::exit(2);
}

[[gnu::noinline]] void segvOnMain() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

// Deeper than any thread's stack; the volatile frame keeps every level.
volatile int overflowLimit = 1 << 30;

[[gnu::noinline]] int overflow(int depth) {
  if (depth >= overflowLimit) return 0;
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return overflow(depth + 1) + frame[0];
}

[[gnu::noinline]] void throwInQueue() {
  dispatch::Queue("com.example.crashing").async([] { throw std::runtime_error("kaboom"); });
}

[[gnu::noinline]] void throwInRunLoop() {
  ns::RunLoop::main().perform(
      [] { ns::Exception::raise(ns::InvalidArgumentException, "a bad argument on the main loop"); });
}

[[gnu::noinline]] void abortOnMain() { std::abort(); }

std::map<std::string, std::string> options(int argc, char** argv, int first) {
  std::map<std::string, std::string> found;
  for (int i = first; i < argc; ++i) {
    const char* equals = std::strchr(argv[i], '=');
    if (equals) found[std::string(argv[i], static_cast<std::size_t>(equals - argv[i]))] = equals + 1;
  }
  return found;
}

void becomeTheApplication() {
  const char* root = std::getenv("DEVICE_ROOT");
  auto bundle = ns::Bundle::mainBundle();
  if (!root || !bundle) fail("needs DEVICE_ROOT and APP_BUNDLE");
  auto device = device::Device::open(root);
  const auto identifier = bundle->bundleIdentifier();
  if (!device || !identifier || !device::becomeApplication(device, *identifier)) fail("cannot become the application");
}

bool runMainUntil(const std::function<bool()>& done) { return ns::RunLoop::main().runUntil(done, kDeadline); }

int crash(const std::string& how, std::map<std::string, std::string> option) {
  becomeTheApplication();
  if (std::getenv("ANALYTICS_CHILD_LOG")) VVStat::setLogEnabled(true);
  VVStat::setAppVersion(option["version"]);
  if (option["report"] == "on-before-start") VVStat::setCrashReportEnabled(true);
  if (option["start"] == "one-arg")
    VVStat::startWithAppkey(std::string("4f2a7c19d0e8b365"));
  else
    VVStat::startWithAppkey(std::string("4f2a7c19d0e8b365"), 1, std::string("apple"));
  if (option["report"] == "off-after-start") VVStat::setCrashReportEnabled(false);

  VVStatSession& session = VVStatSession::sharedInstance();
  VVStatInternal& store = VVStatInternal::sharedInstance();
  if (!runMainUntil([&] { return session.sessionStatus() == 1; })) fail("no session began");
  // The first session sends the activation: record once it has gone, so that what the
  // next launch sends is a new envelope.
  if (!runMainUntil([] {
        return !VVStatConfig::configureWithKey("lastPostInterval").isNull() &&
               !VVStatJob::sharedInstance().jobRunning() && VVStatUtility::envelopeFiles().empty();
      }))
    fail("the first envelope was not sent");
  VVStat::event(std::string("before-crash"), std::string("label"));
  VVStat::logPageView(std::string("page-a"), 3);
  if (!runMainUntil([&] { return !store.events().empty() && !store.pageItems().empty(); })) fail("event not recorded");

  std::uintptr_t crasher = 0;
  if (how == "segv-main") crasher = reinterpret_cast<std::uintptr_t>(&segvOnMain);
  if (how == "overflow-worker") crasher = reinterpret_cast<std::uintptr_t>(&overflow);
  if (how == "abort") crasher = reinterpret_cast<std::uintptr_t>(&abortOnMain);
  std::printf("identity base=0x%016llx version=%s session=%s crasher=%llu\n", static_cast<unsigned long long>(base()),
              option["version"].c_str(), store.sessionID().c_str(),
              static_cast<unsigned long long>(crasher ? crasher - base() : 0));
  std::fflush(stdout);

  if (how == "segv-main") {
    segvOnMain();
  } else if (how == "overflow-worker") {
    dispatch::Queue::global().async([] { std::printf("%d\n", overflow(0)); });
  } else if (how == "throw-queue") {
    throwInQueue();
  } else if (how == "throw-runloop") {
    throwInRunLoop();
  } else if (how == "abort") {
    abortOnMain();
  } else {
    fail("unknown way to die");
  }
  // The crash comes from another thread or a later turn of the loop.
  runMainUntil([] { return false; });
  fail("still alive");
}

int relaunch(std::map<std::string, std::string> option) {
  becomeTheApplication();
  if (std::getenv("ANALYTICS_CHILD_LOG")) VVStat::setLogEnabled(true);
  VVStat::setAppVersion(option["version"]);
  VVStat::startWithAppkey(std::string("4f2a7c19d0e8b365"), 1, std::string("apple"));
  std::printf("started\n");
  std::fflush(stdout);

  std::atomic<bool> inputEnded{false};
  std::thread([&] {
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    inputEnded = true;
  }).detach();
  return ns::RunLoop::main().runUntil([&] { return inputEnded.load(); }, std::chrono::minutes(5)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "crash") == 0) return crash(argv[2], options(argc, argv, 3));
  if (argc >= 2 && std::strcmp(argv[1], "relaunch") == 0) return relaunch(options(argc, argv, 2));
  fail("usage: analytics_child crash <how> [options] | relaunch [options]");
}
