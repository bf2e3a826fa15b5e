/*
 * Tests the system log logger, the queue-label and context-filter formatters, and the context set
 * behind the filters. The logger tests send messages through the hub and catch them in a sink or,
 * in one case, on a real socket. The formatter tests mostly skip the hub and format messages made
 * directly on chosen threads and queues. Since the hub and the shared logger outlive each test,
 * whatever a test sets on them has to be undone.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "dispatch/Queue.h"
#include "logging/ContextBlacklistFilterLogFormatter.h"
#include "logging/ContextWhitelistFilterLogFormatter.h"
#include "logging/DispatchQueueLogFormatter.h"
#include "logging/LHASLLogger.h"
#include "logging/LHLog.h"
#include "logging/tests/LoggingTestSupport.h"
#include "ns/Thread.h"

namespace {

class LHASLLoggerTest : public ::testing::Test {
protected:
  void SetUp() override { resetHub(); }
  // The sinks capture locals of the test body by reference, so they must not stay installed once
  // it has ended. Clearing the sink also lets the round-trip test reach the real system log.
  void TearDown() override {
    LHASLLogger::sharedInstance()->setSink(nullptr);
    LHASLLogger::sharedInstance()->setLogFormatter(nullptr);
    resetHub();
  }
};

TEST_F(LHASLLoggerTest, ThereIsOnlyTheSharedOne) {
  // Checked at compile time: a constructor open to other code would stop the build.
  static_assert(!ConstructibleFromOutside<LHASLLogger>);
  EXPECT_EQ(LHASLLogger::sharedInstance(), LHASLLogger::sharedInstance());
}

TEST_F(LHASLLoggerTest, LevelsFollowTheFlags) {
  auto logger = LHASLLogger::sharedInstance();
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> sent;
  logger->setSink([&](int level, const std::string& text) {
    // The sink runs on the logger's queue while the vector belongs to the test's thread, so both
    // sides take the mutex.
    std::lock_guard guard(mutex);
    sent.emplace_back(level, text);
  });
  // An empty deny list passes each message's own text, so the sink should see the bare messages.
  logger->setLogFormatter(std::make_shared<ContextBlacklistFilterLogFormatter>());
  LHLog::addLogger(logger);
  LHLogError(LHLogLevelDetail, 0, "error %d%%", 100);
  LHLogWarn(LHLogLevelDetail, 0, "warning");
  LHLogInfo(LHLogLevelDetail, 0, "info");
  LHLogDetail(LHLogLevelDetail, 0, "detail");
  // A flag other than those of the four calls above is still sent, at the same level as detail.
  LH_LOG_MAYBE(true, 0xFF, 16, 0, ns::Value(), __func__, "odd flag");
  LHLog::flushLog();
  std::lock_guard guard(mutex);
  // Comparing whole vectors checks the order of delivery too.
  EXPECT_EQ(sent, (std::vector<std::pair<int, std::string>>{
                      {2, "error 100%"}, {3, "warning"}, {4, "info"}, {5, "detail"}, {5, "odd flag"}}));
}

TEST_F(LHASLLoggerTest, NilTextSendsNothing) {
  auto logger = LHASLLogger::sharedInstance();
  std::atomic<int> sent{0};
  logger->setSink([&](int, const std::string&) { ++sent; });
  logger->setLogFormatter(std::make_shared<ContextWhitelistFilterLogFormatter>());  // empty: passes nothing
  LHLog::addLogger(logger);
  LHLogError(LHLogLevelDetail, 0, "held back");
  // Without the flush, a count of 0 could merely mean that the message had not been handled yet.
  LHLog::flushLog();
  EXPECT_EQ(sent.load(), 0);
}

// A real round trip through syslog(3), where this machine has no system log of its own: a
// datagram socket at /dev/log receives what the library sends.
TEST_F(LHASLLoggerTest, RealSystemLogRoundTrip) {
  struct stat st {};
  if (::stat("/dev/log", &st) == 0) GTEST_SKIP() << "a system log daemon owns /dev/log";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    GTEST_SKIP() << "cannot listen on /dev/log here";
  }
  // Bounds the recv below, so a lost datagram fails the test after 30 seconds instead of hanging
  // it.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  auto logger = LHASLLogger::sharedInstance();
  LHLog::addLogger(logger);
  // The percent sign in the argument shows that the finished text is not read as a format again on
  // its way to the log.
  LHLogError(LHLogLevelDetail, 0, "round trip %@", std::string("50% done"));
  char buffer[2048] = {};
  const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
  ::close(fd);
  ::unlink("/dev/log");
  // The socket file is already gone here, so a failed check leaves no /dev/log behind to make the
  // next run skip.
  ASSERT_GT(n, 0);
  const std::string datagram(buffer, static_cast<std::size_t>(n));
  // The priority is facility times 8 plus severity: 1 * 8 + 2 = 10.
  EXPECT_EQ(datagram.rfind("<10>", 0), 0u) << datagram;  // user facility, critical
  EXPECT_NE(datagram.find("round trip 50% done"), std::string::npos) << datagram;
}

// ---- formatters ----

std::shared_ptr<const LHLogMessage> messageHere(const std::string& text, int context = 0) {
  // A message records the thread and queue it is made on, so the place of the call decides the
  // label tested later.
  return std::make_shared<const LHLogMessage>(text, LHLogLevelDetail, LHLogFlagInfo, context, __FILE__, __func__,
                                              __LINE__);
}

TEST(DispatchQueueLogFormatterTest, LabelsByQueueThreadOrNumber) {
  DispatchQueueLogFormatter formatter;
  auto onMain = messageHere("m");  // the test body runs on the main thread
  std::shared_ptr<const LHLogMessage> onWorker, onShared, onBackground, onUnnamed;
  dispatch::Queue::serial("worker.queue").sync([&] { onWorker = messageHere("w"); });
  std::thread([&] {
    // On both shared queues the expected label is this thread name, not the name of the queue.
    ns::Thread::current()->setName("Net");
    dispatch::Queue::global().sync([&] { onShared = messageHere("s"); });
    dispatch::Queue::global(dispatch::QoS::Background).sync([&] { onBackground = messageHere("b"); });
  }).join();
  std::thread([&] { onUnnamed = messageHere("u"); }).join();

  EXPECT_EQ(formatter.queueThreadLabelForLogMessage(*onMain), "main");
  EXPECT_EQ(formatter.queueThreadLabelForLogMessage(*onWorker), "worker.queue");
  EXPECT_EQ(formatter.queueThreadLabelForLogMessage(*onShared), "Net");
  // Makes sure the message does carry a queue label, so that the next check proves the formatter
  // passes over it.
  ASSERT_STREQ(onBackground->queueLabel(), "com.apple.root.background-priority");
  EXPECT_EQ(formatter.queueThreadLabelForLogMessage(*onBackground), "Net");
  EXPECT_EQ(formatter.queueThreadLabelForLogMessage(*onUnnamed), onUnnamed->threadID());

  auto line = formatter.formatLogMessage(*onWorker);
  ASSERT_TRUE(line);
  EXPECT_TRUE(
      std::regex_match(*line, std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{3} \\[worker.queue\\] w")))
      << *line;

  // A limit of 0 means none. A maximum of 4 cuts "worker.queue" to "work"; a minimum of 6 pads
  // "main" with two spaces and leaves longer labels alone.
  struct Case {
    std::uint64_t min, max;
    const std::shared_ptr<const LHLogMessage>* message;
    const char* label;
  } cases[] = {
      {0, 4, &onMain, "main"},
      {0, 4, &onWorker, "work"},
      {6, 0, &onMain, "main  "},
      {6, 0, &onWorker, "worker.queue"},
  };
  for (const auto& c : cases) {
    DispatchQueueLogFormatter sized;
    sized.setMinQueueLength(c.min);
    sized.setMaxQueueLength(c.max);
    EXPECT_EQ(sized.queueThreadLabelForLogMessage(**c.message), c.label);
  }

  EXPECT_EQ(formatter.replacementStringForQueueLabel("com.apple.main-thread"), "main");
  // The replacement comes first, then the label it stands for.
  formatter.setReplacementString("W", "worker.queue");
  EXPECT_EQ(formatter.queueThreadLabelForLogMessage(*onWorker), "W");
  // A null replacement removes the existing one, even the built-in "main", so the raw label shows
  // again. Removing one that was never set does nothing.
  formatter.setReplacementString(std::nullopt, "com.apple.main-thread");
  formatter.setReplacementString(std::nullopt, "never.set");
  EXPECT_EQ(formatter.queueThreadLabelForLogMessage(*onMain), "com.apple.main-thread");
}

TEST(DispatchQueueLogFormatterTest, CountsTheLoggersUsingIt) {
  resetHub();
  auto formatter = std::make_shared<DispatchQueueLogFormatter>();
  auto a = std::make_shared<RecordingLogger>("test.a");
  auto b = std::make_shared<RecordingLogger>("test.b");
  a->setLogFormatter(formatter);
  b->setLogFormatter(formatter);
  EXPECT_EQ(a->logFormatter(), formatter);
  EXPECT_EQ(b->logFormatter(), formatter);
  // Each logger using the formatter counts once; after a lets go, b still holds it and 1 remains.
  EXPECT_EQ(formatter->loggerCount(), 2);
  a->setLogFormatter(nullptr);
  EXPECT_EQ(a->logFormatter(), nullptr);
  EXPECT_EQ(formatter->loggerCount(), 1);
}

TEST(ContextFilterTest, AllowAndDenyLists) {
  ContextWhitelistFilterLogFormatter allow;
  ContextBlacklistFilterLogFormatter deny;
  auto shell = messageHere("shell", 0);
  auto server = messageHere("server", 80);
  EXPECT_EQ(allow.formatLogMessage(*shell), nullptr) << "an empty allow list passes nothing";
  EXPECT_EQ(deny.formatLogMessage(*server), server->logMsgText()) << "an empty deny list passes everything";

  allow.addToWhitelist(80);
  // Adding twice keeps one entry, so the single removal further down is enough.
  allow.addToWhitelist(80);
  deny.addToBlacklist(80);
  EXPECT_EQ(allow.formatLogMessage(*server), server->logMsgText()) << "the very same text object";
  EXPECT_EQ(allow.formatLogMessage(*shell), nullptr);
  EXPECT_EQ(deny.formatLogMessage(*server), nullptr);
  EXPECT_EQ(deny.formatLogMessage(*shell), shell->logMsgText());
  EXPECT_TRUE(allow.isOnWhitelist(80));
  EXPECT_EQ(allow.whitelist(), std::vector<int>{80});
  EXPECT_EQ(deny.blacklist(), std::vector<int>{80});

  allow.removeFromWhitelist(80);
  allow.removeFromWhitelist(12);  // not there: nothing happens
  deny.removeFromBlacklist(80);
  EXPECT_FALSE(allow.isOnWhitelist(80));
  EXPECT_FALSE(deny.isOnBlacklist(80));
  EXPECT_EQ(deny.formatLogMessage(*server), server->logMsgText());
}

TEST(LoggingContextSetConcurrency, ChangesWhileLoggersRead) {
  auto filter = std::make_shared<ContextBlacklistFilterLogFormatter>();
  auto message = messageHere("x", 7);
  std::atomic<bool> stop{false};
  std::atomic<int> tornSnapshots{0};
  std::thread reader([&] {
    while (!stop) {
      (void)filter->formatLogMessage(*message);
      // Every snapshot is a set of the contexts the writer uses.
      const auto list = filter->blacklist();
      // A list longer than its set of unique values would hold duplicates, and the writer uses
      // only 0 to 12.
      const std::set<int> unique(list.begin(), list.end());
      if (unique.size() != list.size() || (!unique.empty() && (*unique.begin() < 0 || *unique.rbegin() >= 13)))
        ++tornSnapshots;
    }
  });
  // Mirrors each change on this thread alone, as the reference for the final state.
  std::set<int> expected;
  for (int i = 0; i < 20000; ++i) {
    filter->addToBlacklist(i % 13);
    expected.insert(i % 13);
    // Removing five ahead keeps the set changing. The last round has i % 13 = 5 and removes 10,
    // which leaves 0 to 5, 11 and 12.
    filter->removeFromBlacklist((i + 5) % 13);
    expected.erase((i + 5) % 13);
  }
  stop = true;
  // Joining first makes the reader's count final before it is checked.
  reader.join();
  EXPECT_EQ(tornSnapshots.load(), 0);
  auto final = filter->blacklist();
  // The snapshot promises no order, while the expected set is sorted.
  std::sort(final.begin(), final.end());
  EXPECT_EQ(final, std::vector<int>(expected.begin(), expected.end()));
  // Context 7 is not in the final set, so the message must pass.
  EXPECT_EQ(filter->formatLogMessage(*message) == nullptr, expected.count(7) == 1);
}

}  // namespace
