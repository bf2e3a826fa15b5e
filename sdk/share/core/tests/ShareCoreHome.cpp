// Every test of this program keeps the SDK's files (settings, disk cache) in a scratch home,
// unless it makes a temporary device of its own. The home is set again before each test: a
// temporary device that goes away leaves no home behind, and the shared fallback home under
// the temporary directory is no test's to write. The disk cache opens afresh in each test's
// home, not in the home of a test before it. No window of a test is left on screen for
// the next one, where it would be the application's first window (the one toasts and the
// HUD go to), and no console line of the SDK's start-up reaches a later test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "ns/PathUtils.h"
#include "ns/RunLoop.h"
#include "share/core/VVSocialCache.h"
#include "share/core/VVSocialStartUp.h"
#include "testkit/ScratchDirectory.h"
#include "ui/Window.h"

namespace {

class ScratchHome : public ::testing::EmptyTestEventListener {
public:
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    home_ = std::make_unique<testkit::ScratchDirectory>("share-core-home");
  }
  void OnTestStart(const ::testing::TestInfo&) override {
    ns::setHomeDirectory(home_->path());
    VVSocialCache::setCurrentCache(nullptr);
  }
  // What a test's work still writes once it is over goes there too.
  void OnTestEnd(const ::testing::TestInfo& test) override {
    ns::setHomeDirectory(home_->path());
    // An alert tapped at the end of a test keeps its window until its fade-out has run.
    const bool gone =
        ns::RunLoop::main().runUntil([] { return ui::Window::visibleWindows().empty(); }, std::chrono::seconds(20));
    if (!gone) std::fprintf(stderr, "%s.%s left a window on screen\n", test.test_suite_name(), test.name());
    // Nor do the start-up's console lines reach the next test's capture.
    VVSocialStartUp::frameworkSearches().wait();
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    ns::setHomeDirectory("");
    home_.reset();
  }

private:
  std::unique_ptr<testkit::ScratchDirectory> home_;
};

[[maybe_unused]] const bool kScratchHome = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ScratchHome);
  return true;
}();

}  // namespace
