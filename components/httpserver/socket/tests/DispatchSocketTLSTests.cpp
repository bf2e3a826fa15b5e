// TLS on real loopback connections: our socket against the openssl command-line peers in
// both roles and against itself, the hand-over of handshake bytes read as plain data,
// protocol bounds and ciphers, peers that close during the handshake, and the judging of
// server chains under the certificate relaxing settings. Certificates are made at run time.

#include <fcntl.h>
#include <signal.h>

#include <random>

#include "SocketTestSupport.h"
#include "sec/SSLContext.h"
#include "sec/Trust.h"
#include "testkit/Parking.h"
#include "testkit/PipedChild.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TestCertificates.h"

using namespace sockettest;

namespace {

// The shared set is the default identity of our servers and the openssl ones, and its authority is
// the anchor that SetUp installs, so its chain is accepted without relaxing settings. A test that
// needs a refused chain makes a set of its own.
const testkit::TestCertificates& certs() { return testkit::TestCertificates::shared(); }

// A server needs the leaf and its private key together, so both go into one identity. The
// dictionary is built anew on each call, which lets a caller add settings through with() without
// altering those of another connection.
ns::Value serverSettings(const testkit::TestCertificates& set = certs()) {
  auto identity = sec::Identity::createFromPEM(set.leafPEM(), set.leafKeyPEM());
  auto settings = ns::Value::dictionary();
  settings.set(kCFStreamSSLIsServer, true);
  settings.set(kCFStreamSSLCertificates, DispatchSocket::certificatesSetting(identity));
  return settings;
}

ns::Value clientSettings(const std::string& peerName = "localhost") {
  auto settings = ns::Value::dictionary();
  settings.set(kCFStreamSSLPeerName, peerName);
  return settings;
}

// Takes the settings by value and returns them, so calls nest: with(with(clientSettings(), a, x),
// b, y) gives one dictionary that holds the peer name, a and b.
ns::Value with(ns::Value settings, const std::string& key, ns::Value value) {
  settings.set(key, std::move(value));
  return settings;
}

// One listener serves a test, and the ends it accepts are fetched through its recorder. Sockets
// made by the helpers share one serial delegate queue, so their callbacks come one at a time, and
// they are kept in a list so that TearDown can close them even after a failed assertion has left
// the test early.
class DispatchSocketTLS : public ::testing::Test {
protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // the pipes to a child that has gone
    // Has to be in place before a handshake judges a chain, since clientSettings() alone asks for
    // the default check against the system anchors.
    sec::Trust::setSystemAnchorCertificates(sec::Certificate::createFromPEM(certs().authorityPEM()));
    delegateQueue = dispatch::Queue::serial("test.delegate");
    listenerDelegate = std::make_shared<Recorder>();
    // Created but not yet listening; listen() opens the port, called by the test itself or by the
    // first pair().
    listener = DispatchSocket::create(listenerDelegate, delegateQueue);
    // The openssl commands take file paths rather than PEM text, so the shared certificates are
    // also written to disk.
    leafPath = dir.file("leaf.pem", certs().leafPEM());
    keyPath = dir.file("leaf.key", certs().leafKeyPEM());
    authorityPath = dir.file("authority.pem", certs().authorityPEM());
  }

  void TearDown() override {
    for (auto& s : sockets) s->disconnect();
    listener->disconnect();
    children.clear();
    // The anchors are set by a static call, not on a socket, so they would outlast the fixture if
    // they were not taken back here.
    sec::Trust::setSystemAnchorCertificates(std::nullopt);
  }

  // The children are held by pointer, so the returned reference stays valid when a later spawn
  // makes the vector grow. It ends when TearDown clears the list.
  testkit::PipedChild& spawn(std::vector<std::string> args) {
    children.push_back(std::make_unique<testkit::PipedChild>(std::move(args)));
    EXPECT_GT(children.back()->pid(), 0);
    return *children.back();
  }

  // An openssl server on a loopback port that echoes lines reversed; 0 when it did not start.
  std::uint16_t startOpensslServer(std::vector<std::string> extra, const std::string& cert = {},
                                   const std::string& key = {}) {
    // Port 0 lets the system pick a free port, which openssl then prints in its ACCEPT line. With
    // -naccept 1 the server ends after a single connection, so a test needs a new one for each
    // protocol version it tries.
    std::vector<std::string> args = {"openssl",  "s_server",
                                     "-accept",  "127.0.0.1:0",
                                     "-cert",    cert.empty() ? leafPath : cert,
                                     "-key",     key.empty() ? keyPath : key,
                                     "-naccept", "1",
                                     "-rev"};
    args.insert(args.end(), extra.begin(), extra.end());
    testkit::PipedChild& peer = spawn(args);
    if (!peer.waitForOutput("ACCEPT 127.0.0.1:")) return 0;
    const auto at = peer.seen().find("ACCEPT 127.0.0.1:");
    // Output may arrive in pieces, so the prefix can be there before all the digits are. Waiting
    // for the line end after it keeps a partial "4" of "43210" from being taken as the port.
    if (!peer.waitForOutput("\n", at)) return 0;
    return static_cast<std::uint16_t>(std::stoi(peer.seen().substr(at + 17)));
  }

  // A new client socket connected (over plain TCP) to the port.
  std::shared_ptr<DispatchSocket> connectTo(std::uint16_t port, const std::shared_ptr<Recorder>& recorder) {
    auto s = DispatchSocket::create(recorder, delegateQueue);
    sockets.push_back(s);
    ns::Error error;
    // A failure here is recorded without leaving the helper, as it has to return a socket. The
    // Connect event is not waited for; a caller that needs it waits through the recorder, as
    // pair() does.
    EXPECT_TRUE(s->connectToHost("127.0.0.1", port, 10, &error)) << error.description();
    return s;
  }

  // Asks for port 0 and reads back the one the system chose, so tests do not collide on a fixed
  // number.
  std::uint16_t listen() {
    ns::Error error;
    EXPECT_TRUE(listener->acceptOnInterface(std::string("127.0.0.1"), 0, &error)) << error.description();
    return listener->localPort();
  }

  // The accepted end of the next connection, with its own recorder.
  std::shared_ptr<DispatchSocket> accept(const std::shared_ptr<Recorder>& recorder) {
    auto s = listenerDelegate->takeAccepted();
    if (!s) return nullptr;
    // The recorder is set synchronously, before the caller can queue a read or start TLS, so the
    // events of those requests reach it.
    s->synchronouslySetDelegate(recorder, delegateQueue);
    sockets.push_back(s);
    return s;
  }

  // A pair of our sockets over loopback: client and accepted server end.
  void pair(std::shared_ptr<DispatchSocket>* client, std::shared_ptr<Recorder>* clientRecorder,
            std::shared_ptr<DispatchSocket>* server, std::shared_ptr<Recorder>* serverRecorder) {
    // The first call opens the listener and later ones reuse its port, so a test can loop over its
    // cases and take a fresh pair for each one.
    const std::uint16_t port = listener->isDisconnected() ? listen() : listener->localPort();
    *clientRecorder = std::make_shared<Recorder>();
    *serverRecorder = std::make_shared<Recorder>();
    *client = connectTo(port, *clientRecorder);
    *server = accept(*serverRecorder);
    ASSERT_TRUE(*server);
    // The server end can be accepted before the client's delegate has heard of its own connection,
    // so the Connect event is waited for separately.
    ASSERT_TRUE((*clientRecorder)->waitForCount(Event::Connect, 1));
  }

  // An empty error stands both for a close that was asked for and for a Disconnect that never
  // came. The expectation on the wait tells them apart, as it fails in the second case.
  static ns::Error disconnectError(const std::shared_ptr<Recorder>& recorder) {
    EXPECT_TRUE(recorder->waitForCount(Event::Disconnect, 1));
    auto events = recorder->events(Event::Disconnect);
    return events.empty() ? ns::Error() : events.front().error;
  }

  // sslContext() gives null off the socket's own queue, so the version is read inside
  // performBlock. The block writes to a local by reference, which relies on it having run by the
  // time performBlock returns. Without a session the answer stays kSSLProtocolUnknown.
  static sec::SSLProtocol negotiated(const std::shared_ptr<DispatchSocket>& s) {
    sec::SSLProtocol version = sec::kSSLProtocolUnknown;
    s->performBlock([&] {
      if (auto* context = s->sslContext()) version = context->negotiatedProtocolVersion();
    });
    return version;
  }

  // Declared first and so destroyed last: the certificate files outlive the children and sockets
  // declared after it.
  testkit::ScratchDirectory dir{"socket-tls"};
  std::string leafPath, keyPath, authorityPath;
  std::vector<std::unique_ptr<testkit::PipedChild>> children;
  dispatch::Queue delegateQueue;
  std::shared_ptr<Recorder> listenerDelegate;
  std::shared_ptr<DispatchSocket> listener;
  std::vector<std::shared_ptr<DispatchSocket>> sockets;
};

TEST_F(DispatchSocketTLS, ClientAgainstOpensslServer) {
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    const std::uint16_t port = startOpensslServer({version});
    ASSERT_NE(port, 0);
    auto recorder = std::make_shared<Recorder>();
    auto s = connectTo(port, recorder);
    EXPECT_FALSE(s->isSecure());
    // The write and the read are queued at once, without waiting for the connection or the
    // handshake. The socket keeps the order, so both go through the session.
    s->startTLS(clientSettings());
    s->writeData(ns::Data::fromString("hello world\n"), 10, 1);
    // The -rev server turns round the characters of a line but leaves the line end last, so "hello
    // world\n" comes back as "dlrow olleh\n" and the LF still ends this read.
    s->readDataToData(DispatchSocket::LFData(), 10, 2);
    ASSERT_TRUE(recorder->waitForCount(Event::Read, 1));
    EXPECT_EQ(recorder->events(Event::Read).front().data, "dlrow olleh\n");
    // The echoed line came through the session, so the Secure event was delivered before it on the
    // same serial queue and needs no wait of its own.
    EXPECT_EQ(recorder->count(Event::Secure), 1u);
    EXPECT_TRUE(s->isSecure());
    // No relaxing setting was given, so the socket uses its own session, which is also what lets
    // negotiated() find a context.
    EXPECT_FALSE(s->usingCFStreamForTLS());
    EXPECT_EQ(negotiated(s), std::string(version) == "-tls1_2" ? sec::kTLSProtocol12 : sec::kTLSProtocol13);
    s->disconnect();
  }
}

TEST_F(DispatchSocketTLS, ServerAgainstOpensslClient) {
  const std::uint16_t port = listen();
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    // With -verify_return_error the client gives up when our chain does not verify against the
    // authority file, so the exchange below also shows that the server identity is presented
    // properly.
    testkit::PipedChild& peer =
        spawn({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", "localhost",
               "-CAfile", authorityPath, "-verify_return_error", "-quiet", version});
    auto recorder = std::make_shared<Recorder>();
    auto s = accept(recorder);
    ASSERT_TRUE(s);
    s->startTLS(serverSettings());
    s->readDataToData(DispatchSocket::LFData(), 10, 1);
    // This goes into the child's input pipe and may be written while the handshake is still
    // running; the client sends it once the connection is up.
    ASSERT_TRUE(peer.write("ping\n"));
    ASSERT_TRUE(recorder->waitForCount(Event::Read, 1));
    EXPECT_EQ(recorder->events(Event::Read).front().data, "ping\n");
    s->writeData(ns::Data::fromString("pong\n"), 10, 1);
    EXPECT_TRUE(peer.waitForOutput("pong\n")) << peer.seen();
    // The peer goes without a closing notice: a close seen as end of stream.
    ::kill(peer.pid(), SIGTERM);
    const ns::Error error = disconnectError(recorder);
    EXPECT_EQ(error.domain(), DispatchSocketErrorDomain);
    // After the handshake an end of stream is reported in the socket's own domain. During the
    // handshake the same event is a TLS error, as PeerClosesDuringTheHandshake expects.
    EXPECT_EQ(error.code(), DispatchSocketClosedError);
  }
}

// Both ends ours: every read kind over TLS, bulk both ways in random pieces, completions in
// order, and the reads and writes queued before startTLS done in plain text first.
TEST_F(DispatchSocketTLS, OurSocketOnBothEnds) {
  std::shared_ptr<DispatchSocket> client, server;
  std::shared_ptr<Recorder> clientRecorder, serverRecorder;
  pair(&client, &clientRecorder, &server, &serverRecorder);

  // Plain: a 10-byte read queued before startTLS completes before the handshake begins.
  server->readDataToLength(10, 10, 100);
  server->startTLS(serverSettings());
  server->startTLS(serverSettings());  // a second one is dropped
  // Exactly the ten bytes that the server's plain read asks for. What the client sends after them
  // belongs to the handshake, so the two lengths have to stay equal.
  client->writeData(ns::Data::fromString("0123456789"), 10, 100);
  client->startTLS(clientSettings());

  // A fixed seed gives the same contents and piece sizes on each run, so a failure can be
  // repeated.
  std::mt19937 random(7);
  std::string bulk(3 * 1024 * 1024 + 17, '\0');
  for (auto& c : bulk) c = static_cast<char>(random());
  client->writeData(ns::Data::fromString("line one\r\nline two\r\n"), 10, 1);
  std::size_t offset = 0;
  long tag = 2;
  std::vector<std::size_t> pieces;
  while (offset < bulk.size()) {
    // A piece has 1 to 200000 bytes, cut to what is left, so it is never empty and the last one
    // brings the offset exactly to the end of the bulk.
    const std::size_t n = std::min<std::size_t>(bulk.size() - offset, 1 + random() % 200000);
    // Tags go on from 2, because the two lines were written as tag 1. The order check below
    // depends on this numbering.
    client->writeData(ns::Data::fromString(bulk.substr(offset, n)), 10, tag++);
    pieces.push_back(n);
    offset += n;
  }
  server->readDataToData(DispatchSocket::CRLFData(), 10, 1);
  server->readDataToData(DispatchSocket::CRLFData(), 10, 2);
  // One read takes the whole bulk although it was written in many pieces: TLS carries a stream,
  // and the bounds of writes or records do not show.
  server->readDataToLength(bulk.size(), 30, 3);
  // Queued while the client's bulk is still on its way, so both directions are busy in the same
  // session.
  server->writeData(ns::Data::fromString(bulk), 30, 4);
  client->readDataToLength(bulk.size(), 30, 5);

  // Four reads: the ten plain bytes, the two lines and the bulk.
  ASSERT_TRUE(serverRecorder->waitForCount(Event::Read, 4));
  ASSERT_TRUE(clientRecorder->waitForCount(Event::Read, 1));
  auto serverReads = serverRecorder->events(Event::Read);
  EXPECT_EQ(serverReads[0].tag, 100);
  EXPECT_EQ(serverReads[0].data, "0123456789");
  EXPECT_EQ(serverReads[1].data, "line one\r\n");
  EXPECT_EQ(serverReads[2].data, "line two\r\n");
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(serverReads[3].data == bulk);
  EXPECT_TRUE(clientRecorder->events(Event::Read).front().data == bulk);
  // The two on top of the pieces are the plain write with tag 100 and the two lines with tag 1.
  ASSERT_TRUE(clientRecorder->waitForCount(Event::Write, pieces.size() + 2));
  auto writes = clientRecorder->events(Event::Write);
  // Entry 0 is the plain write with tag 100. After it the tags run 1, 2, 3 and so on, equal to the
  // index, so a completion out of order shows at once.
  for (std::size_t i = 1; i < writes.size(); ++i) EXPECT_EQ(writes[i].tag, static_cast<long>(i)) << i;
  // The server asked for TLS twice, so a count of one also shows that the second request was
  // dropped.
  EXPECT_EQ(serverRecorder->count(Event::Secure), 1u);
  EXPECT_EQ(clientRecorder->count(Event::Secure), 1u);
  EXPECT_TRUE(server->isSecure());

  // A requested close is quiet on this end and seen as the end of stream on the other.
  client->disconnect();
  EXPECT_FALSE(disconnectError(clientRecorder));
  EXPECT_EQ(disconnectError(serverRecorder).code(), DispatchSocketClosedError);
}

// A file region on a secure socket goes through the session (the kernel cannot encrypt
// it); a file shorter than its region ends the connection with an error.
TEST_F(DispatchSocketTLS, FileRegionsAreEncrypted) {
  std::shared_ptr<DispatchSocket> client, server;
  std::shared_ptr<Recorder> clientRecorder, serverRecorder;
  pair(&client, &clientRecorder, &server, &serverRecorder);
  server->startTLS(serverSettings());
  client->startTLS(clientSettings());

  std::string contents(200 * 1024 + 5, '\0');
  // The first term repeats every 256 bytes; the shifted one changes the pattern with each KiB, so
  // a block sent from the wrong place is noticed. Index 0 gives 0, while index 1024 gives 7168 +
  // 1, which is 1 as a byte.
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7 + (i >> 10));
  const std::string path = dir.file("region.bin", contents);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The pointer is null, but a shared_ptr made with a deleter still runs it when the last copy
  // goes. Passing copies along with the regions ties the descriptor's life to the writes that use
  // it.
  auto owner = std::shared_ptr<const void>(nullptr, [fd](const void*) { ::close(fd); });
  server->writeData(ns::Data::fromString("head:"), 10, 1);
  server->writeFileRegion(fd, 1000, contents.size() - 1000, owner, 10, 2);
  // The file has 204805 bytes and the region leaves out the first 1000, so the client expects 5 +
  // 203805 = 203810 bytes. One read over both writes also checks that the region follows the
  // header.
  client->readDataToLength(5 + contents.size() - 1000, 10, 1);
  ASSERT_TRUE(clientRecorder->waitForCount(Event::Read, 1));
  EXPECT_TRUE(clientRecorder->events(Event::Read).front().data == "head:" + contents.substr(1000));
  // Both completions are awaited before the failing region is queued, so the error below can come
  // from that region alone.
  ASSERT_TRUE(serverRecorder->waitForCount(Event::Write, 2));

  // A region past the end of the file.
  server->writeFileRegion(fd, contents.size() - 10, 100, owner, 10, 3);
  const ns::Error error = disconnectError(serverRecorder);
  EXPECT_EQ(error.domain(), DispatchSocketErrorDomain);
  EXPECT_EQ(error.code(), DispatchSocketFileRegionEndedError);
}

// The peer's handshake bytes that arrived with the last plain line are handed to the
// session; with certificate relaxing settings they make the start fail instead.
TEST_F(DispatchSocketTLS, HandshakeBytesReadAsPlainData) {
  const std::uint16_t port = listen();
  for (bool relaxed : {false, true}) {
    SCOPED_TRACE(relaxed ? "relaxed" : "context");
    auto peer = Peer::connect(port);
    ASSERT_TRUE(peer);
    auto recorder = std::make_shared<Recorder>();
    auto server = accept(recorder);
    ASSERT_TRUE(server);

    // A client session over the blocking descriptor whose first write carries a plain line
    // before the hello, so that both arrive together.
    auto tls = sec::SSLContext::create(sec::kSSLClientSide);
    const int fd = peer->fd();
    // Shared with the write callback by reference. It has to outlive the handshake thread, which
    // is joined before the loop body ends.
    bool first = true;
    const sec::OSStatus configured = tls->setIOFuncs(
        [fd](void* data, std::size_t* length) {
          const ssize_t n = ::recv(fd, data, *length, 0);
          if (n <= 0) {
            *length = 0;
            return sec::errSSLClosedAbort;
          }
          // Has to be worked out before the next line overwrites the requested length with the
          // received one.
          const bool all = static_cast<std::size_t>(n) == *length;
          *length = static_cast<std::size_t>(n);
          // The session expects success only when the full length was delivered. A shorter read
          // hands over what came and reports would-block, so the session keeps those bytes and
          // asks again.
          return all ? sec::errSecSuccess : sec::errSSLWouldBlock;
        },
        [fd, &first](const void* data, std::size_t* length) {
          std::string bytes(static_cast<const char*>(data), *length);
          // Line and hello leave in a single send. The length is not changed, so the session is
          // told that its own bytes were taken and does not learn of the ten added ones.
          if (first) bytes = "STARTTLS\r\n" + bytes;
          first = false;
          ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          return sec::errSecSuccess;
        });
    ASSERT_EQ(configured, sec::errSecSuccess);
    ASSERT_EQ(tls->setPeerDomainName("localhost"), sec::errSecSuccess);

    server->readDataToData(DispatchSocket::CRLFData(), 10, 1);
    // A relaxing setting moves TLS to the stream path, which cannot be given bytes the socket has
    // already read. The plain path passes them to its session instead.
    server->startTLS(relaxed ? with(serverSettings(), kCFStreamSSLAllowsAnyRoot, true) : serverSettings());
    server->readDataToData(DispatchSocket::LFData(), 10, 2);
    // The callbacks block in recv, so the client side needs a thread of its own while this one
    // waits for the server's events.
    std::thread handshake([&] {
      sec::OSStatus status;
      // Would-block here means that a read came up short. The next round waits inside recv, so the
      // loop does not spin while the server is silent.
      while ((status = tls->handshake()) == sec::errSSLWouldBlock) {
      }
      if (status != sec::errSecSuccess) return;
      std::size_t processed = 0;
      // The server's side tells what arrived; a refused write shows there as nothing read.
      (void)tls->write("secret\n", 7, &processed);
    });
    // A failed ASSERT leaves the test body early, and destroying a thread that is still joinable
    // ends the process. This guard is declared after the thread and so runs before the thread is
    // destroyed; on the normal path the thread is already joined and the guard does nothing.
    testkit::OnExit endHandshake([&] {
      if (!handshake.joinable()) return;
      ::shutdown(peer->fd(), SHUT_RDWR);  // ends a handshake the server never answers
      handshake.join();
    });
    if (relaxed) {
      const ns::Error error = disconnectError(recorder);
      EXPECT_EQ(error.code(), DispatchSocketOtherError);
      EXPECT_EQ(error.localizedDescription(), "Invalid TLS transition. Handshake has already been read from socket.");
      ::shutdown(peer->fd(), SHUT_RDWR);  // ends the client's handshake; closed once it has
    } else {
      // The first read finished in plain text and the second through the session, so the hello
      // that arrived along with the line was not lost.
      ASSERT_TRUE(recorder->waitForCount(Event::Read, 2));
      EXPECT_EQ(recorder->events(Event::Read)[0].data, "STARTTLS\r\n");
      EXPECT_EQ(recorder->events(Event::Read)[1].data, "secret\n");
      server->disconnect();
    }
    handshake.join();
  }
}

// Protocol settings reach the session: ranges, the security level shortcut, ciphers, and
// settings that cannot be applied.
TEST_F(DispatchSocketTLS, ProtocolBoundsAndCiphers) {
  // A row gives the settings of both ends and the protocol they should agree on. A client error
  // code of 0 leaves the exact error open, and then just the TLS domain and a negative code are
  // checked.
  struct Case {
    const char* name;
    ns::Value server;
    ns::Value client;
    sec::SSLProtocol expected;  // unknown: the handshake fails
    std::int64_t clientErrorCode = 0;
    std::string clientErrorText = "";
  };
  // The default server refuses 1.0, as one of the rows expects, so the rows about the lower
  // protocols need a server with a wider range.
  const ns::Value tls1To12 = with(with(serverSettings(), DispatchSocketSSLProtocolVersionMin, "kTLSProtocol1"),
                                  DispatchSocketSSLProtocolVersionMax, "kTLSProtocol12");
  // Where the ranges overlap, the highest common protocol is expected: a client limited to 1.0 to
  // 1.2 meets the default server at 1.2. In the row with the unknown lowest name, the server would
  // accept 1.1 if "TLS 1.0" were understood, so the failure shows that the name was ignored. Rows
  // with an error text fail in the client's own setup, before a handshake.
  const std::vector<Case> cases = {
      {"default range", serverSettings(), clientSettings(), sec::kTLSProtocol13},
      {"client limited to 1.0 to 1.2", serverSettings(),
       with(with(clientSettings(), DispatchSocketSSLProtocolVersionMin, "kTLSProtocol1"),
            DispatchSocketSSLProtocolVersionMax, "kTLSProtocol12"),
       sec::kTLSProtocol12},
      {"security level TLSv1 against a server that allows 1.0", tls1To12,
       with(clientSettings(), kCFStreamSSLLevel, kCFStreamSocketSecurityLevelTLSv1), sec::kTLSProtocol1},
      {"security level TLSv1 against the default server", serverSettings(),
       with(clientSettings(), kCFStreamSSLLevel, kCFStreamSocketSecurityLevelTLSv1), sec::kSSLProtocolUnknown},
      {"a protocol key overrides the level", tls1To12,
       with(with(clientSettings(), kCFStreamSSLLevel, kCFStreamSocketSecurityLevelTLSv1),
            DispatchSocketSSLProtocolVersionMax, "kTLSProtocol12"),
       sec::kTLSProtocol12},
      {"an unknown lowest name sets no bound", tls1To12,
       with(with(clientSettings(), DispatchSocketSSLProtocolVersionMin, "TLS 1.0"), DispatchSocketSSLProtocolVersionMax,
            "kTLSProtocol11"),
       sec::kSSLProtocolUnknown},
      {"a protocol that is not a text", serverSettings(),
       with(clientSettings(), DispatchSocketSSLProtocolVersionMin, 4), sec::kSSLProtocolUnknown,
       DispatchSocketOtherError, "Error in SSLSetProtocolVersionMinMax"},
      {"highest protocol SSL 3.0", serverSettings(),
       with(clientSettings(), DispatchSocketSSLProtocolVersionMax, "kSSLProtocol3"), sec::kSSLProtocolUnknown,
       DispatchSocketOtherError, "Error in SSLSetProtocolVersionMinMax"},
      {"one cipher", serverSettings(),
       with(clientSettings(), DispatchSocketSSLCipherSuites, ns::Value::array({0xC02B})), sec::kTLSProtocol12},
      {"no cipher the library knows", serverSettings(),
       with(clientSettings(), DispatchSocketSSLCipherSuites, ns::Value::array({0x0000, "x"})), sec::kSSLProtocolUnknown,
       DispatchSocketOtherError, "Error in SSLSetEnabledCiphers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<DispatchSocket> client, server;
    std::shared_ptr<Recorder> clientRecorder, serverRecorder;
    pair(&client, &clientRecorder, &server, &serverRecorder);
    server->startTLS(c.server);
    client->startTLS(c.client);
    if (c.expected != sec::kSSLProtocolUnknown) {
      // Waits for either outcome, so a handshake that fails ends the wait at once instead of
      // running into its time limit.
      ASSERT_TRUE(clientRecorder->waitFor([](const std::vector<Event>& all) {
        for (const auto& e : all)
          if (e.kind == Event::Secure || e.kind == Event::Disconnect) return true;
        return false;
      }));
      // The message is built only when the check fails. The wait has then seen a Disconnect on the
      // client, so taking the front of those events is valid; the server may still be open and is
      // tested first.
      ASSERT_EQ(clientRecorder->count(Event::Secure), 1u)
          << clientRecorder->events(Event::Disconnect).front().error.description() << " / server: "
          << (serverRecorder->count(Event::Disconnect)
                  ? serverRecorder->events(Event::Disconnect).front().error.description()
                  : std::string("open"));
      EXPECT_EQ(negotiated(client), c.expected);
      if (c.client.contains(DispatchSocketSSLCipherSuites)) {
        std::optional<sec::SSLCipherSuite> cipher;
        // Read on the socket's queue like the protocol version, as the context is not given out
        // elsewhere.
        client->performBlock([&] { cipher = client->sslContext()->negotiatedCipher(); });
        // An empty optional compares unequal to the number, so a session without a negotiated
        // cipher fails here too.
        EXPECT_EQ(cipher, 0xC02B);
      }
    } else {
      const ns::Error error = disconnectError(clientRecorder);
      if (c.clientErrorCode != 0) {
        EXPECT_EQ(error.domain(), DispatchSocketErrorDomain);
        EXPECT_EQ(error.code(), c.clientErrorCode);
        EXPECT_EQ(error.localizedDescription(), c.clientErrorText);
      } else {
        // The settings were accepted and the handshake itself failed. The code depends on how the
        // failure was noticed, so its sign is checked and not its value.
        EXPECT_EQ(error.domain(), "kCFStreamErrorDomainSSL") << error.description();
        EXPECT_LT(error.code(), 0);
      }
      EXPECT_EQ(clientRecorder->count(Event::Secure), 0u);
    }
    client->disconnect();
    server->disconnect();
  }
}

// A peer that closes during the handshake ends the socket with a TLS error, on either side,
// never with socketDidSecure.
TEST_F(DispatchSocketTLS, PeerClosesDuringTheHandshake) {
  const std::uint16_t port = listen();
  for (bool ourSideIsServer : {true, false}) {
    SCOPED_TRACE(ourSideIsServer ? "server" : "client");
    auto recorder = std::make_shared<Recorder>();
    std::shared_ptr<DispatchSocket> ours;
    std::unique_ptr<Peer> rawPeer;
    std::shared_ptr<DispatchSocket> rawServer;
    if (ourSideIsServer) {
      rawPeer = Peer::connect(port);
      ours = accept(recorder);
      ASSERT_TRUE(ours);
      ours->startTLS(serverSettings());
      // A TLS record header has five bytes, so with four the server cannot know the record's
      // length and has to wait for more. The length is given explicitly because the last byte is
      // zero, and a plain C string would end before it.
      rawPeer->send(std::string("\x16\x03\x01\x00", 4));  // the start of a record, then nothing
    } else {
      ours = connectTo(port, recorder);
      rawServer = accept(std::make_shared<Recorder>());
      ASSERT_TRUE(rawServer);
      ours->startTLS(clientSettings());
      // Wait for the hello to arrive, then go.
      auto serverSide = std::make_shared<Recorder>();
      // The recorder handed to accept() above was a temporary that cannot be asked for events, so
      // one that can takes its place before the read.
      rawServer->synchronouslySetDelegate(serverSide, delegateQueue);
      // Takes whatever arrives without a set length, so any part of the hello shows that the
      // client's handshake has begun.
      rawServer->readDataWithTimeout(10, 1);
      ASSERT_TRUE(serverSide->waitForCount(Event::Read, 1));
    }
    // Whether our side has read the partial record yet or not, the close comes during the
    // handshake: the outcome is the same either way, so nothing is waited for here.
    if (rawPeer) rawPeer->close();
    if (rawServer) rawServer->disconnect();
    const ns::Error error = disconnectError(recorder);
    EXPECT_EQ(error.domain(), "kCFStreamErrorDomainSSL") << error.description();
    // The code differs from the DispatchSocketClosedError of an established connection, so a
    // caller can tell a handshake that was cut off from an ordinary close.
    EXPECT_EQ(error.code(), sec::errSSLClosedAbort);
    EXPECT_EQ(error.localizedRecoverySuggestion(), "Error code definition can be found in Apple's SecureTransport.h");
    EXPECT_EQ(recorder->count(Event::Secure), 0u);
  }
}

// Server chains the system does not trust: refused by default, accepted as far as the
// relaxing settings say; the name still counts unless the chain is not checked at all.
TEST_F(DispatchSocketTLS, CertificateRelaxingSettingsJudgeTheChain) {
  testkit::TestCertificates::Options selfSignedOptions;
  selfSignedOptions.selfSigned = true;
  const auto selfSigned = testkit::TestCertificates::make(selfSignedOptions);
  testkit::TestCertificates::Options expiredOptions;
  // Both limits lie in the past, one and two days back, so the certificate is out of date by a
  // wide margin.
  expiredOptions.notBefore = std::chrono::hours(-48);
  expiredOptions.notAfter = std::chrono::hours(-24);
  const auto expired = testkit::TestCertificates::make(expiredOptions);
  // The expired set's authority is made an anchor too, which leaves the dates as the only fault in
  // that chain. The self-signed certificate is left out, so its fault is the missing root. The
  // shared authority is named again because this call replaces the anchors from SetUp.
  auto anchors = sec::Certificate::createFromPEM(certs().authorityPEM() + expired->authorityPEM());
  sec::Trust::setSystemAnchorCertificates(anchors);

  struct Case {
    const char* name;
    const testkit::TestCertificates* server;
    ns::Value client;
    bool secure;
  };
  // Each fault is tried with the setting meant for it and with one that is not. Any root accepts
  // the self-signed certificate but neither a wrong name nor the expired dates, while switching
  // the chain validation off also lets the wrong name pass.
  const std::vector<Case> cases = {
      {"trusted chain", &certs(), clientSettings(), true},
      {"self-signed, default", selfSigned.get(), clientSettings(), false},
      {"self-signed, any root", selfSigned.get(), with(clientSettings(), kCFStreamSSLAllowsAnyRoot, true), true},
      {"self-signed, any root, wrong name", selfSigned.get(),
       with(clientSettings("elsewhere.test"), kCFStreamSSLAllowsAnyRoot, true), false},
      {"self-signed, chain not validated", selfSigned.get(),
       with(clientSettings("elsewhere.test"), kCFStreamSSLValidatesCertificateChain, false), true},
      {"expired, default", expired.get(), clientSettings(), false},
      {"expired, expired allowed", expired.get(), with(clientSettings(), kCFStreamSSLAllowsExpiredCertificates, true),
       true},
      {"expired, any root only", expired.get(), with(clientSettings(), kCFStreamSSLAllowsAnyRoot, true), false},
      {"chain validated explicitly", &certs(), with(clientSettings(), kCFStreamSSLValidatesCertificateChain, true),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<DispatchSocket> client, server;
    std::shared_ptr<Recorder> clientRecorder, serverRecorder;
    pair(&client, &clientRecorder, &server, &serverRecorder);
    server->startTLS(serverSettings(*c.server));
    client->startTLS(c.client);
    // Queued on both sides before the outcome is known: if the chain is accepted the line arrives,
    // and if it is refused the requests end with the connection.
    client->writeData(ns::Data::fromString("hi\n"), 10, 1);
    server->readDataToData(DispatchSocket::LFData(), 10, 1);
    if (c.secure) {
      // The server's read is awaited rather than a Secure event, as a line that arrived shows that
      // the session carries data. A Disconnect also ends the wait, so a refusal is reported at
      // once.
      ASSERT_TRUE(serverRecorder->waitFor([](const std::vector<Event>& all) {
        for (const auto& e : all)
          if (e.kind == Event::Read || e.kind == Event::Disconnect) return true;
        return false;
      }));
      ASSERT_EQ(serverRecorder->count(Event::Read), 1u)
          << serverRecorder->events(Event::Disconnect).front().error.description() << " / client: "
          << (clientRecorder->count(Event::Disconnect)
                  ? clientRecorder->events(Event::Disconnect).front().error.description()
                  : std::string("open"));
      EXPECT_EQ(serverRecorder->events(Event::Read).front().data, "hi\n");
      EXPECT_TRUE(client->isSecure());
      // For the first two keys their presence is enough, as the rows set them to true. The third
      // is compared with false, because the row that validates explicitly carries the same key
      // with true and must stay on the normal session.
      const bool relaxed = c.client.contains(kCFStreamSSLAllowsAnyRoot) ||
                           c.client.contains(kCFStreamSSLAllowsExpiredCertificates) ||
                           c.client[kCFStreamSSLValidatesCertificateChain] == ns::Value(false);
      EXPECT_EQ(client->usingCFStreamForTLS(), relaxed);
      EXPECT_EQ(client->usingSecureTransportForTLS(), !relaxed);
    } else {
      const ns::Error error = disconnectError(clientRecorder);
      EXPECT_EQ(error.domain(), "kCFStreamErrorDomainSSL") << error.description();
      // The client judges the chain, so this code is expected on its side, whatever the fault was:
      // root, name or dates.
      EXPECT_EQ(error.code(), sec::errSSLXCertChainInvalid);
      EXPECT_EQ(clientRecorder->count(Event::Secure), 0u);
      // The server hears of it as a failed handshake, not as a secure connection.
      EXPECT_TRUE(serverRecorder->waitForCount(Event::Disconnect, 1));
      EXPECT_EQ(serverRecorder->count(Event::Secure), 0u);
    }
    client->disconnect();
    server->disconnect();
  }
}

TEST_F(DispatchSocketTLS, RequestsThatAreDropped) {
  // Not started: nothing happens.
  auto idle = DispatchSocket::create(std::make_shared<Recorder>(), delegateQueue);
  // There is no connection to secure, so the request has no effect and does not wait for a later
  // connect either: the checks below find no session.
  idle->startTLS(clientSettings());
  EXPECT_FALSE(idle->isSecure());
  EXPECT_FALSE(idle->enableBackgroundingOnSocket());
  idle->performBlock([&] { EXPECT_EQ(idle->sslContext(), nullptr); });
  EXPECT_EQ(idle->sslContext(), nullptr);  // off the socket queue

  // After a disconnect-after request: dropped, and the socket closes as asked.
  std::shared_ptr<DispatchSocket> client, server;
  std::shared_ptr<Recorder> clientRecorder, serverRecorder;
  pair(&client, &clientRecorder, &server, &serverRecorder);
  // Nothing is waiting to be written, so the close can come at once. The TLS request behind it
  // must neither delay it nor turn it into an error, hence the empty error below.
  server->disconnectAfterWriting();
  server->startTLS(serverSettings());
  EXPECT_FALSE(disconnectError(serverRecorder));
  EXPECT_EQ(serverRecorder->count(Event::Secure), 0u);
}

}  // namespace

namespace {

// Many TLS connections between our sockets at once, each socket on its own queue, with
// echoes both ways and a close from another thread in the middle of some handshakes.
TEST(DispatchSocketTLSConcurrency, ManyConnectionsAtOnce) {
  // This test does not use the fixture, so it installs the anchors itself and takes them back at
  // its end.
  sec::Trust::setSystemAnchorCertificates(sec::Certificate::createFromPEM(certs().authorityPEM()));
  auto delegateQueue = dispatch::Queue::serial("test.delegate");
  auto listenerDelegate = std::make_shared<Recorder>();
  auto listener = DispatchSocket::create(listenerDelegate, delegateQueue);
  ns::Error error;
  ASSERT_TRUE(listener->acceptOnInterface(std::string("127.0.0.1"), 0, &error));

  constexpr int kPairs = 8;
  struct Pair {
    std::shared_ptr<Recorder> clientRecorder = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> serverRecorder = std::make_shared<Recorder>();
    std::shared_ptr<DispatchSocket> client, server;
  };
  // Sized once and never grown, so the references that the threads hold to their pairs stay valid.
  std::vector<Pair> pairs(kPairs);
  const std::string message(50000, 'm');
  // The connections are made one after another, each accepted before the next begins, so the
  // accepted socket belongs to the client just created. Only the TLS part runs in parallel.
  for (auto& p : pairs) {
    p.client = DispatchSocket::create(p.clientRecorder, dispatch::Queue::serial("test.client"));
    ASSERT_TRUE(p.client->connectToHost("127.0.0.1", listener->localPort(), 10, &error));
    p.server = listenerDelegate->takeAccepted();
    ASSERT_TRUE(p.server);
    p.server->synchronouslySetDelegate(p.serverRecorder, dispatch::Queue::serial("test.server"));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kPairs; ++i) {
    // The index is captured by value, as the loop changes it while the threads run. The rest is
    // captured by reference and outlives them, because they are joined below.
    threads.emplace_back([&, i] {
      Pair& p = pairs[static_cast<std::size_t>(i)];
      p.server->startTLS(serverSettings());
      p.client->startTLS(clientSettings());
      // Of the eight pairs, 3 and 7 are cut short.
      if (i % 4 == 3) {
        p.client->disconnect();  // somewhere in the handshake, or before it
        return;
      }
      p.client->writeData(ns::Data::fromString(message), 10, 1);
      // The server's write is queued without waiting for this read, so the two directions can
      // overlap.
      p.server->readDataToLength(message.size(), 10, 1);
      p.server->writeData(ns::Data::fromString(message), 10, 2);
      p.client->readDataToLength(message.size(), 10, 2);
    });
  }
  // Joining shows that the requests were queued, not that they were carried out; the events are
  // awaited afterwards.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kPairs; ++i) {
    Pair& p = pairs[static_cast<std::size_t>(i)];
    if (i % 4 == 3) {
      // The close may fall before, during or after the server's part of the handshake, so its
      // error can vary and only the end of the connection is checked.
      EXPECT_TRUE(p.serverRecorder->waitForCount(Event::Disconnect, 1));
      continue;
    }
    ASSERT_TRUE(p.clientRecorder->waitForCount(Event::Read, 1));
    ASSERT_TRUE(p.serverRecorder->waitForCount(Event::Read, 1));
    // The message is a single repeated letter, so the size is compared here; OurSocketOnBothEnds
    // checks contents and order.
    EXPECT_EQ(p.clientRecorder->events(Event::Read).front().data.size(), message.size());
    EXPECT_EQ(p.serverRecorder->events(Event::Read).front().data.size(), message.size());
    p.client->disconnect();
    p.server->disconnect();
  }
  listener->disconnect();
  sec::Trust::setSystemAnchorCertificates(std::nullopt);
}

}  // namespace
