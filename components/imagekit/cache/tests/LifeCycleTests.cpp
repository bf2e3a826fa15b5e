// The caches follow the application's life cycle as the application driver delivers it.

#include <gtest/gtest.h>

#include "CacheTestSupport.h"
#include "imagekit/cache/IKDiskCache.h"
#include "imagekit/cache/IKMemoryCache.h"
#include "testkit/TempDevice.h"
#include "ui/ApplicationDriver.h"

using namespace cachetest;

namespace {

TEST(CacheLifeCycle, DriverNoticesEmptyMemoryAndCloseDisk) {
  testkit::TempDevice device;
  auto driver = ui::ApplicationDriver::create(std::make_shared<ui::ApplicationDelegate>());
  ASSERT_TRUE(driver->launch());

  TempDir dir;
  auto memory = IKMemoryCache::create();
  auto disk = IKDiskCache::create(dir / "disk");
  ASSERT_TRUE(disk);

  memory->setObject(ns::Value(1), "a");
  // The count is checked without polling, so the warning has to empty the cache before this call
  // returns.
  driver->memoryWarning();
  EXPECT_EQ(memory->totalCount(), 0u);

  memory->setObject(ns::Value(1), "a");
  disk->setObject(ns::Value("kept"), "k");
  // Going to the background empties memory, yet the disk cache must still answer.
  driver->enterBackground();
  EXPECT_EQ(memory->totalCount(), 0u);
  EXPECT_EQ(disk->objectForKey("k"), ns::Value("kept"));

  // Termination closes the disk cache: reads give null and the count is 0, though the data stays
  // on disk.
  driver->terminate();
  EXPECT_TRUE(disk->objectForKey("k").isNull());
  EXPECT_EQ(disk->totalCount(), 0);
  // Lets go of the closed cache before a new one opens the same directory and finds the value.
  disk.reset();
  auto reopened = IKDiskCache::create(dir / "disk");
  EXPECT_EQ(reopened->objectForKey("k"), ns::Value("kept"));
}

}  // namespace
