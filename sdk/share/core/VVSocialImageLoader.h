#pragma once

// The share SDK's picture loader: at most one download per address, the downloaded bytes
// kept in the disk cache for `cache_seconds` under "VVSocialImageLoader-" + the upper-case
// MD5 of the address, and the outcome announced through notifications whose names end in
// that key, posted on the main thread with the loader as object:
//   kVVSocialImageLoaderNotificationLoadedPercent-<key>  {"percent", "imageURL"}
//   kVVSocialImageLoaderNotificationLoaded-<key>         {"image" and/or "imageGif", "imageURL"}
//   kVVSocialImageLoaderNotificationLoadFailed-<key>     {"error", "imageURL"}
//
// A download's bytes are a picture only when the reply's status is a success and they decode
// (under the drawing layer's pixel cap); anything else fails with an error whose domain is
// the address's host and whose code is 406, and nothing is cached. Whether a requester wants
// the decoded picture ("image") or the raw bytes of an animation ("imageGif") belongs to
// its request: two requesters of one address with different wishes share one download and
// each finds what it asked for.
//
// Threading: every member may be called from any thread. Downloads start 0.01 s after the
// first request, on the main thread's run loop; the bytes are decoded off the main thread
// and observers are called on the main thread.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/Data.h"
#include "ns/Notification.h"
#include "ns/Object.h"
#include "ns/Timer.h"
#include "ns/URL.h"
#include "share/core/VVSocialImageLoadConnection.h"
#include "ui/Image.h"

inline constexpr const char* kVVSocialImageLoaderNotificationLoadedPercent =
    "kVVSocialImageLoaderNotificationLoadedPercent-";
inline constexpr const char* kVVSocialImageLoaderNotificationLoaded = "kVVSocialImageLoaderNotificationLoaded-";
inline constexpr const char* kVVSocialImageLoaderNotificationLoadFailed = "kVVSocialImageLoaderNotificationLoadFailed-";

// An observer of one or more addresses; each notification goes to its operation.
class VVSocialImageLoaderObserver {
public:
  virtual ~VVSocialImageLoaderObserver() = default;
  virtual void imageLoaderDidLoadPercent(const ns::Notification& notification) {}
  virtual void imageLoaderDidLoad(const ns::Notification& notification) {}
  virtual void imageLoaderDidFailToLoad(const ns::Notification& notification) {}
};

class VVSocialImageLoader : public ns::Object,
                            public VVImageLoadConnectionDelegate,
                            public std::enable_shared_from_this<VVSocialImageLoader> {
public:
  static constexpr double kDefaultCacheSeconds = 604800;
  static constexpr double kStartDelay = 0.01;

  static std::shared_ptr<VVSocialImageLoader> sharedImageLoader();
  VVSocialImageLoader() = default;
  ~VVSocialImageLoader() override;
  VVSocialImageLoader(const VVSocialImageLoader&) = delete;
  VVSocialImageLoader& operator=(const VVSocialImageLoader&) = delete;

  // "VVSocialImageLoader-" + the upper-case MD5 of the address.
  static std::string cacheKeyForURL(const ns::URL& url);
  // The same with a style's hash appended ("-%lu").
  static std::string cacheKeyForURL(const ns::URL& url, std::size_t styleHash);

  // The download of the address, reusing one under way; the decoded picture is wanted.
  std::shared_ptr<VVSocialImageLoadConnection> loadImageForURL(const ns::URL& url);
  // Registers the observer for the address, then loads it; nothing for no address.
  void loadImageForURL(const std::optional<ns::URL>& url, const std::shared_ptr<VVSocialImageLoaderObserver>& observer);
  // The cached picture (even past its expiry); else null, after starting a download with
  // the observer when autoLoad is set.
  ui::ImagePtr imageForURL(const std::optional<ns::URL>& url,
                           const std::shared_ptr<VVSocialImageLoaderObserver>& observer, bool autoLoad);
  // The cached bytes of a live entry; else nullopt, after starting a download with the
  // observer that announces the raw bytes ("imageGif") when isGif is set, the picture
  // ("image") otherwise.
  std::optional<ns::Data> dataForURL(const std::optional<ns::URL>& url,
                                     const std::shared_ptr<VVSocialImageLoaderObserver>& observer, bool isGif);

  bool hasLoadedImageURL(const ns::URL& url) const;
  bool isLoadingImageURL(const ns::URL& url) const;
  // Cancels a pending start and the download; its observers hear nothing.
  void cancelLoadForURL(const ns::URL& url);
  void clearCacheForURL(const ns::URL& url);
  // A null style removes the plain key.
  void clearCacheForURL(const ns::URL& url, const std::shared_ptr<ns::Object>& style);

  // Observers are held weakly: one that goes away stops hearing.
  void addObserver(const std::shared_ptr<VVSocialImageLoaderObserver>& observer, const ns::URL& url);
  void removeObserver(const std::shared_ptr<VVSocialImageLoaderObserver>& observer);
  void removeObserver(const std::shared_ptr<VVSocialImageLoaderObserver>& observer, const ns::URL& url);
  // Whether an observer registered through this loader still watches the address.
  bool hasObserversForURL(const ns::URL& url) const;

  double cache_seconds() const;
  // Values that are not positive are ignored.
  void setCache_seconds(double seconds);

  std::string className() const override { return "VVSocialImageLoader"; }

  void imageLoadConnectionDidReceivePercent(float percent,
                                            const std::shared_ptr<VVSocialImageLoadConnection>& connection) override;
  void imageLoadConnectionDidFinishLoading(const std::shared_ptr<VVSocialImageLoadConnection>& connection) override;
  void imageLoadConnection(const std::shared_ptr<VVSocialImageLoadConnection>& connection,
                           const ns::Error& error) override;

private:
  struct Load {
    std::shared_ptr<VVSocialImageLoadConnection> connection;
    std::shared_ptr<ns::Timer> startTimer;
    bool wantsImage = false;
    bool wantsGif = false;
  };

  std::shared_ptr<VVSocialImageLoadConnection> load(const ns::URL& url, bool gif);
  // Takes the download's entry when it is still the address's current one.
  std::optional<Load> finishLoad(const std::shared_ptr<VVSocialImageLoadConnection>& connection);
  bool isCurrent(const std::shared_ptr<VVSocialImageLoadConnection>& connection) const;
  // On the main thread, after decoding.
  void complete(const std::shared_ptr<VVSocialImageLoadConnection>& connection, const ns::Data& bytes,
                ui::ImagePtr image);
  void post(const std::string& prefix, const ns::URL& url, ns::Dictionary userInfo);

  mutable dispatch::Mutex mutex_;
  // Address text -> the download under way.
  std::map<std::string, Load> loads_ GUARDED_BY(mutex_);
  // Address text -> the observers registered for it.
  std::map<std::string, std::vector<std::weak_ptr<VVSocialImageLoaderObserver>>> observers_ GUARDED_BY(mutex_);
  double cacheSeconds_ GUARDED_BY(mutex_) = kDefaultCacheSeconds;
};
