#pragma once

// Runs one disabled test of the current test binary in a child process that sees a small
// file system of its own (a tmpfs of the given size, in a private mount namespace), for
// tests of what code does when the disk is full. The child test finds the mount point in
// SMALL_FILE_SYSTEM_DIR.
//
//   auto run = testkit::SmallFileSystem::run("Suite.DISABLED_Child", 256);
//   if (!run.mounted) GTEST_SKIP() << run.output;
//   EXPECT_TRUE(run.passed) << run.output;

#include <cstddef>
#include <string>

namespace testkit {

struct SmallFileSystem {
  struct Outcome {
    bool mounted = false;  // false: this machine lets no test mount a file system
    bool passed = false;
    std::string output;
  };
  // `test` is the child test's full name ("Suite.DISABLED_Name").
  static Outcome run(const std::string& test, std::size_t kibibytes);
  // In the child: the mount point; empty when not run by run().
  static std::string directory();
};

}  // namespace testkit
