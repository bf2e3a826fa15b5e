/*
 * Runs URL session tasks for a client and turns each platform callback into a completion call,
 * progress reports and notifications. The manager creates a task, registers a delegate for it
 * under the task's identifier, and then returns the task to the caller. Callbacks arrive on a
 * serial operation queue, where the manager finds the delegate to gather the reply or place the
 * file, and also calls the matching override closure. On completion the delegate hands the reply
 * to a concurrent processing queue for serializing, from there to the completion queue, and last
 * to the main queue for the notice. The mutex guards the registry, closures and replaceable
 * properties; the Traits parameter picks the serializer, policy and notification names, and
 * whether a task has one shared progress object or an upload and download pair.
 */
#pragma once

// The URL session manager template's definitions. Included only by the sources that
// instantiate it: HCURLSessionManager.cpp and the share client's.

#include <cstdlib>

#include "dispatch/LastAct.h"
#include "dispatch/Semaphore.h"
#include "httpclient/HCURLSessionManagerTemplate.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/url/ReplyLimits.h"
#include "ns/url/URLAuthenticationChallenge.h"
#include "ns/url/URLCredential.h"
#include "ns/url/URLProtectionSpace.h"

// Invariants: a task delegate is in delegates_ from its task's creation until the manager
// has scheduled the task's completion work; that work holds the delegate until the
// completion closure has run. Override closures live in blocks_ and are read under mutex_,
// so setting one while tasks run is safe.

namespace hc_detail {

// The serializer type need not derive from ns::Object, so the cast is tried at run time. A null
// serializer, or one that is no ns::Object, gives an empty value instead of failing.
template <class Serializer>
ns::Value objectValue(const std::shared_ptr<Serializer>& serializer) {
  if (auto object = std::dynamic_pointer_cast<ns::Object>(serializer)) return ns::Value(object);
  return ns::Value();
}

inline ns::Value urlValue(const ns::URL& url) { return ns::Value(std::make_shared<ns::URL>(url)); }

// The expected byte count, or where it is unknown (-1) the "Content-Length" the task's
// request states.
inline std::int64_t expectedToSend(const ns::URLSessionTask& task, std::int64_t expected) {
  // A known count wins, even 0. With -1 and a request stating "Content-Length: 500", the result is
  // 500, so a streamed body can still show a share done.
  if (expected != ns::URLSessionTask::TransferSizeUnknown) return expected;
  if (auto original = task.originalRequest())
    if (auto length = original->valueForHTTPHeaderField("Content-Length"))
      return std::strtoll(length->c_str(), nullptr, 10);
  // With no original request or no such header, the unknown marker goes back unchanged, and
  // callers have to cope with a total of -1.
  return expected;
}

}  // namespace hc_detail

// The override closures, all empty until set. An empty one means the built-in behaviour of the
// callback that reads it. Fields are written by the setters and read by the callbacks under the
// manager's mutex_, so code that adds a field has to follow the same pattern.
template <class Traits>
struct HCURLSessionManagerT<Traits>::Blocks {
  SessionDidBecomeInvalidBlock sessionDidBecomeInvalid;
  // While this is empty, the security policy judges server trust, and other challenges go to the
  // task closure if there is one.
  ChallengeBlock sessionDidReceiveAuthenticationChallenge;
  DidFinishEventsForBackgroundURLSessionBlock didFinishEventsForBackgroundURLSession;
  TaskWillPerformHTTPRedirectionBlock taskWillPerformHTTPRedirection;
  // Being set has an effect beyond the task callback: the session-level callback then declines
  // challenges that are not about server trust, so that they reach this closure.
  TaskChallengeBlock taskDidReceiveAuthenticationChallenge;
  TaskNeedNewBodyStreamBlock taskNeedNewBodyStream;
  TaskDidSendBodyDataBlock taskDidSendBodyData;
  TaskDidCompleteBlock taskDidComplete;
  // Whether this is set also decides the answer of answersResponse, so a load waits for the
  // delegate queue just when there is a closure to ask.
  DataTaskDidReceiveResponseBlock dataTaskDidReceiveResponse;
  DataTaskDidBecomeDownloadTaskBlock dataTaskDidBecomeDownloadTask;
  DataTaskDidReceiveDataBlock dataTaskDidReceiveData;
  DataTaskWillCacheResponseBlock dataTaskWillCacheResponse;
  // Has precedence over a download's own destination closure, which is asked only if this one is
  // empty or returns no URL.
  DownloadTaskDidFinishDownloadingBlock downloadTaskDidFinishDownloading;
  DownloadTaskDidWriteDataBlock downloadTaskDidWriteData;
  DownloadTaskDidResumeBlock downloadTaskDidResume;
};

// --- task delegate ----------------------------------------------------------------------

template <class Traits>
HCURLSessionManagerTaskDelegateT<Traits>::HCURLSessionManagerTaskDelegateT() = default;

// The progress bindings call back through a raw this pointer, so they have to be invalidated
// before the members go. A delegate that was already cleaned up passes through here again without
// harm, since its list of observations is empty by then.
template <class Traits>
HCURLSessionManagerTaskDelegateT<Traits>::~HCURLSessionManagerTaskDelegateT() {
  cleanUpProgressForTask();
}

// Called by setDelegate with the manager's mutex_ held, which fixes the lock order: mutex_ first,
// then progressMutex_. Code that holds progressMutex_ must therefore not call anything that takes
// the manager's mutex_. The progress closures have to be assigned before this call, since they
// decide whether the progress pair is made now or on first request.
template <class Traits>
void HCURLSessionManagerTaskDelegateT<Traits>::setupProgressForTask(const std::shared_ptr<ns::URLSessionTask>& t) {
  // Held weakly: the delegate does not keep its task alive, and users of this field have to lock
  // it and handle a null result.
  task = t;
  // In this mode addDelegate has already made the single progress object, and the manager's
  // callbacks feed it, so there is nothing to observe.
  if constexpr (Traits::progressPerTask) return;
  // Nobody to tell of the progress yet: the objects and their five bindings wait until asked
  // for, which most requests never are.
  if (!uploadProgressBlock && !downloadProgressBlock) return;
  dispatch::MutexLock lock(progressMutex_);
  makeProgressLocked(false);
}

// Makes the upload and download pair and binds both to the task. The caller holds progressMutex_.
// With late false the task has just been created, so only the totals are copied; with late true
// the task may be running or finished, so the completed counts have to be caught up too.
template <class Traits>
void HCURLSessionManagerTaskDelegateT<Traits>::makeProgressLocked(bool late) {
  // Both objects are made before the task is looked up, so a caller that asks after the task is
  // gone still gets an object, with an unknown total of -1 and no bindings.
  uploadProgress_ = ns::Progress::progressWithTotalUnitCount(-1);
  downloadProgress_ = ns::Progress::progressWithTotalUnitCount(-1);
  const std::shared_ptr<ns::URLSessionTask> t = task.lock();
  if (!t) return;
  ns::Progress& upload = *uploadProgress_;
  ns::Progress& download = *downloadProgress_;
  const auto setCounts = [&] {
    upload.setTotalUnitCount(t->countOfBytesExpectedToSend());
    download.setTotalUnitCount(t->countOfBytesExpectedToReceive());
    if (!late) return;
    upload.setCompletedUnitCount(t->countOfBytesSent());
    download.setCompletedUnitCount(t->countOfBytesReceived());
  };
  // For a new task the totals go in before the bindings exist. For a late request the order is
  // reversed: binding first means that a change made while the counts are being copied is not
  // missed.
  if (!late) setCounts();
  // After the clean-up no new bindings are made. A progress first requested then is a snapshot of
  // the task's counts, filled in by the loop below.
  if (!cleanedUp_) {
    // The closure captures this without owning it, so the delegate must invalidate these
    // observations before it is destroyed. It looks up the block at each call, and either block
    // may be empty because one of the two is enough to have the pair made.
    observations_ = HCBindTaskProgress(
        t, uploadProgress_, downloadProgress_, [this](const std::shared_ptr<ns::Progress>& progress, bool download) {
          const ProgressBlock& block = download ? downloadProgressBlock : uploadProgressBlock;
          if (block) block(progress);
        });
  }
  if (!late) return;
  // The task's counts so far. A change the bindings pass on while these are set may be
  // overwritten by an older count: set them again until the task's counts hold still.
  for (;;) {
    // Suppose 100 bytes are read as sent, the binding then stores 200, and this call writes 100
    // over it. The check below finds 100 against the task's 200 and goes round again; it ends once
    // all four counts agree with the task.
    setCounts();
    if (upload.totalUnitCount() == t->countOfBytesExpectedToSend() &&
        download.totalUnitCount() == t->countOfBytesExpectedToReceive() &&
        upload.completedUnitCount() == t->countOfBytesSent() &&
        download.completedUnitCount() == t->countOfBytesReceived())
      break;
  }
}

// In the per-task mode upload and download return the same object. Otherwise the first request
// makes the pair under progressMutex_, so two threads that ask at once get the same object.
template <class Traits>
std::shared_ptr<ns::Progress> HCURLSessionManagerTaskDelegateT<Traits>::uploadProgress() {
  if constexpr (Traits::progressPerTask) return progress;
  dispatch::MutexLock lock(progressMutex_);
  if (!uploadProgress_) makeProgressLocked(true);
  return uploadProgress_;
}

template <class Traits>
std::shared_ptr<ns::Progress> HCURLSessionManagerTaskDelegateT<Traits>::downloadProgress() {
  if constexpr (Traits::progressPerTask) return progress;
  dispatch::MutexLock lock(progressMutex_);
  if (!downloadProgress_) makeProgressLocked(true);
  return downloadProgress_;
}

// Stops the progress reports but keeps the progress objects, so a caller that holds one can still
// read its last counts. It may run more than once: the manager calls it on removal and the
// destructor calls it again.
template <class Traits>
void HCURLSessionManagerTaskDelegateT<Traits>::cleanUpProgressForTask() {
  dispatch::MutexLock lock(progressMutex_);
  // Set under the same lock that makeProgressLocked runs under, so a late request cannot add
  // bindings after the list has been cleared.
  cleanedUp_ = true;
  for (const auto& observation : observations_)
    if (observation) observation->invalidate();
  observations_.clear();
}

template <class Traits>
void HCURLSessionManagerTaskDelegateT<Traits>::didReceiveData(const ns::Data& data) {
  // The buffer stays unset until the first delivery. That lets completion tell "no data was
  // delivered" (no value) from "data of length 0 was delivered" (an empty value).
  if (!mutableData_) mutableData_ = std::string();
  mutableData_->append(reinterpret_cast<const char*>(data.bytes()), data.length());
}

template <class Traits>
void HCURLSessionManagerTaskDelegateT<Traits>::didSendBodyData(std::int64_t totalBytesSent,
                                                               std::int64_t totalBytesExpectedToSend) {
  // The progress is null unless Traits::progressPerTask made one. The total is stored before the
  // completed count, so that the new count is measured against its own total: for 50 of 200 bytes,
  // 200 goes in first and then 50.
  if (!progress) return;
  progress->setTotalUnitCount(totalBytesExpectedToSend);
  progress->setCompletedUnitCount(totalBytesSent);
}

template <class Traits>
void HCURLSessionManagerTaskDelegateT<Traits>::didWriteData(std::int64_t totalBytesWritten,
                                                            std::int64_t totalBytesExpectedToWrite) {
  if (!progress) return;
  progress->setTotalUnitCount(totalBytesExpectedToWrite);
  progress->setCompletedUnitCount(totalBytesWritten);
}

template <class Traits>
void HCURLSessionManagerTaskDelegateT<Traits>::didResumeAtOffset(std::int64_t fileOffset,
                                                                 std::int64_t expectedTotalBytes) {
  if (!progress) return;
  // A resumed download starts at the offset it already has: with 300 of 1000 bytes on disk, the
  // progress begins at 300 of 1000 and not at 0.
  progress->setTotalUnitCount(expectedTotalBytes);
  progress->setCompletedUnitCount(fileOffset);
}

// Asks the download's own destination closure where the file belongs and moves it there. With no
// closure, or one that returns no URL, the file is left where it is and downloadFileURL stays
// empty, so completion then reports no file path.
template <class Traits>
void HCURLSessionManagerTaskDelegateT<Traits>::didFinishDownloadingToURL(
    const std::shared_ptr<ns::URLSessionDownloadTask>& t, const ns::URL& location) {
  downloadFileURL.reset();
  if (!downloadTaskDidFinishDownloading) return;
  downloadFileURL = downloadTaskDidFinishDownloading(location);
  if (!downloadFileURL) return;
  ns::Error error;
  const auto from = location.path(), to = downloadFileURL->path();
  // A URL without a path stops the test before the move is tried, which leaves error unset. A
  // cannot-move error is made up for that case, so the notice and the completion have an error to
  // report either way.
  if (!from || !to || !ns::FileManager::defaultManager().moveItemAtPath(*from, *to, &error)) {
    if (!error) error = ns::Error::urlError(ns::URLErrorCannotMoveFile, *downloadFileURL);
    ns::NotificationCenter::defaultCenter().post(Traits::downloadTaskDidFailToMoveFileNotification, t,
                                                 error.userInfo());
    // The file is not where the caller asked for it: report the failure, not the place.
    downloadFileURL.reset();
    // Kept for didCompleteWithError, which uses it when the transfer itself reports no error.
    // Without it a download whose move failed would complete as a success without a file.
    downloadMoveError = error;
  }
}

// Ends the task in up to three hops: serialize on the processing queue, call the completion on the
// completion queue, post the notice on the main queue. An error skips the first hop. The manager
// calls this before it removes the delegate, and the queued work captures copies of what it needs
// rather than the delegate itself.
template <class Traits>
void HCURLSessionManagerTaskDelegateT<Traits>::didCompleteWithError(const std::shared_ptr<ns::URLSessionTask>& t,
                                                                    const ns::Error& error) {
  // The manager may be gone by now. The completion still runs then, on the main queue and in the
  // shared group, but without a serializer: the object is the moved file's URL or nothing.
  auto owner = manager.lock();
  ns::Value userInfo = ns::Value::dictionary();
  std::shared_ptr<typename Traits::ResponseSerialization> serializer;
  if (owner) {
    serializer = owner->responseSerializer();
    userInfo.set(Traits::responseSerializerKey, hc_detail::objectValue(serializer));
  }
  std::optional<ns::Data> data;
  if (mutableData_) {
    // The buffer is moved, not copied, since replies can be large. The reset afterwards puts the
    // delegate back to "no data", because a moved-from string would still count as a value.
    data = ns::Data(std::move(*mutableData_));
    mutableData_.reset();
  }
  // A file path takes the place of raw bytes in the user info: the notice carries one of the two,
  // or neither if there was no file and no data.
  if (downloadFileURL) {
    userInfo.set(Traits::assetPathKey, hc_detail::urlValue(*downloadFileURL));
  } else if (data) {
    userInfo.set(Traits::responseDataKey, *data);
  }
  const dispatch::Queue queue = owner && owner->completionQueue() ? *owner->completionQueue() : dispatch::Queue::main();
  const dispatch::Group group = owner && owner->completionGroup()
                                    ? *owner->completionGroup()
                                    : HCURLSessionManagerT<Traits>::sharedCompletionGroup();
  const CompletionHandler completion = completionHandler;
  const std::shared_ptr<ns::URLResponse> response = t->response();
  // The serialized object is a tree of values that a copy copies whole: it is moved along,
  // and into the notice's user info once the completion has seen it.
  // lastAct: the caller's item ends with this call, so its worker may run the completion
  // queue next rather than wake another worker for it.
  auto finish = [queue, group, completion, response, t](std::optional<ns::Value> object, ns::Error failure,
                                                        ns::Value info, bool lastAct) {
    // Owns the object and the user info by move, so it is mutable and good for a single run. The
    // completion reads the object first; after that the object is moved into the info, which is
    // why the order of these steps matters.
    auto deliver = [completion, response, object = std::move(object), failure, info = std::move(info), t]() mutable {
      if (completion) completion(response, object, failure);
      // A missing object leaves the key out of the user info, so an observer has to look for the
      // key and not for an empty value.
      if (object) info.set(Traits::serializedResponseKey, std::move(*object));
      // The notice takes the user info (and the tree in it) over instead of copying it.
      dispatch::Queue::main().async([t, info = std::move(info)]() mutable {
        ns::NotificationCenter::defaultCenter().post(
            ns::Notification(Traits::taskDidCompleteNotification, t, std::move(info)));
      });
    };
    // The failure path calls finish directly from the platform's callback, with more work still to
    // follow there, so it takes the plain group.async route.
    if (!lastAct) {
      group.async(queue, std::move(deliver));
      return;
    }
    // Entered before the job is queued, so that someone waiting on the group cannot find it empty
    // between the serializing and the completion. This enter has to be matched by exactly one
    // leave, which the job makes.
    group.enter();
    std::function<void()> job = [group, deliver = std::move(deliver)]() mutable {
      // Leaving from a destructor balances the enter however deliver() ends, by return or by
      // exception. It also places the leave after the completion has returned; the notice is only
      // queued at that point.
      struct Leave {
        const dispatch::Group& g;
        ~Leave() { g.leave(); }
      } leave{group};
      deliver();
    };
    // The job is passed as a named variable because a false result means it was not taken and the
    // fallback has to queue it. It must run through one route alone, or the completion would be
    // called twice.
    if (!ns::URLSession::asyncAfterDelivery(queue, job)) dispatch::asyncAsLastAct(queue, std::move(job));
  };
  // A download that could not be moved fails with the move's error.
  const ns::Error failure = error ? error : downloadMoveError;
  // A failed task is not serialized: the completion gets no object and this error. Any bytes
  // received before the failure are already in the user info, so observers of the notice can still
  // read them.
  if (failure) {
    userInfo.set(Traits::errorKey, std::make_shared<ns::Error>(failure));
    finish(std::nullopt, failure, std::move(userInfo), false);
    return;
  }
  const std::optional<ns::URL> fileURL = downloadFileURL;
  // Serializing can be slow, so it is kept off the serial delegate queue, where it would hold up
  // the callbacks of the manager's other tasks. The serializer was fetched once above, so one set
  // later does not affect this task.
  std::function<void()> process = [serializer, response, data = std::move(data), fileURL,
                                   userInfo = std::move(userInfo), finish]() mutable {
    ns::Error serializationError;
    std::optional<ns::Value> object;
    // The serializer is run for a moved download too. Its object is then replaced by the file's
    // URL, but its error stands, so a completion can receive a file URL together with an error.
    if (serializer) object = serializer->responseObjectForResponse(response, data, &serializationError);
    if (fileURL) object = hc_detail::urlValue(*fileURL);
    if (serializationError) userInfo.set(Traits::errorKey, std::make_shared<ns::Error>(serializationError));
    // This is the last thing the item does, which is what the true argument promises. Code added
    // after it would delay the completion, because the same worker may be the one to run it.
    finish(std::move(object), serializationError, std::move(userInfo), true);
  };
  // Delivered on the URL loader's thread, that thread serializes, and completes, itself
  // once this delivery is over: no worker is woken for either hop.
  const dispatch::Queue& processing = HCURLSessionManagerT<Traits>::processingQueue();
  if (!ns::URLSession::asyncAfterDelivery(processing, process)) processing.async(std::move(process));
}

// --- manager: set-up and properties ------------------------------------------------------

template <class Traits>
const dispatch::Queue& HCURLSessionManagerT<Traits>::processingQueue() {
  // Allocated once and deliberately not destroyed, so work still running at program exit does not
  // meet a dead queue. As a static in a template, it exists once for each Traits type and is
  // shared by the managers of that type.
  static const auto* queue =
      new dispatch::Queue(dispatch::Queue::concurrent("com.httpclient.networking.session.manager.processing"));
  return *queue;
}

template <class Traits>
const dispatch::Group& HCURLSessionManagerT<Traits>::sharedCompletionGroup() {
  // Serves managers without a completion group of their own, so waiting on it waits for the
  // completions of other managers of the same Traits as well. It is left undestroyed for the same
  // reason as the processing queue.
  static const auto* group = new dispatch::Group();
  return *group;
}

// Only the first half of construction. The description is the manager's own address, which no
// other living manager shares, and it later serves to recognise this manager's tasks. The rest
// needs shared ownership and is done by setUp.
template <class Traits>
HCURLSessionManagerT<Traits>::HCURLSessionManagerT(Token)
    : taskDescription_(ns::format("%p", static_cast<const void*>(this))), blocks_(std::make_unique<Blocks>()) {}

// Handing the session a shared pointer to the manager works only once a shared_ptr owns it, and
// that is not yet so inside the constructor. Hence the two steps; a manager must not be used
// before setUp has run.
template <class Traits>
std::shared_ptr<HCURLSessionManagerT<Traits>> HCURLSessionManagerT<Traits>::create(
    std::shared_ptr<ns::URLSessionConfiguration> configuration) {
  std::shared_ptr<HCURLSessionManagerT<Traits>> manager(new HCURLSessionManagerT(Token{}));
  manager->setUp(std::move(configuration));
  return manager;
}

template <class Traits>
void HCURLSessionManagerT<Traits>::setUp(std::shared_ptr<ns::URLSessionConfiguration> configuration) {
  // A null configuration selects the default one, which is also how an archive without a usable
  // configuration ends up with a working manager.
  configuration_ = configuration ? configuration : ns::URLSessionConfiguration::defaultSessionConfiguration();
  operationQueue_ = std::make_shared<ns::OperationQueue>();
  // One operation at a time keeps the callbacks serial. The delegates rely on this: their reply
  // buffer, file URL and move error are used without a lock.
  operationQueue_->setMaxConcurrentOperationCount(1);
  {
    // These are in place before the session is created, since the session gets the manager as its
    // delegate and its callbacks read them.
    dispatch::MutexLock lock(mutex_);
    responseSerializer_ = Traits::JSONResponseSerializer::serializer();
    securityPolicy_ = Traits::SecurityPolicy::defaultPolicy();
    reachabilityManager_ = Traits::ReachabilityManager::sharedManager();
  }
  session_ = ns::URLSession::sessionWithConfiguration(configuration_, this->shared_from_this(), operationQueue_);

  ns::URLSessionTask::installStateNotices();
  const std::weak_ptr<HCURLSessionManagerT<Traits>> weak = this->weak_from_this();
  // The observers hold the manager weakly, so the notification centre does not keep it alive. The
  // name is kept as a bare pointer and used again later on the main queue, so it has to be a
  // string that lives as long as the program.
  auto relay = [weak](const char* name) {
    return [weak, name](const ns::Notification& note) {
      if (auto self = weak.lock()) self->taskStateNotice(note, name);
    };
  };
  auto& center = ns::NotificationCenter::defaultCenter();
  // Registered without a sender, so the notices of other managers' tasks arrive as well;
  // taskStateNotice sorts those out.
  observers_.push_back(center.addObserver(std::string(ns::URLSessionTaskResumeNotice), nullptr,
                                          relay(Traits::taskDidResumeNotification)));
  observers_.push_back(center.addObserver(std::string(ns::URLSessionTaskSuspendNotice), nullptr,
                                          relay(Traits::taskDidSuspendNotification)));
}

// A relay that is already running is covered by its weak pointer: it either holds the manager for
// the length of the call or finds it gone and does nothing.
template <class Traits>
HCURLSessionManagerT<Traits>::~HCURLSessionManagerT() {
  for (const auto& observer : observers_) ns::NotificationCenter::defaultCenter().removeObserver(observer);
}

// Returns an owning pointer copied under the lock, so a serializer in use survives being replaced
// by another thread. The other property getters work the same way.
template <class Traits>
std::shared_ptr<typename Traits::ResponseSerialization> HCURLSessionManagerT<Traits>::responseSerializer() const {
  dispatch::MutexLock lock(mutex_);
  return responseSerializer_;
}
// Read when a task completes, not when it is created, so a change also applies to tasks already
// running. Null is allowed: replies are then not parsed, and observers of the notice can still
// find the raw bytes.
template <class Traits>
void HCURLSessionManagerT<Traits>::setResponseSerializer(
    std::shared_ptr<typename Traits::ResponseSerialization> serializer) {
  dispatch::MutexLock lock(mutex_);
  responseSerializer_ = std::move(serializer);
}
template <class Traits>
std::shared_ptr<typename Traits::SecurityPolicy> HCURLSessionManagerT<Traits>::securityPolicy() const {
  dispatch::MutexLock lock(mutex_);
  return securityPolicy_;
}
// The policy is read anew for a challenge, so a change applies to later ones. It must not be null,
// because answerChallenge calls it without a check.
template <class Traits>
void HCURLSessionManagerT<Traits>::setSecurityPolicy(std::shared_ptr<typename Traits::SecurityPolicy> policy) {
  dispatch::MutexLock lock(mutex_);
  securityPolicy_ = std::move(policy);
}
template <class Traits>
std::shared_ptr<typename Traits::ReachabilityManager> HCURLSessionManagerT<Traits>::reachabilityManager() const {
  dispatch::MutexLock lock(mutex_);
  return reachabilityManager_;
}
template <class Traits>
void HCURLSessionManagerT<Traits>::setReachabilityManager(
    std::shared_ptr<typename Traits::ReachabilityManager> manager) {
  dispatch::MutexLock lock(mutex_);
  reachabilityManager_ = std::move(manager);
}
template <class Traits>
std::optional<dispatch::Queue> HCURLSessionManagerT<Traits>::completionQueue() const {
  dispatch::MutexLock lock(mutex_);
  return completionQueue_;
}
// No value means the main queue. The choice is read when a task completes, so it also applies to
// tasks that are already running.
template <class Traits>
void HCURLSessionManagerT<Traits>::setCompletionQueue(std::optional<dispatch::Queue> queue) {
  dispatch::MutexLock lock(mutex_);
  completionQueue_ = std::move(queue);
}
template <class Traits>
std::optional<dispatch::Group> HCURLSessionManagerT<Traits>::completionGroup() const {
  dispatch::MutexLock lock(mutex_);
  return completionGroup_;
}
// No value means the shared group of this Traits type. Set a group to be able to wait for this
// manager's completions alone.
template <class Traits>
void HCURLSessionManagerT<Traits>::setCompletionGroup(std::optional<dispatch::Group> group) {
  dispatch::MutexLock lock(mutex_);
  completionGroup_ = std::move(group);
}

template <class Traits>
std::string HCURLSessionManagerT<Traits>::description() const {
  return ns::format("<%@: %p, session: %@, operationQueue: %@>", className(), static_cast<const void*>(this),
                    ns::Value(std::static_pointer_cast<ns::Object>(session_)),
                    ns::Value(std::static_pointer_cast<ns::Object>(operationQueue_)));
}

// Only the configuration is carried over. The copy gets its own session and queue, the default
// serializer and policy, and no tasks or closures from the original.
template <class Traits>
std::shared_ptr<HCURLSessionManagerT<Traits>> HCURLSessionManagerT<Traits>::copy() const {
  return create(configuration_);
}

// Stores the configuration and nothing else, so a serializer, policy or closure set on the manager
// has to be set again after decoding.
template <class Traits>
void HCURLSessionManagerT<Traits>::encodeWithCoder(ns::KeyedArchiver& coder) const {
  coder.encodeObject(ns::Value(std::static_pointer_cast<ns::Object>(configuration_)), "sessionConfiguration");
}

template <class Traits>
std::shared_ptr<ns::URLSessionConfiguration> HCURLSessionManagerT<Traits>::decodeConfiguration(
    ns::KeyedUnarchiver& coder) {
  if (coder.containsValueForKey("sessionConfiguration"))
    return coder.decodeObjectOfClass<ns::URLSessionConfiguration>("sessionConfiguration");
  // Archives written before the whole configuration was kept hold a background identifier.
  const ns::Value identifier = coder.decodeObject("identifier");
  // Anything but a string here, including a missing key, falls through to null, which create()
  // turns into the default configuration.
  if (identifier.isString())
    return ns::URLSessionConfiguration::backgroundSessionConfiguration(*identifier.getString());
  return nullptr;
}

template <class Traits>
std::vector<std::string> HCURLSessionManagerT<Traits>::archiveClassNames() {
  return {Traits::urlSessionManagerName, "NSURLSessionConfiguration"};
}

template <class Traits>
std::shared_ptr<HCURLSessionManagerT<Traits>> HCURLSessionManagerT<Traits>::initWithCoder(ns::KeyedUnarchiver& coder) {
  return create(decodeConfiguration(coder));
}

template <class Traits>
void HCURLSessionManagerT<Traits>::invalidateSessionCancelingTasks(bool cancelPendingTasks) {
  // The queued item holds the session itself, so the invalidation goes ahead even if the manager
  // is released before the main queue gets to it.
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

template <class Traits>
std::shared_ptr<HCURLSessionManagerTaskDelegateT<Traits>> HCURLSessionManagerT<Traits>::delegateForTask(
    const TaskPtr& task) const {
  // Accepts null so that callers need no check. The pointer returned shares ownership, so a
  // delegate that is removed from the registry meanwhile stays valid for the caller.
  if (!task) return nullptr;
  dispatch::MutexLock lock(mutex_);
  auto it = delegates_.find(task->taskIdentifier());
  return it == delegates_.end() ? nullptr : it->second;
}

// Registers and sets up progress under one lock, so no other thread finds a delegate in the
// registry whose progress is not ready. An entry with the same identifier is replaced.
template <class Traits>
void HCURLSessionManagerT<Traits>::setDelegate(
    const std::shared_ptr<HCURLSessionManagerTaskDelegateT<Traits>>& delegate, const TaskPtr& task) {
  dispatch::MutexLock lock(mutex_);
  delegates_[task->taskIdentifier()] = delegate;
  delegate->setupProgressForTask(task);
}

template <class Traits>
void HCURLSessionManagerT<Traits>::removeDelegateForTask(const TaskPtr& task) {
  // The lookup takes mutex_ itself, so it has to come before the lock below. The task must not be
  // null here: the lookup would tolerate it, but the erase uses it directly.
  auto delegate = delegateForTask(task);
  dispatch::MutexLock lock(mutex_);
  if (delegate) delegate->cleanUpProgressForTask();
  delegates_.erase(task->taskIdentifier());
}

// Common set-up for new tasks. Everything is filled in before setDelegate makes the delegate
// visible, and the task creators return the task only after this, so its callbacks find a complete
// delegate once the caller resumes it.
template <class Traits>
std::shared_ptr<HCURLSessionManagerTaskDelegateT<Traits>> HCURLSessionManagerT<Traits>::addDelegate(
    const TaskPtr& task, CompletionHandler completion, ProgressBlock uploadProgress, ProgressBlock downloadProgress) {
  auto delegate = std::make_shared<HCURLSessionManagerTaskDelegateT<Traits>>();
  delegate->manager = this->weak_from_this();
  delegate->completionHandler = std::move(completion);
  delegate->uploadProgressBlock = std::move(uploadProgress);
  delegate->downloadProgressBlock = std::move(downloadProgress);
  if constexpr (Traits::progressPerTask) {
    delegate->progress = ns::Progress::progressWithTotalUnitCount(0);
    if (std::dynamic_pointer_cast<ns::URLSessionUploadTask>(task)) {
      delegate->progress->setTotalUnitCount(hc_detail::expectedToSend(*task, task->countOfBytesExpectedToSend()));
      // The caller may keep the progress object long after the transfer. The weak pointer stops it
      // from keeping the task alive, and pausing or cancelling then does nothing.
      const std::weak_ptr<ns::URLSessionTask> weak = task;
      delegate->progress->setPausingHandler([weak] {
        if (auto t = weak.lock()) t->suspend();
      });
      delegate->progress->setCancellationHandler([weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    }
  }
  // Marks the task as this manager's own. It has to be set before the task is resumed, because
  // taskStateNotice drops notices from tasks whose description differs.
  task->setTaskDescription(taskDescriptionForSessionTasks());
  // A data or upload task's reply is kept whole for the serializer.
  if (!std::dynamic_pointer_cast<ns::URLSessionDownloadTask>(task)) task->setReplyLimits(ns::ReplyLimits::standard());
  setDelegate(delegate, task);
  return delegate;
}

// Hides that TaskProgress means two things. In the per-task mode it is an optional place to store
// the new progress object for the caller; otherwise it is a closure to call, and the download flag
// decides which direction it is attached to.
template <class Traits>
std::shared_ptr<HCURLSessionManagerTaskDelegateT<Traits>> HCURLSessionManagerT<Traits>::addTransferDelegate(
    const TaskPtr& task, CompletionHandler completion, TaskProgress progress, bool download) {
  if constexpr (Traits::progressPerTask) {
    auto delegate = addDelegate(task, std::move(completion));
    if (progress) *progress = delegate->progress;
    return delegate;
  } else {
    if (download) return addDelegate(task, std::move(completion), nullptr, std::move(progress));
    return addDelegate(task, std::move(completion), std::move(progress));
  }
}

// May create the progress pair on the first request, although the method is const. Returns null
// for a task that is not registered, which includes one whose completion has been handled.
template <class Traits>
std::shared_ptr<ns::Progress> HCURLSessionManagerT<Traits>::uploadProgressForTask(const TaskPtr& task) const {
  auto delegate = delegateForTask(task);
  return delegate ? delegate->uploadProgress() : nullptr;
}

template <class Traits>
std::shared_ptr<ns::Progress> HCURLSessionManagerT<Traits>::downloadProgressForTask(const TaskPtr& task) const {
  auto delegate = delegateForTask(task);
  return delegate ? delegate->downloadProgress() : nullptr;
}

// Lists the running tasks by kind. Off the delegate queue it blocks the calling thread until the
// session has answered.
template <class Traits>
std::vector<typename HCURLSessionManagerT<Traits>::TaskPtr> HCURLSessionManagerT<Traits>::tasksForKeyPath(
    const std::string& keyPath) const {
  std::vector<TaskPtr> data, upload, download;
  // On the delegate queue the session would have to answer on this very queue: the wait
  // would never end, so the manager's registry answers there.
  if (ns::OperationQueue::currentQueue() == operationQueue_) {
    dispatch::MutexLock lock(mutex_);
    for (const auto& [id, delegate] : delegates_) {
      auto task = delegate->task.lock();
      // Completed tasks have to be filtered out, because a delegate is still registered while its
      // completion callback is running.
      if (!task || task->state() == ns::URLSessionTask::State::Completed) continue;
      // Upload is tested before data because an upload task is also a data task; the other way
      // round, uploads would be listed as data tasks.
      if (std::dynamic_pointer_cast<ns::URLSessionUploadTask>(task)) {
        upload.push_back(task);
      } else if (std::dynamic_pointer_cast<ns::URLSessionDataTask>(task)) {
        data.push_back(task);
      } else {
        download.push_back(task);
      }
    }
  } else {
    // The callback writes to this function's locals by reference. That holds only because the wait
    // below keeps them alive until signal(), so the signal has to stay the last statement of the
    // callback.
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
  // An unknown key gives an empty list. For "tasks" the kinds are joined in a fixed order: 2 data,
  // 1 upload and 3 download tasks give 6 entries, data first and downloads last.
  if (keyPath != "tasks") return {};
  data.insert(data.end(), upload.begin(), upload.end());
  data.insert(data.end(), download.begin(), download.end());
  return data;
}

template <class Traits>
std::vector<typename HCURLSessionManagerT<Traits>::TaskPtr> HCURLSessionManagerT<Traits>::tasks() const {
  return tasksForKeyPath("tasks");
}
template <class Traits>
std::vector<typename HCURLSessionManagerT<Traits>::TaskPtr> HCURLSessionManagerT<Traits>::dataTasks() const {
  return tasksForKeyPath("dataTasks");
}
template <class Traits>
std::vector<typename HCURLSessionManagerT<Traits>::TaskPtr> HCURLSessionManagerT<Traits>::uploadTasks() const {
  return tasksForKeyPath("uploadTasks");
}
template <class Traits>
std::vector<typename HCURLSessionManagerT<Traits>::TaskPtr> HCURLSessionManagerT<Traits>::downloadTasks() const {
  return tasksForKeyPath("downloadTasks");
}

// Turns the platform's resume and suspend notices into the manager's own, posted on the main
// queue. The address in the description identifies this manager's tasks, so a caller that
// overwrites a task's description loses these notices for it.
template <class Traits>
void HCURLSessionManagerT<Traits>::taskStateNotice(const ns::Notification& note, const char* relayName) const {
  auto task = std::dynamic_pointer_cast<ns::URLSessionTask>(note.object());
  if (!task || task->taskDescription() != taskDescriptionForSessionTasks()) return;
  dispatch::Queue::main().async([task, relayName] { ns::NotificationCenter::defaultCenter().post(relayName, task); });
}

// --- task creation ----------------------------------------------------------------------

template <class Traits>
std::shared_ptr<ns::URLSessionDataTask> HCURLSessionManagerT<Traits>::dataTaskWithRequest(
    const ns::URLRequest& request, CompletionHandler completionHandler) {
  // The overload with two progress closures does not exist in the per-task mode, so the task is
  // made here instead of being passed on to it.
  if constexpr (Traits::progressPerTask) {
    auto task = session_->dataTaskWithRequest(request);
    if (!task) return nullptr;
    addDelegate(task, std::move(completionHandler));
    return task;
  } else {
    return dataTaskWithRequest(request, nullptr, nullptr, std::move(completionHandler));
  }
}

template <class Traits>
std::shared_ptr<ns::URLSessionDataTask> HCURLSessionManagerT<Traits>::dataTaskWithRequest(
    const ns::URLRequest& request, ProgressBlock uploadProgress, ProgressBlock downloadProgress,
    CompletionHandler completionHandler) requires(!Traits::progressPerTask) {
  auto task = session_->dataTaskWithRequest(request);
  // No task means nothing was registered: the completion handler is dropped without being called,
  // and the null result is the caller's only sign of the failure. The other creation methods do
  // the same.
  if (!task) return nullptr;
  addDelegate(task, std::move(completionHandler), std::move(uploadProgress), std::move(downloadProgress));
  return task;
}

template <class Traits>
std::shared_ptr<ns::URLSessionUploadTask> HCURLSessionManagerT<Traits>::uploadTaskWithRequest(
    const ns::URLRequest& request, const ns::URL& fromFile, TaskProgress progress,
    CompletionHandler completionHandler) {
  auto task = session_->uploadTaskWithRequest(request, fromFile);
  const bool background = configuration_->identifier().has_value();
  // Up to three further tries after the first, so four in total, and only for a background session
  // (one whose configuration has an identifier) with the flag on. The loop ends as soon as a task
  // is made.
  for (int attempt = 0; !task && attemptsToRecreateUploadTasksForBackgroundSessions && background && attempt < 3;
       ++attempt) {
    task = session_->uploadTaskWithRequest(request, fromFile);
  }
  if (!task) return nullptr;
  addTransferDelegate(task, std::move(completionHandler), std::move(progress), false);
  return task;
}

template <class Traits>
std::shared_ptr<ns::URLSessionUploadTask> HCURLSessionManagerT<Traits>::uploadTaskWithRequest(
    const ns::URLRequest& request, const ns::Data& fromData, TaskProgress progress,
    CompletionHandler completionHandler) {
  auto task = session_->uploadTaskWithRequest(request, fromData);
  if (!task) return nullptr;
  addTransferDelegate(task, std::move(completionHandler), std::move(progress), false);
  return task;
}

template <class Traits>
std::shared_ptr<ns::URLSessionUploadTask> HCURLSessionManagerT<Traits>::uploadTaskWithStreamedRequest(
    const ns::URLRequest& request, TaskProgress progress, CompletionHandler completionHandler) {
  auto task = session_->uploadTaskWithStreamedRequest(request);
  if (!task) return nullptr;
  addTransferDelegate(task, std::move(completionHandler), std::move(progress), false);
  return task;
}

namespace hc_detail {

// Adapts a caller's closure, which wants the location and the response, to the delegate's, which
// passes the location alone. The response is read when the download finishes, since there is none
// yet when the task is created.
inline std::function<std::optional<ns::URL>(const ns::URL&)> wrapDestination(
    std::function<std::optional<ns::URL>(const ns::URL&, const std::shared_ptr<ns::URLResponse>&)> destination,
    std::weak_ptr<ns::URLSessionTask> task) {
  // An empty function is passed on as empty. A wrapper around it would look set to
  // didFinishDownloadingToURL and then fail when called.
  if (!destination) return nullptr;
  return [destination, task](const ns::URL& location) -> std::optional<ns::URL> {
    auto strong = task.lock();
    return destination(location, strong ? strong->response() : nullptr);
  };
}

}  // namespace hc_detail

template <class Traits>
std::shared_ptr<ns::URLSessionDownloadTask> HCURLSessionManagerT<Traits>::downloadTaskWithRequest(
    const ns::URLRequest& request, TaskProgress progress, DestinationBlock destination,
    CompletionHandler completionHandler) {
  auto task = session_->downloadTaskWithRequest(request);
  if (!task) return nullptr;
  auto delegate = addTransferDelegate(task, std::move(completionHandler), std::move(progress), true);
  // Attached after registration but before the task is returned, so it is in place by the time the
  // caller can resume the download.
  delegate->downloadTaskDidFinishDownloading = hc_detail::wrapDestination(std::move(destination), task);
  return task;
}

template <class Traits>
std::shared_ptr<ns::URLSessionDownloadTask> HCURLSessionManagerT<Traits>::downloadTaskWithResumeData(
    const ns::Data& resumeData, TaskProgress progress, DestinationBlock destination,
    CompletionHandler completionHandler) {
  auto task = session_->downloadTaskWithResumeData(resumeData);
  if (!task) return nullptr;
  auto delegate = addTransferDelegate(task, std::move(completionHandler), std::move(progress), true);
  delegate->downloadTaskDidFinishDownloading = hc_detail::wrapDestination(std::move(destination), task);
  return task;
}

// --- override closures ------------------------------------------------------------------

#define HC_BLOCK_SETTER(Name, field, Type)                          \
  template <class Traits>                                           \
  void HCURLSessionManagerT<Traits>::set##Name##Block(Type block) { \
    dispatch::MutexLock lock(mutex_);                               \
    blocks_->field = std::move(block);                              \
  }

// Each setter swaps one closure under mutex_; passing an empty one brings back the built-in
// behaviour. A callback that has already copied the old closure still finishes with it, so an old
// closure may run shortly after its replacement was set.
HC_BLOCK_SETTER(SessionDidBecomeInvalid, sessionDidBecomeInvalid, SessionDidBecomeInvalidBlock)
HC_BLOCK_SETTER(SessionDidReceiveAuthenticationChallenge, sessionDidReceiveAuthenticationChallenge, ChallengeBlock)
HC_BLOCK_SETTER(DidFinishEventsForBackgroundURLSession, didFinishEventsForBackgroundURLSession,
                DidFinishEventsForBackgroundURLSessionBlock)
HC_BLOCK_SETTER(TaskWillPerformHTTPRedirection, taskWillPerformHTTPRedirection, TaskWillPerformHTTPRedirectionBlock)
HC_BLOCK_SETTER(TaskDidReceiveAuthenticationChallenge, taskDidReceiveAuthenticationChallenge, TaskChallengeBlock)
HC_BLOCK_SETTER(TaskNeedNewBodyStream, taskNeedNewBodyStream, TaskNeedNewBodyStreamBlock)
HC_BLOCK_SETTER(TaskDidSendBodyData, taskDidSendBodyData, TaskDidSendBodyDataBlock)
HC_BLOCK_SETTER(TaskDidComplete, taskDidComplete, TaskDidCompleteBlock)
HC_BLOCK_SETTER(DataTaskDidReceiveResponse, dataTaskDidReceiveResponse, DataTaskDidReceiveResponseBlock)
HC_BLOCK_SETTER(DataTaskDidBecomeDownloadTask, dataTaskDidBecomeDownloadTask, DataTaskDidBecomeDownloadTaskBlock)
HC_BLOCK_SETTER(DataTaskDidReceiveData, dataTaskDidReceiveData, DataTaskDidReceiveDataBlock)
HC_BLOCK_SETTER(DataTaskWillCacheResponse, dataTaskWillCacheResponse, DataTaskWillCacheResponseBlock)
HC_BLOCK_SETTER(DownloadTaskDidFinishDownloading, downloadTaskDidFinishDownloading,
                DownloadTaskDidFinishDownloadingBlock)
HC_BLOCK_SETTER(DownloadTaskDidWriteData, downloadTaskDidWriteData, DownloadTaskDidWriteDataBlock)
HC_BLOCK_SETTER(DownloadTaskDidResume, downloadTaskDidResume, DownloadTaskDidResumeBlock)

#undef HC_BLOCK_SETTER

#define HC_BLOCK(field)               \
  ([this] {                           \
    dispatch::MutexLock lock(mutex_); \
    return blocks_->field;            \
  }())

// --- platform callbacks -----------------------------------------------------------------

template <class Traits>
void HCURLSessionManagerT<Traits>::didBecomeInvalidWithError(const SessionPtr& session, const ns::Error& error) {
  // HC_BLOCK copies the closure under the lock and releases the lock before the call. A closure
  // may therefore use the manager freely, even to replace itself, without waiting for a lock its
  // own thread holds.
  if (auto block = HC_BLOCK(sessionDidBecomeInvalid)) block(session, error);
  ns::NotificationCenter::defaultCenter().post(Traits::sessionDidInvalidateNotification, session);
}

// A server-trust challenge judged by the security policy. A trust the policy accepts is
// answered with its credential; at session level, when the platform makes none, the
// default handling takes over. Other challenges get the default handling.
template <class Traits>
ns::URLSessionAuthChallengeDisposition HCURLSessionManagerT<Traits>::answerChallenge(
    const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge, bool taskLevel,
    std::shared_ptr<ns::URLCredential>* credential) const {
  const auto& space = challenge->protectionSpace();
  // All three conditions have to be met before the policy is asked: a protection space, the
  // server-trust method, and an actual trust object to judge.
  if (!space || space->authenticationMethod() != ns::URLAuthenticationMethodServerTrust || !space->serverTrust())
    return ns::URLSessionAuthChallengeDisposition::PerformDefaultHandling;
  // A rejected trust cancels the challenge. Falling back to default handling here would let the
  // platform accept a server that the policy has refused.
  if (!securityPolicy()->evaluateServerTrust(*space->serverTrust(), space->host()))
    return ns::URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge;
  *credential = ns::URLCredential::credentialForTrust(space->serverTrust());
  // Without a credential the two levels differ: the task level still answers UseCredential with a
  // null credential, while the session level leaves the decision to the platform.
  return *credential || taskLevel ? ns::URLSessionAuthChallengeDisposition::UseCredential
                                  : ns::URLSessionAuthChallengeDisposition::PerformDefaultHandling;
}

template <class Traits>
bool HCURLSessionManagerT<Traits>::didReceiveChallenge(const SessionPtr& session,
                                                       const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge,
                                                       ns::URLSessionChallengeCompletion completionHandler) {
  auto block = HC_BLOCK(sessionDidReceiveAuthenticationChallenge);
  // Without a session closure the security policy decides on a server's trust; a caller's
  // task closure takes the connection's other challenges, and the platform then asks there.
  const auto& space = challenge->protectionSpace();
  const bool serverTrust = space && space->authenticationMethod() == ns::URLAuthenticationMethodServerTrust;
  // Returning false leaves the completion handler uncalled, so that the platform asks again at
  // task level. With only a task closure set, a password challenge is declined here, while a
  // server-trust challenge is still answered by the policy.
  if (!block && !serverTrust && HC_BLOCK(taskDidReceiveAuthenticationChallenge)) return false;
  std::shared_ptr<ns::URLCredential> credential;
  const auto disposition =
      block ? block(session, challenge, &credential) : answerChallenge(challenge, false, &credential);
  // Whoever returns true has to have answered the challenge, and exactly once. The closure, if
  // set, replaces the policy's judgement entirely.
  if (completionHandler) completionHandler(disposition, credential);
  return true;
}

template <class Traits>
bool HCURLSessionManagerT<Traits>::didReceiveChallenge(const SessionPtr& session, const TaskPtr& task,
                                                       const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge,
                                                       ns::URLSessionChallengeCompletion completionHandler) {
  std::shared_ptr<ns::URLCredential> credential;
  // Unlike the session level this does not decline: the closure or, without one, the security
  // policy gives the answer, so the result is true either way.
  auto block = HC_BLOCK(taskDidReceiveAuthenticationChallenge);
  const auto disposition =
      block ? block(session, task, challenge, &credential) : answerChallenge(challenge, true, &credential);
  if (completionHandler) completionHandler(disposition, credential);
  return true;
}

template <class Traits>
bool HCURLSessionManagerT<Traits>::didFinishEventsForBackgroundURLSession(const SessionPtr& session) {
  auto block = HC_BLOCK(didFinishEventsForBackgroundURLSession);
  // False tells the platform that nobody handles the event. With a closure, the call is queued to
  // the main queue and this returns without waiting for it.
  if (!block) return false;
  dispatch::Queue::main().async([block, session] { block(session); });
  return true;
}

template <class Traits>
bool HCURLSessionManagerT<Traits>::willPerformHTTPRedirection(
    const SessionPtr& session, const TaskPtr& task, const std::shared_ptr<ns::HTTPURLResponse>& response,
    const ns::URLRequest& request, std::function<void(std::optional<ns::URLRequest>)> completionHandler) {
  auto block = HC_BLOCK(taskWillPerformHTTPRedirection);
  if (!block) return false;  // the platform then follows redirects by itself
  auto next = block(session, task, response, request);
  if (completionHandler) completionHandler(std::move(next));
  return true;
}

template <class Traits>
bool HCURLSessionManagerT<Traits>::needNewBodyStream(
    const SessionPtr& session, const TaskPtr& task,
    std::function<void(std::shared_ptr<ns::InputStream>)> completionHandler) {
  std::shared_ptr<ns::InputStream> stream;
  // A closure's answer is final, even a null stream. Only without a closure is the original
  // request's stream copied; a copy is needed because the first attempt may already have read from
  // that stream.
  if (auto block = HC_BLOCK(taskNeedNewBodyStream)) {
    stream = block(session, task);
  } else if (auto original = task->originalRequest(); original && original->HTTPBodyStream()) {
    stream = original->HTTPBodyStream()->copy();
  }
  if (completionHandler) completionHandler(stream);
  return true;
}

template <class Traits>
void HCURLSessionManagerT<Traits>::didSendBodyData(const SessionPtr& session, const TaskPtr& task,
                                                   std::int64_t bytesSent, std::int64_t totalBytesSent,
                                                   std::int64_t totalBytesExpectedToSend) {
  // The same corrected total goes to the progress and to the closure, so the two agree when the
  // platform does not know the body's length.
  const std::int64_t expected = hc_detail::expectedToSend(*task, totalBytesExpectedToSend);
  if constexpr (Traits::progressPerTask) {
    if (auto delegate = delegateForTask(task)) delegate->didSendBodyData(totalBytesSent, expected);
  }
  if (auto block = HC_BLOCK(taskDidSendBodyData)) block(session, task, bytesSent, totalBytesSent, expected);
}

template <class Traits>
void HCURLSessionManagerT<Traits>::didCompleteWithError(const SessionPtr& session, const TaskPtr& task,
                                                        const ns::Error& error) {
  if (auto delegate = delegateForTask(task)) {
    // The order counts: the delegate first captures the reply and schedules the completion, and
    // only then leaves the registry and has its progress bindings removed. The closure below does
    // not wait for the completion handler, which runs on its own queue.
    delegate->didCompleteWithError(task, error);
    removeDelegateForTask(task);
  }
  if (auto block = HC_BLOCK(taskDidComplete)) block(session, task, error);
}

// Only a closure answers the response or says what to cache: without one the load goes on
// without waiting for the delegate queue.
template <class Traits>
bool HCURLSessionManagerT<Traits>::answersResponse(const std::shared_ptr<ns::URLSessionDataTask>&) const {
  // Read under the lock like the closures themselves, since a setter may be replacing the closure
  // on another thread at that moment.
  dispatch::MutexLock lock(mutex_);
  return static_cast<bool>(blocks_->dataTaskDidReceiveResponse);
}

template <class Traits>
bool HCURLSessionManagerT<Traits>::answersWillCacheResponse(const std::shared_ptr<ns::URLSessionDataTask>&) const {
  dispatch::MutexLock lock(mutex_);
  return static_cast<bool>(blocks_->dataTaskWillCacheResponse);
}

template <class Traits>
bool HCURLSessionManagerT<Traits>::didReceiveResponse(
    const SessionPtr& session, const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
    const std::shared_ptr<ns::URLResponse>& response,
    std::function<void(ns::URLSessionResponseDisposition)> completionHandler) {
  auto block = HC_BLOCK(dataTaskDidReceiveResponse);
  // False leaves the completion handler uncalled, and the load goes on as it would by default.
  if (!block) return false;
  const auto disposition = block(session, dataTask, response);
  if (completionHandler) completionHandler(disposition);
  return true;
}

template <class Traits>
void HCURLSessionManagerT<Traits>::didBecomeDownloadTask(
    const SessionPtr& session, const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
    const std::shared_ptr<ns::URLSessionDownloadTask>& downloadTask) {
  if (auto delegate = delegateForTask(dataTask)) {
    // The local pointer keeps the delegate, with its completion handler, alive between the two
    // calls. Removal comes first: were both tasks to have the same identifier, removing afterwards
    // would erase the new entry.
    removeDelegateForTask(dataTask);
    setDelegate(delegate, downloadTask);
  }
  if (auto block = HC_BLOCK(dataTaskDidBecomeDownloadTask)) block(session, dataTask, downloadTask);
}

template <class Traits>
void HCURLSessionManagerT<Traits>::didReceiveData(const SessionPtr& session,
                                                  const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
                                                  const ns::Data& data) {
  // The delegate gathers the bytes whether or not a closure is set, so a closure that consumes the
  // data itself does not save the memory for the whole reply.
  if (auto delegate = delegateForTask(dataTask)) delegate->didReceiveData(data);
  if (auto block = HC_BLOCK(dataTaskDidReceiveData)) block(session, dataTask, data);
}

template <class Traits>
bool HCURLSessionManagerT<Traits>::willCacheResponse(
    const SessionPtr& session, const std::shared_ptr<ns::URLSessionDataTask>& dataTask,
    const std::shared_ptr<ns::CachedURLResponse>& proposedResponse,
    std::function<void(std::shared_ptr<ns::CachedURLResponse>)> completionHandler) {
  auto block = HC_BLOCK(dataTaskWillCacheResponse);
  // As with the response, false means no closure is there to decide, and the handler is left for
  // the platform.
  if (!block) return false;
  auto response = block(session, dataTask, proposedResponse);
  if (completionHandler) completionHandler(std::move(response));
  return true;
}

template <class Traits>
void HCURLSessionManagerT<Traits>::didFinishDownloadingToURL(
    const SessionPtr& session, const std::shared_ptr<ns::URLSessionDownloadTask>& downloadTask,
    const ns::URL& location) {
  auto delegate = delegateForTask(downloadTask);
  if (auto block = HC_BLOCK(downloadTaskDidFinishDownloading)) {
    // A destination from the manager-wide closure settles the matter, and the download's own
    // closure is not asked, even if the move fails. Without a destination, control falls through
    // to the delegate at the end.
    if (auto destination = block(session, downloadTask, location)) {
      // Set ahead of the move and withdrawn if the move fails, so completion sees either a file
      // that is in place or a move error. A download with no registered delegate is still moved;
      // it just has nowhere to record the outcome.
      if (delegate) delegate->downloadFileURL = destination;
      ns::Error error;
      const auto from = location.path(), to = destination->path();
      if (!from || !to || !ns::FileManager::defaultManager().moveItemAtPath(*from, *to, &error)) {
        if (!error) error = ns::Error::urlError(ns::URLErrorCannotMoveFile, *destination);
        ns::NotificationCenter::defaultCenter().post(Traits::downloadTaskDidFailToMoveFileNotification, downloadTask,
                                                     error.userInfo());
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

template <class Traits>
void HCURLSessionManagerT<Traits>::didWriteData(const SessionPtr& session,
                                                const std::shared_ptr<ns::URLSessionDownloadTask>& downloadTask,
                                                std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                                std::int64_t totalBytesExpectedToWrite) {
  // Only the per-task progress is fed from here. The upload and download pair follows the task
  // through its own bindings, so the closure is all that is left to call in that mode.
  if constexpr (Traits::progressPerTask) {
    if (auto delegate = delegateForTask(downloadTask))
      delegate->didWriteData(totalBytesWritten, totalBytesExpectedToWrite);
  }
  if (auto block = HC_BLOCK(downloadTaskDidWriteData))
    block(session, downloadTask, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
}

template <class Traits>
void HCURLSessionManagerT<Traits>::didResumeAtOffset(const SessionPtr& session,
                                                     const std::shared_ptr<ns::URLSessionDownloadTask>& downloadTask,
                                                     std::int64_t fileOffset, std::int64_t expectedTotalBytes) {
  if constexpr (Traits::progressPerTask) {
    if (auto delegate = delegateForTask(downloadTask)) delegate->didResumeAtOffset(fileOffset, expectedTotalBytes);
  }
  if (auto block = HC_BLOCK(downloadTaskDidResume)) block(session, downloadTask, fileOffset, expectedTotalBytes);
}
