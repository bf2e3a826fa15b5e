/*
 * Exercises the logging hub from the caller's side: a test registers loggers that record what
 * reaches them, logs through the macros, then reads the records back. LHLogError is treated as
 * synchronous, so its effects are checked as soon as it returns, while LHLogInfo only queues its
 * message and needs flushLog before the records are read. The hub is shared by the whole process,
 * so the fixture resets it around the tests that register loggers. Several tests rest on its bound
 * of 1000 undelivered messages, beyond which a caller waits. The later tests race many threads
 * against one another, against that bound and against registration.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch/Queue.h"
#include "dispatch/Semaphore.h"
#include "logging/LHAbstractLogger.h"
#include "logging/LHLog.h"
#include "logging/LHLogMessage.h"
#include "logging/tests/LoggingTestSupport.h"
#include "ns/NotificationCenter.h"
#include "ns/Thread.h"

namespace {

// Resets on both sides, so a test neither inherits loggers from the one before nor leaves its own
// to a test that does not use this fixture.
class LHLogTest : public ::testing::Test {
protected:
  void SetUp() override { resetHub(); }
  void TearDown() override { resetHub(); }
};

// Returns the message text so that tests can see whether arguments were evaluated.
int touch(std::atomic<int>& counter) { return ++counter; }

// No flushLog here on purpose: the counts are read right after each call, so a call that returned
// before both loggers had written would fail the test.
TEST_F(LHLogTest, SynchronousCallReturnsAfterEveryLoggerWrote) {
  auto fast = std::make_shared<RecordingLogger>("test.fast");
  auto slow = std::make_shared<RecordingLogger>("test.slow");
  // The delay makes this logger finish well after the fast one. A call that waited for the first
  // logger only would find i messages here where i + 1 are expected.
  slow->beforeWrite = [](const LHLogMessage&) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  LHLog::addLogger(fast);
  LHLog::addLogger(slow);
  for (int i = 0; i < 5; ++i) {
    LHLogError(LHLogLevelDetail, 0, "error %d", i);
    ASSERT_EQ(fast->count(), static_cast<std::size_t>(i + 1));
    // ASSERT rather than EXPECT, because texts().back() below needs at least one recorded message.
    ASSERT_EQ(slow->count(), static_cast<std::size_t>(i + 1));
  }
  EXPECT_EQ(slow->texts().back(), "error 4");
}

// The call site's mask is tested before the arguments are evaluated, so a call that is masked out
// costs no argument work and has no side effects.
TEST_F(LHLogTest, CallSiteMaskSkipsTheCallAndItsArguments) {
  auto logger = std::make_shared<RecordingLogger>();
  LHLog::addLogger(logger);
  std::atomic<int> evaluated{0};
  constexpr int connectionLevel = LHLogLevelWarn;  // error and warning only
  // touch returns the count after adding one, so the numbers in the texts show which calls
  // evaluated their arguments, and in what order.
  LHLogInfo(connectionLevel, 80, "info %d", touch(evaluated));
  LHLogDetail(connectionLevel, 80, "detail %d", touch(evaluated));
  LHLogWarn(connectionLevel, 80, "warn %d", touch(evaluated));
  LHLogError(connectionLevel, 80, "error %d", touch(evaluated));
  LHLog::flushLog();
  EXPECT_EQ(evaluated.load(), 2);
  // Info and detail were skipped, so warn is the first to call touch and error the second. Had the
  // two skipped calls evaluated their arguments, the texts would read "warn 3" and "error 4".
  EXPECT_EQ(logger->texts(), (std::vector<std::string>{"warn 1", "error 2"}));
  auto messages = logger->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]->logFlag(), LHLogFlagWarn);
  // logLevel holds the whole mask of the call site, whereas logFlag holds the single kind of this
  // message.
  EXPECT_EQ(messages[0]->logLevel(), connectionLevel);
  EXPECT_EQ(messages[0]->logContext(), 80);
  EXPECT_EQ(messages[1]->logFlag(), LHLogFlagError);
}

// Logs from three places, the test's own thread, a serial queue and a named plain thread, and
// checks what each message recorded about its origin. The calls are synchronous, so the messages
// can be read without a flush.
TEST_F(LHLogTest, MessageCarriesItsCircumstances) {
  auto logger = std::make_shared<RecordingLogger>();
  LHLog::addLogger(logger);
  // The log call must stay on the very next line, since the expected number is worked out from
  // this one.
  const int line = __LINE__ + 1;
  LHLogError(LHLogLevelDetail, 0, "%@ on port %hu", std::string("Started HTTP Server"), 8888);
  auto queue = dispatch::Queue::serial("worker.queue");
  queue.sync([] { LHLogError(LHLogLevelDetail, 0, "from a queue"); });
  std::thread named([] {
    ns::Thread::current()->setName("Net");
    LHLogError(LHLogLevelDetail, 0, "from a named thread");
  });
  named.join();

  auto messages = logger->messages();
  ASSERT_EQ(messages.size(), 3u);
  const auto& first = *messages[0];
  EXPECT_EQ(first.logMsg(), "Started HTTP Server on port 8888");
  EXPECT_STREQ(first.file(), __FILE__);
  EXPECT_EQ(first.file(), static_cast<const char*>(__FILE__)) << "the caller's literal is referenced, not copied";
  EXPECT_EQ(first.fileName(), "LHLogTests");
  // gtest compiles the body of a test into a method called TestBody, and that is the function name
  // the macro sees.
  EXPECT_EQ(first.methodName(), "TestBody");
  EXPECT_EQ(first.lineNumber(), line);
  EXPECT_TRUE(first.tag().isNull());
  EXPECT_EQ(first.options(), 0);
  EXPECT_EQ(first.machThreadID(), static_cast<std::uint32_t>(ns::Thread::currentThreadId()));
  // A 32-bit id takes at most 8 hex digits and a terminator, so 16 bytes are enough.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", first.machThreadID());
  EXPECT_EQ(first.threadID(), hex);
  // A wide tolerance on either side: it shows that the stamp is the current time without making
  // the test depend on the speed of the machine.
  EXPECT_LE(std::abs(first.timestamp().timeIntervalSinceNow()), 60.0);

  ASSERT_NE(messages[1]->queueLabel(), nullptr);
  EXPECT_STREQ(messages[1]->queueLabel(), "worker.queue");
  // A plain std::thread runs on no dispatch queue, so the label is null, not an empty string.
  EXPECT_EQ(messages[2]->queueLabel(), nullptr);
  EXPECT_EQ(messages[2]->threadName(), "Net");
}

// Each message must carry the name its thread had at the time of the call. "first again" follows
// without a rename and must keep the name, while "second" would expose a name remembered from an
// earlier call. A thread without a name gives an empty string.
TEST_F(LHLogTest, AThreadRenamedBetweenCallsIsNamedAnewInItsMessages) {
  auto logger = std::make_shared<RecordingLogger>();
  LHLog::addLogger(logger);
  std::thread worker([] {
    LHLogError(LHLogLevelDetail, 0, "unnamed");
    ns::Thread::current()->setName("First");
    LHLogError(LHLogLevelDetail, 0, "first");
    LHLogError(LHLogLevelDetail, 0, "first again");
    ns::Thread::current()->setName("Second");
    LHLogError(LHLogLevelDetail, 0, "second");
  });
  worker.join();
  auto messages = logger->messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]->threadName(), "");
  EXPECT_EQ(messages[1]->threadName(), "First");
  EXPECT_EQ(messages[2]->threadName(), "First");
  EXPECT_EQ(messages[3]->threadName(), "Second");
}

// By default a message only points at the caller's file and function strings, which therefore have
// to outlive it. The two copy options give it strings of its own.
TEST_F(LHLogTest, MessageCopiesFileAndFunctionOnlyWithTheOptions) {
  std::string file = "/src/Server.m";
  std::string function = "start";
  // The strings live in buffers the test can change, unlike the literals a macro passes, so a copy
  // can be told from a reference.
  LHLogMessage referenced("x", 1, 1, 0, file.c_str(), function.c_str(), 1);
  LHLogMessage copied("x", 1, 1, 0, file.c_str(), function.c_str(), 1, ns::Value(),
                      LHLogMessageCopyFile | LHLogMessageCopyFunction);
  EXPECT_EQ(referenced.file(), file.c_str());
  EXPECT_EQ(referenced.function(), function.c_str());
  EXPECT_NE(copied.file(), file.c_str());
  EXPECT_NE(copied.function(), function.c_str());
  // Assigning may overwrite the old buffers or release them, so from here on only the copied
  // message is read.
  file.assign("/changed/Other.m");
  function.assign("changed");
  EXPECT_STREQ(copied.file(), "/src/Server.m");
  EXPECT_STREQ(copied.function(), "start");
  EXPECT_EQ(copied.fileName(), "Server");

  // The copy options must cope with null: nothing is copied, the pointer stays null, and the names
  // derived from it are nullopt.
  LHLogMessage none("x", 1, 1, 0, nullptr, nullptr, 0, ns::Value(), LHLogMessageCopyFile | LHLogMessageCopyFunction);
  EXPECT_EQ(none.file(), nullptr);
  EXPECT_EQ(none.fileName(), std::nullopt);
  EXPECT_EQ(none.methodName(), std::nullopt);
}

// The name is what follows the last slash, cut at the last dot within that part. So
// "archive.tar.gz" loses only ".gz", the dot in "/a.b/c" is ignored because it belongs to a
// directory, and ".hidden" becomes empty because its only dot comes first.
TEST(LHFileBaseNameTest, Table) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/a/b/HTTPServer.m", "HTTPServer"},
      {"name", "name"},
      {"/dir/file", "file"},
      {"archive.tar.gz", "archive.tar"},
      {"/a.b/c", "c"},
      {"/dir/", ""},
      {"", ""},
      {".hidden", ""},
      {"/x/.profile.bak", ".profile"},
  };
  for (const auto& c : cases) {
    auto name = LHFileBaseName(c.path);
    // An empty name is still a value. Only a null path gives nullopt, as checked after the loop.
    ASSERT_TRUE(name.has_value()) << c.path;
    EXPECT_EQ(*name, c.expected) << c.path;
  }
  EXPECT_EQ(LHFileBaseName(nullptr), std::nullopt);

  const char* path = "/a/b/HTTPServer.m";
  // The directory part "/a/b/" is five characters long, so the name starts at path + 5. Since it
  // is a view into the argument, it is valid only as long as the path is.
  EXPECT_EQ(LHFileBaseName(path)->data(), path + 5) << "the name shares the path's bytes";
  EXPECT_EQ(LHCopyCString(nullptr), nullptr);
  auto copy = LHCopyCString(path);
  EXPECT_NE(copy.get(), path);
  EXPECT_STREQ(copy.get(), path);
}

// Tries both values of the first argument, with and without trailing arguments. The flush gives a
// wrongly queued message time to arrive; without it the count could be read as 0 too early.
TEST_F(LHLogTest, NullFormatLogsNothing) {
  auto logger = std::make_shared<RecordingLogger>();
  LHLog::addLogger(logger);
  LHLog::log(false, LHLogLevelDetail, LHLogFlagError, 0, __FILE__, __func__, __LINE__, ns::Value(), nullptr, 1, 2);
  LHLog::log(true, LHLogLevelDetail, LHLogFlagInfo, 0, __FILE__, __func__, __LINE__, ns::Value(), nullptr);
  LHLog::flushLog();
  EXPECT_EQ(logger->count(), 0u);
}

TEST_F(LHLogTest, WithoutLoggersSlotsAreGivenBack) {
  // More messages than the bound: a slot that was not given back would hang here.
  for (int i = 0; i < 2500; ++i) LHLogInfo(LHLogLevelDetail, 0, "nobody hears %d", i);
  // A synchronous call has to return too when there is no logger to wait for.
  LHLogError(LHLogLevelDetail, 0, "nor this");
  LHLog::flushLog();
  auto logger = std::make_shared<RecordingLogger>();
  LHLog::addLogger(logger);
  LHLogError(LHLogLevelDetail, 0, "heard");
  // Messages logged before the logger was added are gone; they are not kept for a later one.
  EXPECT_EQ(logger->texts(), std::vector<std::string>{"heard"});
}

// addLogger and removeLogger take effect in order with the log calls around them, even with
// messages still queued. "before add" may be undelivered when the logger is added, yet it must not
// reach it.
TEST_F(LHLogTest, RegistrationIsOrderedWithLogCalls) {
  auto logger = std::make_shared<RecordingLogger>();
  LHLogInfo(LHLogLevelDetail, 0, "before add");
  LHLog::addLogger(logger);
  LHLogInfo(LHLogLevelDetail, 0, "after add");
  LHLog::removeLogger(logger);
  LHLogInfo(LHLogLevelDetail, 0, "after remove");
  LHLog::flushLog();
  EXPECT_EQ(logger->texts(), std::vector<std::string>{"after add"});
  // Polled rather than compared once, because the removal hook need not have run by the time
  // flushLog returns.
  EXPECT_TRUE(eventually([&] { return logger->removed.load() == 1; }));
  EXPECT_EQ(logger->added.load(), 1);
}

// Removal must not cut off messages logged before it, even if the logger has not got to them yet.
TEST_F(LHLogTest, RemovedLoggerStillReceivesEarlierMessages) {
  auto logger = std::make_shared<RecordingLogger>();
  Gate gate;
  // Holds the logger inside its first write, so that both messages are still undelivered when it
  // is removed.
  logger->beforeWrite = [&](const LHLogMessage&) { gate.wait(); };
  LHLog::addLogger(logger);
  LHLogInfo(LHLogLevelDetail, 0, "one");
  LHLogInfo(LHLogLevelDetail, 0, "two");
  // Has to return while the gate is closed, since the gate is opened only afterwards. A removal
  // that waited for the logger would deadlock here.
  LHLog::removeLogger(logger);
  gate.open();
  LHLog::flushLog();
  EXPECT_EQ(logger->texts(), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(eventually([&] { return logger->removed.load() == 1; }));
}

// Each addLogger makes a registration of its own and each removeLogger ends one. With two
// registrations "a" arrives twice, with one left "b" arrives once, and "c" finds none.
TEST_F(LHLogTest, LoggerAddedTwiceHearsEverythingTwiceUntilRemovedTwice) {
  auto logger = std::make_shared<RecordingLogger>();
  LHLog::addLogger(logger);
  LHLog::addLogger(logger);
  LHLogError(LHLogLevelDetail, 0, "a");
  LHLog::removeLogger(logger);
  LHLogError(LHLogLevelDetail, 0, "b");
  LHLog::removeLogger(logger);
  LHLogError(LHLogLevelDetail, 0, "c");
  LHLog::removeLogger(logger);  // no longer registered: nothing happens
  LHLog::removeLogger(nullptr);
  LHLog::addLogger(nullptr);
  LHLog::flushLog();
  EXPECT_EQ(logger->texts(), (std::vector<std::string>{"a", "a", "b"}));
  // Two removals ended a registration, so the hook ran twice; the third removeLogger call must not
  // add to the count.
  EXPECT_TRUE(eventually([&] { return logger->removed.load() == 2; }));
}

// Like single removal, removeAllLoggers keeps its place among the log calls: "both" was logged
// before it and is still delivered, "neither" is not. Each logger gets its removal hook.
TEST_F(LHLogTest, RemoveAllLoggers) {
  auto a = std::make_shared<RecordingLogger>("test.a");
  auto b = std::make_shared<RecordingLogger>("test.b");
  LHLog::addLogger(a);
  LHLog::addLogger(b);
  LHLogInfo(LHLogLevelDetail, 0, "both");
  LHLog::removeAllLoggers();
  LHLogInfo(LHLogLevelDetail, 0, "neither");
  LHLog::flushLog();
  EXPECT_EQ(a->texts(), std::vector<std::string>{"both"});
  EXPECT_EQ(b->texts(), std::vector<std::string>{"both"});
  EXPECT_TRUE(eventually([&] { return a->removed.load() == 1 && b->removed.load() == 1; }));
}

// Two promises of flushLog are checked: messages logged earlier have been written when it returns,
// and each logger is then asked to flush exactly once.
TEST_F(LHLogTest, FlushWaitsForEarlierMessagesAndFlushesEveryLogger) {
  auto a = std::make_shared<RecordingLogger>("test.a");
  auto b = std::make_shared<RecordingLogger>("test.b");
  // At one millisecond a message, this logger is some 50 ms behind when flushLog is called, so a
  // flush that did not wait would find fewer than 50.
  a->beforeWrite = [](const LHLogMessage&) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  LHLog::addLogger(a);
  LHLog::addLogger(b);
  for (int i = 0; i < 50; ++i) LHLogInfo(LHLogLevelDetail, 0, "m%d", i);
  LHLog::flushLog();
  EXPECT_EQ(a->count(), 50u);
  EXPECT_EQ(b->count(), 50u);
  EXPECT_EQ(a->flushes.load(), 1);
  EXPECT_EQ(b->flushes.load(), 1);
}

// Nothing waits after the post, so the hub must have written and flushed before post returns. On
// the way out of a process there may be no later moment to do it.
TEST_F(LHLogTest, WillTerminateNoticeFlushes) {
  auto logger = std::make_shared<RecordingLogger>();
  LHLog::addLogger(logger);
  LHLogInfo(LHLogLevelDetail, 0, "pending");
  ns::NotificationCenter::defaultCenter().post("UIApplicationWillTerminateNotification");
  EXPECT_EQ(logger->count(), 1u);
  EXPECT_EQ(logger->flushes.load(), 1);
}

// At the bound the hub makes the caller wait and drops nothing. A message keeps its slot until it
// is delivered, so the one held inside the logger still counts.
TEST_F(LHLogTest, AtTheBoundTheNextCallerWaitsForOneDeliveryWithoutDropping) {
  auto logger = std::make_shared<RecordingLogger>();
  dispatch::Semaphore deliveries(0);  // one signal lets one message through the logger
  logger->beforeWrite = [&](const LHLogMessage&) { deliveries.wait(); };
  LHLog::addLogger(logger);
  // Exactly fills the bound. One more call on this thread would hang, as nobody would be left to
  // signal the semaphore.
  for (int i = 0; i < 1000; ++i) LHLogInfo(LHLogLevelDetail, 0, "%d", i);

  std::atomic<bool> returned{false};
  std::thread next([&] {
    LHLogInfo(LHLogLevelDetail, 0, "%d", 1000);
    returned = true;
  });
  // The 1001st call cannot get a slot while the logger holds the first message; the slot
  // of that one message, once delivered, is enough.
  EXPECT_FALSE(returned.load());
  // Lets message 0 through. Its slot becomes free and the waiting call takes it, although the
  // logger is held again at message 1.
  deliveries.signal();
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  // Of the 1001 messages one has been let through, so 1000 more signals release the rest.
  for (int i = 0; i < 1000; ++i) deliveries.signal();
  next.join();
  LHLog::flushLog();
  auto texts = logger->texts();
  ASSERT_EQ(texts.size(), 1001u);
  for (int i = 0; i <= 1000; ++i) ASSERT_EQ(texts[i], std::to_string(i));
}

// Keeps every tenth message and the text of each as it arrived.
class KeepingLogger : public LHAbstractLogger {
public:
  // Holding the shared pointer keeps a message alive past its delivery, while the copied text
  // records what it said on arrival. The two can be compared later.
  void logMessage(const std::shared_ptr<const LHLogMessage>& message) override {
    std::lock_guard guard(mutex_);
    // Tested before the push, so the size is the index of this message and 0, 10, 20 and so on are
    // kept. After the push it would pick 9, 19, 29.
    if (arrived_.size() % 10 == 0) kept_.push_back(message);
    arrived_.push_back(message->logMsg());
  }
  // Hands out a copy made under the lock, so the caller can walk it while the logger goes on
  // receiving.
  std::vector<std::shared_ptr<const LHLogMessage>> kept() const {
    std::lock_guard guard(mutex_);
    return kept_;
  }
  std::vector<std::string> arrived() const {
    std::lock_guard guard(mutex_);
    return arrived_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const LHLogMessage>> kept_;
  std::vector<std::string> arrived_;
};

// A message that a logger still holds must not have its storage reused. The logger keeps one
// message in ten, and at the end each is compared with the text copied when it arrived.
TEST_F(LHLogTest, MessagesALoggerKeepsStayIntactWhileLaterCallsReuseStorage) {
  auto logger = std::make_shared<KeepingLogger>();
  LHLog::addLogger(logger);
  const auto tag = ns::Value(std::string("tagged"));
  // Far more calls than the hub holds at once: the storage of released messages serves
  // later calls, from this thread and from a queue.
  auto queue = dispatch::Queue::serial("keeping.queue");
  for (int i = 0; i < 6000; ++i) {
    // Only odd numbers reach this branch (999, 1999 and so on), and the kept messages have indexes
    // divisible by ten. So the kept ones come from the tagged branch, and the other two fill the
    // storage in between with different contents.
    if (i % 1000 == 999) {
      queue.sync([i] { LHLogError(LHLogLevelDetail, 0, "queued %d", i); });
    } else if (i % 2 == 0) {
      // Passes i as the line number, so that a kept message can be matched to its call by more
      // than its text.
      LHLog::log(true, LHLogLevelDetail, LHLogFlagInfo, 3, __FILE__, __func__, i, tag, "tagged %d", i);
    } else {
      LHLogInfo(LHLogLevelDetail, 0, "call %d with some longer text to fill the storage %d", i, i);
    }
  }
  LHLog::flushLog();

  // The label to expect is that of the queue the test itself runs on, or null when it runs on
  // none.
  dispatch::Queue here = dispatch::Queue::current();
  const char* hereLabel = here ? here.label().c_str() : nullptr;
  auto arrived = logger->arrived();
  ASSERT_EQ(arrived.size(), 6000u);
  auto kept = logger->kept();
  // Indexes 0 to 5990 in steps of ten make 600.
  ASSERT_EQ(kept.size(), 600u);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const LHLogMessage& message = *kept[k];
    // The k-th kept message was the (10 * k)-th to arrive, and as one thread makes the calls one
    // after another, that is also its i.
    const int i = static_cast<int>(k * 10);
    ASSERT_EQ(message.logMsg(), arrived[k * 10]);
    ASSERT_EQ(message.logMsg(), "tagged " + std::to_string(i));
    EXPECT_EQ(message.lineNumber(), i);
    EXPECT_EQ(message.logContext(), 3);
    EXPECT_EQ(message.tag(), tag);
    EXPECT_STREQ(message.queueLabel(), hereLabel) << "not the label of the queue call";
    EXPECT_EQ(*message.logMsgText(), message.logMsg()) << "the text object shares the message";
  }
  // One sample from each of the other two branches, which the loop above does not reach.
  EXPECT_EQ(arrived[999], "queued 999");
  EXPECT_EQ(arrived[1001], "call 1001 with some longer text to fill the storage 1001");
}

// A formatter that counts its hooks and brackets the text.
class CountingFormatter : public LHLogFormatter {
public:
  explicit CountingFormatter(std::string prefix) : prefix_(std::move(prefix)) {}
  // Returns a new string and leaves the message as it is, so other loggers still see the original
  // text.
  LHLogText formatLogMessage(const LHLogMessage& message) override {
    return std::make_shared<const std::string>(prefix_ + message.logMsg());
  }
  void didAddToLogger(LHLogger&) override { ++added; }
  void willRemoveFromLogger(LHLogger&) override { ++removed; }
  // Atomic because the hooks may run on another thread than the test, which reads the counts.
  std::atomic<int> added{0};
  std::atomic<int> removed{0};

private:
  std::string prefix_;
};

// A new formatter applies to the messages logged after it was set. The one it replaces gets its
// removal hook, the new one its added hook, and null goes back to the plain text.
TEST_F(LHLogTest, FormatterReplacementRules) {
  auto logger = std::make_shared<RecordingLogger>();
  LHLog::addLogger(logger);
  auto first = std::make_shared<CountingFormatter>("1:");
  auto second = std::make_shared<CountingFormatter>("2:");

  EXPECT_EQ(logger->logFormatter(), nullptr);
  LHLogInfo(LHLogLevelDetail, 0, "plain");
  logger->setLogFormatter(first);
  EXPECT_EQ(logger->logFormatter(), first) << "a read after a set from the same thread sees the new formatter";
  LHLogInfo(LHLogLevelDetail, 0, "a");
  logger->setLogFormatter(first);  // the current one again: no hooks
  logger->setLogFormatter(second);
  LHLogInfo(LHLogLevelDetail, 0, "b");
  logger->setLogFormatter(nullptr);
  LHLogInfo(LHLogLevelDetail, 0, "c");
  LHLog::flushLog();

  EXPECT_EQ(logger->texts(), (std::vector<std::string>{"plain", "1:a", "2:b", "c"}));
  // Still 1 although this formatter was set twice, because setting the current one again changes
  // nothing.
  EXPECT_EQ(first->added.load(), 1);
  EXPECT_EQ(first->removed.load(), 1);
  EXPECT_EQ(second->added.load(), 1);
  // Setting null counts as a removal for the formatter that was in place.
  EXPECT_EQ(second->removed.load(), 1);
  EXPECT_EQ(logger->logFormatter(), nullptr);
}

// A formatter change keeps its place among the queued messages: "before" is still undelivered when
// the formatter is set, yet it is written without the prefix.
TEST_F(LHLogTest, FormatterSetAfterAnAsynchronousCallDoesNotApplyToIt) {
  auto logger = std::make_shared<RecordingLogger>();
  Gate gate;
  logger->beforeWrite = [&](const LHLogMessage&) { gate.wait(); };
  LHLog::addLogger(logger);
  LHLogInfo(LHLogLevelDetail, 0, "before");
  // Must not wait for the logger, which may be held at the gate that is opened only two steps
  // later.
  logger->setLogFormatter(std::make_shared<CountingFormatter>("f:"));
  LHLogInfo(LHLogLevelDetail, 0, "after");
  gate.open();
  LHLog::flushLog();
  EXPECT_EQ(logger->texts(), (std::vector<std::string>{"before", "f:after"}));
}

// A logger, or code on the hub's own queue, may call back into the hub. Calls that normally wait
// must then return, or the queue would wait for itself and the test would hang.
TEST_F(LHLogTest, WaitingCallsFromLoggerQueuesRunInPlace) {
  auto logger = std::make_shared<RecordingLogger>();
  auto other = std::make_shared<RecordingLogger>("test.other");
  std::atomic<int> reentered{0};
  logger->beforeWrite = [&](const LHLogMessage& message) {
    // Only "outer" triggers the nested calls. Without this check "inner" would log another "inner"
    // from its own write, without end.
    if (message.logMsg() != "outer") return;
    // Each of these would wait for a queue that waits for this one.
    LHLog::flushLog();
    (void)logger->logFormatter();
    (void)other->logFormatter();
    LHLogError(LHLogLevelDetail, 0, "inner");
    ++reentered;
  };
  LHLog::addLogger(logger);
  LHLog::addLogger(other);
  LHLogError(LHLogLevelDetail, 0, "outer");
  // The same from the hub's side: here the queue that flushLog and a synchronous call depend on is
  // the one running this block.
  LHLog::loggingQueue().sync([] {
    LHLog::flushLog();
    LHLogError(LHLogLevelDetail, 0, "from the hub");
  });
  LHLog::flushLog();
  EXPECT_EQ(reentered.load(), 1);
  // "inner" is logged before "outer" has been recorded, yet it comes second for both loggers: a
  // nested message does not overtake the one being written.
  EXPECT_EQ(logger->texts(), (std::vector<std::string>{"outer", "inner", "from the hub"}));
  EXPECT_EQ(other->texts(), (std::vector<std::string>{"outer", "inner", "from the hub"}));
}

// An exception from one logger must neither reach the others nor cost a slot.
TEST_F(LHLogTest, ThrowingLoggerDoesNotDisturbTheOthers) {
  class ThrowingLogger : public LHAbstractLogger {
  public:
    void logMessage(const std::shared_ptr<const LHLogMessage>&) override { throw std::runtime_error("disk on fire"); }
  };
  auto bad = std::make_shared<ThrowingLogger>();
  auto good = std::make_shared<RecordingLogger>();
  LHLog::addLogger(bad);
  LHLog::addLogger(good);
  // More than the bound of 1000, so if a failed delivery kept its slot, this loop would hang.
  for (int i = 0; i < 1200; ++i) LHLogInfo(LHLogLevelDetail, 0, "%d", i);
  LHLogError(LHLogLevelDetail, 0, "last");
  // 1200 queued messages and the synchronous last one. That call returns once they are written, so
  // no flush is needed.
  EXPECT_EQ(good->count(), 1201u);
}

// A class counts as registered only with both a getter and a setter. A level that cannot be looked
// up reads as -1, and setting one for an unknown name is ignored.
TEST(LHLogRegisteredClasses, AnswersLikeTheClassesThemselves) {
  int level = 7;
  LHLog::registerClass(
      "HTTPServerLevels", [&] { return level; }, [&](int l) { level = l; });
  LHLog::registerClass(
      "OnlyGetter", [] { return 3; }, nullptr);

  EXPECT_TRUE(LHLog::isRegisteredClass("HTTPServerLevels"));
  EXPECT_FALSE(LHLog::isRegisteredClass("OnlyGetter"));
  EXPECT_FALSE(LHLog::isRegisteredClass("NoSuchClass"));
  auto names = LHLog::registeredClassNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "HTTPServerLevels"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "OnlyGetter"), names.end());

  EXPECT_EQ(LHLog::logLevelForClass("HTTPServerLevels"), 7);
  EXPECT_EQ(LHLog::logLevelForClass("OnlyGetter"), -1);
  EXPECT_EQ(LHLog::logLevelForClassWithName("NoSuchClass"), -1);
  LHLog::setLogLevel(3, "HTTPServerLevels");
  EXPECT_EQ(level, 3);
  LHLog::setLogLevelForClassWithName(15, "HTTPServerLevels");
  EXPECT_EQ(LHLog::logLevelForClassWithName("HTTPServerLevels"), 15);
  LHLog::setLogLevel(1, "NoSuchClass");  // nothing happens

  // Needed before the test returns: the registered functions refer to the local variable level,
  // which is gone afterwards.
  LHLog::unregisterClass("HTTPServerLevels");
  LHLog::unregisterClass("OnlyGetter");
  EXPECT_FALSE(LHLog::isRegisteredClass("HTTPServerLevels"));
}

// ---- stress ----

class LHLogConcurrency : public LHLogTest {};

// Texts "t:i" logged by `threads` threads: each thread's i count up from 0 in order.
void expectEachThreadInOrder(const std::vector<std::string>& texts, int threads) {
  // next[t] is the number expected from thread t. Threads may interleave freely, so "0:0", "1:0",
  // "0:1" passes, but a text "0:1" before "0:0" fails, as does a gap or a repeat.
  std::vector<int> next(threads, 0);
  for (const auto& text : texts) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "%d:%d", &t, &i), 2);
    // Must come before t is used as an index into next.
    ASSERT_TRUE(t >= 0 && t < threads) << text;
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    ++next[t];
  }
}

// Checks two orders at once: both loggers get the same sequence, and within it each thread's
// messages keep the order of its calls.
TEST_F(LHLogConcurrency, EveryLoggerSeesOneOrderUnderManyProducers) {
  auto a = std::make_shared<RecordingLogger>("test.a");
  auto b = std::make_shared<RecordingLogger>("test.b");
  LHLog::addLogger(a);
  LHLog::addLogger(b);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Mixes in synchronous calls, 8 of the 400 from each thread, which must keep their place
        // among the queued ones.
        if (i % 50 == 0)
          LHLogError(LHLogLevelDetail, 0, "%d:%d", t, i);
        else
          LHLogInfo(LHLogLevelDetail, 0, "%d:%d", t, i);
      }
    });
  }
  for (auto& p : producers) p.join();
  LHLog::flushLog();

  auto textsA = a->texts();
  ASSERT_EQ(textsA.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(textsA, b->texts()) << "both loggers receive the same order";
  expectEachThreadInOrder(textsA, kThreads);
}

// Six threads log 3000 messages against a bound of 1000 while the logger is held, so callers pile
// up at the bound. Once released, they must lose nothing and keep each thread's order.
TEST_F(LHLogConcurrency, CallersHeldAtTheBoundAllGetThroughInOrder) {
  auto logger = std::make_shared<RecordingLogger>();
  Gate gate;
  logger->beforeWrite = [&](const LHLogMessage&) { gate.wait(); };
  LHLog::addLogger(logger);
  constexpr int kThreads = 6;
  constexpr int kPerThread = 500;
  std::atomic<int> returned{0};
  std::vector<std::thread> producers;
  // Covers an early return from a failed ASSERT: the gate is opened and the threads are joined,
  // since destroying a joinable std::thread ends the process. It is declared after producers and
  // so runs before they are destroyed. On the normal path the threads are already joined, hence
  // the joinable test.
  testkit::OnExit release([&] {
    gate.open();
    for (auto& p : producers)
      if (p.joinable()) p.join();
  });
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t, &returned] {
      for (int i = 0; i < kPerThread; ++i) {
        LHLogInfo(LHLogLevelDetail, 0, "%d:%d", t, i);
        ++returned;
      }
    });
  }
  // The logger holds the first message: 1000 calls get in, the others wait at the bound.
  ASSERT_TRUE(eventually([&] { return returned.load() >= 1000; }));
  // The count goes up only after a call has returned, so with the gate still closed a value above
  // 1000 would mean that the bound let too many in.
  EXPECT_LE(returned.load(), 1000);
  gate.open();
  for (auto& p : producers) p.join();
  LHLog::flushLog();

  auto texts = logger->texts();
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kPerThread));
  expectEachThreadInOrder(texts, kThreads);
}

// Callers append to the hub's list without a lock: an exchange of its tail, then a link from
// the entry before. With many more callers than processors, some lose their processor between
// the two, and the drain, which must not pass the missing link, sleeps until the caller's link
// wakes it. A lost wake-up would leave the hub stuck, and the count short.
TEST_F(LHLogConcurrency, CallersPreemptedBetweenTakingTheTailAndLinkingHoldNothingUp) {
  auto logger = std::make_shared<RecordingLogger>();
  LHLog::addLogger(logger);
  // hardware_concurrency may return 0 when the number is unknown, so at least two processors are
  // assumed, which gives at least 8 threads.
  const int threads = 4 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  constexpr int kPerThread = 300;
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    producers.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) LHLogInfo(LHLogLevelDetail, 0, "%d:%d", t, i);
    });
  }
  // Waits on the logger rather than with flushLog, which would itself hang if the hub were stuck.
  const bool delivered = logger->waitForCount(static_cast<std::size_t>(threads * kPerThread));
  // If messages are missing, some callers may never return and joining them would hang the test.
  // Detaching lets it go on to report the failure.
  for (auto& p : producers) delivered ? p.join() : p.detach();  // callers stuck at the bound
  ASSERT_TRUE(delivered);
  expectEachThreadInOrder(logger->texts(), threads);
}

// Loggers come and go while four threads log without pause. The number of noise messages is a
// matter of timing, so only each round's marker is checked.
TEST_F(LHLogConcurrency, RegistrationAndFlushRaceWithLogCalls) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&] {
      while (!stop) LHLogInfo(LHLogLevelDetail, 0, "noise");
    });
  }
  std::vector<std::shared_ptr<RecordingLogger>> loggers;
  for (int round = 0; round < 20; ++round) {
    auto logger = std::make_shared<RecordingLogger>();
    // Kept here so that its records can be read at the end, after the hub has let go of it. One is
    // added per round, so the index is also the marker's number.
    loggers.push_back(logger);
    LHLog::addLogger(logger);
    // Synchronous, so the marker has been written before the logger can be removed further down.
    LHLogError(LHLogLevelDetail, 0, "marker %d", round);
    LHLog::flushLog();
    if (round % 3 == 0) LHLog::removeLogger(logger);
    // Hits rounds 4, 9, 14 and 19, so the last round ends with no logger registered.
    if (round % 5 == 4) LHLog::removeAllLoggers();
    (void)logger->logFormatter();
  }
  // The producers have to stop before the join, as their loops have no other end.
  stop = true;
  for (auto& p : producers) p.join();
  LHLog::flushLog();
  for (std::size_t i = 0; i < loggers.size(); ++i) {
    auto texts = loggers[i]->texts();
    auto marker = "marker " + std::to_string(i);
    EXPECT_NE(std::find(texts.begin(), texts.end(), marker), texts.end()) << marker;
  }
}

}  // namespace

// Loggers that keep the base's name: each one's queue is labelled with its own class.
class FirstNamedLogger : public LHAbstractLogger {};
class SecondNamedLogger : public LHAbstractLogger {};

// Neither class overrides anything, so the name can only come from the object's actual type. In
// the base's constructor that type is still the base, and a label fixed there would be the same
// for both.
TEST(LHAbstractLoggerName, IsTheConcreteClassNameAndLabelsTheQueue) {
  auto first = std::make_shared<FirstNamedLogger>();
  auto second = std::make_shared<SecondNamedLogger>();
  EXPECT_EQ(first->loggerName(), "FirstNamedLogger");
  EXPECT_EQ(first->loggerQueue().label(), "FirstNamedLogger");
  EXPECT_EQ(second->loggerQueue().label(), "SecondNamedLogger");
}
