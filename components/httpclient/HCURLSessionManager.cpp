#include "httpclient/HCURLSessionManager.h"

#include <cstdlib>

#include "dispatch/Semaphore.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/url/URLAuthenticationChallenge.h"
#include "ns/url/URLCredential.h"
#include "ns/url/URLProtectionSpace.h"

// Invariants: a task delegate is in delegates_ from its task's creation until the manager
// has scheduled the task's completion work; that work holds the delegate until the
// completion closure has run. Override closures live in blocks_ and are read under mutex_,
// so setting one while tasks run is safe.

namespace {

const bool kRegistered = (ns::KeyedUnarchiver::registerClass<HCURLSessionManager>("HCURLSessionManager"), true);

ns::Value objectValue(const std::shared_ptr<HCURLResponseSerialization>& serializer) {
  if (auto object = std::dynamic_pointer_cast<ns::Object>(serializer)) return ns::Value(object);
  return ns::Value();
}

ns::Value urlValue(const ns::URL& url) { return ns::Value(std::make_shared<ns::URL>(url)); }

}  // namespace

struct HCURLSessionManager::Blocks {
  std::function<void(const SessionPtr&, const ns::Error&)> sessionDidBecomeInvalid;
  ChallengeBlock sessionDidReceiveAuthenticationChallenge;
  std::function<void(const SessionPtr&)> didFinishEventsForBackgroundURLSession;
  std::function<std::optional<ns::URLRequest>(const SessionPtr&, const TaskPtr&,
                                              const std::shared_ptr<ns::HTTPURLResponse>&, const ns::URLRequest&)>
      taskWillPerformHTTPRedirection;
  TaskChallengeBlock taskDidReceiveAuthenticationChallenge;
  std::function<std::shared_ptr<ns::InputStream>(const SessionPtr&, const TaskPtr&)> taskNeedNewBodyStream;
  std::function<void(const SessionPtr&, const TaskPtr&, std::int64_t, std::int64_t, std::int64_t)> taskDidSendBodyData;
  std::function<void(const SessionPtr&, const TaskPtr&, const ns::Error&)> taskDidComplete;
  std::function<ns::URLSessionResponseDisposition(const SessionPtr&, const std::shared_ptr<ns::URLSessionDataTask>&,
                                                  const std::shared_ptr<ns::URLResponse>&)>
      dataTaskDidReceiveResponse;
  std::function<void(const SessionPtr&, const std::shared_ptr<ns::URLSessionDataTask>&,
                     const std::shared_ptr<ns::URLSessionDownloadTask>&)>
      dataTaskDidBecomeDownloadTask;
  std::function<void(const SessionPtr&, const std::shared_ptr<ns::URLSessionDataTask>&, const ns::Data&)>
      dataTaskDidReceiveData;
  std::function<std::shared_ptr<ns::CachedURLResponse>(
      const SessionPtr&, const std::shared_ptr<ns::URLSessionDataTask>&, const std::shared_ptr<ns::CachedURLResponse>&)>
      dataTaskWillCacheResponse;
  std::function<std::optional<ns::URL>(const SessionPtr&, const std::shared_ptr<ns::URLSessionDownloadTask>&,
                                       const ns::URL&)>
      downloadTaskDidFinishDownloading;
  std::function<void(const SessionPtr&, const std::shared_ptr<ns::URLSessionDownloadTask>&, std::int64_t, std::int64_t,
                     std::int64_t)>
      downloadTaskDidWriteData;
  std::function<void(const SessionPtr&, const std::shared_ptr<ns::URLSessionDownloadTask>&, std::int64_t, std::int64_t)>
      downloadTaskDidResume;
};

std::vector<std::shared_ptr<ns::KeyValueObservation>> HCBindTaskProgress(
    const std::shared_ptr<ns::URLSessionTask>& task, const std::shared_ptr<ns::Progress>& uploadProgress,
    const std::shared_ptr<ns::Progress>& downloadProgress,
    std::function<void(const std::shared_ptr<ns::Progress>&, bool download)> fractionChanged) {
  std::vector<std::shared_ptr<ns::KeyValueObservation>> observations;
  const std::weak_ptr<ns::URLSessionTask> weakTask = task;
  for (const auto& progress : {uploadProgress, downloadProgress}) {
    progress->setCancellable(true);
    progress->setCancellationHandler([weakTask] {
      if (auto strong = weakTask.lock()) strong->cancel();
    });
    progress->setPausable(true);
    progress->setPausingHandler([weakTask] {
      if (auto strong = weakTask.lock()) strong->suspend();
    });
    progress->setResumingHandler([weakTask] {
      if (auto strong = weakTask.lock()) strong->resume();
    });
  }
  // Counters of the task become the progress objects' counts; the progress objects' own
  // changes reach the caller's closures.
  const std::pair<const char*, std::pair<ns::Progress*, bool>> counters[] = {
      {"countOfBytesReceived", {downloadProgress.get(), false}},
      {"countOfBytesExpectedToReceive", {downloadProgress.get(), true}},
      {"countOfBytesSent", {uploadProgress.get(), false}},
      {"countOfBytesExpectedToSend", {uploadProgress.get(), true}},
  };
  for (const auto& [key, target] : counters) {
    ns::Progress* progress = target.first;
    const bool total = target.second;
    observations.push_back(task->addObserver(
        key, ns::KeyValueObservingOptions::New,
        [progress, total](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange& change) {
          if (!change.newValue) return;
          const std::int64_t value = change.newValue->integerValue();
          if (total) {
            progress->setTotalUnitCount(value);
          } else {
            progress->setCompletedUnitCount(value);
          }
        }));
  }
  auto observeFraction = [&](const std::shared_ptr<ns::Progress>& progress, bool download) {
    std::weak_ptr<ns::Progress> weakProgress = progress;
    observations.push_back(
        progress->addObserver("fractionCompleted", ns::KeyValueObservingOptions::New,
                              [fractionChanged, weakProgress, download](ns::KeyValueObserving&, const std::string&,
                                                                        const ns::KeyValueChange&) {
                                if (auto strong = weakProgress.lock()) fractionChanged(strong, download);
                              }));
  };
  observeFraction(downloadProgress, true);
  observeFraction(uploadProgress, false);
  return observations;
}

// --- task delegate ----------------------------------------------------------------------

HCURLSessionManagerTaskDelegate::HCURLSessionManagerTaskDelegate()
    : uploadProgress(ns::Progress::progressWithTotalUnitCount(-1)),
      downloadProgress(ns::Progress::progressWithTotalUnitCount(-1)) {}

HCURLSessionManagerTaskDelegate::~HCURLSessionManagerTaskDelegate() { cleanUpProgressForTask(); }

void HCURLSessionManagerTaskDelegate::setupProgressForTask(const std::shared_ptr<ns::URLSessionTask>& t) {
  task = t;
  uploadProgress->setTotalUnitCount(t->countOfBytesExpectedToSend());
  downloadProgress->setTotalUnitCount(t->countOfBytesExpectedToReceive());
  observations_ = HCBindTaskProgress(
      t, uploadProgress, downloadProgress, [this](const std::shared_ptr<ns::Progress>& progress, bool download) {
        const ProgressBlock& block = download ? downloadProgressBlock : uploadProgressBlock;
        if (block) block(progress);
      });
}

void HCURLSessionManagerTaskDelegate::cleanUpProgressForTask() {
  for (const auto& observation : observations_)
    if (observation) observation->invalidate();
  observations_.clear();
}

void HCURLSessionManagerTaskDelegate::didReceiveData(const ns::Data& data) {
  if (!mutableData_) mutableData_ = std::string();
  mutableData_->append(reinterpret_cast<const char*>(data.bytes()), data.length());
}

void HCURLSessionManagerTaskDelegate::didFinishDownloadingToURL(const std::shared_ptr<ns::URLSessionDownloadTask>& t,
                                                                const ns::URL& location) {
  downloadFileURL.reset();
  if (!downloadTaskDidFinishDownloading) return;
  downloadFileURL = downloadTaskDidFinishDownloading(location);
  if (!downloadFileURL) return;
  ns::Error error;
  const auto from = location.path(), to = downloadFileURL->path();
  if (!from || !to || !ns::FileManager::defaultManager().moveItemAtPath(*from, *to, &error)) {
    ns::NotificationCenter::defaultCenter().post(HCURLSessionDownloadTaskDidFailToMoveFileNotification, t,
                                                 error.userInfo());
  }
}

void HCURLSessionManagerTaskDelegate::didCompleteWithError(const std::shared_ptr<ns::URLSessionTask>& t,
                                                           const ns::Error& error) {
  auto owner = manager.lock();
  ns::Value userInfo = ns::Value::dictionary();
  std::shared_ptr<HCURLResponseSerialization> serializer;
  if (owner) {
    serializer = owner->responseSerializer();
    userInfo.set(HCNetworkingTaskDidCompleteResponseSerializerKey, objectValue(serializer));
  }
  HCResponseData data;
  if (mutableData_) {
    data = ns::Data(std::move(*mutableData_));
    mutableData_.reset();
  }
  if (downloadFileURL) {
    userInfo.set(HCNetworkingTaskDidCompleteAssetPathKey, urlValue(*downloadFileURL));
  } else if (data) {
    userInfo.set(HCNetworkingTaskDidCompleteResponseDataKey, *data);
  }
  const dispatch::Queue queue = owner && owner->completionQueue() ? *owner->completionQueue() : dispatch::Queue::main();
  const dispatch::Group group =
      owner && owner->completionGroup() ? *owner->completionGroup() : HCURLSessionManager::sharedCompletionGroup();
  const CompletionHandler completion = completionHandler;
  const std::shared_ptr<ns::URLResponse> response = t->response();
  auto finish = [queue, group, completion, response, t](std::optional<ns::Value> object, ns::Error failure,
                                                        ns::Value info) {
    group.async(queue, [completion, response, object, failure, info, t] {
      if (completion) completion(response, object, failure);
      dispatch::Queue::main().async([t, info] {
        ns::NotificationCenter::defaultCenter().post(HCNetworkingTaskDidCompleteNotification, t, info);
      });
    });
  };
  if (error) {
    userInfo.set(HCNetworkingTaskDidCompleteErrorKey, std::make_shared<ns::Error>(error));
    finish(std::nullopt, error, userInfo);
    return;
  }
  const std::optional<ns::URL> fileURL = downloadFileURL;
  HCURLSessionManager::processingQueue().async([serializer, response, data, fileURL, userInfo, finish]() mutable {
    ns::Error serializationError;
    std::optional<ns::Value> object;
    if (serializer) object = serializer->responseObjectForResponse(response, data, &serializationError);
    if (fileURL) object = urlValue(*fileURL);
    if (object) userInfo.set(HCNetworkingTaskDidCompleteSerializedResponseKey, *object);
    if (serializationError)
      userInfo.set(HCNetworkingTaskDidCompleteErrorKey, std::make_shared<ns::Error>(serializationError));
    finish(object, serializationError, userInfo);
  });
}

// --- manager: set-up and properties ------------------------------------------------------

const dispatch::Queue& HCURLSessionManager::processingQueue() {
  static const auto* queue =
      new dispatch::Queue(dispatch::Queue::concurrent("com.httpclient.networking.session.manager.processing"));
  return *queue;
}

const dispatch::Group& HCURLSessionManager::sharedCompletionGroup() {
  static const auto* group = new dispatch::Group();
  return *group;
}

HCURLSessionManager::HCURLSessionManager(Token) : blocks_(std::make_unique<Blocks>()) {}

std::shared_ptr<HCURLSessionManager> HCURLSessionManager::create(
    std::shared_ptr<ns::URLSessionConfiguration> configuration) {
  std::shared_ptr<HCURLSessionManager> manager(new HCURLSessionManager(Token{}));
  manager->setUp(std::move(configuration));
  return manager;
}

void HCURLSessionManager::setUp(std::shared_ptr<ns::URLSessionConfiguration> configuration) {
  configuration_ = configuration ? configuration : ns::URLSessionConfiguration::defaultSessionConfiguration();
  operationQueue_ = std::make_shared<ns::OperationQueue>();
  operationQueue_->setMaxConcurrentOperationCount(1);
  {
    dispatch::MutexLock lock(mutex_);
    responseSerializer_ = HCJSONResponseSerializer::serializer();
    securityPolicy_ = HCSecurityPolicy::defaultPolicy();
    reachabilityManager_ = HCNetworkReachabilityManager::sharedManager();
  }
  session_ = ns::URLSession::sessionWithConfiguration(configuration_, shared_from_this(), operationQueue_);

  ns::URLSessionTask::installStateNotices();
  const std::weak_ptr<HCURLSessionManager> weak = weak_from_this();
  auto relay = [weak](const char* name) {
    return [weak, name](const ns::Notification& note) {
      if (auto self = weak.lock()) self->taskStateNotice(note, name);
    };
  };
  auto& center = ns::NotificationCenter::defaultCenter();
  observers_.push_back(center.addObserver(std::string(ns::URLSessionTaskResumeNotice), nullptr,
                                          relay(HCNetworkingTaskDidResumeNotification)));
  observers_.push_back(center.addObserver(std::string(ns::URLSessionTaskSuspendNotice), nullptr,
                                          relay(HCNetworkingTaskDidSuspendNotification)));
}

HCURLSessionManager::~HCURLSessionManager() {
  for (const auto& observer : observers_) ns::NotificationCenter::defaultCenter().removeObserver(observer);
}

std::shared_ptr<HCURLResponseSerialization> HCURLSessionManager::responseSerializer() const {
  dispatch::MutexLock lock(mutex_);
  return responseSerializer_;
}
void HCURLSessionManager::setResponseSerializer(std::shared_ptr<HCURLResponseSerialization> serializer) {
  dispatch::MutexLock lock(mutex_);
  responseSerializer_ = std::move(serializer);
}
std::shared_ptr<HCSecurityPolicy> HCURLSessionManager::securityPolicy() const {
  dispatch::MutexLock lock(mutex_);
  return securityPolicy_;
}
void HCURLSessionManager::setSecurityPolicy(std::shared_ptr<HCSecurityPolicy> policy) {
  dispatch::MutexLock lock(mutex_);
  securityPolicy_ = std::move(policy);
}
std::shared_ptr<HCNetworkReachabilityManager> HCURLSessionManager::reachabilityManager() const {
  dispatch::MutexLock lock(mutex_);
  return reachabilityManager_;
}
void HCURLSessionManager::setReachabilityManager(std::shared_ptr<HCNetworkReachabilityManager> manager) {
  dispatch::MutexLock lock(mutex_);
  reachabilityManager_ = std::move(manager);
}
std::optional<dispatch::Queue> HCURLSessionManager::completionQueue() const {
  dispatch::MutexLock lock(mutex_);
  return completionQueue_;
}
void HCURLSessionManager::setCompletionQueue(std::optional<dispatch::Queue> queue) {
  dispatch::MutexLock lock(mutex_);
  completionQueue_ = std::move(queue);
}
std::optional<dispatch::Group> HCURLSessionManager::completionGroup() const {
  dispatch::MutexLock lock(mutex_);
  return completionGroup_;
}
void HCURLSessionManager::setCompletionGroup(std::optional<dispatch::Group> group) {
  dispatch::MutexLock lock(mutex_);
  completionGroup_ = std::move(group);
}

std::string HCURLSessionManager::taskDescriptionForSessionTasks() const {
  return ns::format("%p", static_cast<const void*>(this));
}

std::string HCURLSessionManager::description() const {
  return ns::format("<%@: %p, session: %@, operationQueue: %@>", className(), static_cast<const void*>(this),
                    ns::Value(std::static_pointer_cast<ns::Object>(session_)),
                    ns::Value(std::static_pointer_cast<ns::Object>(operationQueue_)));
}

std::shared_ptr<HCURLSessionManager> HCURLSessionManager::copy() const { return create(configuration_); }

void HCURLSessionManager::encodeWithCoder(ns::KeyedArchiver& coder) const {
  if (const auto& identifier = configuration_->identifier()) coder.encodeObject(ns::Value(*identifier), "identifier");
}

std::shared_ptr<ns::URLSessionConfiguration> HCURLSessionManager::decodeConfiguration(ns::KeyedUnarchiver& coder) {
  const ns::Value identifier = coder.decodeObject("identifier");
  if (identifier.isString())
    return ns::URLSessionConfiguration::backgroundSessionConfiguration(*identifier.getString());
  return nullptr;
}

std::shared_ptr<HCURLSessionManager> HCURLSessionManager::initWithCoder(ns::KeyedUnarchiver& coder) {
  return create(decodeConfiguration(coder));
}

void HCURLSessionManager::invalidateSessionCancelingTasks(bool cancelPendingTasks) {
  auto session = session_;
  dispatch::Queue::main().async([session, cancelPendingTasks] {
    if (cancelPendingTasks) {
      session->invalidateAndCancel();
    } else {
      session->finishTasksAndInvalidate();
    }
  });
}

// --- registry ---------------------------------------------------------------------------

std::shared_ptr<HCURLSessionManagerTaskDelegate> HCURLSessionManager::delegateForTask(const TaskPtr& task) const {
  if (!task) return nullptr;
  dispatch::MutexLock lock(mutex_);
  auto it = delegates_.find(task->taskIdentifier());
  return it == delegates_.end() ? nullptr : it->second;
}

void HCURLSessionManager::setDelegate(const std::shared_ptr<HCURLSessionManagerTaskDelegate>& delegate,
                                      const TaskPtr& task) {
  dispatch::MutexLock lock(mutex_);
  delegates_[task->taskIdentifier()] = delegate;
  delegate->setupProgressForTask(task);
}

void HCURLSessionManager::removeDelegateForTask(const TaskPtr& task) {
  auto delegate = delegateForTask(task);
  dispatch::MutexLock lock(mutex_);
  if (delegate) delegate->cleanUpProgressForTask();
  delegates_.erase(task->taskIdentifier());
}

std::shared_ptr<HCURLSessionManagerTaskDelegate> HCURLSessionManager::addDelegate(const TaskPtr& task,
                                                                                  CompletionHandler completion) {
  auto delegate = std::make_shared<HCURLSessionManagerTaskDelegate>();
  delegate->manager = weak_from_this();
  delegate->completionHandler = std::move(completion);
  task->setTaskDescription(taskDescriptionForSessionTasks());
  setDelegate(delegate, task);
  return delegate;
}

std::shared_ptr<ns::Progress> HCURLSessionManager::uploadProgressForTask(const TaskPtr& task) const {
  auto delegate = delegateForTask(task);
  return delegate ? delegate->uploadProgress : nullptr;
}

std::shared_ptr<ns::Progress> HCURLSessionManager::downloadProgressForTask(const TaskPtr& task) const {
  auto delegate = delegateForTask(task);
  return delegate ? delegate->downloadProgress : nullptr;
}

std::vector<HCURLSessionManager::TaskPtr> HCURLSessionManager::tasksForKeyPath(const std::string& keyPath) const {
  std::vector<TaskPtr> data, upload, download;
  if (ns::OperationQueue::currentQueue() == operationQueue_) {
    // The session answers on this very queue: waiting here would never end.
    dispatch::MutexLock lock(mutex_);
    for (const auto& [id, delegate] : delegates_) {
      auto task = delegate->task.lock();
      if (!task || task->state() == ns::URLSessionTask::State::Completed) continue;
      if (std::dynamic_pointer_cast<ns::URLSessionUploadTask>(task)) {
        upload.push_back(task);
      } else if (std::dynamic_pointer_cast<ns::URLSessionDataTask>(task)) {
        data.push_back(task);
      } else {
        download.push_back(task);
      }
    }
  } else {
    dispatch::Semaphore done(0);
    session_->getTasksWithCompletionHandler([&](std::vector<std::shared_ptr<ns::URLSessionDataTask>> d,
                                                std::vector<std::shared_ptr<ns::URLSessionUploadTask>> u,
                                                std::vector<std::shared_ptr<ns::URLSessionDownloadTask>> w) {
      data.assign(d.begin(), d.end());
      upload.assign(u.begin(), u.end());
      download.assign(w.begin(), w.end());
      done.signal();
    });
    done.wait();
  }
  if (keyPath == "dataTasks") return data;
  if (keyPath == "uploadTasks") return upload;
  if (keyPath == "downloadTasks") return download;
  if (keyPath != "tasks") return {};
  data.insert(data.end(), upload.begin(), upload.end());
  data.insert(data.end(), download.begin(), download.end());
  return data;
}

std::vector<HCURLSessionManager::TaskPtr> HCURLSessionManager::tasks() const { return tasksForKeyPath("tasks"); }
std::vector<HCURLSessionManager::TaskPtr> HCURLSessionManager::dataTasks() const {
  return tasksForKeyPath("dataTasks");
}
std::vector<HCURLSessionManager::TaskPtr> HCURLSessionManager::uploadTasks() const {
  return tasksForKeyPath("uploadTasks");
}
std::vector<HCURLSessionManager::TaskPtr> HCURLSessionManager::downloadTasks() const {
  return tasksForKeyPath("downloadTasks");
}

void HCURLSessionManager::taskStateNotice(const ns::Notification& note, const char* relayName) const {
  auto task = std::dynamic_pointer_cast<ns::URLSessionTask>(note.object());
  if (!task || task->taskDescription() != taskDescriptionForSessionTasks()) return;
  dispatch::Queue::main().async([task, relayName] { ns::NotificationCenter::defaultCenter().post(relayName, task); });
}

// --- task creation ----------------------------------------------------------------------

std::shared_ptr<ns::URLSessionDataTask> HCURLSessionManager::dataTaskWithRequest(const ns::URLRequest& request,
                                                                                 CompletionHandler completionHandler) {
  return dataTaskWithRequest(request, nullptr, nullptr, std::move(completionHandler));
}

std::shared_ptr<ns::URLSessionDataTask> HCURLSessionManager::dataTaskWithRequest(const ns::URLRequest& request,
                                                                                 ProgressBlock uploadProgress,
                                                                                 ProgressBlock downloadProgress,
                                                                                 CompletionHandler completionHandler) {
  auto task = session_->dataTaskWithRequest(request);
  if (!task) return nullptr;
  auto delegate = addDelegate(task, std::move(completionHandler));
  delegate->uploadProgressBlock = std::move(uploadProgress);
  delegate->downloadProgressBlock = std::move(downloadProgress);
  return task;
}

std::shared_ptr<ns::URLSessionUploadTask> HCURLSessionManager::uploadTaskWithRequest(
    const ns::URLRequest& request, const ns::URL& fromFile, ProgressBlock progress,
    CompletionHandler completionHandler) {
  auto task = session_->uploadTaskWithRequest(request, fromFile);
  const bool background = configuration_->identifier().has_value();
  for (int attempt = 0; !task && attemptsToRecreateUploadTasksForBackgroundSessions && background && attempt < 3;
       ++attempt) {
    task = session_->uploadTaskWithRequest(request, fromFile);
  }
  if (!task) return nullptr;
  addDelegate(task, std::move(completionHandler))->uploadProgressBlock = std::move(progress);
  return task;
}

std::shared_ptr<ns::URLSessionUploadTask> HCURLSessionManager::uploadTaskWithRequest(
    const ns::URLRequest& request, const ns::Data& fromData, ProgressBlock progress,
    CompletionHandler completionHandler) {
  auto task = session_->uploadTaskWithRequest(request, fromData);
  if (!task) return nullptr;
  addDelegate(task, std::move(completionHandler))->uploadProgressBlock = std::move(progress);
  return task;
}

std::shared_ptr<ns::URLSessionUploadTask> HCURLSessionManager::uploadTaskWithStreamedRequest(
    const ns::URLRequest& request, ProgressBlock progress, CompletionHandler completionHandler) {
  auto task = session_->uploadTaskWithStreamedRequest(request);
  if (!task) return nullptr;
  addDelegate(task, std::move(completionHandler))->uploadProgressBlock = std::move(progress);
  return task;
}

namespace {

HCURLSessionManagerTaskDelegate::Destination wrapDestination(HCURLSessionManager::DestinationBlock destination,
                                                             std::weak_ptr<ns::URLSessionTask> task) {
  if (!destination) return nullptr;
  return [destination, task](const ns::URL& location) -> std::optional<ns::URL> {
    auto strong = task.lock();
    return destination(location, strong ? strong->response() : nullptr);
  };
}

}  // namespace

std::shared_ptr<ns::URLSessionDownloadTask> HCURLSessionManager::downloadTaskWithRequest(
    const ns::URLRequest& request, ProgressBlock progress, DestinationBlock destination,
    CompletionHandler completionHandler) {
  auto task = session_->downloadTaskWithRequest(request);
  if (!task) return nullptr;
  auto delegate = addDelegate(task, std::move(completionHandler));
  delegate->downloadTaskDidFinishDownloading = wrapDestination(std::move(destination), task);
  delegate->downloadProgressBlock = std::move(progress);
  return task;
}

std::shared_ptr<ns::URLSessionDownloadTask> HCURLSessionManager::downloadTaskWithResumeData(
    const ns::Data& resumeData, ProgressBlock progress, DestinationBlock destination,
    CompletionHandler completionHandler) {
  auto task = session_->downloadTaskWithResumeData(resumeData);
  if (!task) return nullptr;
  auto delegate = addDelegate(task, std::move(completionHandler));
  delegate->downloadTaskDidFinishDownloading = wrapDestination(std::move(destination), task);
  delegate->downloadProgressBlock = std::move(progress);
  return task;
}

// --- override closures ------------------------------------------------------------------

#define HC_BLOCK_SETTER(Name, field, Type)     \
  void HCURLSessionManager::Name(Type block) { \
    dispatch::MutexLock lock(mutex_);          \
    blocks_->field = std::move(block);         \
  }

HC_BLOCK_SETTER(setSessionDidBecomeInvalidBlock, sessionDidBecomeInvalid,
                std::function<void(const SessionPtr&, const ns::Error&)>)
HC_BLOCK_SETTER(setSessionDidReceiveAuthenticationChallengeBlock, sessionDidReceiveAuthenticationChallenge,
                ChallengeBlock)
HC_BLOCK_SETTER(setDidFinishEventsForBackgroundURLSessionBlock, didFinishEventsForBackgroundURLSession,
                std::function<void(const SessionPtr&)>)
HC_BLOCK_SETTER(setTaskWillPerformHTTPRedirectionBlock, taskWillPerformHTTPRedirection,
                decltype(Blocks::taskWillPerformHTTPRedirection))
HC_BLOCK_SETTER(setTaskDidReceiveAuthenticationChallengeBlock, taskDidReceiveAuthenticationChallenge,
                TaskChallengeBlock)
HC_BLOCK_SETTER(setTaskNeedNewBodyStreamBlock, taskNeedNewBodyStream, decltype(Blocks::taskNeedNewBodyStream))
HC_BLOCK_SETTER(setTaskDidSendBodyDataBlock, taskDidSendBodyData, decltype(Blocks::taskDidSendBodyData))
HC_BLOCK_SETTER(setTaskDidCompleteBlock, taskDidComplete, decltype(Blocks::taskDidComplete))
HC_BLOCK_SETTER(setDataTaskDidReceiveResponseBlock, dataTaskDidReceiveResponse,
                decltype(Blocks::dataTaskDidReceiveResponse))
HC_BLOCK_SETTER(setDataTaskDidBecomeDownloadTaskBlock, dataTaskDidBecomeDownloadTask,
                decltype(Blocks::dataTaskDidBecomeDownloadTask))
HC_BLOCK_SETTER(setDataTaskDidReceiveDataBlock, dataTaskDidReceiveData, decltype(Blocks::dataTaskDidReceiveData))
HC_BLOCK_SETTER(setDataTaskWillCacheResponseBlock, dataTaskWillCacheResponse,
                decltype(Blocks::dataTaskWillCacheResponse))
HC_BLOCK_SETTER(setDownloadTaskDidFinishDownloadingBlock, downloadTaskDidFinishDownloading,
                decltype(Blocks::downloadTaskDidFinishDownloading))
HC_BLOCK_SETTER(setDownloadTaskDidWriteDataBlock, downloadTaskDidWriteData, decltype(Blocks::downloadTaskDidWriteData))
HC_BLOCK_SETTER(setDownloadTaskDidResumeBlock, downloadTaskDidResume, decltype(Blocks::downloadTaskDidResume))

#undef HC_BLOCK_SETTER

#define HC_BLOCK(field)               \
  ([this] {                           \
    dispatch::MutexLock lock(mutex_); \
    return blocks_->field;            \
  }())

// --- platform callbacks -----------------------------------------------------------------

void HCURLSessionManager::didBecomeInvalidWithError(const SessionPtr& session, const ns::Error& error) {
  if (auto block = HC_BLOCK(sessionDidBecomeInvalid)) block(session, error);
  ns::NotificationCenter::defaultCenter().post(HCURLSessionDidInvalidateNotification, session);
}

// A server-trust challenge judged by the security policy. A trust the policy accepts is
// answered with its credential; at session level, when the platform makes none, the
// default handling takes over. Other challenges get the default handling.
ns::URLSessionAuthChallengeDisposition HCURLSessionManager::answerChallenge(
    const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge, bool taskLevel,
    std::shared_ptr<ns::URLCredential>* credential) const {
  const auto& space = challenge->protectionSpace();
  if (!space || space->authenticationMethod() != ns::URLAuthenticationMethodServerTrust || !space->serverTrust())
    return ns::URLSessionAuthChallengeDisposition::PerformDefaultHandling;
  if (!securityPolicy()->evaluateServerTrust(*space->serverTrust(), space->host()))
    return ns::URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge;
  *credential = ns::URLCredential::credentialForTrust(space->serverTrust());
  return *credential || taskLevel ? ns::URLSessionAuthChallengeDisposition::UseCredential
                                  : ns::URLSessionAuthChallengeDisposition::PerformDefaultHandling;
}

bool HCURLSessionManager::didReceiveChallenge(const SessionPtr& session,
                                              const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge,
                                              ns::URLSessionChallengeCompletion completionHandler) {
  std::shared_ptr<ns::URLCredential> credential;
  auto block = HC_BLOCK(sessionDidReceiveAuthenticationChallenge);
  const auto disposition =
      block ? block(session, challenge, &credential) : answerChallenge(challenge, false, &credential);
  if (completionHandler) completionHandler(disposition, credential);
  return true;
}

bool HCURLSessionManager::didReceiveChallenge(const SessionPtr& session, const TaskPtr& task,
                                              const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge,
                                              ns::URLSessionChallengeCompletion completionHandler) {
  std::shared_ptr<ns::URLCredential> credential;
  auto block = HC_BLOCK(taskDidReceiveAuthenticationChallenge);
  const auto disposition =
      block ? block(session, task, challenge, &credential) : answerChallenge(challenge, true, &credential);
  if (completionHandler) completionHandler(disposition, credential);
  return true;
}

bool HCURLSessionManager::didFinishEventsForBackgroundURLSession(const SessionPtr& session) {
  auto block = HC_BLOCK(didFinishEventsForBackgroundURLSession);
  if (!block) return false;
  dispatch::Queue::main().async([block, session] { block(session); });
  return true;
}

bool HCURLSessionManager::willPerformHTTPRedirection(
    const SessionPtr& session, const TaskPtr& task, const std::shared_ptr<ns::HTTPURLResponse>& response,
    const ns::URLRequest& request, std::function<void(std::optional<ns::URLRequest>)> completionHandler) {
  auto block = HC_BLOCK(taskWillPerformHTTPRedirection);
  if (!block) return false;  // the platform then follows redirects by itself
  auto next = block(session, task, response, request);
  if (completionHandler) completionHandler(std::move(next));
  return true;
}

bool HCURLSessionManager::needNewBodyStream(const SessionPtr& session, const TaskPtr& task,
                                            std::function<void(std::shared_ptr<ns::InputStream>)> completionHandler) {
  std::shared_ptr<ns::InputStream> stream;
  if (auto block = HC_BLOCK(taskNeedNewBodyStream)) {
    stream = block(session, task);
  } else if (auto original = task->originalRequest(); original && original->HTTPBodyStream()) {
    stream = original->HTTPBodyStream()->copy();
  }
  if (completionHandler) completionHandler(stream);
  return true;
}

void HCURLSessionManager::didSendBodyData(const SessionPtr& session, const TaskPtr& task, std::int64_t bytesSent,
                                          std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) {
  std::int64_t expected = totalBytesExpectedToSend;
  if (expected == ns::URLSessionTask::TransferSizeUnknown) {
    if (auto original = task->originalRequest())
      if (auto length = original->valueForHTTPHeaderField("Content-Length"))
        expected = std::strtoll(length->c_str(), nullptr, 10);
  }
  if (auto block = HC_BLOCK(taskDidSendBodyData)) block(session, task, bytesSent, totalBytesSent, expected);
}

void HCURLSessionManager::didCompleteWithError(const SessionPtr& session, const TaskPtr& task, const ns::Error& error) {
  if (auto delegate = delegateForTask(task)) {
    delegate->didCompleteWithError(task, error);
    removeDelegateForTask(task);
  }
  if (auto block = HC_BLOCK(taskDidComplete)) block(session, task, error);
}

bool HCURLSessionManager::didReceiveResponse(const SessionPtr& session,
                                             const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
                                             const std::shared_ptr<ns::URLResponse>& response,
                                             std::function<void(ns::URLSessionResponseDisposition)> completionHandler) {
  auto block = HC_BLOCK(dataTaskDidReceiveResponse);
  if (!block) return false;
  const auto disposition = block(session, dataTask, response);
  if (completionHandler) completionHandler(disposition);
  return true;
}

void HCURLSessionManager::didBecomeDownloadTask(const SessionPtr& session,
                                                const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
                                                const std::shared_ptr<ns::URLSessionDownloadTask>& downloadTask) {
  if (auto delegate = delegateForTask(dataTask)) {
    removeDelegateForTask(dataTask);
    setDelegate(delegate, downloadTask);
  }
  if (auto block = HC_BLOCK(dataTaskDidBecomeDownloadTask)) block(session, dataTask, downloadTask);
}

void HCURLSessionManager::didReceiveData(const SessionPtr& session,
                                         const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
                                         const ns::Data& data) {
  if (auto delegate = delegateForTask(dataTask)) delegate->didReceiveData(data);
  if (auto block = HC_BLOCK(dataTaskDidReceiveData)) block(session, dataTask, data);
}

bool HCURLSessionManager::willCacheResponse(
    const SessionPtr& session, const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
    const std::shared_ptr<ns::CachedURLResponse>& proposedResponse,
    std::function<void(std::shared_ptr<ns::CachedURLResponse>)> completionHandler) {
  auto block = HC_BLOCK(dataTaskWillCacheResponse);
  if (!block) return false;
  auto response = block(session, dataTask, proposedResponse);
  if (completionHandler) completionHandler(std::move(response));
  return true;
}

void HCURLSessionManager::didFinishDownloadingToURL(const SessionPtr& session,
                                                    const std::shared_ptr<ns::URLSessionDownloadTask>& downloadTask,
                                                    const ns::URL& location) {
  auto delegate = delegateForTask(downloadTask);
  if (auto block = HC_BLOCK(downloadTaskDidFinishDownloading)) {
    if (auto destination = block(session, downloadTask, location)) {
      if (delegate) delegate->downloadFileURL = destination;
      ns::Error error;
      const auto from = location.path(), to = destination->path();
      if (!from || !to || !ns::FileManager::defaultManager().moveItemAtPath(*from, *to, &error)) {
        ns::NotificationCenter::defaultCenter().post(HCURLSessionDownloadTaskDidFailToMoveFileNotification,
                                                     downloadTask, error.userInfo());
      }
      return;
    }
  }
  if (delegate) delegate->didFinishDownloadingToURL(downloadTask, location);
}

void HCURLSessionManager::didWriteData(const SessionPtr& session,
                                       const std::shared_ptr<ns::URLSessionDownloadTask>& downloadTask,
                                       std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                       std::int64_t totalBytesExpectedToWrite) {
  if (auto block = HC_BLOCK(downloadTaskDidWriteData))
    block(session, downloadTask, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
}

void HCURLSessionManager::didResumeAtOffset(const SessionPtr& session,
                                            const std::shared_ptr<ns::URLSessionDownloadTask>& downloadTask,
                                            std::int64_t fileOffset, std::int64_t expectedTotalBytes) {
  if (auto block = HC_BLOCK(downloadTaskDidResume)) block(session, downloadTask, fileOffset, expectedTotalBytes);
}
