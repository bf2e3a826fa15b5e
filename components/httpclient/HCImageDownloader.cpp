/*
 * Downloads images, letting requests for the same URL share one task and limiting how many tasks
 * run at once. A request joins a download in progress, is answered from the image cache, or gets a
 * new merged task that starts now or waits in a queue. When a task ends, its completion moves to
 * responseQueue_, where the result is decoded, cached and posted to the main queue for each
 * handler, and the next waiting task is started. The maps, queue and counters are touched on the
 * serial synchronizationQueue_, which public methods enter with sync and must therefore not be
 * called from.
 */
#include "httpclient/HCImageDownloader.h"

#include <algorithm>

#include "dispatch/Check.h"
#include "ns/Format.h"

// Invariants, on synchronizationQueue_: every merged task in queuedMergedTasks_ that is
// still wanted is also in mergedTasks_ under its URL; a merged task is counted in
// activeRequestCount_ exactly while started is set and its completion has not yet been
// handled. A task cancelled while queued was never counted, so its completion lowers
// nothing.

namespace {

// Tells whether a request may be answered from the image cache before any task is made. Policies
// that ask for a reload take the default branch and go to the session.
bool readsCache(ns::URLRequestCachePolicy policy) {
  switch (policy) {
    case ns::URLRequestCachePolicy::UseProtocolCachePolicy:
    case ns::URLRequestCachePolicy::ReturnCacheDataElseLoad:
    case ns::URLRequestCachePolicy::ReturnCacheDataDontLoad:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string HCImageDownloaderResponseHandler::description() const {
  return ns::format("<HCImageDownloaderResponseHandler>UUID: %@", uuid.UUIDString());
}

// The pointer is allocated once and deliberately not deleted, so the shared downloader stays valid
// for code that still runs while static objects are being destroyed.
const std::shared_ptr<HCImageDownloader>& HCImageDownloader::defaultInstance() {
  static const auto* instance = new std::shared_ptr<HCImageDownloader>(create());
  return *instance;
}

// Sizes are in bytes: 20 * 1024 * 1024 is 20 MiB for memory and 150 * 1024 * 1024 is 150 MiB for
// disk. This cache holds responses for the session and is separate from the image cache, which
// holds decoded pictures.
std::shared_ptr<ns::URLCache> HCImageDownloader::defaultURLCache() {
  return std::make_shared<ns::URLCache>(20 * 1024 * 1024, 150 * 1024 * 1024, "com.httpclient.imagedownloader");
}

std::shared_ptr<ns::URLSessionConfiguration> HCImageDownloader::defaultURLSessionConfiguration() {
  auto configuration = ns::URLSessionConfiguration::defaultSessionConfiguration();
  configuration->setHTTPShouldSetCookies(true);
  configuration->setHTTPShouldUsePipelining(false);
  configuration->setRequestCachePolicy(ns::URLRequestCachePolicy::UseProtocolCachePolicy);
  configuration->setAllowsCellularAccess(true);
  configuration->setTimeoutIntervalForRequest(60);
  configuration->setURLCache(defaultURLCache());
  return configuration;
}

std::shared_ptr<HCImageDownloader> HCImageDownloader::create() {
  auto manager = HCHTTPSessionManager::create(std::nullopt, defaultURLSessionConfiguration());
  // completeMergedTask() accepts nothing but a ui::Image as a result, so the manager needs a
  // serializer that yields one. The same holds for a manager passed to the other create().
  manager->setResponseSerializer(HCImageResponseSerializer::serializer());
  return create(std::move(manager), HCImageDownloadPrioritization::FIFO, DefaultMaximumActiveDownloads,
                HCAutoPurgingImageCache::create());
}

std::shared_ptr<HCImageDownloader> HCImageDownloader::create(std::shared_ptr<HCHTTPSessionManager> sessionManager,
                                                             HCImageDownloadPrioritization downloadPrioritization,
                                                             std::int64_t maximumActiveDownloads,
                                                             std::shared_ptr<HCImageRequestCache> imageCache) {
  // The object must be owned by a shared_ptr from the start, because downloadImageForURLRequest()
  // calls shared_from_this().
  return std::make_shared<HCImageDownloader>(Token{}, std::move(sessionManager), downloadPrioritization,
                                             maximumActiveDownloads, std::move(imageCache));
}

// The serial queue orders all changes to the shared state, while the concurrent one lets several
// finished downloads be processed side by side. The UUID in the labels tells the queues of
// different downloaders apart.
HCImageDownloader::HCImageDownloader(Token, std::shared_ptr<HCHTTPSessionManager> sessionManager,
                                     HCImageDownloadPrioritization downloadPrioritization,
                                     std::int64_t maximumActiveDownloads,
                                     std::shared_ptr<HCImageRequestCache> imageCache)
    : imageCache_(std::move(imageCache)),
      sessionManager_(std::move(sessionManager)),
      downloadPrioritization_(downloadPrioritization),
      synchronizationQueue_(dispatch::Queue::serial(
          ns::format("com.httpclient.imagedownloader.synchronizationqueue-%@", ns::UUID().UUIDString()))),
      responseQueue_(dispatch::Queue::concurrent(
          ns::format("com.httpclient.imagedownloader.responsequeue-%@", ns::UUID().UUIDString()))),
      maximumActiveDownloads_(maximumActiveDownloads) {}

std::shared_ptr<HCImageDownloadReceipt> HCImageDownloader::downloadImageForURLRequest(const ns::URLRequest& request,
                                                                                      HCImageDownloadSuccess success,
                                                                                      HCImageDownloadFailure failure) {
  return downloadImageForURLRequest(request, ns::UUID(), std::move(success), std::move(failure));
}

// The receipt ID marks this caller's handler within a merged task, and cancelling looks it up by
// that ID, so it should be unique among requests for one URL. The result is null when no task
// serves the request: for a missing or empty URL and for a cache hit.
std::shared_ptr<HCImageDownloadReceipt> HCImageDownloader::downloadImageForURLRequest(const ns::URLRequest& request,
                                                                                      const ns::UUID& receiptID,
                                                                                      HCImageDownloadSuccess success,
                                                                                      HCImageDownloadFailure failure) {
  // A sync onto the serial queue from that same queue would wait for itself forever.
  DCHECK(!synchronizationQueue_.isCurrent());
  std::shared_ptr<ns::URLSessionDataTask> servingTask;
  synchronizationQueue_.sync([&] {
    if (!request.url() || request.url()->absoluteString().empty()) {
      if (failure) {
        // Blocks are posted to the main queue instead of being run here. A block that asks for
        // another image would otherwise re-enter the downloader on synchronizationQueue_.
        dispatch::Queue::main().async(
            [failure, request] { failure(request, nullptr, ns::Error(ns::URLErrorDomain, ns::URLErrorBadURL)); });
      }
      return;
    }
    const std::string URLIdentifier = request.url()->absoluteString();

    // The URL text alone decides the merge; the cache policy of the later request is not
    // consulted. Three requests for one URL give three handlers, one task and one active request.
    if (auto it = mergedTasks_.find(URLIdentifier); it != mergedTasks_.end()) {
      it->second->addResponseHandler({receiptID, std::move(success), std::move(failure)});
      servingTask = it->second->task;
      return;
    }

    if (readsCache(request.cachePolicy())) {
      // A hit answers with a null response and leaves servingTask null. On a miss the code falls
      // through to a session task, which carries the request's own cache policy.
      if (ui::ImagePtr cached = imageCache_->imageforRequest(request, std::nullopt)) {
        if (success) dispatch::Queue::main().async([success, request, cached] { success(request, nullptr, cached); });
        return;
      }
    }

    // The fresh UUID separates this download from a later one for the same URL;
    // completeMergedTask() compares it before taking an entry out of the map.
    auto mergedTask = std::make_shared<HCImageDownloaderMergedTask>(URLIdentifier, ns::UUID(), request);
    // The completion keeps the downloader and its merged task until the task has ended.
    auto self = shared_from_this();
    mergedTask->task = sessionManager_->dataTaskWithRequest(
        request, nullptr, nullptr,
        [self, mergedTask](const std::shared_ptr<ns::URLResponse>& response,
                           const std::optional<ns::Value>& responseObject, const ns::Error& error) {
          // Moves the work off the queue that delivers the completion, since completeMergedTask()
          // blocks on synchronizationQueue_.
          self->responseQueue_.async([self, mergedTask, response, responseObject, error] {
            self->completeMergedTask(mergedTask, response, responseObject, error);
          });
        });
    // The handler and the map entry are in place before the task may start. All of this is one
    // block on the serial queue, so a fast completion has to wait until it is finished.
    mergedTask->addResponseHandler({receiptID, std::move(success), std::move(failure)});
    mergedTasks_[URLIdentifier] = mergedTask;

    if (isActiveRequestCountBelowMaximumLimit()) {
      startMergedTask(mergedTask);
    } else {
      enqueueMergedTask(mergedTask);
    }
    servingTask = mergedTask->task;
  });
  if (!servingTask) return nullptr;
  return std::make_shared<HCImageDownloadReceipt>(receiptID, std::move(servingTask));
}

// Works in three steps: take the merged task out of the map, deliver the result without holding
// the queue, then give back the slot and start the next task. The last step also runs when the
// entry was already gone, so waiting downloads keep moving.
void HCImageDownloader::completeMergedTask(const MergedTaskPtr& mergedTask,
                                           const std::shared_ptr<ns::URLResponse>& response,
                                           const std::optional<ns::Value>& responseObject, const ns::Error& error) {
  MergedTaskPtr current;
  synchronizationQueue_.sync([&] {
    auto it = mergedTasks_.find(mergedTask->URLIdentifier);
    // If a queued download was cancelled and the same URL requested again, the old completion
    // finds the new entry here. The identifiers differ, so the new one is left alone. Once erased,
    // an entry can no longer gain or lose handlers, which allows the loops below to run off the
    // queue.
    if (it != mergedTasks_.end() && it->second->identifier == mergedTask->identifier) {
      current = it->second;
      mergedTasks_.erase(it);
    }
  });

  if (current) {
    const auto httpResponse = std::dynamic_pointer_cast<ns::HTTPURLResponse>(response);
    const ns::URLRequest& request = current->request;
    ui::ImagePtr image;
    ns::Error failure = error;
    if (!failure) {
      image = responseObject ? responseObject->getObject<ui::Image>() : nullptr;
      // A serializer that answers something other than a picture has not decoded one.
      if (!image) {
        failure = ns::Error(HCURLResponseSerializationErrorDomain, ns::URLErrorCannotDecodeContentData);
      }
    }
    if (failure) {
      for (const auto& handler : current->responseHandlers) {
        if (!handler.failureBlock) continue;
        dispatch::Queue::main().async(
            [block = handler.failureBlock, request, httpResponse, failure] { block(request, httpResponse, failure); });
      }
    } else {
      // The image is stored before the blocks are posted, so a success block that requests the
      // same picture again can find it in the cache.
      imageCache_->addImage(image, request, std::nullopt);
      for (const auto& handler : current->responseHandlers) {
        if (!handler.successBlock) continue;
        dispatch::Queue::main().async(
            [block = handler.successBlock, request, httpResponse, image] { block(request, httpResponse, image); });
      }
    }
  }

  synchronizationQueue_.sync([&] {
    // Clearing started ensures that a slot is given back once. A task cancelled while queued never
    // set it and only adds to handledCompletions_.
    if (mergedTask->started && activeRequestCount_ > 0) {
      mergedTask->started = false;
      --activeRequestCount_;
    }
    ++handledCompletions_;
    // Must follow the decrement. With a limit of 4 and 4 active, the count first falls to 3, and
    // only then is there room for the next task.
    startNextTaskIfNecessary();
  });
}

// Removes the one handler belonging to the receipt and tells it that the request was cancelled;
// other handlers merged into the same download still get their result. A second call with the same
// receipt finds no handler and does nothing.
void HCImageDownloader::cancelTaskForImageDownloadReceipt(const std::shared_ptr<HCImageDownloadReceipt>& receipt) {
  DCHECK(!synchronizationQueue_.isCurrent());
  if (!receipt || !receipt->task()) return;
  synchronizationQueue_.sync([&] {
    // The original request is used because redirects can change a task's current one, while the
    // map is keyed by the URL first asked for.
    const auto original = receipt->task()->originalRequest();
    if (!original || !original->url()) return;
    const std::string URLIdentifier = original->url()->absoluteString();
    auto it = mergedTasks_.find(URLIdentifier);
    if (it == mergedTasks_.end()) return;
    const MergedTaskPtr mergedTask = it->second;
    // Only the merged task this receipt was given for; a newer one for the URL is another
    // download.
    if (mergedTask->task != receipt->task()) return;

    auto& handlers = mergedTask->responseHandlers;
    auto handler =
        std::find_if(handlers.begin(), handlers.end(), [&](const auto& h) { return h.uuid == receipt->receiptID(); });
    if (handler == handlers.end()) return;
    if (handler->failureBlock) {
      ns::Error error(
          ns::URLErrorDomain, ns::URLErrorCancelled,
          ns::Value::dictionary({{ns::LocalizedFailureReasonErrorKey,
                                  ns::format("ImageDownloader cancelled URL request: %@", URLIdentifier)}}));
      dispatch::Queue::main().async(
          [block = handler->failureBlock, request = *original, error] { block(request, nullptr, error); });
    }
    handlers.erase(handler);

    // Only a task that has not started is cancelled. A running one without handlers is left to
    // finish, and its image still goes into the cache. The entry in queuedMergedTasks_ stays
    // behind, and startNextTaskIfNecessary() drops it later because its state is no longer
    // Suspended.
    if (handlers.empty() && !mergedTask->started && mergedTask->task->state() == ns::URLSessionTask::State::Suspended) {
      mergedTask->task->cancel();
      mergedTasks_.erase(it);
    }
  });
}

std::int64_t HCImageDownloader::activeRequestCount() const {
  return synchronizationQueue_.sync([this] { return activeRequestCount_; });
}

// Includes completions of tasks cancelled while queued, so it can exceed the number of downloads
// that were started.
std::int64_t HCImageDownloader::handledCompletionCount() const {
  return synchronizationQueue_.sync([this] { return handledCompletions_; });
}

// Counts running and waiting downloads alike. An entry leaves before its handlers are posted, so
// this can be 0 while activeRequestCount() is still 1.
std::size_t HCImageDownloader::mergedTaskCount() const {
  return synchronizationQueue_.sync([this] { return mergedTasks_.size(); });
}

// Starts at most one task per call, which is enough because a completion frees at most one slot.
// The loop is there to get past cancelled entries.
void HCImageDownloader::startNextTaskIfNecessary() {
  DCHECK(synchronizationQueue_.isCurrent());
  if (!isActiveRequestCountBelowMaximumLimit()) return;
  while (!queuedMergedTasks_.empty()) {
    MergedTaskPtr next = dequeueMergedTask();
    // Cancelled while waiting: dropped here.
    if (next->task->state() == ns::URLSessionTask::State::Suspended) {
      startMergedTask(next);
      return;
    }
  }
}

// Marks and counts the task in the same queue block that resumes it, so the completion's
// accounting sees both changes.
void HCImageDownloader::startMergedTask(const MergedTaskPtr& mergedTask) {
  DCHECK(synchronizationQueue_.isCurrent());
  mergedTask->started = true;
  ++activeRequestCount_;
  mergedTask->task->resume();
}

// Tasks are taken from the front in either mode, so the order depends on where they are put in.
// With A, B and C waiting, FIFO starts A, B, C and LIFO starts C, B, A.
void HCImageDownloader::enqueueMergedTask(const MergedTaskPtr& mergedTask) {
  DCHECK(synchronizationQueue_.isCurrent());
  if (downloadPrioritization_ == HCImageDownloadPrioritization::LIFO) {
    queuedMergedTasks_.push_front(mergedTask);
  } else {
    queuedMergedTasks_.push_back(mergedTask);
  }
}

// The queue must not be empty, since front() on an empty container is undefined; the caller's loop
// checks this.
HCImageDownloader::MergedTaskPtr HCImageDownloader::dequeueMergedTask() {
  DCHECK(synchronizationQueue_.isCurrent());
  MergedTaskPtr front = queuedMergedTasks_.front();
  queuedMergedTasks_.pop_front();
  return front;
}

// Reads the counter directly, so it has to be called on synchronizationQueue_. With a limit of 4,
// counts 0 to 3 leave room; a limit of 0 or less leaves none, and each new download stays queued.
bool HCImageDownloader::isActiveRequestCountBelowMaximumLimit() const {
  return activeRequestCount_ < maximumActiveDownloads_;
}
