#include <gtest/gtest.h>

#include <filesystem>

#include "dispatch/Clock.h"
#include "imagekit/cache/IKImageCache.h"
#include "imagekit/webimage/IKWebImageManager.h"
#include "testkit/Eventually.h"
#include "testkit/TempDevice.h"

namespace {

namespace fs = std::filesystem;
using testkit::eventually;

// The shared manager's cache is the shared picture cache, also when that could not be made
// at first: a later use finds it once it can be. A cache set by hand is kept as it is. The
// shared manager is made once per process, so only this test touches it.
TEST(IKWebImageManagerShared, FollowsTheSharedCacheUntilOneIsSet) {
  testkit::TempDevice device;
  const std::string docs = device.documentsPath();
  dispatch::Clock::ManualScope clock;
  // A manifest that cannot be opened (it is a folder), which is not a damaged one.
  fs::create_directories(docs + "/manifest.sqlite");
  auto manager = IKWebImageManager::sharedManager();
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->cache());
  fs::remove(docs + "/manifest.sqlite");
  dispatch::Clock::advance(2.0);
  ASSERT_TRUE(eventually([&] { return manager->cache() != nullptr; }));
  EXPECT_EQ(manager->cache(), IKImageCache::sharedCache());
  EXPECT_EQ(manager->cache()->diskCache()->path(), docs);

  manager->setCache(nullptr);
  EXPECT_FALSE(manager->cache());
  manager->setCache(IKImageCache::sharedCache());
}

}  // namespace
