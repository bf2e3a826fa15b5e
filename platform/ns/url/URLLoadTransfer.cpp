// A URL load over libcurl: the handle's set-up for each attempt, and libcurl's callbacks.

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "dispatch/Check.h"
#include "ns/Bundle.h"
#include "ns/url/HTTPCookieStorage.h"
#include "ns/url/URLCache.h"
#include "ns/url/URLCredentialStorage.h"
#include "ns/url/URLLoadState.h"
#include "sec/OpenSSLBridge.h"

namespace ns::loading {

long urlErrorCodeForCurlCode(int curlCode, int osErrno) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OK:
      return 0;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Schemes are checked before a transfer starts; libcurl says this of a reply that is
      // not HTTP at all (what it would take for HTTP/0.9).
      return URLErrorBadServerResponse;
    case CURLE_URL_MALFORMAT:
      return URLErrorBadURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return URLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ENETUNREACH || osErrno == ENETDOWN) return URLErrorNotConnectedToInternet;
      return URLErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return URLErrorTimedOut;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return URLErrorBadServerResponse;
    case CURLE_BAD_CONTENT_ENCODING:
      return URLErrorCannotDecodeContentData;
    case CURLE_FILESIZE_EXCEEDED:
      return URLErrorDataLengthExceedsMaximum;
    case CURLE_PEER_FAILED_VERIFICATION:
      return URLErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return URLErrorSecureConnectionFailed;
    case CURLE_SSL_CERTPROBLEM:
      return URLErrorClientCertificateRejected;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return URLErrorServerCertificateUntrusted;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_FAIL_REWIND:
      return URLErrorNetworkConnectionLost;
    case CURLE_OUT_OF_MEMORY:
      return URLErrorDataLengthExceedsMaximum;
    case CURLE_TOO_MANY_REDIRECTS:
      return URLErrorHTTPTooManyRedirects;
    case CURLE_LOGIN_DENIED:
      return URLErrorUserAuthenticationRequired;
    case CURLE_ABORTED_BY_CALLBACK:
      return URLErrorCancelled;
    default:
      return URLErrorUnknown;
  }
}

namespace {

// Whether a field can go on the wire as it is: a name of token characters, a value without
// a line break or a NUL.
bool isSendableField(std::string_view name, std::string_view value) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isHTTPTokenChar) &&
         value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

bool Load::State::configure() {
  DCHECK(Loader::shared().isCurrent());
  const URL& url = *request.url();
  // The URL's user part is offered when the server asks, never sent unasked; the fragment
  // is the client's own. libcurl copies the text it is given.
  const std::string& absolute = url.absoluteString();
  const char* target = absolute.c_str();
  if (url.user() || absolute.find('#') != std::string::npos) {
    curlURL = absolute;
    if (url.user()) {
      const auto at = curlURL.find('@');
      const auto start = curlURL.find("://");
      if (at != std::string::npos && start != std::string::npos && at > start) curlURL.erase(start + 3, at - start - 2);
    }
    const auto hash = curlURL.find('#');
    if (hash != std::string::npos) curlURL.erase(hash);
    target = curlURL.c_str();
  }

  // The options every load sets alike, only on a handle that does not hold them yet.
  // Whatever depends on the load or its session is set below, anew for every transfer, or
  // counts as beyond them (easyBeyond).
  if (!easyConfigured) {
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &State::onHeader);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::onWrite);
    // Progress only reports a body being sent: loads that send one turn it on (see below).
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &State::onProgress);
    // Our idle clock decides; libcurl's own connect limit stays out of the way.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 0L);
    // The verify step is ours (onVerify): the chain and host are judged by sec::Trust, or by
    // the client. libcurl still refuses a handshake that step refused.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    // Nor does it need libcurl's own anchors (loading them costs every connection).
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &State::onSSLContext);
    easyConfigured = true;
  }
  curl_easy_setopt(easy, CURLOPT_URL, target);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);

  // Header fields: the request's, then the session's additional ones it does not set, then
  // those the load adds where neither sets them. Each line is made in one buffer (libcurl
  // keeps a copy), without a merged copy of the fields.
  if (headerList) {
    curl_slist_free_all(headerList);
    headerList = nullptr;
  }
  const HTTPHeaderFields& own = request.allHTTPHeaderFields();
  const HTTPHeaderFields& additional = options.additionalHeaders;
  // The session's own credential fields were meant for the origin the load began at.
  auto fromSession = [&](std::string_view name) {
    engine.check();
    return !crossedOrigin || !isCallerCredentialField(name);
  };
  auto field = [&](std::string_view name) -> const std::string* {
    if (const std::string* value = own.find(name)) return value;
    return fromSession(name) ? additional.find(name) : nullptr;
  };
  std::string line;
  // libcurl sends a field's text as it is given: a line break in it would end the field and
  // start another the caller never set (or the body), so such a request is not sent.
  std::optional<std::string> unsendable;
  auto send = [&](std::string_view name, std::string_view value) {
    // A field with an empty value would be dropped by libcurl's "Name:" form.
    engine.check();
    if (!isSendableField(name, value)) {
      if (!unsendable) unsendable.emplace(name);
      return;
    }
    line.assign(name);
    if (value.empty())
      line += ';';
    else
      line.append(": ").append(value);
    headerList = curl_slist_append(headerList, line.c_str());
  };
  for (const auto& [name, value] : own) send(name, value);
  for (const auto& [name, value] : additional)
    if (!own.contains(name) && fromSession(name)) send(name, value);
  if (options.cookies && !field("Cookie")) {
    const std::vector<std::shared_ptr<HTTPCookie>> cookies = options.cookies->cookiesForURL(url);
    if (!cookies.empty())
      if (auto cookie = HTTPCookie::requestHeaderFieldsWithCookies(cookies).value("Cookie")) send("Cookie", *cookie);
  }
  if (revalidating) {
    const auto& cached = static_cast<const HTTPURLResponse&>(*revalidating->response()).allHeaderFields();
    if (const std::string* etag = cached.find("ETag"); etag && !field("If-None-Match")) send("If-None-Match", *etag);
    if (const std::string* modified = cached.find("Last-Modified"); modified && !field("If-Modified-Since"))
      send("If-Modified-Since", *modified);
  }
  if (unsendable) {
    Error error = urlError(URLErrorBadURL);
    Value info = error.userInfo();
    info.getDictionary()->set(LocalizedFailureReasonErrorKey,
                              "The request's header field \"" + *unsendable +
                                  "\" holds a line break or a character a header field cannot carry.");
    finish(Error(error.domain(), error.code(), std::move(info)));
    return false;
  }
  if (!field("User-Agent")) {
    static const std::string agent = [] {
      auto bundle = Bundle::mainBundle();
      if (!bundle) return std::string();
      const Value& info = bundle->infoDictionary();
      std::string name = info["CFBundleName"].stringOr(info["CFBundleExecutable"].stringOr(""));
      std::string version = info["CFBundleVersion"].stringOr("");
      if (name.empty()) return std::string();
      return version.empty() ? name : name + "/" + version;
    }();
    if (!agent.empty()) send("User-Agent", agent);
  }
  // The platform sends bodies at once; no 100-continue round trip.
  const std::string_view method = request.HTTPMethod();
  const bool get = method == "GET";
  const bool head = !get && method == "HEAD";
  const bool bodyless = get || head;
  if (!bodyless) headerList = curl_slist_append(headerList, "Expect:");
  if (options.resumeOffset > 0 && !field("Range")) {
    headerList = curl_slist_append(headerList, ("Range: bytes=" + std::to_string(options.resumeOffset) + "-").c_str());
    if (options.resumeValidator)
      headerList = curl_slist_append(headerList, ("If-Range: " + *options.resumeValidator).c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
  // A request that names its own Accept-Encoding decodes the reply itself: it gets the body
  // exactly as sent, whatever coding it carries (libcurl fails a coding it does not know).
  if (own.find("Accept-Encoding")) {
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr);
    easyBeyond = true;
  }

  // Method and body. GET and HEAD send no body.
  if (!get) easyBeyond = true;
  if (head) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (!bodyless) {
    // Upload progress comes from libcurl's progress callback, which costs every transfer
    // that has it on; the handle is reset after a non-GET transfer (easyBeyond).
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.HTTPMethod().c_str());
    if (const auto& stream = request.HTTPBodyStream()) {
      std::int64_t length = -1;
      if (const std::string* declared = field("Content-Length")) {
        char* end = nullptr;
        const long long n = std::strtoll(declared->c_str(), &end, 10);
        if (end && *end == '\0' && n >= 0) length = n;
      } else if (options.bodyLength) {
        length = *options.bodyLength;
      }
      uploadExpected = length;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &State::onRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
      std::weak_ptr<Load> weak = self.shared_from_this();
      pump = std::make_shared<BodyPump>(stream, [weak] {
        auto load = weak.lock();
        if (!load) return;
        Loader::shared().post([load] {
          State& s = *load->state_;
          s.engine.check();
          if (!s.sendHeld || s.phase == Phase::Finished) return;
          s.sendHeld = false;
          s.applyPause();
        });
      });
      pump->start();
    } else {
      const std::optional<Data>& body = request.HTTPBody();
      static const char kEmpty[1] = {0};
      uploadExpected = body ? static_cast<std::int64_t>(body->size()) : 0;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(uploadExpected));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body && !body->empty() ? body->view().data() : kEmpty);
    }
  }
  if (bodyless) uploadExpected = 0;

  if (auth && auth->credential && auth->method) {
    easyBeyond = true;
    curl_easy_setopt(easy, CURLOPT_USERNAME, auth->credential->user()->c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, auth->credential->password().value_or("").c_str());
    curl_easy_setopt(
        easy, CURLOPT_HTTPAUTH,
        std::strcmp(auth->method, URLAuthenticationMethodHTTPDigest) == 0 ? CURLAUTH_DIGEST : CURLAUTH_BASIC);
  }
  return true;
}

size_t Load::State::onHeader(char* buffer, size_t size, size_t count, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  s->engine.check();
  const std::size_t n = size * count;
  if (s->phase == Phase::Finished) return 0;
  s->touch();
  const std::string_view line(buffer, n);
  if (line.size() > 5 && line.compare(0, 5, "HTTP/") == 0) s->setCookieLines.clear();
  // The first letter rules out most lines before the whole name is compared.
  if (line.size() > 11 && (line[0] | 0x20) == 's' && equalsIgnoringASCIICase(line.substr(0, 11), "set-cookie:")) {
    std::string_view value = line.substr(11);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    s->setCookieLines.emplace_back(value);
  }
  switch (s->head.takeLine(line)) {
    case HTTPResponseHead::Result::Complete:
      s->headWaiting = true;
      // libcurl keeps what a challenge offered (its methods, a digest nonce) in the handle.
      if (s->head.statusCode() == 401 || s->head.statusCode() == 407) s->easyBeyond = true;
      break;
    case HTTPResponseHead::Result::Malformed:
      s->pendingError = s->urlError(URLErrorBadServerResponse);
      return 0;
    default:
      break;
  }
  return n;
}

size_t Load::State::onWrite(char* buffer, size_t size, size_t count, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  s->engine.check();
  const std::size_t n = size * count;
  if (s->phase == Phase::Finished || s->pendingError) return 0;
  s->touch();
  // A 304 answers from the cache once the transfer ends; a body it carries is not ours.
  if (s->headWaiting && s->revalidating && s->head.statusCode() == 304) return n;
  if (s->headWaiting) {
    s->takeHead(true);
    if (s->response && s->options.maxBodyLength >= 0 &&
        s->response->expectedContentLength() > s->options.maxBodyLength) {
      s->pendingError = s->urlError(URLErrorDataLengthExceedsMaximum);
      return 0;
    }
  }
  switch (s->phase) {
    case Phase::AskingRedirect:
    case Phase::AskingChallenge:
      if (s->asked || s->held.size() + n > kHeldBodyLimit) {
        // A large body of a redirect or 401 is not held whole: the question goes out now
        // and the rest waits in the connection.
        s->recvHeld = true;
        s->askHeldQuestion();
        return CURL_WRITEFUNC_PAUSE;
      }
      s->held.append(buffer, n);
      return n;
    case Phase::AskingResponse:
      s->recvHeld = true;
      return CURL_WRITEFUNC_PAUSE;
    case Phase::Delivering:
      if (s->flowHeld.load() || s->outstanding.load() >= kHighWater) {
        s->flowHeld = true;
        s->recvHeld = true;
        s->runClock(false);
        return CURL_WRITEFUNC_PAUSE;
      }
      s->bodyBytes += static_cast<std::int64_t>(n);
      if (s->options.maxBodyLength >= 0 && s->bodyBytes > s->options.maxBodyLength) {
        s->pendingError = s->urlError(URLErrorDataLengthExceedsMaximum);
        return 0;
      }
      s->outstanding += static_cast<std::int64_t>(n);
      {
        if (!s->pieceBlocks && n >= PieceBlocks::kSmallest) s->pieceBlocks = std::make_shared<PieceBlocks>();
        Data piece = s->pieceBlocks ? s->pieceBlocks->copy(buffer, n) : Data(buffer, n);
        s->keepForCache(piece);
        s->client->loadDidReceiveData(s->self, std::move(piece));
      }
      return n;
    default:
      return 0;
  }
}

size_t Load::State::onRead(char* buffer, size_t size, size_t count, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  s->engine.check();
  if (!s->pump) return 0;
  bool atEnd = false;
  Error error;
  const std::size_t n = s->pump->take(buffer, size * count, atEnd, error);
  if (n > 0 || atEnd) return n;
  if (error) {
    s->pendingError = error;
    return CURL_READFUNC_ABORT;
  }
  s->sendHeld = true;
  return CURL_READFUNC_PAUSE;
}

int Load::State::onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* s = static_cast<State*>(userdata);
  s->engine.check();
  if (s->phase == Phase::Finished) return 1;
  if (ulnow > s->lastSent) {
    s->touch();
    const std::int64_t sent = ulnow - s->lastSent;
    s->lastSent = ulnow;
    s->client->loadDidSendBodyData(s->self, sent, ulnow, s->uploadExpected);
  }
  return 0;
}

namespace {
// As many blocks as a load's undelivered bytes fill before its reading waits.
constexpr std::size_t kKeptBlocks = static_cast<std::size_t>(kHighWater) / PieceBlocks::kBlockSize + 2;
}  // namespace

struct PieceBlocks::Giver {
  std::weak_ptr<PieceBlocks> blocks;
  void operator()(std::uint8_t* block) const {
    if (auto b = blocks.lock())
      b->give(block);
    else
      delete[] block;
  }
};

Data PieceBlocks::copy(const void* bytes, std::size_t length) {
  if (length < kSmallest || length > kBlockSize) return Data(bytes, length);
  std::uint8_t* block = take().release();
  std::memcpy(block, bytes, length);
  return Data::withOwner(block, length, std::shared_ptr<const void>(block, Giver{weak_from_this()}));
}

std::unique_ptr<std::uint8_t[]> PieceBlocks::take() {
  {
    dispatch::MutexLock lock(mutex_);
    if (!free_.empty()) {
      std::unique_ptr<std::uint8_t[]> block = std::move(free_.back());
      free_.pop_back();
      return block;
    }
  }
  return std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
}

void PieceBlocks::give(std::uint8_t* block) {
  std::unique_ptr<std::uint8_t[]> owned(block);
  dispatch::MutexLock lock(mutex_);
  if (free_.size() < kKeptBlocks) free_.push_back(std::move(owned));
}

}  // namespace ns::loading
