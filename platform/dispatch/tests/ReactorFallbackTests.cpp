// The reactor waits for stalled pollers with epoll_pwait2. Kernels before 5.11 lack that
// call, and seccomp profiles written before it refuse it; the reactor must then wait with
// epoll_wait. The child test below refuses the call with a seccomp filter of its own (it is
// a fresh process, so the filter holds for every thread dispatch starts) and checks that
// descriptor and timer events still arrive while the reactor hands its descriptors over to
// pollers and takes them back.

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "TestSupport.h"
#include "dispatch/Queue.h"
#include "dispatch/Source.h"
#include "testkit/ChildTest.h"

namespace {

using dispatch::Queue;
using dispatch::Source;
using dispatch::testing::eventually;

#if defined(__x86_64__)
constexpr unsigned kRefusalArch = AUDIT_ARCH_X86_64;
void setSyscallResult(ucontext_t* context, long result) { context->uc_mcontext.gregs[REG_RAX] = result; }
#elif defined(__aarch64__)
constexpr unsigned kRefusalArch = AUDIT_ARCH_AARCH64;
void setSyscallResult(ucontext_t* context, long result) {
  context->uc_mcontext.regs[0] = static_cast<unsigned long long>(result);
}
#endif

#if defined(__x86_64__) || defined(__aarch64__)
std::atomic<int> refusedPwait2Calls{0};

// The filter traps the call instead of failing it outright, so that the test can count the
// reactor's attempts; the answer is what an old kernel gives.
void answerPwait2AsAnOldKernel(int, siginfo_t*, void* context) {
  setSyscallResult(static_cast<ucontext_t*>(context), -ENOSYS);
  refusedPwait2Calls.fetch_add(1, std::memory_order_relaxed);
}

bool refusePwait2InThisProcess() {
  struct sigaction action {};
  action.sa_sigaction = answerPwait2AsAnOldKernel;
  action.sa_flags = SA_SIGINFO;
  if (::sigaction(SIGSYS, &action, nullptr) != 0) return false;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kRefusalArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_pwait2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// A socket pair whose ends answer every byte they read with one byte of their own, until
// told to stop: a stream of descriptor events with jobs between them, which keeps workers
// polling and makes the reactor hand its descriptors over. Shared with the handlers, so that
// a test that stops early leaves them nothing dangling.
struct PingPongPair {
  int fds[2] = {-1, -1};
  std::atomic<bool> stop{false};
  std::atomic<long> reads[2] = {0, 0};
  Source sources[2];

  long allReads() const { return reads[0] + reads[1]; }

  static std::shared_ptr<PingPongPair> start() {
    auto pair = std::make_shared<PingPongPair>();
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair->fds) != 0) return nullptr;
    for (int end = 0; end < 2; ++end) {
      pair->sources[end] = Source::read(pair->fds[end], Queue::serial("reactor-fallback.end"));
      pair->sources[end].setEventHandler([pair = pair.get(), end] {
        char buffer[64];
        if (::read(pair->fds[end], buffer, sizeof buffer) <= 0) return;
        pair->reads[end].fetch_add(1, std::memory_order_relaxed);
        if (!pair->stop.load(std::memory_order_relaxed)) (void)!::write(pair->fds[end], "p", 1);
      });
      // The handler's pair lives as long as the source's handlers may run.
      pair->sources[end].setCancelHandler([pair] {});
      pair->sources[end].resume();
    }
    return pair;
  }
};

TEST(ReactorFallbackChild, DISABLED_EventsArriveWithoutEpollPwait2) {
  if (std::getenv("REACTOR_FALLBACK_CHILD") == nullptr)
    GTEST_SKIP() << "runs only as the child of ReactorFallback.EventsArriveWhereEpollPwait2IsRefused";
  if (!refusePwait2InThisProcess()) {
    std::printf("no seccomp filter here: %s\n", std::strerror(errno));
    GTEST_SKIP();
  }
  auto stream = PingPongPair::start();
  ASSERT_TRUE(stream);
  auto ticks = std::make_shared<std::atomic<long>>(0);
  Source timer = Source::timer(Queue::serial("reactor-fallback.timer"));
  timer.setEventHandler([ticks] { ticks->fetch_add(1, std::memory_order_relaxed); });
  timer.setTimer(0.001, 0.001);
  timer.resume();

  // While the stream runs: the reactor has tried the call, and both kinds of event go on.
  ASSERT_EQ(::write(stream->fds[0], "p", 1), 1);
  ASSERT_TRUE(eventually([&] { return refusedPwait2Calls.load() > 0; }, std::chrono::seconds(120)))
      << "the reactor never handed its descriptors over";
  const long readsThen = stream->allReads();
  const long ticksThen = *ticks;
  EXPECT_TRUE(eventually([&] { return stream->allReads() > readsThen + 1000 && *ticks > ticksThen + 20; }));
  stream->stop = true;
  timer.cancel();

  // After the stream: a single byte and a single timer arrive too.
  auto quiet = PingPongPair::start();
  ASSERT_TRUE(quiet);
  quiet->stop = true;
  ASSERT_EQ(::write(quiet->fds[1], "q", 1), 1);
  EXPECT_TRUE(eventually([&] { return quiet->reads[0] > 0; }));
  auto fired = std::make_shared<std::atomic<bool>>(false);
  Source once = Source::timer(Queue::serial("reactor-fallback.once"));
  once.setEventHandler([fired] { *fired = true; });
  once.setTimer(0.005, 0);
  once.resume();
  EXPECT_TRUE(eventually([&] { return fired->load(); }));
  std::printf("refused epoll_pwait2 calls: %d\n", refusedPwait2Calls.load());
  once.cancel();
  for (auto* pair : {stream.get(), quiet.get()}) {
    for (auto& source : pair->sources) source.cancel();
  }
}
#endif

TEST(ReactorFallback, EventsArriveWhereEpollPwait2IsRefused) {
#if defined(__x86_64__) || defined(__aarch64__)
  testkit::ChildTest child("ReactorFallbackChild.DISABLED_EventsArriveWithoutEpollPwait2",
                           {"REACTOR_FALLBACK_CHILD=1"});
  const auto passed = child.passed();
  if (child.output().find("no seccomp filter here") != std::string::npos) GTEST_SKIP() << child.output();
  EXPECT_TRUE(passed);
  // Before the fallback, the reactor spun on the refused call and said so.
  EXPECT_EQ(child.output().find("epoll_wait failed"), std::string::npos) << child.output();
#else
  GTEST_SKIP() << "the seccomp filter is written for x86-64 and AArch64 only";
#endif
}

}  // namespace
