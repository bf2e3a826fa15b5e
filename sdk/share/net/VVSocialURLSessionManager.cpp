#include "share/net/VVSocialURLSessionManager.h"

#include <cstdlib>

#include "httpclient/HCURLSessionManager.h"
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

const bool kRegistered =
    (ns::KeyedUnarchiver::registerClass<VVSocialURLSessionManager>("VVSocialURLSessionManager"), true);

ns::Value objectValue(const std::shared_ptr<VVSocialURLResponseSerialization>& serializer) {
  if (auto object = std::dynamic_pointer_cast<ns::Object>(serializer)) return ns::Value(object);
  return ns::Value();
}

ns::Value urlValue(const ns::URL& url) { return ns::Value(std::make_shared<ns::URL>(url)); }

}  // namespace

struct VVSocialURLSessionManager::Blocks {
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

// --- task delegate ----------------------------------------------------------------------

VVSocialURLSessionManagerTaskDelegate::VVSocialURLSessionManagerTaskDelegate()
    : uploadProgress(ns::Progress::progressWithTotalUnitCount(-1)),
      downloadProgress(ns::Progress::progressWithTotalUnitCount(-1)) {}

VVSocialURLSessionManagerTaskDelegate::~VVSocialURLSessionManagerTaskDelegate() { cleanUpProgressForTask(); }

void VVSocialURLSessionManagerTaskDelegate::setupProgressForTask(const std::shared_ptr<ns::URLSessionTask>& t) {
  task = t;
  uploadProgress->setTotalUnitCount(t->countOfBytesExpectedToSend());
  downloadProgress->setTotalUnitCount(t->countOfBytesExpectedToReceive());
  observations_ = HCBindTaskProgress(
      t, uploadProgress, downloadProgress, [this](const std::shared_ptr<ns::Progress>& progress, bool download) {
        const ProgressBlock& block = download ? downloadProgressBlock : uploadProgressBlock;
        if (block) block(progress);
      });
}

void VVSocialURLSessionManagerTaskDelegate::cleanUpProgressForTask() {
  for (const auto& observation : observations_)
    if (observation) observation->invalidate();
  observations_.clear();
}

void VVSocialURLSessionManagerTaskDelegate::didReceiveData(const ns::Data& data) {
  if (!mutableData_) mutableData_ = std::string();
  mutableData_->append(reinterpret_cast<const char*>(data.bytes()), data.length());
}

void VVSocialURLSessionManagerTaskDelegate::didFinishDownloadingToURL(
    const std::shared_ptr<ns::URLSessionDownloadTask>& t, const ns::URL& location) {
  downloadFileURL.reset();
  if (!downloadTaskDidFinishDownloading) return;
  downloadFileURL = downloadTaskDidFinishDownloading(location);
  if (!downloadFileURL) return;
  ns::Error error;
  const auto from = location.path(), to = downloadFileURL->path();
  if (!from || !to || !ns::FileManager::defaultManager().moveItemAtPath(*from, *to, &error)) {
    if (!error) error = ns::Error::urlError(ns::URLErrorCannotMoveFile, *downloadFileURL);
    ns::NotificationCenter::defaultCenter().post(VVSocialURLSessionDownloadTaskDidFailToMoveFileNotification, t,
                                                 error.userInfo());
    downloadFileURL.reset();
    downloadMoveError = error;
  }
}

void VVSocialURLSessionManagerTaskDelegate::didCompleteWithError(const std::shared_ptr<ns::URLSessionTask>& t,
                                                                 const ns::Error& error) {
  auto owner = manager.lock();
  ns::Value userInfo = ns::Value::dictionary();
  std::shared_ptr<VVSocialURLResponseSerialization> serializer;
  if (owner) {
    serializer = owner->responseSerializer();
    userInfo.set(VVSocialNetworkingTaskDidCompleteResponseSerializerKey, objectValue(serializer));
  }
  VVSocialResponseData data;
  if (mutableData_) {
    data = ns::Data(std::move(*mutableData_));
    mutableData_.reset();
  }
  if (downloadFileURL) {
    userInfo.set(VVSocialNetworkingTaskDidCompleteAssetPathKey, urlValue(*downloadFileURL));
  } else if (data) {
    userInfo.set(VVSocialNetworkingTaskDidCompleteResponseDataKey, *data);
  }
  const dispatch::Queue queue = owner && owner->completionQueue() ? *owner->completionQueue() : dispatch::Queue::main();
  const dispatch::Group group = owner && owner->completionGroup() ? *owner->completionGroup()
                                                                  : VVSocialURLSessionManager::sharedCompletionGroup();
  const CompletionHandler completion = completionHandler;
  const std::shared_ptr<ns::URLResponse> response = t->response();
  auto finish = [queue, group, completion, response, t](std::optional<ns::Value> object, ns::Error failure,
                                                        ns::Value info) {
    group.async(queue, [completion, response, object, failure, info, t] {
      if (completion) completion(response, object, failure);
      dispatch::Queue::main().async([t, info] {
        ns::NotificationCenter::defaultCenter().post(VVSocialNetworkingTaskDidCompleteNotification, t, info);
      });
    });
  };
  const ns::Error failure = error ? error : downloadMoveError;
  if (failure) {
    userInfo.set(VVSocialNetworkingTaskDidCompleteErrorKey, std::make_shared<ns::Error>(failure));
    finish(std::nullopt, failure, userInfo);
    return;
  }
  const std::optional<ns::URL> fileURL = downloadFileURL;
  VVSocialURLSessionManager::processingQueue().async([serializer, response, data, fileURL, userInfo, finish]() mutable {
    ns::Error serializationError;
    std::optional<ns::Value> object;
    if (serializer) object = serializer->responseObjectForResponse(response, data, &serializationError);
    if (fileURL) object = urlValue(*fileURL);
    if (object) userInfo.set(VVSocialNetworkingTaskDidCompleteSerializedResponseKey, *object);
    if (serializationError)
      userInfo.set(VVSocialNetworkingTaskDidCompleteErrorKey, std::make_shared<ns::Error>(serializationError));
    finish(object, serializationError, userInfo);
  });
}

// --- manager: set-up and properties ------------------------------------------------------

const dispatch::Queue& VVSocialURLSessionManager::processingQueue() {
  static const auto* queue =
      new dispatch::Queue(dispatch::Queue::concurrent("com.httpclient.networking.session.manager.processing"));
  return *queue;
}

const dispatch::Group& VVSocialURLSessionManager::sharedCompletionGroup() {
  static const auto* group = new dispatch::Group();
  return *group;
}

VVSocialURLSessionManager::VVSocialURLSessionManager(Token) : blocks_(std::make_unique<Blocks>()) {}

std::shared_ptr<VVSocialURLSessionManager> VVSocialURLSessionManager::create(
    std::shared_ptr<ns::URLSessionConfiguration> configuration) {
  std::shared_ptr<VVSocialURLSessionManager> manager(new VVSocialURLSessionManager(Token{}));
  manager->setUp(std::move(configuration));
  return manager;
}

void VVSocialURLSessionManager::setUp(std::shared_ptr<ns::URLSessionConfiguration> configuration) {
  configuration_ = configuration ? configuration : ns::URLSessionConfiguration::defaultSessionConfiguration();
  operationQueue_ = std::make_shared<ns::OperationQueue>();
  operationQueue_->setMaxConcurrentOperationCount(1);
  {
    dispatch::MutexLock lock(mutex_);
    responseSerializer_ = VVSocialJSONResponseSerializer::serializer();
    securityPolicy_ = VVSocialSecurityPolicy::defaultPolicy();
    reachabilityManager_ = VVSocialNetworkReachabilityManager::sharedManager();
  }
  session_ = ns::URLSession::sessionWithConfiguration(configuration_, shared_from_this(), operationQueue_);

  ns::URLSessionTask::installStateNotices();
  const std::weak_ptr<VVSocialURLSessionManager> weak = weak_from_this();
  auto relay = [weak](const char* name) {
    return [weak, name](const ns::Notification& note) {
      if (auto self = weak.lock()) self->taskStateNotice(note, name);
    };
  };
  auto& center = ns::NotificationCenter::defaultCenter();
  observers_.push_back(center.addObserver(std::string(ns::URLSessionTaskResumeNotice), nullptr,
                                          relay(VVSocialNetworkingTaskDidResumeNotification)));
  observers_.push_back(center.addObserver(std::string(ns::URLSessionTaskSuspendNotice), nullptr,
                                          relay(VVSocialNetworkingTaskDidSuspendNotification)));
}

VVSocialURLSessionManager::~VVSocialURLSessionManager() {
  for (const auto& observer : observers_) ns::NotificationCenter::defaultCenter().removeObserver(observer);
}

std::shared_ptr<VVSocialURLResponseSerialization> VVSocialURLSessionManager::responseSerializer() const {
  dispatch::MutexLock lock(mutex_);
  return responseSerializer_;
}
void VVSocialURLSessionManager::setResponseSerializer(std::shared_ptr<VVSocialURLResponseSerialization> serializer) {
  dispatch::MutexLock lock(mutex_);
  responseSerializer_ = std::move(serializer);
}
std::shared_ptr<VVSocialSecurityPolicy> VVSocialURLSessionManager::securityPolicy() const {
  dispatch::MutexLock lock(mutex_);
  return securityPolicy_;
}
void VVSocialURLSessionManager::setSecurityPolicy(std::shared_ptr<VVSocialSecurityPolicy> policy) {
  dispatch::MutexLock lock(mutex_);
  securityPolicy_ = std::move(policy);
}
std::shared_ptr<VVSocialNetworkReachabilityManager> VVSocialURLSessionManager::reachabilityManager() const {
  dispatch::MutexLock lock(mutex_);
  return reachabilityManager_;
}
void VVSocialURLSessionManager::setReachabilityManager(std::shared_ptr<VVSocialNetworkReachabilityManager> manager) {
  dispatch::MutexLock lock(mutex_);
  reachabilityManager_ = std::move(manager);
}
std::optional<dispatch::Queue> VVSocialURLSessionManager::completionQueue() const {
  dispatch::MutexLock lock(mutex_);
  return completionQueue_;
}
void VVSocialURLSessionManager::setCompletionQueue(std::optional<dispatch::Queue> queue) {
  dispatch::MutexLock lock(mutex_);
  completionQueue_ = std::move(queue);
}
std::optional<dispatch::Group> VVSocialURLSessionManager::completionGroup() const {
  dispatch::MutexLock lock(mutex_);
  return completionGroup_;
}
void VVSocialURLSessionManager::setCompletionGroup(std::optional<dispatch::Group> group) {
  dispatch::MutexLock lock(mutex_);
  completionGroup_ = std::move(group);
}

std::string VVSocialURLSessionManager::taskDescriptionForSessionTasks() const {
  return ns::format("%p", static_cast<const void*>(this));
}

std::string VVSocialURLSessionManager::description() const {
  return ns::format("<%@: %p, session: %@, operationQueue: %@>", className(), static_cast<const void*>(this),
                    ns::Value(std::static_pointer_cast<ns::Object>(session_)),
                    ns::Value(std::static_pointer_cast<ns::Object>(operationQueue_)));
}

std::shared_ptr<VVSocialURLSessionManager> VVSocialURLSessionManager::copy() const { return create(configuration_); }

void VVSocialURLSessionManager::encodeWithCoder(ns::KeyedArchiver& coder) const {
  if (const auto& identifier = configuration_->identifier()) coder.encodeObject(ns::Value(*identifier), "identifier");
}

std::shared_ptr<ns::URLSessionConfiguration> VVSocialURLSessionManager::decodeConfiguration(
    ns::KeyedUnarchiver& coder) {
  const ns::Value identifier = coder.decodeObject("identifier");
  if (identifier.isString())
    return ns::URLSessionConfiguration::backgroundSessionConfiguration(*identifier.getString());
  return nullptr;
}

std::shared_ptr<VVSocialURLSessionManager> VVSocialURLSessionManager::initWithCoder(ns::KeyedUnarchiver& coder) {
  return create(decodeConfiguration(coder));
}

void VVSocialURLSessionManager::invalidateSessionCancelingTasks(bool cancelPendingTasks) {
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

std::shared_ptr<VVSocialURLSessionManagerTaskDelegate> VVSocialURLSessionManager::delegateForTask(
    const TaskPtr& task) const {
  if (!task) return nullptr;
  dispatch::MutexLock lock(mutex_);
  auto it = delegates_.find(task->taskIdentifier());
  return it == delegates_.end() ? nullptr : it->second;
}

void VVSocialURLSessionManager::setDelegate(const std::shared_ptr<VVSocialURLSessionManagerTaskDelegate>& delegate,
                                            const TaskPtr& task) {
  dispatch::MutexLock lock(mutex_);
  delegates_[task->taskIdentifier()] = delegate;
  delegate->setupProgressForTask(task);
}

void VVSocialURLSessionManager::removeDelegateForTask(const TaskPtr& task) {
  auto delegate = delegateForTask(task);
  dispatch::MutexLock lock(mutex_);
  if (delegate) delegate->cleanUpProgressForTask();
  delegates_.erase(task->taskIdentifier());
}

std::shared_ptr<VVSocialURLSessionManagerTaskDelegate> VVSocialURLSessionManager::addDelegate(
    const TaskPtr& task, CompletionHandler completion) {
  auto delegate = std::make_shared<VVSocialURLSessionManagerTaskDelegate>();
  delegate->manager = weak_from_this();
  delegate->completionHandler = std::move(completion);
  task->setTaskDescription(taskDescriptionForSessionTasks());
  setDelegate(delegate, task);
  return delegate;
}

std::shared_ptr<ns::Progress> VVSocialURLSessionManager::uploadProgressForTask(const TaskPtr& task) const {
  auto delegate = delegateForTask(task);
  return delegate ? delegate->uploadProgress : nullptr;
}

std::shared_ptr<ns::Progress> VVSocialURLSessionManager::downloadProgressForTask(const TaskPtr& task) const {
  auto delegate = delegateForTask(task);
  return delegate ? delegate->downloadProgress : nullptr;
}

std::vector<VVSocialURLSessionManager::TaskPtr> VVSocialURLSessionManager::tasksForKeyPath(
    const std::string& keyPath) const {
  // From our own table: asking the session would wait for the delegate queue, which may be
  // the caller's own queue or busy with a long event.
  std::vector<TaskPtr> data, upload, download;
  {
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
  }
  if (keyPath == "dataTasks") return data;
  if (keyPath == "uploadTasks") return upload;
  if (keyPath == "downloadTasks") return download;
  if (keyPath != "tasks") return {};
  data.insert(data.end(), upload.begin(), upload.end());
  data.insert(data.end(), download.begin(), download.end());
  return data;
}

std::vector<VVSocialURLSessionManager::TaskPtr> VVSocialURLSessionManager::tasks() const {
  return tasksForKeyPath("tasks");
}
std::vector<VVSocialURLSessionManager::TaskPtr> VVSocialURLSessionManager::dataTasks() const {
  return tasksForKeyPath("dataTasks");
}
std::vector<VVSocialURLSessionManager::TaskPtr> VVSocialURLSessionManager::uploadTasks() const {
  return tasksForKeyPath("uploadTasks");
}
std::vector<VVSocialURLSessionManager::TaskPtr> VVSocialURLSessionManager::downloadTasks() const {
  return tasksForKeyPath("downloadTasks");
}

void VVSocialURLSessionManager::taskStateNotice(const ns::Notification& note, const char* relayName) const {
  auto task = std::dynamic_pointer_cast<ns::URLSessionTask>(note.object());
  if (!task || task->taskDescription() != taskDescriptionForSessionTasks()) return;
  dispatch::Queue::main().async([task, relayName] { ns::NotificationCenter::defaultCenter().post(relayName, task); });
}

// --- task creation ----------------------------------------------------------------------

std::shared_ptr<ns::URLSessionDataTask> VVSocialURLSessionManager::dataTaskWithRequest(
    const ns::URLRequest& request, CompletionHandler completionHandler) {
  return dataTaskWithRequest(request, nullptr, nullptr, std::move(completionHandler));
}

std::shared_ptr<ns::URLSessionDataTask> VVSocialURLSessionManager::dataTaskWithRequest(
    const ns::URLRequest& request, ProgressBlock uploadProgress, ProgressBlock downloadProgress,
    CompletionHandler completionHandler) {
  auto task = session_->dataTaskWithRequest(request);
  if (!task) return nullptr;
  auto delegate = addDelegate(task, std::move(completionHandler));
  delegate->uploadProgressBlock = std::move(uploadProgress);
  delegate->downloadProgressBlock = std::move(downloadProgress);
  return task;
}

std::shared_ptr<ns::URLSessionUploadTask> VVSocialURLSessionManager::uploadTaskWithRequest(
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

std::shared_ptr<ns::URLSessionUploadTask> VVSocialURLSessionManager::uploadTaskWithRequest(
    const ns::URLRequest& request, const ns::Data& fromData, ProgressBlock progress,
    CompletionHandler completionHandler) {
  auto task = session_->uploadTaskWithRequest(request, fromData);
  if (!task) return nullptr;
  addDelegate(task, std::move(completionHandler))->uploadProgressBlock = std::move(progress);
  return task;
}

std::shared_ptr<ns::URLSessionUploadTask> VVSocialURLSessionManager::uploadTaskWithStreamedRequest(
    const ns::URLRequest& request, ProgressBlock progress, CompletionHandler completionHandler) {
  auto task = session_->uploadTaskWithStreamedRequest(request);
  if (!task) return nullptr;
  addDelegate(task, std::move(completionHandler))->uploadProgressBlock = std::move(progress);
  return task;
}

namespace {

VVSocialURLSessionManagerTaskDelegate::Destination wrapDestination(
    VVSocialURLSessionManager::DestinationBlock destination, std::weak_ptr<ns::URLSessionTask> task) {
  if (!destination) return nullptr;
  return [destination, task](const ns::URL& location) -> std::optional<ns::URL> {
    auto strong = task.lock();
    return destination(location, strong ? strong->response() : nullptr);
  };
}

}  // namespace

std::shared_ptr<ns::URLSessionDownloadTask> VVSocialURLSessionManager::downloadTaskWithRequest(
    const ns::URLRequest& request, ProgressBlock progress, DestinationBlock destination,
    CompletionHandler completionHandler) {
  auto task = session_->downloadTaskWithRequest(request);
  if (!task) return nullptr;
  auto delegate = addDelegate(task, std::move(completionHandler));
  delegate->downloadTaskDidFinishDownloading = wrapDestination(std::move(destination), task);
  delegate->downloadProgressBlock = std::move(progress);
  return task;
}

std::shared_ptr<ns::URLSessionDownloadTask> VVSocialURLSessionManager::downloadTaskWithResumeData(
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

#define VVSOCIAL_BLOCK_SETTER(Name, field, Type)     \
  void VVSocialURLSessionManager::Name(Type block) { \
    dispatch::MutexLock lock(mutex_);                \
    blocks_->field = std::move(block);               \
  }

VVSOCIAL_BLOCK_SETTER(setSessionDidBecomeInvalidBlock, sessionDidBecomeInvalid,
                      std::function<void(const SessionPtr&, const ns::Error&)>)
VVSOCIAL_BLOCK_SETTER(setSessionDidReceiveAuthenticationChallengeBlock, sessionDidReceiveAuthenticationChallenge,
                      ChallengeBlock)
VVSOCIAL_BLOCK_SETTER(setDidFinishEventsForBackgroundURLSessionBlock, didFinishEventsForBackgroundURLSession,
                      std::function<void(const SessionPtr&)>)
VVSOCIAL_BLOCK_SETTER(setTaskWillPerformHTTPRedirectionBlock, taskWillPerformHTTPRedirection,
                      decltype(Blocks::taskWillPerformHTTPRedirection))
VVSOCIAL_BLOCK_SETTER(setTaskDidReceiveAuthenticationChallengeBlock, taskDidReceiveAuthenticationChallenge,
                      TaskChallengeBlock)
VVSOCIAL_BLOCK_SETTER(setTaskNeedNewBodyStreamBlock, taskNeedNewBodyStream, decltype(Blocks::taskNeedNewBodyStream))
VVSOCIAL_BLOCK_SETTER(setTaskDidSendBodyDataBlock, taskDidSendBodyData, decltype(Blocks::taskDidSendBodyData))
VVSOCIAL_BLOCK_SETTER(setTaskDidCompleteBlock, taskDidComplete, decltype(Blocks::taskDidComplete))
VVSOCIAL_BLOCK_SETTER(setDataTaskDidReceiveResponseBlock, dataTaskDidReceiveResponse,
                      decltype(Blocks::dataTaskDidReceiveResponse))
VVSOCIAL_BLOCK_SETTER(setDataTaskDidBecomeDownloadTaskBlock, dataTaskDidBecomeDownloadTask,
                      decltype(Blocks::dataTaskDidBecomeDownloadTask))
VVSOCIAL_BLOCK_SETTER(setDataTaskDidReceiveDataBlock, dataTaskDidReceiveData, decltype(Blocks::dataTaskDidReceiveData))
VVSOCIAL_BLOCK_SETTER(setDataTaskWillCacheResponseBlock, dataTaskWillCacheResponse,
                      decltype(Blocks::dataTaskWillCacheResponse))
VVSOCIAL_BLOCK_SETTER(setDownloadTaskDidFinishDownloadingBlock, downloadTaskDidFinishDownloading,
                      decltype(Blocks::downloadTaskDidFinishDownloading))
VVSOCIAL_BLOCK_SETTER(setDownloadTaskDidWriteDataBlock, downloadTaskDidWriteData,
                      decltype(Blocks::downloadTaskDidWriteData))
VVSOCIAL_BLOCK_SETTER(setDownloadTaskDidResumeBlock, downloadTaskDidResume, decltype(Blocks::downloadTaskDidResume))

#undef VVSOCIAL_BLOCK_SETTER

#define VVSOCIAL_BLOCK(field)         \
  ([this] {                           \
    dispatch::MutexLock lock(mutex_); \
    return blocks_->field;            \
  }())

// --- platform callbacks -----------------------------------------------------------------

void VVSocialURLSessionManager::didBecomeInvalidWithError(const SessionPtr& session, const ns::Error& error) {
  if (auto block = VVSOCIAL_BLOCK(sessionDidBecomeInvalid)) block(session, error);
  ns::NotificationCenter::defaultCenter().post(VVSocialURLSessionDidInvalidateNotification, session);
}

// A server-trust challenge judged by the security policy. A trust the policy accepts is
// answered with its credential; at session level, when the platform makes none, the
// default handling takes over. Other challenges get the default handling.
ns::URLSessionAuthChallengeDisposition VVSocialURLSessionManager::answerChallenge(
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

bool VVSocialURLSessionManager::didReceiveChallenge(const SessionPtr& session,
                                                    const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge,
                                                    ns::URLSessionChallengeCompletion completionHandler) {
  std::shared_ptr<ns::URLCredential> credential;
  auto block = VVSOCIAL_BLOCK(sessionDidReceiveAuthenticationChallenge);
  const auto disposition =
      block ? block(session, challenge, &credential) : answerChallenge(challenge, false, &credential);
  if (completionHandler) completionHandler(disposition, credential);
  return true;
}

bool VVSocialURLSessionManager::didReceiveChallenge(const SessionPtr& session, const TaskPtr& task,
                                                    const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge,
                                                    ns::URLSessionChallengeCompletion completionHandler) {
  std::shared_ptr<ns::URLCredential> credential;
  auto block = VVSOCIAL_BLOCK(taskDidReceiveAuthenticationChallenge);
  const auto disposition =
      block ? block(session, task, challenge, &credential) : answerChallenge(challenge, true, &credential);
  if (completionHandler) completionHandler(disposition, credential);
  return true;
}

bool VVSocialURLSessionManager::didFinishEventsForBackgroundURLSession(const SessionPtr& session) {
  auto block = VVSOCIAL_BLOCK(didFinishEventsForBackgroundURLSession);
  if (!block) return false;
  dispatch::Queue::main().async([block, session] { block(session); });
  return true;
}

bool VVSocialURLSessionManager::willPerformHTTPRedirection(
    const SessionPtr& session, const TaskPtr& task, const std::shared_ptr<ns::HTTPURLResponse>& response,
    const ns::URLRequest& request, std::function<void(std::optional<ns::URLRequest>)> completionHandler) {
  auto block = VVSOCIAL_BLOCK(taskWillPerformHTTPRedirection);
  if (!block) return false;  // the platform then follows redirects by itself
  auto next = block(session, task, response, request);
  if (completionHandler) completionHandler(std::move(next));
  return true;
}

bool VVSocialURLSessionManager::needNewBodyStream(
    const SessionPtr& session, const TaskPtr& task,
    std::function<void(std::shared_ptr<ns::InputStream>)> completionHandler) {
  std::shared_ptr<ns::InputStream> stream;
  if (auto block = VVSOCIAL_BLOCK(taskNeedNewBodyStream)) {
    stream = block(session, task);
  } else if (auto original = task->originalRequest(); original && original->HTTPBodyStream()) {
    stream = original->HTTPBodyStream()->copy();
  }
  if (completionHandler) completionHandler(stream);
  return true;
}

void VVSocialURLSessionManager::didSendBodyData(const SessionPtr& session, const TaskPtr& task, std::int64_t bytesSent,
                                                std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) {
  std::int64_t expected = totalBytesExpectedToSend;
  if (expected == ns::URLSessionTask::TransferSizeUnknown) {
    if (auto original = task->originalRequest())
      if (auto length = original->valueForHTTPHeaderField("Content-Length"))
        expected = std::strtoll(length->c_str(), nullptr, 10);
  }
  if (auto block = VVSOCIAL_BLOCK(taskDidSendBodyData)) block(session, task, bytesSent, totalBytesSent, expected);
}

void VVSocialURLSessionManager::didCompleteWithError(const SessionPtr& session, const TaskPtr& task,
                                                     const ns::Error& error) {
  if (auto delegate = delegateForTask(task)) {
    delegate->didCompleteWithError(task, error);
    removeDelegateForTask(task);
  }
  if (auto block = VVSOCIAL_BLOCK(taskDidComplete)) block(session, task, error);
}

bool VVSocialURLSessionManager::didReceiveResponse(
    const SessionPtr& session, const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
    const std::shared_ptr<ns::URLResponse>& response,
    std::function<void(ns::URLSessionResponseDisposition)> completionHandler) {
  auto block = VVSOCIAL_BLOCK(dataTaskDidReceiveResponse);
  if (!block) return false;
  const auto disposition = block(session, dataTask, response);
  if (completionHandler) completionHandler(disposition);
  return true;
}

void VVSocialURLSessionManager::didBecomeDownloadTask(const SessionPtr& session,
                                                      const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
                                                      const std::shared_ptr<ns::URLSessionDownloadTask>& downloadTask) {
  if (auto delegate = delegateForTask(dataTask)) {
    removeDelegateForTask(dataTask);
    setDelegate(delegate, downloadTask);
  }
  if (auto block = VVSOCIAL_BLOCK(dataTaskDidBecomeDownloadTask)) block(session, dataTask, downloadTask);
}

void VVSocialURLSessionManager::didReceiveData(const SessionPtr& session,
                                               const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
                                               const ns::Data& data) {
  if (auto delegate = delegateForTask(dataTask)) delegate->didReceiveData(data);
  if (auto block = VVSOCIAL_BLOCK(dataTaskDidReceiveData)) block(session, dataTask, data);
}

bool VVSocialURLSessionManager::willCacheResponse(
    const SessionPtr& session, const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
    const std::shared_ptr<ns::CachedURLResponse>& proposedResponse,
    std::function<void(std::shared_ptr<ns::CachedURLResponse>)> completionHandler) {
  auto block = VVSOCIAL_BLOCK(dataTaskWillCacheResponse);
  if (!block) return false;
  auto response = block(session, dataTask, proposedResponse);
  if (completionHandler) completionHandler(std::move(response));
  return true;
}

void VVSocialURLSessionManager::didFinishDownloadingToURL(
    const SessionPtr& session, const std::shared_ptr<ns::URLSessionDownloadTask>& downloadTask,
    const ns::URL& location) {
  auto delegate = delegateForTask(downloadTask);
  if (auto block = VVSOCIAL_BLOCK(downloadTaskDidFinishDownloading)) {
    if (auto destination = block(session, downloadTask, location)) {
      if (delegate) delegate->downloadFileURL = destination;
      ns::Error error;
      const auto from = location.path(), to = destination->path();
      if (!from || !to || !ns::FileManager::defaultManager().moveItemAtPath(*from, *to, &error)) {
        if (!error) error = ns::Error::urlError(ns::URLErrorCannotMoveFile, *destination);
        ns::NotificationCenter::defaultCenter().post(VVSocialURLSessionDownloadTaskDidFailToMoveFileNotification,
                                                     downloadTask, error.userInfo());
        // The file is not where the caller asked for it: report the failure, not the place.
        if (delegate) {
          delegate->downloadFileURL.reset();
          delegate->downloadMoveError = error;
        }
      }
      return;
    }
  }
  if (delegate) delegate->didFinishDownloadingToURL(downloadTask, location);
}

void VVSocialURLSessionManager::didWriteData(const SessionPtr& session,
                                             const std::shared_ptr<ns::URLSessionDownloadTask>& downloadTask,
                                             std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                             std::int64_t totalBytesExpectedToWrite) {
  if (auto block = VVSOCIAL_BLOCK(downloadTaskDidWriteData))
    block(session, downloadTask, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
}

void VVSocialURLSessionManager::didResumeAtOffset(const SessionPtr& session,
                                                  const std::shared_ptr<ns::URLSessionDownloadTask>& downloadTask,
                                                  std::int64_t fileOffset, std::int64_t expectedTotalBytes) {
  if (auto block = VVSOCIAL_BLOCK(downloadTaskDidResume)) block(session, downloadTask, fileOffset, expectedTotalBytes);
}
