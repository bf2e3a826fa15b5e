#pragma once

// A bounded in-memory cache of decoded pictures by identifier. Each picture counts four
// bytes per pixel; when a store lifts the count above memoryCapacity, the least recently
// stored or looked-up pictures leave until the count is at most
// preferredMemoryUsageAfterPurge. A memory warning of the application empties it.
//
// Threading: every member may be called from any thread. Everything runs on a concurrent
// queue of the cache's own: lookups side by side, removals exclusively while the caller
// waits, stores as exclusive steps that return at once. A lookup made after a store on the
// same thread therefore sees the stored picture.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "ns/Date.h"
#include "ns/NotificationCenter.h"
#include "ns/url/URLRequest.h"
#include "ui/Image.h"

class HCImageCache {
public:
  virtual ~HCImageCache() = default;
  virtual void addImage(ui::ImagePtr image, const std::string& identifier) = 0;
  virtual bool removeImageWithIdentifier(const std::string& identifier) = 0;
  virtual bool removeAllImages() = 0;
  virtual ui::ImagePtr imageWithIdentifier(const std::string& identifier) = 0;
};

// A picture cache that can also be addressed by request (its URL plus an optional suffix).
class HCImageRequestCache : public HCImageCache {
public:
  using HCImageCache::addImage;
  virtual void addImage(ui::ImagePtr image, const ns::URLRequest& request,
                        const std::optional<std::string>& additionalIdentifier) = 0;
  virtual bool removeImageforRequest(const ns::URLRequest& request,
                                     const std::optional<std::string>& additionalIdentifier) = 0;
  virtual ui::ImagePtr imageforRequest(const ns::URLRequest& request,
                                       const std::optional<std::string>& additionalIdentifier) = 0;
};

// One entry of the cache.
class HCCachedImage {
public:
  HCCachedImage(ui::ImagePtr image, std::string identifier);

  const ui::ImagePtr& image() const { return image_; }
  const std::string& identifier() const { return identifier_; }
  std::uint64_t totalBytes() const { return totalBytes_; }
  ns::Date lastAccessDate() const;
  // Marks the entry as used now and answers its picture. Safe beside other lookups.
  ui::ImagePtr accessImage();
  // Orders entries of equal dates by when they were last used.
  std::uint64_t accessSequence() const { return sequence_.load(std::memory_order_relaxed); }
  std::string description() const;

  // Four bytes per pixel of the picture at its scale.
  static std::uint64_t bytesForImage(const ui::Image& image);

private:
  void touch();

  ui::ImagePtr image_;
  std::string identifier_;
  std::uint64_t totalBytes_;
  std::atomic<double> lastAccess_;
  std::atomic<std::uint64_t> sequence_;
};

class HCAutoPurgingImageCache : public HCImageRequestCache,
                                public std::enable_shared_from_this<HCAutoPurgingImageCache> {
public:
  static constexpr std::uint64_t DefaultMemoryCapacity = 100 * 1024 * 1024;
  static constexpr std::uint64_t DefaultPreferredMemoryUsageAfterPurge = 60 * 1024 * 1024;

  // preferredMemoryCapacity must be lower than memoryCapacity.
  static std::shared_ptr<HCAutoPurgingImageCache> create(
      std::uint64_t memoryCapacity = DefaultMemoryCapacity,
      std::uint64_t preferredMemoryCapacity = DefaultPreferredMemoryUsageAfterPurge);
  ~HCAutoPurgingImageCache() override;
  HCAutoPurgingImageCache(const HCAutoPurgingImageCache&) = delete;
  HCAutoPurgingImageCache& operator=(const HCAutoPurgingImageCache&) = delete;

  std::uint64_t memoryCapacity() const { return memoryCapacity_; }
  std::uint64_t preferredMemoryUsageAfterPurge() const { return preferredMemoryUsageAfterPurge_; }
  std::uint64_t memoryUsage() const;

  using HCImageRequestCache::addImage;
  void addImage(ui::ImagePtr image, const std::string& identifier) override;
  bool removeImageWithIdentifier(const std::string& identifier) override;
  bool removeAllImages() override;
  ui::ImagePtr imageWithIdentifier(const std::string& identifier) override;

  void addImage(ui::ImagePtr image, const ns::URLRequest& request,
                const std::optional<std::string>& additionalIdentifier) override;
  bool removeImageforRequest(const ns::URLRequest& request,
                             const std::optional<std::string>& additionalIdentifier) override;
  ui::ImagePtr imageforRequest(const ns::URLRequest& request,
                               const std::optional<std::string>& additionalIdentifier) override;

  // The request URL's absolute string with the additional identifier appended.
  static std::string imageCacheKeyFromURLRequest(const ns::URLRequest& request,
                                                 const std::optional<std::string>& additionalIdentifier);

private:
  struct Token {};

public:
  HCAutoPurgingImageCache(Token, std::uint64_t memoryCapacity, std::uint64_t preferredMemoryCapacity);

private:
  void store(const std::shared_ptr<HCCachedImage>& entry);
  void purgeIfNeeded();

  const std::uint64_t memoryCapacity_;
  const std::uint64_t preferredMemoryUsageAfterPurge_;
  dispatch::Queue synchronizationQueue_;
  // The queue orders the steps; the lock makes the exclusive ones provably exclusive.
  mutable dispatch::SharedMutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<HCCachedImage>> cachedImages_ GUARDED_BY(mutex_);
  std::uint64_t currentMemoryUsage_ GUARDED_BY(mutex_) = 0;
  std::shared_ptr<ns::NotificationObserver> memoryWarningObserver_;
};
