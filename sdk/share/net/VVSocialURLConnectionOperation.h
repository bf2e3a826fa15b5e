#pragma once

// One URL request run as an operation: an asynchronous ns::Operation that drives one
// ns::URLConnection on the process's network thread "HCNetworking" and streams the body
// into an output stream (memory unless the caller gives another).
//
// States: ready (1) -> executing (2) -> finished (3), and paused (-1) from ready or
// executing, back to ready on resume(). Cancellation is the base class's flag: a cancelled
// operation that starts, or that was executing, finishes with NSURLErrorDomain -999.
// "com.httpclient.networking.operation.start" follows the start of loading and
// "com.httpclient.networking.operation.finish" the finish (and a pause while executing),
// both posted on the main queue with the operation as object.
//
// Threads: control calls and setters may come from any thread. Connection callbacks run on
// the network thread; progress closures, notices and updates of totalBytesRead run on the
// main queue; the completion closure on completionQueue (the main queue when none) inside
// completionGroup (a process-wide group when none). The recursive lock guards the state
// change and everything listed with it; it is recursive because resume() starts and start()
// changes the state while holding it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dispatch/Group.h"
#include "dispatch/Queue.h"
#include "ns/Coding.h"
#include "ns/Error.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Lock.h"
#include "ns/Operation.h"
#include "ns/OutputStream.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ns/url/URLConnection.h"
#include "ns/url/URLCredential.h"
#include "ns/url/URLRequest.h"
#include "share/net/VVSocialSecurityPolicy.h"

enum VVSocialConnectionOperationState : std::int64_t {
  VVSocialOperationPausedState = -1,
  VVSocialOperationReadyState = 1,
  VVSocialOperationExecutingState = 2,
  VVSocialOperationFinishedState = 3,
};

inline constexpr const char* VVSocialNetworkingOperationDidStartNotification =
    "com.httpclient.networking.operation.start";
inline constexpr const char* VVSocialNetworkingOperationDidFinishNotification =
    "com.httpclient.networking.operation.finish";

class VVSocialURLConnectionOperation : public ns::Operation, public ns::URLConnectionDelegate, public ns::Coding {
public:
  using UploadProgressBlock = std::function<void(std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                                 std::int64_t totalBytesExpectedToWrite)>;
  using DownloadProgressBlock =
      std::function<void(std::uint64_t bytesRead, std::int64_t totalBytesRead, std::int64_t totalBytesExpectedToRead)>;
  using AuthenticationChallengeBlock = std::function<void(const std::shared_ptr<ns::URLConnection>&,
                                                          const std::shared_ptr<ns::URLAuthenticationChallenge>&)>;
  using CacheResponseBlock = std::function<std::shared_ptr<ns::CachedURLResponse>(
      const std::shared_ptr<ns::URLConnection>&, const std::shared_ptr<ns::CachedURLResponse>&)>;
  using RedirectResponseBlock = std::function<std::optional<ns::URLRequest>(
      const std::shared_ptr<ns::URLConnection>&, const ns::URLRequest&, const std::shared_ptr<ns::URLResponse>&)>;
  using BatchProgressBlock =
      std::function<void(std::size_t numberOfFinishedOperations, std::size_t totalNumberOfOperations)>;
  using BatchCompletionBlock = std::function<void(const std::vector<std::shared_ptr<ns::Operation>>& operations)>;

  explicit VVSocialURLConnectionOperation(ns::URLRequest request);
  ~VVSocialURLConnectionOperation() override;

  // The shared network thread, made and started on the first call.
  static std::shared_ptr<ns::Thread> networkRequestThread();

  // --- control ---
  void start() override;
  void cancel() override;
  virtual void pause();
  void resume();
  bool isPaused() const { return state() == VVSocialOperationPausedState; }
  bool isReady() const override;
  bool isExecuting() const override { return state() == VVSocialOperationExecutingState; }
  bool isFinished() const override { return state() == VVSocialOperationFinishedState; }
  bool isAsynchronous() const override { return true; }
  VVSocialConnectionOperationState state() const { return state_.load(); }

  // --- request and reply ---
  ns::URLRequest request() const;
  void setRequest(ns::URLRequest request);
  std::shared_ptr<ns::URLResponse> response() const;
  // Why the operation ended, when it failed or was cancelled.
  virtual ns::Error error() const;
  // The whole body, set on a successful finish from a memory output stream.
  std::optional<ns::Data> responseData() const;
  void setResponseData(std::optional<ns::Data> data);
  // The body as text in responseStringEncoding(); nullopt until there are a response and
  // data, and while the bytes do not decode.
  std::optional<std::string> responseString();
  // 0 while there is no response; then UTF-8 (4) unless the reply names a known charset.
  std::uint64_t responseStringEncoding();
  std::int64_t totalBytesRead() const { return totalBytesRead_.load(); }

  // --- configuration ---
  std::set<ns::RunLoopMode> runLoopModes() const;
  void setRunLoopModes(std::set<ns::RunLoopMode> modes);
  std::shared_ptr<ns::InputStream> inputStream() const;
  // Replaces the request by a copy whose body is the stream.
  void setInputStream(std::shared_ptr<ns::InputStream> stream);
  // Made as a memory stream on first read. A reply kept there is bounded: a body longer
  // than ns::ReplyLimits::standard() allows, or a load longer than its deadline, fails the
  // operation with the limit's error.
  std::shared_ptr<ns::OutputStream> outputStream();
  // Closes the stream it replaces (when another one is given).
  void setOutputStream(std::shared_ptr<ns::OutputStream> stream);
  bool shouldUseCredentialStorage() const;
  void setShouldUseCredentialStorage(bool use);
  std::shared_ptr<ns::URLCredential> credential() const;
  void setCredential(std::shared_ptr<ns::URLCredential> credential);
  std::shared_ptr<VVSocialSecurityPolicy> securityPolicy() const;
  void setSecurityPolicy(std::shared_ptr<VVSocialSecurityPolicy> policy);
  ns::Value userInfo() const;
  void setUserInfo(ns::Value userInfo);
  // Held as given: the caller keeps the queue and group (they are handles here anyway).
  std::optional<dispatch::Queue> completionQueue() const;
  void setCompletionQueue(std::optional<dispatch::Queue> queue);
  std::optional<dispatch::Group> completionGroup() const;
  void setCompletionGroup(std::optional<dispatch::Group> group);

  void setUploadProgressBlock(UploadProgressBlock block);
  void setDownloadProgressBlock(DownloadProgressBlock block);
  void setWillSendRequestForAuthenticationChallengeBlock(AuthenticationChallengeBlock block);
  void setCacheResponseBlock(CacheResponseBlock block);
  void setRedirectResponseBlock(RedirectResponseBlock block);
  // Runs `block` on the completion queue inside the completion group once the operation
  // has finished, then lets go of it (an empty block clears it).
  void setCompletionBlock(std::function<void()> block);

  // Asks the application for background time for this operation (once; later calls change
  // nothing). When it expires the handler runs, then the operation is cancelled and the
  // task ended; the task also ends with the operation. Linux never expires it on its own.
  void setShouldExecuteAsBackgroundTaskWithExpirationHandler(std::function<void()> handler);
  // The task begun for this operation; ui::BackgroundTaskInvalid when none.
  std::uint64_t backgroundTaskIdentifier() const;

  // The operations of a batch followed by one more that depends on them all and calls
  // `completion` on the main queue once every member's completion work has run. Members'
  // own completion closures must be set before the batch is made.
  static std::vector<std::shared_ptr<ns::Operation>> batchOfRequestOperations(
      const std::vector<std::shared_ptr<VVSocialURLConnectionOperation>>& operations, BatchProgressBlock progress,
      BatchCompletionBlock completion);

  // A new ready operation of the same class for the same request, with the same closures,
  // completion queue and group; state, reply, credential and policy start afresh.
  virtual std::shared_ptr<VVSocialURLConnectionOperation> copy() const;

  std::string className() const override { return "VVSocialURLConnectionOperation"; }
  std::string description() const override;

  // Archiving pauses the operation first and writes "request", "state" (executing and
  // paused as ready), "response", "error", "responseData" and "totalBytesRead". The request
  // (URL, method, header fields, bytes of the body, time-out, cache policy) and the response
  // (URL, status, version, header fields) are written as dictionaries; a body stream is not
  // kept. An operation read back is always ready.
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<VVSocialURLConnectionOperation> initWithCoder(ns::KeyedUnarchiver& coder);
  // The class names an archive of operations needs allowed when it is read.
  static std::vector<std::string> archiveClassNames();

  // --- connection delegate (network thread) ---
  std::optional<ns::URLRequest> willSendRequest(const std::shared_ptr<ns::URLConnection>& connection,
                                                const ns::URLRequest& request,
                                                const std::shared_ptr<ns::URLResponse>& redirectResponse) override;
  bool willSendRequestForAuthenticationChallenge(
      const std::shared_ptr<ns::URLConnection>& connection,
      const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge) override;
  bool connectionShouldUseCredentialStorage(const std::shared_ptr<ns::URLConnection>& connection) override;
  void didSendBodyData(const std::shared_ptr<ns::URLConnection>& connection, std::int64_t bytesWritten,
                       std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) override;
  void didReceiveResponse(const std::shared_ptr<ns::URLConnection>& connection,
                          const std::shared_ptr<ns::URLResponse>& response) override;
  void didReceiveData(const std::shared_ptr<ns::URLConnection>& connection, const ns::Data& data) override;
  std::shared_ptr<ns::CachedURLResponse> willCacheResponse(
      const std::shared_ptr<ns::URLConnection>& connection,
      const std::shared_ptr<ns::CachedURLResponse>& cachedResponse) override;
  void connectionDidFinishLoading(const std::shared_ptr<ns::URLConnection>& connection) override;
  void didFailWithError(const std::shared_ptr<ns::URLConnection>& connection, const ns::Error& error) override;

  ns::Value valueForKey(const std::string& key) const override;

protected:
  // Subclasses copy their own settings into a copy made by copy().
  virtual std::shared_ptr<VVSocialURLConnectionOperation> makeEmptyCopy() const;
  // Reads the archived keys into an operation made from the archived request.
  static void decodeInto(VVSocialURLConnectionOperation& operation, ns::KeyedUnarchiver& coder);
  static ns::URLRequest decodeRequest(ns::KeyedUnarchiver& coder);
  ns::RecursiveLock& lock() const RETURN_CAPABILITY(lock_) { return lock_; }
  // The error stored by the transport or a cancellation.
  ns::Error transportError() const;

private:
  std::shared_ptr<VVSocialURLConnectionOperation> self();
  void setState(VVSocialConnectionOperationState state);
  void performOnNetworkThread(std::function<void(VVSocialURLConnectionOperation&)> step);
  void operationDidStart();
  void operationDidPause();
  void cancelConnection();
  void finish();
  void postOnMain(const char* name);

  mutable ns::RecursiveLock lock_{"com.httpclient.networking.operation.lock"};
  std::atomic<VVSocialConnectionOperationState> state_{VVSocialOperationReadyState};
  std::atomic<std::int64_t> totalBytesRead_{0};
  ns::URLRequest request_ GUARDED_BY(lock_);
  std::shared_ptr<ns::URLResponse> response_ GUARDED_BY(lock_);
  ns::Error error_ GUARDED_BY(lock_);
  std::optional<ns::Data> responseData_ GUARDED_BY(lock_);
  std::optional<std::string> responseString_ GUARDED_BY(lock_);
  std::uint64_t responseStringEncoding_ GUARDED_BY(lock_) = 0;
  std::set<ns::RunLoopMode> runLoopModes_ GUARDED_BY(lock_){ns::RunLoopCommonModes};
  std::shared_ptr<ns::OutputStream> outputStream_ GUARDED_BY(lock_);
  // outputStream_ is the memory stream the operation made itself: the reply is kept whole,
  // so its load is bounded (ns::ReplyLimits::standard()).
  bool outputToMemory_ GUARDED_BY(lock_) = false;
  std::shared_ptr<ns::URLConnection> connection_ GUARDED_BY(lock_);
  bool shouldUseCredentialStorage_ GUARDED_BY(lock_) = true;
  std::shared_ptr<ns::URLCredential> credential_ GUARDED_BY(lock_);
  std::shared_ptr<VVSocialSecurityPolicy> securityPolicy_ GUARDED_BY(lock_);
  ns::Value userInfo_ GUARDED_BY(lock_);
  std::optional<dispatch::Queue> completionQueue_ GUARDED_BY(lock_);
  std::optional<dispatch::Group> completionGroup_ GUARDED_BY(lock_);
  UploadProgressBlock uploadProgress_ GUARDED_BY(lock_);
  DownloadProgressBlock downloadProgress_ GUARDED_BY(lock_);
  AuthenticationChallengeBlock authenticationChallenge_ GUARDED_BY(lock_);
  CacheResponseBlock cacheResponse_ GUARDED_BY(lock_);
  RedirectResponseBlock redirectResponse_ GUARDED_BY(lock_);
  std::uint64_t backgroundTaskIdentifier_ GUARDED_BY(lock_) = 0;
};
