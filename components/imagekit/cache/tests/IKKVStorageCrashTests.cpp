// A writer process is killed with SIGKILL at random points while it saves and overwrites
// keys with inline-sized and file-sized values; after each kill the storage must reopen,
// pass SQLite's integrity check, and every readable value must be one once written for
// its key.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "CacheTestSupport.h"
#include "imagekit/cache/IKKVStorage.h"
#include "sec/Digest.h"

using namespace cachetest;

namespace {

constexpr int kKeys = 12;
constexpr std::size_t kInlineLimit = 20480;

// "<key>|<version>|" followed by filler derived from both, so a value proves which write
// produced it.
std::string valueFor(const std::string& key, std::uint32_t version, std::size_t size) {
  std::string head = key + "|" + std::to_string(version) + "|";
  std::string v = head;
  v.resize(std::max(size, head.size()));
  std::uint32_t x = version * 2654435761u + static_cast<std::uint32_t>(key.size());
  for (std::size_t i = head.size(); i < v.size(); ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<char>('a' + (x >> 16) % 26);
  }
  return v;
}

bool isValueOnceWritten(const std::string& key, const std::string& value) {
  auto bar1 = value.find('|');
  if (bar1 == std::string::npos || value.substr(0, bar1) != key) return false;
  auto bar2 = value.find('|', bar1 + 1);
  if (bar2 == std::string::npos) return false;
  std::uint32_t version = static_cast<std::uint32_t>(std::stoul(value.substr(bar1 + 1, bar2 - bar1 - 1)));
  return valueFor(key, version, value.size()) == value;
}

// Runs in a forked child until it is killed; never returns.
[[noreturn]] void runWriter(const std::string& dir, int fd, unsigned seed) {
  auto storage = IKKVStorage::create(dir, IKKVStorageTypeMixed);
  if (!storage) ::_exit(2);
  std::mt19937 rng(seed);
  for (std::uint32_t version = rng() % 1000000;; ++version) {
    std::string key = "key" + std::to_string(rng() % kKeys);
    std::size_t size = (rng() % 2) ? 1 + rng() % kInlineLimit : kInlineLimit + 1 + rng() % 8000;
    ns::Data value = ns::Data::fromString(valueFor(key, version, size));
    std::optional<std::string> filename;
    if (size > kInlineLimit) filename = sec::md5Hex(key);
    // The writer dies at any moment; what it stored is checked after, not each call.
    if (rng() % 10 == 0)
      (void)storage->removeItemForKey(key);
    else
      (void)storage->saveItemWithKey(key, value, filename, std::nullopt);
    char tick = 1;
    if (::write(fd, &tick, 1) != 1) ::_exit(3);
  }
}

// Writers are forked by a helper process of this executable that starts single-threaded
// and stays so. A fork of the test process itself copies the locks its other threads hold
// at that moment (the sanitizer allocator's, say), and a writer needing one waits forever.
constexpr int kCommandFd = 3;  // the test's seeds, one per writer
constexpr int kReplyFd = 4;    // the helper's replies: a writer's pid, then its wait status
constexpr int kTickFd = 5;     // one byte per finished operation, from the writers

bool readAll(int fd, void* to, std::size_t n) {
  auto* p = static_cast<char*>(to);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

class WriterForker {
public:
  explicit WriterForker(const std::string& root) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error("no /proc/self/exe");
    self[n] = 0;
    int command[2], reply[2], ticks[2];
    if (::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(reply, O_CLOEXEC) != 0 || ::pipe2(ticks, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    std::vector<std::string> env{"KV_CRASH_ROOT=" + root};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=IKKVStorageCrashHelper.DISABLED_ForkWriters";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self, filter.data(), disabled.data(), nullptr};
    helper_ = ::fork();
    if (helper_ == 0) {
      // Only calls that are safe between fork and exec. Above the targets first, so that
      // no dup2 lands on a descriptor still to be moved.
      const int from[] = {::fcntl(command[0], F_DUPFD, 10), ::fcntl(reply[1], F_DUPFD, 10),
                          ::fcntl(ticks[1], F_DUPFD, 10)};
      for (int i = 0; i < 3; ++i) ::dup2(from[i], kCommandFd + i);
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
      // The running executable, not the file at its path, which a rebuild may have replaced.
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    ::close(command[0]);
    ::close(reply[1]);
    ::close(ticks[1]);
    command_ = command[1];
    reply_ = reply[0];
    ticks_ = ticks[0];
    if (helper_ < 0) throw std::runtime_error("fork");
  }
  ~WriterForker() {
    ::close(command_);
    ::close(reply_);
    ::close(ticks_);
    int status = 0;
    if (helper_ > 0) ::waitpid(helper_, &status, 0);
  }
  WriterForker(const WriterForker&) = delete;
  WriterForker& operator=(const WriterForker&) = delete;

  // Starts a writer; its pid, or -1 when the helper is gone.
  pid_t start(unsigned seed) {
    pid_t pid = -1;
    if (::write(command_, &seed, sizeof seed) != sizeof seed || !readAll(reply_, &pid, sizeof pid)) return -1;
    return pid;
  }
  // The writer's wait status once it has ended (after a kill, say); -1 when the helper is gone.
  int reap() {
    int status = -1;
    return readAll(reply_, &status, sizeof status) ? status : -1;
  }
  int ticks() const { return ticks_; }
  // Reads the ticks of ended writers, which no round counts.
  void dropTicks() {
    char buf[256];
    pollfd pfd{ticks_, POLLIN, 0};
    while (::poll(&pfd, 1, 0) > 0 && ::read(ticks_, buf, sizeof buf) > 0) {
    }
  }

private:
  pid_t helper_ = -1;
  int command_ = -1, reply_ = -1, ticks_ = -1;
};

int threadCount() {
  std::error_code error;
  int count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

}  // namespace

// The helper run by WriterForker: forks a writer per seed and reports its pid and status.
TEST(IKKVStorageCrashHelper, DISABLED_ForkWriters) {
  const char* root = std::getenv("KV_CRASH_ROOT");
  if (!root) GTEST_SKIP() << "run by IKKVStorageCrash.ReopensConsistentAfterSigkill";
  ASSERT_EQ(threadCount(), 1) << "the helper must fork from a single thread";
  unsigned seed = 0;
  while (readAll(kCommandFd, &seed, sizeof seed)) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(kCommandFd);
      ::close(kReplyFd);
      runWriter(root, kTickFd, seed);
    }
    if (::write(kReplyFd, &pid, sizeof pid) != sizeof pid || pid < 0) break;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (::write(kReplyFd, &status, sizeof status) != sizeof status) break;
  }
}

namespace {

TEST(IKKVStorageCrash, ReopensConsistentAfterSigkill) {
  TempDir dir;
  std::string root = dir / "store";
  WriterForker forker(root);
  std::mt19937 rng(12345);
  int roundsWithItems = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = forker.start(static_cast<unsigned>(rng()));
    ASSERT_GT(pid, 0) << "the helper process is gone";

    // Let the writer finish a random number of operations, then kill it mid-flight.
    int ticks = 1 + static_cast<int>(rng() % 16);
    int seen = 0;
    char buf[64];
    while (seen < ticks) {
      pollfd pfd{forker.ticks(), POLLIN, 0};
      if (::poll(&pfd, 1, 120000) <= 0) break;
      ssize_t n =
          ::read(forker.ticks(), buf, std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(ticks - seen)));
      if (n <= 0) break;
      seen += static_cast<int>(n);
    }
    ::kill(pid, SIGKILL);
    const int status = forker.reap();
    forker.dropTicks();
    ASSERT_EQ(seen, ticks) << "the writer made no progress for two minutes";
    if (WIFEXITED(status)) FAIL() << "the writer stopped on its own: " << WEXITSTATUS(status);

    {
      RawDB raw(root + "/manifest.sqlite");
      EXPECT_EQ(raw.scalar("pragma integrity_check;"), "ok");
    }
    auto storage = IKKVStorage::create(root, IKKVStorageTypeMixed);
    ASSERT_TRUE(storage);
    int items = 0;
    for (int k = 0; k < kKeys; ++k) {
      std::string key = "key" + std::to_string(k);
      auto item = storage->getItemForKey(key);
      if (!item) continue;
      ++items;
      ASSERT_TRUE(item->value);
      EXPECT_TRUE(isValueOnceWritten(key, item->value->toString())) << key;
      EXPECT_EQ(item->size, static_cast<std::int32_t>(item->value->length()));
    }
    if (items > 0) ++roundsWithItems;
  }
  EXPECT_GT(roundsWithItems, 50);
}

}  // namespace
