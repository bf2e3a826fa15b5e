/*
 * Builds image requests and hands them to a queue, and counts network activity for the
 * application's indicator. requestImage() puts the manager's settings and the caller's options
 * into one request, pairs it with the cache and key, and queues or starts the operation. The
 * shared manager asks for its cache again until it gets one, under cacheMutex_. The counter is
 * separate process-wide state changed on the main thread, with a short timer between a change and
 * the indicator.
 */
#include "imagekit/webimage/IKWebImageManager.h"

#include "imagekit/image/IKImageType.h"
#include "imagekit/webimage/IKWebImageOperation.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ns/Timer.h"
#include "ns/url/URLCredential.h"
#include "ns/url/URLRequest.h"

namespace {

// The counter's state; touched only on the main thread.
struct NetworkIndicatorInfo {
  long long count = 0;
  // The pending indicator update; a newer change invalidates it and puts its own in place.
  std::shared_ptr<ns::Timer> timer;
};

// Returns the pointer by reference so that the first change can install the object; it is null
// until then and is never freed.
NetworkIndicatorInfo*& indicatorInfo() {
  static NetworkIndicatorInfo* info = nullptr;
  return info;
}

void onMain(std::function<void()> fn) {
  if (ns::Thread::isMainThread()) {
    fn();
  } else {
    ns::RunLoop::main().perform(std::move(fn));
  }
}

}  // namespace

std::shared_ptr<ui::Application> IKSharedApplication() { return ui::Application::sharedApplication(); }

std::shared_ptr<IKWebImageManager> IKWebImageManager::sharedManager() {
  // Held through a pointer that is never deleted, so the manager outlives static destruction at
  // exit.
  static auto* shared = new std::shared_ptr<IKWebImageManager>([] {
    auto queue = std::make_shared<ns::OperationQueue>();
    queue->setQualityOfService(ns::QualityOfService::Background);
    auto manager = std::make_shared<IKWebImageManager>(IKImageCache::sharedCache(), queue);
    dispatch::MutexLock lock(manager->cacheMutex_);
    manager->followsSharedCache_ = true;
    return manager;
  }());
  return *shared;
}

std::shared_ptr<IKImageCache> IKWebImageManager::cache() const {
  {
    dispatch::MutexLock lock(cacheMutex_);
    if (cache_ || !followsSharedCache_) return cache_;
  }
  // Asked for without the lock, so both conditions are tested again afterwards: a setCache() made
  // in between wins and this result is dropped.
  std::shared_ptr<IKImageCache> shared = IKImageCache::sharedCache();
  dispatch::MutexLock lock(cacheMutex_);
  if (!cache_ && followsSharedCache_) cache_ = std::move(shared);
  return cache_;
}

void IKWebImageManager::setCache(std::shared_ptr<IKImageCache> cache) {
  dispatch::MutexLock lock(cacheMutex_);
  cache_ = std::move(cache);
  // Even a null cache ends the following, which is how the shared manager can be left without one.
  followsSharedCache_ = false;
}

IKWebImageManager::IKWebImageManager(std::shared_ptr<IKImageCache> cache, std::shared_ptr<ns::OperationQueue> queue)
    : cache_(std::move(cache)), queue_(std::move(queue)) {
  headers_.set("Accept", IKImageWebPAvailable() ? "image/webp,image/*;q=0.8" : "image/*;q=0.8");
}

std::optional<ns::HTTPHeaderFields> IKWebImageManager::headersForURL(const std::optional<ns::URL>& url) const {
  if (!url) return std::nullopt;
  // The filter's result replaces the headers, so whatever it leaves out, Accept included, is not
  // set on the request.
  return headersFilter_ ? headersFilter_(url, headers_) : headers_;
}

std::optional<std::string> IKWebImageManager::cacheKeyForURL(const std::optional<ns::URL>& url) const {
  if (!url) return std::nullopt;
  return cacheKeyFilter_ ? cacheKeyFilter_(url) : url->absoluteString();
}

std::shared_ptr<IKWebImageOperation> IKWebImageManager::requestImage(const std::optional<ns::URL>& url,
                                                                     IKWebImageOptions options,
                                                                     IKWebImageProgressBlock progress,
                                                                     IKWebImageTransformBlock transform,
                                                                     IKWebImageCompletionBlock completion) {
  ns::URLRequest request(url);
  request.setTimeoutInterval(timeout_);
  request.setHTTPShouldHandleCookies((options & IKWebImageOptionSendCookies) != 0);
  request.setAllHTTPHeaderFields(headersForURL(url).value_or(ns::HTTPHeaderFields()));
  request.setHTTPShouldUsePipelining(true);
  request.setCachePolicy((options & IKWebImageOptionURLCache)
                             ? ns::URLRequestCachePolicy::UseProtocolCachePolicy
                             : ns::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  // A transform given by the caller takes the place of the shared one; the two are not chained.
  auto operation =
      IKWebImageOperation::create(std::move(request), options, cache(), cacheKeyForURL(url), std::move(progress),
                                  transform ? std::move(transform) : sharedTransformBlock_, std::move(completion));
  if (!operation) return nullptr;
  // Must come before the operation is queued, as it may then start at once on another thread. A
  // user name or password alone sets nothing.
  if (username_ && password_) {
    operation->setCredential(
        ns::URLCredential::credentialWithUser(*username_, *password_, ns::URLCredentialPersistence::ForSession));
  }
  if (queue_) {
    queue_->addOperation(operation);
  } else {
    operation->start();
  }
  return operation;
}

void IKWebImageManager::incrementNetworkActivityCount() { changeNetworkActivityCount(1); }
void IKWebImageManager::decrementNetworkActivityCount() { changeNetworkActivityCount(-1); }

long long IKWebImageManager::currentNetworkActivityCount() {
  auto* info = indicatorInfo();
  return info ? info->count : 0;
}

void IKWebImageManager::changeNetworkActivityCount(long long delta) {
  if (!IKSharedApplication()) return;
  onMain([delta] {
    auto*& info = indicatorInfo();
    if (!info) info = new NetworkIndicatorInfo;
    info->count += delta;
    // Take +1 and then -1 within 1/30 s: the first timer is dropped and the second carries visible
    // = false, so the indicator does not flicker.
    if (info->timer) info->timer->invalidate();
    const bool visible = info->count > 0;
    // A burst of changes touches the indicator once, with its final state.
    info->timer = ns::Timer::timer(
        1.0 / 30, false,
        [visible](ns::Timer& timer) {
          if (auto app = IKSharedApplication()) {
            if (app->isNetworkActivityIndicatorVisible() != visible) app->setNetworkActivityIndicatorVisible(visible);
          }
          timer.invalidate();
        },
        ns::Value(visible ? 1 : 0));
    ns::RunLoop::main().addTimer(info->timer, ns::RunLoopCommonModes);
  });
}
