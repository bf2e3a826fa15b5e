#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/InputStream.h"
#include "ns/Object.h"
#include "ns/RunLoop.h"
#include "ns/url/CachedURLResponse.h"
#include "ns/url/HTTPURLResponse.h"
#include "ns/url/ReplyLimits.h"
#include "ns/url/URLAuthenticationChallenge.h"
#include "ns/url/URLRequest.h"

namespace ns {

class URLConnection;

// The delegate of a URL connection. Every callback has a default, which is what the
// connection does when the delegate does not override it. Callbacks run on the thread of
// the run loop the connection is scheduled in, one at a time, in the platform's order:
//   willSendRequest (the first request, with a null redirect response), then
//   [willSendRequestForAuthenticationChallenge, willSendRequest (redirects), needNewBodyStream,
//    didSendBodyData]*, didReceiveResponse, didReceiveData*, [willCacheResponse],
//   and last connectionDidFinishLoading or didFailWithError.
// After cancel() the delegate hears nothing more.
class URLConnectionDelegate {
public:
  virtual ~URLConnectionDelegate() = default;

  // The request about to be sent: the first one (redirectResponse null) or the one a
  // redirect proposes. Answer with it, a changed one, or nullopt: for a redirect, the
  // redirect reply becomes the response; for the first request, the connection fails with
  // URLErrorCancelled. A redirect to another origin proposes the request without the
  // Authorization, Cookie and Proxy-Authorization fields the caller set. The default
  // follows redirects, except from https to http and with a body to another origin
  // (defaultRedirectAnswer): a delegate that wants those returns them itself.
  virtual std::optional<URLRequest> willSendRequest(const std::shared_ptr<URLConnection>& connection,
                                                    const URLRequest& request,
                                                    const std::shared_ptr<URLResponse>& redirectResponse) {
    return redirectResponse ? defaultRedirectAnswer(redirectResponse->url(), request) : request;
  }
  // A challenge (server trust, or credentials for a protection space). Return true when the
  // delegate answers it through challenge->sender() (now or later, from any thread); false
  // lets the connection handle it the default way: the system judges a server's trust, and
  // a credential request gets the URL's user part or the credential store's default
  // credential (when the store may be used), else the challenge reply is the response.
  virtual bool willSendRequestForAuthenticationChallenge(const std::shared_ptr<URLConnection>& connection,
                                                         const std::shared_ptr<URLAuthenticationChallenge>& challenge) {
    return false;
  }
  // Asked once, before loading: whether the shared credential store may be consulted and
  // filled.
  virtual bool connectionShouldUseCredentialStorage(const std::shared_ptr<URLConnection>& connection) { return true; }
  // The body stream must be sent again; null ends the connection. Default: a copy of the
  // request's stream, when it can be copied.
  virtual std::shared_ptr<InputStream> needNewBodyStream(const std::shared_ptr<URLConnection>& connection,
                                                         const URLRequest& request);
  // totalBytesExpectedToWrite is -1 when the length is not known.
  virtual void didSendBodyData(const std::shared_ptr<URLConnection>& connection, std::int64_t bytesWritten,
                               std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) {}
  virtual void didReceiveResponse(const std::shared_ptr<URLConnection>& connection,
                                  const std::shared_ptr<URLResponse>& response) {}
  // Body bytes, in order; consecutive pieces may arrive merged.
  virtual void didReceiveData(const std::shared_ptr<URLConnection>& connection, const Data& data) {}
  // The reply may be stored in the shared URL cache: answer with what to store, or null.
  virtual std::shared_ptr<CachedURLResponse> willCacheResponse(
      const std::shared_ptr<URLConnection>& connection, const std::shared_ptr<CachedURLResponse>& cachedResponse) {
    return cachedResponse;
  }
  virtual void connectionDidFinishLoading(const std::shared_ptr<URLConnection>& connection) {}
  virtual void didFailWithError(const std::shared_ptr<URLConnection>& connection, const Error& error) {}
};

// The result of a synchronous load.
struct SynchronousLoad {
  std::shared_ptr<URLResponse> response;  // null when none arrived
  long statusCode = 0;                    // of an HTTP response; 0 otherwise
  HTTPHeaderFields headerFields;          // of an HTTP response
  Data body;                              // empty on failure
  Error error;                            // empty on success
  double elapsed = 0;                     // seconds, from the call to its return
};

// A load of one request whose events go to a delegate on a run loop's thread: the older
// loading interface, beside URLSession.
//
// A connection is scheduled in one run loop (the first given; later loops are ignored)
// and a set of modes; its callbacks are performed on that loop in those modes (see
// RunLoop.h on modes). Made with startImmediately (the default), it is scheduled in the
// current thread's run loop in the default mode and starts at once; otherwise the caller
// schedules it and calls start() (which schedules it in the current run loop when it is
// not scheduled yet). start() after the first, or after cancel(), does nothing.
//
// While loading, the connection keeps itself and its delegate alive; it lets go of the
// delegate after the last callback or cancel(). Time-outs are the request's
// timeoutInterval as idle time between bytes (see URLRequest.h). Loads use the shared
// URL cache, cookie store (when the request handles cookies) and credential store (when the
// delegate allows it). A file URL loads the file, with a plain (non-HTTP) response.
//
// Threading: every member may be called from any thread.
class URLConnection : public Object, public std::enable_shared_from_this<URLConnection> {
public:
  static std::shared_ptr<URLConnection> connectionWithRequest(const URLRequest& request,
                                                              std::shared_ptr<URLConnectionDelegate> delegate,
                                                              bool startImmediately = true);
  // Started at once, as above, and bounded by `limits` (see setReplyLimits): for a delegate
  // that keeps the reply whole.
  static std::shared_ptr<URLConnection> connectionWithRequest(const URLRequest& request,
                                                              std::shared_ptr<URLConnectionDelegate> delegate,
                                                              ReplyLimits limits);
  ~URLConnection() override;
  URLConnection(const URLConnection&) = delete;
  URLConnection& operator=(const URLConnection&) = delete;

  // Whether a connection can be made for the request (a scheme this loader speaks).
  static bool canHandleRequest(const URLRequest& request);

  // Bounds the load for a delegate that keeps the reply whole: past either limit the
  // delegate hears didFailWithError (see ReplyLimits). Taken when the load begins, so set
  // them before start() on a connection made without startImmediately.
  void setReplyLimits(ReplyLimits limits);

  void scheduleInRunLoop(RunLoop& runLoop, const RunLoopMode& mode);
  void unscheduleFromRunLoop(RunLoop& runLoop, const RunLoopMode& mode);
  void start();
  // Stops the load; the delegate hears nothing more.
  void cancel();

  URLRequest originalRequest() const;
  // The request being loaded (after the delegate's changes and redirects).
  URLRequest currentRequest() const;

  // Loads the request on the calling thread, which waits (never call it on the main
  // thread). timeout, when given, replaces the request's timeoutInterval. HTTP error
  // statuses are responses, not errors. Without limits, the body may take up to a quarter
  // of the machine's memory and the load as long as bytes keep coming.
  static SynchronousLoad sendSynchronousRequest(URLRequest request, std::optional<double> timeout = std::nullopt,
                                                std::optional<ReplyLimits> limits = std::nullopt);
  // The platform's form: the body, or nullopt with *error set.
  [[nodiscard]] static std::optional<Data> sendSynchronousRequest(const URLRequest& request,
                                                                  std::shared_ptr<URLResponse>* response, Error* error);

  std::string className() const override { return "NSURLConnection"; }

  struct Impl;

private:
  friend class URLConnectionLoadClient;
  URLConnection();
  std::shared_ptr<Impl> impl_;
};

}  // namespace ns
