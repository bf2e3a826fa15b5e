/*
 * Re-executes the running test binary inside a fresh mount namespace and judges the child from its
 * printed text. The child shell mounts the tmpfs, echoes a marker and then becomes the test
 * binary, so the marker tells a refused mount from a failed test. The mount point travels to the
 * child in an environment variable, which directory() reads back there.
 */
#include "testkit/SmallFileSystem.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "testkit/PipedChild.h"
#include "testkit/ScratchDirectory.h"

namespace testkit {

namespace {
constexpr const char* kMountedMarker = "small file system mounted";
}

SmallFileSystem::Outcome SmallFileSystem::run(const std::string& test, std::size_t kibibytes) {
  Outcome outcome;
  char self[4096];
  // readlink adds no terminator, so one byte is held back for the zero written below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return outcome;
  self[n] = 0;
  ScratchDirectory scratch("small-fs");
  // Root needs only a mount namespace; anyone else maps themselves to root in a user
  // namespace of their own first.
  std::vector<std::string> args = {"unshare",
                                   ::geteuid() == 0 ? "-m" : "-Urm",
                                   "--propagation",
                                   "private",
                                   "sh",
                                   "-c",
                                   "mount -t tmpfs -o size=" + std::to_string(kibibytes) + "k tmpfs \"$1\" && echo '" +
                                       kMountedMarker +
                                       "' && exec env SMALL_FILE_SYSTEM_DIR=\"$1\" \"$2\" "
                                       "--gtest_filter=\"$3\" --gtest_also_run_disabled_tests",
                                   "sh",
                                   scratch.path(),
                                   self,
                                   test};
  PipedChild child(args);
  if (child.pid() < 0) return outcome;
  child.closeInput();
  // The echo follows the mount by &&, so the marker appears only once the mount has succeeded;
  // without it both flags stay false.
  outcome.mounted = child.waitForOutput(kMountedMarker, 0, std::chrono::seconds(60));
  if (outcome.mounted) {
    // A failing child ends with "[  FAILED  ]" lines after its summary; read to the end.
    child.waitForOutput("\x01never printed\x01", 0, std::chrono::minutes(5));
    // The count matters: a filter that matches nothing reports 0 tests passed, which must not
    // count as success.
    outcome.passed = child.seen().find("[  PASSED  ] 1 test.") != std::string::npos &&
                     child.seen().find("[  FAILED  ]") == std::string::npos;
  }
  outcome.output = child.seen();
  return outcome;
}

std::string SmallFileSystem::directory() {
  const char* dir = std::getenv("SMALL_FILE_SYSTEM_DIR");
  return dir ? dir : "";
}

}  // namespace testkit
