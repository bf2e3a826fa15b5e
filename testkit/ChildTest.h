#pragma once

// One test of the running test executable, run in a fresh process: for tests that need
// another process to do real work (allocate, take locks, start threads). A child made by
// fork() alone inherits the locks of a parent with threads (dispatch workers, the
// sanitizers' own) but not the threads that would release them, so it may hang or crash at
// random; exec gives the child a clean start.
//
//   // The child's part: disabled, so that it runs only when asked for.
//   TEST(WriterChild, DISABLED_Writes) {
//     const char* path = std::getenv("WRITER_PATH");
//     if (!path) GTEST_SKIP() << "runs only as the child of Writer.Test";
//     ...
//   }
//   testkit::ChildTest child("WriterChild.DISABLED_Writes", {"WRITER_PATH=" + path});
//   EXPECT_TRUE(child.passed());
//
// The child sees this process's environment plus the given variables. Its standard output
// and error come back through a pipe (output(), waitForOutput()); its standard input is a
// pipe too, which closeInput() ends. It dies with the thread that started it, so a test
// that fails or is killed leaves none behind; start it from a thread that outlives it.
// The destructor kills a child still running and reaps it. Header-only, so that tests of
// the lowest layers can use it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace testkit {

class ChildTest {
public:
  // `test` is the child test's full name ("Suite.DISABLED_Name"); `environment` holds
  // "NAME=value" entries that win over this process's own.
  explicit ChildTest(std::string test, const std::vector<std::string>& environment = {}) : test_(std::move(test)) {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return;
    self[length] = 0;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    // Room for a sanitizer's report, so that a child never stalls on a parent busy elsewhere.
    ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);

    // Everything the child needs is made here: between fork and exec it may only make calls
    // that are safe in a signal handler.
    std::vector<std::string> env = environment;  // the first of two equal names is the one seen
    for (char** e = environ; *e; ++e) {
      // gtest's own settings (sharding, a report file) are this run's, not the child's.
      if (std::string_view(*e).starts_with("GTEST_")) continue;
      env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=" + test_;
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::string once = "--gtest_repeat=1";
    std::string plain = "--gtest_color=no";
    char* argv[] = {self, filter.data(), disabled.data(), once.data(), plain.data(), nullptr};
    sigset_t none;
    sigemptyset(&none);
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the parent's thread may block some
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      // The running executable, not the file at its path, which a rebuild may have replaced.
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (pid_ < 0) closeInput();
  }

  ~ChildTest() {
    closeInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  ChildTest(const ChildTest&) = delete;
  ChildTest& operator=(const ChildTest&) = delete;

  // -1 when it could not be started.
  pid_t pid() const { return pid_; }
  const std::string& test() const { return test_; }

  // What it wrote so far (what waitForOutput() and finish() have read).
  const std::string& output() const { return seen_; }

  // Reads its output until it contains `what` (true), or the output ends or the time-out
  // passes (false).
  bool waitForOutput(std::string_view what, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen_.find(what) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }

  // Ends its standard input.
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // Whether it is still running (it is not reaped here).
  bool running() const {
    if (pid_ <= 0 || status_) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

  // Sends it a signal; false when it has already been reaped.
  bool kill(int signal) { return pid_ > 0 && !status_ && ::kill(pid_, signal) == 0; }

  // Reads its output until it has exited and returns its wait status (see waitpid(2));
  // nullopt when it is still running at the time-out.
  std::optional<int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    if (status_ || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        status_ = status;
        // What it wrote last is still in the pipe (unless a process it left holds the pipe).
        while (readSome(std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) {
        }
        return status_;
      }
      if (got < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      // Its output, until it ends; then the exit, in short steps.
      if (!readSome(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) &&
          output_ < 0)
        ::poll(nullptr, 0, 5);
    }
  }

  // Waits for it to end, and holds when it ended normally with its one test passed (not
  // skipped, and not filtered out by a mistyped name).
  ::testing::AssertionResult passed(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    const std::optional<int> status = finish(timeout);
    if (!status) return ::testing::AssertionFailure() << test_ << " is still running:\n" << seen_;
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
      return ::testing::AssertionFailure() << test_ << " failed (wait status " << *status << "):\n" << seen_;
    if (seen_.find("[  PASSED  ] 1 test.") == std::string::npos)
      return ::testing::AssertionFailure() << test_ << " did not run:\n" << seen_;
    return ::testing::AssertionSuccess();
  }

private:
  // Reads once what is there, waiting until the deadline; false when the output has ended
  // or the deadline has passed.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    if (output_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{output_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return std::chrono::steady_clock::now() < deadline;
    char buffer[4096];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0) return errno == EINTR;
    if (n == 0) {
      ::close(output_);
      output_ = -1;
      return false;
    }
    seen_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  std::string test_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string seen_;
  std::optional<int> status_;
};

}  // namespace testkit
