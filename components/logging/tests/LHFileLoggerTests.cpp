/*
 * Tests the file logger together with its file manager, file info and default formatter, on real
 * files in scratch directories. Messages reach the logger either through the hub or directly on
 * its queue by way of deliver, and the tests then read back the contents, the file list and the
 * extended attribute that marks a file as archived. They cover rolling by size, age and request,
 * reuse of a file after a restart, pruning, and the order and completeness of lines under load.
 * Messages sent through the hub are written asynchronously, so such tests flush or poll before
 * they look at the disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "dispatch/Clock.h"
#include "dispatch/Semaphore.h"
#include "logging/LHFileLogger.h"
#include "logging/LHLog.h"
#include "logging/LHLogFileFormatterDefault.h"
#include "logging/LHLogFileInfo.h"
#include "logging/LHLogFileManagerDefault.h"
#include "logging/tests/LoggingTestSupport.h"
#include "testkit/ScratchDirectory.h"

namespace {

// Creation times come from the kernel's coarse clock: waits until a file made now would get
// a later one than `path` has.
void awaitALaterCreationTime(const std::string& path) {
  // A fatal assertion in here ends only this helper, not the test that called it.
  const std::optional<ns::Date> made = LHLogFileInfo(path).creationDate();
  ASSERT_TRUE(made.has_value());
  const std::string probe = path + ".probe";
  ASSERT_TRUE(eventually([&] {
    { std::ofstream out(probe); }
    const std::optional<ns::Date> now = LHLogFileInfo(probe).creationDate();
    // Removed in every round because rewriting an existing file would keep its creation time. A
    // probe left behind would also count as a log file, since a name such as log-000001.txt.probe
    // fits the pattern.
    std::filesystem::remove(probe);
    return now && *now > *made;
  }));
}

// A file that is missing or cannot be opened reads as an empty string, so callers that poll simply
// see no match yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool archivedOnDisk(const std::string& path) {
  // With a size of 0 getxattr only reports the length of the value. The mark counts by its
  // presence, so a length of 0 is a yes and only -1 means it is absent. Asking the file system
  // directly keeps the check independent of LHLogFileInfo.
  return ::getxattr(path.c_str(), "user.loghub.log.archived", nullptr, 0) >= 0;
}

void makeArchivedFile(const std::string& path) {
  // The temporary stream closes at the end of this statement, so the file exists with its contents
  // before the attribute is set.
  std::ofstream(path) << "old\n";
  ASSERT_EQ(::setxattr(path.c_str(), "user.loghub.log.archived", "", 0, 0), 0);
}

// Hands a message to the logger on its queue, as the hub would, without registering it:
// through the logging queue first, so that it comes after the settings changed before.
void deliver(const std::shared_ptr<LHFileLogger>& logger, const std::string& text, int flag = LHLogFlagInfo) {
  auto message = std::make_shared<const LHLogMessage>(text, LHLogLevelDetail, flag, 0, __FILE__, __func__, __LINE__);
  // Both calls are synchronous: when deliver returns the logger has handled the message, and the
  // captured references stay valid throughout. It must not be called from either queue, as a sync
  // onto the queue one is running on cannot finish.
  LHLog::loggingQueue().sync([&] { logger->loggerQueue().sync([&] { logger->logMessage(message); }); });
}

// With the plain formatter a line is the text and a newline without a time stamp, which lets tests
// calculate file sizes and compare whole contents.
std::shared_ptr<LHFileLogger> plainLogger(const std::shared_ptr<LHLogFileManagerDefault>& manager) {
  auto logger = std::make_shared<LHFileLogger>(manager);
  logger->setLogFormatter(std::make_shared<PlainFormatter>());
  return logger;
}

class LHFileLoggerTest : public ::testing::Test {
protected:
  void SetUp() override { resetHub(); }
  void TearDown() override { resetHub(); }
  // Members are destroyed after TearDown, so the directory still exists while the hub is reset.
  testkit::ScratchDirectory temp;
};

TEST_F(LHFileLoggerTest, FirstMessageCreatesTheDirectoryAndAFile) {
  const std::string logs = temp / "deep/er/Logs";
  auto manager = std::make_shared<LHLogFileManagerDefault>(logs);
  auto logger = std::make_shared<LHFileLogger>(manager);
  LHLog::addLogger(logger);
  LHLogInfo(LHLogLevelDetail, 0, "Started HTTP Server on port %hu", 8888);
  // The expected contents show one newline for this line, not two: the logger adds one only where
  // the text lacks it.
  LHLogInfo(LHLogLevelDetail, 0, "ends with a newline\n");
  // An empty text still produces a line, made of the stamp, two spaces and the newline.
  LHLogInfo(LHLogLevelDetail, 0, "%@", std::string());
  LHLog::flushLog();

  auto names = manager->unsortedLogFileNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("log-[0-9A-F]{6}\\.txt"))) << names[0];
  const std::string content = readFile(logs + "/" + names[0]);
  const std::string stamp = "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{3}";
  EXPECT_TRUE(std::regex_match(content, std::regex(stamp + "  Started HTTP Server on port 8888\n" + stamp +
                                                   "  ends with a newline\n" + stamp + "  \n")))
      << content;
  EXPECT_FALSE(archivedOnDisk(logs + "/" + names[0]));
  EXPECT_EQ(logger->currentLogFile()->fileName(), names[0]);
}

// Checks, when each delivery returns, that the file already ends with the line of the
// message (or of the last message of the run) handed over.
class CheckingFileLogger : public LHFileLogger {
public:
  using LHFileLogger::LHFileLogger;
  void logMessage(const std::shared_ptr<const LHLogMessage>& message) override {
    // The base class has to write first. The file is then read back on the logger's queue, so a
    // line still held in a buffer is counted as missing.
    LHFileLogger::logMessage(message);
    check(*message);
  }
  void logMessages(std::span<const std::shared_ptr<const LHLogMessage>> messages) override {
    LHFileLogger::logMessages(messages);
    ++runs;
    // Needs a run with at least one message. Only the last line is compared, since the earlier
    // ones lie before it or in a file already rolled.
    check(*messages.back());
  }
  std::atomic<int> linesNotYetInTheFile{0};
  std::atomic<int> runs{0};

private:
  void check(const LHLogMessage& message) {
    const std::string content = readFile(currentLogFileInfo()->filePath());
    const std::string line = message.logMsg() + "\n";
    // The size is compared first because the subtraction is unsigned and would wrap around for a
    // file shorter than the line.
    if (content.size() < line.size() || content.compare(content.size() - line.size(), line.size(), line) != 0)
      ++linesNotYetInTheFile;
  }
};

TEST_F(LHFileLoggerTest, EachLineIsInTheFileBeforeTheLoggerTakesMoreWork) {
  auto manager = std::make_shared<LHLogFileManagerDefault>(temp.path());
  auto logger = std::make_shared<CheckingFileLogger>(manager);
  logger->setLogFormatter(std::make_shared<PlainFormatter>());
  LHLog::addLogger(logger);
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    LHLogInfo(LHLogLevelDetail, 0, "burst %d", i);
    expected += "burst " + std::to_string(i) + "\n";
  }
  // Info messages do not make the caller wait, so the file is polled until the whole burst is
  // there.
  EXPECT_TRUE(eventually([&] {
    auto paths = manager->sortedLogFilePaths();
    return paths.size() == 1 && readFile(paths[0]) == expected;
  }));
  EXPECT_EQ(logger->linesNotYetInTheFile.load(), 0);
  for (int i = 0; i < 200; ++i) LHLogInfo(LHLogLevelDetail, 0, "more %d", i);
  // Unlike the 200 messages before it, an error holds the caller until it is written, so the file
  // is read next without polling or a flush.
  LHLogError(LHLogLevelDetail, 0, "the caller waits for this one");
  const std::string content = readFile(manager->sortedLogFilePaths()[0]);
  // The text has 29 characters and the newline makes 30, so this compares exactly the last line.
  EXPECT_EQ(content.substr(content.size() - 30), "the caller waits for this one\n") << "written when the call returns";
}

TEST_F(LHFileLoggerTest, MessagesWaitingTogetherGoToTheFileInRuns) {
  auto manager = std::make_shared<LHLogFileManagerDefault>(temp.path());
  auto logger = std::make_shared<CheckingFileLogger>(manager);
  logger->setLogFormatter(std::make_shared<PlainFormatter>());
  // Each line below has 12 bytes, so the 167th brings the file to 2004 and rolls it. That line
  // falls inside the third run, messages 129 to 192, so the run's last line belongs to the second
  // file.
  logger->setMaximumFileSize(2000);  // rolls inside a run
  LHLog::addLogger(logger);
  // Lets the registration finish before the logger's queue is blocked.
  LHLog::flushLog();
  // The logger is held while the messages come in, so they wait for it together.
  dispatch::Semaphore hold(0);
  // Until the signal, nothing on this thread may wait for the logger: a flush or an error message
  // here would hang the test.
  logger->loggerQueue().async([&] { hold.wait(); });
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    LHLogInfo(LHLogLevelDetail, 0, "waiting %03d", i);
    // Pads to three digits like %03d above, which keeps the lines equally long and makes their
    // text order the same as their number order.
    expected += "waiting " + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i) + "\n";
  }
  hold.signal();
  std::vector<std::string> parts;
  ASSERT_TRUE(eventually([&] {
    // Started afresh in each round, because both the list of files and their contents can change
    // between polls. The total wanted is 300 * 12 = 3600 bytes.
    parts.clear();
    std::size_t size = 0;
    for (const auto& path : manager->sortedLogFilePaths()) {
      parts.push_back(readFile(path));
      size += parts.back().size();
    }
    return size == expected.size();
  }));
  // Rounds up to whole runs of at most 64 messages: 363 / 64 gives 5, four full runs and one of
  // 44.
  EXPECT_EQ(logger->runs.load(), (300 + 63) / 64);
  EXPECT_EQ(logger->linesNotYetInTheFile.load(), 0);
  // The numbered lines order the files; every file but the last stopped at the line that
  // reached the maximum.
  ASSERT_EQ(parts.size(), 2u);
  // Sorted by content and not by creation time, which could be equal for files made in quick
  // succession. One begins with "waiting 000", the other with "waiting 167".
  std::sort(parts.begin(), parts.end());
  EXPECT_GE(parts[0].size(), 2000u);
  // The file was below 2000 before its last line of 12 bytes, so it can end at 2011 at most.
  EXPECT_LT(parts[0].size(), 2000u + 13);
  EXPECT_EQ(parts[0] + parts[1], expected);
}

// Passes only texts that begin with "keep".
class KeepFormatter : public LHLogFormatter {
public:
  LHLogText formatLogMessage(const LHLogMessage& m) override {
    // The search starts and ends at position 0, so it tests for a prefix. A null text suppresses
    // the message: no line is written for it.
    return m.logMsg().rfind("keep", 0) == 0 ? m.logMsgText() : nullptr;
  }
};

TEST_F(LHFileLoggerTest, HeldBackLinesGoOutWhenTheBurstEndsWithSuppressedMessages) {
  auto manager = std::make_shared<LHLogFileManagerDefault>(temp.path());
  auto logger = std::make_shared<LHFileLogger>(manager);
  logger->setLogFormatter(std::make_shared<KeepFormatter>());
  LHLog::addLogger(logger);
  std::string expected;
  for (int i = 0; i < 1500; ++i) {
    LHLogInfo(LHLogLevelDetail, 0, "keep %d", i);
    expected += "keep " + std::to_string(i) + "\n";
  }
  // The burst ends with messages that write nothing, and no flush follows. Kept lines that waited
  // for a later written line to carry them out would stay missing and the poll would fail.
  for (int i = 0; i < 1500; ++i) LHLogInfo(LHLogLevelDetail, 0, "drop %d", i);
  EXPECT_TRUE(eventually([&] {
    auto paths = manager->sortedLogFilePaths();
    return paths.size() == 1 && readFile(paths[0]) == expected;
  }));
}

TEST_F(LHFileLoggerTest, DefaultFormatterLayout) {
  // Null file and function names are accepted here, as the layout uses only the time and the text.
  LHLogMessage message("text", LHLogLevelDetail, LHLogFlagInfo, 0, nullptr, nullptr, 0);
  auto line = LHLogFileFormatterDefault().formatLogMessage(message);
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_match(*line, std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{3}  text")));
  // The function passed in replaces the date text alone; the two spaces after it remain.
  auto custom = LHLogFileFormatterDefault([](const ns::Date&) { return std::string("D"); }).formatLogMessage(message);
  EXPECT_EQ(*custom, "D  text");
}

TEST_F(LHFileLoggerTest, RollsBySizeAfterTheMessageThatReachesTheMaximum) {
  auto manager = std::make_shared<LHLogFileManagerDefault>(temp.path());
  auto logger = plainLogger(manager);
  logger->setMaximumFileSize(20);
  EXPECT_EQ(logger->maximumFileSize(), 20u);
  deliver(logger, "123456789");  // 10 bytes
  deliver(logger, "abcdefghi");  // 20: reaches the maximum, still in the first file
  const auto first = manager->sortedLogFilePaths();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(archivedOnDisk(first[0]));
  EXPECT_EQ(readFile(first[0]), "123456789\nabcdefghi\n");
  deliver(logger, "next");
  auto paths = manager->sortedLogFilePaths();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[1], first[0]) << "newest first";
  EXPECT_EQ(readFile(paths[0]), "next\n");
  EXPECT_FALSE(archivedOnDisk(paths[0]));

  // Zero turns rolling by size off. Ten lines of 20 bytes after "next" make 205 bytes, far beyond
  // the earlier limit of 20, yet no third file appears.
  logger->setMaximumFileSize(0);
  for (int i = 0; i < 10; ++i) deliver(logger, "never rolls by size");
  EXPECT_EQ(manager->sortedLogFilePaths().size(), 2u);
}

TEST_F(LHFileLoggerTest, RollsByAgeOnTheProcessClock) {
  dispatch::Clock::ManualScope manual;
  auto manager = std::make_shared<LHLogFileManagerDefault>(temp.path());
  auto logger = plainLogger(manager);
  logger->setRollingFrequency(60);
  deliver(logger, "young");
  // Kept so that the path is still known after the logger has let go of the file.
  const auto file = logger->currentLogFile();
  ASSERT_TRUE(file);
  dispatch::Clock::advance(30.0);
  EXPECT_EQ(logger->currentLogFile(), file);
  // 30 + 31 = 61 seconds pass the limit of 60. The timer alone closes the file, and with no
  // message following there is no current file until the next delivery.
  dispatch::Clock::advance(31.0);
  EXPECT_EQ(logger->currentLogFile(), nullptr) << "the age timer rolled the file";
  EXPECT_TRUE(archivedOnDisk(file->filePath()));

  // File times come from the real clock, which the manual one has left behind by now; with
  // rolling by age off no timer is armed at all.
  logger->setRollingFrequency(0);
  deliver(logger, "in a new file");
  ASSERT_EQ(manager->sortedLogFilePaths().size(), 2u);
  EXPECT_EQ(readFile(manager->sortedLogFilePaths()[0]), "in a new file\n");
  EXPECT_EQ(logger->rollingFrequency(), 0.0);
  dispatch::Clock::advance(365.0 * 86400);
  EXPECT_NE(logger->currentLogFile(), nullptr) << "no rolling by age";
}

TEST_F(LHFileLoggerTest, ExplicitRollAndUnregisteringArchive) {
  auto manager = std::make_shared<LHLogFileManagerDefault>(temp.path());
  auto logger = plainLogger(manager);
  LHLog::addLogger(logger);
  LHLogInfo(LHLogLevelDetail, 0, "one");
  // Takes its place between the two messages, so "one" stays in the old file and "two" opens a new
  // one.
  logger->rollLogFile();
  LHLogInfo(LHLogLevelDetail, 0, "two");
  LHLog::flushLog();
  auto paths = manager->sortedLogFilePaths();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_TRUE(archivedOnDisk(paths[1]));
  EXPECT_FALSE(archivedOnDisk(paths[0]));
  // Unregistering archives the current file, unlike merely destroying the logger, which leaves it
  // open for reuse after a restart.
  LHLog::removeLogger(logger);
  LHLog::flushLog();
  EXPECT_TRUE(eventually([&] { return archivedOnDisk(paths[0]); }));
  EXPECT_EQ(readFile(paths[0]), "two\n");
}

TEST_F(LHFileLoggerTest, RestartReusesTheNewestUnarchivedFile) {
  auto manager = std::make_shared<LHLogFileManagerDefault>(temp.path());
  {
    auto before = plainLogger(manager);
    // The logger goes away at the end of this block without archiving, so the next one must find
    // the file by its missing mark and append to it, not truncate it.
    deliver(before, "before restart");
  }  // the process ends without unregistering
  auto after = plainLogger(manager);
  deliver(after, "after restart");
  auto paths = manager->sortedLogFilePaths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(readFile(paths[0]), "before restart\nafter restart\n");
}

TEST_F(LHFileLoggerTest, RestartArchivesAFileThatIsTooBigOrTooOld) {
  dispatch::Clock::ManualScope manual;
  // Each case turns off the other rule or keeps it out of reach. The size case has to run first:
  // the clock stays advanced after the age case, so a later file would count as too old whatever
  // its size.
  struct Case {
    const char* name;
    std::uint64_t maximumFileSize;
    double advance;
  } cases[] = {{"too big", 10, 0}, {"too old", 0, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScratchDirectory dir;
    auto manager = std::make_shared<LHLogFileManagerDefault>(dir.path());
    {
      auto before = plainLogger(manager);
      // Keeps the first logger from rolling the file itself; its 11 bytes must be found too big by
      // the second logger, whose limit is 10.
      before->setMaximumFileSize(0);
      deliver(before, "0123456789");
    }
    dispatch::Clock::advance(c.advance);
    auto after = plainLogger(manager);
    after->setMaximumFileSize(c.maximumFileSize);
    after->setRollingFrequency(60);
    deliver(after, "fresh");
    auto paths = manager->sortedLogFilePaths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_TRUE(archivedOnDisk(paths[1]));
    EXPECT_EQ(readFile(paths[1]), "0123456789\n");
    EXPECT_EQ(readFile(paths[0]), "fresh\n");
  }
}

TEST_F(LHFileLoggerTest, PrunesArchivedFilesBeyondTheMaximum) {
  auto manager = std::make_shared<LHLogFileManagerDefault>(temp.path());
  std::vector<std::string> old;
  for (int i = 0; i < 7; ++i) {
    old.push_back(temp / ("log-00000" + std::to_string(i) + ".txt"));
    makeArchivedFile(old.back());
    // Pruning goes by creation time, so the files need distinct ones in the order of their
    // numbers.
    awaitALaterCreationTime(old.back());
  }
  std::ofstream(temp / "notes.txt") << "not a log";
  std::ofstream(temp / "log-3f2a9c.txt") << "lower case: not a log";

  auto logger = plainLogger(manager);
  deliver(logger, "current");  // creating the new file prunes
  auto names = manager->sortedLogFileNames();
  // The default keeps five archived files. The current one is not counted among them, so six
  // remain and the two oldest, 000000 and 000001, are gone.
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(readFile(temp / names[0]), "current\n");
  EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()),
            (std::vector<std::string>{"log-000006.txt", "log-000005.txt", "log-000004.txt", "log-000003.txt",
                                      "log-000002.txt"}));
  EXPECT_TRUE(std::filesystem::exists(temp / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(temp / "log-3f2a9c.txt"));

  manager->setMaximumNumberOfLogFiles(2);
  LHLog::flushLog();  // the pruning runs on the logging queue
  // Two archived files and the current one.
  EXPECT_EQ(manager->sortedLogFileNames().size(), 3u);

  manager->setMaximumNumberOfLogFiles(0);
  // Each round archives the current file and starts another, adding one: 3 + 4 = 7 with pruning
  // off.
  for (int i = 0; i < 4; ++i) {
    logger->rollLogFile();
    deliver(logger, "more");
  }
  LHLog::flushLog();
  EXPECT_EQ(manager->sortedLogFileNames().size(), 7u) << "no limit";
}

TEST(LHLogFileManagerDefaultTest, WhatCountsAsALogFile) {
  // The directory need not exist, because isLogFile judges the name alone.
  LHLogFileManagerDefault manager(std::string("/nonexistent"));
  // A log file name is "log-" and six hexadecimal digits in upper case, followed by nothing or by
  // a dot and any ending.
  struct Case {
    const char* name;
    bool isLogFile;
  } cases[] = {
      {"log-3F2A9C.txt", true},          {"log-3F2A9C", true},       {"log-000000.whatever", true},
      {"log-3f2a9c.txt", false},         {"log-XYZ123.txt", false},  {"log-3F2A9", false},
      {"Log-3F2A9C.txt", false},         {"xlog-3F2A9C.txt", false}, {"", false},
      {"log-3F2A9C.archived.txt", true},
  };
  for (const auto& c : cases) EXPECT_EQ(manager.isLogFile(c.name), c.isLogFile) << c.name;
  EXPECT_TRUE(std::regex_match(manager.generateShortUUID(), std::regex("[0-9A-F]{6}")));
}

TEST(LHLogFileManagerDefaultTest, DefaultDirectoryIsLogsInTheCaches) {
  const std::string directory = LHLogFileManagerDefault::defaultLogsDirectory();
  // The suffix has 20 characters. Asking for more than that requires something in front of it and
  // keeps the subtraction from wrapping.
  EXPECT_TRUE(directory.size() > 20 && directory.compare(directory.size() - 20, 20, "/Library/Caches/Logs") == 0)
      << directory;
}

TEST(LHLogFileManagerDefaultTest, UnusableDirectoryLosesMessagesButNotTheLogger) {
  testkit::ScratchDirectory temp;
  // A regular file in the middle of the path makes creating the directory fail whatever the user's
  // permissions are.
  std::ofstream(temp / "blocker") << "a file where the directory should be";
  auto manager = std::make_shared<LHLogFileManagerDefault>(temp / "blocker/Logs");
  auto logger = plainLogger(manager);
  deliver(logger, "lost");
  EXPECT_EQ(logger->currentLogFile(), nullptr);
  EXPECT_TRUE(manager->unsortedLogFileNames().empty());
}

TEST(LHLogFileInfoTest, ArchivedMarkAndRename) {
  testkit::ScratchDirectory temp;
  const std::string path = temp / "log-ABCDEF.txt";
  std::ofstream(path) << "12345";
  auto info = LHLogFileInfo::logFileWithPath(path);
  EXPECT_EQ(info->fileName(), "log-ABCDEF.txt");
  EXPECT_EQ(info->fileSize(), 5u);
  EXPECT_FALSE(info->isArchived());
  info->setIsArchived(true);
  EXPECT_TRUE(info->isArchived());
  EXPECT_TRUE(archivedOnDisk(path));
  info->setIsArchived(false);
  info->setIsArchived(false);  // removing a missing mark is quiet
  EXPECT_FALSE(info->isArchived());

  ASSERT_TRUE(info->creationDate().has_value());
  // Only closeness to zero matters, so the sign is ignored and a minute is allowed.
  EXPECT_LE(std::abs(info->age()), 60.0);
  ASSERT_TRUE(info->modificationDate().has_value());

  info->renameFile("log-ABCDEF.txt");  // the same name: nothing happens
  EXPECT_EQ(info->filePath(), path);
  // The object follows the file: its path changes with the rename, so later queries on it reach
  // the new name.
  info->renameFile("log-123456.txt");
  EXPECT_EQ(info->filePath(), temp / "log-123456.txt");
  EXPECT_EQ(info->fileName(), "log-123456.txt");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(readFile(info->filePath()), "12345");
  // Two separate objects are equal when they stand for the same file.
  EXPECT_TRUE(info->isEqual(LHLogFileInfo(temp / "log-123456.txt")));
  EXPECT_NE(info->description().find("log-123456.txt"), std::string::npos);
}

TEST(LHLogFileInfoTest, OrdersNewestFirst) {
  testkit::ScratchDirectory temp;
  std::ofstream(temp / "log-000001.txt") << "older";
  awaitALaterCreationTime(temp / "log-000001.txt");
  std::ofstream(temp / "log-000002.txt") << "newer";
  LHLogFileInfo older(temp / "log-000001.txt");
  LHLogFileInfo newer(temp / "log-000002.txt");
  // The result is that of a sort with the newest first: -1 puts the newer file ahead, and a file
  // compared with itself gives 0.
  EXPECT_EQ(newer.reverseCompareByCreationDate(older), -1);
  EXPECT_EQ(older.reverseCompareByCreationDate(newer), 1);
  EXPECT_EQ(older.reverseCompareByCreationDate(older), 0);
  EXPECT_EQ(newer.reverseCompareByModificationDate(older), -1);
}

TEST(LHLogFileInfoTest, MissingFile) {
  testkit::ScratchDirectory temp;
  // A missing file is not an error: each query gives a neutral value, such as size 0, no date, age
  // 0 or not archived.
  LHLogFileInfo info(temp / "log-FFFFFF.txt");
  EXPECT_TRUE(info.fileAttributes().isNull());
  EXPECT_EQ(info.fileSize(), 0u);
  EXPECT_EQ(info.creationDate(), std::nullopt);
  EXPECT_EQ(info.age(), 0.0);
  EXPECT_FALSE(info.isArchived());
}

class LHFileLoggerConcurrency : public LHFileLoggerTest {};

TEST_F(LHFileLoggerConcurrency, ManyProducersRollingFilesLoseNothing) {
  auto manager = std::make_shared<LHLogFileManagerDefault>(temp.path());
  // Pruning has to be off, or rolled files would be deleted and their lines would look lost.
  manager->setMaximumNumberOfLogFiles(0);
  auto logger = plainLogger(manager);
  // The 3000 lines make 17340 bytes. A full file ends at 4101 at most, so four cannot hold them
  // and more than three files are certain.
  logger->setMaximumFileSize(4096);
  LHLog::addLogger(logger);
  constexpr int kThreads = 6;
  constexpr int kPerThread = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) LHLogInfo(LHLogLevelDetail, 0, "%d:%d", t, i);
    });
  }
  for (auto& p : producers) p.join();
  LHLog::flushLog();

  // Holds the number expected next from each producer. Lines of different threads may mix freely,
  // but those of one thread must come in order without gaps or repeats, also across files.
  std::vector<int> next(kThreads, 0);
  auto paths = manager->sortedLogFilePaths();
  EXPECT_GT(paths.size(), 3u);
  std::size_t lines = 0;
  // The manager lists the newest first, so the files are walked backwards; in any other order the
  // numbers would appear to jump.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {  // oldest first
    std::istringstream in(readFile(*it));
    std::string line;
    while (std::getline(in, line)) {
      int t = 0, i = 0;
      // Fatal on failure, because t is used as an index right after and must have been read from
      // the line.
      ASSERT_EQ(std::sscanf(line.c_str(), "%d:%d", &t, &i), 2) << line;
      ASSERT_EQ(i, next[t]);
      ++next[t];
      ++lines;
    }
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
