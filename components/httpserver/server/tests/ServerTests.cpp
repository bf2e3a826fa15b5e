// The server over real loopback sockets: listening, stopping, the connection list,
// publication on the local network, and many clients at once.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServerTestSupport.h"
#include "dispatch/Semaphore.h"
#include "logging/LHLog.h"
#include "logging/LHLogger.h"
#include "sec/Identity.h"
#include "testkit/LimitedChild.h"
#include "testkit/LogRecorder.h"
#include "testkit/Parking.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TestCertificates.h"

namespace {

using namespace servertest;

// Keeps every line the hub delivers; answers whether one of the server's (context 80) holds
// a text with a flag.
class RecordingLogger : public testkit::LogRecorder {
public:
  bool has(const std::string& needle, int flag) {
    for (const Line& line : lines()) {
      if (line.text.find(needle) != std::string::npos && line.flag == flag && line.context == 80) return true;
    }
    return false;
  }
};

class HTTPServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    logger = std::make_shared<RecordingLogger>();
    LHLog::addLogger(logger);
    root.file("a.txt", "alpha");
  }
  void TearDown() override {
    LHLog::flushLog();
    LHLog::removeLogger(logger);
  }

  std::shared_ptr<RecordingLogger> logger;
  ScratchDir root;
};

TEST_F(HTTPServerTest, PortZeroListensOnAChosenPortAndStopCloses) {
  auto server = HTTPServer::create();
  EXPECT_EQ(server->domain(), "local.");
  EXPECT_EQ(server->name(), "");
  EXPECT_FALSE(server->type());
  EXPECT_EQ(server->listeningPort(), 0);
  EXPECT_FALSE(server->isRunning());

  server->setInterface("127.0.0.1");
  server->setDocumentRoot(root.path());
  EXPECT_EQ(server->documentRoot(), root.path());
  ASSERT_TRUE(server->start());
  EXPECT_TRUE(server->isRunning());
  const std::uint16_t port = server->listeningPort();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(logger->has("HTTPServer: Started HTTP server on port " + std::to_string(port), LHLogFlagInfo));
  // Nothing was published without a type.
  EXPECT_FALSE(server->publishedName());

  RawClient a(port), b(port);
  ASSERT_TRUE(a.send(get("/a.txt")) && b.send(get("/a.txt")));
  ASSERT_TRUE(a.readResponse() && b.readResponse());
  EXPECT_TRUE(eventually([&] { return server->numberOfHTTPConnections() == 2; }));

  // A second start on a running server fails and leaves it running.
  ns::Error error;
  EXPECT_FALSE(server->start(&error));
  EXPECT_FALSE(error.domain().empty());
  EXPECT_TRUE(server->isRunning());
  EXPECT_TRUE(logger->has("HTTPServer: Failed to start HTTP Server: ", LHLogFlagError));

  server->stop();
  EXPECT_FALSE(server->isRunning());
  EXPECT_EQ(server->listeningPort(), 0);
  EXPECT_EQ(server->numberOfHTTPConnections(), 0u);
  EXPECT_TRUE(a.closes());
  EXPECT_TRUE(b.closes());
  RawClient refused(port);
  EXPECT_FALSE(refused.connected() && refused.send(get("/a.txt")) && refused.readResponse());

  // Started again, on the port it was given.
  server->setPort(port);
  ASSERT_TRUE(server->start());
  EXPECT_EQ(server->listeningPort(), port);
  RawClient again(port);
  ASSERT_TRUE(again.send(get("/a.txt")));
  auto r = again.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "alpha");
}

// A client that leaves right after connecting may end its connection before the server has
// listed it, or even before its socket has taken the connection as its delegate (the end then
// reaches the server, not the connection). Here the server is held until then: such a
// connection must not stay listed, where it would count against the cap for good and keep the
// server from ever being idle.
TEST_F(HTTPServerTest, ConnectionEndedBeforeListedIsNotKept) {
  auto server = HTTPServer::create();
  server->setInterface("127.0.0.1");
  server->setDocumentRoot(root.path());
  std::atomic<bool> holdNext{true}, held{false};
  server->setConnectionClass([&](std::shared_ptr<DispatchSocket> s, std::shared_ptr<HTTPConfig> c) {
    auto socket = s;
    auto connection = HTTPConnection::create(std::move(s), std::move(c));
    if (holdNext.exchange(false)) {
      // Until the end has reached the connection or the socket, whichever was first; a wait in
      // dispatch, so that the pool runs the socket's and the connection's work meanwhile.
      const dispatch::Semaphore never;
      for (int i = 0; i < 600 && !connection->hasDied() && !socket->isDisconnected(); ++i)
        static_cast<void>(never.wait(0.05));
      held = true;
    }
    return connection;
  });
  ASSERT_TRUE(server->start());
  const std::uint16_t port = server->listeningPort();
  {
    RawClient leaving(port);
    ASSERT_TRUE(leaving.connected());
  }
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  EXPECT_TRUE(eventually([&] { return server->numberOfHTTPConnections() == 0; }))
      << server->numberOfHTTPConnections() << " still listed";
  RawClient client(port);
  ASSERT_TRUE(client.send(get("/a.txt")));
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "alpha");
}

TEST_F(HTTPServerTest, StopKeepingConnectionsLetsThemServe) {
  auto server = startServer(root.path());
  const std::uint16_t port = server->listeningPort();
  RawClient client(port);
  ASSERT_TRUE(client.send(get("/a.txt")));
  ASSERT_TRUE(client.readResponse());
  ASSERT_TRUE(eventually([&] { return server->numberOfHTTPConnections() == 1; }));

  server->stop(true);
  EXPECT_FALSE(server->isRunning());
  EXPECT_EQ(server->numberOfHTTPConnections(), 1u);
  ASSERT_TRUE(client.send(get("/a.txt")));
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "alpha");

  // A plain stop on the stopped server drops what was kept.
  server->stop();
  EXPECT_EQ(server->numberOfHTTPConnections(), 0u);
  EXPECT_TRUE(client.closes());
}

TEST_F(HTTPServerTest, ClosedClientsLeaveTheList) {
  auto server = startServer(root.path());
  {
    RawClient client(server->listeningPort());
    ASSERT_TRUE(client.send(get("/a.txt")));
    ASSERT_TRUE(client.readResponse());
    ASSERT_TRUE(eventually([&] { return server->numberOfHTTPConnections() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return server->numberOfHTTPConnections() == 0; }));
  // A connection closed by the server after an HTTP/1.0 answer leaves too.
  RawClient old(server->listeningPort());
  ASSERT_TRUE(old.send("GET /a.txt HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(old.readResponse());
  EXPECT_TRUE(eventually([&] { return server->numberOfHTTPConnections() == 0; }));
}

TEST_F(HTTPServerTest, DocumentRootCanBeClearedAndChanged) {
  auto server = startServer(root.path());
  RawClient client(server->listeningPort());
  ASSERT_TRUE(client.send(get("/a.txt")));
  ASSERT_TRUE(client.readResponse());
  server->setDocumentRoot(std::nullopt);
  ASSERT_TRUE(client.send(get("/a.txt")));
  // The connection keeps the configuration it was made with.
  auto kept = client.readResponse();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);

  RawClient later(server->listeningPort());
  ASSERT_TRUE(later.send(get("/a.txt")));
  auto none = later.readResponse();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_TRUE(logger->has("No configured document root", LHLogFlagWarn));
}

// A refused request is logged with its address, without the values of its secret fields.
TEST_F(HTTPServerTest, RefusedRequestsAreLoggedWithoutTheirSecrets) {
  auto server = startServer(root.path());
  const struct {
    std::string request;
    std::string line;
  } cases[] = {
      {"BREW /a.txt?access_token=SECRET&x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       "Error 405 - Method Not Allowed: BREW (/a.txt?access_token=<hidden>&x=1)"},
      {"GET /a.txt?skey=SECRET HTTP/3.0\r\nHost: h\r\n\r\n",
       "Error 505 - Version Not Supported: HTTP/3.0 (/a.txt?skey=<hidden>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(server->listeningPort());
    ASSERT_TRUE(client.send(c.request));
    ASSERT_TRUE(client.readResponse());
    EXPECT_TRUE(eventually([&] { return logger->has(c.line, LHLogFlagWarn); }));
  }
  for (const auto& line : logger->lines()) EXPECT_EQ(line.text.find("SECRET"), std::string::npos) << line.text;
}

// A connection class that says it is a secure server serves over TLS, files of every size
// included; a real HTTPS client checks the chain and the name.
TEST_F(HTTPServerTest, SecureServerConnectionsRunOverTLS) {
  class SecureConnection : public HTTPConnection {
  public:
    using HTTPConnection::HTTPConnection;
    bool isSecureServer() override { return true; }
    ns::Value sslIdentityAndCertificates() override {
      const auto& certs = testkit::TestCertificates::shared();
      return DispatchSocket::certificatesSetting(sec::Identity::createFromPEM(certs.leafPEM(), certs.leafKeyPEM()));
    }
  };
  std::string large(700 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  root.file("large.txt", large);
  auto server = startServer(root.path(), [](std::shared_ptr<DispatchSocket> s, std::shared_ptr<HTTPConfig> c) {
    return HTTPConnection::create<SecureConnection>(std::move(s), std::move(c));
  });
  testkit::ScratchDirectory dir("https");
  const std::string authority = dir.file("authority.pem", testkit::TestCertificates::shared().authorityPEM());
  const std::string port = std::to_string(server->listeningPort());
  for (const std::string name : {"a.txt", "large.txt"}) {
    SCOPED_TRACE(name);
    const std::string out = dir.path("out-" + name);
    const std::string command = "curl -sS --max-time 30 --cacert " + authority + " --resolve localhost:" + port +
                                ":127.0.0.1 -o " + out + " https://localhost:" + port + "/" + name;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(body == (name == "a.txt" ? std::string("alpha") : large)) << body.size();
  }
  // A plain request to the secure server gets no answer in plain text.
  RawClient plain(server->listeningPort());
  ASSERT_TRUE(plain.send(get("/a.txt")));
  EXPECT_FALSE(plain.readResponse());
}

// Settings read from the server's own queue (here: inside the connection factory, which
// runs there) answer in place instead of waiting for themselves.
TEST_F(HTTPServerTest, GettersFromTheServerQueueDoNotDeadlock) {
  auto server = HTTPServer::create();
  std::weak_ptr<HTTPServer> weak = server;
  std::atomic<int> seenPort{-1};
  std::atomic<bool> seenRunning{false};
  server->setInterface("127.0.0.1");
  server->setDocumentRoot(root.path());
  server->setConnectionClass(
      [weak, &seenPort, &seenRunning](std::shared_ptr<DispatchSocket> s, std::shared_ptr<HTTPConfig> c) {
        if (auto self = weak.lock()) {
          seenRunning = self->isRunning();
          seenPort = self->listeningPort();
          (void)self->documentRoot();
          (void)self->publishedName();
        }
        return HTTPConnection::create(std::move(s), std::move(c));
      });
  ASSERT_TRUE(server->start());
  RawClient client(server->listeningPort());
  ASSERT_TRUE(client.send(get("/a.txt")));
  ASSERT_TRUE(client.readResponse());
  EXPECT_TRUE(seenRunning);
  EXPECT_EQ(seenPort, server->listeningPort());
}

// Publication with the daemon: the service is seen by a browser on the local network.
TEST_F(HTTPServerTest, PublishesTheServiceAndUpdatesItsTXTRecord) {
  if (std::system("avahi-daemon --check 2>/dev/null") != 0) GTEST_SKIP() << "no publishing daemon";
  auto server = HTTPServer::create();
  const std::string name = "httpserver-test-" + std::to_string(::getpid());
  server->setType("_http._tcp.");
  server->setName(name);
  server->setTXTRecordDictionary(ns::Dictionary{{"path", ns::Value("/first")}});
  server->setDocumentRoot(root.path());
  ASSERT_TRUE(server->start());
  const std::uint16_t port = server->listeningPort();
  EXPECT_TRUE(eventually(
      [&] {
        return logger->has("Bonjour Service Published: domain(local.) type(_http._tcp.) name(" + name + ")",
                           LHLogFlagInfo);
      },
      30s));
  EXPECT_EQ(server->publishedName(), name);

  auto browse = [&] {
    std::string out;
    // Bounded: resolving a service that vanishes meanwhile (other tests publish too) can
    // keep the browser waiting for good.
    FILE* pipe = ::popen("timeout 10 avahi-browse -rtp _http._tcp 2>/dev/null", "r");
    if (!pipe) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
  };
  std::string seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen = browse();
        return seen.find(name) != std::string::npos &&
               seen.find(";" + std::to_string(port) + ";") != std::string::npos &&
               seen.find("path=/first") != std::string::npos;
      },
      30s))
      << seen;

  server->setTXTRecordDictionary(ns::Dictionary{{"path", ns::Value("/second")}});
  EXPECT_TRUE(eventually(
      [&] {
        seen = browse();
        return seen.find("path=/second") != std::string::npos;
      },
      30s))
      << seen;
  EXPECT_EQ(server->publishedName(), name);

  server->stop();
  EXPECT_FALSE(server->publishedName());
}

// A publication the daemon refuses (here: a malformed type) is logged and the server serves
// on; without a daemon registration fails the same way.
TEST_F(HTTPServerTest, FailedPublicationIsLoggedAndServingGoesOn) {
  auto server = HTTPServer::create();
  server->setInterface("127.0.0.1");
  server->setType("not a service type");
  server->setDocumentRoot(root.path());
  ASSERT_TRUE(server->start());
  EXPECT_TRUE(eventually(
      [&] { return logger->has("Failed to Publish Service: domain(local.) type(not a service type)", LHLogFlagWarn); },
      30s));
  RawClient client(server->listeningPort());
  ASSERT_TRUE(client.send(get("/a.txt")));
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "alpha");
  server->stop();
}

TEST_F(HTTPServerTest, CurlFetchesRangesAndHeads) {
  root.file("ten.txt", "0123456789");
  auto server = startServer(root.path());
  const std::string base = "http://127.0.0.1:" + std::to_string(server->listeningPort());
  auto run = [](const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
  };
  EXPECT_EQ(run("curl -sS -r 2-5 " + base + "/ten.txt"), "2345");
  EXPECT_EQ(run("curl -sS -r -3 " + base + "/ten.txt"), "789");
  EXPECT_EQ(run("curl -sS -o /dev/null -w '%{http_code} %{size_download}' -r 0-1,4-5 " + base + "/ten.txt"),
            "206 " + run("curl -sS -r 0-1,4-5 " + base + "/ten.txt | wc -c | tr -d ' \\n'"));
  const std::string head = run("curl -sS -I " + base + "/ten.txt");
  EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 10"), std::string::npos) << head;
  EXPECT_NE(head.find("Accept-Ranges: bytes"), std::string::npos) << head;
  // Several requests on one connection.
  EXPECT_EQ(run("curl -sS " + base + "/ten.txt " + base + "/a.txt"), "0123456789alpha");
}

std::size_t residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// A thousand idle keep-alive clients cost little memory each and are all served again.
TEST_F(HTTPServerTest, ThousandIdleKeepAliveConnectionsStayBounded) {
  auto server = startServer(root.path());
  server->setMaxConnections(1000);
  const std::uint16_t port = server->listeningPort();
  std::vector<std::unique_ptr<RawClient>> clients;
  const std::size_t before = residentKiB();
  for (int i = 0; i < 1000; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send(get("/a.txt")));
  }
  for (auto& client : clients) ASSERT_TRUE(client->readResponse());
  ASSERT_TRUE(eventually([&] { return server->numberOfHTTPConnections() == 1000; }, 60s));
  // Read once: a second reading may come out lower than the first, and below `before`.
  const std::size_t after = residentKiB();
  const std::size_t grown = after - std::min(before, after);
  // Well below one body buffer per connection (256 KiB), even with a sanitizer's shadow memory.
  EXPECT_LT(grown, 1000u * 128u) << grown << " KiB for 1000 connections";
  for (auto& client : clients) ASSERT_TRUE(client->send(get("/a.txt")));
  for (auto& client : clients) {
    auto r = client->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "alpha");
  }
  server->stop();
  EXPECT_TRUE(eventually([&] { return server->numberOfHTTPConnections() == 0; }));
}

// The server of the test below, in a child process started with a low descriptor limit.
TEST(HTTPServerDescriptorLimitChild, DISABLED_Serve) {
  const char* root = std::getenv("HTTPSERVER_CHILD_ROOT");
  if (!root) GTEST_SKIP() << "run by DescriptorLimitServesWhatFitsAndRefusesTheRest";
  auto server = HTTPServer::create();
  server->setInterface("127.0.0.1");
  server->setDocumentRoot(std::string(root));
  ns::Error error;
  ASSERT_TRUE(server->start(&error)) << error.description();
  testkit::LimitedChild::reportPortAndWait(server->listeningPort());
  server->stop();
}

// More clients than a 256-descriptor limit allows: the default cap refuses the excess as it
// is accepted, the rest are served, and once they have gone the server holds no descriptor
// of theirs and serves the next client.
TEST_F(HTTPServerTest, DescriptorLimitServesWhatFitsAndRefusesTheRest) {
  testkit::LimitedChild child("HTTPServerDescriptorLimitChild.DISABLED_Serve", 256,
                              {"HTTPSERVER_CHILD_ROOT=" + root.path()});
  ASSERT_NE(child.port(), 0) << child.output();
  const std::size_t idle = child.openDescriptors();
  {
    RawClient first(child.port());
    ASSERT_TRUE(first.send(get("/a.txt")));
    ASSERT_TRUE(first.readResponse());
  }
  // The file served may stay open for later requests, and its folder is watched for changes
  // (a notice descriptor, and the source's own that watches it).
  const std::size_t baseline = idle + 3;
  ASSERT_TRUE(eventually([&] { return child.openDescriptors() <= baseline; }));

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(std::make_unique<RawClient>(child.port()));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->send(get("/a.txt"));
  }
  int served = 0, refused = 0;
  for (auto& client : clients) {
    if (auto r = client->readResponse()) {
      served += r->status == 200;
    } else {
      refused += client->closes(5s);
    }
  }
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(served + refused, 300);
  clients.clear();

  EXPECT_TRUE(eventually([&] { return child.openDescriptors() <= baseline; }))
      << child.openDescriptors() << " descriptors open, " << baseline << " before the clients";
  RawClient late(child.port());
  ASSERT_TRUE(late.send(get("/a.txt")));
  auto r = late.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "alpha");
}

TEST_F(HTTPServerTest, ServerGoingAwayClosesItsClients) {
  auto server = startServer(root.path());
  RawClient client(server->listeningPort());
  ASSERT_TRUE(client.send(get("/a.txt")));
  ASSERT_TRUE(client.readResponse());
  server.reset();
  EXPECT_TRUE(client.closes());
}

// A configuration made off the server queue carries the root the settings hold there: the
// latest one set from the same thread, and never a torn read while another thread sets it.
TEST(HTTPServerConcurrency, ConfigFromAnyThreadCarriesTheCurrentRoot) {
  auto server = HTTPServer::create();
  server->setDocumentRoot(std::string("/first"));
  EXPECT_EQ(server->config()->documentRoot(), "/first/");
  std::thread setter([&] {
    for (int i = 0; i < 200; ++i) server->setDocumentRoot("/root-" + std::to_string(i));
  });
  testkit::OnExit joinSetter([&] {
    if (setter.joinable()) setter.join();
  });
  for (int i = 0; i < 200; ++i) {
    const std::optional<std::string> root = server->config()->documentRoot();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->rfind("/", 0), 0u);
  }
  setter.join();
  server->setDocumentRoot(std::string("/last"));
  EXPECT_EQ(server->config()->documentRoot(), "/last/");
}

// A connection that asks its server for a setting while answering: the server queue must not
// be waiting for the connection queue meanwhile (for instance while accepting a client).
class AskingConnection : public HTTPConnection {
public:
  using HTTPConnection::HTTPConnection;
  std::shared_ptr<HTTPResponse> httpResponseForMethod(const std::string& method, const std::string& path) override {
    if (auto server = config()->server()) (void)server->port();
    return HTTPConnection::httpResponseForMethod(method, path);
  }
};

TEST(HTTPServerConcurrency, ConnectionsAskingTheServerWhileClientsArriveDoNotDeadlock) {
  ScratchDir root;
  root.file("a.txt", "alpha");
  auto server = startServer(root.path(), [](std::shared_ptr<DispatchSocket> s, std::shared_ptr<HTTPConfig> c) {
    return HTTPConnection::create<AskingConnection>(std::move(s), std::move(c));
  });
  const std::uint16_t port = server->listeningPort();
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        RawClient client(port);
        if (!client.send(get("/a.txt"))) continue;
        if (auto r = client.readResponse(false, 20s); r && r->body == "alpha") ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 200);
  server->stop();
}

// Clients fetching while the server is stopped and started from another thread: every
// answer that arrives is whole, and nothing hangs or crashes.
TEST(HTTPServerConcurrency, StartAndStopUnderLoad) {
  ScratchDir root;
  const std::string body = patternBytes(100000);
  root.file("b.bin", body);
  auto server = startServer(root.path());
  const std::uint16_t port = server->listeningPort();
  server->setPort(port);
  std::atomic<bool> done{false};
  std::atomic<int> whole{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      while (!done) {
        RawClient client(port);
        if (!client.connected()) continue;
        for (int i = 0; i < 5 && client.send(get("/b.bin")); ++i) {
          auto r = client.readResponse(false, 10s);
          if (!r) break;
          EXPECT_EQ(r->status, 200);
          EXPECT_TRUE(r->body == body);
          ++whole;
        }
      }
    });
  }
  // Each round lets a whole answer through before the server stops again, however slowly
  // the clients are scheduled.
  auto anotherWholeAnswer = [&] {
    const int before = whole;
    return eventually([&] { return whole > before; });
  };
  bool answered = true;
  for (int i = 0; i < 20 && answered; ++i) {
    answered = anotherWholeAnswer();
    server->stop(i % 2 == 0);
    ns::Error error;
    EXPECT_TRUE(server->start(&error)) << error.description();
  }
  EXPECT_TRUE(answered && anotherWholeAnswer());
  done = true;
  for (auto& t : clients) t.join();
  server->stop();
  EXPECT_TRUE(eventually([&] { return server->numberOfHTTPConnections() == 0; }));
}

}  // namespace
