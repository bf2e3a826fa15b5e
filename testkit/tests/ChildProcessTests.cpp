// The harnesses that run one test of this executable in a child process start the program
// that is running, even once its file has gone: a rebuild during a long repeated run
// replaces the file, and a child started from the path then never ran.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testkit/ChildTest.h"
#include "testkit/LimitedChild.h"
#include "testkit/PipedChild.h"
#include "testkit/ScratchDirectory.h"

namespace {

std::string runningExecutablePath() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

TEST(ReplacedExecutableLimitedChild, DISABLED_ReportsAPort) {
  if (!std::getenv("LIMITED_CHILD_PORT_FD"))
    GTEST_SKIP() << "run by ChildProcesses.StartAfterTheExecutableFileWasRemoved";
  testkit::LimitedChild::reportPortAndWait(4242);
}

TEST(ReplacedExecutableChildTest, DISABLED_Passes) { SUCCEED(); }

// Runs from a link to the test executable made for it alone, which it removes before it
// starts its children.
TEST(ReplacedExecutable, DISABLED_StartsChildren) {
  const char* scratch = std::getenv("REPLACED_EXECUTABLE_DIR");
  if (!scratch) GTEST_SKIP() << "run by ChildProcesses.StartAfterTheExecutableFileWasRemoved";
  const std::string self = runningExecutablePath();
  // Never anything but the link made for this run.
  ASSERT_EQ(self.rfind(std::string(scratch) + "/", 0), 0u) << self;
  ASSERT_EQ(::unlink(self.c_str()), 0);

  testkit::LimitedChild limited("ReplacedExecutableLimitedChild.DISABLED_ReportsAPort", 64, {});
  EXPECT_EQ(limited.port(), 4242) << limited.output();
  testkit::ChildTest child("ReplacedExecutableChildTest.DISABLED_Passes");
  EXPECT_TRUE(child.passed());
}

TEST(ChildProcesses, StartAfterTheExecutableFileWasRemoved) {
  testkit::ScratchDirectory scratch("replaced-executable");
  const std::string link = scratch.path("tests");
  std::error_code error;
  std::filesystem::create_hard_link(runningExecutablePath(), link, error);
  if (error) std::filesystem::copy_file(runningExecutablePath(), link, error);
  ASSERT_FALSE(error) << error.message();

  testkit::PipedChild run({"env", "REPLACED_EXECUTABLE_DIR=" + scratch.path(), link,
                           "--gtest_filter=ReplacedExecutable.DISABLED_StartsChildren",
                           "--gtest_also_run_disabled_tests", "--gtest_repeat=1", "--gtest_color=no"});
  const std::optional<int> status = run.waitForExit(std::chrono::minutes(5));
  ASSERT_TRUE(status) << run.seen();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run.seen();
  EXPECT_NE(run.seen().find("[  PASSED  ] 1 test."), std::string::npos) << run.seen();
  EXPECT_FALSE(std::filesystem::exists(link));
}

}  // namespace
