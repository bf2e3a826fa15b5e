/*
 * Covers two helpers that store closures: timers run by the main run loop, and observers attached
 * to an object's key paths. Timer closures fire only while the test runs the loop, whereas
 * observer closures run during the setter that changes the value. Both groups check when a closure
 * stops being called, as the closures capture local variables of the test by reference.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "imagekit/util/NSObjectIKAddForKVO.h"
#include "imagekit/util/NSTimerIKAdd.h"
#include "ns/RunLoop.h"

namespace {

using namespace std::chrono_literals;

TEST(NSTimerIKAddTest, ClosureTimers) {
  int fired = 0;
  ns::Timer* seen = nullptr;
  auto once = scheduledTimerWithTimeInterval(
      0.01,
      [&](ns::Timer& t) {
        ++fired;
        seen = &t;
      },
      false);
  // The thirty seconds are only an upper limit for slow machines; the wait ends as soon as the
  // timer has fired.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return fired > 0; }, std::chrono::steady_clock::now() + 30s));
  // Fired and no longer scheduled: it cannot fire again.
  EXPECT_FALSE(once->isValid());
  EXPECT_TRUE(ns::RunLoop::main().runUntilIdle());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(seen, once.get());

  int ticks = 0;
  // Taken before the timer is made, so an equal count afterwards shows that making it did not
  // schedule it.
  const std::size_t scheduled = ns::RunLoop::main().timerCount();
  auto repeating = timerWithTimeInterval(
      0.005,
      [&](ns::Timer& t) {
        // The timer ends itself from inside its own closure. Left running, it would stay in the
        // shared main loop and write to a local variable that is gone.
        if (++ticks == 3) t.invalidate();
      },
      true);
  EXPECT_EQ(ns::RunLoop::main().timerCount(), scheduled);  // not scheduled yet
  EXPECT_EQ(ticks, 0);
  ns::RunLoop::main().addTimer(repeating);
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return ticks == 3; }, std::chrono::steady_clock::now() + 30s));
  EXPECT_FALSE(repeating->isValid());

  // A null closure is allowed: the timer still runs its course and becomes invalid.
  auto empty = scheduledTimerWithTimeInterval(0.001, nullptr, false);
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !empty->isValid(); }, std::chrono::steady_clock::now() + 30s));
}

// A small observable object. The setters assign inside changeValueForKey, which lets the base
// class read valueForKey before and after the assignment and pass both values to observers, so an
// assignment outside it would go unreported.
class Person : public ns::KeyValueObserving {
public:
  void setName(ns::Value name) {
    changeValueForKey("name", [&] { name_ = std::move(name); });
  }
  void setAge(int age) {
    changeValueForKey("age", [&] { age_ = age; });
  }
  ns::Value valueForKey(const std::string& key) const override {
    if (key == "name") return name_;
    if (key == "age") return ns::Value(age_);
    return ns::Value();
  }

private:
  ns::Value name_;
  int age_ = 0;
};

// Keeps copies, since the closures receive the values by reference.
struct Change {
  ns::Value oldValue, newValue;
};

TEST(NSObjectIKAddForKVOTest, ClosuresSeeOldAndNewValues) {
  Person p;
  // Set before any observer exists. Registering doesn't replay it, but it becomes the old value of
  // the first recorded change.
  p.setName(ns::Value("Ann"));
  std::vector<Change> first, second, ages;
  addObserverBlockForKeyPath(p, "name", [&](ns::KeyValueObserving& o, const ns::Value& a, const ns::Value& b) {
    EXPECT_EQ(&o, &p);
    first.push_back({a, b});
  });
  addObserverBlockForKeyPath(p, "name", [&](ns::KeyValueObserving&, const ns::Value& a, const ns::Value& b) {
    second.push_back({a, b});
  });
  addObserverBlockForKeyPath(p, "age", [&](ns::KeyValueObserving&, const ns::Value& a, const ns::Value& b) {
    ages.push_back({a, b});
  });
  addObserverBlockForKeyPath(p, "name", nullptr);  // registers nothing
  // An empty key path registers nothing, so this closure must never run.
  addObserverBlockForKeyPath(p, "", [&](ns::KeyValueObserving&, const ns::Value&, const ns::Value&) { FAIL(); });
  EXPECT_EQ(p.observerCount("name"), 2u);

  p.setName(ns::Value("Bob"));
  p.setName(ns::Value());  // to nil
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].oldValue, ns::Value("Ann"));
  EXPECT_EQ(first[0].newValue, ns::Value("Bob"));
  EXPECT_TRUE(first[1].newValue.isNull());
  EXPECT_EQ(second.size(), 2u);

  // Drops both closures on "name" at once and leaves the one on "age" working, as the next two
  // changes show.
  removeObserverBlocksForKeyPath(p, "name");
  EXPECT_EQ(p.observerCount("name"), 0u);
  p.setName(ns::Value("Cy"));
  p.setAge(3);
  EXPECT_EQ(first.size(), 2u);
  ASSERT_EQ(ages.size(), 1u);
  EXPECT_EQ(ages[0].newValue, ns::Value(3));

  // Without a key path, the remaining closures go whichever path they watch.
  removeObserverBlocks(p);
  p.setAge(4);
  EXPECT_EQ(ages.size(), 1u);
  EXPECT_EQ(p.observerCount("age"), 0u);
}

TEST(NSObjectIKAddForKVOTest, RegistrationsEndWithTheirObject) {
  // Objects made and dropped without removing their closures; a later object (often at the
  // same address) starts with none of them.
  int calls = 0;
  // Each object reports its single change once, which makes 50 calls. A registration inherited
  // from an earlier object would push the count higher.
  for (int i = 0; i < 50; ++i) {
    auto p = std::make_unique<Person>();
    addObserverBlockForKeyPath(*p, "name",
                               [&](ns::KeyValueObserving&, const ns::Value&, const ns::Value&) { ++calls; });
    p->setName(ns::Value(i));
  }
  EXPECT_EQ(calls, 50);
  auto fresh = std::make_unique<Person>();
  // Removing when nothing is registered must do no harm and must not prevent a later registration.
  removeObserverBlocksForKeyPath(*fresh, "name");  // nothing of the earlier objects
  removeObserverBlocks(*fresh);
  addObserverBlockForKeyPath(*fresh, "name",
                             [&](ns::KeyValueObserving&, const ns::Value&, const ns::Value&) { ++calls; });
  fresh->setName(ns::Value("x"));
  EXPECT_EQ(calls, 51);
}

}  // namespace
