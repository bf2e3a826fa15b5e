#include "testkit/LimitedChild.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace testkit {

LimitedChild::LimitedChild(const std::string& test, std::size_t descriptorLimit,
                           const std::vector<std::string>& environment) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("LimitedChild: no /proc/self/exe");
  self[n] = 0;
  int in[2], portPipe[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("LimitedChild: pipe");
  if (::pipe2(portPipe, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("LimitedChild: pipe");
  }

  // The undefined-behaviour sanitizer checks a dynamic type it has not seen before by
  // reading memory through a pipe of its own; with no descriptor left it would take sound
  // objects for broken ones. Types it has seen are cached, so only that check is set aside.
  scratch_.file("ubsan.supp", "vptr_check:*\n");
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  std::vector<std::string> env = environment;
  env.push_back("LIMITED_CHILD_PORT_FD=3");
  env.push_back(std::string("UBSAN_OPTIONS=") + (ubsan ? ubsan : "") + ":suppressions=" + scratch_.path() +
                "/ubsan.supp");
  for (char** e = environ; *e; ++e) {
    // gtest's own settings (sharding, a report file) are this run's, not the child's.
    if (std::string_view(*e).starts_with("GTEST_")) continue;
    env.emplace_back(*e);  // later duplicates are not seen
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + test;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self, filter.data(), disabled.data(), nullptr};
  const rlimit limit{descriptorLimit, descriptorLimit};
  const std::string outputPath = scratch_.path("output");
  const std::string cannotRun = std::string("LimitedChild: cannot run ") + self + "\n";

  pid_ = ::fork();
  if (pid_ == 0) {
    // Only calls that are safe between fork and exec.
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(portPipe[1], 3);
    // dup2 onto the same number keeps close-on-exec.
    ::fcntl(STDIN_FILENO, F_SETFD, 0);
    ::fcntl(3, F_SETFD, 0);
    const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (output >= 0) {
      ::dup2(output, STDOUT_FILENO);
      if (output > STDERR_FILENO) ::close(output);
    }
    // The running executable itself, not the file at its path: a rebuild during a long
    // repeated run replaces that file, and the path then names nothing (or another program).
    ::execve("/proc/self/exe", argv, envp.data());
    if (::write(STDERR_FILENO, cannotRun.data(), cannotRun.size()) < 0) {
    }
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(portPipe[1]);
  stdinWrite_ = in[1];
  if (pid_ < 0) {
    ::close(portPipe[0]);
    throw std::runtime_error("LimitedChild: fork");
  }
  char text[16] = {};
  const ssize_t got = ::read(portPipe[0], text, sizeof text - 1);
  ::close(portPipe[0]);
  port_ = got > 0 ? static_cast<std::uint16_t>(std::atoi(text)) : 0;
}

LimitedChild::~LimitedChild() {
  if (stdinWrite_ >= 0) ::close(stdinWrite_);
  int status = 0;
  if (pid_ > 0) ::waitpid(pid_, &status, 0);
}

std::string LimitedChild::output() const {
  std::ifstream in(scratch_.path("output"), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t LimitedChild::openDescriptors() const {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

void LimitedChild::reportPortAndWait(std::uint16_t port) {
  const char* fdText = std::getenv("LIMITED_CHILD_PORT_FD");
  if (!fdText) return;
  const int fd = std::atoi(fdText);
  const std::string text = std::to_string(port) + "\n";
  if (::write(fd, text.data(), text.size()) < 0) return;
  ::close(fd);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
}

}  // namespace testkit
