// An orderly exit writes what is still inside the hub: the test runs this binary again as
// a child that logs a burst and exits at once.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "logging/LHFileLogger.h"
#include "logging/LHLog.h"
#include "logging/LHLogFileManagerDefault.h"
#include "logging/tests/LoggingTestSupport.h"
#include "testkit/ChildTest.h"
#include "testkit/ScratchDirectory.h"

namespace {

constexpr int kBurst = 3000;

// The child's part, run by the test below.
TEST(LHLogExitChild, DISABLED_LogsABurstAndExits) {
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
  testkit::ChildTest child("LHLogExitChild.DISABLED_LogsABurstAndExits", {"LOGGING_EXIT_TEST_DIR=" + temp.path()});
  // It exits in the middle of its test, so gtest reports nothing.
  const std::optional<int> status = child.finish();
  ASSERT_TRUE(status) << child.output();
  ASSERT_TRUE(WIFEXITED(*status)) << child.output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << child.output();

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
