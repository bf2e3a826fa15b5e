#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Object.h"
#include "ns/OperationQueue.h"
#include "ns/URL.h"
#include "ns/url/URLRequest.h"
#include "ns/url/URLResponse.h"
#include "ns/url/URLSessionConfiguration.h"
#include "ns/url/URLSessionDelegate.h"
#include "ns/url/URLSessionTask.h"

namespace ns {

// A URL session: makes tasks that load URLs over HTTP and HTTPS (and file URLs), with one
// configuration, one delegate and one delegate queue.
//
// Tasks run on the process's loading engine (libcurl's multi interface; see URLLoader.h); no
// thread blocks per request. Each session has its own set of kept-alive connections.
// Redirects are followed unless the delegate decides them; server trust is evaluated
// against the system's anchors unless the delegate answers the challenge (see
// URLSessionDelegate.h for every callback).
//
// Delegate and queue: every delegate callback and every completion handler runs on the
// delegate queue, an operation queue of width 1 made by the session when the caller gives
// none. The session holds its delegate strongly until it has been invalidated and the
// delegate has been told (didBecomeInvalidWithError), then lets go of it.
//
// Invalidation: finishTasksAndInvalidate() lets running tasks finish, invalidateAndCancel()
// cancels them; either way no new task may be made (making one throws ns::Exception
// "NSGenericException"), and the delegate hears didBecomeInvalidWithError once every task
// has completed. The shared session cannot be invalidated (the calls do nothing).
//
// Threading: every member may be called from any thread.
class URLSession : public Object, public std::enable_shared_from_this<URLSession> {
public:
  using DataCompletion = std::function<void(std::optional<Data>, std::shared_ptr<URLResponse>, Error)>;
  using DownloadCompletion = std::function<void(std::optional<URL>, std::shared_ptr<URLResponse>, Error)>;

  // A session with the default configuration, no delegate; never invalidated.
  static std::shared_ptr<URLSession> sharedSession();
  static std::shared_ptr<URLSession> sessionWithConfiguration(std::shared_ptr<URLSessionConfiguration> configuration);
  static std::shared_ptr<URLSession> sessionWithConfiguration(std::shared_ptr<URLSessionConfiguration> configuration,
                                                              std::shared_ptr<URLSessionDelegate> delegate,
                                                              std::shared_ptr<OperationQueue> delegateQueue);
  ~URLSession() override;
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  // A copy of the configuration the session was made with.
  std::shared_ptr<URLSessionConfiguration> configuration() const;
  // Null once the session has let go of it.
  std::shared_ptr<URLSessionDelegate> delegate() const;
  const std::shared_ptr<OperationQueue>& delegateQueue() const;
  std::optional<std::string> sessionDescription() const;
  void setSessionDescription(std::optional<std::string> description);

  // Every task is returned suspended; resume() starts it. Tasks with a completion handler
  // report to it instead of the delegate's data, download and completion callbacks
  // (challenges, redirects and progress still go to the delegate).
  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(const URLRequest& request);
  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(const URLRequest& request, DataCompletion completion);
  std::shared_ptr<URLSessionDataTask> dataTaskWithURL(const URL& url);
  std::shared_ptr<URLSessionDataTask> dataTaskWithURL(const URL& url, DataCompletion completion);
  // Upload tasks send the given body whatever body the request has. From a file: a file
  // that cannot be read fails the task (URLErrorFileDoesNotExist).
  std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequest(const URLRequest& request, const URL& fromFile);
  std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequest(const URLRequest& request, const URL& fromFile,
                                                              DataCompletion completion);
  std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequest(const URLRequest& request, const Data& fromData);
  std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequest(const URLRequest& request, const Data& fromData,
                                                              DataCompletion completion);
  // The body is the request's body stream; when it must be sent again the delegate is
  // asked for a new one (needNewBodyStream).
  std::shared_ptr<URLSessionUploadTask> uploadTaskWithStreamedRequest(const URLRequest& request);
  std::shared_ptr<URLSessionDownloadTask> downloadTaskWithRequest(const URLRequest& request);
  std::shared_ptr<URLSessionDownloadTask> downloadTaskWithRequest(const URLRequest& request,
                                                                  DownloadCompletion completion);
  std::shared_ptr<URLSessionDownloadTask> downloadTaskWithURL(const URL& url);
  // From the data cancelByProducingResumeData gave. Data that cannot be used gives a task
  // that fails when resumed.
  std::shared_ptr<URLSessionDownloadTask> downloadTaskWithResumeData(const Data& resumeData);
  std::shared_ptr<URLSessionDownloadTask> downloadTaskWithResumeData(const Data& resumeData,
                                                                     DownloadCompletion completion);

  // The tasks not yet completed, by kind, handed to the handler on the delegate queue.
  void getTasksWithCompletionHandler(std::function<void(std::vector<std::shared_ptr<URLSessionDataTask>>,
                                                        std::vector<std::shared_ptr<URLSessionUploadTask>>,
                                                        std::vector<std::shared_ptr<URLSessionDownloadTask>>)>
                                         completionHandler);

  void finishTasksAndInvalidate();
  void invalidateAndCancel();

  // queue.async(fn) for a delegate's callback (or work handed on this way) on a finished
  // load's events. When the callback runs on the URL loader's own thread (which delivers
  // those events itself while the delegate queue is idle), that thread runs fn as an item of
  // the queue once the delivery has returned, if the queue can take it then without
  // waiting, instead of waking a worker for it; it submits fn otherwise, and within a
  // millisecond should the delivery take longer. fn so follows whatever the rest of the
  // delivery submits to the queue directly. Returns true then, and false elsewhere,
  // leaving fn to the caller.
  static bool asyncAfterDelivery(const dispatch::Queue& queue, std::function<void()>& fn);

  std::string className() const override { return "NSURLSession"; }

  struct Impl;

private:
  URLSession();
  // Takes the request whole: the task keeps it without another copy.
  std::shared_ptr<URLSessionDataTask> makeDataTask(URLRequest request, DataCompletion completion);
  template <class T>
  std::shared_ptr<T> makeTask(URLSessionTask::Kind kind, std::optional<URLRequest> original,
                              std::optional<URLRequest> current);
  friend class URLSessionTask;
  friend class URLSessionDownloadTask;
  friend class URLSessionTaskLoadClient;
  friend struct URLSessionTask::Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ns
