// Every test of this program keeps the SDK's files (settings, disk cache) in a scratch home,
// unless it makes a temporary device of its own. The home is set again before each test: a
// temporary device that goes away leaves no home behind, and the shared fallback home under
// the temporary directory is no test's to write. The disk cache opens afresh in each test's
// home, not in the home of a test before it.

#include <gtest/gtest.h>

#include <memory>

#include "ns/PathUtils.h"
#include "share/core/VVSocialCache.h"
#include "testkit/ScratchDirectory.h"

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
  void OnTestEnd(const ::testing::TestInfo&) override { ns::setHomeDirectory(home_->path()); }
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
