/*
 * Checks the log line that each kind of failure in the file responses leaves. The fixture attaches
 * a LogRecorder for the length of a test. Each case provokes one failure through its run function,
 * and the loop then compares the flag, context and text of the one new line with what is expected.
 * Failures while reading go through drive(), which reads once and waits for the abort.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ResponseTestSupport.h"
#include "httpserver/responses/HTTPAsyncFileResponse.h"
#include "httpserver/responses/HTTPFileResponse.h"
#include "logging/LHLog.h"
#include "ns/PathUtils.h"
#include "testkit/LogRecorder.h"

namespace {

using responsetest::eventually;
using responsetest::patternBytes;
using responsetest::ScratchDir;
using responsetest::TestConnection;

using Line = testkit::LogRecorder::Line;

class ResponseLogging : public ::testing::Test {
protected:
  void SetUp() override { LHLog::addLogger(logger_); }
  void TearDown() override {
    // Warnings are logged asynchronously: flushing before the removal lets those still on their
    // way reach this recorder.
    LHLog::flushLog();
    LHLog::removeLogger(logger_);
    LHLog::flushLog();
  }
  std::vector<Line> logged() { return logger_->lines(); }
  std::shared_ptr<testkit::LogRecorder> logger_ = std::make_shared<testkit::LogRecorder>();
};

TEST_F(ResponseLogging, FailuresAreLoggedForTheServer) {
  ScratchDir dir;
  const std::string missing = dir.path("missing.html");
  const std::string directory = dir.path("sub");
  std::filesystem::create_directory(directory);
  const std::string canonicalDir = std::filesystem::canonical(directory).string();
  // Some cases name a file that is gone by the time its line is compared, and a missing file
  // cannot be resolved. Their expected paths are therefore built from the resolved folder and the
  // plain name.
  const std::string canonicalRoot = std::filesystem::canonical(dir.path("")).string();

  struct Case {
    const char* name;
    std::function<void()> run;
    int flag;
    std::string prefix;  // the response's address follows some prefixes
    std::string suffix;
  };
  auto connection = std::make_shared<TestConnection>(1000);
  // Its descriptor turned into a directory's after creation: reading it fails.
  const std::string readable = std::filesystem::canonical(dir.file("readable.html", "abc")).string();
  // Takes a response that already has its file open, turns the descriptor and passes the response
  // on, so that it can be wrapped around a create call.
  auto unreadable = [&readable](std::shared_ptr<HTTPResponse> response) {
    EXPECT_EQ(responsetest::makeDescriptorsUnreadable(readable), 1);
    return response;
  };
  auto drive = [connection](std::shared_ptr<HTTPResponse> response) {
    ASSERT_TRUE(response);
    // One connection serves all the cases and its count keeps growing, so an abort shows as a rise
    // and not as a fixed number.
    int aborts = connection->abortNotices();
    response->readDataOfLength(1000);
    ASSERT_TRUE(eventually([&] { return connection->abortNotices() > aborts; }));
    response->connectionDidClose();
  };
  // Error 21 is EISDIR, the answer to reading a directory's descriptor. The synchronous form logs
  // the resolved path and the asynchronous one the path it was given, hence canonicalDir in one
  // case and directory in the other.
  const std::vector<Case> cases = {
      {"nil path", [&] { HTTPFileResponse::create("", connection); }, LHLogFlagWarn,
       "HTTPFileResponse: Init failed - Nil filePath", ""},
      {"missing file", [&] { HTTPFileResponse::create(missing, connection); }, LHLogFlagWarn,
       "HTTPFileResponse: Init failed - Unable to open file. filePath: " + ns::path::resolvingSymlinksInPath(missing),
       ""},
      {"missing file, asynchronous", [&] { HTTPAsyncFileResponse::create(missing, connection); }, LHLogFlagWarn,
       "HTTPAsyncFileResponse: Init failed - Unable to open file. filePath: " + missing, ""},
      {"not a regular file", [&] { HTTPFileResponse::create(directory, connection); }, LHLogFlagWarn,
       "HTTPFileResponse: Init failed - Unable to open file. filePath: " + canonicalDir, ""},
      {"not a regular file, asynchronous", [&] { HTTPAsyncFileResponse::create(directory, connection); }, LHLogFlagWarn,
       "HTTPAsyncFileResponse: Init failed - Unable to open file. filePath: " + directory, ""},
      {"read error", [&] { drive(unreadable(HTTPFileResponse::create(readable, connection))); }, LHLogFlagError,
       "HTTPFileResponse: Error(21) reading file(" + readable + ")", ""},
      {"read error, asynchronous", [&] { drive(unreadable(HTTPAsyncFileResponse::create(readable, connection))); },
       LHLogFlagError, "HTTPAsyncFileResponse: Error(21) reading file(" + readable + ")", ""},
      {"open fails",
       [&] {
         // Only a response made from what the caller knew of the file opens it later.
         std::string path = dir.file("gone.html", "abc");
         struct stat st {};
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         auto response = HTTPFileResponse::createResolved(std::filesystem::canonical(path).string(),
                                                          HTTPOpenFileCache::identityOf(st), connection);
         // Removed after the response is made and before its first read, so the open inside that
         // read fails.
         std::filesystem::remove(path);
         drive(response);
       },
       LHLogFlagError, "HTTPFileResponse[0x", "]: Unable to open file. filePath: " + canonicalRoot + "/gone.html"},
      {"end of file early",
       [&] {
         std::string path = dir.file("short.html", patternBytes(5000));
         auto response = HTTPFileResponse::create(path, connection);
         // The response was made for 5000 bytes, so the first read meets the end of the file at
         // once and counts as an error.
         ASSERT_EQ(::truncate(path.c_str(), 0), 0);
         drive(response);
       },
       LHLogFlagError, "HTTPFileResponse: Read EOF on file(" + canonicalRoot + "/short.html)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder still holds the lines of earlier cases; only what is added from here on belongs
    // to this one.
    std::size_t before = logged().size();
    c.run();
    auto lines = logged();
    ASSERT_EQ(lines.size(), before + 1);
    const Line& line = lines.back();
    EXPECT_EQ(line.flag, c.flag);
    EXPECT_EQ(line.context, 80);
    // Searching backwards from position 0 can match only at the start of the text, so this tests
    // for the prefix.
    EXPECT_EQ(line.text.rfind(c.prefix, 0), 0u) << line.text;
    if (!c.suffix.empty()) {
      // Without this check, a line shorter than the suffix would make the subtraction below wrap
      // around and substr throw.
      ASSERT_GE(line.text.size(), c.suffix.size());
      EXPECT_EQ(line.text.substr(line.text.size() - c.suffix.size()), c.suffix) << line.text;
    } else {
      // With no suffix given, the prefix is the whole line, so extra text behind it fails too.
      EXPECT_EQ(line.text, c.prefix);
    }
  }
}

}  // namespace
