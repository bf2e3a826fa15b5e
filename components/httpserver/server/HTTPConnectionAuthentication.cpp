// HTTPConnection: HTTP Basic and Digest access authentication (qop "auth", MD5), the 401
// challenge and the process-wide list of recently issued Digest nonces.

#include <algorithm>
#include <cctype>
#include <deque>
#include <unordered_map>

#include "dispatch/Clock.h"
#include "dispatch/Queue.h"
#include "httpserver/http/HTTPAuthenticationRequest.h"
#include "httpserver/http/LHData.h"
#include "httpserver/server/HTTPConnection.h"
#include "logging/LHLog.h"
#include "ns/Format.h"
#include "ns/UUID.h"

// Invariants: the recent-nonce list is touched only on the nonce queue; `order` and `known`
// hold the same nonces, `order` in the order of issue, which is also the order of expiry;
// `known` maps each to the highest count accepted with it on any connection.
// A connection's `nonce_` and `lastNC_` are touched only on its connection queue.

namespace {

constexpr double kNonceLifetime = 300;
// Every 401 issues a nonce; a flood of unauthenticated requests must not grow the list
// without bound, so past this many the oldest are forgotten early.
constexpr std::size_t kMaxRecentNonces = 10000;
constexpr long kTagResponse = 90;
constexpr const char* kDefaultRealm = "defaultRealm@host.com";

// Nonces expire when the process clock passes their time, checked whenever the list is
// used, rather than by a timer each: one timer per 401 would grow as the list may not.
struct RecentNonces {
  struct Entry {
    std::string nonce;
    dispatch::Clock::time_point expiry;
  };
  dispatch::Queue queue = dispatch::Queue::serial("HTTPConnection-Nonce");
  std::deque<Entry> order;
  std::unordered_map<std::string, std::int64_t> known;

  void dropExpired() {
    const dispatch::Clock::time_point now = dispatch::Clock::now();
    while (!order.empty() && (order.front().expiry <= now || order.size() > kMaxRecentNonces)) {
      known.erase(order.front().nonce);
      order.pop_front();
    }
  }
  void add(std::string nonce, dispatch::Clock::time_point expiry) {
    known.emplace(nonce, 0);
    order.push_back(Entry{std::move(nonce), expiry});
    dropExpired();
  }
  bool contains(const std::string& nonce) {
    dropExpired();
    return known.count(nonce) != 0;
  }
  enum class Use { Unknown, Fresh, Replayed };
  // Records a count accepted with the nonce, unless it is not above the highest so far.
  Use useCount(const std::string& nonce, std::int64_t count) {
    dropExpired();
    auto it = known.find(nonce);
    if (it == known.end()) return Use::Unknown;
    if (count <= it->second) return Use::Replayed;
    it->second = count;
    return Use::Fresh;
  }
};

RecentNonces& recentNonces() {
  static auto* nonces = new RecentNonces;
  return *nonces;
}

// Compares without an early exit, so that the time taken tells nothing of where two
// credentials first differ.
bool timingSafeEqual(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// The nonce count: hexadecimal digits only, within a signed 64-bit number.
std::optional<std::int64_t> parseNonceCount(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::string md5Hex(const std::string& text) {
  return LHData::hexStringValue(LHData::md5Digest(ns::Data::fromString(text)));
}

}  // namespace

bool HTTPConnection::isPasswordProtected(const std::string&) { return false; }

bool HTTPConnection::useDigestAccessAuthentication() { return true; }

std::string HTTPConnection::realm() { return kDefaultRealm; }

std::optional<std::string> HTTPConnection::passwordForUser(const std::string&) { return std::nullopt; }

bool HTTPConnection::isAuthenticated() {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  const HTTPAuthenticationRequest auth(request_);

  if (!useDigestAccessAuthentication()) {
    if (!auth.isBasic() || !auth.base64Credentials()) return false;
    const ns::Data decoded = LHData::base64Decoded(ns::Data::fromString(*auth.base64Credentials()));
    const std::string_view credentials = decoded.view();
    const std::size_t colon = credentials.find(':');
    if (colon == std::string_view::npos) return false;
    const std::optional<std::string> password = passwordForUser(std::string(credentials.substr(0, colon)));
    return password && timingSafeEqual(*password, credentials.substr(colon + 1));
  }

  if (!auth.isDigest() || !auth.username()) return false;
  const std::optional<std::string> password = passwordForUser(*auth.username());
  if (!password) return false;
  if (!auth.uri() || requestURI() != auth.uri()) return false;
  // An answer computed for another realm belongs to another protection space.
  if (!auth.realm() || *auth.realm() != realm()) return false;
  if (!auth.nonce()) return false;
  if (auth.nonce() != nonce_) {
    if (!hasRecentNonce(*auth.nonce())) return false;
    nonce_ = auth.nonce();
    lastNC_ = 0;
  }
  if (!auth.nc()) return false;
  const std::optional<std::int64_t> nc = parseNonceCount(*auth.nc());
  if (!nc || *nc <= lastNC_) return false;
  lastNC_ = *nc;

  if (!auth.cnonce() || !auth.qop() || !auth.response()) return false;
  const std::string ha1 = md5Hex(*auth.username() + ":" + *auth.realm() + ":" + *password);
  const std::string ha2 = md5Hex(request_.method().value_or("") + ":" + *auth.uri());
  const std::string expected =
      md5Hex(ha1 + ":" + *auth.nonce() + ":" + *auth.nc() + ":" + *auth.cnonce() + ":" + *auth.qop() + ":" + ha2);
  if (!timingSafeEqual(expected, *auth.response())) return false;
  // A captured answer replayed on another connection counts no higher than it did; only
  // answers that verify use up a count, so that guesses cannot lock the user out.
  RecentNonces::Use use = RecentNonces::Use::Unknown;
  recentNonces().queue.sync([&] { use = recentNonces().useCount(*auth.nonce(), *nc); });
  return use != RecentNonces::Use::Replayed;
}

namespace {
// A realm with a line break would split the head: the 401 then goes without a challenge.
void warnChallengeRefused(const HTTPConnection* connection) {
  LHLogWarn(LHLogLevelWarn, 80, "%@[%p]: Authentication challenge refused: the realm holds CR, LF or NUL",
            "HTTPConnection", static_cast<const void*>(connection));
}
}  // namespace

void HTTPConnection::addDigestAuthChallenge(HTTPMessage& response) {
  if (!response.setHeaderField("WWW-Authenticate", ns::format("Digest realm=\"%@\", qop=\"auth\", nonce=\"%@\"",
                                                              realm(), generateNonce()))) {
    warnChallengeRefused(this);
  }
}

void HTTPConnection::addBasicAuthChallenge(HTTPMessage& response) {
  if (!response.setHeaderField("WWW-Authenticate", ns::format("Basic realm=\"%@\"", realm()))) {
    warnChallengeRefused(this);
  }
}

void HTTPConnection::handleAuthenticationFailed() {
  HTTPMessage response(401, std::nullopt, HTTPVersion1_1);
  response.setOwnHeaderField("Content-Length", "0");
  if (useDigestAccessAuthentication()) {
    addDigestAuthChallenge(response);
  } else {
    addBasicAuthChallenge(response);
  }
  const ns::Data data = preprocessErrorResponse(response);
  if (asyncSocket_) asyncSocket_->writeData(data, kTimeoutWriteError, kTagResponse);
}

std::string HTTPConnection::generateNonce() {
  std::string nonce = ns::UUID().UUIDString();
  const dispatch::Clock::time_point expiry = dispatch::Clock::now() + dispatch::toDuration(kNonceLifetime);
  recentNonces().queue.async([nonce, expiry] { recentNonces().add(nonce, expiry); });
  return nonce;
}

bool HTTPConnection::hasRecentNonce(const std::string& nonce) {
  bool found = false;
  recentNonces().queue.sync([&] { found = recentNonces().contains(nonce); });
  return found;
}
