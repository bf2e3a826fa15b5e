#include "ns/url/URLLoad.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "dispatch/Check.h"
#include "ns/url/URLCache.h"
#include "ns/url/URLCredentialStorage.h"
#include "ns/url/URLLoadState.h"
#include "sec/Trust.h"

namespace ns::loading {

namespace {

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
  Loader::shared().post([self = shared_from_this()] {
    self->state_->engine.check();
    self->state_->start();
  });
}

void Load::suspend() {
  Loader::shared().post([self = shared_from_this()] {
    State& s = *self->state_;
    s.engine.check();
    if (s.suspended || s.phase == Phase::Finished) return;
    s.suspended = true;
    s.applyPause();
    s.runClock(false);
  });
}

void Load::resume() {
  Loader::shared().post([self = shared_from_this()] {
    State& s = *self->state_;
    s.engine.check();
    if (!s.suspended || s.phase == Phase::Finished) return;
    s.suspended = false;
    s.applyPause();
    if (s.phase == Phase::Running || s.phase == Phase::Delivering) s.runClock(true);
  });
}

void Load::cancel(Error error) {
  Loader::shared().post([self = shared_from_this(), error = std::move(error)] {
    State& s = *self->state_;
    s.engine.check();
    if (s.phase == Phase::Finished) return;
    s.finish(error);
  });
}

void Load::followRedirect(std::optional<URLRequest> request) {
  Loader::shared().post([self = shared_from_this(), request = std::move(request)]() mutable {
    State& s = *self->state_;
    s.engine.check();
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
    if (!isSameOrigin(*s.request.url(), *request->url())) {
      // What answered this origin's challenges, and the session's own credential fields,
      // stay behind.
      s.crossedOrigin = true;
      s.auth.reset();
    }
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
    s.engine.check();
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
    s.engine.check();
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
    s.engine.check();
    if (s.phase != Phase::AskingResponse) return;
    if (!allow) {
      s.finish(s.urlError(URLErrorCancelled));
      return;
    }
    s.proceed();
  });
}

// Any thread: the cache is thread-safe, and the offer goes out as the load finishes, after
// which the request no longer changes (so it is read here without the engine).
void Load::storeCachedResponse(std::shared_ptr<CachedURLResponse> response) NO_THREAD_SAFETY_ANALYSIS {
  if (response && state_->options.cache) state_->options.cache->storeCachedResponse(response, state_->request);
}

void Load::consumed(std::size_t bytes) {
  State& s = *state_;
  const std::int64_t left =
      s.outstanding.fetch_sub(static_cast<std::int64_t>(bytes)) - static_cast<std::int64_t>(bytes);
  if (left < kLowWater && s.flowHeld.exchange(false)) {
    Loader::shared().post([self = shared_from_this()] {
      State& st = *self->state_;
      st.engine.check();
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

void* Load::easyHandle() {
  state_->engine.check();
  return state_->easy;
}
const std::shared_ptr<Pool>& Load::pool() const {
  state_->engine.check();
  return state_->pool;
}
const std::string& Load::hostKey() const {
  state_->engine.check();
  static const std::string none;
  return state_->hostKey ? *state_->hostKey : none;
}

void Load::transferDidStart() {
  State& s = *state_;
  s.engine.check();
  s.phase = Phase::Running;
  if (s.suspended) s.applyPause();
  s.runClock(true);
}

void Load::transferDidComplete(int result) {
  state_->engine.check();
  state_->afterTransfer(result);
}

std::optional<Clock::time_point> Load::deadline() const {
  const State& s = *state_;
  s.engine.check();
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
  s.engine.check();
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
    if (std::shared_ptr<Pool> next = poolFor(request); next != pool) {
      // A redirect to the other scheme, whose connections are kept apart: the handle goes
      // back to the pool that lent it.
      Loader::shared().giveBackEasyHandle(*pool, easy, easyReusable());
      pool = std::move(next);
      easy = static_cast<CURL*>(Loader::shared().takeEasyHandle(*pool, easyConfigured));
    } else if (!easyReusable()) {
      Loader::shared().resetEasyHandle(*pool, easy);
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

void Load::State::runClock(bool run) {
  DCHECK(Loader::shared().isCurrent());
  // (A finished load's clock stays stopped: letting reading go on may have ended it.)
  if (run == clockRunning || (run && phase == Phase::Finished)) return;
  clockRunning = run;
  if (run) {
    touch();
    Loader::shared().deadlineChanged(self.shared_from_this());
  }
}

void Load::State::applyPause() {
  DCHECK(Loader::shared().isCurrent());
  if (!easy || phase == Phase::Waiting || phase == Phase::Idle || phase == Phase::Finished) return;
  int mask = CURLPAUSE_CONT;
  if (suspended || recvHeld || flowHeld.load()) mask |= CURLPAUSE_RECV;
  if (suspended || sendHeld) mask |= CURLPAUSE_SEND;
  easyPaused = mask != CURLPAUSE_CONT;
  const CURLcode result = curl_easy_pause(easy, mask);
  // Letting receiving go on hands libcurl's held bytes to the write callback at once; when
  // the callback ends the transfer there (a body past its limit), the call fails and
  // libcurl reports no end for the transfer, which would then wait for ever. It ends here
  // instead, with the callback's error.
  if (result != CURLE_OK && pendingError && !(mask & CURLPAUSE_RECV) && phase != Phase::Finished) finish(pendingError);
}

void Load::State::stopTransfer() {
  DCHECK(Loader::shared().isCurrent());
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
  pieceBlocks.reset();  // pieces still held are freed when let go
  std::shared_ptr<LoadClient> c = std::move(client);
  if (c) c->loadDidFinish(self, error);
}

// The head libcurl gave last is the final one once body bytes arrive or the transfer ends
// (libcurl's own authentication rounds pass heads that are neither).
void Load::State::takeHead(bool fromCallback) {
  DCHECK(Loader::shared().isCurrent());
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
  DCHECK(Loader::shared().isCurrent());
  if (options.clientDecidesResponse && client->loadAnswersResponse(self)) {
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
  DCHECK(Loader::shared().isCurrent());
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
  DCHECK(Loader::shared().isCurrent());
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

void Load::State::askRedirect() {
  DCHECK(Loader::shared().isCurrent());
  const URL& current = *request.url();
  const std::string location = response->valueForHTTPHeaderField("Location").value_or("");
  std::optional<URL> target = URL::URLWithString(location, current);
  if (!target) {
    // A Location that does not parse leaves the redirect response as the answer (asked
    // from the loader's turn: this may run inside libcurl's write callback).
    phase = Phase::AskingResponse;
    Loader::shared().post([load = self.shared_from_this()] {
      State& s = *load->state_;
      s.engine.check();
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
  if (!isSameOrigin(current, *next.url())) {
    // The caller's credentials were meant for this origin; the store's cookies are chosen
    // for the new URL when it is sent. A delegate may still put them back on purpose.
    HTTPHeaderFields fields = next.allHTTPHeaderFields();
    bool removed = false;
    for (const char* name : kCallerCredentialFields) removed = fields.remove(name) || removed;
    if (removed) next.setAllHTTPHeaderFields(std::move(fields));
  }
  if (!options.clientDecidesRedirects) {
    phase = Phase::AskingRedirect;
    self.followRedirect(defaultRedirectAnswer(current, next));
    return;
  }
  client->loadWillRedirect(self, response, next);
}

void Load::State::askAuthentication(const AuthOffer& offer) {
  DCHECK(Loader::shared().isCurrent());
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
  DCHECK(Loader::shared().isCurrent());
  if (held.empty()) return;
  Data bytes = held.copy();  // exactly its size: the held buffer grew in steps
  held = MutableData();
  deliver(std::move(bytes));
}

// The pieces are handed on as they are, without copying.
void Load::State::deliver(Data piece) {
  DCHECK(Loader::shared().isCurrent());
  bodyBytes += static_cast<std::int64_t>(piece.size());
  if (options.maxBodyLength >= 0 && bodyBytes > options.maxBodyLength) {
    finish(urlError(URLErrorDataLengthExceedsMaximum));
    return;
  }
  outstanding += static_cast<std::int64_t>(piece.size());
  keepForCache(piece);
  client->loadDidReceiveData(self, std::move(piece));
}

// The transfer ended and its body is delivered: a reply that may be stored is offered to
// the client first.
void Load::State::finishTransfer(const Error& error) {
  DCHECK(Loader::shared().isCurrent());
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

}  // namespace ns::loading
