#pragma once

// Turns an image URL into a running IKWebImageOperation: builds the request (time-out,
// headers, cookie and URL-cache policy from the options), derives the cache key, attaches
// a credential and queues the operation. sharedManager() serves the view extensions when
// their caller names no manager.
//
// Also holds the process-wide network-activity counter: operations with
// IKWebImageOptionNetworkIndicator raise it while their connection runs, and the
// application's indicator follows it, updated at most once per 1/30 s burst.
//
// Threading: set the properties up before requests are made; requestImage may then be
// called from any thread, and the filters run on the calling thread. The counter may be
// changed from any thread (the change runs on the main thread); its value is exact only
// there.

#include <memory>
#include <optional>
#include <string>

#include "dispatch/Mutex.h"
#include "imagekit/cache/IKImageCache.h"
#include "imagekit/webimage/IKWebImageOptions.h"
#include "ns/OperationQueue.h"
#include "ns/URL.h"
#include "ns/url/HTTPHeaderFields.h"
#include "ui/Application.h"

class IKWebImageOperation;

class IKWebImageManager {
public:
  // Cache: the shared image cache; queue: a background-priority operation queue.
  static std::shared_ptr<IKWebImageManager> sharedManager();

  // Either may be none: no cache means no look-up and no store; no queue means requests
  // start on the calling thread.
  IKWebImageManager(std::shared_ptr<IKImageCache> cache, std::shared_ptr<ns::OperationQueue> queue);

  // The operation, already queued or started.
  std::shared_ptr<IKWebImageOperation> requestImage(const std::optional<ns::URL>& url, IKWebImageOptions options,
                                                    IKWebImageProgressBlock progress,
                                                    IKWebImageTransformBlock transform,
                                                    IKWebImageCompletionBlock completion);

  // None without a URL.
  std::optional<ns::HTTPHeaderFields> headersForURL(const std::optional<ns::URL>& url) const;
  std::optional<std::string> cacheKeyForURL(const std::optional<ns::URL>& url) const;

  // The shared manager's cache is the shared image cache: while that could not be made, each
  // use asks for it again, until one is set here.
  std::shared_ptr<IKImageCache> cache() const;
  void setCache(std::shared_ptr<IKImageCache> cache);
  const std::shared_ptr<ns::OperationQueue>& queue() const { return queue_; }
  void setQueue(std::shared_ptr<ns::OperationQueue> queue) { queue_ = std::move(queue); }
  const IKWebImageTransformBlock& sharedTransformBlock() const { return sharedTransformBlock_; }
  void setSharedTransformBlock(IKWebImageTransformBlock block) { sharedTransformBlock_ = std::move(block); }
  double timeout() const { return timeout_; }
  void setTimeout(double seconds) { timeout_ = seconds; }
  const std::optional<std::string>& username() const { return username_; }
  void setUsername(std::optional<std::string> username) { username_ = std::move(username); }
  const std::optional<std::string>& password() const { return password_; }
  void setPassword(std::optional<std::string> password) { password_ = std::move(password); }
  const ns::HTTPHeaderFields& headers() const { return headers_; }
  void setHeaders(ns::HTTPHeaderFields headers) { headers_ = std::move(headers); }
  const IKWebImageHeadersFilter& headersFilter() const { return headersFilter_; }
  void setHeadersFilter(IKWebImageHeadersFilter filter) { headersFilter_ = std::move(filter); }
  const IKWebImageCacheKeyFilter& cacheKeyFilter() const { return cacheKeyFilter_; }
  void setCacheKeyFilter(IKWebImageCacheKeyFilter filter) { cacheKeyFilter_ = std::move(filter); }

  // The network-activity counter. Never clamped: a surplus of decrements leaves it negative.
  static void incrementNetworkActivityCount();
  static void decrementNetworkActivityCount();
  static long long currentNetworkActivityCount();

private:
  static void changeNetworkActivityCount(long long delta);

  mutable dispatch::Mutex cacheMutex_;
  mutable std::shared_ptr<IKImageCache> cache_ GUARDED_BY(cacheMutex_);
  bool followsSharedCache_ GUARDED_BY(cacheMutex_) = false;
  std::shared_ptr<ns::OperationQueue> queue_;
  IKWebImageTransformBlock sharedTransformBlock_;
  double timeout_ = 15.0;
  std::optional<std::string> username_;
  std::optional<std::string> password_;
  ns::HTTPHeaderFields headers_;
  IKWebImageHeadersFilter headersFilter_;
  IKWebImageCacheKeyFilter cacheKeyFilter_;
};

// The shared application (this platform has no application extensions, so always one).
std::shared_ptr<ui::Application> IKSharedApplication();
