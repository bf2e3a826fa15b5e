// An exception that escapes work the dispatch layer runs ends the process after the
// uncaught-exception handler saw it; each case runs in a child process (a death test).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "TestSupport.h"
#include "dispatch/Clock.h"
#include "dispatch/PlatformThread.h"
#include "dispatch/Queue.h"
#include "dispatch/Source.h"
#include "dispatch/Uncaught.h"

namespace {

// Set in the child process before any work starts, so the thread that reports the exception can
// read it without a lock.
dispatch::UncaughtExceptionHandler earlier = nullptr;

// Rethrowing is how the message is got out of an exception_ptr. The earlier handler is called
// last, and the expected output relies on that order.
void sayWhatEscaped(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "handler saw %s\n", e.what());
  }
  if (earlier) earlier(exception);
}

void earlierHandler(const std::exception_ptr&) { std::fprintf(stderr, "earlier handler ran\n"); }

// pause returns once a signal handler has run, hence the loop. The death-test statement must not
// finish by itself, since the abort comes from another thread.
[[noreturn]] void waitToDie() {
  for (;;) ::pause();
}

TEST(UncaughtDeathTest, WhatEscapesQueuedWorkReachesTheHandlerAndEndsTheProcess) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork,
  // which matters in a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const dispatch::Queue serial("uncaught.serial");
  struct Case {
    const char* name;
    std::function<void()> escape;
  };
  const Case cases[] = {
      {"async", [&] { serial.async([] { throw std::runtime_error("from async"); }); }},
      {"after", [&] { serial.after(0.0, [] { throw std::runtime_error("from after"); }); }},
      {"apply",
       [&] {
         dispatch::apply(4, dispatch::Queue::global(), [](std::size_t i) {
           if (i == 2) throw std::runtime_error("from apply");
         });
       }},
      {"timer source",
       [&] {
         // Static, so the source outlives this lambda: the event fires on the queue after escape
         // has returned.
         static dispatch::Source timer = dispatch::Source::timer(serial);
         timer.setEventHandler([] { throw std::runtime_error("from timer source"); });
         timer.setTimer(0.0, 1.0);
         timer.resume();
       }},
      {"thread", [] { dispatch::startThread("test", [] { throw std::runtime_error("from thread"); }); }},
  };
  for (const Case& c : cases) {
    // The case name doubles as the expected message: "timer source" must throw "from timer
    // source". The wildcard parts allow other output between the three messages but fix their
    // order.
    EXPECT_EXIT(
        {
          dispatch::setUncaughtExceptionHandler(&earlierHandler);
          earlier = dispatch::getUncaughtExceptionHandler();
          dispatch::setUncaughtExceptionHandler(&sayWhatEscaped);
          c.escape();
          waitToDie();
        },
        ::testing::KilledBySignal(SIGABRT),
        "exception escaped .*\n(.|\n)*handler saw from " + std::string(c.name) + "\n(.|\n)*earlier handler ran")
        << c.name;
  }
}

TEST(UncaughtDeathTest, WithoutAHandlerTheProcessStillEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dispatch::Queue("uncaught.plain").async([] { throw std::runtime_error("nobody listens"); });
        waitToDie();
      },
      ::testing::KilledBySignal(SIGABRT), "exception escaped a work item on queue \"uncaught.plain\": nobody listens");
}

TEST(PlatformThread, HasAnAlternateSignalStack) {
  for (int i = 0; i < 2; ++i) {
    // -1 means the thread has not reported yet, and 0 that it has no alternate stack. A missing
    // stack thus ends the polling and fails the size check.
    std::atomic<int> size{-1};
    dispatch::startThread("test", [&] {
      // With a null first argument sigaltstack only reports the calling thread's current setting.
      stack_t stack{};
      ::sigaltstack(nullptr, &stack);
      size = (stack.ss_flags & SS_DISABLE) ? 0 : static_cast<int>(stack.ss_size);
    });
    ASSERT_TRUE(dispatch::testing::eventually([&] { return size.load() >= 0; }));
    // Ours, or a sanitizer's of at least half the size.
    EXPECT_GE(size.load(), 32 * 1024);
  }
}

}  // namespace
