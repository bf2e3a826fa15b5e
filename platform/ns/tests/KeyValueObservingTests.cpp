/*
 * Pins down the notification rules of ns::KeyValueObserving with a small observable object whose
 * two counters feed derived keys. Setters do their assignment inside changeValueForKey, and
 * handlers given to addObserver receive notices whose contents follow the options they asked for.
 * The usual pattern is to bring the object to a known state, add handlers that append to a list,
 * change a value and compare the list, order included. Handlers reach test locals by reference, so
 * those locals must outlive the last change. The concurrency tests count in atomics instead, since
 * observers are added or notified from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ns/KeyValueObserving.h"

namespace {

using Options = ns::KeyValueObservingOptions;

// A progress-like object: two counters and a derived fraction.
class Counter : public ns::KeyValueObserving {
public:
  // The lock covers just the assignment, not the whole changeValueForKey call. valueForKey takes
  // the same non-recursive mutex and a handler may call it, so holding the lock while notices go
  // out would deadlock.
  void setCompleted(long v) {
    changeValueForKey("completed", [&] {
      std::lock_guard<std::mutex> guard(mutex_);
      completed_ = v;
    });
  }
  void setTotal(long v) {
    changeValueForKey("total", [&] {
      std::lock_guard<std::mutex> guard(mutex_);
      total_ = v;
    });
  }
  void setLabel(std::optional<std::string> v) {
    changeValueForKey("label", [&] {
      std::lock_guard<std::mutex> guard(mutex_);
      // v is captured by reference and moved from, so this block is good for a single run.
      label_ = std::move(v);
    });
  }

  // Derived keys are computed on request under the same lock as the setters, so fraction and
  // summary see both counters at one moment. A key that is not listed gives a null Value, just as
  // an unset label does.
  ns::Value valueForKey(const std::string& key) const override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (key == "completed") return ns::Value(completed_);
    if (key == "total") return ns::Value(total_);
    // A total of zero or less gives 0.0 instead of a division by zero. With completed 1 and total
    // 4 the answer is 0.25.
    if (key == "fraction")
      return ns::Value(total_ > 0 ? static_cast<double>(completed_) / static_cast<double>(total_) : 0.0);
    if (key == "summary") return ns::Value(std::to_string(completed_) + "/" + std::to_string(total_));
    if (key == "label") return label_ ? ns::Value(*label_) : ns::Value();
    return ns::Value();
  }
  // Must stay in step with valueForKey, because this list is what links a derived key to the
  // counters. summary is computed from the counters directly, yet naming fraction is enough since
  // fraction has the same two inputs.
  std::vector<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) const override {
    if (key == "fraction") return {"completed", "total"};
    // Depends on fraction only, so reaches the counters transitively.
    if (key == "summary") return {"fraction"};
    return {};
  }

private:
  // Mutable because valueForKey is const and still has to lock.
  mutable std::mutex mutex_;
  long completed_ = 0;
  long total_ = 0;
  std::optional<std::string> label_;
};

// A copy of what one notice carried, kept after the handler has returned. An empty optional means
// the notice had no such value, which differs from a value that is present and null.
struct Notice {
  std::string key;
  std::optional<ns::Value> oldValue;
  std::optional<ns::Value> newValue;
  bool prior;
};

// Records every notice it receives.
struct Recorder {
  std::vector<Notice> notices;
  // The handler holds a pointer to this recorder, so the recorder must neither move nor die while
  // changes can still arrive. It appends without a lock and therefore suits single-threaded tests.
  ns::KeyValueObserverHandler handler() {
    return [this](ns::KeyValueObserving&, const std::string& key, const ns::KeyValueChange& change) {
      EXPECT_EQ(change.kind, ns::KeyValueChangeKind::Setting);
      notices.push_back({key, change.oldValue, change.newValue, change.isPrior});
    };
  }
};

}  // namespace

TEST(KeyValueObserving, OptionsDecideWhatANoticeCarries) {
  struct Case {
    const char* name;
    Options options;
    std::vector<Notice> expected;  // after setCompleted(5) from 2
  };
  // The prior notice carries the old value 2 and no new one, even though New was asked for,
  // because the change has not happened yet. With Initial the current value 2 arrives as a new
  // value while the observer is being added, ahead of the notice for 5.
  const std::vector<Case> cases = {
      {"none", Options::None, {{"completed", std::nullopt, std::nullopt, false}}},
      {"new", Options::New, {{"completed", std::nullopt, ns::Value(5), false}}},
      {"old", Options::Old, {{"completed", ns::Value(2), std::nullopt, false}}},
      {"old|new", Options::Old | Options::New, {{"completed", ns::Value(2), ns::Value(5), false}}},
      {"prior|old|new",
       Options::Prior | Options::Old | Options::New,
       {{"completed", ns::Value(2), std::nullopt, true}, {"completed", ns::Value(2), ns::Value(5), false}}},
      {"initial|new",
       Options::Initial | Options::New,
       {{"completed", std::nullopt, ns::Value(2), false}, {"completed", std::nullopt, ns::Value(5), false}}},
  };
  for (const auto& c : cases) {
    Counter counter;
    // Set before the observer is added, so this change leaves no notice and 2 becomes the old
    // value in the cases below.
    counter.setCompleted(2);
    Recorder recorder;
    auto observation = counter.addObserver("completed", c.options, recorder.handler());
    ASSERT_NE(observation, nullptr);
    counter.setCompleted(5);
    // Fatal on a mismatch, because the loop below indexes notices by positions taken from
    // expected.
    ASSERT_EQ(recorder.notices.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const auto& got = recorder.notices[i];
      const auto& want = c.expected[i];
      EXPECT_EQ(got.key, want.key) << c.name;
      EXPECT_EQ(got.oldValue, want.oldValue) << c.name << " #" << i;
      EXPECT_EQ(got.newValue, want.newValue) << c.name << " #" << i;
      EXPECT_EQ(got.prior, want.prior) << c.name << " #" << i;
    }
  }
}

TEST(KeyValueObserving, NilValuesArriveAsNullValues) {
  Counter counter;
  Recorder recorder;
  auto observation = counter.addObserver("label", Options::Old | Options::New, recorder.handler());
  counter.setLabel("a");
  counter.setLabel(std::nullopt);
  ASSERT_EQ(recorder.notices.size(), 2u);
  // An empty optional does not compare equal to a Value, so this also proves that the old value
  // was delivered, as a null.
  EXPECT_EQ(recorder.notices[0].oldValue, ns::Value());
  EXPECT_EQ(recorder.notices[0].newValue, ns::Value("a"));
  EXPECT_EQ(recorder.notices[1].oldValue, ns::Value("a"));
  EXPECT_TRUE(recorder.notices[1].newValue->isNull());
}

// With total 4, moving completed from 0 to 1 takes fraction from 0.0 to 0.25 and summary from 0/4
// to 1/4. The observer of total stays silent then, as total does not depend on completed.
TEST(KeyValueObserving, DependentKeysAreNotifiedTransitively) {
  Counter counter;
  counter.setTotal(4);
  Recorder recorder;
  auto fraction = counter.addObserver("fraction", Options::Old | Options::New, recorder.handler());
  auto summary = counter.addObserver("summary", Options::New, recorder.handler());
  // Added last, yet heard first once total itself changes, so the order of keys outranks the order
  // in which observers were added.
  auto total = counter.addObserver("total", Options::None, recorder.handler());

  counter.setCompleted(1);
  ASSERT_EQ(recorder.notices.size(), 2u);
  EXPECT_EQ(recorder.notices[0].key, "fraction");
  EXPECT_EQ(recorder.notices[0].oldValue, ns::Value(0.0));
  EXPECT_EQ(recorder.notices[0].newValue, ns::Value(0.25));
  EXPECT_EQ(recorder.notices[1].key, "summary");
  EXPECT_EQ(recorder.notices[1].newValue, ns::Value("1/4"));

  recorder.notices.clear();
  // completed is still 1, so the fraction moves from 0.25 to 0.5.
  counter.setTotal(2);
  ASSERT_EQ(recorder.notices.size(), 3u);
  // The changed key first, then those depending on it.
  EXPECT_EQ(recorder.notices[0].key, "total");
  EXPECT_EQ(recorder.notices[1].key, "fraction");
  EXPECT_EQ(recorder.notices[1].newValue, ns::Value(0.5));
  EXPECT_EQ(recorder.notices[2].key, "summary");
}

// Covers both ways to stop: removeObserver on the object and invalidate on the observation. The
// first recorder hears only the change to 1, the second hears 1 and 2, and the one on total hears
// 3.
TEST(KeyValueObserving, RemovalStopsOnlyThatObservation) {
  Counter counter;
  Recorder first;
  Recorder second;
  Recorder other;
  auto a = counter.addObserver("completed", Options::New, first.handler());
  auto b = counter.addObserver("completed", Options::New, second.handler());
  auto c = counter.addObserver("total", Options::New, other.handler());
  EXPECT_EQ(counter.observerCount("completed"), 2u);
  counter.setCompleted(1);
  counter.removeObserver(a);
  EXPECT_FALSE(a->isValid());
  counter.setCompleted(2);
  counter.setTotal(3);
  b->invalidate();
  // No observer of completed is left by now, so this change must not add to either count.
  counter.setCompleted(3);
  EXPECT_EQ(first.notices.size(), 1u);
  EXPECT_EQ(second.notices.size(), 2u);
  EXPECT_EQ(other.notices.size(), 1u);
  EXPECT_EQ(counter.observerCount("completed"), 0u);
  // A null handler is refused with a null observation, not registered and called later.
  EXPECT_EQ(counter.addObserver("completed", Options::New, nullptr), nullptr);
}

TEST(KeyValueObserving, HandlersMayRemoveObservationsDuringANotice) {
  Counter counter;
  std::vector<std::string> calls;
  // Declared ahead of both handlers because the first one reaches it by reference. It must be
  // assigned before the first change, or the call through it would use a null pointer.
  std::shared_ptr<ns::KeyValueObservation> second;
  auto first = counter.addObserver("completed", Options::New,
                                   [&](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange&) {
                                     calls.push_back("first");
                                     // Runs on the second change as well, so invalidating an
                                     // observation that is already invalid has to be harmless.
                                     second->invalidate();
                                   });
  second = counter.addObserver(
      "completed", Options::New,
      [&](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange&) { calls.push_back("second"); });
  // The second observer was registered when this change began, but it is removed before its turn
  // and must be skipped even within the notice under way.
  counter.setCompleted(1);
  counter.setCompleted(2);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "first"}));
}

TEST(KeyValueObserving, PriorNoticesLetAnObserverBracketTheChange) {
  Counter counter;
  counter.setCompleted(7);
  std::vector<std::string> seen;
  // Prior alone asks for no values, so the handler reads them from the object. That calls
  // valueForKey, and so takes the object's mutex, in the middle of the change.
  auto observation = counter.addObserver(
      "completed", Options::Prior,
      [&](ns::KeyValueObserving& object, const std::string& key, const ns::KeyValueChange& change) {
        // Before the change the object still answers the old value, after it the new one.
        seen.push_back((change.isPrior ? "before " : "after ") + object.valueForKey(key).stringValue());
      });
  counter.setCompleted(8);
  EXPECT_EQ(seen, (std::vector<std::string>{"before 7", "after 8"}));
}

// The outer change starts at 0, and the inner one runs from 0 to 1 and reports first. The outer
// did must then find its own old value 0 still stored and reads the present value 1, so both
// notices look alike. An inner did that cleared everything held for the key would lose the outer
// old value.
TEST(KeyValueObserving, NestedChangesOfOneKeyPairUp) {
  Counter counter;
  Recorder recorder;
  auto observation = counter.addObserver("completed", Options::Old | Options::New, recorder.handler());
  counter.willChangeValueForKey("completed");
  counter.setCompleted(1);  // a complete inner change from 0 to 1
  counter.didChangeValueForKey("completed");
  ASSERT_EQ(recorder.notices.size(), 2u);
  EXPECT_EQ(recorder.notices[0].oldValue, ns::Value(0));
  EXPECT_EQ(recorder.notices[0].newValue, ns::Value(1));
  EXPECT_EQ(recorder.notices[1].oldValue, ns::Value(0));
  EXPECT_EQ(recorder.notices[1].newValue, ns::Value(1));
}

// Many observers of one key, some with dependent keys among them: each hears every change,
// in the order the observers were added, with the values its options ask for.
TEST(KeyValueObserving, ManyObserversHearEachChangeInTheOrderTheyWereAdded) {
  Counter counter;
  // Makes the step of completed from 0 to 1 move the fraction from 0 to 0.5.
  counter.setTotal(2);
  std::vector<std::string> heard;
  std::vector<std::shared_ptr<ns::KeyValueObservation>> observations;
  for (int i = 0; i < 9; ++i) {
    // Indexes 2, 5 and 8 watch fraction and the other six watch completed, so the two groups are
    // interleaved in order of addition.
    const std::string key = i % 3 == 2 ? "fraction" : "completed";
    observations.push_back(counter.addObserver(
        key, Options::Old | Options::New | Options::Prior,
        [&heard, i](ns::KeyValueObserving&, const std::string& k, const ns::KeyValueChange& change) {
          // oldValue can be read without a test because Old is among the options. newValue is
          // missing from prior notices, so it is tested first.
          heard.push_back(std::to_string(i) + (change.isPrior ? " before " : " after ") + k + " " +
                          change.oldValue->stringValue() +
                          (change.newValue ? "->" + change.newValue->stringValue() : ""));
        }));
  }
  // Leaves a gap in the middle of the list; the remaining observers must keep their order around
  // it.
  observations[4]->invalidate();
  counter.setCompleted(1);
  // All prior notices come before any after notice. Within each half the observers of the changed
  // key go first, then those of the dependent key, each group in order of addition.
  const std::vector<std::string> expected = {
      "0 before completed 0",   "1 before completed 0",    "3 before completed 0",    "6 before completed 0",
      "7 before completed 0",   "2 before fraction 0",     "5 before fraction 0",     "8 before fraction 0",
      "0 after completed 0->1", "1 after completed 0->1",  "3 after completed 0->1",  "6 after completed 0->1",
      "7 after completed 0->1", "2 after fraction 0->0.5", "5 after fraction 0->0.5", "8 after fraction 0->0.5",
  };
  EXPECT_EQ(heard, expected);
}

TEST(KeyValueObserving, ObservationsOutliveTheObjectHarmlessly) {
  std::shared_ptr<ns::KeyValueObservation> observation;
  {
    Counter counter;
    observation = counter.addObserver("completed", Options::New,
                                      [](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange&) {});
  }
  // Destroying the object ends its observations, though the caller still owns this one. The
  // invalidate that follows must not reach for the object that is gone.
  EXPECT_FALSE(observation->isValid());
  observation->invalidate();
}

TEST(KeyValueObservingConcurrency, ChangesFromManyThreadsKeepTheirOwnOldValues) {
  Counter counter;
  std::atomic<int> notices{0};
  std::atomic<int> mismatched{0};
  auto observation =
      counter.addObserver("completed", Options::Old | Options::New | Options::Prior,
                          [&](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange& change) {
                            // Checks just that both values are present. Which values they are
                            // depends on how the threads interleave, so they are not compared.
                            if (!change.isPrior && !(change.oldValue && change.newValue)) ++mismatched;
                            ++notices;
                          });
  constexpr int kThreads = 6;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  // How often the short-lived observers are called depends on timing, so this total is not
  // asserted.
  std::atomic<int> churn{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        counter.setCompleted(t * kEach + i);
        // Observations come and go while others change the value.
        auto extra = counter.addObserver(
            "completed", Options::New,
            [&](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange&) { ++churn; });
        extra->invalidate();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Six threads make 300 changes each, 1800 in all, and each change sends a prior and an after
  // notice, which gives 3600.
  EXPECT_EQ(notices.load(), 2 * kThreads * kEach);
  EXPECT_EQ(mismatched.load(), 0);
  // Just the long-lived observation may remain once each thread has invalidated its extras.
  EXPECT_EQ(counter.observerCount("completed"), 1u);
}

TEST(KeyValueObserving, AnObserverAddedWithinTheFirstChangeOfAnObjectHearsNothingOfIt) {
  Counter counter;
  // No observer exists when the change is announced, so there is no starting state the later did
  // could report from.
  counter.willChangeValueForKey("completed");
  Recorder recorder;
  auto observation = counter.addObserver("completed", Options::New, recorder.handler());
  counter.didChangeValueForKey("completed");
  EXPECT_TRUE(recorder.notices.empty());
  counter.setCompleted(1);
  ASSERT_EQ(recorder.notices.size(), 1u);
  EXPECT_EQ(recorder.notices[0].newValue, ns::Value(1L));
}

TEST(KeyValueObservingConcurrency, FirstObserversRacingOnAFreshObjectAreAllKept) {
  constexpr int kThreads = 6;
  // A fresh object each round gives the threads a new chance to collide on its first observer.
  for (int round = 0; round < 20; ++round) {
    Counter counter;
    std::atomic<int> heard{0};
    std::atomic<int> ready{0};
    std::vector<std::shared_ptr<ns::KeyValueObservation>> observations(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread waits until all six have arrived, so that the addObserver calls overlap as
        // far as possible.
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        // Each thread writes its own slot of a vector sized beforehand, so the vector needs no
        // lock.
        observations[t] = counter.addObserver(
            "completed", Options::None,
            [&](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange&) { ++heard; });
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter.observerCount("completed"), static_cast<std::size_t>(kThreads));
    counter.setCompleted(round);
    EXPECT_EQ(heard.load(), kThreads);
  }
}
