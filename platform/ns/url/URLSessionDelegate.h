#pragma once

// The delegate interfaces of URL sessions.
//
// A session's delegate implements URLSessionDelegate and, for the callbacks of its tasks,
// URLSessionTaskDelegate, URLSessionDataDelegate and/or URLSessionDownloadDelegate (the
// session finds out which with dynamic_cast; the interfaces inherit virtually, so one
// object may implement all of them). Every callback has a default: a callback a delegate
// does not override is not made, and the session does what the platform does without it.
//
// Callbacks with a completion handler return bool: false (the default) means "not
// implemented" and the completion handler must not be called; true means the delegate
// will call it exactly once, from any thread, now or later. Until it does, the task waits
// (a redirect is not followed, a response's body is not delivered) without its idle clock
// running.
//
// Every callback runs on the session's delegate queue, never on the loading engine's
// thread; callbacks of one task arrive one at a time, in the platform's order.
// An exception escaping a callback is uncaught: it ends the process (ns::exceptionEscaped).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/InputStream.h"
#include "ns/URL.h"
#include "ns/url/CachedURLResponse.h"
#include "ns/url/HTTPURLResponse.h"
#include "ns/url/URLAuthenticationChallenge.h"
#include "ns/url/URLCredential.h"
#include "ns/url/URLRequest.h"

namespace ns {

class URLSession;
class URLSessionTask;
class URLSessionDataTask;
class URLSessionDownloadTask;

// Answers to an authentication challenge, with the platform's values.
enum class URLSessionAuthChallengeDisposition : long {
  UseCredential = 0,
  PerformDefaultHandling = 1,
  CancelAuthenticationChallenge = 2,
  RejectProtectionSpace = 3,
};

// Answers to a response, with the platform's values. BecomeStream is not offered on this
// platform; it cancels the task like Cancel.
enum class URLSessionResponseDisposition : long {
  Cancel = 0,
  Allow = 1,
  BecomeDownload = 2,
  BecomeStream = 3,
};

using URLSessionChallengeCompletion =
    std::function<void(URLSessionAuthChallengeDisposition, std::shared_ptr<URLCredential>)>;

class URLSessionDelegate {
public:
  virtual ~URLSessionDelegate() = default;

  // The session has become invalid; the last callback it makes. The session lets go of its
  // delegate afterwards. error is empty for an orderly invalidation.
  virtual void didBecomeInvalidWithError(const std::shared_ptr<URLSession>& session, const Error& error) {}
  // A challenge of the connection (server trust, client certificates); asked before the
  // task-level callback, which gets the challenge only when this one does not take it.
  virtual bool didReceiveChallenge(const std::shared_ptr<URLSession>& session,
                                   const std::shared_ptr<URLAuthenticationChallenge>& challenge,
                                   URLSessionChallengeCompletion completionHandler) {
    return false;
  }
  // Never made on this platform (background sessions run in the process).
  virtual bool didFinishEventsForBackgroundURLSession(const std::shared_ptr<URLSession>& session) { return false; }
};

class URLSessionTaskDelegate : public virtual URLSessionDelegate {
public:
  using URLSessionDelegate::didReceiveChallenge;

  // A redirect: answer with the request to follow (the proposed one, a changed one) or
  // nullopt to refuse, which ends the task with the redirect response as its response.
  // A redirect to another origin proposes the request without the Authorization, Cookie
  // and Proxy-Authorization fields the caller set. Without this callback redirects are
  // followed (at most 16 in a row), except from https to http and with a body to another
  // origin (defaultRedirectAnswer), which only an answer given here follows.
  virtual bool willPerformHTTPRedirection(const std::shared_ptr<URLSession>& session,
                                          const std::shared_ptr<URLSessionTask>& task,
                                          const std::shared_ptr<HTTPURLResponse>& response, const URLRequest& request,
                                          std::function<void(std::optional<URLRequest>)> completionHandler) {
    return false;
  }
  // A challenge of this task: a request's credentials, and a challenge of the connection
  // that the session-level callback did not take.
  virtual bool didReceiveChallenge(const std::shared_ptr<URLSession>& session,
                                   const std::shared_ptr<URLSessionTask>& task,
                                   const std::shared_ptr<URLAuthenticationChallenge>& challenge,
                                   URLSessionChallengeCompletion completionHandler) {
    return false;
  }
  // The body stream must be sent again (a redirect or authentication that keeps the
  // body): answer with a fresh stream, or null to end the task. Without this callback the
  // session uses a copy of the request's stream when the stream can be copied.
  virtual bool needNewBodyStream(const std::shared_ptr<URLSession>& session,
                                 const std::shared_ptr<URLSessionTask>& task,
                                 std::function<void(std::shared_ptr<InputStream>)> completionHandler) {
    return false;
  }
  // Body bytes went out. totalBytesExpectedToSend is -1 when the length is not known.
  virtual void didSendBodyData(const std::shared_ptr<URLSession>& session, const std::shared_ptr<URLSessionTask>& task,
                               std::int64_t bytesSent, std::int64_t totalBytesSent,
                               std::int64_t totalBytesExpectedToSend) {}
  // The task ended; error is empty on success. The last callback of a task.
  virtual void didCompleteWithError(const std::shared_ptr<URLSession>& session,
                                    const std::shared_ptr<URLSessionTask>& task, const Error& error) {}
};

class URLSessionDataDelegate : public virtual URLSessionTaskDelegate {
public:
  // Whether didReceiveResponse (willCacheResponse) would answer for this task now. Asked on
  // the loading thread as the response arrives (as it may be cached), so it must be quick
  // and must not wait for the delegate queue. False: the callback is not made, and the load
  // goes on without waiting for a trip through the delegate queue.
  virtual bool answersResponse(const std::shared_ptr<URLSessionDataTask>& dataTask) const { return true; }
  virtual bool answersWillCacheResponse(const std::shared_ptr<URLSessionDataTask>& dataTask) const { return true; }
  // The response head arrived; no body is delivered before the answer. Without this
  // callback the response is allowed.
  virtual bool didReceiveResponse(const std::shared_ptr<URLSession>& session,
                                  const std::shared_ptr<URLSessionDataTask>& dataTask,
                                  const std::shared_ptr<URLResponse>& response,
                                  std::function<void(URLSessionResponseDisposition)> completionHandler) {
    return false;
  }
  // The task went on as a download task (disposition BecomeDownload); the data task makes
  // no further callbacks.
  virtual void didBecomeDownloadTask(const std::shared_ptr<URLSession>& session,
                                     const std::shared_ptr<URLSessionDataTask>& dataTask,
                                     const std::shared_ptr<URLSessionDownloadTask>& downloadTask) {}
  // Body bytes, in order; consecutive pieces may arrive merged.
  virtual void didReceiveData(const std::shared_ptr<URLSession>& session,
                              const std::shared_ptr<URLSessionDataTask>& dataTask, const Data& data) {}
  // The response may be cached: answer with the response to store (the proposed one, a
  // changed one) or null to store nothing. Only asked when the session has a URL cache and
  // the response may be stored. Without this callback the proposed response is stored.
  virtual bool willCacheResponse(const std::shared_ptr<URLSession>& session,
                                 const std::shared_ptr<URLSessionDataTask>& dataTask,
                                 const std::shared_ptr<CachedURLResponse>& proposedResponse,
                                 std::function<void(std::shared_ptr<CachedURLResponse>)> completionHandler) {
    return false;
  }
};

class URLSessionDownloadDelegate : public virtual URLSessionTaskDelegate {
public:
  // The body is in the file at location; the file is removed when this callback returns,
  // so move or read it here.
  virtual void didFinishDownloadingToURL(const std::shared_ptr<URLSession>& session,
                                         const std::shared_ptr<URLSessionDownloadTask>& downloadTask,
                                         const URL& location) {}
  // Body bytes were written to the file. totalBytesExpectedToWrite is -1 when not known.
  virtual void didWriteData(const std::shared_ptr<URLSession>& session,
                            const std::shared_ptr<URLSessionDownloadTask>& downloadTask, std::int64_t bytesWritten,
                            std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) {}
  // A download made from resume data goes on from fileOffset.
  virtual void didResumeAtOffset(const std::shared_ptr<URLSession>& session,
                                 const std::shared_ptr<URLSessionDownloadTask>& downloadTask, std::int64_t fileOffset,
                                 std::int64_t expectedTotalBytes) {}
};

}  // namespace ns
