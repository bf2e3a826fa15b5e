// An orderly exit writes what is still inside the hub: the test runs this binary again as
// a child that logs a burst and exits at once.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "logging/LHFileLogger.h"
#include "logging/LHLog.h"
#include "logging/LHLogFileManagerDefault.h"
#include "testkit/ScratchDirectory.h"

extern char** environ;

namespace {

constexpr int kBurst = 3000;

class PlainFormatter : public LHLogFormatter {
public:
  LHLogText formatLogMessage(const LHLogMessage& m) override { return m.logMsgText(); }
};

// The child's part; skipped unless the parent asked for it.
TEST(LHLogExitChild, LogsABurstAndExits) {
  const char* directory = std::getenv("LOGGING_EXIT_TEST_DIR");
  if (directory == nullptr) GTEST_SKIP() << "runs only as the child of LHLogExit.PendingMessagesReachTheFile";
  auto logger = std::make_shared<LHFileLogger>(std::make_shared<LHLogFileManagerDefault>(std::string(directory)));
  logger->setLogFormatter(std::make_shared<PlainFormatter>());
  LHLog::addLogger(logger);
  for (int i = 0; i < kBurst; ++i) LHLogInfo(LHLogLevelDetail, 0, "line %d", i);
  std::exit(0);
}

TEST(LHLogExit, PendingMessagesReachTheFile) {
  testkit::ScratchDirectory temp;
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string filter = "--gtest_filter=LHLogExitChild.LogsABurstAndExits";
  std::string env = "LOGGING_EXIT_TEST_DIR=" + temp.path();
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  char* argv[] = {self, filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self, nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  LHLogFileManagerDefault manager(temp.path());
  auto paths = manager.sortedLogFilePaths();
  ASSERT_EQ(paths.size(), 1u);
  std::ifstream in(paths[0]);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ASSERT_EQ(line, "line " + std::to_string(n));
    ++n;
  }
  EXPECT_EQ(n, kBurst);
}

}  // namespace
