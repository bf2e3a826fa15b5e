/*
 * Downloads pictures by address, caches their bytes and reports to observers through
 * notifications. load() joins a download already listed for the address or lists a new one, which
 * a timer on the main loop starts. The connection reports back through the delegate methods; a
 * usable body is decoded on a background queue and handed to complete(), which unlists the load,
 * caches the bytes and posts the result. Notification names are a prefix plus the address's cache
 * key, so observers are registered per address. mutex_ guards the loads, the observer lists and
 * the cache time, and is not held while posting.
 */
#include "share/core/VVSocialImageLoader.h"

#include <algorithm>

#include "common/VVSocialUtils.h"
#include "dispatch/Queue.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "ns/url/HTTPURLResponse.h"
#include "share/core/VVSocialCache.h"

namespace {

// Reported with the address's host when a download ended without a usable picture: an empty body,
// a refused status or bytes that do not decode. A failure of the connection itself keeps its own
// error.
constexpr std::int64_t kNotAPictureCode = 406;

ns::Value urlValue(const ns::URL& url) { return ns::Value(std::make_shared<ns::URL>(url)); }

// The cast gives null for a missing response and for one that is not HTTP, and both count as
// success. An HTTP status passes from 200 to 299, so 304 and 404 fail.
bool succeeded(const std::shared_ptr<ns::URLResponse>& response) {
  const auto http = std::dynamic_pointer_cast<ns::HTTPURLResponse>(response);
  return !http || (http->statusCode() >= 200 && http->statusCode() <= 299);
}

}  // namespace

std::shared_ptr<VVSocialImageLoader> VVSocialImageLoader::sharedImageLoader() {
  // This static reference is never released, so the destructor below runs only for loaders made
  // separately.
  static auto* const loader = new std::shared_ptr<VVSocialImageLoader>(std::make_shared<VVSocialImageLoader>());
  return *loader;
}

VVSocialImageLoader::~VVSocialImageLoader() {
  std::map<std::string, Load> loads;
  {
    dispatch::MutexLock lock(mutex_);
    loads.swap(loads_);
  }
  for (auto& [address, load] : loads) {
    load.startTimer->invalidate();
    // Cancelled explicitly, because a caller may still hold the connection that loadImageForURL
    // returned and so keep it from being destroyed.
    load.connection->cancel();
  }
}

std::string VVSocialImageLoader::cacheKeyForURL(const ns::URL& url) {
  // The same key ends the notification names, so addObserver, removeObserver and post all have to
  // build it here to meet.
  return "VVSocialImageLoader-" + VVSocialUtils::md5Value(url.absoluteString());
}

std::string VVSocialImageLoader::cacheKeyForURL(const ns::URL& url, std::size_t styleHash) {
  // A style hash of 42 gives the plain key followed by "-42", so styled entries sit beside the
  // plain one.
  return cacheKeyForURL(url) + "-" + std::to_string(styleHash);
}

std::shared_ptr<VVSocialImageLoadConnection> VVSocialImageLoader::loadImageForURL(const ns::URL& url) {
  return load(url, false);
}

void VVSocialImageLoader::loadImageForURL(const std::optional<ns::URL>& url,
                                          const std::shared_ptr<VVSocialImageLoaderObserver>& observer) {
  if (!url) return;
  // Registered before the load is requested, so no report of a new download can be missed. The
  // cache is not consulted on this path.
  if (observer) addObserver(observer, *url);
  load(*url, false);
}

ui::ImagePtr VVSocialImageLoader::imageForURL(const std::optional<ns::URL>& url,
                                              const std::shared_ptr<VVSocialImageLoaderObserver>& observer,
                                              bool autoLoad) {
  if (!url) return nullptr;
  // A hit returns at once without registering the observer, so no notification follows from this
  // call. A miss with autoLoad off does not register it either.
  if (auto image = VVSocialCache::currentCache()->imageForKey(cacheKeyForURL(*url))) return image;
  if (autoLoad) loadImageForURL(url, observer);
  return nullptr;
}

std::optional<ns::Data> VVSocialImageLoader::dataForURL(const std::optional<ns::URL>& url,
                                                        const std::shared_ptr<VVSocialImageLoaderObserver>& observer,
                                                        bool isGif) {
  if (!url) return std::nullopt;
  if (auto data = VVSocialCache::currentCache()->dataForKey(cacheKeyForURL(*url))) return data;
  if (observer) addObserver(observer, *url);
  // isGif decides only what the loaded notification carries: these raw bytes instead of the
  // decoded picture. The bytes still have to decode as a picture for the load to succeed.
  load(*url, isGif);
  return std::nullopt;
}

std::shared_ptr<VVSocialImageLoadConnection> VVSocialImageLoader::load(const ns::URL& url, bool gif) {
  dispatch::MutexLock lock(mutex_);
  // Creates an empty entry for a new address. The flags are only switched on, so a plain and a GIF
  // request for one address share a download and both are served when it ends.
  auto& entry = loads_[url.absoluteString()];
  (gif ? entry.wantsGif : entry.wantsImage) = true;
  if (entry.connection) return entry.connection;
  // The loader owns the connection while the connection refers back to it weakly, so the two do
  // not keep each other alive.
  entry.connection = VVSocialImageLoadConnection::create(url, weak_from_this());
  // The start waits a moment on the main loop, so a load cancelled at once sends nothing.
  entry.startTimer = ns::Timer::timer(kStartDelay, false, [connection = std::weak_ptr(entry.connection)](ns::Timer&) {
    // The timer does not keep a connection alive that the loader and its callers have dropped.
    if (auto c = connection.lock()) c->start();
  });
  ns::RunLoop::main().addTimer(entry.startTimer);
  return entry.connection;
}

bool VVSocialImageLoader::hasLoadedImageURL(const ns::URL& url) const {
  return VVSocialCache::currentCache()->hasCacheForKey(cacheKeyForURL(url));
}

// True from the request on, before anything is sent, and through the decoding, until the load is
// taken off the list.
bool VVSocialImageLoader::isLoadingImageURL(const ns::URL& url) const {
  dispatch::MutexLock lock(mutex_);
  return loads_.contains(url.absoluteString());
}

// Requests for one address share a download, so this ends it for all of them. No notification is
// posted, and the observers stay registered for a later load.
void VVSocialImageLoader::cancelLoadForURL(const ns::URL& url) {
  std::optional<Load> load;
  {
    dispatch::MutexLock lock(mutex_);
    const auto it = loads_.find(url.absoluteString());
    if (it == loads_.end()) return;
    load = std::move(it->second);
    loads_.erase(it);
  }
  // The entry is already off the list, so a callback or a decoded picture still on its way is
  // turned down by isCurrent or finishLoad.
  load->startTimer->invalidate();
  load->connection->cancel();
  load->connection->setDelegate({});
}

void VVSocialImageLoader::clearCacheForURL(const ns::URL& url) {
  VVSocialCache::currentCache()->removeCacheForKey(cacheKeyForURL(url));
}

void VVSocialImageLoader::clearCacheForURL(const ns::URL& url, const std::shared_ptr<ns::Object>& style) {
  // A style removes only that style's entry and leaves the plain picture cached; a null style
  // removes the plain one.
  VVSocialCache::currentCache()->removeCacheForKey(style ? cacheKeyForURL(url, style->hash()) : cacheKeyForURL(url));
}

void VVSocialImageLoader::addObserver(const std::shared_ptr<VVSocialImageLoaderObserver>& observer,
                                      const ns::URL& url) {
  if (!observer) return;
  const std::string key = cacheKeyForURL(url);
  const std::weak_ptr<VVSocialImageLoaderObserver> weak = observer;
  {
    dispatch::MutexLock lock(mutex_);
    auto& list = observers_[url.absoluteString()];
    // Nothing unlists an observer at the moment it is destroyed, so dead entries are cleared
    // whenever the list is touched.
    std::erase_if(list, [](const auto& w) { return w.expired(); });
    // An observer added twice is listed twice, but forget() removes both entries at once.
    list.push_back(weak);
  }
  using Operation = void (VVSocialImageLoaderObserver::*)(const ns::Notification&);
  const std::pair<const char*, Operation> operations[] = {
      {kVVSocialImageLoaderNotificationLoadedPercent, &VVSocialImageLoaderObserver::imageLoaderDidLoadPercent},
      {kVVSocialImageLoaderNotificationLoaded, &VVSocialImageLoaderObserver::imageLoaderDidLoad},
      {kVVSocialImageLoaderNotificationLoadFailed, &VVSocialImageLoaderObserver::imageLoaderDidFailToLoad},
  };
  // One callback is registered for each outcome. The loader is passed along as the sender, the
  // same object post() sends with, so it must be owned by a shared_ptr for shared_from_this() to
  // work.
  for (const auto& [prefix, operation] : operations) {
    ns::NotificationCenter::defaultCenter().addObserver(
        observer,
        [weak, operation = operation](const ns::Notification& notification) {
          if (auto o = weak.lock()) ((*o).*operation)(notification);
        },
        prefix + key, shared_from_this());
  }
}

namespace {

// Drops the observer and every observer that has gone away; true when none is left.
bool forget(std::vector<std::weak_ptr<VVSocialImageLoaderObserver>>& list,
            const std::shared_ptr<VVSocialImageLoaderObserver>& observer) {
  std::erase_if(list, [&](const std::weak_ptr<VVSocialImageLoaderObserver>& w) {
    const auto o = w.lock();
    return !o || o == observer;
  });
  return list.empty();
}

}  // namespace

void VVSocialImageLoader::removeObserver(const std::shared_ptr<VVSocialImageLoaderObserver>& observer) {
  if (!observer) return;
  {
    dispatch::MutexLock lock(mutex_);
    for (auto it = observers_.begin(); it != observers_.end();) {
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns and has
      // no increment of its own.
      it = forget(it->second, observer) ? observers_.erase(it) : std::next(it);
    }
  }
  // No name is given, since the lists of all addresses were swept above; the overload for a single
  // address names its three notifications instead.
  ns::NotificationCenter::defaultCenter().removeObserver(observer, std::nullopt, shared_from_this());
}

bool VVSocialImageLoader::hasObserversForURL(const ns::URL& url) const {
  dispatch::MutexLock lock(mutex_);
  const auto it = observers_.find(url.absoluteString());
  if (it == observers_.end()) return false;
  // A list may hold only observers that are gone, so finding one is not enough: at least one entry
  // must still be alive.
  return std::any_of(it->second.begin(), it->second.end(), [](const auto& w) { return !w.expired(); });
}

void VVSocialImageLoader::removeObserver(const std::shared_ptr<VVSocialImageLoaderObserver>& observer,
                                         const ns::URL& url) {
  if (!observer) return;
  {
    dispatch::MutexLock lock(mutex_);
    if (const auto it = observers_.find(url.absoluteString()); it != observers_.end() && forget(it->second, observer))
      observers_.erase(it);
  }
  const std::string key = cacheKeyForURL(url);
  for (const char* prefix : {kVVSocialImageLoaderNotificationLoadedPercent, kVVSocialImageLoaderNotificationLoaded,
                             kVVSocialImageLoaderNotificationLoadFailed}) {
    ns::NotificationCenter::defaultCenter().removeObserver(observer, prefix + key, shared_from_this());
  }
}

double VVSocialImageLoader::cache_seconds() const {
  dispatch::MutexLock lock(mutex_);
  return cacheSeconds_;
}

void VVSocialImageLoader::setCache_seconds(double seconds) {
  // The negated comparison also refuses NaN, which a test for seconds <= 0 would let through. A
  // refused value leaves the earlier one in force.
  if (!(seconds > 0)) return;
  dispatch::MutexLock lock(mutex_);
  cacheSeconds_ = seconds;
}

bool VVSocialImageLoader::isCurrent(const std::shared_ptr<VVSocialImageLoadConnection>& connection) const {
  dispatch::MutexLock lock(mutex_);
  const auto it = loads_.find(connection->imageURL().absoluteString());
  // The connection is compared as well as the address: after a cancel, a new load may be listed
  // under the same address, and late events of the old connection must not count for it.
  return it != loads_.end() && it->second.connection == connection;
}

// Checks and removes under one lock, so when a result and a cancel compete for a load, only the
// first gets it and the other finds nothing.
std::optional<VVSocialImageLoader::Load> VVSocialImageLoader::finishLoad(
    const std::shared_ptr<VVSocialImageLoadConnection>& connection) {
  dispatch::MutexLock lock(mutex_);
  const auto it = loads_.find(connection->imageURL().absoluteString());
  if (it == loads_.end() || it->second.connection != connection) return std::nullopt;
  Load load = std::move(it->second);
  loads_.erase(it);
  return load;
}

void VVSocialImageLoader::imageLoadConnectionDidReceivePercent(
    float percent, const std::shared_ptr<VVSocialImageLoadConnection>& connection) {
  if (!isCurrent(connection)) return;
  // A negative percent, which means an unknown length, is passed on unchanged.
  post(kVVSocialImageLoaderNotificationLoadedPercent, connection->imageURL(),
       ns::Dictionary{{"percent", ns::Value(static_cast<double>(percent))},
                      {"imageURL", urlValue(connection->imageURL())}});
}

void VVSocialImageLoader::imageLoadConnectionDidFinishLoading(
    const std::shared_ptr<VVSocialImageLoadConnection>& connection) {
  if (!isCurrent(connection)) return;
  ns::Data bytes = connection->responseData();
  if (bytes.empty() || !succeeded(connection->response())) {
    // The null picture makes complete() report a failure and leave the cache untouched.
    complete(connection, bytes, nullptr);
    return;
  }
  // Decoding a large picture would hold up the main thread; the download stays listed
  // meanwhile, so requests for the address keep joining it.
  std::weak_ptr<VVSocialImageLoader> weak = weak_from_this();
  dispatch::Queue::global().async([weak, connection, bytes = std::move(bytes)] {
    ui::ImagePtr image = ui::Image::imageWithData(bytes);
    dispatch::Queue::main().async([weak, connection, bytes, image = std::move(image)] {
      // If the loader was destroyed during the decoding, the result is dropped without a
      // notification.
      if (auto self = weak.lock()) self->complete(connection, bytes, image);
    });
  });
}

void VVSocialImageLoader::complete(const std::shared_ptr<VVSocialImageLoadConnection>& connection,
                                   const ns::Data& bytes, ui::ImagePtr image) {
  // Unlisted before anything is posted, so an observer that asks for the address again from its
  // callback gets a new download instead of joining the finished one.
  const std::optional<Load> load = finishLoad(connection);
  if (!load) return;  // cancelled meanwhile
  connection->setDelegate({});
  const ns::URL& url = connection->imageURL();
  if (!image) {
    const std::string host = url.host().value_or("");
    post(kVVSocialImageLoaderNotificationLoadFailed, url,
         ns::Dictionary{{"error", ns::Value(std::make_shared<ns::Error>(host, kNotAPictureCode))},
                        {"imageURL", urlValue(url)}});
    return;
  }
  // Stored only once decoding has succeeded, so a reply that is not a picture leaves no entry, and
  // before posting, so an observer can already find it in the cache.
  VVSocialCache::currentCache()->setData(bytes, cacheKeyForURL(url), cache_seconds());
  ns::Dictionary userInfo;
  // The flags come from the entry as it was removed, so a request that joined during the decoding
  // is served too. A GIF request alone leaves "image" unset; with a plain one beside it, both keys
  // are filled.
  if (load->wantsImage) userInfo.set("image", ns::Value(std::const_pointer_cast<ui::Image>(image)));
  if (load->wantsGif) userInfo.set("imageGif", ns::Value(bytes));
  userInfo.set("imageURL", urlValue(url));
  post(kVVSocialImageLoaderNotificationLoaded, url, std::move(userInfo));
}

void VVSocialImageLoader::imageLoadConnection(const std::shared_ptr<VVSocialImageLoadConnection>& connection,
                                              const ns::Error& error) {
  // A load that was cancelled or replaced posts no failure.
  if (!finishLoad(connection)) return;
  connection->setDelegate({});
  post(kVVSocialImageLoaderNotificationLoadFailed, connection->imageURL(),
       ns::Dictionary{{"error", ns::Value(std::make_shared<ns::Error>(error))},
                      {"imageURL", urlValue(connection->imageURL())}});
}

void VVSocialImageLoader::post(const std::string& prefix, const ns::URL& url, ns::Dictionary userInfo) {
  ns::Notification notification(prefix + cacheKeyForURL(url), shared_from_this(), ns::Value(std::move(userInfo)));
  // Observers are called on the main thread in either case, and posting is over when this returns.
  // Another thread waits for the main one, so callers must not hold mutex_: an observer calling
  // back into the loader would block on it.
  if (dispatch::isMainThread()) {
    ns::NotificationCenter::defaultCenter().post(notification);
  } else {
    // False only once the main thread has ended, which no caller outlives.
    (void)ns::RunLoop::main().performAndWait([&] { ns::NotificationCenter::defaultCenter().post(notification); });
  }
}
