/*
 * Checks a disk cache that keeps one file for each key and an index file, VVCache.plist, with the
 * expiry of each entry. A store can be read back at once, while its file is written by a queue and
 * the index only after a delay on the main run loop. Removing and clearing write the index
 * immediately. Opening a directory trusts the index: expired entries and unlisted files are
 * deleted. Tests therefore flush the queue, save the index or run the loop before they look at the
 * directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ns/Date.h"
#include "ns/FileManager.h"
#include "ns/PropertyList.h"
#include "ns/RunLoop.h"
#include "share/core/VVSocialCache.h"
#include "testkit/ScratchDirectory.h"

namespace {

ns::Data bytes(const std::string& text) { return ns::Data::fromString(text); }

// Gives the delayed work up to 30 seconds on the main loop; false means the condition was still
// unmet.
bool runUntil(const std::function<bool()>& condition) {
  return ns::RunLoop::main().runUntil(condition, std::chrono::seconds(30));
}

// The index file's entries, key -> expiry.
ns::Dictionary indexOnDisk(const std::string& directory) {
  // A missing file, unreadable content and a property list that is not a dictionary all come back
  // as an empty table. A test that cares about the difference has to check that the file exists.
  const auto data = ns::FileManager::defaultManager().contentsAtPath(directory + "/VVCache.plist");
  if (!data) return {};
  const auto plist = ns::PropertyList::read(*data);
  return plist && plist->isDictionary() ? *plist->getDictionary() : ns::Dictionary();
}

std::vector<std::string> filesIn(const std::string& directory) {
  return ns::FileManager::defaultManager().contentsOfDirectoryAtPath(directory).value_or(std::vector<std::string>());
}

class DiskCacheTest : public ::testing::Test {
protected:
  // The scratch directory must be declared first, since the path below is built from it. That path
  // is several levels deep and does not exist yet, so open() has to create it.
  testkit::ScratchDirectory scratch{"share-cache"};
  std::string directory = scratch / "Caches/app/VVCache";
};

TEST_F(DiskCacheTest, StoresReadAtOnceAndLifetimeZeroIsNeverServed) {
  auto cache = VVSocialCache::open(directory);
  EXPECT_TRUE(std::filesystem::is_directory(directory));
  cache->setData(bytes("one"), "a");
  // Seen before the disk queue has written it.
  EXPECT_TRUE(cache->hasCacheForKey("a"));
  EXPECT_EQ(cache->dataForKey("a"), bytes("one"));
  cache->setData(bytes("two"), "a");
  EXPECT_EQ(cache->dataForKey("a"), bytes("two"));
  cache->flushDiskOperations();
  EXPECT_EQ(cache->dataForKey("a"), bytes("two"));

  const auto picture = ns::FileManager::defaultManager().contentsAtPath(APP_BUNDLE_SOURCE_DIR "/search@2x.png");
  ASSERT_TRUE(picture);
  // With a lifetime of 0 the entry has expired as soon as it is stored. It is still there, which
  // the picture lookup shows, but the ordinary lookups treat it as missing.
  cache->setData(*picture, "pic", 0);
  EXPECT_FALSE(cache->hasCacheForKey("pic"));
  EXPECT_FALSE(cache->dataForKey("pic"));
  // The picture lookup does not check the expiry.
  EXPECT_TRUE(cache->imageForKey("pic"));
  EXPECT_FALSE(cache->dataForKey("missing"));

  cache->setPlist(ns::Value::dictionary({{"k", 1}}), "plist");
  EXPECT_EQ(cache->plistForKey("plist"), ns::Value::dictionary({{"k", 1}}));
  cache->setData(bytes("not a plist"), "junk");
  // Data that is no property list gives a null value and not an error.
  EXPECT_TRUE(cache->plistForKey("junk").isNull());
}

TEST_F(DiskCacheTest, HostileKeysStayInsideTheDirectory) {
  auto cache = VVSocialCache::open(directory);
  // The keys cover path steps, separators, empty and dot names, percent escapes, names beyond the
  // usual 255-byte limit and non-ASCII text. Each must get a file of its own directly in the cache
  // directory.
  const std::vector<std::string> keys{"../x",
                                      "/",
                                      "",
                                      ".",
                                      "..",
                                      "a/b/../../c",
                                      "%2E%2E",
                                      std::string(1000, 'k'),
                                      std::string(300, '/') + "tail",
                                      "日本",
                                      "VVSocialImageLoader-ABC"};
  // Each key gets a different value, so two keys that shared a file would be noticed when they are
  // read back.
  for (std::size_t i = 0; i < keys.size(); ++i) cache->setData(bytes("v" + std::to_string(i)), keys[i]);
  cache->setData(bytes("index?"), "VVCache.plist");
  cache->setData(bytes("not text"), "\xff\xfe");
  cache->flushDiskOperations();
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(cache->dataForKey(keys[i]), bytes("v" + std::to_string(i)));
  // The index's own file name is refused as a key, because an entry there would overwrite the
  // index. A key that is not valid UTF-8 is refused as well.
  EXPECT_FALSE(cache->hasCacheForKey("VVCache.plist"));
  EXPECT_FALSE(cache->hasCacheForKey("\xff\xfe"));
  cache->removeCacheForKey("VVCache.plist");
  cache->saveCacheDictionaryNow();

  const auto names = filesIn(directory);
  // Eleven keys and the index make twelve files. The index was saved just before, so it is sure to
  // be there, and the refused stores have left nothing behind.
  EXPECT_EQ(names.size(), keys.size() + 1) << testing::PrintToString(names);  // the entries and the index
  for (const auto& name : names) {
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(std::filesystem::is_regular_file(directory + "/" + name)) << name;
  }
  // Joined to the directory as it stands, "../x" would end up here, one level above the cache.
  EXPECT_FALSE(std::filesystem::exists(scratch / "Caches/app/x"));
  EXPECT_FALSE(std::filesystem::exists(scratch / "Caches/app/c"));
}

TEST_F(DiskCacheTest, ABurstOfStoresWritesTheIndexOnceAfterTheLast) {
  auto cache = VVSocialCache::open(directory);
  for (int i = 0; i < 10; ++i) cache->setData(bytes("v"), "key" + std::to_string(i));
  // The main loop has not run since the stores, so the delayed index write cannot have happened
  // yet.
  EXPECT_FALSE(std::filesystem::exists(directory + "/VVCache.plist"));
  ASSERT_TRUE(runUntil([&] { return cache->indexWriteCount() > 0; }));
  EXPECT_EQ(cache->indexWriteCount(), 1u);
  // The single write holds the ten entries, so it came after the last store and not after the
  // first.
  EXPECT_EQ(indexOnDisk(directory).size(), 10u);
}

TEST_F(DiskCacheTest, RestartDropsExpiredEntriesAndFilesTheIndexNeverListed) {
  {
    // The inner scope lets go of the first cache before the directory is opened again, which
    // stands for a restart of the process.
    auto cache = VVSocialCache::open(directory);
    cache->setData(bytes("live"), "live");
    cache->setData(bytes("dead"), "dead", 0);
    cache->flushDiskOperations();
    cache->saveCacheDictionaryNow();
  }
  // A store whose index write was cut short by the process ending: its file is not listed.
  const auto orphan = scratch.file("Caches/app/VVCache/orphan", "unlisted");
  // The expired file is still on disk at this point, so it is the opening below that deletes it.
  EXPECT_TRUE(std::filesystem::exists(directory + "/dead"));

  auto cache = VVSocialCache::open(directory);
  EXPECT_EQ(cache->dataForKey("live"), bytes("live"));
  EXPECT_FALSE(cache->hasCacheForKey("dead"));
  EXPECT_FALSE(cache->hasCacheForKey("orphan"));
  EXPECT_FALSE(std::filesystem::exists(directory + "/dead"));
  EXPECT_FALSE(std::filesystem::exists(orphan));
  // No store has followed the opening, so the cleaned index was written by the opening itself.
  const auto index = indexOnDisk(directory);
  EXPECT_TRUE(index.contains("live"));
  EXPECT_FALSE(index.contains("dead"));
}

TEST_F(DiskCacheTest, UnreadableIndexStartsEmpty) {
  // With an unreadable index the file "a" has no known expiry, so it must not be served. The key
  // stays usable for new stores.
  scratch.file("Caches/app/VVCache/VVCache.plist", "garbage");
  scratch.file("Caches/app/VVCache/a", "stale");
  auto cache = VVSocialCache::open(directory);
  EXPECT_FALSE(cache->hasCacheForKey("a"));
  cache->setData(bytes("new"), "a");
  EXPECT_EQ(cache->dataForKey("a"), bytes("new"));
}

TEST_F(DiskCacheTest, RemoveAndClearWriteTheIndexAtOnce) {
  auto cache = VVSocialCache::open(directory);
  for (const char* key : {"a", "b", "c"}) cache->setData(bytes(key), key);
  cache->removeCacheForKey("a");
  EXPECT_FALSE(cache->hasCacheForKey("a"));
  // Read without flushing or running the loop, so the removal wrote the index itself. The two
  // remaining entries are in it although their own delayed write had not come yet.
  EXPECT_EQ(indexOnDisk(directory).size(), 2u);
  cache->clearCache();
  // The file's existence is checked on its own, because a missing index would also read as empty.
  EXPECT_TRUE(std::filesystem::exists(directory + "/VVCache.plist"));
  EXPECT_TRUE(indexOnDisk(directory).empty());
  // Lets queued writes for "b" and "c" finish first; one of them could otherwise put a file back
  // after the clearing unseen.
  cache->flushDiskOperations();
  EXPECT_EQ(filesIn(directory), std::vector<std::string>{"VVCache.plist"});

  const auto source = scratch.file("source.bin", "copied");
  cache->copyFilePath(source, "copy");
  EXPECT_EQ(cache->dataForKey("copy"), bytes("copied"));
  // A later copy replaces the entry; one that fails leaves no entry, not the older file.
  cache->copyFilePath(scratch.file("newer.bin", "newer"), "copy");
  EXPECT_EQ(cache->dataForKey("copy"), bytes("newer"));
  cache->copyFilePath(scratch.path() + "/missing.bin", "copy");
  EXPECT_FALSE(cache->hasCacheForKey("copy"));
  EXPECT_FALSE(cache->dataForKey("copy"));
}

TEST_F(DiskCacheTest, ConcurrencyStoresAndReadsFromManyThreads) {
  auto cache = VVSocialCache::open(directory);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Each thread has its own ten keys and stores each of them four times, so the read right
        // after a store cannot be upset by another thread's removal.
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i % 10);
        cache->setData(bytes(key + std::to_string(i)), key);
        EXPECT_TRUE(cache->dataForKey(key));
        if (i % 7 == 0) cache->removeCacheForKey(key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  cache->flushDiskOperations();
  for (int t = 0; t < 4; ++t) {
    // Each thread's last store of key 9 was i == 39.
    EXPECT_EQ(cache->dataForKey("t" + std::to_string(t) + "-9"), bytes("t" + std::to_string(t) + "-939"));
  }
}

}  // namespace
