#include "device/ApplicationLaunch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "device/Device.h"
#include "dispatch/Mutex.h"
#include "dispatch/NoDestructor.h"

extern char** environ;

namespace device {

namespace {

// Processes this one started that have not ended: device root and bundle id.
struct Started {
  pid_t pid;
  std::string root;
  std::string bundleIdentifier;
};

dispatch::Mutex& startedMutex() {
  static dispatch::NoDestructor<dispatch::Mutex> mutex;
  return *mutex;
}

std::vector<Started>& started() REQUIRES(startedMutex()) {
  static dispatch::NoDestructor<std::vector<Started>> list;
  return *list;
}

// The program learns of an exec that failed through a pipe that a successful exec closes;
// an exec does not take longer than this even on a loaded machine.
constexpr int kExecReportMilliseconds = 10000;

std::vector<std::string> environmentFor(const Device& device, const InstalledApplication& application) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("DEVICE_ROOT=") || entry.starts_with("APP_BUNDLE=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("DEVICE_ROOT=" + device.rootPath());
  if (!application.bundlePath.empty()) env.push_back("APP_BUNDLE=" + application.bundlePath);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Between fork and exec only calls that are safe in a signal handler.
[[noreturn]] void becomeProgram(pid_t parent, int stdinFd, int reportFd, char* const argv[], char* const envp[]) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(126);
  // What this process blocked or ignored is not the program's business.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &standard, nullptr);
  }
  ::dup2(stdinFd, STDIN_FILENO);
  // The application's listening sockets and files stay its own (a socket left open in the
  // program would keep the application's port after it ends); the report pipe closes at exec
  // by itself.
  const auto report = static_cast<unsigned>(reportFd);
  if ((report > 3 && ::syscall(SYS_close_range, 3u, report - 1, 0u) != 0) ||
      ::syscall(SYS_close_range, report + 1, ~0u, 0u) != 0) {
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != reportFd) ::close(fd);
    }
  }
  ::execve(argv[0], argv, envp);
  const int failure = errno;
  [[maybe_unused]] ssize_t written = ::write(reportFd, &failure, sizeof failure);
  ::_exit(127);
}

void forget(pid_t pid) {
  dispatch::MutexLock lock(startedMutex());
  auto& list = started();
  std::erase_if(list, [pid](const Started& s) { return s.pid == pid; });
}

}  // namespace

bool isLaunchable(const InstalledApplication& application) {
  if (application.launchArguments.empty()) return false;
  const std::string& program = application.launchArguments[0];
  struct stat st {};
  return !program.empty() && program[0] == '/' && ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(program.c_str(), X_OK) == 0;
}

bool launchApplication(const Device& device, const InstalledApplication& application, ns::Error* error) {
  if (!isLaunchable(application)) {
    ns::setError(
        error, ns::Error::withDescription(ns::CocoaErrorDomain, ns::FileNoSuchFileError,
                                          application.launchArguments.empty()
                                              ? application.bundleIdentifier + " names no program to start it"
                                              : application.launchArguments[0] + " is not a program that can be run"));
    return false;
  }
  std::vector<std::string> args = application.launchArguments;
  std::vector<std::string> env = environmentFor(device, application);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  const int stdinFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int report[2];
  if (stdinFd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    ns::setError(error, ns::Error::posix(errno));
    if (stdinFd >= 0) ::close(stdinFd);
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) becomeProgram(parent, stdinFd, report[1], argv.data(), envp.data());
  const int forkError = errno;
  ::close(stdinFd);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    ns::setError(error, ns::Error::posix(forkError));
    return false;
  }
  int execError = 0;
  ssize_t n = 0;
  pollfd p{report[0], POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, kExecReportMilliseconds)) < 0 && errno == EINTR) {
  }
  if (ready > 0) {
    while ((n = ::read(report[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
  }
  ::close(report[0]);
  {
    dispatch::MutexLock lock(startedMutex());
    started().push_back({pid, device.rootPath(), application.bundleIdentifier});
  }
  // Reaped by a thread of its own: no signal handler of the process's is changed for it.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget(pid);
  }).detach();
  if (n == static_cast<ssize_t>(sizeof execError)) {
    ns::setError(error, ns::Error::posix(execError, application.launchArguments[0]));
    return false;
  }
  return true;
}

bool isStartedByThisProcess(const Device& device, const std::string& bundleIdentifier) {
  dispatch::MutexLock lock(startedMutex());
  for (const auto& s : started()) {
    if (s.root == device.rootPath() && s.bundleIdentifier == bundleIdentifier) return true;
  }
  return false;
}

}  // namespace device
