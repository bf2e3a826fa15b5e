#pragma once

// The URL session manager of both HTTP clients in this process (the application's and the
// share client's), as one implementation over a traits type. The traits name the client's
// response serializer, security policy and reachability types, its notice names and class
// name, and where the two clients deliberately differ (see HCURLSessionManagerTraits).
// Each client's public class is an alias of its instantiation; see HCURLSessionManager.h
// for what a manager does.
//
// Threading: tasks may be made and properties set from any thread; callbacks run one at a
// time on operationQueue (width 1). The task registry is guarded by its mutex.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "dispatch/Group.h"
#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "ns/Coding.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/url/Progress.h"
#include "ns/url/URLSession.h"
#include "ns/url/URLSessionConfiguration.h"
#include "ns/url/URLSessionDelegate.h"
#include "ns/url/URLSessionTask.h"

// Ties a task to its two progress objects: cancelling, pausing and resuming them acts on the
// task, the task's byte counters become their counts, and every change of their fraction
// calls `fractionChanged` (with whether it is the download one). Invalidating the returned
// observations ends all of it.
std::vector<std::shared_ptr<ns::KeyValueObservation>> HCBindTaskProgress(
    const std::shared_ptr<ns::URLSessionTask>& task, const std::shared_ptr<ns::Progress>& uploadProgress,
    const std::shared_ptr<ns::Progress>& downloadProgress,
    std::function<void(const std::shared_ptr<ns::Progress>&, bool download)> fractionChanged);

using HCSessionProgressBlock = std::function<void(const std::shared_ptr<ns::Progress>&)>;
using HCSessionCompletionHandler =
    std::function<void(const std::shared_ptr<ns::URLResponse>&, const std::optional<ns::Value>&, const ns::Error&)>;

template <class Traits>
class HCURLSessionManagerT;

// The state of one task: its progress, its bytes so far and the caller's closures.
//
// Progress comes in one of two forms, as the traits say (progressPerTask). Bound: an upload
// and a download progress object, bound to the task's byte counters and told to progress
// closures. Per task: one progress object, made with the task (total 0; an upload's total
// is the size it will send), handed out through a place the caller gives, and moved by the
// session's send, write and resume events.
template <class Traits>
class HCURLSessionManagerTaskDelegateT {
public:
  using ProgressBlock = HCSessionProgressBlock;
  using CompletionHandler = HCSessionCompletionHandler;
  using Destination = std::function<std::optional<ns::URL>(const ns::URL& temporaryURL)>;

  HCURLSessionManagerTaskDelegateT();
  ~HCURLSessionManagerTaskDelegateT();

  std::weak_ptr<HCURLSessionManagerT<Traits>> manager;
  std::weak_ptr<ns::URLSessionTask> task;
  std::optional<ns::URL> downloadFileURL;
  // Why a finished download could not be moved to its destination; the task then completes
  // with this error instead of the destination.
  ns::Error downloadMoveError;
  Destination downloadTaskDidFinishDownloading;
  ProgressBlock uploadProgressBlock;
  ProgressBlock downloadProgressBlock;
  CompletionHandler completionHandler;

  // Per task: the one progress object (both accessors answer it).
  std::shared_ptr<ns::Progress> progress;

  // Bound: the task's progress objects. Bound to the task at setup when a progress closure
  // is set, else on first use: they then start from the task's counts so far.
  std::shared_ptr<ns::Progress> uploadProgress();
  std::shared_ptr<ns::Progress> downloadProgress();

  // Takes the progress closures, which are set from here on.
  void setupProgressForTask(const std::shared_ptr<ns::URLSessionTask>& task);
  void cleanUpProgressForTask();
  void didReceiveData(const ns::Data& data);
  // Per task: the events that move the progress.
  void didSendBodyData(std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend);
  void didWriteData(std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite);
  void didResumeAtOffset(std::int64_t fileOffset, std::int64_t expectedTotalBytes);
  void didFinishDownloadingToURL(const std::shared_ptr<ns::URLSessionDownloadTask>& task, const ns::URL& location);
  void didCompleteWithError(const std::shared_ptr<ns::URLSessionTask>& task, const ns::Error& error);

private:
  void makeProgressLocked(bool late) REQUIRES(progressMutex_);

  std::optional<std::string> mutableData_ = std::string();
  dispatch::Mutex progressMutex_;
  std::shared_ptr<ns::Progress> uploadProgress_ GUARDED_BY(progressMutex_);
  std::shared_ptr<ns::Progress> downloadProgress_ GUARDED_BY(progressMutex_);
  std::vector<std::shared_ptr<ns::KeyValueObservation>> observations_ GUARDED_BY(progressMutex_);
  bool cleanedUp_ GUARDED_BY(progressMutex_) = false;
};

template <class Traits>
class HCURLSessionManagerT : public ns::Object,
                             public ns::Coding,
                             public ns::URLSessionDataDelegate,
                             public ns::URLSessionDownloadDelegate,
                             public std::enable_shared_from_this<HCURLSessionManagerT<Traits>> {
public:
  using TaskPtr = std::shared_ptr<ns::URLSessionTask>;
  using SessionPtr = std::shared_ptr<ns::URLSession>;
  using ProgressBlock = HCSessionProgressBlock;
  // Where a task operation puts the task's progress object (none: nowhere).
  using ProgressPlace = std::shared_ptr<ns::Progress>*;
  // What the upload and download operations take: a place (progress per task) or a closure.
  using TaskProgress = std::conditional_t<Traits::progressPerTask, ProgressPlace, ProgressBlock>;
  using CompletionHandler = HCSessionCompletionHandler;
  using DestinationBlock =
      std::function<std::optional<ns::URL>(const ns::URL& temporaryURL, const std::shared_ptr<ns::URLResponse>&)>;
  using ChallengeBlock = std::function<ns::URLSessionAuthChallengeDisposition(
      const SessionPtr&, const std::shared_ptr<ns::URLAuthenticationChallenge>&, std::shared_ptr<ns::URLCredential>*)>;
  using TaskChallengeBlock = std::function<ns::URLSessionAuthChallengeDisposition(
      const SessionPtr&, const TaskPtr&, const std::shared_ptr<ns::URLAuthenticationChallenge>&,
      std::shared_ptr<ns::URLCredential>*)>;

  // A manager over a new session with the configuration (the default one when null).
  static std::shared_ptr<HCURLSessionManagerT> create(
      std::shared_ptr<ns::URLSessionConfiguration> configuration = nullptr);
  ~HCURLSessionManagerT() override;

  const SessionPtr& session() const { return session_; }
  const std::shared_ptr<ns::OperationQueue>& operationQueue() const { return operationQueue_; }
  const std::shared_ptr<ns::URLSessionConfiguration>& sessionConfiguration() const { return configuration_; }

  std::shared_ptr<typename Traits::ResponseSerialization> responseSerializer() const;
  void setResponseSerializer(std::shared_ptr<typename Traits::ResponseSerialization> serializer);
  std::shared_ptr<typename Traits::SecurityPolicy> securityPolicy() const;
  void setSecurityPolicy(std::shared_ptr<typename Traits::SecurityPolicy> policy);
  std::shared_ptr<typename Traits::ReachabilityManager> reachabilityManager() const;
  void setReachabilityManager(std::shared_ptr<typename Traits::ReachabilityManager> manager);
  // Absent: the main queue / the process-wide group.
  std::optional<dispatch::Queue> completionQueue() const;
  void setCompletionQueue(std::optional<dispatch::Queue> queue);
  std::optional<dispatch::Group> completionGroup() const;
  void setCompletionGroup(std::optional<dispatch::Group> group);
  bool attemptsToRecreateUploadTasksForBackgroundSessions = false;

  // The unfinished tasks: the session's, which include tasks made on it directly. Called on
  // the delegate queue (where the session would have to answer: the wait would never end),
  // the manager's own registry instead.
  std::vector<TaskPtr> tasks() const;
  std::vector<TaskPtr> dataTasks() const;
  std::vector<TaskPtr> uploadTasks() const;
  std::vector<TaskPtr> downloadTasks() const;
  // "%p" of the manager: the description of every task it registers.
  const std::string& taskDescriptionForSessionTasks() const { return taskDescription_; }

  // On the main queue: cancel every task and invalidate (true), or let them finish (false).
  void invalidateSessionCancelingTasks(bool cancelPendingTasks);

  // Task creation: every task is returned suspended and registered.
  std::shared_ptr<ns::URLSessionDataTask> dataTaskWithRequest(const ns::URLRequest& request,
                                                              CompletionHandler completionHandler);
  std::shared_ptr<ns::URLSessionDataTask> dataTaskWithRequest(
      const ns::URLRequest& request, ProgressBlock uploadProgress, ProgressBlock downloadProgress,
      CompletionHandler completionHandler) requires(!Traits::progressPerTask);
  std::shared_ptr<ns::URLSessionUploadTask> uploadTaskWithRequest(const ns::URLRequest& request,
                                                                  const ns::URL& fromFile, TaskProgress progress,
                                                                  CompletionHandler completionHandler);
  std::shared_ptr<ns::URLSessionUploadTask> uploadTaskWithRequest(const ns::URLRequest& request,
                                                                  const ns::Data& fromData, TaskProgress progress,
                                                                  CompletionHandler completionHandler);
  std::shared_ptr<ns::URLSessionUploadTask> uploadTaskWithStreamedRequest(const ns::URLRequest& request,
                                                                          TaskProgress progress,
                                                                          CompletionHandler completionHandler);
  std::shared_ptr<ns::URLSessionDownloadTask> downloadTaskWithRequest(const ns::URLRequest& request,
                                                                      TaskProgress progress,
                                                                      DestinationBlock destination,
                                                                      CompletionHandler completionHandler);
  std::shared_ptr<ns::URLSessionDownloadTask> downloadTaskWithResumeData(const ns::Data& resumeData,
                                                                         TaskProgress progress,
                                                                         DestinationBlock destination,
                                                                         CompletionHandler completionHandler);

  // The task's progress (per task: the same object from both); null for a task the manager
  // does not know.
  std::shared_ptr<ns::Progress> uploadProgressForTask(const TaskPtr& task) const;
  std::shared_ptr<ns::Progress> downloadProgressForTask(const TaskPtr& task) const;

  // Override closures of the platform callbacks.
  using SessionDidBecomeInvalidBlock = std::function<void(const SessionPtr&, const ns::Error&)>;
  using DidFinishEventsForBackgroundURLSessionBlock = std::function<void(const SessionPtr&)>;
  using TaskWillPerformHTTPRedirectionBlock = std::function<std::optional<ns::URLRequest>(
      const SessionPtr&, const TaskPtr&, const std::shared_ptr<ns::HTTPURLResponse>&, const ns::URLRequest&)>;
  using TaskNeedNewBodyStreamBlock = std::function<std::shared_ptr<ns::InputStream>(const SessionPtr&, const TaskPtr&)>;
  using TaskDidSendBodyDataBlock =
      std::function<void(const SessionPtr&, const TaskPtr&, std::int64_t, std::int64_t, std::int64_t)>;
  using TaskDidCompleteBlock = std::function<void(const SessionPtr&, const TaskPtr&, const ns::Error&)>;
  using DataTaskDidReceiveResponseBlock = std::function<ns::URLSessionResponseDisposition(
      const SessionPtr&, const std::shared_ptr<ns::URLSessionDataTask>&, const std::shared_ptr<ns::URLResponse>&)>;
  using DataTaskDidBecomeDownloadTaskBlock =
      std::function<void(const SessionPtr&, const std::shared_ptr<ns::URLSessionDataTask>&,
                         const std::shared_ptr<ns::URLSessionDownloadTask>&)>;
  using DataTaskDidReceiveDataBlock =
      std::function<void(const SessionPtr&, const std::shared_ptr<ns::URLSessionDataTask>&, const ns::Data&)>;
  using DataTaskWillCacheResponseBlock = std::function<std::shared_ptr<ns::CachedURLResponse>(
      const SessionPtr&, const std::shared_ptr<ns::URLSessionDataTask>&,
      const std::shared_ptr<ns::CachedURLResponse>&)>;
  using DownloadTaskDidFinishDownloadingBlock = std::function<std::optional<ns::URL>(
      const SessionPtr&, const std::shared_ptr<ns::URLSessionDownloadTask>&, const ns::URL&)>;
  using DownloadTaskDidWriteDataBlock = std::function<void(
      const SessionPtr&, const std::shared_ptr<ns::URLSessionDownloadTask>&, std::int64_t, std::int64_t, std::int64_t)>;
  using DownloadTaskDidResumeBlock = std::function<void(
      const SessionPtr&, const std::shared_ptr<ns::URLSessionDownloadTask>&, std::int64_t, std::int64_t)>;
  void setSessionDidBecomeInvalidBlock(SessionDidBecomeInvalidBlock block);
  void setSessionDidReceiveAuthenticationChallengeBlock(ChallengeBlock block);
  void setDidFinishEventsForBackgroundURLSessionBlock(DidFinishEventsForBackgroundURLSessionBlock block);
  void setTaskWillPerformHTTPRedirectionBlock(TaskWillPerformHTTPRedirectionBlock block);
  void setTaskDidReceiveAuthenticationChallengeBlock(TaskChallengeBlock block);
  void setTaskNeedNewBodyStreamBlock(TaskNeedNewBodyStreamBlock block);
  void setTaskDidSendBodyDataBlock(TaskDidSendBodyDataBlock block);
  void setTaskDidCompleteBlock(TaskDidCompleteBlock block);
  void setDataTaskDidReceiveResponseBlock(DataTaskDidReceiveResponseBlock block);
  void setDataTaskDidBecomeDownloadTaskBlock(DataTaskDidBecomeDownloadTaskBlock block);
  void setDataTaskDidReceiveDataBlock(DataTaskDidReceiveDataBlock block);
  void setDataTaskWillCacheResponseBlock(DataTaskWillCacheResponseBlock block);
  void setDownloadTaskDidFinishDownloadingBlock(DownloadTaskDidFinishDownloadingBlock block);
  void setDownloadTaskDidWriteDataBlock(DownloadTaskDidWriteDataBlock block);
  void setDownloadTaskDidResumeBlock(DownloadTaskDidResumeBlock block);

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
  bool answersResponse(const std::shared_ptr<ns::URLSessionDataTask>& dataTask) const override;
  bool didReceiveResponse(const SessionPtr& session, const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
                          const std::shared_ptr<ns::URLResponse>& response,
                          std::function<void(ns::URLSessionResponseDisposition)> completionHandler) override;
  void didBecomeDownloadTask(const SessionPtr& session, const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
                             const std::shared_ptr<ns::URLSessionDownloadTask>& downloadTask) override;
  void didReceiveData(const SessionPtr& session, const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
                      const ns::Data& data) override;
  bool answersWillCacheResponse(const std::shared_ptr<ns::URLSessionDataTask>& dataTask) const override;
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

  std::string className() const override { return Traits::urlSessionManagerName; }
  std::string description() const override;
  // Archives keep the session configuration only; an unarchived manager starts with the
  // default serializer, policy, queues and no closures.
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<HCURLSessionManagerT> initWithCoder(ns::KeyedUnarchiver& coder);
  // The classes an unarchiver must allow to read a manager back.
  static std::vector<std::string> archiveClassNames();
  // A new manager with the same configuration only.
  virtual std::shared_ptr<HCURLSessionManagerT> copy() const;

  // The process-wide processing queue and completion group.
  static const dispatch::Queue& processingQueue();
  static const dispatch::Group& sharedCompletionGroup();

  // Internal: the task delegate registry.
  std::shared_ptr<HCURLSessionManagerTaskDelegateT<Traits>> delegateForTask(const TaskPtr& task) const;

protected:
  static std::shared_ptr<ns::URLSessionConfiguration> decodeConfiguration(ns::KeyedUnarchiver& coder);
  struct Token {};
  explicit HCURLSessionManagerT(Token);
  // Makes the session; called once by the factories after construction.
  void setUp(std::shared_ptr<ns::URLSessionConfiguration> configuration);

private:
  void setDelegate(const std::shared_ptr<HCURLSessionManagerTaskDelegateT<Traits>>& delegate, const TaskPtr& task);
  void removeDelegateForTask(const TaskPtr& task);
  std::shared_ptr<HCURLSessionManagerTaskDelegateT<Traits>> addDelegate(const TaskPtr& task,
                                                                        CompletionHandler completion,
                                                                        ProgressBlock uploadProgress = nullptr,
                                                                        ProgressBlock downloadProgress = nullptr);
  // The delegate of an upload or download task, with its progress in either form.
  std::shared_ptr<HCURLSessionManagerTaskDelegateT<Traits>> addTransferDelegate(const TaskPtr& task,
                                                                                CompletionHandler completion,
                                                                                TaskProgress progress, bool download);
  std::vector<TaskPtr> tasksForKeyPath(const std::string& keyPath) const;
  ns::URLSessionAuthChallengeDisposition answerChallenge(
      const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge, bool taskLevel,
      std::shared_ptr<ns::URLCredential>* credential) const;
  void taskStateNotice(const ns::Notification& note, const char* relayName) const;

  SessionPtr session_;
  std::shared_ptr<ns::OperationQueue> operationQueue_;
  std::shared_ptr<ns::URLSessionConfiguration> configuration_;

  mutable dispatch::Mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<HCURLSessionManagerTaskDelegateT<Traits>>> delegates_ GUARDED_BY(mutex_);
  std::shared_ptr<typename Traits::ResponseSerialization> responseSerializer_ GUARDED_BY(mutex_);
  std::shared_ptr<typename Traits::SecurityPolicy> securityPolicy_ GUARDED_BY(mutex_);
  std::shared_ptr<typename Traits::ReachabilityManager> reachabilityManager_ GUARDED_BY(mutex_);
  std::optional<dispatch::Queue> completionQueue_ GUARDED_BY(mutex_);
  std::optional<dispatch::Group> completionGroup_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<ns::NotificationObserver>> observers_;
  const std::string taskDescription_;  // made once: every task and state notice compares it

  struct Blocks;
  std::unique_ptr<Blocks> blocks_;  // the override closures, set before tasks run
};
