#pragma once

// A URL session and everything around its tasks. The manager is its session's only
// delegate: every task made through it gets a task delegate that keeps its progress and
// its body bytes, and at the end parses them with the response serializer on the
// process-wide concurrent queue "com.httpclient.networking.session.manager.processing",
// then calls the caller's completion in a dispatch group (one process-wide group unless
// completionGroup is set) on the completion queue (the main queue unless set), and posts
// "com.httpclient.networking.task.complete" on the main queue.
//
// Every platform callback can be overridden with a closure. Server-trust challenges are
// answered with the security policy. Resume and suspend notices of the manager's own tasks
// are relayed as "com.httpclient.networking.task.resume" / ".suspend" on the main queue.
//
// Lifetime: the session keeps its delegate, the manager, until it is invalidated
// (invalidateSessionCancelingTasks); a manager that is never invalidated stays alive.
//
// Threading: tasks may be made and properties set from any thread; callbacks run one at a
// time on operationQueue (width 1). The task registry is guarded by its mutex.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Group.h"
#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "httpclient/HCNetworkReachabilityManager.h"
#include "httpclient/HCSecurityPolicy.h"
#include "httpclient/HCURLResponseSerialization.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/url/Progress.h"
#include "ns/url/URLSession.h"
#include "ns/url/URLSessionConfiguration.h"
#include "ns/url/URLSessionDelegate.h"
#include "ns/url/URLSessionTask.h"

inline constexpr const char* HCNetworkingTaskDidResumeNotification = "com.httpclient.networking.task.resume";
inline constexpr const char* HCNetworkingTaskDidSuspendNotification = "com.httpclient.networking.task.suspend";
inline constexpr const char* HCNetworkingTaskDidCompleteNotification = "com.httpclient.networking.task.complete";
inline constexpr const char* HCURLSessionDidInvalidateNotification = "com.httpclient.networking.session.invalidate";
inline constexpr const char* HCURLSessionDownloadTaskDidFailToMoveFileNotification =
    "com.httpclient.networking.session.download.file-manager-error";
inline constexpr const char* HCNetworkingTaskDidCompleteResponseSerializerKey =
    "com.httpclient.networking.task.complete.responseserializer";
inline constexpr const char* HCNetworkingTaskDidCompleteAssetPathKey =
    "com.httpclient.networking.task.complete.assetpath";
inline constexpr const char* HCNetworkingTaskDidCompleteResponseDataKey =
    "com.httpclient.networking.complete.finish.responsedata";
inline constexpr const char* HCNetworkingTaskDidCompleteSerializedResponseKey =
    "com.httpclient.networking.task.complete.serializedresponse";
inline constexpr const char* HCNetworkingTaskDidCompleteErrorKey = "com.httpclient.networking.task.complete.error";

class HCURLSessionManager;

// Ties a task to its two progress objects: cancelling, pausing and resuming them acts on the
// task, the task's byte counters become their counts, and every change of their fraction
// calls `fractionChanged` (with whether it is the download one). Invalidating the returned
// observations ends all of it.
std::vector<std::shared_ptr<ns::KeyValueObservation>> HCBindTaskProgress(
    const std::shared_ptr<ns::URLSessionTask>& task, const std::shared_ptr<ns::Progress>& uploadProgress,
    const std::shared_ptr<ns::Progress>& downloadProgress,
    std::function<void(const std::shared_ptr<ns::Progress>&, bool download)> fractionChanged);

// The state of one task: its progress, its bytes so far and the caller's closures.
class HCURLSessionManagerTaskDelegate {
public:
  using ProgressBlock = std::function<void(const std::shared_ptr<ns::Progress>&)>;
  using CompletionHandler =
      std::function<void(const std::shared_ptr<ns::URLResponse>&, const std::optional<ns::Value>&, const ns::Error&)>;
  using Destination = std::function<std::optional<ns::URL>(const ns::URL& temporaryURL)>;

  HCURLSessionManagerTaskDelegate();
  ~HCURLSessionManagerTaskDelegate();

  std::weak_ptr<HCURLSessionManager> manager;
  std::weak_ptr<ns::URLSessionTask> task;
  const std::shared_ptr<ns::Progress> uploadProgress;
  const std::shared_ptr<ns::Progress> downloadProgress;
  std::optional<ns::URL> downloadFileURL;
  Destination downloadTaskDidFinishDownloading;
  ProgressBlock uploadProgressBlock;
  ProgressBlock downloadProgressBlock;
  CompletionHandler completionHandler;

  void setupProgressForTask(const std::shared_ptr<ns::URLSessionTask>& task);
  void cleanUpProgressForTask();
  void didReceiveData(const ns::Data& data);
  void didFinishDownloadingToURL(const std::shared_ptr<ns::URLSessionDownloadTask>& task, const ns::URL& location);
  void didCompleteWithError(const std::shared_ptr<ns::URLSessionTask>& task, const ns::Error& error);

private:
  std::optional<std::string> mutableData_ = std::string();
  std::vector<std::shared_ptr<ns::KeyValueObservation>> observations_;
};

class HCURLSessionManager : public ns::Object,
                            public ns::Coding,
                            public ns::URLSessionDataDelegate,
                            public ns::URLSessionDownloadDelegate,
                            public std::enable_shared_from_this<HCURLSessionManager> {
public:
  using TaskPtr = std::shared_ptr<ns::URLSessionTask>;
  using SessionPtr = std::shared_ptr<ns::URLSession>;
  using ProgressBlock = HCURLSessionManagerTaskDelegate::ProgressBlock;
  using CompletionHandler = HCURLSessionManagerTaskDelegate::CompletionHandler;
  using DestinationBlock =
      std::function<std::optional<ns::URL>(const ns::URL& temporaryURL, const std::shared_ptr<ns::URLResponse>&)>;
  using ChallengeBlock = std::function<ns::URLSessionAuthChallengeDisposition(
      const SessionPtr&, const std::shared_ptr<ns::URLAuthenticationChallenge>&, std::shared_ptr<ns::URLCredential>*)>;
  using TaskChallengeBlock = std::function<ns::URLSessionAuthChallengeDisposition(
      const SessionPtr&, const TaskPtr&, const std::shared_ptr<ns::URLAuthenticationChallenge>&,
      std::shared_ptr<ns::URLCredential>*)>;

  // A manager over a new session with the configuration (the default one when null).
  static std::shared_ptr<HCURLSessionManager> create(
      std::shared_ptr<ns::URLSessionConfiguration> configuration = nullptr);
  ~HCURLSessionManager() override;

  const SessionPtr& session() const { return session_; }
  const std::shared_ptr<ns::OperationQueue>& operationQueue() const { return operationQueue_; }
  const std::shared_ptr<ns::URLSessionConfiguration>& sessionConfiguration() const { return configuration_; }

  std::shared_ptr<HCURLResponseSerialization> responseSerializer() const;
  void setResponseSerializer(std::shared_ptr<HCURLResponseSerialization> serializer);
  std::shared_ptr<HCSecurityPolicy> securityPolicy() const;
  void setSecurityPolicy(std::shared_ptr<HCSecurityPolicy> policy);
  std::shared_ptr<HCNetworkReachabilityManager> reachabilityManager() const;
  void setReachabilityManager(std::shared_ptr<HCNetworkReachabilityManager> manager);
  // Absent: the main queue / the process-wide group.
  std::optional<dispatch::Queue> completionQueue() const;
  void setCompletionQueue(std::optional<dispatch::Queue> queue);
  std::optional<dispatch::Group> completionGroup() const;
  void setCompletionGroup(std::optional<dispatch::Group> group);
  bool attemptsToRecreateUploadTasksForBackgroundSessions = false;

  // The session's unfinished tasks. Called on the delegate queue they come from the
  // manager's own registry instead of the session, which would have to answer on that very
  // queue.
  std::vector<TaskPtr> tasks() const;
  std::vector<TaskPtr> dataTasks() const;
  std::vector<TaskPtr> uploadTasks() const;
  std::vector<TaskPtr> downloadTasks() const;
  // "%p" of the manager: the description of every task it registers.
  std::string taskDescriptionForSessionTasks() const;

  // On the main queue: cancel every task and invalidate (true), or let them finish (false).
  void invalidateSessionCancelingTasks(bool cancelPendingTasks);

  // Task creation: every task is returned suspended and registered.
  std::shared_ptr<ns::URLSessionDataTask> dataTaskWithRequest(const ns::URLRequest& request,
                                                              CompletionHandler completionHandler);
  std::shared_ptr<ns::URLSessionDataTask> dataTaskWithRequest(const ns::URLRequest& request,
                                                              ProgressBlock uploadProgress,
                                                              ProgressBlock downloadProgress,
                                                              CompletionHandler completionHandler);
  std::shared_ptr<ns::URLSessionUploadTask> uploadTaskWithRequest(const ns::URLRequest& request,
                                                                  const ns::URL& fromFile, ProgressBlock progress,
                                                                  CompletionHandler completionHandler);
  std::shared_ptr<ns::URLSessionUploadTask> uploadTaskWithRequest(const ns::URLRequest& request,
                                                                  const ns::Data& fromData, ProgressBlock progress,
                                                                  CompletionHandler completionHandler);
  std::shared_ptr<ns::URLSessionUploadTask> uploadTaskWithStreamedRequest(const ns::URLRequest& request,
                                                                          ProgressBlock progress,
                                                                          CompletionHandler completionHandler);
  std::shared_ptr<ns::URLSessionDownloadTask> downloadTaskWithRequest(const ns::URLRequest& request,
                                                                      ProgressBlock progress,
                                                                      DestinationBlock destination,
                                                                      CompletionHandler completionHandler);
  std::shared_ptr<ns::URLSessionDownloadTask> downloadTaskWithResumeData(const ns::Data& resumeData,
                                                                         ProgressBlock progress,
                                                                         DestinationBlock destination,
                                                                         CompletionHandler completionHandler);

  std::shared_ptr<ns::Progress> uploadProgressForTask(const TaskPtr& task) const;
  std::shared_ptr<ns::Progress> downloadProgressForTask(const TaskPtr& task) const;

  // Override closures of the platform callbacks.
  void setSessionDidBecomeInvalidBlock(std::function<void(const SessionPtr&, const ns::Error&)> block);
  void setSessionDidReceiveAuthenticationChallengeBlock(ChallengeBlock block);
  void setDidFinishEventsForBackgroundURLSessionBlock(std::function<void(const SessionPtr&)> block);
  void setTaskWillPerformHTTPRedirectionBlock(
      std::function<std::optional<ns::URLRequest>(const SessionPtr&, const TaskPtr&,
                                                  const std::shared_ptr<ns::HTTPURLResponse>&, const ns::URLRequest&)>
          block);
  void setTaskDidReceiveAuthenticationChallengeBlock(TaskChallengeBlock block);
  void setTaskNeedNewBodyStreamBlock(
      std::function<std::shared_ptr<ns::InputStream>(const SessionPtr&, const TaskPtr&)> block);
  void setTaskDidSendBodyDataBlock(
      std::function<void(const SessionPtr&, const TaskPtr&, std::int64_t, std::int64_t, std::int64_t)> block);
  void setTaskDidCompleteBlock(std::function<void(const SessionPtr&, const TaskPtr&, const ns::Error&)> block);
  void setDataTaskDidReceiveResponseBlock(
      std::function<ns::URLSessionResponseDisposition(const SessionPtr&, const std::shared_ptr<ns::URLSessionDataTask>&,
                                                      const std::shared_ptr<ns::URLResponse>&)>
          block);
  void setDataTaskDidBecomeDownloadTaskBlock(
      std::function<void(const SessionPtr&, const std::shared_ptr<ns::URLSessionDataTask>&,
                         const std::shared_ptr<ns::URLSessionDownloadTask>&)>
          block);
  void setDataTaskDidReceiveDataBlock(
      std::function<void(const SessionPtr&, const std::shared_ptr<ns::URLSessionDataTask>&, const ns::Data&)> block);
  void setDataTaskWillCacheResponseBlock(std::function<std::shared_ptr<ns::CachedURLResponse>(
                                             const SessionPtr&, const std::shared_ptr<ns::URLSessionDataTask>&,
                                             const std::shared_ptr<ns::CachedURLResponse>&)>
                                             block);
  void setDownloadTaskDidFinishDownloadingBlock(
      std::function<std::optional<ns::URL>(const SessionPtr&, const std::shared_ptr<ns::URLSessionDownloadTask>&,
                                           const ns::URL&)>
          block);
  void setDownloadTaskDidWriteDataBlock(
      std::function<void(const SessionPtr&, const std::shared_ptr<ns::URLSessionDownloadTask>&, std::int64_t,
                         std::int64_t, std::int64_t)>
          block);
  void setDownloadTaskDidResumeBlock(
      std::function<void(const SessionPtr&, const std::shared_ptr<ns::URLSessionDownloadTask>&, std::int64_t,
                         std::int64_t)>
          block);

  // Platform callbacks.
  void didBecomeInvalidWithError(const SessionPtr& session, const ns::Error& error) override;
  bool didReceiveChallenge(const SessionPtr& session, const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge,
                           ns::URLSessionChallengeCompletion completionHandler) override;
  bool didFinishEventsForBackgroundURLSession(const SessionPtr& session) override;
  bool willPerformHTTPRedirection(const SessionPtr& session, const TaskPtr& task,
                                  const std::shared_ptr<ns::HTTPURLResponse>& response, const ns::URLRequest& request,
                                  std::function<void(std::optional<ns::URLRequest>)> completionHandler) override;
  bool didReceiveChallenge(const SessionPtr& session, const TaskPtr& task,
                           const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge,
                           ns::URLSessionChallengeCompletion completionHandler) override;
  bool needNewBodyStream(const SessionPtr& session, const TaskPtr& task,
                         std::function<void(std::shared_ptr<ns::InputStream>)> completionHandler) override;
  void didSendBodyData(const SessionPtr& session, const TaskPtr& task, std::int64_t bytesSent,
                       std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) override;
  void didCompleteWithError(const SessionPtr& session, const TaskPtr& task, const ns::Error& error) override;
  bool didReceiveResponse(const SessionPtr& session, const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
                          const std::shared_ptr<ns::URLResponse>& response,
                          std::function<void(ns::URLSessionResponseDisposition)> completionHandler) override;
  void didBecomeDownloadTask(const SessionPtr& session, const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
                             const std::shared_ptr<ns::URLSessionDownloadTask>& downloadTask) override;
  void didReceiveData(const SessionPtr& session, const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
                      const ns::Data& data) override;
  bool willCacheResponse(const SessionPtr& session, const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
                         const std::shared_ptr<ns::CachedURLResponse>& proposedResponse,
                         std::function<void(std::shared_ptr<ns::CachedURLResponse>)> completionHandler) override;
  void didFinishDownloadingToURL(const SessionPtr& session,
                                 const std::shared_ptr<ns::URLSessionDownloadTask>& downloadTask,
                                 const ns::URL& location) override;
  void didWriteData(const SessionPtr& session, const std::shared_ptr<ns::URLSessionDownloadTask>& downloadTask,
                    std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                    std::int64_t totalBytesExpectedToWrite) override;
  void didResumeAtOffset(const SessionPtr& session, const std::shared_ptr<ns::URLSessionDownloadTask>& downloadTask,
                         std::int64_t fileOffset, std::int64_t expectedTotalBytes) override;

  std::string className() const override { return "HCURLSessionManager"; }
  std::string description() const override;
  // Archives keep the configuration only, by its identifier (a background configuration) or
  // as the default one; the platform's configuration objects are not archivable here.
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<HCURLSessionManager> initWithCoder(ns::KeyedUnarchiver& coder);
  // A new manager with the same configuration only.
  virtual std::shared_ptr<HCURLSessionManager> copy() const;

  // The process-wide processing queue and completion group.
  static const dispatch::Queue& processingQueue();
  static const dispatch::Group& sharedCompletionGroup();

  // Internal: the task delegate registry.
  std::shared_ptr<HCURLSessionManagerTaskDelegate> delegateForTask(const TaskPtr& task) const;

protected:
  static std::shared_ptr<ns::URLSessionConfiguration> decodeConfiguration(ns::KeyedUnarchiver& coder);
  struct Token {};
  explicit HCURLSessionManager(Token);
  // Makes the session; called once by the factories after construction.
  void setUp(std::shared_ptr<ns::URLSessionConfiguration> configuration);

private:
  void setDelegate(const std::shared_ptr<HCURLSessionManagerTaskDelegate>& delegate, const TaskPtr& task);
  void removeDelegateForTask(const TaskPtr& task);
  std::shared_ptr<HCURLSessionManagerTaskDelegate> addDelegate(const TaskPtr& task, CompletionHandler completion);
  std::vector<TaskPtr> tasksForKeyPath(const std::string& keyPath) const;
  ns::URLSessionAuthChallengeDisposition answerChallenge(
      const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge, bool taskLevel,
      std::shared_ptr<ns::URLCredential>* credential) const;
  void taskStateNotice(const ns::Notification& note, const char* relayName) const;

  SessionPtr session_;
  std::shared_ptr<ns::OperationQueue> operationQueue_;
  std::shared_ptr<ns::URLSessionConfiguration> configuration_;

  mutable dispatch::Mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<HCURLSessionManagerTaskDelegate>> delegates_ GUARDED_BY(mutex_);
  std::shared_ptr<HCURLResponseSerialization> responseSerializer_ GUARDED_BY(mutex_);
  std::shared_ptr<HCSecurityPolicy> securityPolicy_ GUARDED_BY(mutex_);
  std::shared_ptr<HCNetworkReachabilityManager> reachabilityManager_ GUARDED_BY(mutex_);
  std::optional<dispatch::Queue> completionQueue_ GUARDED_BY(mutex_);
  std::optional<dispatch::Group> completionGroup_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<ns::NotificationObserver>> observers_;

  struct Blocks;
  std::unique_ptr<Blocks> blocks_;  // the override closures, set before tasks run
};
