/*
 * Sends reports through the process's dispatcher to local HTTP peers and checks both directions:
 * how a report is joined, compressed and enciphered, and which replies count as acceptance. A send
 * ends in a callback whose verdict the tests poll for, with -1 meaning no answer yet. Answers are
 * queued on the peer before the send that is to receive them. Accepted replies may also carry
 * online configuration, which reaches the process-wide holder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "StatFixture.h"
#include "kite/stat/KTStatDataConfig.h"
#include "kite/stat/KTStatDispatcher.h"
#include "kite/stat/KTStatEvent.h"
#include "ns/Clock.h"
#include "ns/JSON.h"
#include "ns/url/ReplyLimits.h"
#include "testkit/HTTPPeer.h"

namespace {

using namespace stattest;

// A report of exactly `size` bytes: one row whose text fills it.
std::vector<KTStatStoreEvent> rowsOfSize(std::size_t size) {
  // The frame is the row with an empty p, 16 characters long, and the 2 stands for the brackets
  // joinReport adds. For size 40 that gives 22 letters, a row of 38 and a report of 40. Sizes
  // below 18 would wrap the unsigned subtraction.
  const std::string frame = R"({"idx":1,"p":""})";
  KTStatStoreEvent row;
  row.content = R"({"idx":1,"p":")" + std::string(size - frame.size() - 2, 'x') + "\"}";
  return {row};
}

class StatDispatcherTest : public StatTest {
protected:
  // Sends the rows and waits for the verdict.
  bool sendRows(std::vector<KTStatStoreEvent> rows) {
    std::atomic<int> verdict{-1};
    KTStatDispatcher::getInstance().send(
        std::move(rows), [&](bool accepted, std::vector<KTStatStoreEvent>) { verdict = accepted ? 1 : 0; });
    EXPECT_TRUE(testkit::eventually([&] { return verdict != -1; }));
    return verdict == 1;
  }
};

TEST_F(StatDispatcherTest, ShortReportsAreEncipheredAndLongOnesGzippedFirst) {
  // 255 and 256 sit on either side of the length at which gzip starts. Size 2 is the report
  // without rows, which is just the pair of brackets.
  for (const std::size_t size : {2u, 255u, 256u, 5000u}) {
    SCOPED_TRACE(size);
    const auto before = stat_.reportCount();
    auto rows = size == 2 ? std::vector<KTStatStoreEvent>{} : rowsOfSize(size);
    ASSERT_TRUE(sendRows(rows));
    ASSERT_EQ(stat_.reportCount(), before + 1);
    const auto report = stat_.reports().back();
    // The peer's plain text is compared, so the length must survive both steps being undone.
    EXPECT_EQ(report.plain.size(), size);
    EXPECT_EQ(report.encoding, size < 256 ? "rc4" : "rc4,gzip");
    const auto request = stat_.peer().requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/mstat/report");
    EXPECT_EQ(request.header("Content-Type"), "json");
    EXPECT_EQ(request.header("Connection"), "keep-alive");
  }
  EXPECT_EQ(stat_.rejectedCount(), 0u);
}

TEST_F(StatDispatcherTest, RowsThatCouldNotBeRenderedStayOutOfTheArray) {
  // An empty row is skipped together with its comma; otherwise the array would not parse.
  EXPECT_EQ(KTStatDispatcher::joinReport({"{\"a\":1}", "", "{\"b\":2}"}), R"([{"a":1},{"b":2}])");
  EXPECT_EQ(KTStatDispatcher::joinReport({""}), "[]");
  EXPECT_EQ(KTStatDispatcher::joinReport({}), "[]");
}

TEST_F(StatDispatcherTest, RepliesAcceptOnlyARetOfZero) {
  struct Case {
    const char* name;
    testkit::KiteStatPeer::Answer answer;
    bool accepted;
  };
  auto answer = [](ns::Value body, bool enciphered = false, int status = 200) {
    testkit::KiteStatPeer::Answer a;
    a.body = std::move(body);
    a.enciphered = enciphered;
    a.status = status;
    return a;
  };
  // Sends the text as it stands, for bodies that are empty or break off before the closing brace.
  auto raw = [](std::string text) {
    testkit::KiteStatPeer::Answer a;
    a.raw = std::move(text);
    return a;
  };
  // Zero counts as a number or as text, but the HTTP status matters too: a 500 is refused even
  // though its body says ret 0.
  const Case cases[] = {
      {"number 0", answer(ns::Value::dictionary({{"ret", ns::Value(0)}})), true},
      {"text 0", answer(ns::Value::dictionary({{"ret", ns::Value("0")}})), true},
      {"enciphered", answer(ns::Value::dictionary({{"ret", ns::Value(0)}}), true), true},
      {"ret 1", answer(ns::Value::dictionary({{"ret", ns::Value(1)}})), false},
      {"no ret", answer(ns::Value::dictionary({{"mid", ns::Value("x")}})), false},
      {"array", answer(ns::Value::array({ns::Value(0)})), false},
      {"status 500", answer(ns::Value::dictionary({{"ret", ns::Value(0)}}), false, 500), false},
      {"empty body", raw(""), false},
      {"not JSON", raw("{\"ret\":0"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One answer is queued per send, so each row is judged by its own reply.
    stat_.queueAnswers({c.answer});
    EXPECT_EQ(sendRows(rowsOfSize(40)), c.accepted);
  }
  // Nothing listening: refused too.
  KTStatConfig::getInstance().setStatReportURL(std::string("http://127.0.0.1:9/mstat/report"));
  EXPECT_FALSE(sendRows(rowsOfSize(40)));
}

// A reply without end, flooding or trickling, is given up at the standard limits and the
// report counts as refused (its rows stay for a later report).
TEST_F(StatDispatcherTest, AReplyWithoutEndIsGivenUpAndRefused) {
  // With a manual clock the trickle's deadline is passed by moving time forward instead of waiting
  // for it. The flood gets no such step, so it has to end by another limit.
  ns::Clock::ManualScope manual;
  testkit::HTTPPeer endless;
  endless.route("/flood", testkit::Reply::ok().chunked().endless(std::string(64 * 1024, '{')));
  endless.route("/trickle", testkit::Reply::ok().chunked().endless("{", std::chrono::milliseconds(20)));
  for (const char* path : {"/flood", "/trickle"}) {
    SCOPED_TRACE(path);
    KTStatConfig::getInstance().setStatReportURL(endless.url(path));
    const std::size_t sent = endless.requestCount();
    std::atomic<int> verdict{-1};
    KTStatDispatcher::getInstance().send(
        rowsOfSize(40), [&](bool accepted, std::vector<KTStatStoreEvent>) { verdict = accepted ? 1 : 0; });
    if (std::string(path) == "/trickle") {
      // The request must have arrived before the clock moves; time advanced earlier would not
      // count against this reply's deadline.
      ASSERT_TRUE(endless.waitForRequests(sent + 1));
      ns::Clock::advance(ns::ReplyLimits::standard().deadline + 1);
    }
    ASSERT_TRUE(testkit::eventually([&] { return verdict != -1; }));
    EXPECT_EQ(verdict, 0);
  }
}

TEST_F(StatDispatcherTest, ReplyHeaderIsReadWithoutRegardToCase) {
  ns::Data body(std::string(R"({"ret":0})"));
  std::string bytes = R"({"ret":0})";
  // RC4 is symmetric, so this one call on the plain text produces the enciphered body. The header
  // is then given in capitals, while reports themselves use lower case.
  testkit::KiteStatPeer::rc4(bytes);
  ns::Data enciphered(bytes);
  EXPECT_TRUE(KTStatDispatcher::judgeReply(enciphered, std::string("RC4"), nullptr));
  EXPECT_TRUE(KTStatDispatcher::judgeReply(body, std::nullopt, nullptr));
}

TEST_F(StatDispatcherTest, AnAcceptedReplyFeedsTheOnlineConfigurationUnlessItNamesAMid) {
  KTStatDataConfigHolder* holder = KTStatDataConfigHolder::initSingleton(nullptr);
  // The holder is shared by the process and may already have a record of type 2, so the versions
  // below are counted from whatever it holds.
  const auto before = holder->getConfig(2) ? holder->getConfig(2)->version() : 0u;
  auto reply = [&](std::uint32_t version, bool withMid) {
    ns::Value body = ns::Value::dictionary(
        {{"ret", ns::Value(0)},
         {"cfg",
          ns::Value::dictionary({{"2", ns::Value::dictionary({{"c", ns::Value::dictionary({{"k", ns::Value(1)}})},
                                                              {"v", ns::Value(version)},
                                                              {"m", ns::Value("d")}})}})}});
    if (withMid) body.set("mid", ns::Value("m"));
    testkit::KiteStatPeer::Answer a;
    a.body = body;
    return a;
  };
  // The reply with a mid comes first and has the higher version. If it were applied by mistake,
  // before + 1 would no longer be newer, and the last checks would fail as well.
  stat_.queueAnswers({reply(before + 5, true), reply(before + 1, false)});
  ASSERT_TRUE(sendRows(rowsOfSize(40)));
  // The verdict may arrive before the configuration is handled, so an empty block is run behind
  // the work already on the queue before checking that nothing changed.
  KTStatDispatcher::getInstance().queue().sync([] {});
  EXPECT_EQ(holder->getConfig(2) ? holder->getConfig(2)->version() : 0u, before);
  ASSERT_TRUE(sendRows(rowsOfSize(40)));
  ASSERT_TRUE(
      testkit::eventually([&] { return holder->getConfig(2) && holder->getConfig(2)->version() == before + 1; }));
  EXPECT_EQ(holder->getAppProperty("k"), ns::Value(1));
}

TEST_F(StatDispatcherTest, OversizedEventsAreDroppedAsSentExceptErrors) {
  auto custom = std::make_shared<KTStatCustomEvent>();
  // 5000 characters exceed the default maxReportEventLength of 4096.
  custom->setEventID(std::string(5000, 'c'));
  std::atomic<int> verdict{-1};
  // Starts out as the event itself, so finding null afterwards shows that the callback passed
  // null.
  std::shared_ptr<KTStatEvent> handedBack = custom;
  KTStatDispatcher::getInstance().sendEvent(custom, [&](bool accepted, std::shared_ptr<KTStatEvent> event) {
    handedBack = event;
    verdict = accepted;
  });
  EXPECT_EQ(verdict, 1);  // at once, on this thread
  EXPECT_EQ(handedBack, nullptr);
  auto error = std::make_shared<KTStatErrorEvent>();
  error->setError(std::string(5000, 'e'));
  verdict = -1;
  KTStatDispatcher::getInstance().sendEvent(error,
                                            [&](bool accepted, std::shared_ptr<KTStatEvent>) { verdict = accepted; });
  ASSERT_TRUE(testkit::eventually([&] { return verdict != -1; }));
  EXPECT_EQ(verdict, 1);
  // Exactly one report reached the peer, the error event's: the custom event was called accepted
  // without being sent.
  ASSERT_EQ(stat_.reportCount(), 1u);
  EXPECT_EQ(stat_.reports()[0].events[0]["et"], ns::Value(3));
}

}  // namespace
