/*
 * Drives an IKMemoryCache through its public calls and checks what stays, what it costs, and where
 * evicted values die. A count limit is expected to hold as soon as a store returns, while cost
 * limits and the periodic pass are applied later, so those tests poll with eventually. Tests about
 * age and the periodic pass hold a ManualScope and move the clock by hand. Probe values report
 * their own destruction, which shows the thread they died on and, by reading the cache from the
 * destructor, that its lock was free. The last test mixes stores, reads, removals and trims from
 * eight threads, then recounts the entries against the totals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "dispatch/Clock.h"
#include "dispatch/Queue.h"
#include "imagekit/cache/IKMemoryCache.h"
#include "ns/NotificationCenter.h"
#include "ns/Object.h"
#include "testkit/Eventually.h"
#include "ui/Application.h"

namespace {

using testkit::eventually;

// A value that records where it died and whether the cache's lock was free at that moment.
struct Probe : ns::Object {
  // May stay empty, as when a probe is stored only for its type; the destructor checks first
  // because calling an empty std::function throws.
  std::function<void()> onDestroy;
  ~Probe() override {
    if (onDestroy) onDestroy();
  }
};

TEST(IKMemoryCache, MissingKeysAndNullObjects) {
  auto cache = IKMemoryCache::create();
  EXPECT_FALSE(cache->containsObjectForKey("a"));
  EXPECT_TRUE(cache->objectForKey("a").isNull());

  // The cost of 3 matters: the zero total below then proves that the removal gave the cost back.
  cache->setObject(ns::Value("x"), "a", 3);
  ASSERT_TRUE(cache->containsObjectForKey("a"));
  cache->setObject(ns::Value(), "a");  // null removes
  EXPECT_FALSE(cache->containsObjectForKey("a"));
  EXPECT_EQ(cache->totalCount(), 0u);
  EXPECT_EQ(cache->totalCost(), 0u);
}

TEST(IKMemoryCache, StoringAgainReplacesValueAndAdjustsCost) {
  auto cache = IKMemoryCache::create();
  cache->setObject(ns::Value("one"), "a", 10);
  cache->setObject(ns::Value("two"), "b", 5);
  // Replacing takes off the old cost and adds the new one: 10 + 5 = 15, less 10, plus 2, gives 7.
  // The count stays at 2 because the key already exists.
  cache->setObject(ns::Value("three"), "a", 2);
  EXPECT_EQ(cache->totalCount(), 2u);
  EXPECT_EQ(cache->totalCost(), 7u);
  EXPECT_EQ(*cache->objectForKey("a").getString(), "three");

  // "a" was stored last, so with a count limit of 1 the tail "b" goes first.
  cache->trimToCount(1);
  EXPECT_TRUE(cache->containsObjectForKey("a"));
  EXPECT_FALSE(cache->containsObjectForKey("b"));
}

TEST(IKMemoryCache, CountLimitEvictsLeastRecentlyUsedAtOnce) {
  auto cache = IKMemoryCache::create();
  cache->setCountLimit(2);
  cache->setObject(ns::Value(1), "a");
  cache->setObject(ns::Value(2), "b");
  // This read moves "a" ahead of "b", so the next store finds "b" at the tail and evicts it.
  EXPECT_FALSE(cache->objectForKey("a").isNull());
  cache->setObject(ns::Value(3), "c");
  EXPECT_TRUE(cache->containsObjectForKey("a"));
  EXPECT_FALSE(cache->containsObjectForKey("b"));
  EXPECT_TRUE(cache->containsObjectForKey("c"));

  // containsObjectForKey is not a use: "a" stays the tail.
  cache->containsObjectForKey("a");
  // The order here is "c", then "a". Had the containsObjectForKey calls counted as uses, the last
  // one would have moved "a" to the front and "c" would go instead.
  cache->setObject(ns::Value(4), "d");
  EXPECT_FALSE(cache->containsObjectForKey("a"));
}

TEST(IKMemoryCache, ObjectsReadAsTheirTypeAreUses) {
  struct Other : ns::Object {};
  auto cache = IKMemoryCache::create();
  // Exactly as many as the entries stored below, so the fourth store has to evict one.
  cache->setCountLimit(3);
  auto probe = std::make_shared<Probe>();
  cache->setObject(ns::Value(std::static_pointer_cast<ns::Object>(probe)), "probe");
  cache->setObject(ns::Value("text"), "text");
  // An ns::Object that is not a Probe, so a failed cast is tested apart from a value that holds no
  // object.
  cache->setObject(ns::Value(std::static_pointer_cast<ns::Object>(std::make_shared<Other>())), "other");
  EXPECT_EQ(cache->objectForKeyAs<Probe>("probe"), probe);
  EXPECT_EQ(cache->objectForKeyAs<ns::Object>("probe"), probe);
  EXPECT_FALSE(cache->objectForKeyAs<Probe>("other"));  // another type
  EXPECT_FALSE(cache->objectForKeyAs<Probe>("text"));   // not an object
  EXPECT_FALSE(cache->objectForKeyAs<Probe>("missing"));
  // Every read above was a use: "probe" was read first of the three, so the fourth store
  // evicts it, after the two read later.
  cache->objectForKeyAs<Probe>("text");
  cache->objectForKeyAs<Probe>("other");
  // Failed casts must count as uses for this to pass: they leave the order "other", "text",
  // "probe". If only successful reads counted, the order would be "probe", "other", "text", and
  // "text" would be evicted.
  cache->setObject(ns::Value(4), "d");
  EXPECT_FALSE(cache->containsObjectForKey("probe"));
  EXPECT_TRUE(cache->containsObjectForKey("text"));
  EXPECT_TRUE(cache->containsObjectForKey("other"));
}

TEST(IKMemoryCache, EvictingStoresKeepKeysValuesAndCostsApart) {
  // A store over the count limit takes over the evicted entry's storage: keys of every
  // length must still be found, and only the newest entries remain.
  auto cache = IKMemoryCache::create();
  cache->setCountLimit(5);
  // The run of k's jumps in length from key to key: 1 for i = 0, 38 for i = 1, 75 for i = 2, 22
  // for i = 3. The number at the end keeps keys distinct, and storage taken over from a shorter or
  // longer key has to cope with the new length.
  auto keyOf = [](int i) { return std::string(static_cast<std::size_t>(1 + (i * 37) % 90), 'k') + std::to_string(i); };
  // Each value is its own key and each cost its index, so an entry that kept a part of the evicted
  // one shows up as a wrong string or a wrong total.
  for (int i = 0; i < 40; ++i) cache->setObject(ns::Value(keyOf(i)), keyOf(i), static_cast<std::uint64_t>(i));
  EXPECT_EQ(cache->totalCount(), 5u);
  // Only entries 35 to 39 remain, and their costs add up to 185.
  EXPECT_EQ(cache->totalCost(), 35u + 36 + 37 + 38 + 39);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    ns::Value v = cache->objectForKey(keyOf(i));
    if (i < 35)
      EXPECT_TRUE(v.isNull());
    else
      EXPECT_EQ(v.stringValue(), keyOf(i));
  }
}

TEST(IKMemoryCache, CountLimitZeroRemovesTheNewEntryOfAnEmptyCache) {
  auto cache = IKMemoryCache::create();
  cache->setCountLimit(0);
  // With a limit of 0 the new entry is itself the tail, so the store drops it before returning and
  // the checks need no polling.
  cache->setObject(ns::Value(1), "a");
  EXPECT_FALSE(cache->containsObjectForKey("a"));
  EXPECT_EQ(cache->totalCount(), 0u);
}

TEST(IKMemoryCache, OversizedEntryIsStoredThenTrimmedWithOlderOnes) {
  auto cache = IKMemoryCache::create();
  cache->setCostLimit(100);
  cache->setObject(ns::Value(1), "old1", 10);
  cache->setObject(ns::Value(2), "old2", 10);
  // The total becomes 520. Dropping "old1" and "old2" from the tail still leaves 500, above the
  // limit of 100, so the trim goes on and takes "big" too.
  cache->setObject(ns::Value(3), "big", 500);
  // The cost trim may run after the store has returned, hence the wait.
  ASSERT_TRUE(eventually([&] { return cache->totalCount() == 0; }));
  EXPECT_EQ(cache->totalCost(), 0u);
}

TEST(IKMemoryCache, ZeroLimitsEmptyTheCache) {
  // Each way of emptying the cache gets a fresh, filled cache. The two age cases must remove
  // entries stored only an instant before, so an age of zero or less has to mean everything, not
  // merely what is older than now.
  struct Case {
    const char* name;
    std::function<void(IKMemoryCache&)> trim;
  } cases[] = {
      {"count 0", [](IKMemoryCache& c) { c.trimToCount(0); }},
      {"cost 0", [](IKMemoryCache& c) { c.trimToCost(0); }},
      {"age 0", [](IKMemoryCache& c) { c.trimToAge(0); }},
      {"age -1", [](IKMemoryCache& c) { c.trimToAge(-1); }},
      {"removeAll", [](IKMemoryCache& c) { c.removeAllObjects(); }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cache = IKMemoryCache::create();
    // A cost of 1 each makes both totals 20 beforehand, so a trim that forgets either of them is
    // caught.
    for (int i = 0; i < 20; ++i) cache->setObject(ns::Value(i), "k" + std::to_string(i), 1);
    tc.trim(*cache);
    EXPECT_EQ(cache->totalCount(), 0u);
    EXPECT_EQ(cache->totalCost(), 0u);
    EXPECT_FALSE(cache->containsObjectForKey("k0"));
  }
}

TEST(IKMemoryCache, TrimToCostAndCountEvictFromTheTail) {
  auto cache = IKMemoryCache::create();
  for (int i = 0; i < 10; ++i) cache->setObject(ns::Value(i), "k" + std::to_string(i), 10);
  cache->objectForKey("k0");  // k0 becomes the most recent
  // The total is 100, and entries leave from the tail, "k1" first, until it is no more than 35. At
  // 40 it is still over, so it ends at 30 with "k0", "k9" and "k8".
  cache->trimToCost(35);
  EXPECT_EQ(cache->totalCost(), 30u);
  EXPECT_TRUE(cache->containsObjectForKey("k0"));
  EXPECT_TRUE(cache->containsObjectForKey("k9"));
  EXPECT_TRUE(cache->containsObjectForKey("k8"));
  EXPECT_FALSE(cache->containsObjectForKey("k7"));
  // The containsObjectForKey checks above did not reorder anything, so "k0" is still the most
  // recent and survives alone.
  cache->trimToCount(1);
  EXPECT_EQ(cache->totalCount(), 1u);
  EXPECT_TRUE(cache->containsObjectForKey("k0"));
}

TEST(IKMemoryCache, TrimToAgeUsesTheTimeOfLastUse) {
  // Opened before the cache exists, so that entries get their times from the clock that advance
  // moves.
  dispatch::Clock::ManualScope clock;
  auto cache = IKMemoryCache::create();
  cache->setObject(ns::Value(1), "a");
  cache->setObject(ns::Value(2), "b");
  dispatch::Clock::advance(10.0);
  cache->objectForKey("a");
  cache->setObject(ns::Value(3), "c");
  dispatch::Clock::advance(1.0);
  // Since their last use "a" and "c" have aged 1 second and "b" 11 seconds. "a" was stored as
  // early as "b" and survives only through its read.
  cache->trimToAge(5);
  EXPECT_TRUE(cache->containsObjectForKey("a"));
  EXPECT_FALSE(cache->containsObjectForKey("b"));
  EXPECT_TRUE(cache->containsObjectForKey("c"));
}

TEST(IKMemoryCache, PeriodicPassTrimsAndEndsWithTheCache) {
  dispatch::Clock::ManualScope clock;
  auto cache = IKMemoryCache::create();
  for (int i = 0; i < 10; ++i) cache->setObject(ns::Value(i), "k" + std::to_string(i));
  cache->setCountLimit(3);  // no store after this, so only the periodic pass trims
  // Setting a limit trims nothing by itself.
  EXPECT_EQ(cache->totalCount(), 10u);
  ASSERT_TRUE(eventually([&] {
    // Time moves on with every poll, so the pass comes due no matter when its timer was set up.
    dispatch::Clock::advance(1.0);
    return cache->totalCount() == 3;
  }));

  // Watches the cache without owning it; once the only strong pointer in the test is reset, expiry
  // shows that nothing else holds on.
  std::weak_ptr<IKMemoryCache> weak = cache;
  cache.reset();
  // A pass already running may hold it briefly; no scheduled pass keeps it alive.
  EXPECT_TRUE(eventually([&] {
    dispatch::Clock::advance(5.0);
    return weak.expired();
  }));
}

TEST(IKMemoryCache, LifeCycleNoticesCallBlocksThenEmpty) {
  struct Case {
    ns::NotificationName name;
    bool removeSwitch;
  } cases[] = {
      {ui::ApplicationDidReceiveMemoryWarningNotification, true},
      {ui::ApplicationDidReceiveMemoryWarningNotification, false},
      {ui::ApplicationDidEnterBackgroundNotification, true},
      {ui::ApplicationDidEnterBackgroundNotification, false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name + (tc.removeSwitch ? " on" : " off"));
    auto cache = IKMemoryCache::create();
    cache->setObject(ns::Value(1), "a");
    // The cache holds one entry, so 99 cannot come from the block and a block that is not called
    // fails the check below.
    std::uint64_t countSeenByBlock = 99;
    IKMemoryCache* seen = nullptr;
    auto block = [&](IKMemoryCache& c) {
      seen = &c;
      countSeenByBlock = c.totalCount();
    };
    if (tc.name == ui::ApplicationDidReceiveMemoryWarningNotification) {
      cache->setDidReceiveMemoryWarningBlock(block);
      cache->setShouldRemoveAllObjectsOnMemoryWarning(tc.removeSwitch);
    } else {
      cache->setDidEnterBackgroundBlock(block);
      cache->setShouldRemoveAllObjectsWhenEnteringBackground(tc.removeSwitch);
    }
    // The checks follow without polling, so the block and the removal must both have happened by
    // the time post returns.
    ns::NotificationCenter::defaultCenter().post(tc.name);
    EXPECT_EQ(seen, cache.get());
    // A count of 1 proves that the block ran before the cache was emptied.
    EXPECT_EQ(countSeenByBlock, 1u);
    EXPECT_EQ(cache->totalCount(), tc.removeSwitch ? 0u : 1u);
  }
}

TEST(IKMemoryCache, RemovedValuesDieOutsideTheLock) {
  // A value whose destructor reads the cache deadlocks if it dies under the lock.
  struct Case {
    // Asynchronous release must keep the destructors off the calling thread; synchronous release
    // must run them on it.
    bool async;
    bool sameThreadExpected;
  } cases[] = {{true, false}, {false, true}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.async);
    auto cache = IKMemoryCache::create();
    cache->setReleaseAsynchronously(tc.async);
    std::atomic<int> destroyed{0};
    std::atomic<bool> onCaller{false};
    auto caller = std::this_thread::get_id();
    auto makeProbe = [&] {
      auto p = std::make_shared<Probe>();
      // A strong pointer here would form a cycle, cache to value to cache, and neither would ever
      // be destroyed.
      std::weak_ptr<IKMemoryCache> weak = cache;
      p->onDestroy = [&, weak] {
        if (auto c = weak.lock()) (void)c->totalCount();
        if (std::this_thread::get_id() == caller) onCaller = true;
        // Counted last, after onCaller is written, so once the test sees 3 every destructor has
        // already reported its thread and is done with the locals it captured by reference.
        ++destroyed;
      };
      return ns::Value(std::shared_ptr<ns::Object>(p));
    };
    cache->setCountLimit(1);
    // The three probes leave by three different paths: eviction by a store, removeObjectForKey and
    // removeAllObjects. Each path has to let its value go outside the lock.
    cache->setObject(makeProbe(), "a");
    cache->setObject(makeProbe(), "b");  // evicts a
    cache->removeObjectForKey("b");
    cache->setObject(makeProbe(), "c");
    cache->removeAllObjects();
    ASSERT_TRUE(eventually([&] { return destroyed == 3; }));
    EXPECT_EQ(onCaller.load(), tc.sameThreadExpected);
  }
}

// Blocks jobs of one global queue until destroyed; the destructor lets them all finish.
// Given more jobs than the pool ever has workers, some of them stay queued, and whatever is
// queued at that priority afterwards waits behind them, however the workers are scheduled.
class QueueHold {
public:
  // The jobs capture this, so the object must outlive all of them; the destructor sees to that by
  // waiting.
  QueueHold(const dispatch::Queue& queue, int jobs) : jobs_(jobs) {
    for (int i = 0; i < jobs; ++i) {
      queue.async([this] {
        std::unique_lock lock(mutex_);
        ++holding_;
        cv_.notify_all();
        // The wait gives up the mutex, so other jobs can enter and count themselves. A job that
        // starts after the gate has opened passes straight through.
        cv_.wait(lock, [this] { return open_; });
        --holding_;
        ++finished_;
        // Notified with the mutex still held: the destructor cannot see the last count and destroy
        // cv_ before this job is through with it.
        cv_.notify_all();
      });
    }
  }
  ~QueueHold() {
    std::unique_lock lock(mutex_);
    open_ = true;
    cv_.notify_all();
    // Waits for all jobs, including those that had not started yet. The time limit turns a stuck
    // queue into a failed test rather than a hang.
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::minutes(1), [this] { return finished_ == jobs_; }));
  }
  // Waits until the first job holds a worker.
  bool holding() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return holding_ > 0; });
  }

private:
  const int jobs_;
  std::mutex mutex_;
  // Signals three events, a job starting, the gate opening and a job finishing, so every wait has
  // its own predicate and every signal is a notify_all.
  std::condition_variable cv_;
  bool open_ = false;
  int holding_ = 0;
  int finished_ = 0;
};

// Stores that outrun a starved release queue never destroy what they evict themselves,
// from the main thread or any other: a release thread takes what the queue cannot.
TEST(IKMemoryCache, EvictedValuesDieOffTheStoringThreadWhileTheReleaseQueueIsStarved) {
  // With a count limit of 1, each store after the first evicts one value, which makes 4999
  // evictions.
  constexpr int kStores = 5000;
  // How many evicted values may still sit in the held queue: at least 5000 - 1 - 1024 = 3975 must
  // die while it is blocked.
  constexpr int kQueueBacklog = 1024;
  for (const bool mainThread : {true, false}) {
    SCOPED_TRACE(mainThread ? "main thread" : "other thread");
    // The counts outlive the loop's turn: the value the cache still holds when it goes dies
    // later, on a release thread.
    struct Counts {
      std::atomic<int> destroyed{0}, onStorer{0};
    };
    const auto counts = std::make_shared<Counts>();
    std::atomic<int>& destroyed = counts->destroyed;
    std::atomic<int>& onStorer = counts->onStorer;
    {
      QueueHold hold(dispatch::Queue::globalForPriority(-2), 256);
      ASSERT_TRUE(hold.holding());
      // Declared after the hold, so the cache is destroyed first, while the release queue is still
      // blocked.
      auto cache = IKMemoryCache::create();
      cache->setCountLimit(1);
      auto store = [&] {
        // Taken inside the function, so it names the thread that really stores, whether that is
        // the main thread or the other one.
        const auto storer = std::this_thread::get_id();
        for (int i = 0; i < kStores; ++i) {
          auto probe = std::make_shared<Probe>();
          probe->onDestroy = [counts, storer] {
            if (std::this_thread::get_id() == storer) ++counts->onStorer;
            ++counts->destroyed;
          };
          // The local pointer goes at the end of this turn, before the next store evicts the
          // value, so it is not what keeps an evicted probe alive.
          cache->setObject(ns::Value(std::shared_ptr<ns::Object>(probe)), "k" + std::to_string(i));
        }
      };
      if (mainThread)
        store();
      else
        std::thread(store).join();
      // What the held queue cannot take dies meanwhile.
      EXPECT_TRUE(eventually([&] { return destroyed >= kStores - 1 - kQueueBacklog; }));
    }
    // The hold is gone by now, so the queued values can die as well. The comparison is "at least"
    // because the value last held by the cache may or may not be gone yet.
    ASSERT_TRUE(eventually([&] { return destroyed >= kStores - 1; }));
    EXPECT_EQ(onStorer.load(), 0);
  }
}

TEST(IKMemoryCache, Description) {
  auto cache = IKMemoryCache::create();
  char buf[64];
  // Formats the address in the same way as the description, so the strings can be compared whole.
  snprintf(buf, sizeof buf, "%p", static_cast<void*>(cache.get()));
  EXPECT_EQ(cache->description(), std::string("<IKMemoryCache: ") + buf + ">");
  cache->setName("pics");
  EXPECT_EQ(cache->description(), std::string("<IKMemoryCache: ") + buf + "> (pics)");
}

// Depends on the key alone and lies between 1 and 7 (key 9 costs 3), so the test can work out the
// right total from the surviving keys.
std::uint64_t costOf(int key) { return static_cast<std::uint64_t>(key % 7 + 1); }

TEST(IKMemoryCacheConcurrency, TinyLimitsKeepTotalsConsistent) {
  auto cache = IKMemoryCache::create();
  cache->setCountLimit(8);
  cache->setCostLimit(20);
  // All 32 keys together would cost 122, far above both limits, so stores keep evicting.
  constexpr int kKeys = 32;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread's number: each thread repeats the same operations on every run, and
      // only their interleaving varies.
      std::mt19937 rng(t);
      for (int i = 0; i < 3000; ++i) {
        int k = static_cast<int>(rng() % kKeys);
        std::string key = "k" + std::to_string(k);
        // Draws 5 to 7 fall to the default, so about three operations in eight are stores.
        switch (rng() % 8) {
          case 0:
            cache->removeObjectForKey(key);
            break;
          case 1:
            cache->trimToCost(10);
            break;
          case 2:
            cache->trimToCount(4);
            break;
          case 3:
            (void)cache->objectForKey(key);
            break;
          case 4:
            (void)cache->containsObjectForKey(key);
            break;
          default:
            cache->setObject(ns::Value(k), key, costOf(k));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Let queued cost trims finish, then check the totals against the entries.
  ASSERT_TRUE(eventually([&] { return cache->totalCost() <= 20; }));
  std::uint64_t count = 0, cost = 0;
  for (int k = 0; k < kKeys; ++k) {
    std::string key = "k" + std::to_string(k);
    // Neither call in this loop adds or removes entries; the read only changes their order. The
    // recount therefore leaves what it measures unchanged.
    if (cache->containsObjectForKey(key)) {
      ++count;
      cost += costOf(k);
      EXPECT_EQ(cache->objectForKey(key).integerValue(), k);
    }
  }
  EXPECT_EQ(count, cache->totalCount());
  EXPECT_EQ(cost, cache->totalCost());
  EXPECT_LE(count, 8u);
}

}  // namespace
