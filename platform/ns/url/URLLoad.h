#pragma once

// One load of a URL, internal to ns: the request, and what the engine does around it on
// behalf of every kind of caller (sessions, connections, synchronous loads):
// redirects (libcurl follows none; the client decides), authentication and server-trust
// challenges, the response disposition, flow control of the body towards the client, the
// idle and whole-load time-outs, body streams, cookies, the URL cache, and file URLs.
//
// A Load talks to its LoadClient, whose callbacks run with the engine held, on whichever
// thread holds it (see URLLoader.h); they must only hand the event on, never block or call
// a caller's code. Some events ask a question; the client answers later, from any thread, through the
// Load's answer functions, and the load waits (its idle clock stopped) until it does.
//
// Order of events: [challenges, redirects, needsNewBodyStream, sentBodyData]* then
// response, data*, [willCacheResponse], finish. A load ends with exactly one finish, after
// which it makes no further call and lets go of its client. cancel() from any thread ends
// it: nothing but the finish follows once the engine has taken the cancel.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/InputStream.h"
#include "ns/url/CachedURLResponse.h"
#include "ns/url/HTTPCookie.h"
#include "ns/url/HTTPHeaderFields.h"
#include "ns/url/HTTPURLResponse.h"
#include "ns/url/URLAuthenticationChallenge.h"
#include "ns/url/URLLoader.h"
#include "ns/url/URLRequest.h"

namespace ns {
class URLCache;
class HTTPCookieStorage;
class URLCredentialStorage;
}  // namespace ns

namespace ns::loading {

class Load;
class Pool;

class LoadClient {
public:
  virtual ~LoadClient() = default;

  // Answer with Load::followRedirect.
  virtual void loadWillRedirect(Load& load, const std::shared_ptr<HTTPURLResponse>& response,
                                const URLRequest& proposed) = 0;
  // Answer with Load::answerChallenge.
  virtual void loadDidReceiveChallenge(Load& load, const std::shared_ptr<URLAuthenticationChallenge>& challenge) = 0;
  // The body stream must be sent again; answer with Load::provideBodyStream.
  virtual void loadNeedsNewBodyStream(Load& load) = 0;
  // Asked just before loadDidReceiveResponse when the options have clientDecidesResponse:
  // false, and the client is only told of this response, and the body follows at once.
  virtual bool loadAnswersResponse(Load& load) { return true; }
  // Answer with Load::continueAfterResponse.
  virtual void loadDidReceiveResponse(Load& load, const std::shared_ptr<URLResponse>& response) = 0;
  // Report each delivered piece with Load::consumed (flow control).
  virtual void loadDidReceiveData(Load& load, Data data) = 0;
  virtual void loadDidSendBodyData(Load& load, std::int64_t bytesSent, std::int64_t totalBytesSent,
                                   std::int64_t totalBytesExpectedToSend) = 0;
  // Only when the load has a cache and the response may be stored. Answer with
  // Load::storeCachedResponse (or not at all to store nothing).
  virtual void loadWillCacheResponse(Load& load, const std::shared_ptr<CachedURLResponse>& proposed) = 0;
  // The last call; error is empty on success.
  virtual void loadDidFinish(Load& load, const Error& error) = 0;
};

// Challenge answers (the session dispositions; a connection's sender maps onto them).
enum class ChallengeAnswer { UseCredential, DefaultHandling, Cancel, RejectProtectionSpace, ContinueWithout };

struct LoadOptions {
  std::shared_ptr<Pool> pool;  // null: the shared pool
  // The pool of https transfers, when not `pool`: a client that answers server-trust
  // challenges keeps the connections its answers let through to itself.
  std::shared_ptr<Pool> securePool;
  // Longest idle time (seconds, process clock); the request's own interval when shorter.
  double idleTimeout = 60;
  // Longest whole load (seconds, process clock); <= 0 for none.
  double resourceTimeout = 0;
  HTTPHeaderFields additionalHeaders;
  URLRequestCachePolicy defaultCachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
  std::shared_ptr<URLCache> cache;
  std::shared_ptr<HTTPCookieStorage> cookies;
  bool shouldSetCookies = true;
  // The session's accept policy; none: the store's own.
  std::optional<HTTPCookieAcceptPolicy> cookieAcceptPolicy;
  std::shared_ptr<URLCredentialStorage> credentials;
  // The client answers redirects (else they are followed) and server-trust challenges
  // (else the trust is evaluated against the system's anchors).
  bool clientDecidesRedirects = false;
  bool clientDecidesTrust = false;
  // The client answers the response (else it is only told, and the body follows at once).
  bool clientDecidesResponse = true;
  // Cancel answers end the load with this code (-999 for sessions, -1012 for connections).
  long cancelledChallengeCode = -999;
  // The body is kept whole by the client: a body longer than this fails with -1103.
  std::int64_t maxBodyLength = -1;
  // The length of a body stream the client knows (a file); a stream without it, and
  // without a Content-Length field, goes out chunked.
  std::optional<std::int64_t> bodyLength;
  // A download resumed from resume data asks for the rest from this offset.
  std::int64_t resumeOffset = 0;
  std::optional<std::string> resumeValidator;  // ETag or Last-Modified for If-Range
};

class Load : public Transfer, public std::enable_shared_from_this<Load> {
public:
  static std::shared_ptr<Load> create(URLRequest request, LoadOptions options, std::shared_ptr<LoadClient> client);
  ~Load() override;
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // Any thread. start() once; suspend/resume pause and continue the transfer (a suspended
  // load sends and reads nothing and does not time out).
  void start();
  void suspend();
  void resume();
  // Ends the load with the error (unless it finished already).
  void cancel(Error error);

  // Answers, from any thread; each answers the question the load is waiting on.
  void followRedirect(std::optional<URLRequest> request);
  void answerChallenge(ChallengeAnswer answer, std::shared_ptr<URLCredential> credential);
  void provideBodyStream(std::shared_ptr<InputStream> stream);
  void continueAfterResponse(bool allow);
  void storeCachedResponse(std::shared_ptr<CachedURLResponse> response);
  // The client delivered that many body bytes.
  void consumed(std::size_t bytes);

  struct State;

private:
  // Transfer, with the engine held.
  void* easyHandle() override;
  const std::shared_ptr<Pool>& pool() const override;
  const std::string& hostKey() const override;
  void transferDidStart() override;
  void transferDidComplete(int result) override;
  std::optional<Clock::time_point> deadline() const override;
  void deadlineDidPass() override;

  // The load and its state in one block (see create()).
  struct Made;
  Load() = default;

  State* state_ = nullptr;
};

// The longest body a client keeps whole in memory by default: a quarter of the machine's
// memory, between 64 MiB and 4 GiB.
std::int64_t defaultMaxBodyLength();

// The engine's error for a libcurl result: URLErrorDomain codes as the platform uses them
// (exposed for tests of the mapping).
long urlErrorCodeForCurlCode(int curlCode, int osErrno);

}  // namespace ns::loading
