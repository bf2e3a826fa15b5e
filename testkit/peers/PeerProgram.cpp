/*
 * Turns the process into one application of the device in four steps: split the arguments, move
 * the output to the log, open the device, take the application's lock. A step that fails prints
 * one line, sets *status and returns nullopt. The output moves before the device is opened, so
 * later complaints land in the log too. The lock is held by the returned object, so the caller
 * keeps that object for as long as it runs as the application.
 */
#include "testkit/peers/PeerProgram.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device/ApplicationLock.h"
#include "device/Device.h"

namespace testkit {

namespace {

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  // If the working directory cannot be read, the path comes back unchanged, still relative.
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

// The running executable's own path, not argv[0], which may be relative or found in $PATH.
std::string executablePath(const char* fallback) {
  char self[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return absolute(fallback);
  return std::string(self, static_cast<std::size_t>(length));
}

// Appends standard output and error to the file, made private to the user when new.
bool sendOutputTo(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Text still buffered belongs to the old destination, so it is flushed before the descriptors
  // change.
  std::fflush(stdout);
  std::fflush(stderr);
  const bool moved = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
  ::close(fd);
  return moved;
}

}  // namespace

std::optional<PeerProgram> PeerProgram::start(const std::string& name, const std::string& bundleIdentifier, int& argc,
                                              char** argv, int* status) {
  PeerProgram program;
  program.launchArguments_.push_back(executablePath(argv[0]));
  std::string log;
  // Next free slot in argv: {p, --log, x, -v} becomes {p, -v} with argc 2, while launchArguments_
  // keeps all four, x made absolute.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--log") == 0) {
      if (i + 1 >= argc || !*argv[i + 1]) {
        std::fprintf(stderr, "%s: --log needs a file\n", name.c_str());
        *status = 2;
        return std::nullopt;
      }
      log = absolute(argv[++i]);
      program.launchArguments_.insert(program.launchArguments_.end(), {"--log", log});
    } else {
      program.launchArguments_.emplace_back(argv[i]);
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  if (!log.empty() && !sendOutputTo(log)) {
    std::fprintf(stderr, "%s: cannot write to %s: %s\n", name.c_str(), log.c_str(), std::strerror(errno));
    *status = 1;
    return std::nullopt;
  }
  ns::Error error;
  const auto device = device::Device::open(device::Device::defaultRootPath(), &error);
  if (!device) {
    std::fprintf(stderr, "%s: cannot open the device: %s\n", name.c_str(), ns::plainReason(error).c_str());
    *status = 1;
    return std::nullopt;
  }
  device::Device::setCurrent(device);
  pid_t holder = 0;
  program.lock_ = device::ApplicationLock::acquire(*device, bundleIdentifier, &error, &holder);
  if (!program.lock_) {
    if (error.code() == EWOULDBLOCK) {
      std::fprintf(stderr, "%s: %s already runs on the device %s%s\n", name.c_str(), bundleIdentifier.c_str(),
                   device->rootPath().c_str(), holder ? (", as process " + std::to_string(holder)).c_str() : "");
    } else {
      std::fprintf(stderr, "%s: cannot run as %s on the device %s: %s\n", name.c_str(), bundleIdentifier.c_str(),
                   device->rootPath().c_str(), error.localizedDescription().c_str());
    }
    *status = 1;
    return std::nullopt;
  }
  return program;
}

// Defined here because the header only declares ApplicationLock, and unique_ptr needs the complete
// type to delete it.
PeerProgram::PeerProgram(PeerProgram&&) noexcept = default;
PeerProgram& PeerProgram::operator=(PeerProgram&&) noexcept = default;
PeerProgram::~PeerProgram() = default;

}  // namespace testkit
