#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetworkTestSupport.h"
#include "dispatch/Queue.h"
#include "ns/RunLoop.h"
#include "sc/NetworkMonitor.h"
#include "sc/NetworkReachability.h"
#include "testkit/Eventually.h"
#include "testkit/QueueBarrier.h"

namespace {

using namespace sc;

// One wired link with a default route, and loopback.
NetworkState wired(bool defaultRoute = true) {
  NetworkState s;
  s.interfaces = {{1, "lo", true, true, true, {{ip("127.0.0.1"), 8}}},
                  {2, "eth0", true, true, false, {{ip("192.168.1.10"), 24}}}};
  Route lan;
  lan.destination = ip("192.168.1.0");
  lan.prefixLength = 24;
  lan.interfaceIndex = 2;
  s.routes.push_back(lan);
  if (defaultRoute) {
    Route out;
    out.destination = ip("0.0.0.0");
    out.gateway = ip("192.168.1.1");
    out.interfaceIndex = 2;
    s.routes.push_back(out);
  }
  return s;
}

sockaddr_in zeroAddress() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  return a;
}

sockaddr_in address(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

const sockaddr* raw(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

struct Recorder {
  std::mutex mutex;
  std::vector<SCNetworkReachabilityFlags> seen;
  NetworkReachability::Callback callback() {
    return [this](SCNetworkReachabilityFlags flags) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(flags);
    };
  }
  std::vector<SCNetworkReachabilityFlags> reports() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

class NetworkReachabilityTest : public ::testing::Test {
protected:
  void SetUp() override { inject(wired()); }
  void TearDown() override { NetworkMonitor::shared().inject(std::nullopt); }
  static void inject(NetworkState state) { NetworkMonitor::shared().inject(std::move(state)); }
  // Waits until every report of the changes injected so far has been delivered on queue.
  static void settle(const dispatch::Queue& queue) { testkit::flushQueues({NetworkMonitor::shared().queue(), queue}); }
};

TEST_F(NetworkReachabilityTest, ReadsFlagsOfAddressesAndNames) {
  const sockaddr_in zero = zeroAddress(), lan = address("192.168.1.20"), far = address("8.8.8.8");
  SCNetworkReachabilityFlags flags = 99;
  ASSERT_TRUE(NetworkReachability::createWithAddress(raw(zero))->getFlags(&flags));
  EXPECT_EQ(flags, kReachable);
  ASSERT_TRUE(NetworkReachability::createWithAddress(raw(lan))->getFlags(&flags));
  EXPECT_EQ(flags, kReachable | kDirect);
  auto farTarget = NetworkReachability::createWithAddress(raw(far));
  ASSERT_TRUE(farTarget->getFlags(&flags));
  EXPECT_EQ(flags, kReachable);
  inject(wired(false));
  ASSERT_TRUE(farTarget->getFlags(&flags));
  EXPECT_EQ(flags, 0u);

  // Address literals, with or without brackets, are addresses.
  inject(wired());
  ASSERT_TRUE(NetworkReachability::createWithName("127.0.0.1")->getFlags(&flags));
  EXPECT_EQ(flags, kReachable | kLocal | kDirect);
  ASSERT_TRUE(NetworkReachability::createWithName("[192.168.1.10]")->getFlags(&flags));
  EXPECT_EQ(flags, kReachable | kLocal | kDirect);

  // Flags no Linux network produces come from a forced state.
  NetworkState cellular = wired();
  cellular.forcedFlags = kReachable | kSCNetworkReachabilityFlagsIsWWAN;
  inject(cellular);
  ASSERT_TRUE(NetworkReachability::createWithAddress(raw(zero))->getFlags(&flags));
  EXPECT_EQ(flags, kReachable | kSCNetworkReachabilityFlagsIsWWAN);

  EXPECT_FALSE(NetworkReachability::createWithName(""));
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(NetworkReachability::createWithAddress(&other));
}

TEST_F(NetworkReachabilityTest, NamesResolveOffTheCallersThread) {
  addrinfo* probe = nullptr;
  if (::getaddrinfo("localhost", nullptr, nullptr, &probe) != 0) GTEST_SKIP() << "localhost does not resolve here";
  ::freeaddrinfo(probe);

  // Until the name is resolved it reads as the network as a whole; then as its address.
  auto target = NetworkReachability::createWithName("localhost");
  SCNetworkReachabilityFlags flags = 0;
  ASSERT_TRUE(target->getFlags(&flags));
  EXPECT_EQ(flags, kReachable);
  EXPECT_TRUE(
      testkit::eventually([&] { return target->getFlags(&flags) && flags == (kReachable | kLocal | kDirect); }));

  // A scheduled name reports its first answer even when nothing changed, and only once
  // when a network change sees the answer before the resolution's own evaluation does.
  std::promise<void> release;
  NetworkMonitor::shared().queue().async([held = release.get_future().share()] { held.wait(); });
  inject(wired());  // seen by the monitor only once released
  auto scheduled = NetworkReachability::createWithName("localhost");
  Recorder recorder;
  const auto queue = dispatch::Queue::serial("test.reachability");
  scheduled->setCallback(recorder.callback());
  ASSERT_TRUE(scheduled->setDispatchQueue(queue));
  EXPECT_TRUE(
      testkit::eventually([&] { return scheduled->getFlags(&flags) && flags == (kReachable | kLocal | kDirect); }));
  release.set_value();
  EXPECT_TRUE(testkit::eventually([&] { return !recorder.reports().empty(); }));
  // A name scheduled now resolves after every evaluation above was queued, so its report
  // comes after theirs.
  auto later = NetworkReachability::createWithName("localhost");
  Recorder laterRecorder;
  later->setCallback(laterRecorder.callback());
  ASSERT_TRUE(later->setDispatchQueue(queue));
  EXPECT_TRUE(testkit::eventually([&] { return !laterRecorder.reports().empty(); }));
  settle(queue);
  EXPECT_EQ(recorder.reports(), std::vector<SCNetworkReachabilityFlags>{kReachable | kLocal | kDirect});
  EXPECT_TRUE(scheduled->setDispatchQueue(dispatch::Queue()));
  EXPECT_TRUE(later->setDispatchQueue(dispatch::Queue()));
}

TEST_F(NetworkReachabilityTest, ReportsChangesOnItsQueue) {
  const sockaddr_in zero = zeroAddress();
  auto target = NetworkReachability::createWithAddress(raw(zero));
  Recorder recorder;
  const auto queue = dispatch::Queue::serial("test.reachability");
  target->setCallback(recorder.callback());
  ASSERT_TRUE(target->setDispatchQueue(queue));
  settle(queue);
  EXPECT_TRUE(recorder.reports().empty());  // scheduling alone reports nothing

  inject(wired(false));
  settle(queue);
  NetworkState moreInterfaces = wired(false);
  moreInterfaces.interfaces.push_back({3, "wlan0", true, false, false, {}});
  inject(moreInterfaces);  // a change that leaves the flags alone
  settle(queue);
  inject(wired());
  settle(queue);
  EXPECT_EQ(recorder.reports(), (std::vector<SCNetworkReachabilityFlags>{0, kReachable}));

  // Off its queue it reports nothing more.
  EXPECT_TRUE(target->setDispatchQueue(dispatch::Queue()));
  inject(wired(false));
  settle(queue);
  EXPECT_EQ(recorder.reports().size(), 2u);

  // A target that goes away while scheduled just stops.
  ASSERT_TRUE(target->setDispatchQueue(queue));
  target.reset();
  inject(wired());
  settle(queue);
  EXPECT_EQ(recorder.reports().size(), 2u);
}

TEST_F(NetworkReachabilityTest, ReportsChangesOnARunLoop) {
  const sockaddr_in zero = zeroAddress();
  auto target = NetworkReachability::createWithAddress(raw(zero));
  Recorder recorder;
  target->setCallback(recorder.callback());
  ns::RunLoop& main = ns::RunLoop::main();
  ASSERT_TRUE(target->scheduleWithRunLoop(main, ns::RunLoopCommonModes));
  EXPECT_TRUE(target->scheduleWithRunLoop(main, ns::RunLoopCommonModes));  // once is enough
  EXPECT_FALSE(target->setDispatchQueue(dispatch::Queue::serial("test.other")));

  inject(wired(false));
  EXPECT_TRUE(main.runUntil([&] { return recorder.reports().size() == 1; }));
  EXPECT_EQ(recorder.reports().at(0), 0u);
  inject(wired());
  EXPECT_TRUE(main.runUntil([&] { return recorder.reports().size() == 2; }));
  EXPECT_EQ(recorder.reports().at(1), kReachable);

  EXPECT_TRUE(target->unscheduleFromRunLoop(main, ns::RunLoopCommonModes));
  EXPECT_FALSE(target->unscheduleFromRunLoop(main, ns::RunLoopCommonModes));
  EXPECT_TRUE(target->setDispatchQueue(dispatch::Queue::serial("test.other")));
  EXPECT_TRUE(target->setDispatchQueue(dispatch::Queue()));
}

// Targets made, scheduled, read and unscheduled on several threads while the network
// changes between two states: every read and every report is one of those states' answers.
TEST(NetworkReachabilityConcurrency, TargetsUsedFromManyThreadsWhileTheNetworkChanges) {
  const sockaddr_in zero = zeroAddress(), lan = address("192.168.1.20");
  // The LAN address is reached directly with or without a default route; the network as a
  // whole only with one.
  auto expected = [](int t, SCNetworkReachabilityFlags flags) {
    return t == 0 ? flags == (kReachable | kDirect) : (flags == kReachable || flags == 0);
  };
  NetworkMonitor::shared().inject(wired());
  std::atomic<bool> stop{false};
  std::atomic<int> reports{0}, rounds{0}, unexpected{0};
  std::thread changer([&] {
    for (int i = 0; i < 200; ++i) NetworkMonitor::shared().inject(wired(i % 2 == 0));
    stop = true;
  });
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&, t] {
      const auto queue = dispatch::Queue::serial("test.reachability");
      for (int round = 0; !stop || round < 20; ++round) {
        auto target = NetworkReachability::createWithAddress(raw(t == 0 ? lan : zero));
        target->setCallback([&, t](SCNetworkReachabilityFlags flags) {
          ++reports;
          if (!expected(t, flags)) ++unexpected;
        });
        if (!target->setDispatchQueue(queue)) ++unexpected;
        SCNetworkReachabilityFlags flags = 99;
        if (!target->getFlags(&flags) || !expected(t, flags)) ++unexpected;
        if (!target->setDispatchQueue(dispatch::Queue())) ++unexpected;
        ++rounds;
      }
      queue.sync([] {});
    });
  }
  changer.join();
  for (auto& user : users) user.join();
  NetworkMonitor::shared().queue().sync([] {});
  EXPECT_EQ(unexpected.load(), 0) << "of " << rounds.load() << " reads and " << reports.load() << " reports";
  EXPECT_GE(rounds.load(), 60);
  // The last state injected had no default route.
  SCNetworkReachabilityFlags flags = 99;
  ASSERT_TRUE(NetworkReachability::createWithAddress(raw(zero))->getFlags(&flags));
  EXPECT_EQ(flags, 0u);
  NetworkMonitor::shared().inject(std::nullopt);
}

// A real change of the kernel's tables: a private network namespace with a link of its
// own that goes down and up. The test runs itself again inside `unshare --net`.
TEST(NetworkReachabilityNamespace, LinkGoingDownAndUp) {
  if (!std::getenv("SC_NAMESPACE_CHILD")) {
    if (std::system("unshare --net true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "this machine gives no private network namespace (unshare --net failed)";
    const std::string command = "SC_NAMESPACE_CHILD=1 unshare --net /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=NetworkReachabilityNamespace.LinkGoingDownAndUp 2>&1";
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_TRUE(child);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, child)) output += buffer;
    const int status = ::pclose(child);
    if (output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    return;
  }

  // Inside the namespace: a dummy link where the kernel has them, else a pair of virtual
  // Ethernet links (the far end must be up for the near one to have a carrier).
  const bool dummy = std::system("ip link add sctest0 type dummy 2>/dev/null") == 0;
  if (!dummy && std::system("ip link add sctest0 type veth peer name sctest1 && ip link set sctest1 up") != 0)
    GTEST_SKIP() << "neither dummy nor veth links can be made here";
  ASSERT_EQ(std::system("ip addr add 10.77.0.1/24 dev sctest0"), 0);

  const sockaddr_in neighbour = address("10.77.0.9");
  auto target = NetworkReachability::createWithAddress(raw(neighbour));
  SCNetworkReachabilityFlags flags = 99;
  ASSERT_TRUE(target->getFlags(&flags));
  EXPECT_EQ(flags, 0u);  // the link is down

  Recorder recorder;
  const auto queue = dispatch::Queue::serial("test.reachability");
  target->setCallback(recorder.callback());
  ASSERT_TRUE(target->setDispatchQueue(queue));
  NetworkMonitor::shared().queue().sync([] {});

  ASSERT_EQ(std::system("ip link set sctest0 up"), 0);
  EXPECT_TRUE(testkit::eventually([&] {
    auto r = recorder.reports();
    return !r.empty() && r.back() == (kReachable | kDirect);
  })) << recorder.reports().size();
  ASSERT_EQ(std::system("ip link set sctest0 down"), 0);
  EXPECT_TRUE(testkit::eventually([&] {
    auto r = recorder.reports();
    return !r.empty() && r.back() == 0u;
  }));
  EXPECT_TRUE(target->getFlags(&flags));
  EXPECT_EQ(flags, 0u);
  EXPECT_TRUE(target->setDispatchQueue(dispatch::Queue()));
}

}  // namespace
