#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "StatStoreFixture.h"
#include "analytics/VVStatCrash.h"
#include "analytics/VVStatUtility.h"
#include "ns/FileManager.h"
#include "ns/StringUtils.h"

namespace {

using stattest::pump;

class Crash : public stattest::StatStore {
protected:
  void SetUp() override {
    StatStore::SetUp();
    // No handlers in this process (the fixture plugs in none): the children install them.
    VVStatApp::setCrashReportEnabled(true);
    VVStatInternal::setErrorSupportInfo(VVStatCrash::mainImageInfo());
  }
  void TearDown() override {
    VVStatApp::setCrashReportEnabled(false);
    StatStore::TearDown();
  }

  // Runs `die` in a child with the handlers installed; true when the child did not live on.
  static bool crashChild(const std::string& journal, const std::function<void()>& die) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      VVStatCrash::installHandlers(journal);
      die();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

TEST_F(Crash, MainImageInfoComesFromTheElfHeaders) {
  const ns::Dictionary info = VVStatCrash::mainImageInfo();
  EXPECT_EQ(info["image_name"].stringValue(), "analytics_tests");
  EXPECT_TRUE(std::regex_match(info["image_base_address"].stringValue(), std::regex("0x[0-9a-f]{16}")));
  EXPECT_TRUE(std::regex_match(info["slide_address"].stringValue(), std::regex("0x[0-9a-f]{16}")));
  EXPECT_TRUE(std::regex_match(info["binary_uuid"].stringValue(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
#if defined(__x86_64__)
  EXPECT_EQ(info["cpu_arch"].stringValue(), "x86_64");
#endif
}

TEST_F(Crash, EachWayToDieLeavesOneRecordAtTheNextLaunch) {
  struct Case {
    const char* name;
    std::function<void()> die;
    std::string firstLine;
  };
  const Case cases[] = {
      {"segv",
       [] {
         void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile int*>(page) = 1;
       },
       "Application received signal SIGSEGV"},
      {"abort", [] { std::abort(); }, "Application received signal SIGABRT"},
      {"exception", [] { std::thread([] { throw std::runtime_error("kaboom"); }).join(); }, "kaboom"},
      {"sigfpe", [] { std::raise(SIGFPE); }, "Application received signal SIGFPE"},
  };
  const std::string journal = VVStatCrash::journalPath();
  for (const Case& c : cases) {
    ASSERT_TRUE(crashChild(journal, c.die)) << c.name;
    ASSERT_TRUE(VVStatUtility::isExistAtPath(journal)) << c.name;
    const std::size_t before = store().errors().size();
    VVStatCrash::replayJournal(journal);
    pump();
    EXPECT_FALSE(VVStatUtility::isExistAtPath(journal)) << c.name;
    ASSERT_EQ(store().errors().size(), before + 1) << c.name;
    const std::string context = store().errors().back()->context;
    EXPECT_EQ(context.substr(0, context.find('\n')), c.firstLine) << c.name;
    EXPECT_NE(context.find("\nBase Address: 0x"), std::string::npos);
    // The session of this launch goes on.
    EXPECT_EQ(session().sessionStatus(), 1);
    EXPECT_FALSE(session().appCrashed());
  }
  // Nothing to replay: nothing recorded.
  const std::size_t before = store().errors().size();
  VVStatCrash::replayJournal(journal);
  pump();
  EXPECT_EQ(store().errors().size(), before);
}

}  // namespace
