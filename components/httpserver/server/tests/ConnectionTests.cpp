// Raw requests over loopback against a real server serving a scratch directory.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ServerTestSupport.h"
#include "dispatch/Check.h"
#include "dispatch/Clock.h"
#include "httpserver/responses/HTTPAsyncFileResponse.h"
#include "httpserver/responses/HTTPDataResponse.h"
#include "httpserver/responses/HTTPFileResponse.h"
#include "logging/LHLog.h"
#include "testkit/LogRecorder.h"

namespace {

using namespace servertest;

class HTTPConnectionTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Beside the root, never to be served.
    secret = outer.file("secret.txt", "TOP-SECRET-CONTENTS");
    root = outer.dir("root");
    outer.file("root/ten.txt", "0123456789");
    outer.file("root/empty.txt", "");
    outer.file("root/sub dir/a b.txt", "spaced");
    outer.file("root/withindex/index.htm", "htm index");
    outer.dir("root/noindex");
    server = startServer(root);
    port = server->listeningPort();
    ASSERT_NE(port, 0);
  }
  void TearDown() override { server->stop(); }

  Response roundTrip(const std::string& request, bool head = false) {
    RawClient client(port);
    EXPECT_TRUE(client.send(request));
    auto response = client.readResponse(head);
    EXPECT_TRUE(response) << request;
    return response.value_or(Response{});
  }

  ScratchDir outer;
  std::string secret;
  std::string root;
  std::shared_ptr<HTTPServer> server;
  std::uint16_t port = 0;
};

TEST_F(HTTPConnectionTest, ServesAFileWithDateAndAcceptRanges) {
  Response r = roundTrip(get("/ten.txt"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(r.header("Content-Length"), "10");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  ASSERT_TRUE(r.header("Date"));
  EXPECT_TRUE(std::regex_match(
      *r.header("Date"),
      std::regex(
          R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << *r.header("Date");

  // Error responses carry both fields too.
  Response missing = roundTrip(get("/nothing-here"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("Content-Length"), "0");
  EXPECT_EQ(missing.header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(missing.header("Date"));
}

TEST(HTTPConnectionDate, FormatIsFixedEnglishGMT) {
  EXPECT_EQ(HTTPConnection::dateAsString(ns::Date::fromTimeIntervalSince1970(1709647389)),
            "Tue, 05 Mar 2024 14:03:09 GMT");
  EXPECT_EQ(HTTPConnection::dateAsString(ns::Date::fromTimeIntervalSince1970(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST_F(HTTPConnectionTest, PathMappingNeverLeavesTheRoot) {
  std::filesystem::create_symlink(secret, root + "/link-out.txt");
  std::filesystem::create_symlink(outer.path(), root + "/dir-out");
  std::filesystem::create_symlink(root + "/ten.txt", root + "/link-in.txt");
  std::filesystem::create_symlink(root + "/sub dir", root + "/dir-in");

  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/../secret.txt", 404, ""},
      {"/%2e%2e/secret.txt", 404, ""},
      {"/%2E%2E%2fsecret.txt", 404, ""},
      {"/..%2fsecret.txt", 404, ""},
      {"/sub%20dir/../../secret.txt", 404, ""},
      {"/ten.txt%00.png", 404, ""},
      {"/ten.txt%0a", 404, ""},
      {"/link-out.txt", 404, ""},
      {"/dir-out/secret.txt", 404, ""},
      {"/%", 404, ""},
      {"/link-in.txt", 200, "0123456789"},
      {"/dir-in/a%20b.txt", 200, "spaced"},
      {"/dir-in/../ten.txt", 200, "0123456789"},
      {"/sub%20dir/a%20b.txt", 200, "spaced"},
      {"/sub%20dir/../ten.txt", 200, "0123456789"},
      {"//ten.txt", 200, "0123456789"},
      {"/ten.txt?x=1#frag", 200, "0123456789"},
      {"http://example.com/ten.txt", 200, "0123456789"},
      {"/./ten.txt", 200, "0123456789"},
      {"/sub%20dir//a%20b.txt", 200, "spaced"},
      {"/sub%20dir/./a%20b.txt", 200, "spaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RawClient client(port);
    ASSERT_TRUE(client.send(get(c.target)));
    auto r = client.readResponse();
    if (!r) {
      // A target the request parser refuses is answered 400 and closed; never served.
      continue;
    }
    EXPECT_TRUE(r->status == c.status || (c.status == 404 && r->status == 400)) << r->statusLine;
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->body.find("TOP-SECRET"), std::string::npos);
  }
}

TEST(HTTPConnectionRoot, ARootReachedThroughALinkServesItsFilesAndNothingBeside) {
  ScratchDir outer;
  outer.file("secret.txt", "TOP-SECRET-CONTENTS");
  outer.file("real/sub/page.txt", "page");
  std::filesystem::create_symlink(outer.path() + "/real", outer.path() + "/alias");
  std::filesystem::create_symlink(outer.path() + "/secret.txt", outer.path() + "/real/sub/out.txt");
  auto server = startServer(outer.path() + "/alias");
  const std::uint16_t port = server->listeningPort();
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {{"/sub/page.txt", 200, "page"}, {"/sub/out.txt", 404, ""}, {"/../secret.txt", 404, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RawClient client(port);
    ASSERT_TRUE(client.send(get(c.target)));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  server->stop();
}

// A relative root names a folder below the current directory; what lies beside it stays
// out of reach.
TEST(HTTPConnectionRoot, ARelativeRootIsTakenFromTheCurrentDirectory) {
  ScratchDir outer;
  outer.file("secret.txt", "TOP-SECRET-CONTENTS");
  outer.file("site/page.txt", "page");
  outer.file("site/index.html", "home");
  outer.dir("other");
  const std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(outer.path());
  struct Restore {
    std::string path;
    ~Restore() { std::filesystem::current_path(path); }
  } restore{previous};

  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {{"/page.txt", 200, "page"}, {"/", 200, "home"}, {"/../secret.txt", 404, ""}, {"/nothing", 404, ""}};
  for (const char* root : {"site", "./site", "site/", "other/../site"}) {
    auto server = startServer(std::string(root));
    const std::uint16_t port = server->listeningPort();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(root) + " " + c.target);
      RawClient client(port);
      ASSERT_TRUE(client.send(get(c.target)));
      auto r = client.readResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
    }
    server->stop();
  }
}

TEST_F(HTTPConnectionTest, DirectoriesAnswerWithTheirIndexFile) {
  EXPECT_EQ(roundTrip(get("/withindex/")).body, "htm index");
  EXPECT_EQ(roundTrip(get("/withindex")).body, "htm index");
  EXPECT_EQ(roundTrip(get("/noindex/")).status, 404);
  EXPECT_EQ(roundTrip(get("/")).status, 404);
  outer.file("root/index.htm", "root htm");
  EXPECT_EQ(roundTrip(get("/")).body, "root htm");
  outer.file("root/index.html", "root html");
  EXPECT_EQ(roundTrip(get("/")).body, "root html");
  // An index file that is a link out of the root is not followed.
  std::filesystem::remove(root + "/index.html");
  std::filesystem::remove(root + "/index.htm");
  std::filesystem::create_symlink(secret, root + "/index.html");
  Response r = roundTrip(get("/"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos);
}

TEST_F(HTTPConnectionTest, KeepAliveFollowsVersionAndConnectionField) {
  struct Case {
    const char* request;
    int status;
    bool staysOpen;
  };
  const Case cases[] = {
      {"GET /ten.txt HTTP/1.1\r\n\r\n", 200, true},
      {"GET /ten.txt HTTP/1.1\r\nConnection: CLOSE\r\n\r\n", 200, false},
      {"GET /ten.txt HTTP/1.0\r\n\r\n", 200, false},
      {"GET /ten.txt HTTP/1.0\r\nConnection: keep-ALIVE\r\n\r\n", 200, true},
      {"GET /ten.txt HTTP/2.0\r\n\r\n", 505, true},
      {"GET /missing HTTP/1.1\r\n\r\n", 404, true},
      {"DELETE /ten.txt HTTP/1.1\r\n\r\n", 405, false},
      {"GET /empty.txt HTTP/1.1\r\n\r\n", 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(port);
    ASSERT_TRUE(client.send(c.request));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.staysOpen) {
      // The next request is read on the same socket.
      ASSERT_TRUE(client.send(get("/ten.txt")));
      auto second = client.readResponse();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->body, "0123456789");
    } else {
      EXPECT_TRUE(client.closedWithoutData());
    }
  }
}

TEST_F(HTTPConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
  RawClient client(port);
  ASSERT_TRUE(client.send(get("/ten.txt") + get("/empty.txt") + get("/sub%20dir/a%20b.txt")));
  auto a = client.readResponse();
  auto b = client.readResponse();
  auto c = client.readResponse();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->body, "0123456789");
  EXPECT_EQ(b->header("Content-Length"), "0");
  EXPECT_EQ(c->body, "spaced");
}

// What one request asked for never carries over to the next on the same connection,
// whether the next was sent after the answer or pipelined behind the request.
TEST_F(HTTPConnectionTest, ARequestsFieldsDoNotCarryOverToTheNext) {
  const std::string ranged = get("/ten.txt", "Range: bytes=2-4\r\nX-Extra: 1\r\n");
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "one after the other");
    RawClient client(port);
    std::optional<Response> first, second, third;
    if (pipelined) {
      ASSERT_TRUE(client.send(ranged + get("/ten.txt") + ranged));
      first = client.readResponse();
      second = client.readResponse();
      third = client.readResponse();
    } else {
      ASSERT_TRUE(client.send(ranged));
      first = client.readResponse();
      ASSERT_TRUE(client.send(get("/ten.txt")));
      second = client.readResponse();
      ASSERT_TRUE(client.send(ranged));
      third = client.readResponse();
    }
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->status, 206);
    EXPECT_EQ(first->body, "234");
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, "0123456789");
    EXPECT_EQ(second->header("Content-Range"), std::nullopt);
    EXPECT_EQ(third->status, 206);
    EXPECT_EQ(third->body, "234");
  }
}

// The head hook may add fields and let the base serialize, return the base's bytes in part,
// keep them, or return bytes of its own: what it returns is what goes out, and bytes it
// keeps are never written over by later responses.
class HeadHookConnection : public HTTPConnection {
public:
  using HTTPConnection::HTTPConnection;
  ns::Data preprocessResponse(HTTPMessage& response) override {
    const std::string uri = requestURI().value_or("");
    response.setOwnHeaderField("X-Hook", "yes");
    if (uri == "/ten.txt?own") {
      HTTPConnection::preprocessResponse(response);
      return ns::Data::fromString("HTTP/1.1 200 OK\r\nX-Own: 1\r\nContent-Length: 10\r\n\r\n");
    }
    ns::Data head = HTTPConnection::preprocessResponse(response);
    if (uri.ends_with("?keep")) {
      std::lock_guard<std::mutex> lock(mutex);
      kept.push_back({head, head.toString()});
    }
    // The head without its blank line, which the hook then writes itself.
    if (uri == "/ten.txt?part") return ns::Data(head.subdata(0, head.length() - 2).toString() + "X-Part: 1\r\n\r\n");
    return head;
  }
  static std::mutex mutex;
  static std::vector<std::pair<ns::Data, std::string>> kept;
};
std::mutex HeadHookConnection::mutex;
std::vector<std::pair<ns::Data, std::string>> HeadHookConnection::kept;

TEST_F(HTTPConnectionTest, WhatTheHeadHookReturnsIsWhatGoesOut) {
  server->stop();
  server = startServer(root, [](std::shared_ptr<DispatchSocket> s, std::shared_ptr<HTTPConfig> c) {
    return HTTPConnection::create<HeadHookConnection>(std::move(s), std::move(c));
  });
  port = server->listeningPort();
  struct Case {
    const char* target;
    int status;
    const char* field;  // a field the response must carry
    const char* body;
  };
  const Case cases[] = {
      {"/ten.txt", 200, "X-Hook", "0123456789"},
      {"/ten.txt?keep", 200, "X-Hook", "0123456789"},
      {"/ten.txt?own", 200, "X-Own", "0123456789"},
      {"/ten.txt?part", 200, "X-Part", "0123456789"},
      {"/missing", 404, "X-Hook", ""},
      {"/missing?keep", 404, "X-Hook", ""},
      {"/ten.txt", 200, "X-Hook", "0123456789"},
      {"/empty.txt?keep", 200, "X-Hook", ""},
      {"/missing", 404, "X-Hook", ""},
      {"/ten.txt?keep", 200, "X-Hook", "0123456789"},
      {"/empty.txt", 200, "X-Hook", ""},
      {"/ten.txt", 200, "X-Hook", "0123456789"},
  };
  RawClient client(port);
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      ASSERT_TRUE(client.send(get(c.target)));
      auto r = client.readResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_TRUE(r->header(c.field));
      EXPECT_EQ(r->body, c.body);
    }
  }
  std::lock_guard<std::mutex> lock(HeadHookConnection::mutex);
  EXPECT_EQ(HeadHookConnection::kept.size(), 8u);
  for (const auto& [head, text] : HeadHookConnection::kept) EXPECT_EQ(head.toString(), text);
  HeadHookConnection::kept.clear();
}

// The most the kernel holds for a socket's writes: what a server can hand over before a
// client that reads nothing stops it.
std::size_t largestSendBuffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t low = 0, initial = 0, high = 0;
  in >> low >> initial >> high;
  return high > 0 ? high : 4 << 20;
}

// This process's end of a loopback connection whose other end is `fd`, or -1.
int serverEndOfConnection(int fd) {
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int candidate = -1;
    try {
      candidate = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (candidate == fd || ::getpeername(candidate, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
    if (peerLength == localLength && std::memcmp(&peer, &local, localLength) == 0) return candidate;
  }
  return -1;
}

// Whether the writes on the server's end `serverEnd` come to wait for room: its send queue has
// stopped growing, the same for 25 looks in a row.
bool writesWaitForRoom(int serverEnd) {
  int lastQueued = -1, sameLooks = 0;
  return eventually([&] {
    int queued = 0;
    if (::ioctl(serverEnd, TIOCOUTQ, &queued) != 0) return true;
    sameLooks = queued > 0 && queued == lastQueued ? sameLooks + 1 : 0;
    lastQueued = queued;
    return sameLooks >= 25;
  });
}

// Serves the files under /async/ as responses read from the file off the connection's queue.
class AsyncFileConnection : public HTTPConnection {
public:
  using HTTPConnection::HTTPConnection;
  std::shared_ptr<HTTPResponse> httpResponseForMethod(const std::string& method, const std::string& path) override {
    if (path.rfind("/async/", 0) != 0) return HTTPConnection::httpResponseForMethod(method, path);
    const std::optional<std::string> file = filePathForURI(path.substr(6));
    if (!file) return nullptr;
    return HTTPAsyncFileResponse::create(*file, shared_from_this());
  }
};

// However a body leaves (file regions, a file read off the queue, bytes in the head's write),
// each head goes out ahead of its body and each response whole, pipelined on one connection.
TEST_F(HTTPConnectionTest, PipelinedBodiesOfEveryKindFollowTheirHeads) {
  server->stop();
  server = startServer(root, [](std::shared_ptr<DispatchSocket> s, std::shared_ptr<HTTPConfig> c) {
    return HTTPConnection::create<AsyncFileConnection>(std::move(s), std::move(c));
  });
  port = server->listeningPort();
  const std::string big = patternBytes(300000);
  outer.file("root/big.bin", big);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/big.bin", big},       {"/async/big.bin", big}, {"/ten.txt", "0123456789"}, {"/async/ten.txt", "0123456789"},
      {"/async/big.bin", big}, {"/big.bin", big},
  };
  RawClient client(port);
  std::string requests;
  for (int round = 0; round < 3; ++round) {
    for (const auto& [path, body] : cases) requests += get(path);
  }
  ASSERT_TRUE(client.send(requests));
  for (int round = 0; round < 3; ++round) {
    for (const auto& [path, body] : cases) {
      auto r = client.readResponse();
      ASSERT_TRUE(r) << path << " in round " << round;
      EXPECT_EQ(r->status, 200) << path;
      EXPECT_EQ(r->header("Content-Length"), std::to_string(body.size())) << path;
      EXPECT_TRUE(r->body == body) << path << " in round " << round;
    }
  }
}

// Serves /async/ through a file response read off the queue, /sync/ through one made by path
// alone, and everything else as the server does.
class EveryFileResponseConnection : public HTTPConnection {
public:
  using HTTPConnection::HTTPConnection;
  std::shared_ptr<HTTPResponse> httpResponseForMethod(const std::string& method, const std::string& path) override {
    for (const std::string prefix : {"/async/", "/sync/"}) {
      if (path.rfind(prefix, 0) != 0) continue;
      const std::optional<std::string> file = filePathForURI(path.substr(prefix.size() - 1));
      if (!file) return nullptr;
      if (prefix == "/async/") return HTTPAsyncFileResponse::create(*file, shared_from_this());
      return HTTPFileResponse::create(*file, shared_from_this());
    }
    return HTTPConnection::httpResponseForMethod(method, path);
  }
};

// Only regular files are served: a FIFO (which no one writes: a blocking open would wait for
// ever), a directory or a link to either is answered as a missing file, whichever response
// would have served it, and the connection goes on serving.
TEST_F(HTTPConnectionTest, WhatIsNoRegularFileIsAnsweredAsMissing) {
  server->stop();
  server = startServer(root, [](std::shared_ptr<DispatchSocket> s, std::shared_ptr<HTTPConfig> c) {
    return HTTPConnection::create<EveryFileResponseConnection>(std::move(s), std::move(c));
  });
  port = server->listeningPort();
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(root + "/fifo", root + "/link-to-fifo");
  std::filesystem::create_symlink(root + "/noindex", root + "/link-to-dir");
  // An index file that is a FIFO gives way to the next name.
  outer.dir("root/fifoindex");
  ASSERT_EQ(::mkfifo((root + "/fifoindex/index.html").c_str(), 0600), 0);
  outer.file("root/fifoindex/index.htm", "htm index");

  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/fifo", 404, ""},
      {"/link-to-fifo", 404, ""},
      {"/noindex", 404, ""},
      {"/link-to-dir", 404, ""},
      {"/fifoindex/index.html", 404, ""},
      {"/fifoindex/", 200, "htm index"},
      {"/ten.txt", 200, "0123456789"},
  };
  RawClient client(port);
  for (const char* prefix : {"", "/async", "/sync"}) {
    for (const Case& c : cases) {
      const std::string target = std::string(prefix) + c.target;
      SCOPED_TRACE(target);
      // Twice: the second answer may come from what the server kept of the first.
      for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(client.send(get(target)));
        auto r = client.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
      }
    }
  }
}

// A small response leaves in one write and the next head is asked for with it. When that
// write has to wait for room, the head read meanwhile (here for a body sent in pieces) waits
// for the response before it, and both arrive whole and in order.
TEST_F(HTTPConnectionTest, PipelinedRequestsBehindBlockedWritesAreAnsweredInOrder) {
  outer.file("root/a.bin", std::string(16000, 'a'));
  // Large enough to leave as a file region.
  outer.file("root/b.bin", std::string(20000, 'b'));
  // Small ones leave whole in one write each, one after the other from the same buffer.
  outer.file("root/c.bin", std::string(1000, 'c'));
  outer.file("root/d.bin", std::string(2000, 'd'));
  const int fd = connectWithReceiveWindow(port, 4096);
  ASSERT_GE(fd, 0);
  RawClient client(RawClient::Adopt{}, fd);
  int serverEnd = -1;
  ASSERT_TRUE(eventually([&] { return (serverEnd = serverEndOfConnection(fd)) >= 0; }));
  // More than the server's send buffer holds (a group is about 39.5 kB), so that its writes
  // wait for room.
  const int kGroups = static_cast<int>(largestSendBuffer() / 12000) + 50;
  std::string requests;
  for (int i = 0; i < kGroups; ++i) {
    requests += get("/a.bin") + get("/a.bin", "Range: bytes=0-9,20-29,100-109\r\n") + get("/b.bin") + get("/c.bin") +
                get("/d.bin");
  }
  ASSERT_TRUE(client.send(requests));
  // The client reads nothing until the server's writes wait for room. Reading earlier only
  // makes the case less likely, never wrong.
  ASSERT_TRUE(writesWaitForRoom(serverEnd));
  for (int i = 0; i < kGroups; ++i) {
    auto whole = client.readResponse();
    auto ranges = client.readResponse();
    auto region = client.readResponse();
    auto small = client.readResponse();
    auto smallAgain = client.readResponse();
    ASSERT_TRUE(whole && ranges && region && small && smallAgain) << "group " << i;
    EXPECT_EQ(whole->body, std::string(16000, 'a'));
    EXPECT_EQ(region->body, std::string(20000, 'b'));
    EXPECT_EQ(small->body, std::string(1000, 'c'));
    EXPECT_EQ(smallAgain->body, std::string(2000, 'd'));
    EXPECT_EQ(ranges->status, 206);
    EXPECT_NE(ranges->body.find("Content-Range: bytes 100-109/16000\r\n\r\naaaaaaaaaa\r\n"), std::string::npos);
  }
  // The connection stays open for more.
  ASSERT_TRUE(client.send(get("/ten.txt")));
  auto last = client.readResponse();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "0123456789");
}

// Connections on one queue share the buffer their small responses leave in, once each write
// has let go of it: one whose writes wait for room keeps its own, and another connection's
// responses meanwhile neither take it nor show through in it.
TEST_F(HTTPConnectionTest, SmallResponsesOfOtherConnectionsDoNotShowThroughABlockedOne) {
  outer.file("root/c.bin", std::string(1000, 'c'));
  outer.file("root/d.bin", std::string(2000, 'd'));
  outer.file("root/e.bin", std::string(1500, 'e'));
  const int fd = connectWithReceiveWindow(port, 4096);
  ASSERT_GE(fd, 0);
  RawClient blocked(RawClient::Adopt{}, fd);
  int serverEnd = -1;
  ASSERT_TRUE(eventually([&] { return (serverEnd = serverEndOfConnection(fd)) >= 0; }));
  // More than the server's send buffer holds, so that its writes wait for room.
  const int kPairs = static_cast<int>(largestSendBuffer() / 3000) + 50;
  std::string requests;
  for (int i = 0; i < kPairs; ++i) requests += get("/c.bin") + get("/d.bin");
  ASSERT_TRUE(blocked.send(requests));
  ASSERT_TRUE(writesWaitForRoom(serverEnd));
  {
    RawClient other(port);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(other.send(get("/e.bin")));
      auto response = other.readResponse();
      ASSERT_TRUE(response) << i;
      EXPECT_EQ(response->body, std::string(1500, 'e'));
    }
  }
  for (int i = 0; i < kPairs; ++i) {
    auto c = blocked.readResponse();
    auto d = blocked.readResponse();
    ASSERT_TRUE(c && d) << "pair " << i;
    EXPECT_EQ(c->body, std::string(1000, 'c'));
    EXPECT_EQ(d->body, std::string(2000, 'd'));
  }
}

TEST_F(HTTPConnectionTest, LengthAndMethodErrorsInTheirOrder) {
  struct Case {
    const char* request;
    int status;
  };
  const Case cases[] = {
      {"DELETE /ten.txt HTTP/1.1\r\n\r\n", 405},
      {"POST /ten.txt HTTP/1.1\r\n\r\n", 400},
      // Length checked before the method is refused; the body is never read.
      {"POST /ten.txt HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 405},
      {"POST /ten.txt HTTP/1.1\r\nContent-Length: ten\r\n\r\n", 400},
      {"GET /ten.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 400},
      {"GET /ten.txt HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 400},
      {"GET /ten.txt HTTP/1.1\r\nContent-Length: -0\r\n\r\n", 400},
      {"GET /ten.txt HTTP/1.1\r\nContent-Length: +0\r\n\r\n", 400},
      {"GET /ten.txt HTTP/1.1\r\nContent-Length: 0x0\r\n\r\n", 400},
      {"GET /ten.txt HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"POST /ten.txt HTTP/1.1\r\nContent-Length: 5 5\r\n\r\n", 400},
      {"GET / HTTP/1.1 extra\r\n\r\n", 400},
      {"GET\r\n\r\n", 400},
      // A body is framed by the request's own fields whatever the method: never read as
      // the next request.
      {"GET /ten.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1b\r\nGET /empty.txt HTTP/1.1\r\n\r\n\r\n0\r\n\r\n",
       400},
      {"HEAD /ten.txt HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"POST /ten.txt HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400},
      {"POST /ten.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(port);
    ASSERT_TRUE(client.send(c.request));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->header("Content-Length"), "0");
    EXPECT_TRUE(client.closedWithoutData());
  }
  // A zero length on a method without a body is fine.
  Response ok = roundTrip("GET /ten.txt HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "0123456789");
}

// Files stay open between requests; a file replaced, rewritten or shortened is served as it
// is now, never as it was: on a new connection each time, and on one connection that serves
// file after file (with a large file, sent from the file, in between).
TEST_F(HTTPConnectionTest, ChangedFilesAreServedAsTheyAreNow) {
  const std::string path = root + "/changing.txt";
  const std::string large(100000, 'L');
  outer.file("root/large.bin", large);
  for (bool oneConnection : {false, true}) {
    SCOPED_TRACE(oneConnection ? "one connection" : "a connection each");
    std::optional<RawClient> kept;
    if (oneConnection) kept.emplace(port);
    auto fetch = [&](const std::string& target) -> std::optional<Response> {
      std::optional<RawClient> own;
      if (!oneConnection) own.emplace(port);
      RawClient& client = oneConnection ? *kept : *own;
      EXPECT_TRUE(client.send(get(target)));
      return client.readResponse();
    };
    auto body = [&] {
      auto r = fetch("/changing.txt");
      return r ? r->body : std::string("(no response)");
    };
    outer.file("root/changing.txt", "first version");
    EXPECT_EQ(body(), "first version");
    EXPECT_EQ(body(), "first version");
    // Replaced by another file of the same size.
    outer.file("root/changing.new", "other version");
    std::filesystem::rename(root + "/changing.new", path);
    EXPECT_EQ(body(), "other version");
    auto big = fetch("/large.bin");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->body, large);
    EXPECT_EQ(fetch("/ten.txt").value_or(Response{}).body, "0123456789");
    // Rewritten in place, then shortened.
    outer.file("root/changing.txt", "third version");
    EXPECT_EQ(body(), "third version");
    outer.file("root/changing.txt", "short");
    EXPECT_EQ(body(), "short");
    std::filesystem::remove(path);
    auto r = fetch("/changing.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
}

// What the server keeps of the paths it maps gives way at once to changes below the root: a
// file in a folder, a folder renamed and another made in its place, a folder removed, a file
// made where there was none, a folder turned into a link out of the root.
TEST_F(HTTPConnectionTest, ChangesInFoldersBelowTheRootAreSeenAtOnce) {
  auto fetch = [&](const std::string& target) {
    RawClient client(port);
    EXPECT_TRUE(client.send(get(target)));
    auto r = client.readResponse();
    return r ? std::to_string(r->status) + " " + r->body : std::string("(no response)");
  };
  namespace fs = std::filesystem;
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* target;
    const char* expected;
  };
  const Step steps[] = {
      {"first look", [] {}, "/a/b/x.txt", "200 first"},
      {"replaced by a rename",
       [&] {
         outer.file("root/a/b/x.new", "second");
         fs::rename(root + "/a/b/x.new", root + "/a/b/x.txt");
       },
       "/a/b/x.txt", "200 second"},
      {"folder renamed, another in its place",
       [&] {
         fs::rename(root + "/a", root + "/old");
         outer.file("root/a/b/x.txt", "new folder");
       },
       "/a/b/x.txt", "200 new folder"},
      {"the renamed folder's file under its new name", [] {}, "/old/b/x.txt", "200 second"},
      {"a file of the old folder changed", [&] { outer.file("root/old/b/x.txt", "changed"); }, "/old/b/x.txt",
       "200 changed"},
      {"folder removed", [&] { fs::remove_all(root + "/a"); }, "/a/b/x.txt", "404 "},
      {"made where there was none", [&] { outer.file("root/a/b/x.txt", "made"); }, "/a/b/x.txt", "200 made"},
      {"folder turned into a link out of the root",
       [&] {
         fs::remove_all(root + "/a");
         outer.file("elsewhere/b/x.txt", "outside");
         fs::create_directory_symlink(outer.path("elsewhere"), root + "/a");
       },
       "/a/b/x.txt", "404 "},
  };
  outer.file("root/a/b/x.txt", "first");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Twice: the second answer comes from what the first one kept.
    EXPECT_EQ(fetch(step.target), step.expected);
    EXPECT_EQ(fetch(step.target), step.expected);
  }
}

// A small file that has not changed for a while is kept in memory; a write in place that
// leaves its size and modification time as they were is still seen (its change time moves).
TEST_F(HTTPConnectionTest, KeptBytesOfASettledFileGiveWayToAnEditInPlace) {
  const std::string path = outer.file("root/settled.txt", "cached version");
  auto fetch = [&] {
    RawClient client(port);
    EXPECT_TRUE(client.send(get("/settled.txt")));
    auto r = client.readResponse();
    return r ? r->body : std::string("(no response)");
  };
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Until the file counts as settled by the clock, its bytes are read each time.
  const auto settledAt = std::chrono::system_clock::time_point(std::chrono::seconds(before.st_ctim.tv_sec + 1)) +
                         std::chrono::nanoseconds(HTTPOpenFileCache::kSettledNs);
  while (std::chrono::system_clock::now() < settledAt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fetch(), "cached version");
  EXPECT_EQ(fetch(), "cached version");

  outer.file("root/settled.txt", "edited version");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(fetch(), "edited version");
}

// A file rewritten in place through a hard link in a folder the server does not watch
// reports nothing to the server: it is still served with the bytes and the length it has
// now, whether its bytes were kept (small and settled) or only its descriptor (large).
TEST_F(HTTPConnectionTest, AFileRewrittenThroughAnUnwatchedHardLinkIsServedAsItIsNow) {
  const std::string small = outer.file("root/small-linked.txt", "kept small version");
  const std::string large = outer.file("root/large-linked.bin", std::string(40000, 'a'));
  const std::string unwatched = outer.dir("unwatched");
  ASSERT_EQ(::link(small.c_str(), (unwatched + "/small").c_str()), 0);
  ASSERT_EQ(::link(large.c_str(), (unwatched + "/large").c_str()), 0);
  // The small file's bytes are kept only once it has settled by the clock.
  struct stat made {};
  ASSERT_EQ(::stat(small.c_str(), &made), 0);
  const auto settledAt = std::chrono::system_clock::time_point(std::chrono::seconds(made.st_ctim.tv_sec + 1)) +
                         std::chrono::nanoseconds(HTTPOpenFileCache::kSettledNs);
  while (std::chrono::system_clock::now() < settledAt) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  RawClient kept(port);
  auto fetch = [&](const std::string& target, bool sameConnection) {
    std::optional<RawClient> own;
    if (!sameConnection) own.emplace(port);
    RawClient& client = sameConnection ? kept : *own;
    EXPECT_TRUE(client.send(get(target)));
    auto r = client.readResponse();
    if (!r) return std::string("(no response)");
    return std::to_string(r->status) + " " + r->header("Content-Length").value_or("-") + " " + r->body;
  };
  // Written in place through the link: the file keeps its inode, its folder sees nothing.
  auto rewrite = [](const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  struct Case {
    const char* what;
    const char* target;
    std::string link;
    std::string bytes;
  };
  const Case cases[] = {
      {"small, longer", "/small-linked.txt", unwatched + "/small", "the small file written longer"},
      {"small, same length", "/small-linked.txt", unwatched + "/small", "THE SMALL FILE WRITTEN LONGER"},
      {"small, shorter", "/small-linked.txt", unwatched + "/small", "short"},
      {"large, shorter", "/large-linked.bin", unwatched + "/large", std::string(30000, 'b')},
      {"large, longer", "/large-linked.bin", unwatched + "/large", std::string(50000, 'c')},
  };
  EXPECT_EQ(fetch("/small-linked.txt", true), "200 18 kept small version");
  EXPECT_EQ(fetch("/large-linked.bin", true), "200 40000 " + std::string(40000, 'a'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = "200 " + std::to_string(c.bytes.size()) + " " + c.bytes;
    EXPECT_EQ(fetch(c.target, true), fetch(c.target, false));  // kept by what was served before
    rewrite(c.link, c.bytes);
    EXPECT_EQ(fetch(c.target, true), expected);
    EXPECT_EQ(fetch(c.target, false), expected);
  }
}

// Serves the files under /changed/ through responses made by path alone (nothing kept about
// the file), running `change` on the file between the response's creation and its reading.
class ChangedAfterCreationConnection : public HTTPConnection {
public:
  ChangedAfterCreationConnection(std::shared_ptr<DispatchSocket> socket, std::shared_ptr<HTTPConfig> config,
                                 std::function<void(const std::string&)> change)
      : HTTPConnection(std::move(socket), std::move(config)), change_(std::move(change)) {}
  std::shared_ptr<HTTPResponse> httpResponseForMethod(const std::string& method, const std::string& path) override {
    if (path.rfind("/changed/", 0) != 0) return HTTPConnection::httpResponseForMethod(method, path);
    const std::optional<std::string> file = filePathForURI(path.substr(8));
    if (!file) return nullptr;
    auto response = HTTPFileResponse::create(*file, shared_from_this());
    change_(*file);
    return response;
  }

private:
  std::function<void(const std::string&)> change_;
};

// Another program replacing or truncating the file after the response was made: the length
// told is the one of the file the response opened, and the bytes are that file's; one that
// shrinks ends the connection short of the length rather than padding or telling another.
TEST_F(HTTPConnectionTest, AFileChangedAfterItsResponseWasMadeIsServedAsItWasOrCutShort) {
  const std::string original = patternBytes(200000);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    bool whole;  // else the connection ends inside the body
  };
  auto replaceWith = [this](std::string bytes) {
    return
        [this, bytes](const std::string& path) { std::filesystem::rename(outer.file("replacement.bin", bytes), path); };
  };
  const Case cases[] = {
      {"replaced by a longer file", replaceWith(std::string(300000, 'L')), true},
      {"replaced by a shorter file", replaceWith("short"), true},
      {"removed", [](const std::string& path) { std::filesystem::remove(path); }, true},
      {"truncated in place", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 1000), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    outer.file("root/changing.bin", original);
    server->stop();
    server = startServer(root, [&c](std::shared_ptr<DispatchSocket> s, std::shared_ptr<HTTPConfig> config) {
      return HTTPConnection::create<ChangedAfterCreationConnection>(std::move(s), std::move(config), c.change);
    });
    port = server->listeningPort();
    RawClient client(port);
    ASSERT_TRUE(client.send(get("/changed/changing.bin")));
    if (c.whole) {
      auto r = client.readResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->header("Content-Length"), std::to_string(original.size()));
      EXPECT_TRUE(r->body == original);
    } else {
      EXPECT_FALSE(client.readResponse());
      EXPECT_TRUE(client.closes());
    }
  }
}

TEST_F(HTTPConnectionTest, HeadLineAndLineCountLimits) {
  const std::string requestLine = "GET /ten.txt HTTP/1.1\r\n";
  auto headerOfLength = [](std::size_t total) {  // CR LF included
    std::string line = "X-Fill: ";
    line += std::string(total - line.size() - 2, 'a');
    return line + "\r\n";
  };
  {
    RawClient client(port);
    ASSERT_TRUE(client.send(requestLine + headerOfLength(8190) + "\r\n"));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    RawClient client(port);
    client.send(requestLine + headerOfLength(8191) + "\r\n");
    EXPECT_TRUE(client.closedWithoutData());
  }
  {
    // A line that reaches the limit with no end yet closes at once, its CRLF never awaited.
    RawClient client(port);
    client.send(requestLine + headerOfLength(8191).substr(0, 8190));
    EXPECT_TRUE(client.closedWithoutData());
  }
  auto linesHead = [&](int lines) {  // request line included
    std::string head = requestLine;
    for (int i = 1; i < lines; ++i) head += "X-Line-" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
  };
  {
    RawClient client(port);
    ASSERT_TRUE(client.send(linesHead(100)));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    RawClient client(port);
    client.send(linesHead(101));
    EXPECT_TRUE(client.closedWithoutData());
  }
  // Blank lines before the request line count as head lines: 98 of them with a request
  // line and one field make 100; 101 blank lines close the connection without a response.
  auto blankLines = [](int n) {
    std::string blanks;
    for (int i = 0; i < n; ++i) blanks += "\r\n";
    return blanks;
  };
  {
    RawClient client(port);
    ASSERT_TRUE(client.send(blankLines(98) + get("/ten.txt")));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    RawClient client(port);
    client.send(blankLines(101));
    EXPECT_TRUE(client.closedWithoutData());
  }
}

// A client that pipelines requests for small files and never reads: the responses, head and
// body in one write each, fill the socket's buffers, and the write's 30 s limit closes it.
TEST_F(HTTPConnectionTest, ClientThatNeverReadsSmallResponsesIsClosedByTheWriteTimeout) {
  outer.file("root/small.bin", std::string(16000, 's'));
  dispatch::Clock::ManualScope clock;
  // A small receive window, so that the server's writes block long before the requests end.
  const int fd = connectWithReceiveWindow(port, 4096);
  ASSERT_GE(fd, 0);
  RawClient owner(RawClient::Adopt{}, fd);
  std::string requests;
  for (int i = 0; i < 600; ++i) requests += get("/small.bin");
  // The server stops reading once its writes block, so the requests may not all go in.
  std::size_t sent = 0;
  while (sent < requests.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = ::send(fd, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ASSERT_TRUE(eventually([&] { return server->numberOfHTTPConnections() == 1; }));
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    dispatch::Clock::advance(31.0);
    closed = eventually([&] { return server->numberOfHTTPConnections() == 0; }, 50ms);
  }
  EXPECT_TRUE(closed);
}

// A large file's body writes carry the connection's write time-out too: a client that takes
// no byte of it for a whole time-out is let go, while one that keeps taking bytes, however
// slowly, is served to the end.
TEST_F(HTTPConnectionTest, BodyWritesEndForAClientThatTakesNothingNotForASlowOne) {
  // More than the server's send buffer between two looks of the time-out, so that the
  // server must have written on.
  const std::size_t step = largestSendBuffer() + (1 << 20);
  const std::string big = patternBytes(4 * step);
  outer.file("root/big.bin", big);
  dispatch::Clock::ManualScope clock;

  RawClient idle(RawClient::Adopt{}, connectWithReceiveWindow(port, 65536));
  ASSERT_TRUE(idle.send(get("/big.bin")));
  ASSERT_TRUE(eventually([&] { return server->numberOfHTTPConnections() == 1; }));
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {
    dispatch::Clock::advance(31.0);
    closed = eventually([&] { return server->numberOfHTTPConnections() == 0; }, 100ms);
  }
  EXPECT_TRUE(closed) << "a client that reads nothing holds its connection";

  RawClient slow(RawClient::Adopt{}, connectWithReceiveWindow(port, 65536));
  ASSERT_TRUE(slow.send(get("/big.bin")));
  auto head = slow.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  std::string body;
  while (body.size() < big.size()) {
    auto piece = slow.readBytes(std::min(step, big.size() - body.size()), 60s);
    ASSERT_TRUE(piece) << "closed after " << body.size() << " bytes";
    body += *piece;
    dispatch::Clock::advance(31.0);
  }
  EXPECT_TRUE(body == big);
}

// A large file that becomes shorter while it goes out as file regions ends the connection
// early, and says why, as a short read of a smaller file does.
TEST_F(HTTPConnectionTest, AFileThatShrinksWhileSentIsAnEndOfFile) {
  const std::size_t size = 4 * (largestSendBuffer() + (1 << 20));
  const std::string big = patternBytes(size);
  auto recorder = std::make_shared<testkit::LogRecorder>();
  LHLog::addLogger(recorder);
  struct Remove {
    std::shared_ptr<testkit::LogRecorder> recorder;
    ~Remove() {
      LHLog::flushLog();
      LHLog::removeLogger(recorder);
      LHLog::flushLog();
    }
  } remove{recorder};

  struct Case {
    const char* name;
    const char* extra;
    int status;
    std::size_t keep;
  } cases[] = {
      {"whole, emptied", "", 200, 0},
      {"whole, halved", "", 200, size / 2},
      {"one range, emptied", "Range: bytes=100-\r\n", 206, 0},
      {"one range, halved", "Range: bytes=100-\r\n", 206, size / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = outer.file("root/shrinking.bin", big);
    const std::string expected =
        "HTTPFileResponse: Read EOF on file(" + std::filesystem::canonical(path).string() + ")";
    auto endsOfFile = [&] {
      std::size_t n = 0;
      for (const auto& line : recorder->lines()) n += line.text == expected && line.flag == LHLogFlagError;
      return n;
    };
    const std::size_t before = endsOfFile();
    RawClient client(RawClient::Adopt{}, connectWithReceiveWindow(port, 4096));
    ASSERT_TRUE(client.send(get("/shrinking.bin", c.extra)));
    auto head = client.readResponse(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, c.status);
    const std::size_t length = std::stoull(head->header("Content-Length").value_or("0"));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.keep)), 0);
    EXPECT_TRUE(client.closes(60s));
    EXPECT_LT(client.pending().size(), length);
    EXPECT_TRUE(eventually([&] { return endsOfFile() == before + 1; }));
  }
}

// A head that comes one line just within each line's time-out is still cut off once the
// whole head has taken a minute.
TEST_F(HTTPConnectionTest, AHeadTrickledLineByLineHasAnOverallLimit) {
  dispatch::Clock::ManualScope clock;
  RawClient client(port);
  ASSERT_TRUE(client.send("GET /ten.txt HTTP/1.1\r\n"));
  bool closed = false;
  for (int i = 0; i < 10 && !closed; ++i) {
    dispatch::Clock::advance(20.0);
    client.send("X-Line-" + std::to_string(i) + ": still coming\r\n");
    closed = !client.stillOpen();
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(client.closedWithoutData());
}

TEST_F(HTTPConnectionTest, WebSocketUpgradeIsNotFound) {
  RawClient client(port);
  ASSERT_TRUE(client.send(get("/ten.txt",
                              "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")));
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(client.stillOpen());
}

TEST_F(HTTPConnectionTest, RangesAgainstTheFilesBytes) {
  struct Case {
    const char* range;
    int status;
    const char* contentRange;  // null: none
    const char* body;
  };
  const Case cases[] = {
      {"bytes=0-0", 206, "bytes 0-0/10", "0"},          {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=5-", 206, "bytes 5-9/10", "56789"},       {"bytes=9", 206, "bytes 9-9/10", "9"},
      {"bytes=-10", 206, "bytes 0-9/10", "0123456789"}, {"bytes=0-5,3-8", 200, nullptr, "0123456789"},
      {"bytes=10-", 200, nullptr, "0123456789"},        {"bytes=-11", 200, nullptr, "0123456789"},
      {"bytes=3-2", 200, nullptr, "0123456789"},        {"bytes=-0", 200, nullptr, "0123456789"},
      {"items=0-1", 200, nullptr, "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    RawClient client(port);
    ASSERT_TRUE(client.send(get("/ten.txt", std::string("Range: ") + c.range + "\r\n")));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Content-Range"), c.contentRange ? std::optional<std::string>(c.contentRange) : std::nullopt);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("Content-Length"), std::to_string(std::string(c.body).size()));
    // The connection goes on after every range answer.
    ASSERT_TRUE(client.send(get("/empty.txt")));
    EXPECT_TRUE(client.readResponse());
  }
}

// Splits a multipart/byteranges body into (Content-Range, bytes) parts.
std::vector<std::pair<std::string, std::string>> parts(const Response& r) {
  std::vector<std::pair<std::string, std::string>> result;
  const std::string type = r.header("Content-Type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  if (type.rfind(prefix, 0) != 0) return result;
  const std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 36u);
  const std::string delimiter = "\r\n--" + boundary;
  std::size_t pos = 0;
  while (true) {
    std::size_t start = r.body.find(delimiter, pos);
    if (start == std::string::npos) break;
    start += delimiter.size();
    if (r.body.compare(start, 4, "--\r\n") == 0) {
      EXPECT_EQ(start + 4, r.body.size()) << "closing boundary ends the body";
      break;
    }
    std::size_t headEnd = r.body.find("\r\n\r\n", start);
    std::string head = r.body.substr(start + 2, headEnd - start - 2);
    std::size_t next = r.body.find(delimiter, headEnd + 4);
    result.emplace_back(head, r.body.substr(headEnd + 4, next - headEnd - 4));
    pos = next;
  }
  return result;
}

TEST_F(HTTPConnectionTest, MultipleRangesMakeAMultipartBody) {
  Response touching = roundTrip(get("/ten.txt", "Range: bytes=0-4,5-9\r\n"));
  EXPECT_EQ(touching.status, 206);
  EXPECT_EQ(touching.header("Content-Length"), std::to_string(touching.body.size()));
  auto p = parts(touching);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], std::make_pair(std::string("Content-Range: bytes 0-4/10"), std::string("01234")));
  EXPECT_EQ(p[1], std::make_pair(std::string("Content-Range: bytes 5-9/10"), std::string("56789")));

  Response reordered = roundTrip(get("/ten.txt", "Range: bytes=5-6,0-1\r\n"));
  auto q = parts(reordered);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].second, "01");
  EXPECT_EQ(q[1].second, "56");
}

TEST_F(HTTPConnectionTest, LargeBodiesWholeAndByRanges) {
  const std::string big = patternBytes(3 * 262144 + 12345);
  outer.file("root/big.bin", big);
  Response whole = roundTrip(get("/big.bin"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == big);

  Response one = roundTrip(get("/big.bin", "Range: bytes=100-700000\r\n"));
  EXPECT_EQ(one.status, 206);
  EXPECT_TRUE(one.body == big.substr(100, 700000 - 100 + 1));

  Response many = roundTrip(get("/big.bin", "Range: bytes=0-9,300000-700000,-5\r\n"));
  EXPECT_EQ(many.status, 206);
  EXPECT_EQ(many.header("Content-Length"), std::to_string(many.body.size()));
  auto p = parts(many);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_TRUE(p[0].second == big.substr(0, 10));
  EXPECT_TRUE(p[1].second == big.substr(300000, 400001));
  EXPECT_TRUE(p[2].second == big.substr(big.size() - 5));
}

TEST_F(HTTPConnectionTest, HeadSendsTheHeadAlone) {
  RawClient client(port);
  ASSERT_TRUE(client.send("HEAD /ten.txt HTTP/1.1\r\n\r\n"));
  auto r = client.readResponse(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Length"), "10");

  ASSERT_TRUE(client.send("HEAD /ten.txt HTTP/1.1\r\nRange: bytes=2-3\r\n\r\n"));
  auto ranged = client.readResponse(true);
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->header("Content-Range"), "bytes 2-3/10");

  // Nothing of either body arrived: the next answer starts right after the heads.
  ASSERT_TRUE(client.send(get("/ten.txt")));
  auto next = client.readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(next->body, "0123456789");
}

// A head sent one byte at a time and never finished is cut off by the 30-second head
// time-out, here on the manual clock. The clock only moves once every byte is out: moving it
// while the server may not have seen the first line yet would time that line out instead.
TEST_F(HTTPConnectionTest, SlowHeadIsClosedByTheHeadTimeout) {
  dispatch::Clock::ManualScope clock;
  RawClient client(port);
  const std::string partial = "GET /ten.txt HTTP/1.1\r\nHost: local";
  for (char c : partial) ASSERT_TRUE(client.send(std::string(1, c)));
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    dispatch::Clock::advance(31.0);
    closed = !client.stillOpen();
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(client.closedWithoutData());
}

// A connection that accepts bodies and answers with what it read.
class EchoConnection : public HTTPConnection {
public:
  using HTTPConnection::HTTPConnection;
  bool supportsMethod(const std::string& method, const std::string& path) override {
    return method == "POST" || HTTPConnection::supportsMethod(method, path);
  }
  void prepareForBodyWithSize(std::uint64_t size) override {
    body_.clear();
    announced_ = size;
  }
  void processBodyData(const ns::Data& data) override { body_ += data.toString(); }
  std::shared_ptr<HTTPResponse> httpResponseForMethod(const std::string& method, const std::string& path) override {
    if (method != "POST") return HTTPConnection::httpResponseForMethod(method, path);
    std::string reply = (announced_ == ~std::uint64_t(0) ? "chunked:" : "length:") + body_;
    return std::make_shared<HTTPDataResponse>(ns::Data::fromString(reply));
  }

private:
  std::string body_;
  std::uint64_t announced_ = 0;
};

class HTTPConnectionBodyTest : public HTTPConnectionTest {
protected:
  void SetUp() override {
    root = outer.dir("root");
    outer.file("root/ten.txt", "0123456789");
    server = startServer(root, [](std::shared_ptr<DispatchSocket> s, std::shared_ptr<HTTPConfig> c) {
      return HTTPConnection::create<EchoConnection>(std::move(s), std::move(c));
    });
    port = server->listeningPort();
  }
};

TEST_F(HTTPConnectionBodyTest, BodiesOfDeclaredLengthAndChunked) {
  const std::string big = patternBytes(600000);
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST /e HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 200, "length:hello"},
      {"POST /e HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 200, "length:"},
      {"POST /e HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 200, "length:" + big},
      {"POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", 200,
       "chunked:hello world"},
      {"POST /e HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n0x3\r\nabc\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n", 200,
       "chunked:abc"},
      {"POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("927c0\r\n") + big + "\r\n0\r\n\r\n", 200,
       "chunked:" + big},
      {"POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, ""},
      {"POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY", 400, ""},
      {"POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11111111111111111\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    RawClient client(port);
    ASSERT_TRUE(client.send(c.request));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->body == c.body) << r->body.substr(0, 60);
    if (c.status == 200) {
      // The connection reads the next request after the body.
      ASSERT_TRUE(client.send(get("/ten.txt")));
      auto next = client.readResponse();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "0123456789");
    } else {
      EXPECT_TRUE(client.closes());
    }
  }
}

TEST_F(HTTPConnectionBodyTest, TrailerLinesCountTowardsTheHeadLimit) {
  RawClient client(port);
  std::string request = "POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n";
  for (int i = 0; i < 50; ++i) request += "X-H" + std::to_string(i) + ": v\r\n";
  request += "\r\n1\r\na\r\n0\r\n";
  for (int i = 0; i < 60; ++i) request += "T" + std::to_string(i) + ": v\r\n";
  request += "\r\n";
  client.send(request);
  EXPECT_TRUE(client.closedWithoutData());
}

// A chunked response handing out its pieces, then reporting its end with no data left.
class PiecesResponse : public HTTPResponse {
public:
  explicit PiecesResponse(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  std::uint64_t contentLength() override { return 0; }
  std::uint64_t offset() override { return offset_; }
  void setOffset(std::uint64_t offset) override { offset_ = offset; }
  ns::Data readDataOfLength(std::size_t) override {
    if (next_ >= pieces_.size()) return {};
    offset_ += pieces_[next_].size();
    return ns::Data::fromString(pieces_[next_++]);
  }
  bool isDone() override { return next_ >= pieces_.size() && finished_; }
  std::optional<bool> isChunked() override { return true; }
  std::optional<HTTPHeaderFields> httpHeaders() override { return HTTPHeaderFields{{"X-Kind", "pieces"}}; }

  void finish() { finished_ = true; }

private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::uint64_t offset_ = 0;
  bool finished_ = false;
};

class ChunkedConnection : public HTTPConnection {
public:
  using HTTPConnection::HTTPConnection;
  std::shared_ptr<HTTPResponse> httpResponseForMethod(const std::string&, const std::string& path) override {
    auto response = std::make_shared<PiecesResponse>(path == "/empty" ? std::vector<std::string>{}
                                                                      : std::vector<std::string>{"abc", "defgh"});
    // Ends only after everything it had was handed out.
    auto weak = std::weak_ptr<HTTPConnection>(shared_from_this());
    connectionQueue().async([weak, response] {
      response->finish();
      if (auto self = weak.lock()) self->responseHasAvailableData(response);
    });
    return response;
  }
};

TEST_F(HTTPConnectionBodyTest, ChunkedResponseEndingWithoutDataStillEnds) {
  server->stop();
  server = startServer(root, [](std::shared_ptr<DispatchSocket> s, std::shared_ptr<HTTPConfig> c) {
    return HTTPConnection::create<ChunkedConnection>(std::move(s), std::move(c));
  });
  port = server->listeningPort();
  for (const char* path : {"/pieces", "/empty"}) {
    SCOPED_TRACE(path);
    RawClient client(port);
    // The range is ignored for a chunked response.
    ASSERT_TRUE(client.send(get(path, "Range: bytes=0-1\r\n")));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(r->header("Content-Length"));
    EXPECT_EQ(r->header("X-Kind"), "pieces");
    EXPECT_EQ(r->body, std::string(path) == "/empty" ? "" : "abcdefgh");
    ASSERT_TRUE(client.send(get(path)));
    EXPECT_TRUE(client.readResponse());
  }
}

TEST(HTTPConnectionParams, QueryStrings) {
  ns::Value params = HTTPConnection::parseParams("a=1&b=x%20y&&=skip&noequals&c=%zz&a=2&d=1+2&%zz=k");
  ASSERT_TRUE(params.isDictionary());
  const ns::Value& d = params;
  EXPECT_EQ(d.size(), 4u);
  EXPECT_EQ(d["a"].stringValue(), "2");
  EXPECT_EQ(d["b"].stringValue(), "x y");
  EXPECT_TRUE(d["c"].isNull());
  EXPECT_TRUE(d.contains("c"));
  EXPECT_EQ(d["d"].stringValue(), "1+2");
}

TEST(HTTPConnectionQueue, SocketCallsOffTheConnectionQueueAreCaught) {
  auto connection = HTTPConnection::create(nullptr, nullptr);
  // On its queue, an unknown tag is ignored.
  connection->connectionQueue().sync([&] { connection->socketDidReadData(nullptr, ns::Data(), -1); });
  if (!DCHECK_IS_ON()) GTEST_SKIP() << "checks are off in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(connection->socketDidReadData(nullptr, ns::Data(), -1),
               "onConnectionQueue_ called on queue \"HTTPConnection\"");
  EXPECT_DEATH(connection->socketDidDisconnect(nullptr, ns::Error()), "onConnectionQueue_");
}

}  // namespace
