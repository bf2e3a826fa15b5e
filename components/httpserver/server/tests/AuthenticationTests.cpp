// Basic and Digest authentication against a real server: curl as the real client, and a raw
// client for the cases curl will not produce (replays, foreign URIs, expired nonces).

#include <atomic>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include "ServerTestSupport.h"
#include "dispatch/Clock.h"
#include "httpserver/http/LHData.h"
#include "httpserver/responses/HTTPDataResponse.h"
#include "httpserver/server/WebSocket.h"

namespace {

using namespace servertest;

constexpr const char* kRealm = "test realm";
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "pa:ss:word";  // colons: only the first one splits Basic credentials

struct Observed {
  std::atomic<int> bodiesAwaited{0};
};

// Protects everything under /secret; accepts POST there so that a request can be held open
// in its body (which has no time limit) while the test moves the clock.
class ProtectedConnection : public HTTPConnection {
public:
  ProtectedConnection(std::shared_ptr<DispatchSocket> socket, std::shared_ptr<HTTPConfig> config, bool digest,
                      std::shared_ptr<Observed> observed)
      : HTTPConnection(std::move(socket), std::move(config)), digest_(digest), observed_(std::move(observed)) {}

  bool isPasswordProtected(const std::string& path) override { return path.rfind("/secret", 0) == 0; }
  bool useDigestAccessAuthentication() override { return digest_; }
  std::string realm() override { return kRealm; }
  std::optional<std::string> passwordForUser(const std::string& user) override {
    if (user == kUser) return kPassword;
    return std::nullopt;
  }
  bool supportsMethod(const std::string& method, const std::string& path) override {
    return method == "POST" || HTTPConnection::supportsMethod(method, path);
  }
  void prepareForBodyWithSize(std::uint64_t) override { ++observed_->bodiesAwaited; }
  std::shared_ptr<HTTPResponse> httpResponseForMethod(const std::string& method, const std::string& path) override {
    return std::make_shared<HTTPDataResponse>(ns::Data::fromString("granted " + method + " " + path));
  }
  std::shared_ptr<WebSocket> webSocketForURI(const std::string&) override {
    return WebSocket::create(request(), asyncSocket());
  }

private:
  bool digest_;
  std::shared_ptr<Observed> observed_;
};

std::string md5Hex(const std::string& text) {
  return LHData::hexStringValue(LHData::md5Digest(ns::Data::fromString(text)));
}

std::string digestField(const std::string& method, const std::string& uri, const std::string& nonce,
                        const std::string& nc, const std::string& password = kPassword,
                        const std::string& realm = kRealm) {
  const std::string cnonce = "c0ffee";
  const std::string ha1 = md5Hex(std::string(kUser) + ":" + realm + ":" + password);
  const std::string ha2 = md5Hex(method + ":" + uri);
  const std::string response = md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
  return "Authorization: Digest username=\"" + std::string(kUser) + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
         "\", uri=\"" + uri + "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\", response=\"" + response +
         "\"\r\n";
}

// Runs curl and returns its output: the body, a line break, the status code.
std::string curl(const std::string& arguments) {
  const std::string command = "curl -sS --max-time 30 -w '\\n%{http_code}' " + arguments + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

class HTTPAuthenticationTest : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    observed = std::make_shared<Observed>();
    const bool digest = GetParam();
    server = startServer(root.path(), [digest, observed = observed](std::shared_ptr<DispatchSocket> socket,
                                                                    std::shared_ptr<HTTPConfig> config) {
      return HTTPConnection::create<ProtectedConnection>(std::move(socket), std::move(config), digest, observed);
    });
    base = "http://127.0.0.1:" + std::to_string(server->listeningPort());
  }
  void TearDown() override { server->stop(); }

  std::string scheme() const { return GetParam() ? "--digest" : "--basic"; }

  ScratchDir root;
  std::shared_ptr<Observed> observed;
  std::shared_ptr<HTTPServer> server;
  std::string base;
};

TEST_P(HTTPAuthenticationTest, CurlWithRightAndWrongCredentials) {
  EXPECT_EQ(curl(scheme() + " -u 'alice:pa:ss:word' " + base + "/secret/a"), "granted GET /secret/a\n200");
  EXPECT_EQ(curl(scheme() + " -u 'alice:pa:ss' " + base + "/secret/a"), "\n401");
  EXPECT_EQ(curl(scheme() + " -u 'bob:pa:ss:word' " + base + "/secret/a"), "\n401");
  EXPECT_EQ(curl(base + "/secret/a"), "\n401");
  // The other scheme's credentials do not count.
  EXPECT_EQ(curl((GetParam() ? "--basic" : "--digest") + std::string(" -u 'alice:pa:ss:word' ") + base + "/secret/a"),
            "\n401");
  EXPECT_EQ(curl(base + "/open"), "granted GET /open\n200");
}

TEST_P(HTTPAuthenticationTest, ChallengeNamesTheSchemeAndKeepsTheConnection) {
  RawClient client(server->listeningPort());
  ASSERT_TRUE(client.send(get("/secret/a")));
  std::optional<Response> challenge = client.readResponse();
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->statusLine, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(challenge->header("Content-Length"), "0");
  EXPECT_TRUE(challenge->header("Date"));
  const std::string field = challenge->header("WWW-Authenticate").value_or("");
  if (GetParam()) {
    EXPECT_TRUE(std::regex_match(field, std::regex(R"(Digest realm="test realm", qop="auth", nonce="[0-9A-F-]{36}")")))
        << field;
  } else {
    EXPECT_EQ(field, "Basic realm=\"test realm\"");
  }
  // The retry goes over the same connection.
  ASSERT_TRUE(client.send(get("/open")));
  std::optional<Response> next = client.readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

INSTANTIATE_TEST_SUITE_P(Schemes, HTTPAuthenticationTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Digest" : "Basic"; });

class HTTPDigestTest : public HTTPAuthenticationTest {
protected:
  // The nonce of a fresh challenge on this client's connection.
  static std::string challengeNonce(RawClient& client) {
    EXPECT_TRUE(client.send(get("/secret/a")));
    std::optional<Response> challenge = client.readResponse();
    EXPECT_TRUE(challenge && challenge->status == 401);
    std::smatch match;
    const std::string field = challenge ? challenge->header("WWW-Authenticate").value_or("") : "";
    if (!std::regex_search(field, match, std::regex(R"(nonce="([^"]+)\")"))) return "";
    return match[1];
  }
  static int status(RawClient& client, const std::string& request) {
    EXPECT_TRUE(client.send(request));
    std::optional<Response> response = client.readResponse();
    return response ? response->status : 0;
  }
};

TEST_P(HTTPDigestTest, CountsMustRiseAndTheURIMustMatch) {
  RawClient client(server->listeningPort());
  const std::string nonce = challengeNonce(client);
  ASSERT_FALSE(nonce.empty());
  EXPECT_EQ(status(client, get("/secret/a", digestField("GET", "/secret/a", nonce, "00000001"))), 200);
  EXPECT_EQ(status(client, get("/secret/a", digestField("GET", "/secret/a", nonce, "00000001"))), 401);  // replay
  EXPECT_EQ(status(client, get("/secret/a", digestField("GET", "/secret/a", nonce, "00000002"))), 200);
  // A refused request still uses up its count.
  EXPECT_EQ(status(client, get("/secret/a", digestField("GET", "/secret/a", nonce, "00000003", "wrong"))), 401);
  EXPECT_EQ(status(client, get("/secret/a", digestField("GET", "/secret/a", nonce, "00000003"))), 401);
  EXPECT_EQ(status(client, get("/secret/a?q=1", digestField("GET", "/secret/a", nonce, "00000004"))), 401);
  EXPECT_EQ(status(client, get("/secret/a", digestField("GET", "/secret/a", nonce, "zz"))), 401);
  EXPECT_EQ(status(client, get("/secret/a", digestField("GET", "/secret/a", "not-issued", "00000009"))), 401);
  EXPECT_EQ(status(client, get("/secret/a", digestField("GET", "/secret/a", nonce, "0000000a"))), 200);

  // Another connection may take up the nonce, but its counts go on from the highest one
  // accepted: an answer captured on the first connection is refused on a new one.
  RawClient other(server->listeningPort());
  EXPECT_EQ(status(other, get("/secret/a", digestField("GET", "/secret/a", nonce, "00000001"))), 401);
  RawClient third(server->listeningPort());
  EXPECT_EQ(status(third, get("/secret/a", digestField("GET", "/secret/a", nonce, "0000000a"))), 401);
  EXPECT_EQ(status(third, get("/secret/a", digestField("GET", "/secret/a", nonce, "0000000b"))), 200);
  EXPECT_EQ(status(client, get("/secret/a", digestField("GET", "/secret/a", nonce, "0000000b"))), 401);

  // An answer computed for another realm is refused, even with the right password.
  EXPECT_EQ(
      status(client, get("/secret/a", digestField("GET", "/secret/a", nonce, "0000000c", kPassword, "another realm"))),
      401);

  // A field without a nonce never matches a connection that has none yet: the response is
  // computed as if over "(null)" and the nonce left out.
  RawClient fresh(server->listeningPort());
  const std::string noNonce = std::regex_replace(digestField("GET", "/secret/a", "(null)", "00000001"),
                                                 std::regex(R"re(nonce="\(null\)", )re"), "");
  EXPECT_EQ(noNonce.find(" nonce="), std::string::npos);
  EXPECT_EQ(status(fresh, get("/secret/a", noNonce)), 401);
}

TEST_P(HTTPDigestTest, ANonceExpiresForConnectionsThatHaveNotTakenItUp) {
  dispatch::Clock::ManualScope manualClock;
  RawClient adopter(server->listeningPort());
  const std::string nonce = challengeNonce(adopter);
  ASSERT_FALSE(nonce.empty());
  EXPECT_EQ(status(adopter, get("/secret/a", digestField("GET", "/secret/a", nonce, "00000001"))), 200);

  // Hold the adopter inside a request body, which has no time limit, while the nonce ages.
  ASSERT_TRUE(adopter.send("POST /secret/a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n" +
                           digestField("POST", "/secret/a", nonce, "00000002") + "\r\n"));
  ASSERT_TRUE(eventually([&] { return observed->bodiesAwaited == 1; }));
  dispatch::Clock::advance(301.0);

  RawClient late(server->listeningPort());
  EXPECT_EQ(status(late, get("/secret/a", digestField("GET", "/secret/a", nonce, "00000001"))), 401);
  ASSERT_TRUE(adopter.send("body"));
  std::optional<Response> response = adopter.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "granted POST /secret/a");
}

INSTANTIATE_TEST_SUITE_P(Digest, HTTPDigestTest, ::testing::Values(true));

// Every spelling of a protected path is protected: the check sees the path the file lookup
// resolves, and it comes before a WebSocket upgrade.
TEST_P(HTTPAuthenticationTest, NoSpellingOfAProtectedPathPassesWithoutCredentials) {
  for (const char* target : {"/secret/a", "/%73ecret/a", "//secret/a", "/./secret/a", "/sub/../secret/a", "/secret/./a",
                             "/SUB/..//secret/a?x=1"}) {
    SCOPED_TRACE(target);
    RawClient client(server->listeningPort());
    ASSERT_TRUE(client.send(get(target)));
    std::optional<Response> response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
  }
  RawClient upgrade(server->listeningPort());
  ASSERT_TRUE(upgrade.send(get("/secret/ws",
                               "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Sec-WebSocket-Version: 13\r\n")));
  std::optional<Response> refused = upgrade.readResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(curl(base + "/open"), "granted GET /open\n200");
}

// Each 401 issues a nonce: a flood of them must not grow the list without end.
TEST(HTTPConnectionNonces, TheOldestAreForgottenPastTheBound) {
  const std::string first = HTTPConnection::generateNonce();
  EXPECT_TRUE(HTTPConnection::hasRecentNonce(first));
  std::string last;
  for (int i = 0; i < 10000; ++i) last = HTTPConnection::generateNonce();
  EXPECT_FALSE(HTTPConnection::hasRecentNonce(first));
  EXPECT_TRUE(HTTPConnection::hasRecentNonce(last));
  EXPECT_FALSE(HTTPConnection::hasRecentNonce("never-issued"));
}

}  // namespace
