/*
 * Keeps pictures in a map by string identifier together with a running byte count, and trims the
 * map by age when that count passes the capacity. A store queues two barrier steps, insertion and
 * then purge, while lookups run on the same queue and refresh the entry's age through atomics, so
 * a reader lock is enough for them. The request-based calls only build a string key and pass it to
 * the identifier-based ones. A memory warning reaches the same removal path as an explicit request
 * to empty the cache.
 */
#include "httpclient/HCAutoPurgingImageCache.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "dispatch/Check.h"
#include "ns/Format.h"
#include "ns/UUID.h"
#include "ui/Application.h"

// Invariants: currentMemoryUsage_ is the sum of totalBytes() of cachedImages_. Stores and
// removals take the writer lock on the queue as barriers; lookups take the reader lock on
// the queue, so a lookup waits for every store submitted before it.

namespace {

// Shared by all entries of all caches in the process. Relaxed order is enough, since fetch_add
// still hands each call a distinct number and nothing else is published through it.
std::atomic<std::uint64_t> accessCounter{0};

}  // namespace

// The size is taken from the member image_, as the parameter has already been moved from; this
// relies on image_ being declared before totalBytes_. A null picture counts as 0 bytes. The count
// is fixed here, so removal subtracts exactly what the store added.
HCCachedImage::HCCachedImage(ui::ImagePtr image, std::string identifier)
    : image_(std::move(image)), identifier_(std::move(identifier)), totalBytes_(image_ ? bytesForImage(*image_) : 0) {
  // Gives both atomics their first values, so a new entry ranks as just used.
  touch();
}

// A picture of 100 by 50 points at scale 2 has 200 * 100 = 20000 pixels and counts 80000 bytes.
// Fractional pixels are cut off before the multiplication, and an empty size gives 0.
std::uint64_t HCCachedImage::bytesForImage(const ui::Image& image) {
  const ui::Size size = image.size();
  const double pixels = size.width * image.scale() * size.height * image.scale();
  return pixels > 0 ? static_cast<std::uint64_t>(pixels) * 4 : 0;
}

void HCCachedImage::touch() {
  lastAccess_.store(ns::Date::now().timeIntervalSinceReferenceDate(), std::memory_order_relaxed);
  sequence_.store(accessCounter.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
}

ns::Date HCCachedImage::lastAccessDate() const {
  return ns::Date::fromTimeIntervalSinceReferenceDate(lastAccess_.load(std::memory_order_relaxed));
}

ui::ImagePtr HCCachedImage::accessImage() {
  touch();
  return image_;
}

std::string HCCachedImage::description() const {
  return ns::format("Idenfitier: %@  lastAccessDate: %@ ", identifier_, lastAccessDate().description());
}

std::shared_ptr<HCAutoPurgingImageCache> HCAutoPurgingImageCache::create(std::uint64_t memoryCapacity,
                                                                         std::uint64_t preferredMemoryCapacity) {
  auto cache = std::make_shared<HCAutoPurgingImageCache>(Token{}, memoryCapacity, preferredMemoryCapacity);
  std::weak_ptr<HCAutoPurgingImageCache> weak = cache;
  // The observer is registered here and not in the constructor, because a weak pointer needs a
  // shared pointer that already owns the cache. A strong capture would keep the cache alive
  // through its own observer, which is removed only in the destructor.
  cache->memoryWarningObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
      std::string(ui::ApplicationDidReceiveMemoryWarningNotification), nullptr, [weak](const ns::Notification&) {
        if (auto strong = weak.lock()) strong->removeAllImages();
      });
  return cache;
}

HCAutoPurgingImageCache::HCAutoPurgingImageCache(Token, std::uint64_t memoryCapacity,
                                                 std::uint64_t preferredMemoryCapacity)
    : memoryCapacity_(memoryCapacity),
      preferredMemoryUsageAfterPurge_(preferredMemoryCapacity),
      synchronizationQueue_(
          dispatch::Queue::concurrent(ns::format("com.httpclient.autopurgingimagecache-%@", ns::UUID().UUIDString()))) {
  // Keeps the unsigned subtraction in purgeIfNeeded from wrapping: usage above the capacity is
  // then also above the preferred level.
  DCHECK(preferredMemoryCapacity < memoryCapacity);
}

HCAutoPurgingImageCache::~HCAutoPurgingImageCache() {
  if (memoryWarningObserver_) ns::NotificationCenter::defaultCenter().removeObserver(memoryWarningObserver_);
}

std::uint64_t HCAutoPurgingImageCache::memoryUsage() const {
  std::uint64_t usage = 0;
  synchronizationQueue_.sync([&] {
    dispatch::ReaderLock lock(mutex_);
    usage = currentMemoryUsage_;
  });
  return usage;
}

void HCAutoPurgingImageCache::addImage(ui::ImagePtr image, const std::string& identifier) {
  // The entry's age is set now, on the caller's thread, and not when the queued store runs.
  auto entry = std::make_shared<HCCachedImage>(std::move(image), identifier);
  // The stores capture the cache strongly: a store already accepted is not lost.
  auto self = shared_from_this();
  // The purge follows as its own barrier, so it counts the new entry. A read that another thread
  // queues between the two can see usage above the capacity.
  synchronizationQueue_.asyncBarrier([self, entry] { self->store(entry); });
  synchronizationQueue_.asyncBarrier([self] { self->purgeIfNeeded(); });
}

void HCAutoPurgingImageCache::store(const std::shared_ptr<HCCachedImage>& entry) {
  dispatch::WriterLock lock(mutex_);
  // An identifier already present is left untouched by try_emplace, so its old bytes are taken off
  // before the entry is replaced. With 500 in use, replacing 200 bytes by 300 gives 600.
  auto [it, inserted] = cachedImages_.try_emplace(entry->identifier(), entry);
  if (!inserted) {
    currentMemoryUsage_ -= it->second->totalBytes();
    it->second = entry;
  }
  currentMemoryUsage_ += entry->totalBytes();
}

void HCAutoPurgingImageCache::purgeIfNeeded() {
  dispatch::WriterLock lock(mutex_);
  if (currentMemoryUsage_ <= memoryCapacity_) return;
  // With the default limits and eleven pictures of 10 MiB, usage is 110 and 50 must go: the five
  // oldest leave and 60 remain. Usage exactly at the capacity purges nothing.
  const std::uint64_t toPurge = currentMemoryUsage_ - preferredMemoryUsageAfterPurge_;
  // One sort per purge keeps it O(n log n) however many entries leave.
  struct Key {
    double date;
    std::uint64_t sequence;
    // Holds the entry beyond its removal from the map, because erase below is given a reference to
    // the identifier stored inside it.
    std::shared_ptr<HCCachedImage> entry;
  };
  std::vector<Key> order;
  order.reserve(cachedImages_.size());
  for (const auto& [identifier, entry] : cachedImages_) {
    order.push_back({entry->lastAccessDate().timeIntervalSinceReferenceDate(), entry->accessSequence(), entry});
  }
  // Oldest first; when two dates are equal, the lower sequence number was used earlier and leaves
  // first.
  std::sort(order.begin(), order.end(),
            [](const Key& a, const Key& b) { return a.date != b.date ? a.date < b.date : a.sequence < b.sequence; });
  std::uint64_t purged = 0;
  for (const Key& key : order) {
    // Whole pictures leave, so the last one may carry the total past toPurge. It cannot exceed the
    // current usage, which is the sum over these same entries.
    purged += key.entry->totalBytes();
    cachedImages_.erase(key.entry->identifier());
    if (purged >= toPurge) break;
  }
  currentMemoryUsage_ -= purged;
  // The full sum costs what the purge's sort costs already: checked here, not per store.
  DCHECK(currentMemoryUsage_ ==
         std::accumulate(cachedImages_.begin(), cachedImages_.end(), std::uint64_t{0},
                         [](std::uint64_t sum, const auto& item) { return sum + item.second->totalBytes(); }));
}

bool HCAutoPurgingImageCache::removeImageWithIdentifier(const std::string& identifier) {
  bool removed = false;
  // The caller waits for the barrier, which is what lets the block use the local result and the
  // identifier by reference. Stores queued earlier are finished by then, so their pictures can be
  // found and removed.
  synchronizationQueue_.syncBarrier([&] {
    dispatch::WriterLock lock(mutex_);
    auto it = cachedImages_.find(identifier);
    if (it == cachedImages_.end()) return;
    currentMemoryUsage_ -= it->second->totalBytes();
    cachedImages_.erase(it);
    removed = true;
  });
  return removed;
}

bool HCAutoPurgingImageCache::removeAllImages() {
  bool removed = false;
  synchronizationQueue_.syncBarrier([&] {
    dispatch::WriterLock lock(mutex_);
    // The result tells whether there was anything to remove, so an already empty cache answers
    // false.
    if (cachedImages_.empty()) return;
    cachedImages_.clear();
    currentMemoryUsage_ = 0;
    removed = true;
  });
  return removed;
}

ui::ImagePtr HCAutoPurgingImageCache::imageWithIdentifier(const std::string& identifier) {
  ui::ImagePtr image;
  synchronizationQueue_.sync([&] {
    dispatch::ReaderLock lock(mutex_);
    auto it = cachedImages_.find(identifier);
    // A hit also renews the entry's age, which delays its purge. A miss leaves the result null,
    // and so does an entry stored with a null picture.
    if (it != cachedImages_.end()) image = it->second->accessImage();
  });
  return image;
}

void HCAutoPurgingImageCache::addImage(ui::ImagePtr image, const ns::URLRequest& request,
                                       const std::optional<std::string>& additionalIdentifier) {
  // Storing, removing and looking up by request share one key function, so a picture is found
  // again only with the same URL text and the same additional identifier.
  addImage(std::move(image), imageCacheKeyFromURLRequest(request, additionalIdentifier));
}

bool HCAutoPurgingImageCache::removeImageforRequest(const ns::URLRequest& request,
                                                    const std::optional<std::string>& additionalIdentifier) {
  return removeImageWithIdentifier(imageCacheKeyFromURLRequest(request, additionalIdentifier));
}

ui::ImagePtr HCAutoPurgingImageCache::imageforRequest(const ns::URLRequest& request,
                                                      const std::optional<std::string>& additionalIdentifier) {
  return imageWithIdentifier(imageCacheKeyFromURLRequest(request, additionalIdentifier));
}

std::string HCAutoPurgingImageCache::imageCacheKeyFromURLRequest(
    const ns::URLRequest& request, const std::optional<std::string>& additionalIdentifier) {
  // The suffix is joined without a separator: "a.png" and "-round" give "a.png-round". A request
  // without a URL contributes an empty string, leaving the suffix as the whole key.
  std::string key = request.url() ? request.url()->absoluteString() : std::string();
  if (additionalIdentifier) key += *additionalIdentifier;
  return key;
}
