/*
 * Checks how reachability objects turn network flags and the radio technology into a status, and
 * how changes reach a notify closure. Network state is injected into the shared monitor, so no
 * test depends on the machine's real connection. The mapping tests read their answers directly
 * after injecting. The delivery tests follow a report from the monitor's queue to the shared
 * reachability queue and on to the main queue, which moves only while the test runs the main run
 * loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "dispatch/Queue.h"
#include "imagekit/util/IKReachability.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "sc/NetworkMonitor.h"
#include "testkit/TempDevice.h"

namespace {

using namespace std::chrono_literals;

constexpr sc::SCNetworkReachabilityFlags kReachable = sc::kSCNetworkReachabilityFlagsReachable;
constexpr sc::SCNetworkReachabilityFlags kWWAN = sc::kSCNetworkReachabilityFlagsIsWWAN;

class IKReachabilityTest : public ::testing::Test {
protected:
  // The monitor is shared by the whole process, so a state left injected would carry over into the
  // next test.
  void TearDown() override { sc::NetworkMonitor::shared().inject(std::nullopt); }
  static void force(sc::SCNetworkReachabilityFlags flags) {
    sc::NetworkState state;
    state.forcedFlags = flags;
    sc::NetworkMonitor::shared().inject(state);
  }
  // Every report of what was injected so far has reached the main queue and run there.
  static void settle() {
    // The order follows the path of a report. Emptying a later queue first could miss a report
    // that an earlier queue passes on afterwards.
    sc::NetworkMonitor::shared().queue().sync([] {});
    IKReachability::sharedQueue().sync([] {});
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle());
  }
};

// Gives one fixed answer, so a test chooses the radio technology itself; nullopt plays a radio
// that reports none.
class FixedRadio : public IKTelephonyNetworkInfo {
public:
  explicit FixedRadio(std::optional<std::string> technology) : technology_(std::move(technology)) {}
  std::optional<std::string> currentRadioAccessTechnology() const override { return technology_; }

private:
  std::optional<std::string> technology_;
};

TEST_F(IKReachabilityTest, StatusFromFlags) {
  struct Case {
    sc::SCNetworkReachabilityFlags flags;
    bool allowWWAN;
    IKReachabilityStatus status;
  };
  // The same flags can give two answers: reachable plus WWAN is WWAN when cellular is allowed and
  // WiFi when it is not. A required connection alone still counts as reachable; it takes the
  // transient flag beside it to give None.
  const Case cases[] = {
      {0, true, IKReachabilityStatusNone},
      {kReachable, true, IKReachabilityStatusWiFi},
      {kReachable | kWWAN, true, IKReachabilityStatusWWAN},
      {kReachable | kWWAN, false, IKReachabilityStatusWiFi},
      {kReachable | sc::kSCNetworkReachabilityFlagsTransientConnection |
           sc::kSCNetworkReachabilityFlagsConnectionRequired,
       true, IKReachabilityStatusNone},
      {kReachable | sc::kSCNetworkReachabilityFlagsConnectionRequired, true, IKReachabilityStatusWiFi},
  };
  for (const auto& c : cases) EXPECT_EQ(IKReachability::statusForFlags(c.flags, c.allowWWAN), c.status) << c.flags;

  force(kReachable | kWWAN);
  auto local = IKReachability::reachabilityForLocalWifi();
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->allowWWAN());
  EXPECT_EQ(local->status(), IKReachabilityStatusWiFi);
  EXPECT_TRUE(local->isReachable());
  auto def = IKReachability::reachability();
  EXPECT_TRUE(def->allowWWAN());
  EXPECT_EQ(def->flags(), kReachable | kWWAN);
  EXPECT_EQ(def->status(), IKReachabilityStatusWWAN);
  // The object was made while the network was reachable, and nothing settles in between, so its
  // answer has to follow the injected flags at once instead of waiting for a queued report.
  force(0);
  EXPECT_FALSE(def->isReachable());

  // A null reference or an empty host name gives no object. A well-formed name gives one even if
  // it can't be resolved: the .invalid domain is reserved for names that never exist.
  EXPECT_FALSE(IKReachability::initWithRef(nullptr));
  EXPECT_FALSE(IKReachability::reachabilityWithHostname(""));
  EXPECT_TRUE(IKReachability::reachabilityWithHostname("example.invalid"));
}

TEST_F(IKReachabilityTest, CellularGeneration) {
  auto r = IKReachability::reachability();
  // A technology outside the known groups, here NR, gives None and is not rounded up to the
  // nearest generation.
  const std::pair<std::optional<std::string>, IKReachabilityWWANStatus> cases[] = {
      {std::nullopt, IKReachabilityWWANStatusNone},
      {"CTRadioAccessTechnologyEdge", IKReachabilityWWANStatus2G},
      {"CTRadioAccessTechnologyHSDPA", IKReachabilityWWANStatus3G},
      {"CTRadioAccessTechnologyeHRPD", IKReachabilityWWANStatus3G},
      {"CTRadioAccessTechnologyLTE", IKReachabilityWWANStatus4G},
      {"CTRadioAccessTechnologyNR", IKReachabilityWWANStatusNone},
  };
  for (const auto& [technology, status] : cases) {
    r->setNetworkInfo(std::make_shared<FixedRadio>(technology));
    EXPECT_EQ(r->wwanStatus(), status) << technology.value_or("none");
  }
  // Null is an accepted radio and leaves no generation to report.
  r->setNetworkInfo(nullptr);
  EXPECT_EQ(r->wwanStatus(), IKReachabilityWWANStatusNone);

  // By default the device profile stands in for the radio.
  testkit::TempDevice device;
  auto fresh = IKReachability::reachability();
  EXPECT_EQ(fresh->wwanStatus(), IKReachabilityWWANStatusNone);
  // The object already exists when the fact is set, so the profile has to be consulted on each
  // query and not just at creation.
  device.setProfileFact("radioAccessTechnology", ns::Value("CTRadioAccessTechnologyLTE"));
  EXPECT_EQ(fresh->wwanStatus(), IKReachabilityWWANStatus4G);
}

TEST_F(IKReachabilityTest, ChangesReachTheClosureOnTheMainQueue) {
  force(kReachable);
  auto r = IKReachability::reachability();
  std::atomic<int> calls{0};
  // Plain variables are enough here because the closure should run on the thread that reads them.
  // The running "and" keeps a single call from another thread visible to the end.
  bool onMain = true;
  IKReachabilityStatus last = IKReachabilityStatusNone;
  r->setNotifyBlock([&](const std::shared_ptr<IKReachability>& self) {
    onMain = onMain && ns::Thread::isMainThread();
    last = self->status();
    ++calls;
  });
  // Setting a closure is enough to switch scheduling on.
  EXPECT_TRUE(r->scheduled());
  r->setScheduled(true);  // already on: registers nothing more
  settle();
  // Counted after settling, so a late report of the first state can't satisfy the wait below.
  const int before = calls.load();

  force(kReachable | kWWAN);
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return calls.load() > before; }, std::chrono::seconds(30)));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(last, IKReachabilityStatusWWAN);

  // Clearing the closure stops delivery.
  r->setNotifyBlock(nullptr);
  EXPECT_FALSE(r->scheduled());
  const int after = calls.load();
  // A real change, from cellular to nothing, followed by a full drain: an unchanged count then
  // means that delivery stopped, not that there was nothing to deliver.
  force(0);
  settle();
  EXPECT_EQ(calls.load(), after);
}

// Also run under the thread sanitizer: reports cross from the monitor's queue to the shared
// queue and the main queue while objects go away.
class IKReachabilityConcurrencyTest : public IKReachabilityTest {};

TEST_F(IKReachabilityConcurrencyTest, CallbacksNeverReachADestroyedObject) {
  force(kReachable);
  std::atomic<int> calls{0};
  // The injected flags alternate, starting with cellular in round 0 against the plain reachable
  // state set above, so each round is a real change with something to report.
  for (int round = 0; round < 20; ++round) {
    auto r = IKReachability::reachability();
    r->setNotifyBlock([&](const std::shared_ptr<IKReachability>&) { ++calls; });
    force(round % 2 ? kReachable : kReachable | kWWAN);  // a report is on its way...
    r.reset();                                           // ...when the object goes away
  }
  // The loop itself never asks the main run loop to run, so closures headed there get their turn
  // only now, when every object is gone. That is why the expected count is exactly zero.
  settle();
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
