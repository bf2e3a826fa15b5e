#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "sec/SSLContext.h"
#include "testkit/PipedChild.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TestCertificates.h"

namespace {

using namespace sec;

// One direction of an in-memory connection.
struct Channel {
  std::deque<std::uint8_t> bytes;
  bool closed = false;
};

// One end of an in-memory connection. Budgets limit how many bytes the transport moves
// before the test refills them, so a handshake can be fed one byte per step.
struct Transport {
  Channel* in = nullptr;
  Channel* out = nullptr;
  std::size_t readBudget = SIZE_MAX;
  std::size_t writeBudget = SIZE_MAX;

  OSStatus read(void* data, std::size_t* length) {
    const std::size_t wanted = *length;
    std::size_t n = std::min({wanted, in->bytes.size(), readBudget});
    std::copy_n(in->bytes.begin(), n, static_cast<std::uint8_t*>(data));
    in->bytes.erase(in->bytes.begin(), in->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (readBudget != SIZE_MAX) readBudget -= n;
    *length = n;
    if (n == wanted) return errSecSuccess;
    return n == 0 && in->closed ? errSSLClosedAbort : errSSLWouldBlock;
  }

  OSStatus write(const void* data, std::size_t* length) {
    if (out->closed) {
      *length = 0;
      return errSSLClosedAbort;
    }
    const std::size_t wanted = *length;
    const std::size_t n = std::min(wanted, writeBudget);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out->bytes.insert(out->bytes.end(), p, p + n);
    if (writeBudget != SIZE_MAX) writeBudget -= n;
    *length = n;
    return n == wanted ? errSecSuccess : errSSLWouldBlock;
  }

  void attach(SSLContext& context) {
    ASSERT_EQ(context.setIOFuncs([this](void* d, std::size_t* n) { return read(d, n); },
                                 [this](const void* d, std::size_t* n) { return write(d, n); }),
              errSecSuccess);
  }
};

std::shared_ptr<Identity> serverIdentity() {
  const auto& certs = testkit::TestCertificates::shared();
  return Identity::createFromPEM(certs.leafPEM(), certs.leafKeyPEM());
}

std::vector<std::shared_ptr<Certificate>> authority() {
  return Certificate::createFromPEM(testkit::TestCertificates::shared().authorityPEM());
}

class SSLContextTest : public ::testing::Test {
protected:
  // A fresh pair of sessions over an empty connection (tests that try several set-ups call
  // it again).
  void SetUp() override {
    Trust::setSystemAnchorCertificates(authority());
    toClient = Channel();
    toServer = Channel();
    client = SSLContext::create(kSSLClientSide);
    server = SSLContext::create(kSSLServerSide);
    ASSERT_TRUE(client && server);
    clientEnd = {&toClient, &toServer};
    serverEnd = {&toServer, &toClient};
    clientEnd.attach(*client);
    serverEnd.attach(*server);
    ASSERT_EQ(client->setPeerDomainName("localhost"), errSecSuccess);
    ASSERT_EQ(server->setCertificate(serverIdentity()), errSecSuccess);
  }
  void TearDown() override { Trust::setSystemAnchorCertificates(std::nullopt); }

  // Steps both sides until neither would block (or the step limit, a hang, is reached).
  // With a budget, each step lets each transport move that many bytes each way.
  std::pair<OSStatus, OSStatus> handshakeBoth(std::size_t budget = SIZE_MAX) {
    OSStatus c = errSSLWouldBlock, s = errSSLWouldBlock;
    for (int step = 0; step < 200000 && (c == errSSLWouldBlock || s == errSSLWouldBlock); ++step) {
      refill(budget);
      if (c == errSSLWouldBlock) c = client->handshake();
      if (s == errSSLWouldBlock) s = server->handshake();
    }
    return {c, s};
  }

  void refill(std::size_t budget) {
    clientEnd.readBudget = clientEnd.writeBudget = budget;
    serverEnd.readBudget = serverEnd.writeBudget = budget;
  }

  // Reads exactly n bytes from a session, stepping the other side's pending output along.
  std::string readAll(SSLContext& reader, std::size_t n, std::size_t budget = SIZE_MAX) {
    std::string out;
    for (int step = 0; step < 1000000 && out.size() < n; ++step) {
      refill(budget);
      char buffer[4096];
      std::size_t got = 0;
      const OSStatus status = reader.read(buffer, std::min(sizeof buffer, n - out.size()), &got);
      out.append(buffer, got);
      if (status != errSecSuccess && status != errSSLWouldBlock) {
        ADD_FAILURE() << "read failed with " << status;
        break;
      }
      std::size_t none = 0;
      // Only moves what the other side has queued; a refusal shows in the read above.
      if (&reader == server.get()) (void)client->write(nullptr, 0, &none);
      if (&reader == client.get()) (void)server->write(nullptr, 0, &none);
    }
    return out;
  }

  Channel toClient, toServer;
  Transport clientEnd, serverEnd;
  std::unique_ptr<SSLContext> client, server;
};

TEST_F(SSLContextTest, HandshakeAndTransferBetweenTwoSessions) {
  struct Case {
    const char* name;
    SSLProtocol clientMin, clientMax, serverMin, serverMax;
    SSLProtocol negotiated;
  } cases[] = {
      {"defaults", kTLSProtocol12, kTLSProtocol13, kTLSProtocol12, kTLSProtocol13, kTLSProtocol13},
      {"client up to TLS 1.2", kTLSProtocol12, kTLSProtocol12, kTLSProtocol12, kTLSProtocol13, kTLSProtocol12},
      {"TLS 1.1 on request", kTLSProtocol11, kTLSProtocol11, kTLSProtocol1, kTLSProtocol13, kTLSProtocol11},
      {"TLS 1.0 alone", kTLSProtocol1, kTLSProtocol1, kTLSProtocol1, kTLSProtocol1, kTLSProtocol1},
      {"SSL 3.0 minimum means TLS 1.0", kSSLProtocol3, kTLSProtocol1, kSSLProtocol3, kTLSProtocol12, kTLSProtocol1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    ASSERT_EQ(client->setProtocolVersionMin(tc.clientMin), errSecSuccess);
    ASSERT_EQ(client->setProtocolVersionMax(tc.clientMax), errSecSuccess);
    ASSERT_EQ(server->setProtocolVersionMin(tc.serverMin), errSecSuccess);
    ASSERT_EQ(server->setProtocolVersionMax(tc.serverMax), errSecSuccess);
    EXPECT_EQ(client->protocolVersionMin(), tc.clientMin);
    EXPECT_EQ(client->negotiatedProtocolVersion(), kSSLProtocolUnknown);

    EXPECT_EQ(handshakeBoth(), std::make_pair(errSecSuccess, errSecSuccess));
    EXPECT_EQ(client->sessionState(), kSSLConnected);
    EXPECT_EQ(client->negotiatedProtocolVersion(), tc.negotiated);
    EXPECT_EQ(server->negotiatedProtocolVersion(), tc.negotiated);
    EXPECT_EQ(client->negotiatedCipher(), server->negotiatedCipher());

    // More than one record each way.
    const std::string big = testkit::patternBytes(70000);
    std::size_t processed = 0;
    EXPECT_EQ(client->write(big.data(), big.size(), &processed), errSecSuccess);
    EXPECT_EQ(processed, big.size());
    EXPECT_EQ(readAll(*server, big.size()), big);
    ASSERT_EQ(server->write("pong", 4, &processed), errSecSuccess);
    EXPECT_EQ(readAll(*client, 4), "pong");

    // A record read in part leaves the rest decrypted and waiting.
    ASSERT_EQ(client->write(big.data(), 100, &processed), errSecSuccess);
    char buffer[100];
    std::size_t got = 0;
    EXPECT_EQ(server->read(buffer, 10, &got), errSecSuccess);
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(server->bufferedReadSize(), 90u);
    EXPECT_EQ(server->read(buffer, 100, &got), errSecSuccess);
    EXPECT_EQ(got, 90u);
    EXPECT_EQ(std::string(buffer, 90), big.substr(10, 90));
    EXPECT_EQ(server->bufferedReadSize(), 0u);
    EXPECT_EQ(server->read(buffer, 100, &got), errSSLWouldBlock);
    EXPECT_EQ(got, 0u);
    TearDown();
  }
}

TEST_F(SSLContextTest, NoCommonVersionFailsBothSides) {
  ASSERT_EQ(client->setProtocolVersionMax(kTLSProtocol12), errSecSuccess);
  ASSERT_EQ(server->setProtocolVersionMin(kTLSProtocol13), errSecSuccess);
  auto [c, s] = handshakeBoth();
  EXPECT_EQ(s, errSSLNegotiation);
  EXPECT_EQ(c, errSSLPeerProtocolVersion);
  EXPECT_EQ(client->sessionState(), kSSLAborted);
  std::size_t processed = 0;
  // Every later call reports what ended the session.
  EXPECT_EQ(client->write("x", 1, &processed), errSSLPeerProtocolVersion);
}

TEST_F(SSLContextTest, HandshakeFedOneByteAtATime) {
  EXPECT_EQ(handshakeBoth(1), std::make_pair(errSecSuccess, errSecSuccess));

  // A write the transport cannot take at once is taken whole and sent by empty writes.
  const std::string text = testkit::patternBytes(1000);
  refill(1);
  std::size_t processed = 0;
  EXPECT_EQ(client->write(text.data(), text.size(), &processed), errSSLWouldBlock);
  EXPECT_EQ(processed, text.size());
  OSStatus status = errSSLWouldBlock;
  for (int step = 0; step < 10000 && status == errSSLWouldBlock; ++step) {
    refill(1);
    status = client->write(nullptr, 0, &processed);
  }
  EXPECT_EQ(status, errSecSuccess);
  EXPECT_EQ(readAll(*server, text.size(), 1), text);
}

TEST_F(SSLContextTest, ClosingNoticeEndsTheStreamGracefully) {
  ASSERT_EQ(handshakeBoth(), std::make_pair(errSecSuccess, errSecSuccess));
  std::size_t processed = 0;
  ASSERT_EQ(client->write("last", 4, &processed), errSecSuccess);
  EXPECT_EQ(client->close(), errSecSuccess);
  EXPECT_EQ(client->sessionState(), kSSLClosed);
  EXPECT_EQ(client->write("more", 4, &processed), errSSLClosedGraceful);

  // The bytes before the notice arrive, then the notice.
  char buffer[16];
  EXPECT_EQ(server->read(buffer, sizeof buffer, &processed), errSecSuccess);
  EXPECT_EQ(std::string(buffer, processed), "last");
  EXPECT_EQ(server->read(buffer, sizeof buffer, &processed), errSSLClosedGraceful);
  EXPECT_EQ(processed, 0u);
  EXPECT_EQ(server->sessionState(), kSSLClosed);
}

TEST_F(SSLContextTest, ClosingNoticeThatMustWaitForTheTransport) {
  ASSERT_EQ(handshakeBoth(), std::make_pair(errSecSuccess, errSecSuccess));
  refill(0);
  EXPECT_EQ(client->close(), errSSLWouldBlock);
  EXPECT_EQ(client->sessionState(), kSSLClosed);
  char buffer[4];
  std::size_t processed = 0;
  EXPECT_EQ(server->read(buffer, sizeof buffer, &processed), errSSLWouldBlock);
  refill(SIZE_MAX);
  EXPECT_EQ(client->close(), errSecSuccess);
  EXPECT_EQ(server->read(buffer, sizeof buffer, &processed), errSSLClosedGraceful);
}

TEST_F(SSLContextTest, TransportEndingWithoutNoticeIsAnAbort) {
  ASSERT_EQ(handshakeBoth(), std::make_pair(errSecSuccess, errSecSuccess));
  toServer.closed = true;
  char buffer[16];
  std::size_t processed = 0;
  EXPECT_EQ(server->read(buffer, sizeof buffer, &processed), errSSLClosedAbort);
  EXPECT_EQ(server->sessionState(), kSSLAborted);
}

TEST_F(SSLContextTest, CloseInTheMiddleOfTheHandshake) {
  // The client sends its first flight, then its transport goes away.
  EXPECT_EQ(client->handshake(), errSSLWouldBlock);
  EXPECT_EQ(server->handshake(), errSSLWouldBlock);
  toServer.closed = true;
  EXPECT_EQ(server->handshake(), errSSLClosedAbort);
  EXPECT_EQ(server->sessionState(), kSSLAborted);

  // Closing locally during the handshake ends the session at once, without a notice.
  EXPECT_EQ(client->close(), errSecSuccess);
  EXPECT_EQ(client->sessionState(), kSSLClosed);
  EXPECT_EQ(client->handshake(), errSSLClosedGraceful);
  char buffer[4];
  std::size_t processed = 0;
  EXPECT_EQ(client->read(buffer, 4, &processed), errSSLClosedGraceful);
}

TEST_F(SSLContextTest, ServerChainIsJudgedAgainstTheSystemAnchors) {
  // A name the certificate does not carry: the client refuses and tells the server.
  ASSERT_EQ(client->setPeerDomainName("example.com"), errSecSuccess);
  auto [c, s] = handshakeBoth();
  EXPECT_EQ(c, errSSLXCertChainInvalid);
  EXPECT_LE(s, errSSLPeerUnexpectedMsg);
  EXPECT_GE(s, errSSLPeerNoRenegotiation);

  // Unknown anchors: the same refusal, whatever the name.
  SetUp();
  Trust::setSystemAnchorCertificates(std::vector<std::shared_ptr<Certificate>>{});
  EXPECT_EQ(handshakeBoth().first, errSSLXCertChainInvalid);

  // Breaking on server authentication hands the decision to the caller.
  SetUp();
  Trust::setSystemAnchorCertificates(std::vector<std::shared_ptr<Certificate>>{});
  ASSERT_EQ(client->setSessionOption(kSSLSessionOptionBreakOnServerAuth, true), errSecSuccess);
  EXPECT_EQ(client->copyPeerTrust(), nullptr);
  OSStatus status = errSSLWouldBlock;
  for (int step = 0; step < 100 && status == errSSLWouldBlock; ++step) {
    status = client->handshake();
    (void)server->handshake();  // the server's side is judged by the client's answer
  }
  ASSERT_EQ(status, errSSLPeerAuthCompleted);
  auto trust = client->copyPeerTrust();
  ASSERT_TRUE(trust);
  EXPECT_EQ(trust->certificateAtIndex(0)->data(), serverIdentity()->certificate()->data());
  trust->setAnchorCertificates(authority());
  SecTrustResultType result = kSecTrustResultInvalid;
  ASSERT_EQ(trust->evaluate(&result), errSecSuccess);
  EXPECT_EQ(result, kSecTrustResultUnspecified);
  EXPECT_EQ(handshakeBoth(), std::make_pair(errSecSuccess, errSecSuccess));
}

TEST_F(SSLContextTest, CipherSuitesByNumber) {
  constexpr SSLCipherSuite kEcdsaAes128Gcm = 0xC02B, kEcdsaAes256Gcm = 0xC02C, kTls13Aes256 = 0x1302;
  ASSERT_EQ(client->setProtocolVersionMax(kTLSProtocol12), errSecSuccess);
  ASSERT_EQ(client->setEnabledCiphers({0xFFFF, kEcdsaAes256Gcm}), errSecSuccess);
  EXPECT_EQ(client->enabledCiphers(), std::vector<SSLCipherSuite>{kEcdsaAes256Gcm});
  EXPECT_EQ(handshakeBoth(), std::make_pair(errSecSuccess, errSecSuccess));
  EXPECT_EQ(client->negotiatedCipher(), kEcdsaAes256Gcm);

  // Only an older suite, with the default range: TLS 1.2 with it.
  SetUp();
  ASSERT_EQ(client->setEnabledCiphers({kEcdsaAes128Gcm}), errSecSuccess);
  EXPECT_EQ(handshakeBoth(), std::make_pair(errSecSuccess, errSecSuccess));
  EXPECT_EQ(client->negotiatedProtocolVersion(), kTLSProtocol12);
  EXPECT_EQ(client->negotiatedCipher(), kEcdsaAes128Gcm);

  // Only a TLS 1.3 suite: TLS 1.3 with it.
  SetUp();
  ASSERT_EQ(server->setEnabledCiphers({kTls13Aes256}), errSecSuccess);
  EXPECT_EQ(handshakeBoth(), std::make_pair(errSecSuccess, errSecSuccess));
  EXPECT_EQ(server->negotiatedProtocolVersion(), kTLSProtocol13);
  EXPECT_EQ(client->negotiatedCipher(), kTls13Aes256);

  // Nothing in common.
  SetUp();
  ASSERT_EQ(client->setEnabledCiphers({kEcdsaAes128Gcm}), errSecSuccess);
  ASSERT_EQ(server->setEnabledCiphers({kEcdsaAes256Gcm}), errSecSuccess);
  EXPECT_EQ(handshakeBoth().second, errSSLNegotiation);

  // Numbers the library does not know at all.
  EXPECT_EQ(SSLContext::create(kSSLClientSide)->setEnabledCiphers({0xFFFF, 0x0000}), errSSLBadCipherSuite);
}

TEST_F(SSLContextTest, SettingsBeforeTheHandshakeOnly) {
  auto bare = SSLContext::create(kSSLServerSide);
  EXPECT_EQ(bare->handshake(), errSSLBadConfiguration);  // no transport
  Transport t{&toServer, &toClient};
  t.attach(*bare);
  EXPECT_EQ(bare->handshake(), errSSLBadConfiguration);  // a server without a certificate
  EXPECT_EQ(bare->setProtocolVersionMax(kSSLProtocol3), errSecParam);
  EXPECT_EQ(bare->setProtocolVersionMin(SSLProtocol(3)), errSecParam);
  EXPECT_EQ(bare->setCertificate(nullptr), errSecParam);

  EXPECT_EQ(client->handshake(), errSSLWouldBlock);
  EXPECT_EQ(client->sessionState(), kSSLHandshake);
  EXPECT_EQ(client->setPeerDomainName("other"), errSecBadReq);
  EXPECT_EQ(client->setProtocolVersionMin(kTLSProtocol13), errSecBadReq);
  EXPECT_EQ(client->setEnabledCiphers({0x1301}), errSecBadReq);
  EXPECT_EQ(client->peerDomainName(), "localhost");

  // A key that is not the certificate's makes no identity.
  const auto& certs = testkit::TestCertificates::shared();
  EXPECT_FALSE(Identity::createFromPEM(certs.authorityPEM(), certs.leafKeyPEM()));
}

// The openssl command as the peer, over loopback TCP. The session runs on a blocking socket
// here: a read waits in the kernel until bytes come, with a generous time-out.
class SSLContextPeerTest : public ::testing::Test {
protected:
  void SetUp() override {
    const auto& certs = testkit::TestCertificates::shared();
    leafPath = dir.file("leaf.pem", certs.leafPEM());
    keyPath = dir.file("leaf.key", certs.leafKeyPEM());
    authorityPath = dir.file("authority.pem", certs.authorityPEM());
    Trust::setSystemAnchorCertificates(authority());
  }

  void TearDown() override {
    children.clear();
    Trust::setSystemAnchorCertificates(std::nullopt);
  }

  testkit::PipedChild& spawn(std::vector<std::string> args) {
    children.push_back(std::make_unique<testkit::PipedChild>(std::move(args)));
    EXPECT_GT(children.back()->pid(), 0);
    return *children.back();
  }

  static void useSocket(SSLContext& context, int fd) {
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const OSStatus status = context.setIOFuncs(
        [fd](void* data, std::size_t* length) {
          const std::size_t wanted = *length;
          const ssize_t n = ::recv(fd, data, wanted, 0);
          *length = n > 0 ? static_cast<std::size_t>(n) : 0;
          if (n < 0) return errSecIO;
          if (n == 0) return errSSLClosedAbort;
          return *length == wanted ? errSecSuccess : errSSLWouldBlock;
        },
        [fd](const void* data, std::size_t* length) {
          const ssize_t n = ::send(fd, data, *length, MSG_NOSIGNAL);
          if (n < 0) {
            *length = 0;
            return errSSLClosedAbort;
          }
          const bool all = static_cast<std::size_t>(n) == *length;
          *length = static_cast<std::size_t>(n);
          return all ? errSecSuccess : errSSLWouldBlock;
        });
    EXPECT_EQ(status, errSecSuccess);
  }

  static std::string readLine(SSLContext& context) {
    std::string line;
    char c = 0;
    std::size_t n = 0;
    while (c != '\n') {
      const OSStatus status = context.read(&c, 1, &n);
      if (status != errSecSuccess || n != 1) {
        ADD_FAILURE() << "read ended with " << status;
        break;
      }
      line += c;
    }
    return line;
  }

  testkit::ScratchDirectory dir{"tls-peer"};
  std::string leafPath, keyPath, authorityPath;
  std::vector<std::unique_ptr<testkit::PipedChild>> children;
};

TEST_F(SSLContextPeerTest, ClientAgainstOpensslServer) {
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    testkit::PipedChild& peer = spawn({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", leafPath, "-key",
                                       keyPath, "-naccept", "1", "-rev", version});
    ASSERT_TRUE(peer.waitForOutput("ACCEPT 127.0.0.1:")) << peer.seen();
    const auto at = peer.seen().find("ACCEPT 127.0.0.1:");
    ASSERT_TRUE(peer.waitForOutput("\n", at)) << peer.seen();
    const int port = std::stoi(peer.seen().substr(at + 17));

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    auto tls = SSLContext::create(kSSLClientSide);
    useSocket(*tls, fd);
    ASSERT_EQ(tls->setPeerDomainName("localhost"), errSecSuccess);
    ASSERT_EQ(tls->handshake(), errSecSuccess);
    EXPECT_EQ(tls->negotiatedProtocolVersion(), std::string(version) == "-tls1_2" ? kTLSProtocol12 : kTLSProtocol13);
    std::size_t processed = 0;
    ASSERT_EQ(tls->write("hello world\n", 12, &processed), errSecSuccess);
    EXPECT_EQ(readLine(*tls), "dlrow olleh\n");
    EXPECT_EQ(tls->close(), errSecSuccess);
    ::close(fd);
  }
}

TEST_F(SSLContextPeerTest, ServerAgainstOpensslClient) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    testkit::PipedChild& peer =
        spawn({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", "localhost", "-CAfile",
               authorityPath, "-verify_return_error", "-quiet", version});
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto tls = SSLContext::create(kSSLServerSide);
    useSocket(*tls, fd);
    ASSERT_EQ(tls->setCertificate(serverIdentity()), errSecSuccess);
    ASSERT_EQ(tls->handshake(), errSecSuccess);

    ASSERT_TRUE(peer.write("ping\n"));
    EXPECT_EQ(readLine(*tls), "ping\n");
    std::size_t processed = 0;
    ASSERT_EQ(tls->write("pong\n", 5, &processed), errSecSuccess);
    EXPECT_TRUE(peer.waitForOutput("pong\n")) << peer.seen();
    EXPECT_EQ(tls->close(), errSecSuccess);
    ::close(fd);
  }
  ::close(listener);
}

}  // namespace

namespace {

// Sessions on many threads at once share the library's configuration and the system store.
TEST(SSLContextConcurrency, SessionsOnManyThreads) {
  Trust::setSystemAnchorCertificates(authority());
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures, t] {
      for (int round = 0; round < 3; ++round) {
        Channel toClient, toServer;
        Transport clientEnd{&toClient, &toServer}, serverEnd{&toServer, &toClient};
        auto client = SSLContext::create(kSSLClientSide);
        auto server = SSLContext::create(kSSLServerSide);
        clientEnd.attach(*client);
        serverEnd.attach(*server);
        if (client->setPeerDomainName("localhost") != errSecSuccess ||
            server->setCertificate(serverIdentity()) != errSecSuccess) {
          ++failures[t];
          continue;
        }
        OSStatus c = errSSLWouldBlock, s = errSSLWouldBlock;
        for (int step = 0; step < 1000 && (c == errSSLWouldBlock || s == errSSLWouldBlock); ++step) {
          if (c == errSSLWouldBlock) c = client->handshake();
          if (s == errSSLWouldBlock) s = server->handshake();
        }
        std::size_t n = 0;
        char buffer[8];
        if (c != errSecSuccess || s != errSecSuccess || client->write("thread", 6, &n) != errSecSuccess ||
            server->read(buffer, sizeof buffer, &n) != errSecSuccess || std::string(buffer, n) != "thread")
          ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Trust::setSystemAnchorCertificates(std::nullopt);
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
