/*
 * Stores values through a disk cache in scratch folders and checks what comes back, what lies on
 * disk and what the totals report. Values pass through an archive block on the way in and an
 * unarchive block on the way out, and their size decides between the manifest and a file of their
 * own. A folder has one live cache object, so tests that need a fresh one first release the old
 * one. Periodic trimming is driven by a manual clock, and closure results are awaited by polling.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "CacheTestSupport.h"
#include "dispatch/Clock.h"
#include "dispatch/Queue.h"
#include "imagekit/cache/IKDiskCache.h"
#include "ns/NotificationCenter.h"
#include "ns/Object.h"
#include "sec/Digest.h"
#include "ui/Application.h"

using namespace cachetest;
namespace fs = std::filesystem;

namespace {

// An object that is not plain data, so it takes the second branch of the archive block below and
// can carry extended data.
struct Picture : ns::Object {
  explicit Picture(std::string b) : bytes(std::move(b)) {}
  std::string bytes;
};

// Stores raw bytes unchanged, as the image cache does.
void useRawBytes(IKDiskCache& cache) {
  // Data goes in as it is and a Picture as its bytes; for any other value the block returns
  // nullopt.
  cache.setCustomArchiveBlock([](const ns::Value& v) -> std::optional<ns::Data> {
    if (auto d = v.getData()) return *d;
    if (auto p = v.getObject<Picture>()) return ns::Data::fromString(p->bytes);
    return std::nullopt;
  });
  // Reading gives plain data even for a stored Picture, unless a test installs another unarchive
  // block.
  cache.setCustomUnarchiveBlock([](const ns::Data& d) { return ns::Value(d); });
}

TEST(IKDiskCache, OneLiveCachePerFolder) {
  TempDir dir;
  auto a = IKDiskCache::create(dir / "c");
  // The threshold of 0 has no effect here, because the live cache for the folder is returned with
  // its own 20480. The argument counts only when a new cache is made, as at the end of this test.
  auto b = IKDiskCache::create(dir / "c", 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->inlineThreshold(), 20480u);
  EXPECT_NE(IKDiskCache::create(dir / "other"), a);

  std::weak_ptr<IKDiskCache> weak = a;
  a.reset();
  b.reset();
  // Both references must be gone before the folder can get a cache with another threshold. Polling
  // allows for a reference still held for a moment elsewhere.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  auto c = IKDiskCache::create(dir / "c", 0);
  EXPECT_EQ(c->inlineThreshold(), 0u);
}

TEST(IKDiskCacheConcurrency, SimultaneousCreationsShareOneCache) {
  TempDir dir;
  for (int round = 0; round < 5; ++round) {
    std::string path = dir / ("c" + std::to_string(round));
    std::vector<std::shared_ptr<IKDiskCache>> got(8);
    std::vector<std::thread> threads;
    // Each thread writes its own slot, so the vector needs no lock. The slots also keep every
    // result alive, so no cache can expire and be replaced within a round.
    for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { got[t] = IKDiskCache::create(path); });
    for (auto& th : threads) th.join();
    for (auto& c : got) EXPECT_EQ(c, got[0]);
  }
}

TEST(IKDiskCache, InlineThresholdBoundary) {
  TempDir dir;
  auto cache = IKDiskCache::create(dir.path());
  useRawBytes(*cache);
  struct Case {
    std::string key;
    std::size_t size;
    // The threshold is inclusive: 20480 bytes stay in the manifest, and 20481 bytes go to a file.
    bool inFile;
  } cases[] = {{"inline", 20480, false}, {"file", 20481, true}, {"small", 1, false}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    cache->setObject(ns::Value::data(std::string(tc.size, 'x')), tc.key);
    // The file lies in the data folder and is named after the MD5 of the key, not the key itself.
    std::string file = dir / ("data/" + sec::md5Hex(tc.key));
    EXPECT_EQ(fs::exists(file), tc.inFile);
    if (tc.inFile) {
      EXPECT_EQ(fs::file_size(file), tc.size);
    }
    auto back = cache->objectForKey(tc.key);
    ASSERT_TRUE(back.getData());
    EXPECT_EQ(back.getData()->length(), tc.size);
  }
  EXPECT_EQ(sec::md5Hex("file"), "8c7dd922ad47494fc02c388e12c00eac");
  // The cost is the sum of the value sizes, 40962 bytes here, whether a value is inline or in a
  // file.
  EXPECT_EQ(cache->totalCost(), 20480 + 20481 + 1);
  EXPECT_EQ(cache->totalCount(), 3);
}

TEST(IKDiskCache, KeyedArchivingRoundTripAndMisses) {
  TempDir dir;
  auto cache = IKDiskCache::create(dir.path());
  ns::Value dict = ns::Dictionary{{"a", ns::Value(1)}, {"b", ns::Value("two")}};
  cache->setObject(dict, "d");
  cache->setObject(ns::Value("text"), "s");
  EXPECT_EQ(cache->objectForKey("d"), dict);
  EXPECT_EQ(cache->objectForKey("s"), ns::Value("text"));
  EXPECT_TRUE(cache->containsObjectForKey("s"));

  cache->setObject(ns::Value(), "s");
  EXPECT_FALSE(cache->containsObjectForKey("s"));
  EXPECT_TRUE(cache->objectForKey("s").isNull());
  EXPECT_TRUE(cache->objectForKey("never").isNull());
  // An empty key stores nothing. With "s" removed above, only "d" is left to count.
  cache->setObject(ns::Value("x"), "");
  EXPECT_EQ(cache->totalCount(), 1);
}

TEST(IKDiskCache, UnreadableStoredBytesAreAMiss) {
  TempDir dir;
  {
    // The scope releases this cache before the next create. While it lived, create would return
    // the same object with the raw blocks still set, and the bytes would read back without any
    // unarchiving.
    auto raw = IKDiskCache::create(dir.path());
    useRawBytes(*raw);
    raw->setObject(ns::Value::data("bplist00 not really an archive"), "bad");
    // At 30000 bytes this exceeds the threshold and goes to a file, while "bad" stays inline, so
    // both ways of reading meet bytes that cannot be unarchived.
    raw->setObject(ns::Value::data(std::string(30000, '\xff')), "badfile");
  }
  auto cache = IKDiskCache::create(dir.path());
  EXPECT_TRUE(cache->objectForKey("bad").isNull());
  EXPECT_TRUE(cache->objectForKey("badfile").isNull());
  EXPECT_EQ(cache->totalCount(), 2);  // nothing stored is lost
}

TEST(IKDiskCache, ExtendedDataTravelsWithTheObject) {
  TempDir dir;
  auto cache = IKDiskCache::create(dir.path());
  useRawBytes(*cache);
  auto pic = std::make_shared<Picture>("pixels");
  ns::Value object{std::shared_ptr<ns::Object>(pic)};
  // Extended data is attached to the object, not passed to setObject. Storing the object saves it
  // too, and reading attaches it to the newly built object.
  IKDiskCache::setExtendedData(ns::Data::fromString("scale=2"), object);
  EXPECT_EQ(IKDiskCache::getExtendedDataFromObject(object)->toString(), "scale=2");
  cache->setObject(object, "p");
  // Replaces the block that returns plain data, so the read below builds a Picture that the
  // extended data can be attached to.
  cache->setCustomUnarchiveBlock([](const ns::Data& d) {
    return ns::Value(std::shared_ptr<ns::Object>(std::make_shared<Picture>(d.toString())));
  });
  auto back = cache->objectForKey("p");
  ASSERT_TRUE(back.getObject<Picture>());
  EXPECT_EQ(back.getObject<Picture>()->bytes, "pixels");
  EXPECT_EQ(IKDiskCache::getExtendedDataFromObject(back)->toString(), "scale=2");

  // Clearing it on the object does not touch the stored copy. The second store replaces the entry,
  // and the extended data saved earlier must go with it.
  IKDiskCache::setExtendedData(std::nullopt, object);
  EXPECT_FALSE(IKDiskCache::getExtendedDataFromObject(object));
  cache->setObject(object, "p");
  EXPECT_FALSE(IKDiskCache::getExtendedDataFromObject(cache->objectForKey("p")));
}

TEST(IKDiskCache, TrimLimits) {
  TempDir dir;
  auto cache = IKDiskCache::create(dir.path());
  useRawBytes(*cache);
  EXPECT_EQ(cache->totalCost(), 0);
  for (int i = 0; i < 5; ++i) cache->setObject(ns::Value::data(std::string(100, 'x')), "k" + std::to_string(i));
  // Limits far above the contents must remove nothing. Cut to 32 bits, 1 << 40 would become 0, and
  // ~0 read as signed would become -1; either mistake could empty the cache.
  for (std::uint64_t big : {2147483647ull, 1ull << 40, ~0ull}) {
    cache->trimToCost(big);
    cache->trimToCount(big);
  }
  EXPECT_EQ(cache->totalCount(), 5);
  // Whole objects are dropped until the total fits: from 500 through 400 and 300 to 200, the first
  // total not above 250.
  cache->trimToCost(250);
  EXPECT_EQ(cache->totalCost(), 200);
  cache->trimToCount(1);
  EXPECT_EQ(cache->totalCount(), 1);
  // The age is in seconds. An object stored moments ago survives a limit of an hour, while a limit
  // of 0 further down removes even a fresh one.
  cache->trimToAge(3600);
  EXPECT_EQ(cache->totalCount(), 1);
  cache->trimToCost(0);
  EXPECT_EQ(cache->totalCount(), 0);
  cache->setObject(ns::Value::data("x"), "a");
  cache->trimToAge(0);
  EXPECT_EQ(cache->totalCount(), 0);
}

TEST(IKDiskCache, AfterTheTerminationNoticeNothingIsStoredOrRead) {
  TempDir dir;
  auto cache = IKDiskCache::create(dir.path());
  cache->setObject(ns::Value("v"), "k");
  // The very next read must miss, so the notice has to take effect before post returns.
  ns::NotificationCenter::defaultCenter().post(ui::ApplicationWillTerminateNotification);
  EXPECT_TRUE(cache->objectForKey("k").isNull());
  EXPECT_FALSE(cache->containsObjectForKey("k"));
  EXPECT_EQ(cache->totalCost(), 0);
  EXPECT_EQ(cache->totalCount(), 0);
  // From here on stores, removals and trims must do nothing. The reopened cache proves it: "k" is
  // still there although everything was removed, and "k2" never arrived.
  cache->setObject(ns::Value("w"), "k2");
  cache->removeAllObjects();
  cache->trimToCost(0);
  // -1 means the end closure has not run; it sets 0 or 1. Either is accepted, as the point is that
  // callers still get their ending.
  std::atomic<int> ended{-1};
  cache->removeAllObjects(nullptr, [&](bool error) { ended = error; });
  ASSERT_TRUE(eventually([&] { return ended != -1; }));
  // Released so that create opens the folder anew and does not return the object that has seen the
  // notice.
  cache.reset();
  // The data stored before the notice is still on disk.
  auto reopened = IKDiskCache::create(dir.path());
  EXPECT_EQ(reopened->objectForKey("k"), ns::Value("v"));
  EXPECT_FALSE(reopened->containsObjectForKey("k2"));
}

TEST(IKDiskCache, ClosureVariantsRunOnTheCacheQueue) {
  TempDir dir;
  auto cache = IKDiskCache::create(dir.path());
  std::atomic<int> done{0};
  std::string label;
  cache->setObject(ns::Value("v"), "k", [&] {
    // Written before the counter goes up, so the test thread reads it only after the wait has seen
    // the new count. The results below follow the same order.
    label = dispatch::Queue::currentLabel();
    ++done;
  });
  ASSERT_TRUE(eventually([&] { return done == 1; }));
  EXPECT_EQ(label, "com.quendle.cache.disk");

  ns::Value got;
  cache->objectForKey("k", [&](const std::string& key, const ns::Value& v) {
    EXPECT_EQ(key, "k");
    got = v;
    ++done;
  });
  bool contained = false;
  cache->containsObjectForKey("k", [&](const std::string&, bool c) {
    contained = c;
    ++done;
  });
  // A value no count can have, so the 1 checked later must come from the closure.
  std::int64_t count = -5;
  cache->totalCount([&](std::int64_t c) {
    count = c;
    ++done;
  });
  ASSERT_TRUE(eventually([&] { return done == 4; }));
  EXPECT_EQ(got, ns::Value("v"));
  EXPECT_TRUE(contained);
  EXPECT_EQ(count, 1);

  cache->objectForKey("k", nullptr);  // nothing at all
  // Unlike the read above, a removal with a null closure still does its work. There is no
  // completion to wait for, so the key is polled.
  cache->removeObjectForKey("k", nullptr);
  ASSERT_TRUE(eventually([&] { return !cache->containsObjectForKey("k"); }));

  for (int i = 0; i < 40; ++i) cache->setObject(ns::Value(i), "n" + std::to_string(i));
  std::vector<std::pair<int, int>> progress;
  std::atomic<bool> ended{false};
  // Filled by the progress closure without a lock, so the test reads it only after the end closure
  // has set the flag. The last report must be (40, 40), all removed out of 40.
  cache->removeAllObjects([&](int r, int t) { progress.emplace_back(r, t); },
                          [&](bool error) {
                            EXPECT_FALSE(error);
                            ended = true;
                          });
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_EQ(progress.back(), std::make_pair(40, 40));
  EXPECT_EQ(cache->totalCount(), 0);
}

TEST(IKDiskCache, FreeSpaceLimitTrimsInThePeriodicPass) {
  // Declared before the cache, so the manual clock is in place when the cache is created and, as
  // locals are destroyed in reverse order, outlasts it.
  dispatch::Clock::ManualScope clock;
  TempDir dir;
  auto cache = IKDiskCache::create(dir.path());
  for (int i = 0; i < 10; ++i) cache->setObject(ns::Value(std::string(100, 'x')), "k" + std::to_string(i));
  // Asking for more free space than any disk has means the whole cache must go.
  cache->setFreeDiskSpaceLimit(1ull << 62);
  // Every poll moves the clock on by 10 seconds, so the periodic pass comes due without real
  // waiting and the test need not know its exact period.
  ASSERT_TRUE(eventually([&] {
    dispatch::Clock::advance(10.0);
    return cache->totalCount() == 0;
  }));
}

TEST(IKDiskCache, Description) {
  TempDir dir;
  auto cache = IKDiskCache::create(dir.path());
  char buf[64];
  snprintf(buf, sizeof buf, "%p", static_cast<void*>(cache.get()));
  EXPECT_EQ(cache->description(), std::string("<IKDiskCache: ") + buf + "> (" + dir.path() + ")");
  // With a name set, the text in brackets becomes name, colon and path; without one it is the path
  // alone.
  cache->setName("n");
  EXPECT_EQ(cache->description(), std::string("<IKDiskCache: ") + buf + "> (n:" + dir.path() + ")");
}

TEST(IKDiskCacheConcurrency, ParallelStoresAndReadsKeepValuesWhole) {
  TempDir dir;
  // A threshold of 64 sends the 200-byte values to files and keeps the 10-byte ones inline.
  auto cache = IKDiskCache::create(dir.path(), 64);
  useRawBytes(*cache);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        // Threads meet on the same 20 keys with different sizes. For example, "k0" gets 10 bytes
        // from thread 0 at i = 0 and 200 bytes from thread 1 at i = 17, as (119 + 1) % 20 is 0, so
        // entries switch between inline and file.
        std::string key = "k" + std::to_string((i * 7 + t) % 20);
        char c = static_cast<char>('a' + (i % 26));
        std::size_t size = (i % 2) ? 200 : 10;
        if (i % 5 == 0) cache->removeObjectForKey(key);
        cache->setObject(ns::Value::data(std::string(size, c)), key);
        auto v = cache->objectForKey(key);
        // A miss is fine here, since another thread may have removed or trimmed the key in
        // between. Only a value that is present is checked.
        if (auto d = v.getData()) {
          std::string s = d->toString();
          // Every stored value repeats a single letter, so a mix of letters would mean that two
          // writes ran into each other.
          if (s.empty() || s != std::string(s.size(), s[0])) ++bad;
        }
        if (i % 50 == 0) cache->trimToCount(10);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
  // The manifest's count agrees with what the cache answers for, and every value is whole.
  int present = 0;
  for (int k = 0; k < 20; ++k) {
    auto v = cache->objectForKey("k" + std::to_string(k));
    if (auto d = v.getData()) {
      ++present;
      const std::string s = d->toString();
      EXPECT_TRUE(!s.empty() && s == std::string(s.size(), s[0])) << "k" << k;
    }
  }
  EXPECT_GT(present, 0);
  EXPECT_EQ(cache->totalCount(), present);
}

}  // namespace

#include <sys/mount.h>
#include <sys/statvfs.h>

#include "ns/PathUtils.h"

namespace {

// A small file system of its own (a tmpfs, when the tests may mount one) as the home
// directory, so the free space the trim sees is known.
class SmallFileSystem {
public:
  // Mounting can fail, for instance without the privilege. The home directory is then left alone,
  // and the caller has to ask mounted() before using the rest.
  SmallFileSystem() {
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=4m") == 0;
    if (mounted_) {
      previousHome_ = ns::homeDirectory();
      ns::setHomeDirectory(dir_.path());
    }
  }
  ~SmallFileSystem() {
    if (!mounted_) return;
    // The home is put back before the unmount, so it never points at a detached folder. The
    // detaching unmount works even while files there are still open.
    ns::setHomeDirectory(previousHome_);
    ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }
  std::uint64_t freeBytes() const {
    struct statvfs st {};
    ::statvfs(dir_.path().c_str(), &st);
    // f_bavail counts blocks open to ordinary users in units of f_frsize, so the product is in
    // bytes. It is widened to 64 bits before multiplying.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

private:
  // Members are destroyed after the destructor body, so the scratch folder is deleted only once
  // the mount has been detached from it.
  TempDir dir_;
  bool mounted_ = false;
  std::string previousHome_;
};

TEST(IKDiskCache, FreeSpaceShortfallTrimsOnlyWhatIsNeeded) {
  SmallFileSystem small;
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  dispatch::Clock::ManualScope clock;
  {
    // The inner scope ends the cache before the manual clock and the mounted file system go away.
    auto cache = IKDiskCache::create(small.path() + "/cache");
    useRawBytes(*cache);
    // At 50000 bytes each value gets its own file, so removing one really frees space. All 40 take
    // 2,000,000 bytes and fit in the 4 MB mount.
    for (int i = 0; i < 40; ++i) cache->setObject(ns::Value::data(std::string(50000, 'x')), "k" + std::to_string(i));
    std::int64_t before = cache->totalCost();
    ASSERT_EQ(before, 40 * 50000);
    // Ask for one megabyte more than is free.
    cache->setFreeDiskSpaceLimit(small.freeBytes() + 1000000);
    ASSERT_TRUE(eventually([&] {
      dispatch::Clock::advance(61.0);
      return cache->totalCost() < before;
    }));
    std::int64_t after = cache->totalCost();
    // A shortfall of 1,000,000 bytes means at least 20 of the 40 values must go. The check after
    // it makes sure the pass did not simply empty the cache.
    EXPECT_LE(after, before - 1000000);
    EXPECT_GT(after, 0);
  }
}

}  // namespace
