#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "StatFixture.h"
#include "kite/stat/KTStatEvent.h"
#include "kite/stat/KTStatStore.h"
#include "testkit/Parking.h"

namespace {

using namespace stattest;

class StatStoreConcurrency : public StatTest {};

TEST_F(StatStoreConcurrency, EventIndicesAreUniqueAcrossThreads) {
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends to its own inner vector and the outer one already has its full size,
      // so no lock is needed.
      for (int i = 0; i < kEach; ++i) seen[static_cast<std::size_t>(t)].push_back(KTStatPageView().eventIndex());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Events stored from several threads while batches go out and the store is closed under
// them: every event reaches the service exactly once.
TEST_F(StatStoreConcurrency, EventsFromThreadsWhileBatchesSendAndTheStoreCloses) {
  auto store = KTStatStore::create(documents());
  const std::string path = store->databasePath();
  constexpr int kThreads = 3, kEach = 60;
  std::atomic<int> stored{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto event = std::make_shared<KTStatCustomEvent>();
        event->setEventID("t" + std::to_string(t) + "-" + std::to_string(i));
        store->storeEvent(event, false, [&] { ++stored; });
        if (i % 10 == 0) store->sendCachedEvents(-1);
      }
    });
  }
  std::thread closer([&] {
    while (!done) {
      store->close();
      std::this_thread::yield();
    }
  });
  // A failing ASSERT leaves the test early, and destroying a joinable std::thread ends the
  // process. The joinable check allows for the join further down.
  testkit::OnExit stopCloser([&] {
    done = true;
    if (closer.joinable()) closer.join();
  });
  for (auto& thread : threads) thread.join();
  // All 3 * 60 = 180 callbacks must have run before the wait for an empty table can prove
  // anything.
  ASSERT_TRUE(testkit::eventually([&] { return stored == kThreads * kEach; }));
  store->sendCachedEvents(-1);
  ASSERT_TRUE(testkit::eventually([&] {
    store->sendCachedEvents(-1);
    return rowCount(path) == 0;
  }));
  done = true;
  closer.join();
  drain(*store);
  // A multiset keeps repeats, so an event sent twice shows up as well as a lost one.
  std::multiset<std::string> sent;
  for (const auto& report : stat_.reports()) {
    for (const auto& event : *report.events.getArray()) sent.insert(event["ei"].stringValue());
  }
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(sent.count("t" + std::to_string(t) + "-" + std::to_string(i)), 1u);
  }
  store->close();
}

}  // namespace
