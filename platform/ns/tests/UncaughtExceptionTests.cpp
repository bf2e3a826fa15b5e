// An exception that escapes a run-loop source, an operation or a thread body is a crash:
// the process's uncaught-exception handler sees it, then the process aborts. Each case runs
// in a child process (a death test).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "ns/Exception.h"
#include "ns/Operation.h"
#include "ns/OperationQueue.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ns/Timer.h"

namespace {

void sayWhatEscaped(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const ns::Exception& e) {
    std::fprintf(stderr, "handler saw %s: %s\n", e.name().c_str(), e.reason().c_str());
  } catch (...) {
  }
}

TEST(UncaughtExceptionDeathTest, EscapingTheRunLoopAQueueOrAThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> escape;
  };
  const auto raise = [](const char* where) { ns::Exception::raise(ns::GenericException, where); };
  const Case cases[] = {
      {"perform", [&] { ns::RunLoop::main().perform([&] { raise("perform"); }); }},
      {"timer", [&] { ns::Timer::scheduledTimer(0.0, false, [&](ns::Timer&) { raise("timer"); }); }},
      {"operation",
       [&] {
         static auto queue = std::make_shared<ns::OperationQueue>();
         queue->addOperation([&] { raise("operation"); });
       }},
      {"main operation queue",
       [&] { ns::OperationQueue::mainQueue()->addOperation([&] { raise("main operation queue"); }); }},
      {"thread", [&] { std::make_shared<ns::Thread>([&] { raise("thread"); })->start(); }},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          ns::setUncaughtExceptionHandler(&sayWhatEscaped);
          c.escape();
          ns::RunLoop::main().runFor(std::chrono::hours(1));
        },
        ::testing::KilledBySignal(SIGABRT), "handler saw NSGenericException: " + std::string(c.name))
        << c.name;
  }
}

}  // namespace
