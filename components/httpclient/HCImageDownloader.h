#pragma once

// Downloads pictures by request and keeps them in a picture cache.
//
// Requests for one URL that overlap in time share one data task (a merged task); each
// caller keeps its own closures and receipt. At most maximumActiveDownloads tasks run at
// once; the others wait, taken first-in-first-out or last-in-first-out. A picture already
// cached (for the cache policies that allow reading a cache) is answered without traffic.
// Every success and failure closure is called on the main queue, asynchronously, in the
// order the callers came.
//
// A receipt withdraws its caller's interest: the caller hears a -999 failure, and a
// download nobody waits for any more is cancelled while it is still queued. A download
// that has started runs to its end and its picture goes into the cache.
//
// Threading: downloadImageForURLRequest and cancelTaskForImageDownloadReceipt may be called
// from any thread; they wait for the downloader's serial queue, which guards its table,
// its queue of waiting tasks and its count of running ones. Task completions are handled
// on a concurrent queue of the downloader's own, and keep the downloader alive until then.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dispatch/Queue.h"
#include "httpclient/HCAutoPurgingImageCache.h"
#include "httpclient/HCHTTPSessionManager.h"
#include "ns/UUID.h"
#include "ns/url/HTTPURLResponse.h"
#include "ns/url/URLCache.h"
#include "ns/url/URLRequest.h"
#include "ns/url/URLSessionConfiguration.h"
#include "ns/url/URLSessionTask.h"
#include "ui/Image.h"

enum class HCImageDownloadPrioritization : std::int64_t {
  FIFO = 0,
  LIFO = 1,
};

using HCImageDownloadSuccess = std::function<void(
    const ns::URLRequest& request, const std::shared_ptr<ns::HTTPURLResponse>& response, const ui::ImagePtr& image)>;
using HCImageDownloadFailure = std::function<void(
    const ns::URLRequest& request, const std::shared_ptr<ns::HTTPURLResponse>& response, const ns::Error& error)>;

// What a caller holds to withdraw from a download: the task serving it and its own id.
class HCImageDownloadReceipt : public ns::Object {
public:
  HCImageDownloadReceipt(ns::UUID receiptID, std::shared_ptr<ns::URLSessionDataTask> task)
      : receiptID_(receiptID), task_(std::move(task)) {}
  const ns::UUID& receiptID() const { return receiptID_; }
  const std::shared_ptr<ns::URLSessionDataTask>& task() const { return task_; }
  std::string className() const override { return "HCImageDownloadReceipt"; }

private:
  ns::UUID receiptID_;
  std::shared_ptr<ns::URLSessionDataTask> task_;
};

// One caller of a merged task.
struct HCImageDownloaderResponseHandler {
  ns::UUID uuid;
  HCImageDownloadSuccess successBlock;
  HCImageDownloadFailure failureBlock;
  std::string description() const;
};

// One network task serving every caller of one URL.
class HCImageDownloaderMergedTask {
public:
  HCImageDownloaderMergedTask(std::string URLIdentifier, ns::UUID identifier, ns::URLRequest request)
      : URLIdentifier(std::move(URLIdentifier)), identifier(identifier), request(std::move(request)) {}
  void addResponseHandler(HCImageDownloaderResponseHandler handler) { responseHandlers.push_back(std::move(handler)); }

  const std::string URLIdentifier;
  const ns::UUID identifier;
  const ns::URLRequest request;  // of the caller that made it; every handler is answered with it
  std::shared_ptr<ns::URLSessionDataTask> task;
  std::vector<HCImageDownloaderResponseHandler> responseHandlers;
  bool started = false;  // resumed and counted as active
};

class HCImageDownloader : public std::enable_shared_from_this<HCImageDownloader> {
public:
  static constexpr std::int64_t DefaultMaximumActiveDownloads = 4;

  // The process-wide downloader, made on first use.
  static const std::shared_ptr<HCImageDownloader>& defaultInstance();
  // A new URL cache: 20 MiB in memory, 150 MiB on disk in "com.httpclient.imagedownloader".
  static std::shared_ptr<ns::URLCache> defaultURLCache();
  // The default configuration with cookies, no pipelining, the protocol's cache policy,
  // cellular access, 60 s time-out and a new defaultURLCache.
  static std::shared_ptr<ns::URLSessionConfiguration> defaultURLSessionConfiguration();

  // A session manager over defaultURLSessionConfiguration with an image response
  // serializer, first-in-first-out, 4 downloads at once, a new HCAutoPurgingImageCache.
  static std::shared_ptr<HCImageDownloader> create();
  static std::shared_ptr<HCImageDownloader> create(std::shared_ptr<HCHTTPSessionManager> sessionManager,
                                                   HCImageDownloadPrioritization downloadPrioritization,
                                                   std::int64_t maximumActiveDownloads,
                                                   std::shared_ptr<HCImageRequestCache> imageCache);

  const std::shared_ptr<HCImageRequestCache>& imageCache() const { return imageCache_; }
  const std::shared_ptr<HCHTTPSessionManager>& sessionManager() const { return sessionManager_; }
  HCImageDownloadPrioritization downloadPrioritizaton() const { return downloadPrioritization_; }

  // Null when no task serves the caller (a cached picture, a request without URL).
  std::shared_ptr<HCImageDownloadReceipt> downloadImageForURLRequest(const ns::URLRequest& request,
                                                                     HCImageDownloadSuccess success,
                                                                     HCImageDownloadFailure failure);
  std::shared_ptr<HCImageDownloadReceipt> downloadImageForURLRequest(const ns::URLRequest& request,
                                                                     const ns::UUID& receiptID,
                                                                     HCImageDownloadSuccess success,
                                                                     HCImageDownloadFailure failure);
  void cancelTaskForImageDownloadReceipt(const std::shared_ptr<HCImageDownloadReceipt>& receipt);

  // For tests and diagnostics: downloads running now, merged tasks queued or running, and
  // the completions of tasks handled so far (a cancelled task's included).
  std::int64_t activeRequestCount() const;
  std::size_t mergedTaskCount() const;
  std::int64_t handledCompletionCount() const;

private:
  struct Token {};

public:
  HCImageDownloader(Token, std::shared_ptr<HCHTTPSessionManager> sessionManager,
                    HCImageDownloadPrioritization downloadPrioritization, std::int64_t maximumActiveDownloads,
                    std::shared_ptr<HCImageRequestCache> imageCache);

private:
  using MergedTaskPtr = std::shared_ptr<HCImageDownloaderMergedTask>;

  void completeMergedTask(const MergedTaskPtr& mergedTask, const std::shared_ptr<ns::URLResponse>& response,
                          const std::optional<ns::Value>& responseObject, const ns::Error& error);
  // Everything below runs on synchronizationQueue_.
  void startNextTaskIfNecessary();
  void startMergedTask(const MergedTaskPtr& mergedTask);
  void enqueueMergedTask(const MergedTaskPtr& mergedTask);
  MergedTaskPtr dequeueMergedTask();
  bool isActiveRequestCountBelowMaximumLimit() const;

  const std::shared_ptr<HCImageRequestCache> imageCache_;
  const std::shared_ptr<HCHTTPSessionManager> sessionManager_;
  const HCImageDownloadPrioritization downloadPrioritization_;
  const dispatch::Queue synchronizationQueue_;
  const dispatch::Queue responseQueue_;
  const std::int64_t maximumActiveDownloads_;
  // Touched only on synchronizationQueue_.
  std::int64_t activeRequestCount_ = 0;
  std::int64_t handledCompletions_ = 0;
  std::deque<MergedTaskPtr> queuedMergedTasks_;  // front first
  std::unordered_map<std::string, MergedTaskPtr> mergedTasks_;
};
