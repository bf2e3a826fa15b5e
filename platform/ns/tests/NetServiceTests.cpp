/*
 * Checks ns::NetService in two parts: the conversion between a dictionary and TXT record bytes,
 * and publishing through the main run loop. The publishing tests set a PublishRecorder as
 * delegate, call publish() and run the main loop until its counters move, because an outcome must
 * not arrive inside publish(). The two failure cases need a process of their own. The last test
 * needs a running daemon and reads back what was announced with a command line browser.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ns/NetService.h"
#include "ns/RunLoop.h"
#include "testkit/ChildTest.h"
#include "testkit/ScratchDirectory.h"

namespace {

using namespace std::chrono_literals;

// The counters are plain ints, so the callbacks have to run on the thread that reads them, which
// is the one running the main loop.
struct PublishRecorder : ns::NetServiceDelegate {
  int published = 0;
  int failed = 0;
  ns::Dictionary error;
  void netServiceDidPublish(ns::NetService&) override { ++published; }
  void netServiceDidNotPublish(ns::NetService&, const ns::Dictionary& e) override {
    ++failed;
    error = e;
  }
};

// If the program is not installed, the shell's own non-zero status makes this false too.
bool daemonRuns() { return std::system("avahi-daemon --check >/dev/null 2>&1") == 0; }

// With -t the browser ends after listing what it finds now, and -p separates the fields by
// semicolons, which the callers search for. A failed popen gives an empty string, the same as
// nothing found.
std::string browse(const std::string& type) {
  std::string out;
  std::string command = "timeout 10 avahi-browse -rtp " + type + " 2>/dev/null";
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[1024];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST(NetServiceTXT, RoundTripsAndRefusesMalformedRecords) {
  ns::Dictionary dict{{"path", ns::Value("/docs")}, {"v", ns::Value::data("\x01\x02")}, {"empty", ns::Value("")}};
  auto data = ns::NetService::dataFromTXTRecordDictionary(dict);
  ASSERT_TRUE(data);
  // Each entry is a length byte and then key=value: path=/docs has 10 bytes, hence 0x0A and 11 in
  // all. The entries are expected in the order given above, not sorted. \x06 has a literal of its
  // own because the e of empty would be read as another hex digit.
  EXPECT_EQ(data->view(), std::string("\x0Apath=/docs", 11) + std::string("\x04v=\x01\x02", 5) +
                              "\x06"
                              "empty=");
  auto back = ns::NetService::dictionaryFromTXTRecordData(*data);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["path"].getData()->view(), "/docs");
  EXPECT_EQ((*back)["v"].getData()->view(), "\x01\x02");
  EXPECT_EQ((*back)["empty"].getData()->size(), 0u);

  // The key, the equals sign and 254 bytes make 256, one more than a length byte can hold.
  EXPECT_FALSE(ns::NetService::dataFromTXTRecordDictionary({{"k", ns::Value(std::string(254, 'x'))}}));
  // A reader splits at the first equals sign, so this would come back as key a with value b=x.
  EXPECT_FALSE(ns::NetService::dataFromTXTRecordDictionary({{"a=b", ns::Value("x")}}));
  EXPECT_FALSE(ns::NetService::dataFromTXTRecordDictionary({{"", ns::Value("x")}}));

  // The explicit lengths keep the zero byte in the last case, which would otherwise end the
  // string.
  struct Case {
    std::string bytes;
    bool ok;
    std::size_t keys;
  } cases[] = {
      {"", true, 0},
      {std::string("\x05"
                   "a=1",
                   4),
       false, 0},  // length runs past the end
      {std::string("\x03"
                   "a=1\x03"
                   "a=2",
                   8),
       true, 1},  // the first of a repeated key wins
      {std::string("\x01"
                   "a\x00\x02=x",
                   6),
       true, 1},  // no value, empty string, empty key skipped
  };
  for (const auto& c : cases) {
    auto parsed = ns::NetService::dictionaryFromTXTRecordData(ns::Data::fromString(c.bytes));
    EXPECT_EQ(parsed.has_value(), c.ok);
    if (parsed) {
      EXPECT_EQ(parsed->size(), c.keys);
    }
  }
  auto repeated =
      ns::NetService::dictionaryFromTXTRecordData(ns::Data::fromString(std::string("\x03"
                                                                                   "a=1\x03"
                                                                                   "a=2",
                                                                                   8)));
  EXPECT_EQ((*repeated)["a"].getData()->view(), "1");
}

// The message-bus library caches the bus address per process, so the unreachable bus is
// set up in a child process.
TEST(NetService, UnreachableDaemonReportsDidNotPublish) {
  // This style starts the test binary anew for the child instead of only forking, so nothing
  // cached by earlier tests is carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child folds its checks into its exit status, 0 when they hold, which is what the parent
  // can see.
  EXPECT_EXIT(
      {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        auto recorder = std::make_shared<PublishRecorder>();
        auto service = std::make_shared<ns::NetService>("local.", "_http._tcp.", "", 8080);
        service->setDelegate(recorder);
        service->publish();
        bool synchronous = recorder->failed != 0;  // must never report inside publish()
        bool reported =
            ns::RunLoop::main().runUntil([&] { return recorder->failed > 0; }, std::chrono::steady_clock::now() + 10s);
        bool ok = !synchronous && reported && recorder->published == 0 &&
                  recorder->error[ns::NetServicesErrorCode].integerValue() == ns::NetServicesUnknownError &&
                  !service->isPublishing();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The publishing library is loaded on the first publish; the dynamic loader reads its search
// path once, so the unusable library is put first on it in a child process.
TEST(NetServiceChild, DISABLED_UnusableLibraryReportsDidNotPublish) {
  if (!std::getenv("NETSERVICE_UNUSABLE_LIBRARY")) GTEST_SKIP() << "runs only as the child of NetService";
  auto recorder = std::make_shared<PublishRecorder>();
  auto service = std::make_shared<ns::NetService>("local.", "_http._tcp.", "", 8080);
  service->setDelegate(recorder);
  // The second round shows that a failed load does not stop a later publish() from reporting
  // again: failed goes from 0 to 1, then from 1 to 2.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    service->publish();
    EXPECT_EQ(recorder->failed, attempt - 1) << "reported inside publish()";
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return recorder->failed == attempt; },
                                             std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(recorder->error[ns::NetServicesErrorCode].integerValue(), ns::NetServicesUnknownError);
    EXPECT_FALSE(service->isPublishing());
  }
  EXPECT_EQ(recorder->published, 0);
  EXPECT_TRUE(service->setTXTRecordData(ns::NetService::dataFromTXTRecordDictionary({{"k", ns::Value("v")}})));
}

TEST(NetService, UnusableLibraryReportsDidNotPublish) {
  testkit::ScratchDirectory libraries("netservice");
  libraries.file("libdns_sd.so.1", "not a library");
  // The test name and the variable must match the child test above, so change them together.
  testkit::ChildTest child("NetServiceChild.DISABLED_UnusableLibraryReportsDidNotPublish",
                           {"NETSERVICE_UNUSABLE_LIBRARY=1", "LD_LIBRARY_PATH=" + libraries.path()});
  EXPECT_TRUE(child.passed());
}

TEST(NetService, PublishesUpdatesTXTAndStops) {
  if (!daemonRuns()) GTEST_SKIP() << "no publishing daemon on this machine";
  auto recorder = std::make_shared<PublishRecorder>();
  // The process id keeps runs side by side on one machine from finding each other's service.
  std::string name = "nstest-" + std::to_string(getpid());
  auto service = std::make_shared<ns::NetService>("local.", "_nstest._tcp.", name, 45678);
  service->setDelegate(recorder);
  service->publish();
  // Either outcome ends the wait, so a refusal shows its error code at once instead of after 20
  // seconds.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return recorder->published + recorder->failed > 0; },
                                           std::chrono::steady_clock::now() + 20s));
  ASSERT_EQ(recorder->published, 1) << recorder->error[ns::NetServicesErrorCode].integerValue();
  EXPECT_EQ(service->name(), name);

  ASSERT_TRUE(service->setTXTRecordData(ns::NetService::dataFromTXTRecordDictionary({{"k", ns::Value("v1")}})));
  // The daemon hears of the record once the main loop has handed it on; each look asks it
  // afresh, until it shows or the deadline passes.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string seen;
  do {
    ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
    seen = browse("_nstest._tcp");
  } while (seen.find("\"k=v1\"") == std::string::npos && std::chrono::steady_clock::now() < deadline);
  EXPECT_NE(seen.find(name), std::string::npos) << seen;
  EXPECT_NE(seen.find(";45678;"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"k=v1\""), std::string::npos) << seen;

  // isPublishing() changes at once, but the daemon may list the name a while longer, hence the
  // polling below.
  service->stop();
  EXPECT_FALSE(service->isPublishing());
  const auto stopDeadline = std::chrono::steady_clock::now() + 20s;
  std::string after;
  do {
    ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
    after = browse("_nstest._tcp");
  } while (after.find(name) != std::string::npos && std::chrono::steady_clock::now() < stopDeadline);
  EXPECT_EQ(after.find(name), std::string::npos) << after;
}

}  // namespace
