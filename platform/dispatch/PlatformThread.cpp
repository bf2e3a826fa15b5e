#include "dispatch/PlatformThread.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <thread>

#include "dispatch/Uncaught.h"

namespace dispatch {

namespace {

// A crash handler walks the stack and writes a journal entry from here; the sanitizers'
// instrumented code needs more than the C library's minimum.
constexpr std::size_t kAlternateStackSize = 64 * 1024;

// The stack this thread mapped for itself, unmapped when the thread ends (and only when it
// is still the one in use: a runtime that replaced it owns the replacement).
struct AlternateStack {
  void* mapping = nullptr;
  std::size_t length = 0;
  void* stack = nullptr;

  ~AlternateStack() {
    if (!mapping) return;
    stack_t current{};
    // Unknown state: leaking the mapping is safer than unmapping a stack in use.
    if (::sigaltstack(nullptr, &current) != 0) return;
    if (current.ss_sp == stack && !(current.ss_flags & SS_DISABLE)) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (::sigaltstack(&off, nullptr) != 0) return;
    }
    ::munmap(mapping, length);
  }
};

thread_local AlternateStack alternateStack;
thread_local bool sigpipeBlocked = false;

// A small kernel file (under /proc or /sys), whole; empty when it cannot be read.
std::string readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  char buf[4096];
  std::string out;
  for (ssize_t n; out.size() < sizeof buf && (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

bool parseCount(std::string_view s, long long& out) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

unsigned quotaCores(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  const long long cores = (quota + period - 1) / period;
  return cores > 4096 ? 4096u : static_cast<unsigned>(cores);
}

// The fewest cores the quotas of the process's control group and its ancestors allow; 0
// when none is set. A missing or unreadable file sets no limit.
unsigned cgroupQuotaCores() {
  const std::string groups = readSmallFile("/proc/self/cgroup");
  unsigned least = 0;
  auto consider = [&least](unsigned cores) {
    if (cores && (!least || cores < least)) least = cores;
  };
  std::size_t start = 0;
  while (start < groups.size()) {
    std::size_t end = groups.find('\n', start);
    if (end == std::string::npos) end = groups.size();
    const std::string_view line(groups.data() + start, end - start);
    start = end + 1;
    // "hierarchy:controllers:path": v2 is "0::path", v1's CPU controller lists "cpu".
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    std::string path(line.substr(b + 1));
    if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) continue;
    bool v2 = controllers.empty() && line.substr(0, a) == "0";
    bool v1 = false;
    for (std::size_t p = 0; p <= controllers.size();) {
      std::size_t q = controllers.find(',', p);
      if (q == std::string_view::npos) q = controllers.size();
      if (controllers.substr(p, q - p) == "cpu") v1 = true;
      p = q + 1;
    }
    if (!v2 && !v1) continue;
    const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/" + std::string(controllers);
    // The group and each ancestor: a parent's quota binds its children too.
    for (;;) {
      const std::string dir = root + (path == "/" ? "" : path);
      if (v2) {
        consider(detail::coresForQuota(readSmallFile(dir + "/cpu.max")));
      } else {
        long long quota = 0, period = 0;
        if (parseCount(readSmallFile(dir + "/cpu.cfs_quota_us"), quota) &&
            parseCount(readSmallFile(dir + "/cpu.cfs_period_us"), period))
          consider(quotaCores(quota, period));
      }
      if (path == "/") break;
      const std::size_t slash = path.rfind('/');
      path.resize(slash == 0 ? 1 : slash);
    }
  }
  return least;
}

}  // namespace

namespace detail {

unsigned coresForQuota(std::string_view cpuMax) noexcept {
  while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) cpuMax.remove_suffix(1);
  const std::size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return 0;
  long long quota = 0, period = 0;
  if (!parseCount(cpuMax.substr(0, space), quota) || !parseCount(cpuMax.substr(space + 1), period)) return 0;
  return quotaCores(quota, period);
}

}  // namespace detail

unsigned usableCores() noexcept {
  unsigned cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The process's mask (its main thread's), not the caller's: the first thread to need a
  // pool may be one pinned to a single core.
  if (::sched_getaffinity(::getpid(), sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
  if (cores == 0) cores = std::thread::hardware_concurrency();
  try {
    if (const unsigned quota = cgroupQuotaCores(); quota && quota < cores) cores = quota;
  } catch (...) {
    // Out of memory reading a few short files: the affinity alone.
  }
  return cores ? cores : 1;
}

void ensureAlternateSignalStack() noexcept {
  if (alternateStack.mapping) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return;
  if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= kAlternateStackSize / 2) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // A guard page below the stack: a handler that overruns it faults instead of writing
  // into whatever lies beneath.
  const std::size_t length = kAlternateStackSize + page;
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return;
  ::mprotect(mapping, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = kAlternateStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, length);
    return;
  }
  alternateStack.mapping = mapping;
  alternateStack.length = length;
  alternateStack.stack = stack.ss_sp;
}

void blockSigpipeOnThisThread() noexcept {
  if (sigpipeBlocked) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigpipeBlocked = ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
}

bool sigpipeBlockedOnThisThread() noexcept { return sigpipeBlocked; }

void startThread(const char* owner, std::function<void()> body) {
  std::thread([owner, body = std::move(body)] {
    ensureAlternateSignalStack();
    try {
      body();
    } catch (...) {
      exceptionEscaped(owner, "a thread body");
    }
  }).detach();
}

}  // namespace dispatch
