#include "ns/url/URLLoad.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "dispatch/Check.h"
#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "ns/Bundle.h"
#include "ns/MIMEType.h"
#include "ns/url/HTTPCookieStorage.h"
#include "ns/url/HTTPResponseHead.h"
#include "ns/url/URLCache.h"
#include "ns/url/URLCredentialStorage.h"
#include "sec/OpenSSLBridge.h"
#include "sec/Policy.h"
#include "sec/Trust.h"

// Invariants:
//  - Everything in State but `outstanding` and `flowHeld` is touched with the engine held
//    only (see URLLoader.h); the public functions post their work to the engine. The file reader's own fields are
//    guarded by its mutex.
//  - Inside libcurl's callbacks the load never removes its handle or finishes: it records
//    `pendingError` and makes libcurl end the transfer (a short write or read), and
//    transferDidComplete() finishes with that error.
//  - `phase` says what the load waits for. The asking phases (Asking*) have a question out
//    to the client; its answer is taken only in that phase, so a late or second answer
//    changes nothing. The idle clock runs only in Running and Delivering, while not
//    suspended and not held for the client.
//  - After finish() the load makes no client call and holds no client.

namespace ns::loading {

namespace {

constexpr std::int64_t kHighWater = 8 << 20;  // undelivered body bytes before reading waits
constexpr std::int64_t kLowWater = 2 << 20;
constexpr std::size_t kHeldBodyLimit = 1 << 20;  // body of a redirect or 401 kept while asking
constexpr int kMaxRedirects = 16;
// What the curl program reads with. libcurl's 16 KiB default reads a large body in six times
// as many calls and ran at about half this speed; per small request it costs nothing measurable.
constexpr long kReceiveBuffer = 100 * 1024;
constexpr std::size_t kPumpBuffer = 256 * 1024;
constexpr std::size_t kFileChunk = 256 * 1024;
constexpr int kMaxTrustQuestions = 3;  // a server that changes its chain on every connection

enum class Phase {
  Idle,
  Waiting,  // for a host slot
  Running,
  AskingRedirect,
  AskingChallenge,
  AskingBodyStream,
  AskingResponse,
  Delivering,
  Finished,
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int defaultPort(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

// The loader's key for a URL's host: "scheme://host:port" in lower case, with the scheme's
// port when the URL names none.
std::shared_ptr<const std::string> makeHostKey(const URL& url) {
  const std::string scheme = lowercaseASCII(url.scheme().value_or("http"));
  return std::make_shared<const std::string>(scheme + "://" + lowercaseASCII(url.host().value_or("")) + ":" +
                                             std::to_string(url.port().value_or(defaultPort(scheme))));
}

// The text of a URL up to its path ("scheme://authority"); empty when its scheme is not
// followed by "//".
std::string_view authorityOf(const URL& url) {
  const std::string_view text = url.absoluteString();
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon + 2 >= text.size() || text[colon + 1] != '/' || text[colon + 2] != '/')
    return {};
  std::size_t end = colon + 3;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (c == '/' || c == '?' || c == '#') break;
  }
  return text.substr(0, end);
}

// Engine held: the last URL text up to its path that passed a load's start as naming an
// HTTP or HTTPS host, with that host's key. Both depend on that text alone, and loads
// mostly follow each other to one host.
struct KnownHost {
  std::string authority;  // from authorityOf
  std::shared_ptr<const std::string> key;

  // Whether the URL's text up to its path is this one's (without scanning it).
  bool matches(const URL& url) const {
    const std::string_view text = url.absoluteString();
    const std::size_t n = authority.size();
    if (!key || n == 0 || text.size() < n || std::memcmp(text.data(), authority.data(), n) != 0) return false;
    return text.size() == n || text[n] == '/' || text[n] == '?' || text[n] == '#';
  }
};
KnownHost& knownHost() {
  static auto* known = new KnownHost();
  return *known;
}

// The key of a redirect's host.
std::shared_ptr<const std::string> hostKeyFor(const URL& url) {
  const KnownHost& known = knownHost();
  return known.matches(url) ? known.key : makeHostKey(url);
}

// The first challenge of a WWW-Authenticate value that we can answer: its method and realm.
struct AuthOffer {
  const char* method = nullptr;
  std::optional<std::string> realm;
};

AuthOffer parseAuthenticate(const std::string& value) {
  AuthOffer offer;
  const std::string lower = lowercaseASCII(value);
  // Digest is preferred, as the platform does, when both are offered.
  std::size_t at = lower.find("digest");
  if (at != std::string::npos && (at == 0 || lower[at - 1] == ' ' || lower[at - 1] == ',')) {
    offer.method = URLAuthenticationMethodHTTPDigest;
  } else if ((at = lower.find("basic")) != std::string::npos &&
             (at == 0 || lower[at - 1] == ' ' || lower[at - 1] == ',')) {
    offer.method = URLAuthenticationMethodHTTPBasic;
  } else {
    return offer;
  }
  const std::size_t realmAt = lower.find("realm=", at);
  if (realmAt != std::string::npos) {
    std::size_t i = realmAt + 6;
    std::string realm;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        realm += value[i];
      }
    } else {
      while (i < value.size() && value[i] != ',' && value[i] != ' ') realm += value[i++];
    }
    offer.realm = realm;
  }
  return offer;
}

// Reads a body stream on a queue of its own, ahead of libcurl, so that a stream that reads
// files (or sleeps to throttle) never holds up the engine.
class BodyPump : public std::enable_shared_from_this<BodyPump> {
public:
  BodyPump(std::shared_ptr<InputStream> stream, std::function<void()> onReady)
      : stream_(std::move(stream)), onReady_(std::move(onReady)) {}

  // Loader thread: copies buffered bytes. 0 with atEnd at the end; 0 without it when
  // nothing is buffered yet (the pump then refills and calls onReady).
  std::size_t take(char* out, std::size_t max, bool& atEnd, Error& error) {
    dispatch::MutexLock lock(mutex_);
    std::size_t n = 0;
    while (n < max && !chunks_.empty()) {
      Data& front = chunks_.front();
      const std::size_t k = std::min(max - n, front.size() - offset_);
      std::memcpy(out + n, front.bytes() + offset_, k);
      n += k;
      offset_ += k;
      buffered_ -= k;
      if (offset_ == front.size()) {
        chunks_.erase(chunks_.begin());
        offset_ = 0;
      }
    }
    atEnd = n == 0 && chunks_.empty() && eof_ && !error_;
    if (n == 0 && error_) error = error_;
    const bool refill = !eof_ && !error_ && !reading_ && buffered_ < kPumpBuffer / 2;
    if (refill) reading_ = true;
    lock.unlock();
    if (refill) schedule();
    return n;
  }

  void start() {
    {
      dispatch::MutexLock lock(mutex_);
      reading_ = true;
    }
    schedule();
  }

  void stop() {
    dispatch::MutexLock lock(mutex_);
    stopped_ = true;
  }

private:
  static dispatch::Queue& queue() {
    static auto* q = new dispatch::Queue(dispatch::Queue::concurrent("ns.urlloader.body"));
    return *q;
  }

  void schedule() {
    queue().async([self = shared_from_this()] { self->fill(); });
  }

  // On the body queue; one fill at a time per pump (reading_).
  void fill() {
    if (stream_->streamStatus() == StreamStatus::NotOpen) stream_->open();
    std::uint8_t buffer[64 * 1024];
    for (;;) {
      {
        dispatch::MutexLock lock(mutex_);
        if (stopped_ || buffered_ >= kPumpBuffer) break;
      }
      const long n = stream_->read(buffer, sizeof buffer);
      dispatch::MutexLock lock(mutex_);
      if (n < 0 || stream_->streamStatus() == StreamStatus::Error) {
        error_ = stream_->streamError();
        if (!error_) error_ = Error::urlError(URLErrorCannotLoadFromNetwork);
        break;
      }
      if (n == 0) {
        eof_ = true;
        break;
      }
      chunks_.emplace_back(buffer, static_cast<std::size_t>(n));
      buffered_ += static_cast<std::size_t>(n);
    }
    {
      dispatch::MutexLock lock(mutex_);
      reading_ = false;
      if (eof_ || error_) stream_->close();
    }
    onReady_();
  }

  std::shared_ptr<InputStream> stream_;  // read on the body queue, by one fill at a time
  std::function<void()> onReady_;
  dispatch::Mutex mutex_;
  std::vector<Data> chunks_ GUARDED_BY(mutex_);
  std::size_t offset_ GUARDED_BY(mutex_) = 0;
  std::size_t buffered_ GUARDED_BY(mutex_) = 0;
  bool reading_ GUARDED_BY(mutex_) = false;
  bool eof_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
  Error error_ GUARDED_BY(mutex_);
};

// A challenge's sender: each answer goes to the load (which takes the first).
class ChallengeSender final : public URLAuthenticationChallengeSender {
public:
  explicit ChallengeSender(std::weak_ptr<Load> load) : load_(std::move(load)) {}
  void useCredential(const std::shared_ptr<URLCredential>& credential, const URLAuthenticationChallenge&) override {
    if (auto l = load_.lock()) l->answerChallenge(ChallengeAnswer::UseCredential, credential);
  }
  void continueWithoutCredential(const URLAuthenticationChallenge&) override {
    if (auto l = load_.lock()) l->answerChallenge(ChallengeAnswer::ContinueWithout, nullptr);
  }
  void cancelAuthenticationChallenge(const URLAuthenticationChallenge&) override {
    if (auto l = load_.lock()) l->answerChallenge(ChallengeAnswer::Cancel, nullptr);
  }
  bool performDefaultHandling(const URLAuthenticationChallenge&) override {
    if (auto l = load_.lock()) l->answerChallenge(ChallengeAnswer::DefaultHandling, nullptr);
    return true;
  }
  bool rejectProtectionSpaceAndContinue(const URLAuthenticationChallenge&) override {
    if (auto l = load_.lock()) l->answerChallenge(ChallengeAnswer::RejectProtectionSpace, nullptr);
    return true;
  }

private:
  std::weak_ptr<Load> load_;
};

}  // namespace

std::int64_t defaultMaxBodyLength() {
  static const std::int64_t limit = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    std::int64_t quarter = pages > 0 && pageSize > 0 ? static_cast<std::int64_t>(pages) * pageSize / 4 : 0;
    return std::clamp<std::int64_t>(quarter, std::int64_t{64} << 20, std::int64_t{4} << 30);
  }();
  return limit;
}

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

struct Load::State {
  State(Load& self, URLRequest&& request, LoadOptions&& options, std::shared_ptr<LoadClient>&& client)
      : self(self),
        request(std::move(request)),
        options(std::move(options)),
        client(std::move(client)),
        pool(this->options.pool ? this->options.pool : Pool::shared()) {}
  ~State() {
    if (pump) pump->stop();
    if (headerList) curl_slist_free_all(headerList);
    if (easy) curl_easy_cleanup(easy);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Load& self;
  URLRequest request;  // the current one (after redirects); fixed once the load has finished
  LoadOptions options;
  std::shared_ptr<LoadClient> client;
  std::shared_ptr<Pool> pool;
  std::shared_ptr<const std::string> hostKey;
  bool hostKeyStale = true;  // the request's URL changed since hostKey was made

  Phase phase = Phase::Idle;
  bool started = false;
  bool isFile = false;

  // The current transfer.
  CURL* easy = nullptr;
  // What the handle holds besides what every transfer sets anew: the options every load sets
  // alike (`easyConfigured`), and any beyond them (a method, a body, credentials:
  // `easyBeyond`). A handle holding more than the common options, or whose transfer did not
  // run to its end unpaused, is reset before it serves another transfer.
  bool easyConfigured = false;
  bool easyBeyond = false;
  bool easyPaused = false;  // the last curl_easy_pause held a direction
  bool transferOK = false;  // libcurl ended the transfer with CURLE_OK
  curl_slist* headerList = nullptr;
  std::string curlURL;  // the URL as libcurl gets it, when that differs from the request's
  HTTPResponseHead head;
  bool headWaiting = false;  // a complete head not yet taken as the final one
  std::shared_ptr<HTTPURLResponse> response;
  MutableData held;       // body of a redirect or 401 while the client is asked
  bool recvHeld = false;  // libcurl keeps a chunk the load refused
  bool sendHeld = false;  // the body pump had nothing
  bool transferDone = false;
  bool asked = false;  // the redirect or 401 question of this transfer is out
  Error pendingError;

  // Flow control towards the client (any thread).
  std::atomic<std::int64_t> outstanding{0};
  std::atomic<bool> flowHeld{false};
  std::int64_t bodyBytes = 0;

  // Time.
  bool suspended = false;
  bool clockRunning = false;
  Clock::time_point lastActivity{};
  Clock::duration idle{};
  std::optional<Clock::time_point> resourceDeadline;

  // Redirects and challenges. What authentication and server trust keep is made when a
  // load first meets them: most loads never do, and a smaller State is cheaper to make.
  int redirects = 0;
  std::shared_ptr<URLAuthenticationChallenge> challenge;
  struct Authentication {
    std::map<std::string, long> failures;
    std::shared_ptr<URLCredential> credential;
    const char* method = nullptr;
    // The space of the credential that answered a challenge, kept once it passes.
    std::shared_ptr<URLProtectionSpace> space;
  };
  std::unique_ptr<Authentication> auth;
  Authentication& authentication() {
    if (!auth) auth = std::make_unique<Authentication>();
    return *auth;
  }

  // Request body.
  std::shared_ptr<InputStream> bodyStream;
  std::shared_ptr<BodyPump> pump;
  std::int64_t uploadExpected = 0;
  std::int64_t lastSent = 0;

  // Server trust. A chain the client must judge fails the handshake and is kept here; the
  // client's answer approves its leaf, and the next handshake with that leaf passes.
  struct ServerTrust {
    std::vector<std::shared_ptr<sec::Certificate>> chain;
    bool question = false;
    Error failure;
    std::optional<Data> approvedLeaf;
    int questions = 0;
  };
  std::unique_ptr<ServerTrust> trust;
  ServerTrust& serverTrust() {
    if (!trust) trust = std::make_unique<ServerTrust>();
    return *trust;
  }

  // File URLs.
  struct FileReader;
  std::shared_ptr<FileReader> file;

  // Cookies the current head sets, one Set-Cookie field each (the head folds them).
  std::vector<std::string> setCookieLines;

  // The URL cache: an entry being revalidated, a body to deliver from the cache (instead
  // of the transfer's), and the reply being gathered for storing.
  std::shared_ptr<CachedURLResponse> revalidating;
  std::optional<Data> cachedBody;
  bool cacheCandidate = false;
  // The body so far: its first piece as delivered (a body in one piece is kept without a
  // copy), the pieces gathered once there is more than one.
  Data cacheFirst;
  MutableData cacheBody;
  std::size_t cacheLimit = 0;

  // ---- steps (engine held) ----
  void start();
  void startAttempt();
  bool configure();
  void takeHead(bool fromCallback);
  void afterTransfer(int result);
  void askRedirect();
  void askAuthentication(const AuthOffer& offer);
  void askHeldQuestion();
  void askTrust();
  std::shared_ptr<sec::Trust> makeTrust() const;
  bool evaluateTrust(const std::shared_ptr<sec::Trust>& trust) const;
  void askResponse(const std::shared_ptr<URLResponse>& answer, bool fromCallback);
  void proceed();
  void deliverHeld();
  void deliver(Data piece);
  void keepForCache(const Data& piece);
  bool consultCache();
  void serveCached(const std::shared_ptr<CachedURLResponse>& cached);
  void takeCookies();
  std::shared_ptr<HTTPURLResponse> revalidated(const HTTPURLResponse& notModified);
  void finishTransfer(const Error& error);
  void finish(const Error& error);
  void stopTransfer();
  void applyPause();
  void runClock(bool run);
  void touch() { lastActivity = Clock::now(); }
  bool easyReusable() const {
    return easyConfigured && !easyBeyond && transferDone && transferOK && !easyPaused && !recvHeld && !sendHeld;
  }
  Error urlError(long code) const {
    return request.url() ? Error::urlError(code, *request.url()) : Error::urlError(code);
  }

  // ---- libcurl callbacks ----
  static size_t onHeader(char* buffer, size_t size, size_t count, void* userdata);
  static size_t onWrite(char* buffer, size_t size, size_t count, void* userdata);
  static size_t onRead(char* buffer, size_t size, size_t count, void* userdata);
  static int onProgress(void* userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
  static CURLcode onSSLContext(CURL* easy, void* sslContext, void* userdata);
  static int onVerify(X509_STORE_CTX* context, void* userdata);

  // ---- file URLs ----
  void startFile();
  void fileChunk(Data data, bool atEnd, const Error& error);
};

// Reads a file URL's bytes on a queue, a chunk at a time, as flow control allows.
struct Load::State::FileReader : std::enable_shared_from_this<FileReader> {
  std::string path;
  std::weak_ptr<Load> load;
  dispatch::Mutex mutex;
  int fd = -1;  // read by one read at a time (reading)
  bool reading GUARDED_BY(mutex) = false;
  bool stopped GUARDED_BY(mutex) = false;

  ~FileReader() {
    if (fd >= 0) ::close(fd);
  }

  static dispatch::Queue& queue() {
    static auto* q = new dispatch::Queue(dispatch::Queue::concurrent("ns.urlloader.file"));
    return *q;
  }

  void readNext() {
    {
      dispatch::MutexLock lock(mutex);
      if (reading || stopped) return;
      reading = true;
    }
    queue().async([self = shared_from_this()] {
      std::vector<std::uint8_t> buffer(kFileChunk);
      ssize_t n;
      do {
        n = ::read(self->fd, buffer.data(), buffer.size());
      } while (n < 0 && errno == EINTR);
      Error error;
      if (n < 0) error = Error::urlError(URLErrorNoPermissionsToReadFile);
      buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      // The chunk goes to the client as it is: a short one must not keep the whole buffer.
      if (buffer.size() < buffer.capacity() / 2) buffer.shrink_to_fit();
      {
        dispatch::MutexLock lock(self->mutex);
        self->reading = false;
      }
      auto load = self->load.lock();
      if (!load) return;
      Data data(std::move(buffer));
      Loader::shared().post([load, data, atEnd = n == 0, error] { load->state_->fileChunk(data, atEnd, error); });
    });
  }
};

// ---- Load: the public face ----

// One allocation for the load and its state: every request makes a load.
struct Load::Made final : Load {
  Made(URLRequest&& request, LoadOptions&& options, std::shared_ptr<LoadClient>&& client)
      : state(*this, std::move(request), std::move(options), std::move(client)) {
    state_ = &state;
  }
  State state;
};

std::shared_ptr<Load> Load::create(URLRequest request, LoadOptions options, std::shared_ptr<LoadClient> client) {
  return std::make_shared<Made>(std::move(request), std::move(options), std::move(client));
}

Load::~Load() = default;

void Load::start() {
  Loader::shared().post([self = shared_from_this()] { self->state_->start(); });
}

void Load::suspend() {
  Loader::shared().post([self = shared_from_this()] {
    State& s = *self->state_;
    if (s.suspended || s.phase == Phase::Finished) return;
    s.suspended = true;
    s.applyPause();
    s.runClock(false);
  });
}

void Load::resume() {
  Loader::shared().post([self = shared_from_this()] {
    State& s = *self->state_;
    if (!s.suspended || s.phase == Phase::Finished) return;
    s.suspended = false;
    s.applyPause();
    if (s.phase == Phase::Running || s.phase == Phase::Delivering) s.runClock(true);
  });
}

void Load::cancel(Error error) {
  Loader::shared().post([self = shared_from_this(), error = std::move(error)] {
    State& s = *self->state_;
    if (s.phase == Phase::Finished) return;
    s.finish(error);
  });
}

void Load::followRedirect(std::optional<URLRequest> request) {
  Loader::shared().post([self = shared_from_this(), request = std::move(request)]() mutable {
    State& s = *self->state_;
    if (s.phase != Phase::AskingRedirect) return;
    if (!request || !request->url()) {
      // Refused: the redirect itself is the answer.
      s.askResponse(s.response, false);
      return;
    }
    if (++s.redirects > kMaxRedirects) {
      s.finish(s.urlError(URLErrorHTTPTooManyRedirects));
      return;
    }
    const bool keepsBody = request->HTTPBodyStream() != nullptr;
    s.request = std::move(*request);
    s.hostKeyStale = true;
    s.revalidating.reset();
    if (keepsBody) {
      // A stream is read once; the client gives a fresh one.
      s.phase = Phase::AskingBodyStream;
      s.client->loadNeedsNewBodyStream(*self);
      return;
    }
    s.startAttempt();
  });
}

void Load::provideBodyStream(std::shared_ptr<InputStream> stream) {
  Loader::shared().post([self = shared_from_this(), stream = std::move(stream)] {
    State& s = *self->state_;
    if (s.phase != Phase::AskingBodyStream) return;
    if (!stream) {
      s.finish(s.urlError(URLErrorCancelled));
      return;
    }
    s.request.setHTTPBodyStream(stream);
    s.startAttempt();
  });
}

void Load::answerChallenge(ChallengeAnswer answer, std::shared_ptr<URLCredential> credential) {
  Loader::shared().post([self = shared_from_this(), answer, credential = std::move(credential)] {
    State& s = *self->state_;
    if (s.phase != Phase::AskingChallenge || !s.challenge) return;
    auto challenge = std::move(s.challenge);
    if (challenge->protectionSpace()->authenticationMethod() == URLAuthenticationMethodServerTrust) {
      const auto& trust = challenge->protectionSpace()->serverTrust();
      bool accepted = false;
      switch (answer) {
        case ChallengeAnswer::Cancel:
          s.finish(s.urlError(s.options.cancelledChallengeCode));
          return;
        case ChallengeAnswer::UseCredential:
          // A credential for the trust accepts it, whatever the evaluation says.
          accepted = credential && credential->trust() ? true : s.evaluateTrust(trust);
          break;
        default:
          accepted = s.evaluateTrust(trust);
          break;
      }
      if (!accepted) {
        s.finish(s.urlError(URLErrorServerCertificateUntrusted));
        return;
      }
      s.trust->approvedLeaf = s.trust->chain.front()->data();
      s.startAttempt();
      return;
    }
    std::shared_ptr<URLCredential> use;
    switch (answer) {
      case ChallengeAnswer::UseCredential:
        use = credential;
        break;
      case ChallengeAnswer::DefaultHandling:
        if (challenge->previousFailureCount() == 0) use = challenge->proposedCredential();
        break;
      case ChallengeAnswer::Cancel:
        s.finish(s.urlError(s.options.cancelledChallengeCode));
        return;
      case ChallengeAnswer::RejectProtectionSpace:
      case ChallengeAnswer::ContinueWithout:
        break;
    }
    if (!use || !use->user()) {
      // Without credentials the 401 is the response.
      s.askResponse(s.response, false);
      return;
    }
    State::Authentication& auth = s.authentication();
    auth.credential = use;
    auth.space = challenge->protectionSpace();
    auth.method = challenge->protectionSpace()->authenticationMethod().c_str();
    ++auth.failures[challenge->protectionSpace()->host() + "|" + challenge->protectionSpace()->realm().value_or("") +
                    "|" + challenge->protectionSpace()->authenticationMethod()];
    if (s.request.HTTPBodyStream()) {
      s.phase = Phase::AskingBodyStream;
      s.client->loadNeedsNewBodyStream(*self);
      return;
    }
    s.startAttempt();
  });
}

void Load::continueAfterResponse(bool allow) {
  Loader::shared().post([self = shared_from_this(), allow] {
    State& s = *self->state_;
    if (s.phase != Phase::AskingResponse) return;
    if (!allow) {
      s.finish(s.urlError(URLErrorCancelled));
      return;
    }
    s.proceed();
  });
}

// Any thread: the cache is thread-safe, and the offer goes out as the load finishes, after
// which the request no longer changes.
void Load::storeCachedResponse(std::shared_ptr<CachedURLResponse> response) {
  if (response && state_->options.cache) state_->options.cache->storeCachedResponse(response, state_->request);
}

void Load::consumed(std::size_t bytes) {
  State& s = *state_;
  const std::int64_t left =
      s.outstanding.fetch_sub(static_cast<std::int64_t>(bytes)) - static_cast<std::int64_t>(bytes);
  if (left < kLowWater && s.flowHeld.exchange(false)) {
    Loader::shared().post([self = shared_from_this()] {
      State& st = *self->state_;
      if (st.phase != Phase::Delivering) return;
      if (st.isFile) {
        st.file->readNext();
        return;
      }
      st.recvHeld = false;
      st.applyPause();
      st.runClock(true);
    });
  }
}

// ---- Transfer ----

void* Load::easyHandle() { return state_->easy; }
const std::shared_ptr<Pool>& Load::pool() const { return state_->pool; }
const std::string& Load::hostKey() const {
  static const std::string none;
  return state_->hostKey ? *state_->hostKey : none;
}

void Load::transferDidStart() {
  State& s = *state_;
  s.phase = Phase::Running;
  if (s.suspended) s.applyPause();
  s.runClock(true);
}

void Load::transferDidComplete(int result) { state_->afterTransfer(result); }

std::optional<Clock::time_point> Load::deadline() const {
  const State& s = *state_;
  if (s.phase == Phase::Finished) return std::nullopt;
  std::optional<Clock::time_point> when = s.resourceDeadline;
  if (s.clockRunning) {
    const Clock::time_point idle = s.lastActivity + s.idle;
    if (!when || idle < *when) when = idle;
  }
  return when;
}

void Load::deadlineDidPass() {
  State& s = *state_;
  if (s.phase == Phase::Finished) return;
  s.finish(s.urlError(URLErrorTimedOut));
}

// ---- steps ----

void Load::State::start() {
  DCHECK(Loader::shared().isCurrent());
  // A load cancelled before its start ran (both are posted) stays finished.
  if (started || phase == Phase::Finished) return;
  started = true;
  const std::optional<URL>& url = request.url();
  if (!url) {
    finish(Error::urlError(URLErrorBadURL));
    return;
  }
  const double requestTimeout = request.timeoutInterval();
  double idleSeconds = options.idleTimeout;
  if (requestTimeout > 0 && (idleSeconds <= 0 || requestTimeout < idleSeconds)) idleSeconds = requestTimeout;
  idle = dispatch::toDuration(idleSeconds > 0 ? idleSeconds : 1e9);
  if (options.resourceTimeout > 0) resourceDeadline = Clock::now() + dispatch::toDuration(options.resourceTimeout);
  if (url->isFileURL()) {
    startFile();
    return;
  }
  if (KnownHost& known = knownHost(); known.matches(*url)) {
    hostKey = known.key;
  } else {
    const std::optional<std::string> scheme = url->scheme();
    if (!scheme || (!equalsIgnoringASCIICase(*scheme, "http") && !equalsIgnoringASCIICase(*scheme, "https"))) {
      finish(urlError(URLErrorUnsupportedURL));
      return;
    }
    if (const std::optional<std::string> host = url->host(); !host || host->empty()) {
      finish(urlError(URLErrorBadURL));
      return;
    }
    hostKey = makeHostKey(*url);
    if (const std::string_view authority = authorityOf(*url); !authority.empty()) {
      known.authority.assign(authority);
      known.key = hostKey;
    }
  }
  hostKeyStale = false;
  if (consultCache()) return;
  bodyStream = request.HTTPBodyStream();
  startAttempt();
  // A transfer that runs already has given the loader its deadline, the resource's included.
  if (resourceDeadline && !clockRunning && phase != Phase::Finished)
    Loader::shared().deadlineChanged(self.shared_from_this());
}

void Load::State::startAttempt() {
  DCHECK(Loader::shared().isCurrent());
  if (easy) {
    // A redirect or a retry: the same handle, reset unless its transfer kept to the common options.
    if (!transferDone) Loader::shared().stop(self);
    if (!easyReusable()) {
      curl_easy_reset(easy);
      easyConfigured = false;
    }
  } else {
    easy = static_cast<CURL*>(Loader::shared().takeEasyHandle(*pool, easyConfigured));
  }
  easyBeyond = easyPaused = transferOK = false;
  if (pump) {
    pump->stop();
    pump.reset();
  }
  head.reset();
  headWaiting = false;
  response.reset();
  held.clear();
  recvHeld = sendHeld = transferDone = asked = false;
  if (pendingError) pendingError = Error();
  if (trust) {
    trust->question = false;
    trust->failure = Error();
    trust->chain.clear();
  }
  setCookieLines.clear();
  cacheCandidate = false;
  cacheFirst = Data();
  cacheBody.clear();
  bodyBytes = 0;
  lastSent = 0;
  if (!configure()) return;
  if (hostKeyStale) {
    // A redirect's, after the previous transfer stopped: the loader finds its host slot by
    // the old key.
    hostKey = hostKeyFor(*request.url());
    hostKeyStale = false;
  }
  phase = Phase::Waiting;
  runClock(false);
  Loader::shared().start(self.shared_from_this());
}

bool Load::State::configure() {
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
  auto field = [&](std::string_view name) -> const std::string* {
    if (const std::string* value = own.find(name)) return value;
    return additional.find(name);
  };
  std::string line;
  auto send = [&](std::string_view name, std::string_view value) {
    // A field with an empty value would be dropped by libcurl's "Name:" form.
    line.assign(name);
    if (value.empty())
      line += ';';
    else
      line.append(": ").append(value);
    headerList = curl_slist_append(headerList, line.c_str());
  };
  for (const auto& [name, value] : own) send(name, value);
  for (const auto& [name, value] : additional)
    if (!own.contains(name)) send(name, value);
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

void Load::State::runClock(bool run) {
  if (run == clockRunning) return;
  clockRunning = run;
  if (run) {
    touch();
    Loader::shared().deadlineChanged(self.shared_from_this());
  }
}

void Load::State::applyPause() {
  if (!easy || phase == Phase::Waiting || phase == Phase::Idle || phase == Phase::Finished) return;
  int mask = CURLPAUSE_CONT;
  if (suspended || recvHeld || flowHeld.load()) mask |= CURLPAUSE_RECV;
  if (suspended || sendHeld) mask |= CURLPAUSE_SEND;
  easyPaused = mask != CURLPAUSE_CONT;
  curl_easy_pause(easy, mask);
}

void Load::State::stopTransfer() {
  if (pump) pump->stop();
  // A transfer libcurl has ended is out of the loader's hands already.
  if (easy && !transferDone &&
      (phase == Phase::Waiting || phase == Phase::Running || phase == Phase::Delivering ||
       phase == Phase::AskingResponse || phase == Phase::AskingRedirect || phase == Phase::AskingChallenge ||
       phase == Phase::AskingBodyStream))
    Loader::shared().stop(self);
  if (file) {
    dispatch::MutexLock lock(file->mutex);
    file->stopped = true;
  }
}

void Load::State::finish(const Error& error) {
  DCHECK(Loader::shared().isCurrent());
  if (phase == Phase::Finished) return;
  stopTransfer();
  phase = Phase::Finished;
  if (easy) {
    Loader::shared().giveBackEasyHandle(*pool, easy, easyReusable());
    easy = nullptr;
  }
  if (headerList) {
    curl_slist_free_all(headerList);
    headerList = nullptr;
  }
  clockRunning = false;
  std::shared_ptr<LoadClient> c = std::move(client);
  if (c) c->loadDidFinish(self, error);
}

// The head libcurl gave last is the final one once body bytes arrive or the transfer ends
// (libcurl's own authentication rounds pass heads that are neither).
void Load::State::takeHead(bool fromCallback) {
  headWaiting = false;
  response = std::make_shared<HTTPURLResponse>(*request.url(), head.statusCode(), head.version(), head.takeFields());
  const long status = response->statusCode();
  takeCookies();
  if (auth && auth->credential && auth->space && status != 401 && status != 407) {
    if (options.credentials) options.credentials->setCredential(auth->credential, *auth->space);
    auth->space.reset();
  }
  if (revalidating && status == 304) {
    response = revalidated(*response);
    askResponse(response, false);
    return;
  }
  if (isRedirect(status) && response->valueForHTTPHeaderField("Location")) {
    phase = Phase::AskingRedirect;  // the body is held until the transfer ends
    return;
  }
  if (status == 401 || status == 407) {
    if (auto offer = response->valueForHTTPHeaderField(status == 401 ? "WWW-Authenticate" : "Proxy-Authenticate")) {
      if (parseAuthenticate(*offer).method) {
        phase = Phase::AskingChallenge;
        return;
      }
    }
  }
  if (options.cache && URLCache::mayStore(request, *response)) {
    cacheCandidate = true;
    cacheLimit = std::max(options.cache->memoryCapacity(), options.cache->diskCapacity()) / 20;
  }
  askResponse(response, fromCallback);
}

// fromCallback: inside libcurl's write callback, which goes on delivering the body itself.
void Load::State::askResponse(const std::shared_ptr<URLResponse>& answer, bool fromCallback) {
  if (options.clientDecidesResponse) {
    phase = Phase::AskingResponse;
    runClock(false);
    client->loadDidReceiveResponse(self, answer);
    return;
  }
  client->loadDidReceiveResponse(self, answer);
  if (fromCallback) {
    phase = Phase::Delivering;
    return;
  }
  proceed();
}

// The response is accepted: the body goes to the client.
void Load::State::proceed() {
  phase = Phase::Delivering;
  deliverHeld();
  if (phase == Phase::Finished) return;
  if (cachedBody) {
    Data body = std::move(*cachedBody);
    cachedBody.reset();
    if (!body.empty()) deliver(std::move(body));
    finish(Error());
    return;
  }
  if (isFile) {
    file->readNext();
    return;
  }
  if (transferDone) {
    finishTransfer(pendingError);
    return;
  }
  recvHeld = false;
  applyPause();
  runClock(true);
}

void Load::State::afterTransfer(int result) {
  DCHECK(Loader::shared().isCurrent());
  if (phase == Phase::Finished) return;
  transferDone = true;
  transferOK = result == CURLE_OK;
  if (trust && trust->question) {
    askTrust();
    return;
  }
  if (trust && trust->failure) {
    finish(trust->failure);
    return;
  }
  if (pendingError) {
    finish(pendingError);
    return;
  }
  if (result != CURLE_OK) {
    long os = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os);
    finish(urlError(urlErrorCodeForCurlCode(result, static_cast<int>(os))));
    return;
  }
  if (headWaiting) takeHead(false);
  if (phase == Phase::Finished) return;
  if (!response) {
    finish(urlError(URLErrorBadServerResponse));
    return;
  }
  runClock(false);
  switch (phase) {
    case Phase::AskingRedirect:
    case Phase::AskingChallenge:
      askHeldQuestion();
      break;
    case Phase::Delivering:
      finishTransfer(Error());
      break;
    default:
      break;  // AskingResponse: finishes once the client answers
  }
}

void Load::State::askHeldQuestion() {
  if (asked) return;
  asked = true;
  if (phase == Phase::AskingRedirect) {
    askRedirect();
    return;
  }
  const long status = response->statusCode();
  askAuthentication(parseAuthenticate(
      response->valueForHTTPHeaderField(status == 401 ? "WWW-Authenticate" : "Proxy-Authenticate").value_or("")));
}

std::shared_ptr<sec::Trust> Load::State::makeTrust() const {
  return sec::Trust::create(trust->chain, {sec::Policy::createSSL(true, request.url()->host())});
}

// The system's judgement: the chain leads to one of the system's anchors and names the host.
bool Load::State::evaluateTrust(const std::shared_ptr<sec::Trust>& trust) const {
  sec::SecTrustResultType result = sec::kSecTrustResultInvalid;
  return trust && trust->evaluate(&result) == sec::errSecSuccess &&
         (result == sec::kSecTrustResultUnspecified || result == sec::kSecTrustResultProceed);
}

void Load::State::askTrust() {
  if (++trust->questions > kMaxTrustQuestions) {
    finish(urlError(URLErrorServerCertificateUntrusted));
    return;
  }
  const URL& url = *request.url();
  auto space =
      std::make_shared<URLProtectionSpace>(url.host().value_or(""), url.port().value_or(443), URLProtectionSpaceHTTPS,
                                           std::nullopt, URLAuthenticationMethodServerTrust, makeTrust());
  challenge = std::make_shared<URLAuthenticationChallenge>(space, nullptr, 0, nullptr, Error(),
                                                           std::make_shared<ChallengeSender>(self.shared_from_this()));
  phase = Phase::AskingChallenge;
  runClock(false);
  client->loadDidReceiveChallenge(self, challenge);
}

CURLcode Load::State::onSSLContext(CURL*, void* sslContext, void* userdata) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), &State::onVerify, userdata);
  return CURLE_OK;
}

int Load::State::onVerify(X509_STORE_CTX* context, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  std::vector<std::shared_ptr<sec::Certificate>> chain = sec::openssl::peerChain(context);
  if (chain.empty() || !chain.front()) {
    X509_STORE_CTX_set_error(context, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  ServerTrust& trust = s->serverTrust();
  if (trust.approvedLeaf && chain.front()->data() == *trust.approvedLeaf) return 1;
  trust.chain = std::move(chain);
  if (s->options.clientDecidesTrust) {
    // The handshake stops here; the client is asked once the transfer has ended, and a
    // new connection carries on with its answer. Nothing of the request has been sent.
    trust.question = true;
    X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  if (s->evaluateTrust(s->makeTrust())) return 1;
  trust.failure = s->urlError(URLErrorServerCertificateUntrusted);
  X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

void Load::State::askRedirect() {
  const URL& current = *request.url();
  const std::string location = response->valueForHTTPHeaderField("Location").value_or("");
  std::optional<URL> target = URL::URLWithString(location, current);
  if (!target) {
    // A Location that does not parse leaves the redirect response as the answer (asked
    // from the loader's turn: this may run inside libcurl's write callback).
    phase = Phase::AskingResponse;
    Loader::shared().post([load = self.shared_from_this()] {
      State& s = *load->state_;
      if (s.phase == Phase::AskingResponse && s.client) s.askResponse(s.response, false);
    });
    return;
  }
  URLRequest next = request;
  next.setURL(target->absoluteURL());
  const long status = response->statusCode();
  const std::string& method = request.HTTPMethod();
  if (status == 303 ? method != "HEAD" : ((status == 301 || status == 302) && method == "POST")) {
    next.setHTTPMethod("GET");
    next.setHTTPBody(std::nullopt);
    next.setHTTPBodyStream(nullptr);
    HTTPHeaderFields fields = next.allHTTPHeaderFields();
    fields.remove("Content-Type");
    fields.remove("Content-Length");
    next.setAllHTTPHeaderFields(std::move(fields));
  }
  if (!options.clientDecidesRedirects) {
    phase = Phase::AskingRedirect;
    self.followRedirect(std::move(next));
    return;
  }
  client->loadWillRedirect(self, response, next);
}

void Load::State::askAuthentication(const AuthOffer& offer) {
  const URL& url = *request.url();
  const std::string scheme = lowercaseASCII(url.scheme().value_or("http"));
  auto space = std::make_shared<URLProtectionSpace>(url.host().value_or(""), url.port().value_or(defaultPort(scheme)),
                                                    scheme, offer.realm, offer.method);
  Authentication& auth = authentication();
  const long failures = auth.failures[space->host() + "|" + space->realm().value_or("") + "|" + offer.method];
  std::shared_ptr<URLCredential> proposed;
  if (failures == 0 && url.user())
    proposed =
        URLCredential::credentialWithUser(*url.user(), url.password().value_or(""), URLCredentialPersistence::None);
  else if (failures == 0 && options.credentials)
    proposed = options.credentials->defaultCredentialForProtectionSpace(*space);
  else if (failures > 0)
    proposed = auth.credential;
  challenge = std::make_shared<URLAuthenticationChallenge>(space, proposed, failures, response, Error(),
                                                           std::make_shared<ChallengeSender>(self.shared_from_this()));
  phase = Phase::AskingChallenge;
  client->loadDidReceiveChallenge(self, challenge);
}

void Load::State::deliverHeld() {
  if (held.empty()) return;
  Data bytes = held.copy();  // exactly its size: the held buffer grew in steps
  held = MutableData();
  deliver(std::move(bytes));
}

// The pieces are handed on as they are, without copying.
void Load::State::deliver(Data piece) {
  bodyBytes += static_cast<std::int64_t>(piece.size());
  if (options.maxBodyLength >= 0 && bodyBytes > options.maxBodyLength) {
    finish(urlError(URLErrorDataLengthExceedsMaximum));
    return;
  }
  outstanding += static_cast<std::int64_t>(piece.size());
  keepForCache(piece);
  client->loadDidReceiveData(self, std::move(piece));
}

void Load::State::keepForCache(const Data& piece) {
  if (!cacheCandidate) return;
  if (cacheFirst.size() + cacheBody.size() + piece.size() > cacheLimit) {
    cacheCandidate = false;
    cacheFirst = Data();
    cacheBody = MutableData();
    return;
  }
  if (cacheFirst.empty() && cacheBody.empty()) {
    cacheFirst = piece;  // shares the client's bytes
    return;
  }
  if (!cacheFirst.empty()) {
    cacheBody.append(cacheFirst);
    cacheFirst = Data();
  }
  cacheBody.append(piece);
}

// ---- libcurl callbacks ----

size_t Load::State::onHeader(char* buffer, size_t size, size_t count, void* userdata) {
  auto* s = static_cast<State*>(userdata);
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
        Data piece(buffer, n);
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
  if (s->phase == Phase::Finished) return 1;
  if (ulnow > s->lastSent) {
    s->touch();
    const std::int64_t sent = ulnow - s->lastSent;
    s->lastSent = ulnow;
    s->client->loadDidSendBodyData(s->self, sent, ulnow, s->uploadExpected);
  }
  return 0;
}

// ---- cookies and the URL cache ----

void Load::State::takeCookies() {
  if (!options.cookies || !options.shouldSetCookies || setCookieLines.empty()) return;
  const URL& url = *request.url();
  std::vector<std::shared_ptr<HTTPCookie>> cookies;
  for (const std::string& line : setCookieLines)
    if (auto cookie = HTTPCookie::cookieFromSetCookie(line, url)) cookies.push_back(std::move(cookie));
  setCookieLines.clear();
  options.cookies->setCookies(cookies, url, request.mainDocumentURL(),
                              options.cookieAcceptPolicy.value_or(options.cookies->cookieAcceptPolicy()));
}

// Engine held, before the first attempt: answers from the cache when the policy lets it
// (true), or prepares a revalidation.
bool Load::State::consultCache() {
  URLRequestCachePolicy policy = request.cachePolicy();
  if (policy == URLRequestCachePolicy::UseProtocolCachePolicy) policy = options.defaultCachePolicy;
  if (std::string_view(request.HTTPMethod()) != "GET") return false;
  std::shared_ptr<CachedURLResponse> cached;
  Date storedAt;
  if (options.cache && policy != URLRequestCachePolicy::ReloadIgnoringLocalCacheData &&
      policy != URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData)
    cached = options.cache->cachedResponseForRequest(request, &storedAt);
  switch (policy) {
    case URLRequestCachePolicy::ReturnCacheDataElseLoad:
    case URLRequestCachePolicy::ReturnCacheDataDontLoad:
      if (cached) {
        serveCached(cached);
        return true;
      }
      if (policy == URLRequestCachePolicy::ReturnCacheDataDontLoad) {
        finish(urlError(URLErrorResourceUnavailable));
        return true;
      }
      return false;
    case URLRequestCachePolicy::UseProtocolCachePolicy:
      if (cached && URLCache::isFresh(*cached, storedAt, request)) {
        serveCached(cached);
        return true;
      }
      [[fallthrough]];
    case URLRequestCachePolicy::ReloadRevalidatingCacheData:
      // A request with conditions of its own validates its own copy: its 304 is its answer.
      if (cached && URLCache::hasValidator(*cached) && !request.valueForHTTPHeaderField("If-None-Match") &&
          !request.valueForHTTPHeaderField("If-Modified-Since"))
        revalidating = cached;
      return false;
    default:
      return false;
  }
}

void Load::State::serveCached(const std::shared_ptr<CachedURLResponse>& cached) {
  cachedBody = cached->data();
  askResponse(cached->response(), false);
}

// The cached reply, with the fields the 304 updates; the entry is stored again with them.
std::shared_ptr<HTTPURLResponse> Load::State::revalidated(const HTTPURLResponse& notModified) {
  const auto& cached = static_cast<const HTTPURLResponse&>(*revalidating->response());
  HTTPHeaderFields fields = cached.allHeaderFields();
  for (const auto& [name, value] : notModified.allHeaderFields())
    if (!equalsIgnoringASCIICase(name, "Content-Length") && !equalsIgnoringASCIICase(name, "Transfer-Encoding") &&
        !equalsIgnoringASCIICase(name, "Content-Encoding"))
      fields.set(name, value);
  auto merged =
      std::make_shared<HTTPURLResponse>(cached.url(), cached.statusCode(), cached.HTTPVersion(), std::move(fields));
  cachedBody = revalidating->data();
  if (options.cache)
    options.cache->storeCachedResponse(
        std::make_shared<CachedURLResponse>(merged, revalidating->data(), revalidating->userInfo(),
                                            revalidating->storagePolicy()),
        request);
  revalidating.reset();
  return merged;
}

// The transfer ended and its body is delivered: a reply that may be stored is offered to
// the client first.
void Load::State::finishTransfer(const Error& error) {
  if (!error && cacheCandidate && response && client) {
    cacheCandidate = false;
    Data body = cacheBody.empty() ? std::move(cacheFirst) : Data(std::move(cacheBody));
    cacheFirst = Data();
    cacheBody = MutableData();
    auto proposed = std::make_shared<CachedURLResponse>(response, std::move(body));
    client->loadWillCacheResponse(self, proposed);
  }
  finish(error);
}

// ---- file URLs ----

void Load::State::startFile() {
  isFile = true;
  const URL& url = *request.url();
  const std::optional<std::string> path = url.path();
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0) {
    finish(urlError(URLErrorFileDoesNotExist));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    finish(urlError(URLErrorFileIsDirectory));
    return;
  }
  file = std::make_shared<FileReader>();
  file->path = *path;
  file->load = self.shared_from_this();
  file->fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) {
    finish(urlError(errno == EACCES ? URLErrorNoPermissionsToReadFile : URLErrorFileDoesNotExist));
    return;
  }
  auto plain = std::make_shared<URLResponse>(
      url, MIMETypeForFilenameExtension(url.pathExtension()).value_or("application/octet-stream"),
      static_cast<std::int64_t>(st.st_size), std::nullopt);
  askResponse(plain, false);
}

void Load::State::fileChunk(Data data, bool atEnd, const Error& error) {
  if (phase != Phase::Delivering) return;
  if (error) {
    finish(error);
    return;
  }
  if (atEnd) {
    finish(Error());
    return;
  }
  deliver(std::move(data));
  if (phase != Phase::Delivering) return;
  if (outstanding.load() >= kHighWater) {
    flowHeld = true;
    return;
  }
  file->readNext();
}

}  // namespace ns::loading
