// Every test of this program keeps the SDK's files (settings, disk cache) in a scratch home.

#include <gtest/gtest.h>

#include <memory>

#include "ns/PathUtils.h"
#include "testkit/ScratchDirectory.h"

namespace {

class ScratchHome : public ::testing::Environment {
public:
  void SetUp() override {
    home_ = std::make_unique<testkit::ScratchDirectory>("share-core-home");
    ns::setHomeDirectory(home_->path());
  }
  void TearDown() override { ns::setHomeDirectory(""); }

private:
  std::unique_ptr<testkit::ScratchDirectory> home_;
};

[[maybe_unused]] auto* const kHome = ::testing::AddGlobalTestEnvironment(new ScratchHome);

}  // namespace
