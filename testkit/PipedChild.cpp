/*
 * Starts a command with pipes as its standard streams and gathers what it prints in seen_, which
 * both waiting methods append to. A pid_ of -1 means there is no child to signal or wait for: it
 * never started, or its exit was already collected. Descriptors likewise become -1 once closed
 * before destruction.
 */
#include "testkit/PipedChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace testkit {

PipedChild::PipedChild(std::vector<std::string> args, StandardError standardError) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
  // own input open and never see it end. The dup2 copies made below do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (standardError == StandardError::WithOutput)
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The pointers refer to the strings in args, which outlive the spawn call.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends are closed in the parent by now, so a read here reports the end once the
  // child's side is gone.
  input_ = in[1];
  output_ = out[0];
}

PipedChild::~PipedChild() {
  closeInput();
  if (output_ >= 0) ::close(output_);
  // The guard matters: kill() with -1 would signal every process it may.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool PipedChild::waitForOutput(std::string_view what, std::size_t from, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches the gathered text again after each read, so a match split over two reads is found,
  // and one already seen returns without reading.
  while (seen_.size() < from || seen_.find(what, from) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{output_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen_.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

bool PipedChild::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A pipe may accept only part of the bytes, hence the loop.
    const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void PipedChild::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::optional<int> PipedChild::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // What it wrote last may still be in the pipe.
      char buffer[4096];
      for (ssize_t n; output_ >= 0 && (n = ::read(output_, buffer, sizeof buffer)) > 0;)
        seen_.append(buffer, static_cast<std::size_t>(n));
      return status;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    // Its output ends when it dies; until then keep what it writes. After the end, wait
    // for the exit in short steps.
    pollfd p{output_, POLLIN, 0};
    // Reading on keeps the child from blocking on a full pipe and never exiting. The wait is cut
    // to 100 ms so that an exit is noticed even when no output comes.
    if (output_ >= 0 && ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n > 0) {
        seen_.append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(output_);
        output_ = -1;
      }
    } else if (output_ < 0) {
      ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 10)));
    }
  }
  return std::nullopt;
}

bool PipedChild::hasExited() {
  if (pid_ <= 0) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  // The status is dropped, so a later waitForExit() returns nullopt.
  pid_ = -1;
  return true;
}

}  // namespace testkit
