// The application delegate's server hosting, launched through the application driver on a
// temporary device, fetched over real loopback sockets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ShellScreenFixture.h"
#include "analytics/VVANWorker.h"
#include "analytics/VVStatUtility.h"
#include "httpserver/server/HTTPServer.h"
#include "kite/stat/KTStat.h"
#include "kite/stat/KTStatConfig.h"
#include "kite/stat/KTStatEvent.h"
#include "kite/stat/KTStatHelper.h"
#include "kite/stat/KTStatKeyChain.h"
#include "logging/LHLog.h"
#include "logging/LHLogger.h"
#include "ns/RunLoop.h"
#include "shell/AppDelegate.h"
#include "testkit/LogRecorder.h"
#include "testkit/Loopback.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/KiteStatPeer.h"
#include "testkit/peers/LogServicePeer.h"
#include "ui/ApplicationDriver.h"
#include "wk/ScriptedEngine.h"

namespace {

// The application's own lines (context 0) among those the hub delivered.
class RecordingLogger : public testkit::LogRecorder {
public:
  // Flushes first, so lines still waiting in the log are delivered before the count. Use it for
  // lines that may be written asynchronously.
  int count(const std::string& text, int flag) {
    LHLog::flushLog();
    return countWritten(text, flag);
  }
  // Counts without a flush, so it sees just what has already been delivered. The whole text must
  // match, not a part of it.
  int countWritten(const std::string& text, int flag) {
    int n = 0;
    // The comparison chain yields a bool, so a matching line adds 1 and any other adds 0.
    for (const Line& line : written()) n += line.text == text && line.flag == flag && line.context == 0;
    return n;
  }
  // No flush here on purpose: a hit proves the line was delivered before the caller got this far.
  bool hasPrefixWritten(const std::string& prefix, int flag) {
    for (const Line& line : written()) {
      // Searching backwards from position 0 can match at the start only, which makes this a prefix
      // test.
      if (line.text.rfind(prefix, 0) == 0 && line.flag == flag && line.context == 0) return true;
    }
    return false;
  }
};

// The body of GET path, or nullopt when nothing answers.
std::optional<std::string> fetch(std::uint16_t port, const std::string& path) {
  const int fd = testkit::connectToLoopback(port);
  if (fd < 0) return std::nullopt;
  // No Content-Length is read below; the response is taken to end when the server closes the
  // connection.
  const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // The 20 seconds limit each wait, not the whole transfer. A timeout ends the loop and leaves
  // whatever arrived to the checks below.
  while (::poll(&p, 1, 20000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    response.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t headEnd = response.find("\r\n\r\n");
  // Any status but 200 and a header without its closing blank line also give nullopt, so an empty
  // result does not by itself mean that the connection was refused.
  if (response.rfind("HTTP/1.1 200", 0) != 0 || headEnd == std::string::npos) return std::nullopt;
  // Skips the four characters of the blank line. An empty body gives an empty string, not nullopt.
  return response.substr(headEnd + 4);
}

class AppDelegateTest : public ::testing::Test {
protected:
  void SetUp() override {
    device = std::make_unique<testkit::TempDevice>();
    logger = std::make_shared<RecordingLogger>();
    LHLog::addLogger(logger);
    // Picked before the delegate exists, because it is passed to its constructor and the tests
    // need it for fetching and for the expected log lines.
    port = testkit::freeLoopbackPort();
    // Must come before the launch, which already sends to this address.
    VVANWorker::setServiceURLs({logService.url()});
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // server can read it.
    std::ofstream(device->documentsPath() + "/data.js") << "var data = 1;";
    // The launch goes on to build the tabs: their pages need no real engine here.
    device->addResource("Config.xml", shell_test::readBundleFile("Config.xml"));
    wk::ScriptedEngine::install();
  }
  void TearDown() override {
    // Null when a test never launched. A test that terminated the driver itself gets a second
    // terminate() here.
    if (driver) driver->terminate();
    driver.reset();
    // The application ends first, then the log is flushed while the recorder is still attached;
    // the device goes after both, since its directory is in use until then.
    LHLog::flushLog();
    LHLog::removeAllLoggers();
    device.reset();
    wk::WebEngine::setFactory({});
  }
  void launch() {
    delegate = std::make_shared<AppDelegate>(port);
    driver = ui::ApplicationDriver::create(delegate);
    ASSERT_TRUE(driver->launch());
  }

  // Declared first and therefore destroyed last, after the delegate, which TearDown does not
  // reset.
  testkit::LogServicePeer logService;
  std::unique_ptr<testkit::TempDevice> device;
  std::shared_ptr<RecordingLogger> logger;
  std::uint16_t port = 0;
  std::shared_ptr<AppDelegate> delegate;
  std::shared_ptr<ui::ApplicationDriver> driver;
};

TEST_F(AppDelegateTest, LaunchServesDocumentsAndLogs) {
  launch();
  EXPECT_EQ(logger->count("Setting document root: " + device->documentsPath(), LHLogFlagInfo), 1);
  EXPECT_EQ(logger->count("Started HTTP Server on port " + std::to_string(port), LHLogFlagInfo), 1);
  // Comparing the optional with a string also covers the unanswered case: nullopt equals no
  // string.
  EXPECT_EQ(fetch(port, "/data.js"), "var data = 1;");

  auto server = delegate->httpServer();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->type(), "_http._tcp.");
  EXPECT_EQ(server->port(), port);
  EXPECT_EQ(server->documentRoot(), device->documentsPath());
}

TEST_F(AppDelegateTest, LaunchSendsTheFirstEnvelopeToTheLogService) {
  // Set before launch(), since the session start that sends the envelope is part of the launch.
  AppDelegate::analytics() = AppDelegate::sdkAnalytics();
  launch();
  // Policy 1: the session start sends; the upload runs on the analytics send queue.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !logService.received().empty(); }, std::chrono::seconds(60)));
  const auto received = logService.received();
  // Has to be fatal, because the next lines dereference the contents; the peer's error text tells
  // why decoding failed.
  ASSERT_TRUE(received[0].contents) << received[0].error;
  const auto& entry = *received[0].contents->entry;
  EXPECT_EQ(entry.app_info()->key(), "4c2e91b7a05d3f68e1b9c4a2");
  EXPECT_EQ(entry.app_info()->channel(), "apple");
  EXPECT_EQ(received[0].contents->envelope->address(), "4c2e91b7a05d3f68e1b9c4a2");
  // Accepted: the file is gone.
  EXPECT_TRUE(ns::RunLoop::main().runUntil([] { return VVStatUtility::envelopeFiles().empty(); }));
}

// The launch starts Kite's statistics through the Kite SDK; at termination they save their
// event index, so that the next launch numbers its events on from there.
TEST_F(AppDelegateTest, TerminationSavesTheKiteStatisticsEventIndex) {
  testkit::KiteStatPeer stat;
  KTStatConfig::getInstance().setStatReportURL(stat.reportURL());
  launch();
  KTStat::trackError(std::string("an event before the end"));
  // An empty task run synchronously waits its turn behind the work trackError queued, so the index
  // is settled before it is read.
  KTStat::getInstance().getTaskQueue().sync([] {});
  // Rules out zero, so that the comparison after termination is made with an index that really
  // advanced.
  EXPECT_NE(KTStatHelper::currentIndex(), 0u);
  // Removes any value saved earlier; what is loaded below can then come only from the termination.
  KTStatKeyChain::deleteItem(KTStatEventIndexKey);
  driver->terminate();
  EXPECT_EQ(KTStatKeyChain::load(KTStatEventIndexKey), ns::Value(KTStatHelper::currentIndex()));
  // The configuration is a process-wide instance, so the peer's address would otherwise carry over
  // into later tests.
  KTStatConfig::getInstance().resetToDefaults();
}

TEST_F(AppDelegateTest, BackgroundStopsAndForegroundRestarts) {
  launch();
  // Shows the server answering first; without this the failed fetch in the background would prove
  // nothing.
  ASSERT_EQ(fetch(port, "/data.js"), "var data = 1;");

  driver->enterBackground();
  // The delegate keeps its server object while in the background; only the listening stops.
  EXPECT_FALSE(delegate->httpServer()->isRunning());
  EXPECT_FALSE(fetch(port, "/data.js"));

  driver->enterForeground();
  EXPECT_TRUE(delegate->httpServer()->isRunning());
  EXPECT_EQ(fetch(port, "/data.js"), "var data = 1;");
  // The recorder keeps lines from the whole test: one from the launch and one from the return to
  // the foreground.
  EXPECT_EQ(logger->count("Started HTTP Server on port " + std::to_string(port), LHLogFlagInfo), 2);
  // The same server throughout.
  EXPECT_EQ(delegate->httpServer()->listeningPort(), port);
}

TEST_F(AppDelegateTest, PortTakenIsLoggedAndTheApplicationRunsOn) {
  // With IPV6_V6ONLY off and the any-address, this one socket occupies the port for IPv4 and IPv6
  // alike, whichever the server tries.
  int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  // launch() itself asserts success, so a server that cannot start must not make the launch fail.
  launch();
  // Written before the launch returned: the error line is synchronous.
  EXPECT_TRUE(logger->hasPrefixWritten("Error starting HTTP Server: ", LHLogFlagError));
  EXPECT_EQ(driver->state(), ui::ApplicationState::Active);
  EXPECT_FALSE(delegate->httpServer()->isRunning());
  EXPECT_EQ(logger->count("Started HTTP Server on port " + std::to_string(port), LHLogFlagInfo), 0);

  // The next return to the foreground tries again and succeeds once the port is free.
  ::close(blocker);
  // The server is started again on the way to the foreground, so the application has to leave it
  // first.
  driver->enterBackground();
  driver->enterForeground();
  EXPECT_TRUE(delegate->httpServer()->isRunning());
  EXPECT_EQ(fetch(port, "/data.js"), "var data = 1;");
}

}  // namespace
