/*
 * Checks a cache that puts a memory level in front of a disk level. The fixture moves the home
 * directory to a scratch folder, so a cache created by name lands there and not in the real home.
 * Tests act on the combined cache, then ask memoryCache() and diskCache() separately to see which
 * level holds a key. Closure variants may finish after the call returns, so their results are
 * polled for with eventually.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "CacheTestSupport.h"
#include "imagekit/cache/IKCache.h"
#include "ns/PathUtils.h"

using namespace cachetest;
namespace fs = std::filesystem;

namespace {

class IKCacheTest : public ::testing::Test {
protected:
  // The old home is read before it is replaced, because TearDown puts it back. home_ is a member,
  // so its folder exists before this runs and lasts until after TearDown.
  void SetUp() override {
    previousHome_ = ns::homeDirectory();
    ns::setHomeDirectory(home_.path());
  }
  void TearDown() override { ns::setHomeDirectory(previousHome_); }
  TempDir home_;
  std::string previousHome_;
};

TEST_F(IKCacheTest, NameGivesAFolderInTheCachesDirectory) {
  auto cache = IKCache::cacheWithName("thumbs");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->name(), "thumbs");
  EXPECT_EQ(cache->memoryCache()->name(), "thumbs");
  EXPECT_EQ(cache->diskCache()->path(), home_.path() + "/Library/Caches/thumbs");
  EXPECT_TRUE(fs::exists(home_.path() + "/Library/Caches/thumbs/manifest.sqlite"));
  EXPECT_EQ(cache->diskCache()->inlineThreshold(), 20480u);
}

TEST_F(IKCacheTest, CreationRefusals) {
  EXPECT_FALSE(IKCache::cacheWithName(""));
  EXPECT_FALSE(IKCache::cacheWithPath(""));
  LogCapture log;
  EXPECT_FALSE(IKCache::create());
  EXPECT_NE(log.text().find("Use \"initWithName\" or \"initWithPath\" to create IKCache instance."), std::string::npos);
}

TEST_F(IKCacheTest, SameFolderSharesTheDiskCache) {
  auto a = IKCache::cacheWithPath(home_ / "shared");
  auto b = IKCache::cacheWithPath(home_ / "shared");
  // The disk caches are compared by pointer: one folder gives one shared object, while each
  // IKCache keeps a memory level of its own.
  EXPECT_EQ(a->diskCache(), b->diskCache());
  EXPECT_NE(a->memoryCache(), b->memoryCache());
}

TEST_F(IKCacheTest, ReadsFallBackToDiskAndFillMemoryOnlyWhenBlocking) {
  auto cache = IKCache::cacheWithPath(home_ / "c");
  // Storing through the disk level alone leaves memory empty, so the combined lookup below can
  // succeed only by asking the disk.
  cache->diskCache()->setObject(ns::Value("disk only"), "k");
  EXPECT_FALSE(cache->memoryCache()->containsObjectForKey("k"));
  EXPECT_TRUE(cache->containsObjectForKey("k"));

  std::atomic<bool> delivered{false};
  ns::Value got;
  cache->objectForKey("k", [&](const std::string&, const ns::Value& v) {
    // The value is written before the atomic flag is set, so it is complete once the wait below
    // sees the flag.
    got = v;
    delivered = true;
  });
  ASSERT_TRUE(eventually([&] { return delivered.load(); }));
  EXPECT_EQ(got, ns::Value("disk only"));
  // This must be checked before the blocking read below, which does copy the value into memory.
  EXPECT_FALSE(cache->memoryCache()->containsObjectForKey("k"));

  EXPECT_EQ(cache->objectForKey("k"), ns::Value("disk only"));
  EXPECT_TRUE(cache->memoryCache()->containsObjectForKey("k"));
}

TEST_F(IKCacheTest, WritesAndRemovalsReachBothLevels) {
  auto cache = IKCache::cacheWithPath(home_ / "c");
  cache->setObject(ns::Value("v"), "k");
  EXPECT_TRUE(cache->memoryCache()->containsObjectForKey("k"));
  EXPECT_TRUE(cache->diskCache()->containsObjectForKey("k"));
  // Storing a null value acts as a removal, at both levels.
  cache->setObject(ns::Value(), "k");
  EXPECT_FALSE(cache->containsObjectForKey("k"));

  // Counts completions across the whole test, so each wait names the running total, from 1 up to
  // 4. A new closure call needs its own step in this sequence.
  std::atomic<int> done{0};
  cache->setObject(ns::Value("v2"), "k2", [&] { ++done; });
  // Checked before any wait: the memory level is filled by the time the call returns, while the
  // disk level is checked after the completion closure.
  EXPECT_TRUE(cache->memoryCache()->containsObjectForKey("k2"));
  ASSERT_TRUE(eventually([&] { return done == 1; }));
  EXPECT_TRUE(cache->diskCache()->containsObjectForKey("k2"));

  bool contained = false;
  cache->containsObjectForKey("k2", [&](const std::string&, bool c) {
    contained = c;
    ++done;
  });
  ASSERT_TRUE(eventually([&] { return done == 2; }));
  EXPECT_TRUE(contained);

  cache->removeObjectForKey("k2", [&](const std::string& key) {
    EXPECT_EQ(key, "k2");
    ++done;
  });
  EXPECT_FALSE(cache->memoryCache()->containsObjectForKey("k2"));
  ASSERT_TRUE(eventually([&] { return done == 3; }));
  EXPECT_FALSE(cache->diskCache()->containsObjectForKey("k2"));

  cache->setObject(ns::Value("a"), "a");
  cache->removeAllObjects();
  EXPECT_FALSE(cache->containsObjectForKey("a"));
  cache->setObject(ns::Value("b"), "b");
  cache->removeAllObjects([&] { ++done; });
  ASSERT_TRUE(eventually([&] { return done == 4; }));
  EXPECT_FALSE(cache->containsObjectForKey("b"));
}

TEST_F(IKCacheTest, Description) {
  auto cache = IKCache::cacheWithPath(home_ / "named");
  char buf[64];
  snprintf(buf, sizeof buf, "%p", static_cast<void*>(cache.get()));
  EXPECT_EQ(cache->description(), std::string("<IKCache: ") + buf + "> (named)");
}

}  // namespace
