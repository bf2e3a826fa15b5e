#pragma once

// For tests of "main thread only" entry points: each call, made on a thread of its own, must
// end the process with the main-thread checker's report naming the checked function (which
// may be one the entry calls first). Debug and sanitizer builds check; in other builds the
// test is skipped. Header-only.
//
//   testkit::expectMainThreadOnly({
//       {"sendReq", [] { (void)KTApi::sendReq(nullptr); }},
//   });
//
// Each call runs in a death test's child process, so the objects it uses are made by the
// test before the call, on the main thread.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Check.h"

namespace testkit {

struct MainThreadEntry {
  std::string checkedFunction;
  std::function<void()> call;
};

inline void expectMainThreadOnly(const std::vector<MainThreadEntry>& entries) {
  if (!DCHECK_IS_ON()) GTEST_SKIP() << "checks are off in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.checkedFunction);
    EXPECT_DEATH(std::thread(entry.call).join(), entry.checkedFunction + ": DCHECK failed: called on the main thread");
  }
}

}  // namespace testkit
