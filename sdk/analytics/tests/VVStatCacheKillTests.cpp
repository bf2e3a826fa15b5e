// A process killed while it records events loses none that its cache file held and
// repeats none: the test runs this binary again as a child that records rounds of events,
// ending a session (which saves the cache) after each round and reporting the round; the
// parent kills it with SIGKILL at a random point, relaunches it, and finally reads the
// cache file back.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "StatStoreFixture.h"
#include "analytics/VVStatInternal.h"
#include "analytics/VVStatSession.h"
#include "device/Device.h"

extern char** environ;

namespace {

constexpr int kRounds = 30;
constexpr int kPerRound = 10;
constexpr int kLaunches = 3;

std::string eventId(const std::string& launch, int round, int i) {
  return launch + "-" + std::to_string(round) + "-" + std::to_string(i);
}

// The child's part; skipped unless the parent asked for it.
TEST(VVStatCacheKillChild, RecordsRoundsUntilKilled) {
  const char* launch = std::getenv("STAT_KILL_LAUNCH");
  const char* root = std::getenv("DEVICE_ROOT");
  if (launch == nullptr || root == nullptr)
    GTEST_SKIP() << "runs only as the child of VVStatCacheKill.SavedEventsSurviveSigkill";
  auto device = device::Device::open(root);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device::becomeApplication(device, stattest::deviceOptions().bundleIdentifier));
  VVStatInternal& store = VVStatInternal::sharedInstance();
  VVStatSession& session = VVStatSession::sharedInstance();
  for (int round = 0; round < kRounds; ++round) {
    session.setSessionStatus(1);
    session.setAppInBackGround(false);
    store.workEvent(VVDispatchEvent(VVDispatchEvent::eSessionBegin, ns::Value()));
    // A session lasts: most kills land inside one, not while the cache is written.
    ::usleep(5000);
    for (int i = 0; i < kPerRound; ++i) {
      auto event = std::make_shared<VVANEvent>();
      event->event_id = eventId(launch, round, i);
      event->acc = 1;
      store.workEvent(VVDispatchEvent(VVDispatchEvent::eEvent, ns::Value(event)));
    }
    session.setAppInBackGround(true);
    store.workEvent(VVDispatchEvent(VVDispatchEvent::eSessionEnd, ns::Value(1.0)));
    const std::string line = std::to_string(round) + "\n";
    ASSERT_EQ(::write(STDOUT_FILENO, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  std::_Exit(0);
}

using VVStatCacheKill = stattest::StatStore;

// Runs one child and kills it at `fraction` of a round after it reported `killAfter` rounds;
// returns how many rounds it reported saved before it died.
int runAndKill(const std::string& launch, int killAfter, double fraction) {
  char self[4096] = {};
  EXPECT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string filter = "--gtest_filter=VVStatCacheKillChild.RecordsRoundsUntilKilled";
  std::string env = "STAT_KILL_LAUNCH=" + launch;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  char* argv[] = {self, filter.data(), nullptr};
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t child = 0;
  // The running executable, not the file at its path, which a rebuild may have replaced.
  EXPECT_EQ(::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);

  // gtest's own lines share the pipe: only lines that are a bare number count.
  std::string buffer;
  int reported = 0;
  bool killed = false;
  using Clock = std::chrono::steady_clock;
  Clock::time_point previous = Clock::now();
  Clock::duration round{};
  auto consume = [&] {
    std::size_t newline;
    while ((newline = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) continue;
      ++reported;
      const auto at = Clock::now();
      round = at - previous;
      previous = at;
    }
  };
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) break;
    char chunk[4096];
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    consume();
    if (!killed && reported >= killAfter) {
      // Somewhere in the round that follows (the rounds grow, so this reaches into it).
      std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(round * fraction));
      ::kill(child, SIGKILL);
      killed = true;
    }
  }
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return reported;
}

TEST_F(VVStatCacheKill, SavedEventsSurviveSigkill) {
  std::mt19937 random(std::random_device{}());
  std::map<std::string, int> saved;
  for (int launch = 0; launch < kLaunches; ++launch) {
    const std::string name = "L" + std::to_string(launch);
    const int killAfter = std::uniform_int_distribution<int>(2, kRounds - 5)(random);
    saved[name] = runAndKill(name, killAfter, std::uniform_real_distribution<double>(0, 1)(random));
    ASSERT_GE(saved[name], killAfter) << name;
  }

  store().reset();
  store().loadCache();
  std::map<std::string, int> seen;
  for (const auto& event : store().events()) ++seen[event->event_id];

  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id << " loaded twice";
  for (const auto& [launch, rounds] : saved) {
    for (int round = 0; round < kRounds; ++round) {
      int present = 0;
      for (int i = 0; i < kPerRound; ++i) present += seen.count(eventId(launch, round, i)) ? 1 : 0;
      if (round < rounds) {
        EXPECT_EQ(present, kPerRound) << launch << " round " << round << " was saved";
      } else if (round == rounds) {
        // Saved or not when the kill came, but never in part.
        EXPECT_TRUE(present == 0 || present == kPerRound) << launch << " round " << round;
      } else {
        EXPECT_EQ(present, 0) << launch << " round " << round;
      }
    }
  }
}

}  // namespace
