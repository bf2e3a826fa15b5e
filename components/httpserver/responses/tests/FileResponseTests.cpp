/*
 * Checks the responses that serve a file as it stands, in their synchronous and asynchronous
 * forms. kinds() supplies a factory for each, so that most tests run the same steps on both. A
 * test either gives the response to a TestConnection, which pulls the body until it ends or
 * aborts, or pulls single pieces through readPiece(), which hides whether the bytes come at once
 * or after an announcement. Further tests cover the asynchronous form alone: when its descriptor
 * is closed, what happens after the connection closes, and many transfers on one queue.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ResponseTestSupport.h"
#include "httpserver/responses/HTTPAsyncFileResponse.h"
#include "httpserver/responses/HTTPFileResponse.h"

namespace {

using responsetest::eventually;
using responsetest::patternBytes;
using responsetest::ScratchDir;
using responsetest::TestConnection;

using Factory =
    std::function<std::shared_ptr<HTTPResponse>(const std::string&, const std::shared_ptr<HTTPResponseOwner>&)>;

// A form of file response under test; the name goes into the failure messages, as the tests loop
// over the forms.
struct Kind {
  const char* name;
  Factory make;
};

// The lambdas turn each class's own pointer into the base pointer that Factory returns. A failed
// create stays null through the conversion, which the creation test relies on.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"synchronous",
       [](const std::string& p, const std::shared_ptr<HTTPResponseOwner>& c) {
         return std::shared_ptr<HTTPResponse>(HTTPFileResponse::create(p, c));
       }},
      {"asynchronous",
       [](const std::string& p, const std::shared_ptr<HTTPResponseOwner>& c) {
         return std::shared_ptr<HTTPResponse>(HTTPAsyncFileResponse::create(p, c));
       }},
  };
  return all;
}

// One piece read by hand, waiting for the announcement when the response reads asynchronously.
ns::Data readPiece(HTTPResponse& response, TestConnection& connection, std::size_t length) {
  // Both counts are taken before the read: an asynchronous response may announce its bytes before
  // the call returns, and a count taken afterwards would already include that announcement and
  // wait for another.
  int seen = connection.announcements();
  int aborts = connection.abortNotices();
  ns::Data piece = response.readDataOfLength(length);
  if (!piece.empty()) return piece;
  // An abort ends the wait too, so a failing read gives an empty piece at once instead of a
  // timeout.
  if (!eventually([&] { return connection.announcements() > seen || connection.abortNotices() > aborts; })) {
    ADD_FAILURE() << "no announcement";
    return {};
  }
  // The second call collects the announced bytes; after an abort it gives nothing.
  return response.readDataOfLength(length);
}

TEST(FileResponses, MillionByteFileGoesOutInQuarterMebibytePieces) {
  ScratchDir dir;
  const std::string contents = patternBytes(1000000);
  const std::string path = dir.file("big.bin", contents);
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    auto connection = std::make_shared<TestConnection>(262144);
    auto response = kind.make(path, connection);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->contentLength(), 1000000u);
    EXPECT_FALSE(response->isDone());
    connection->send(response);
    ASSERT_TRUE(connection->wait());
    EXPECT_FALSE(connection->aborted());
    // Three full pieces make 786,432 bytes, which leaves 213,568 for the last one.
    EXPECT_EQ(connection->pieces(), (std::vector<std::size_t>{262144, 262144, 262144, 213568}));
    EXPECT_TRUE(connection->body() == contents);
    EXPECT_TRUE(response->isDone());
    EXPECT_EQ(response->offset(), 1000000u);
  }
}

TEST(FileResponses, OffsetMovesTheNextRead) {
  ScratchDir dir;
  const std::string contents = patternBytes(2000);
  const std::string path = dir.file("f.bin", contents);
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    auto connection = std::make_shared<TestConnection>(100);
    auto response = kind.make(path, connection);
    ASSERT_TRUE(response);
    response->setOffset(500);
    EXPECT_EQ(response->offset(), 500u);
    ns::Data piece = readPiece(*response, *connection, 100);
    EXPECT_EQ(piece.toString(), contents.substr(500, 100));
    // The offset advances by the bytes handed out: 500 + 100.
    EXPECT_EQ(response->offset(), 600u);
    // Back to an earlier range, as a multi-range reply does.
    response->setOffset(10);
    // Whatever the response may hold from beyond offset 600 must not turn up here: the bytes have
    // to come from the new position.
    EXPECT_EQ(readPiece(*response, *connection, 5).toString(), contents.substr(10, 5));
    response->setOffset(1995);
    // Only five of the 2000 bytes are left at 1995. A request for 100 gets those five, and
    // reaching the end this way is a normal finish, not an abort.
    EXPECT_EQ(readPiece(*response, *connection, 100).toString(), contents.substr(1995));
    EXPECT_TRUE(response->isDone());
    EXPECT_EQ(connection->abortNotices(), 0);
    // The pieces were pulled by hand, without send(), so the test gives the closing notice itself.
    response->connectionDidClose();
  }
}

TEST(FileResponses, EmptyFileIsDoneWithoutReading) {
  ScratchDir dir;
  const std::string path = dir.file("empty", "");
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    auto connection = std::make_shared<TestConnection>(262144);
    auto response = kind.make(path, connection);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->contentLength(), 0u);
    // With a length of 0 there is nothing left to send from the start, so a connection that looks
    // at isDone() first need not ask for data.
    EXPECT_TRUE(response->isDone());
    // Asked anyway, there is nothing to hand out and nothing goes wrong.
    EXPECT_TRUE(response->readDataOfLength(262144).empty());
    connection->send(response);
    ASSERT_TRUE(connection->wait());
    EXPECT_TRUE(connection->body().empty());
    EXPECT_EQ(connection->abortNotices(), 0);
  }
}

// Only a regular file is served: anything else at the path (through links too) is taken as
// a file that cannot be opened, and opening a FIFO with no writer does not wait for one.
TEST(FileResponses, CreationFailsWithoutARegularFile) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path("sub"));
  std::filesystem::create_symlink(dir.path("nowhere"), dir.path("dangling"));
  std::filesystem::create_symlink(dir.path("fifo"), dir.path("link-to-fifo"));
  std::filesystem::create_symlink(dir.path("sub"), dir.path("link-to-sub"));
  std::filesystem::create_symlink("/dev/null", dir.path("link-to-device"));
  // These are paths with nothing to open (the empty path, missing names, the dangling link), a
  // FIFO, a directory with and without a trailing slash, and a device. Each of the last three also
  // stands behind a link, so a check of the link alone would not do.
  const std::string paths[] = {
      "",
      "/nonexistent/dir/file.html",
      dir.path("missing.html"),
      dir.path("dangling"),
      dir.path("fifo"),
      dir.path("sub"),
      dir.path("sub/"),
      "/dev/null",
      dir.path("link-to-fifo"),
      dir.path("link-to-sub"),
      dir.path("link-to-device"),
  };
  auto connection = std::make_shared<TestConnection>(1);
  for (const auto& kind : kinds()) {
    for (const std::string& path : paths) {
      EXPECT_EQ(kind.make(path, connection), nullptr) << kind.name << " \"" << path << "\"";
    }
  }
  // Null is the only sign of a refusal: the connection is not told of an abort for a response that
  // never came to be.
  EXPECT_EQ(connection->abortNotices(), 0);
}

TEST(FileResponses, SymbolicLinksServeTheirTarget) {
  ScratchDir dir;
  const std::string contents = patternBytes(5000);
  const std::string target = dir.file("target.bin", contents);
  const std::string link = dir.path("link.bin");
  std::filesystem::create_symlink(target, link);
  // The scratch folder's own path may lead through a link as well, so the expected path is
  // resolved as a whole.
  const std::string realTarget = std::filesystem::canonical(target).string();

  auto connection = std::make_shared<TestConnection>(4096);
  auto sync = HTTPFileResponse::create(link, connection);
  ASSERT_TRUE(sync);
  // The synchronous form reports the resolved path.
  EXPECT_EQ(sync->filePath(), realTarget);
  EXPECT_EQ(sync->contentLength(), 5000u);
  connection->send(sync);
  ASSERT_TRUE(connection->wait());
  EXPECT_TRUE(connection->body() == contents);

  auto asyncConnection = std::make_shared<TestConnection>(4096);
  auto async = HTTPAsyncFileResponse::create(link, asyncConnection);
  ASSERT_TRUE(async);
  // The asynchronous form reports the path it was given, link and all, so the two forms can name
  // the same file differently.
  EXPECT_EQ(async->filePath(), link);
  EXPECT_EQ(async->contentLength(), 5000u) << "the size is the target's, not the link's";
  asyncConnection->send(async);
  ASSERT_TRUE(asyncConnection->wait());
  EXPECT_FALSE(asyncConnection->aborted());
  EXPECT_TRUE(asyncConnection->body() == contents);
}

TEST(FileResponses, FileTruncatedWhileServedAbortsAfterWhatWasThere) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    ScratchDir dir;
    const std::string contents = patternBytes(1000000);
    const std::string path = dir.file("shrinking.bin", contents);
    auto connection = std::make_shared<TestConnection>(262144);
    auto response = kind.make(path, connection);
    ASSERT_TRUE(response);
    // The first piece takes 262,144 bytes before the file is cut to 300,000. The next one can
    // bring only the 37,856 bytes that remain, and the read after it meets the end of the file too
    // early and aborts.
    std::string body = readPiece(*response, *connection, 262144).toString();
    ASSERT_EQ(body.size(), 262144u);
    ASSERT_EQ(::truncate(path.c_str(), 300000), 0);
    // The loop ends at the first abort notice; the limit of ten rounds keeps a response that never
    // aborts from looping forever.
    for (int i = 0; i < 10 && connection->abortNotices() == 0; ++i) {
      body += readPiece(*response, *connection, 262144).toString();
    }
    EXPECT_EQ(connection->abortNotices(), 1);
    EXPECT_TRUE(body == contents.substr(0, 300000));
    // The body stopped at 300,000 of the 1,000,000 bytes told, so an aborted response must not
    // pass for a complete one.
    EXPECT_FALSE(response->isDone());
    // Nothing more is read after an abort.
    EXPECT_TRUE(response->readDataOfLength(262144).empty());
    // Offset 0 has bytes in the file even now, so an empty answer here shows that the abort is
    // final and not just another end of file.
    response->setOffset(0);
    EXPECT_TRUE(response->readDataOfLength(262144).empty());
    EXPECT_EQ(connection->abortNotices(), 1);
    response->connectionDidClose();
  }
}

// A read that fails (here the descriptor turned into a directory's, as a failing disk would
// answer) aborts the response before any byte of the body goes out.
TEST(FileResponses, UnreadableFileAbortsAtFirstUse) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    ScratchDir dir;
    const std::string path = std::filesystem::canonical(dir.file("f.bin", patternBytes(5000))).string();
    auto connection = std::make_shared<TestConnection>(262144);
    auto response = kind.make(path, connection);
    ASSERT_TRUE(response);
    // The response already holds the file open, so its descriptor can be turned before the first
    // read. A result other than 1 would mean that the failure expected below was not set up.
    ASSERT_EQ(responsetest::makeDescriptorsUnreadable(path), 1);
    connection->send(response);
    ASSERT_TRUE(connection->wait());
    EXPECT_TRUE(connection->aborted());
    EXPECT_TRUE(connection->body().empty());
    EXPECT_EQ(connection->abortNotices(), 1);
  }
}

// The file is opened when the response is made: whatever another program does under its
// path afterwards, the length told and the bytes served are those of that one file, and a
// file that shrinks under the open descriptor ends the response after what it still had.
TEST(FileResponses, AFileReplacedAfterCreationIsServedAsItWasThen) {
  const std::string original = patternBytes(300000);
  struct Case {
    const char* name;
    std::function<void(const ScratchDir&, const std::string&)> change;
    std::string expectedBody;
    bool aborts;
  };
  // Writes the new bytes under another name and renames that file over the path. The path then
  // names a new file, while the old one lives on behind the open descriptor; writing to the path
  // directly would change the very file being served. The bytes are captured by value because the
  // returned lambda outlives this call.
  auto replaceWith = [](std::string bytes) {
    return [bytes](const ScratchDir& d, const std::string& path) {
      std::filesystem::rename(d.file("new.bin", bytes), path);
    };
  };
  // The first four cases change only what the path names, so the original goes out whole. The last
  // one changes the file behind the descriptor: with pieces of 65,536 bytes, one full piece and
  // 34,464 more bytes go out, then the response aborts.
  const std::vector<Case> cases = {
      {"replaced by a longer file", replaceWith(std::string(500000, 'L')), original, false},
      {"replaced by a shorter file", replaceWith(std::string(1000, 's')), original, false},
      {"removed", [](const ScratchDir&, const std::string& p) { std::filesystem::remove(p); }, original, false},
      {"replaced by a link to another file",
       [](const ScratchDir& d, const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_symlink(d.file("other.bin", std::string(2000, 'o')), p);
       },
       original, false},
      {"truncated in place",
       [](const ScratchDir&, const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 100000), 0); },
       original.substr(0, 100000), true},
  };
  for (const auto& kind : kinds()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      // Each run gets a folder of its own, as the changes leave renamed, removed or linked files
      // behind.
      ScratchDir dir;
      const std::string path = dir.file("served.bin", original);
      auto connection = std::make_shared<TestConnection>(65536);
      auto response = kind.make(path, connection);
      ASSERT_TRUE(response);
      c.change(dir, path);
      // The length stays 300,000 even when the file has been truncated: it was fixed when the
      // response was made.
      EXPECT_EQ(response->contentLength(), original.size());
      connection->send(response);
      ASSERT_TRUE(connection->wait());
      EXPECT_EQ(connection->aborted(), c.aborts);
      EXPECT_EQ(connection->abortNotices(), c.aborts ? 1 : 0);
      // The sizes are compared on their own because they print two readable numbers on failure,
      // which the comparison of the bodies does not.
      EXPECT_EQ(connection->body().size(), c.expectedBody.size());
      EXPECT_TRUE(connection->body() == c.expectedBody);
      EXPECT_EQ(response->isDone(), !c.aborts);
      response->connectionDidClose();
    }
  }
}

TEST(AsyncFileResponse, DescriptorIsClosedWhenTheConnectionIsDoneOrTheResponseReleased) {
  ScratchDir dir;
  const std::string path = std::filesystem::canonical(dir.file("f.bin", patternBytes(100000))).string();
  {
    auto connection = std::make_shared<TestConnection>(65536);
    auto response = HTTPAsyncFileResponse::create(path, connection);
    // A weak pointer tells when the response is gone without keeping it alive.
    std::weak_ptr<HTTPAsyncFileResponse> watch = response;
    connection->send(response);
    ASSERT_TRUE(connection->wait());
    // Polled, because the descriptor may be closed a moment after wait() returns.
    EXPECT_TRUE(eventually([&] { return responsetest::openDescriptorsOf(path) == 0; }));
    response.reset();
    // The connection was given the response too, so both pointers have to go before anything else
    // that holds it can show up.
    connection.reset();
    EXPECT_TRUE(eventually([&] { return watch.expired(); })) << "the read source must not keep the response";
  }
  {
    // Released half-way, without connectionDidClose.
    auto connection = std::make_shared<TestConnection>(1000);
    auto response = HTTPAsyncFileResponse::create(path, connection);
    ASSERT_EQ(readPiece(*response, *connection, 1000).length(), 1000u);
    // Shows that the file is open at this point; without it, the count of zero below could also
    // come from a file that was never opened.
    EXPECT_GE(responsetest::openDescriptorsOf(path), 1);
    std::weak_ptr<HTTPAsyncFileResponse> watch = response;
    response.reset();
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
    EXPECT_TRUE(eventually([&] { return responsetest::openDescriptorsOf(path) == 0; }));
  }
}

TEST(AsyncFileResponse, ReadsNothingAfterTheConnectionClosed) {
  ScratchDir dir;
  const std::string path = dir.file("f.bin", patternBytes(10000));
  auto connection = std::make_shared<TestConnection>(1000);
  auto response = HTTPAsyncFileResponse::create(path, connection);
  ASSERT_EQ(readPiece(*response, *connection, 1000).length(), 1000u);
  response->connectionDidClose();
  int seen = connection->announcements();
  EXPECT_TRUE(response->readDataOfLength(1000).empty());
  // Moving the offset starts no new read either: once the connection has closed, the response
  // stays silent, with neither an announcement nor an abort.
  response->setOffset(0);
  EXPECT_TRUE(response->readDataOfLength(1000).empty());
  EXPECT_EQ(connection->announcements(), seen);
  EXPECT_EQ(connection->abortNotices(), 0);
}

TEST(AsyncFileResponseConcurrency, ManyResponsesShareOneConnectionQueue) {
  ScratchDir dir;
  // All 16 connections work on this one serial queue, so a response that blocked it while waiting
  // for its own bytes would hold up the others.
  dispatch::Queue connectionQueue = dispatch::Queue::serial("HTTPConnection");
  struct Transfer {
    std::string contents;
    std::shared_ptr<TestConnection> connection;
  };
  std::vector<Transfer> transfers;
  for (int i = 0; i < 16; ++i) {
    // Every file has another length, from 50,000 to 401,840 bytes, so bytes that went to the wrong
    // transfer would show.
    std::string contents = patternBytes(50000 + static_cast<std::size_t>(i) * 23456);
    std::string path = dir.file("f" + std::to_string(i), contents);
    // Odd transfers take 65,536 bytes at a time, even ones between 1000 and 2358, so large and
    // small reads mix on the queue.
    std::size_t piece = i % 2 ? 65536 : 1000 + static_cast<std::size_t>(i) * 97;
    auto connection = std::make_shared<TestConnection>(piece, connectionQueue);
    auto response = HTTPAsyncFileResponse::create(path, connection);
    ASSERT_TRUE(response);
    connection->send(response);
    // Only the connection and the expected bytes are kept. The local pointer to the response ends
    // with this round, so the transfer must not depend on the test holding it.
    transfers.push_back({std::move(contents), connection});
  }
  // Waiting starts only after every transfer has been started, which lets them overlap.
  for (auto& transfer : transfers) {
    ASSERT_TRUE(transfer.connection->wait());
    EXPECT_FALSE(transfer.connection->aborted());
    EXPECT_TRUE(transfer.connection->body() == transfer.contents);
  }
}

}  // namespace
