/*
 * Drives the HTTP peer over real loopback sockets and compares what it sends, in places byte for
 * byte, and what it records of the requests. Plain connections go through a small client that
 * writes raw bytes and reads up to a marker, while the TLS test uses OpenSSL directly. Routes are
 * set before the request that needs them, and gates let a test hold a reply halfway. The last test
 * checks the form and multipart parsers on strings alone, without a peer.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "testkit/FormBody.h"
#include "testkit/HTTPPeer.h"
#include "testkit/Loopback.h"
#include "testkit/TestCertificates.h"

namespace {

// A raw client: writes bytes, reads until the peer closes or `until` appears.
class RawClient {
public:
  // A failed connection is not reported here; it shows when the first send fails its assertion.
  explicit RawClient(std::uint16_t port) : fd_(testkit::connectToLoopback(port)) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // ASSERT_EQ returns from this function alone, so after a failed send the test itself carries on
  // to its next line.
  void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size()); }
  // Returns all that was received, including the marker and anything that came in the same read
  // after it. Nothing is kept for the next call, so a test must not have a further reply on its
  // way when it reads.
  std::string readUntil(const std::string& until) {
    std::string out;
    char buf[4096];
    // The whole text is searched again after each read, so a marker split between two reads is
    // still found.
    while (out.find(until) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

private:
  int fd_;
};

TEST(HTTPPeer, RecordsRequestsAndAnswersInPiecesChunkedAndOnOneConnection) {
  testkit::HTTPPeer peer;
  // Two pieces without chunking are announced by their total, so "ab" and "cd" give
  // Content-Length: 4.
  peer.route("/pieces", testkit::Reply::ok().piece("ab").piece("cd").header("X-Test", "1"));
  peer.route("/chunks", testkit::Reply::ok().piece("hello ").piece("world").chunked());
  RawClient client(peer.port());
  client.send(
      "POST /pieces?x=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\nX-A: 2\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // The comparison is exact, so a header added to the peer's replies, such as Date, would break
  // it.
  EXPECT_EQ(client.readUntil("abcd"), "HTTP/1.1 200 OK\r\nX-Test: 1\r\nContent-Length: 4\r\n\r\nabcd");
  client.send("GET /chunks HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(client.readUntil("0\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n");
  client.send("GET /missing HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(client.readUntil("\r\n\r\nnot found").find("404 Not Found"), std::string::npos);

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/pieces");
  EXPECT_EQ(requests[0].query, "x=1");
  EXPECT_TRUE(requests[0].chunked);
  // The chunk sizes are gone from the recorded body: 3 bytes "abc" and 2 bytes "de" become
  // "abcde".
  EXPECT_EQ(requests[0].body, "abcde");
  EXPECT_EQ(requests[0].headers.size(), 4u);  // duplicates kept
  // The lookup ignores case and gives the first of the two X-A values.
  EXPECT_EQ(requests[0].header("x-a"), "1");
  EXPECT_EQ(requests[2].index, 2u);
  // All three requests went over one client socket, so the peer must have kept the connection open
  // between them.
  EXPECT_EQ(requests[2].connection, requests[0].connection);
  EXPECT_EQ(peer.connectionCount(), 1u);
}

TEST(HTTPPeer, HoldsAReplyAtAGateUntilTheTestOpensIt) {
  testkit::HTTPPeer peer;
  auto gate = std::make_shared<testkit::Gate>();
  peer.route("/held", testkit::Reply::ok().piece("first").wait(gate).piece("second"));
  RawClient client(peer.port());
  client.send("GET /held HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(client.readUntil("first").find("first"), std::string::npos);
  while (gate->waiting() == 0) std::this_thread::yield();
  // The loop above has seen the peer waiting at the gate, so the reply really was held before it
  // is let go.
  gate->open();
  // The text can equal "second" exactly because the earlier read took everything before it, and
  // nothing more could be sent while the gate was shut.
  EXPECT_EQ(client.readUntil("second"), "second");
}

TEST(HTTPPeer, StopsWhileRepliesStallOrWaitAtGates) {
  auto gate = std::make_shared<testkit::Gate>();
  {
    testkit::HTTPPeer peer;
    peer.route("/stall", testkit::Reply::stall());
    peer.route("/gate", testkit::Reply::ok().piece("a").wait(gate).piece("b"));
    RawClient a(peer.port()), b(peer.port());
    a.send("GET /stall HTTP/1.1\r\n\r\n");
    b.send("GET /gate HTTP/1.1\r\n\r\n");
    // Both requests must have reached the peer before the block ends, or it would be destroyed
    // with no reply under way.
    ASSERT_TRUE(peer.waitForRequests(2));
  }  // the destructor must not hang
  // The gate is still shut, so the peer stopped without anyone opening it.
  EXPECT_FALSE(gate->isOpen());
}

TEST(HTTPPeer, ServesTLSWithAChainIssuedByTheTestAuthority) {
  testkit::HTTPPeer peer(testkit::HTTPPeer::Options::secure());
  peer.route("/secure", testkit::Reply::ok("safe"));
  const auto& certs = testkit::TestCertificates::shared();

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // The BIO reads the PEM text in place without copying it, so the certificates must outlive it.
  BIO* bio = BIO_new_mem_buf(certs.authorityPEM().data(), static_cast<int>(certs.authorityPEM().size()));
  X509* anchor = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // The store takes its own reference, which is why the certificate can be freed right after.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), anchor);
  X509_free(anchor);
  // With this mode SSL_connect fails when the chain does not lead to the authority added above, or
  // when the name set below does not match.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set1_host(ssl, "localhost");
  const int fd = testkit::connectToLoopback(peer.port());
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  EXPECT_EQ(SSL_get_verify_result(ssl), X509_V_OK);
  const std::string request = "GET /secure HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  SSL_write(ssl, request.data(), static_cast<int>(request.size()));
  std::string reply;
  char buf[1024];
  for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  EXPECT_NE(reply.find("\r\n\r\nsafe"), std::string::npos);
  // SSL_set_fd leaves the socket with the caller, so freeing the SSL object does not close it and
  // the close below is needed.
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
}

TEST(FormBody, ReadsFormsAndMultipartBodiesStrictly) {
  // Both %20 and + become a space, and a name without = gets an empty value.
  EXPECT_EQ(testkit::parseForm("a=1&b=x%20y+z&c"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "x y z"}, {"c", ""}}));
  // An escape cut short makes the whole form unreadable instead of being kept as text.
  EXPECT_FALSE(testkit::parseForm("a=%4"));
  EXPECT_EQ(testkit::multipartBoundary("multipart/form-data; boundary=\"Boundary+1\""), "Boundary+1");
  // The second part's content is a line break and two hyphens, which looks like the start of a
  // delimiter but lacks the B, so it must stay in the body.
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n"
      "\r\n--\r\n--B--\r\n";
  const auto parts = testkit::parseMultipart(body, "B");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "a");
  EXPECT_EQ((*parts)[0].body, "1");
  EXPECT_EQ((*parts)[1].fileName, "x.jpg");
  EXPECT_EQ((*parts)[1].contentType, "image/jpeg");
  EXPECT_EQ((*parts)[1].body, "\r\n--");
  // Dropping the last four bytes leaves the text ending in "--B" without the closing hyphens,
  // which must be refused.
  EXPECT_FALSE(testkit::parseMultipart(body.substr(0, body.size() - 4), "B"));
}

}  // namespace
