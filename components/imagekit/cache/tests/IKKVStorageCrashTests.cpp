// A writer process is killed with SIGKILL at random points while it saves and overwrites
// keys with inline-sized and file-sized values; after each kill the storage must reopen,
// pass SQLite's integrity check, and every readable value must be one once written for
// its key.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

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
    if (rng() % 10 == 0)
      storage->removeItemForKey(key);
    else
      storage->saveItemWithKey(key, value, filename, std::nullopt);
    char tick = 1;
    if (::write(fd, &tick, 1) != 1) ::_exit(3);
  }
}

TEST(IKKVStorageCrash, ReopensConsistentAfterSigkill) {
  TempDir dir;
  std::string root = dir / "store";
  std::mt19937 rng(12345);
  int roundsWithItems = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    unsigned seed = static_cast<unsigned>(rng());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      runWriter(root, fds[1], seed);
    }
    ::close(fds[1]);

    // Let the child finish a random number of operations, then kill it mid-flight.
    int ticks = 1 + static_cast<int>(rng() % 16);
    int seen = 0;
    char buf[64];
    while (seen < ticks) {
      // A child that makes no progress for long (it forked while another thread held
      // a lock it needs) is simply killed; the round still checks what is on disk.
      pollfd pfd{fds[0], POLLIN, 0};
      if (::poll(&pfd, 1, 30000) <= 0) break;
      ssize_t n = ::read(fds[0], buf, std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(ticks - seen)));
      if (n <= 0) break;
      seen += static_cast<int>(n);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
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
