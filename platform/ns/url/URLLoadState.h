#pragma once

// What the files of a URL load share: the load's state and the helpers its steps use. Private
// to ns_url: URLLoad.cpp runs the steps, URLLoadTransfer.cpp sets libcurl up and takes its
// callbacks, URLLoadTrust.cpp judges servers, URLLoadCache.cpp keeps cookies and the URL
// cache, URLLoadFile.cpp reads file URLs.
//
// Invariants:
//  - Everything in State but `self`, `options`, `outstanding` and `flowHeld` is
//    touched with the engine held only (see URLLoader.h), which `engine` checks; the public
//    functions post their work to the engine. The file reader's own fields are guarded by
//    its mutex.
//  - Inside libcurl's callbacks the load never removes its handle or finishes: it records
//    `pendingError` and makes libcurl end the transfer (a short write or read), and
//    transferDidComplete() finishes with that error.
//  - `phase` says what the load waits for. The asking phases (Asking*) have a question out
//    to the client; its answer is taken only in that phase, so a late or second answer
//    changes nothing. The idle clock runs only in Running and Delivering, while not
//    suspended and not held for the client.
//  - After finish() the load makes no client call and holds no client.

#include <curl/curl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/Check.h"
#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "dispatch/ThreadAnnotations.h"
#include "ns/url/HTTPResponseHead.h"
#include "ns/url/URLLoad.h"
#include "ns/url/URLLoader.h"

namespace sec {
class Trust;
class Certificate;
}  // namespace sec

namespace ns::loading {

constexpr std::int64_t kHighWater = 8 << 20;  // undelivered body bytes before reading waits
constexpr std::int64_t kLowWater = 2 << 20;
constexpr std::size_t kHeldBodyLimit = 1 << 20;  // body of a redirect or 401 kept while asking
constexpr int kMaxRedirects = 16;
// Header fields that carry a caller's credentials: they never follow a redirect to another
// origin.
constexpr const char* kCallerCredentialFields[] = {"Authorization", "Cookie", "Proxy-Authorization"};
inline bool isCallerCredentialField(std::string_view name) {
  for (const char* field : kCallerCredentialFields)
    if (equalsIgnoringASCIICase(name, field)) return true;
  return false;
}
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

inline bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The first challenge of a WWW-Authenticate value that we can answer: its method and realm.
struct AuthOffer {
  const char* method = nullptr;
  std::optional<std::string> realm;
};

// Blocks that body pieces are copied into, out of libcurl's buffer, and that come back here
// when the client lets go of a piece. Without them a download faults in fresh heap for every
// piece: the allocator returns the freed top of the heap to the kernel between pieces, and on
// a virtual machine the faults cost several times the copy. A load keeps at most as many
// blocks as its undelivered bytes may fill; blocks let go after the load ends are freed.
class PieceBlocks : public std::enable_shared_from_this<PieceBlocks> {
public:
  // libcurl hands a body over in pieces of at most this, whatever its receive buffer.
  static constexpr std::size_t kBlockSize = CURL_MAX_WRITE_SIZE;
  // Smaller pieces are copied to their own size: a client that keeps a piece (a completion
  // handler's one-piece body, the cache's first piece) keeps at most twice its bytes.
  static constexpr std::size_t kSmallest = kBlockSize / 2;

  // Any thread; the bytes are copied.
  Data copy(const void* bytes, std::size_t length);

private:
  struct Giver;
  std::unique_ptr<std::uint8_t[]> take();
  void give(std::uint8_t* block);

  dispatch::Mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_ GUARDED_BY(mutex_);
};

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

// "The engine is held" as a capability of the analysis, for the fields and steps of a load's
// state. The engine is a lock of the loader's, not a queue, so a queue checker cannot stand
// for it. Where the engine's holder enters a load (work posted to the engine, the Transfer
// members, libcurl's callbacks) the entry checks it, at run time in debug and sanitizer
// builds; from there on the analysis treats it as held.
class CAPABILITY("engine") EngineChecker {
public:
  void check() const ASSERT_CAPABILITY(this) { DCHECK(Loader::shared().isCurrent()); }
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

struct Load::State {
  State(Load& self, URLRequest&& request, LoadOptions&& options, std::shared_ptr<LoadClient>&& client)
      : self(self),
        request(std::move(request)),
        options(std::move(options)),
        client(std::move(client)),
        pool(poolFor(this->request)) {}
  ~State() {
    if (pump) pump->stop();
    if (headerList) curl_slist_free_all(headerList);
    if (easy) curl_easy_cleanup(easy);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Load& self;
  [[no_unique_address]] EngineChecker engine;
  URLRequest request GUARDED_BY(engine);  // the current one (after redirects); fixed once the load has finished
  LoadOptions options;
  std::shared_ptr<LoadClient> client GUARDED_BY(engine);
  std::shared_ptr<Pool> pool GUARDED_BY(engine);  // changes with a redirect to the other scheme
  std::shared_ptr<const std::string> hostKey GUARDED_BY(engine);
  bool hostKeyStale GUARDED_BY(engine) = true;  // the request's URL changed since hostKey was made
  // A redirect led to another origin: the session's credential fields are no longer sent.
  bool crossedOrigin GUARDED_BY(engine) = false;

  Phase phase GUARDED_BY(engine) = Phase::Idle;
  bool started GUARDED_BY(engine) = false;
  bool isFile GUARDED_BY(engine) = false;

  // The current transfer.
  CURL* easy GUARDED_BY(engine) = nullptr;
  // What the handle holds besides what every transfer sets anew: the options every load sets
  // alike (`easyConfigured`), and any beyond them (a method, a body, credentials:
  // `easyBeyond`). A handle holding more than the common options, or whose transfer did not
  // run to its end unpaused, is reset before it serves another transfer.
  bool easyConfigured GUARDED_BY(engine) = false;
  bool easyBeyond GUARDED_BY(engine) = false;
  bool easyPaused GUARDED_BY(engine) = false;  // the last curl_easy_pause held a direction
  bool transferOK GUARDED_BY(engine) = false;  // libcurl ended the transfer with CURLE_OK
  curl_slist* headerList GUARDED_BY(engine) = nullptr;
  std::string curlURL GUARDED_BY(engine);  // the URL as libcurl gets it, when that differs from the request's
  HTTPResponseHead head GUARDED_BY(engine);
  bool headWaiting GUARDED_BY(engine) = false;  // a complete head not yet taken as the final one
  std::shared_ptr<HTTPURLResponse> response GUARDED_BY(engine);
  MutableData held GUARDED_BY(engine);       // body of a redirect or 401 while the client is asked
  bool recvHeld GUARDED_BY(engine) = false;  // libcurl keeps a chunk the load refused
  bool sendHeld GUARDED_BY(engine) = false;  // the body pump had nothing
  bool transferDone GUARDED_BY(engine) = false;
  bool asked GUARDED_BY(engine) = false;  // the redirect or 401 question of this transfer is out
  Error pendingError GUARDED_BY(engine);

  // Flow control towards the client (any thread).
  std::atomic<std::int64_t> outstanding{0};
  std::atomic<bool> flowHeld{false};
  std::int64_t bodyBytes = 0;

  // Time.
  bool suspended GUARDED_BY(engine) = false;
  bool clockRunning GUARDED_BY(engine) = false;
  Clock::time_point lastActivity GUARDED_BY(engine){};
  Clock::duration idle GUARDED_BY(engine){};
  std::optional<Clock::time_point> resourceDeadline GUARDED_BY(engine);

  // Redirects and challenges. What authentication and server trust keep is made when a
  // load first meets them: most loads never do, and a smaller State is cheaper to make.
  int redirects GUARDED_BY(engine) = 0;
  std::shared_ptr<URLAuthenticationChallenge> challenge GUARDED_BY(engine);
  struct Authentication {
    std::map<std::string, long> failures;
    std::shared_ptr<URLCredential> credential;
    const char* method = nullptr;
    // The space of the credential that answered a challenge, kept once it passes.
    std::shared_ptr<URLProtectionSpace> space;
  };
  std::unique_ptr<Authentication> auth GUARDED_BY(engine);
  Authentication& authentication() REQUIRES(engine) {
    if (!auth) auth = std::make_unique<Authentication>();
    return *auth;
  }

  // Request body.
  std::shared_ptr<InputStream> bodyStream GUARDED_BY(engine);
  std::shared_ptr<BodyPump> pump GUARDED_BY(engine);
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
  std::unique_ptr<ServerTrust> trust GUARDED_BY(engine);
  ServerTrust& serverTrust() REQUIRES(engine) {
    if (!trust) trust = std::make_unique<ServerTrust>();
    return *trust;
  }

  // File URLs.
  struct FileReader;
  std::shared_ptr<FileReader> file GUARDED_BY(engine);

  // Cookies the current head sets, one Set-Cookie field each (the head folds them).
  std::vector<std::string> setCookieLines GUARDED_BY(engine);

  // The URL cache: an entry being revalidated, a body to deliver from the cache (instead
  // of the transfer's), and the reply being gathered for storing.
  std::shared_ptr<CachedURLResponse> revalidating GUARDED_BY(engine);
  std::optional<Data> cachedBody GUARDED_BY(engine);
  bool cacheCandidate GUARDED_BY(engine) = false;
  // The body so far: its first piece as delivered (a body in one piece is kept without a
  // copy), the pieces gathered once there is more than one.
  Data cacheFirst GUARDED_BY(engine);
  MutableData cacheBody GUARDED_BY(engine);
  std::size_t cacheLimit GUARDED_BY(engine) = 0;

  std::shared_ptr<PieceBlocks> pieceBlocks GUARDED_BY(engine);  // made at the first large piece

  // ---- steps (engine held) ----
  void start() REQUIRES(engine);
  void startAttempt() REQUIRES(engine);
  bool configure() REQUIRES(engine);
  void takeHead(bool fromCallback) REQUIRES(engine);
  void afterTransfer(int result) REQUIRES(engine);
  void askRedirect() REQUIRES(engine);
  void askAuthentication(const AuthOffer& offer) REQUIRES(engine);
  void askHeldQuestion() REQUIRES(engine);
  void askTrust() REQUIRES(engine);
  std::shared_ptr<sec::Trust> makeTrust() const REQUIRES(engine);
  bool evaluateTrust(const std::shared_ptr<sec::Trust>& trust) const REQUIRES(engine);
  void askResponse(const std::shared_ptr<URLResponse>& answer, bool fromCallback) REQUIRES(engine);
  void proceed() REQUIRES(engine);
  void deliverHeld() REQUIRES(engine);
  void deliver(Data piece) REQUIRES(engine);
  void keepForCache(const Data& piece) REQUIRES(engine);
  bool consultCache() REQUIRES(engine);
  void serveCached(const std::shared_ptr<CachedURLResponse>& cached) REQUIRES(engine);
  void takeCookies() REQUIRES(engine);
  std::shared_ptr<HTTPURLResponse> revalidated(const HTTPURLResponse& notModified) REQUIRES(engine);
  void finishTransfer(const Error& error) REQUIRES(engine);
  void finish(const Error& error) REQUIRES(engine);
  void stopTransfer() REQUIRES(engine);
  void applyPause() REQUIRES(engine);
  void runClock(bool run) REQUIRES(engine);
  void touch() REQUIRES(engine) { lastActivity = Clock::now(); }
  const std::shared_ptr<Pool>& poolFor(const URLRequest& r) const REQUIRES(engine) {
    if (options.securePool && r.url()) {
      const std::optional<std::string> scheme = r.url()->scheme();
      if (scheme && ::strcasecmp(scheme->c_str(), "https") == 0) return options.securePool;
    }
    return options.pool ? options.pool : Pool::shared();
  }
  bool easyReusable() const REQUIRES(engine) {
    return easyConfigured && !easyBeyond && transferDone && transferOK && !easyPaused && !recvHeld && !sendHeld;
  }
  Error urlError(long code) const REQUIRES(engine) {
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
  void startFile() REQUIRES(engine);
  void fileChunk(Data data, bool atEnd, const Error& error) REQUIRES(engine);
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
      Loader::shared().post([load, data, atEnd = n == 0, error] {
        load->state_->engine.check();
        load->state_->fileChunk(data, atEnd, error);
      });
    });
  }
};

}  // namespace ns::loading
