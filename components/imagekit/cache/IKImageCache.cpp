#include "imagekit/cache/IKImageCache.h"

#include <array>
#include <atomic>
#include <limits>
#include <unordered_map>
#include <utility>

#include "dispatch/Check.h"
#include "dispatch/Clock.h"
#include "dispatch/Mutex.h"
#include "dispatch/Once.h"
#include "dispatch/Queue.h"
#include "imagekit/image/IKImage.h"
#include "imagekit/image/IKImageCoder.h"
#include "imagekit/image/IKImageDecoder.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ui/Screen.h"

// Invariants:
// - Every write this cache makes to a level for a key happens under that key's stripe lock,
//   after checking that no later store or removal of the key has begun for that level.
// - A key has a generations entry only while background work for it is pending.

namespace {

constexpr double kMemoryAgeLimit = 43200;  // 12 hours

// Encoded bytes as the disk level holds them: an object, so the scale can ride on it as
// the disk cache's extended data.
class ImageBytes final : public ns::Object {
public:
  explicit ImageBytes(ns::Data bytes) : data(std::move(bytes)) {}
  std::string className() const override { return "NSData"; }
  const ns::Data data;
};

ns::Value memoryValue(const ui::ImagePtr& image) { return ns::Value(std::const_pointer_cast<ui::Image>(image)); }

double mainScreenScale() { return ui::Screen::mainScreen()->scale(); }

}  // namespace

struct IKImageCache::Settings {
  mutable dispatch::Mutex mutex;
  std::optional<std::string> name GUARDED_BY(mutex);
  std::atomic<bool> allowAnimatedImage{true};
  std::atomic<bool> decodeForDisplay{true};
};

// Per key and level, the number of the latest store or removal, kept while background
// work for the key is pending; the work writes only when its number is still the latest.
// The levels have locks of their own, so that a store in memory never waits for a disk write.
// A write under a key's lock never waits for the memory cache's release thread: the main
// thread takes these locks.
struct IKImageCache::Generations {
  struct Entry {
    std::uint64_t generation = 0;
    unsigned pending = 0;
  };
  struct Stripe {
    dispatch::Mutex mutex;
    std::unordered_map<std::string, Entry> entries GUARDED_BY(mutex);
  };
  using Level = std::array<Stripe, 16>;
  Level memory;
  Level disk;

  Stripe& stripeFor(const std::string& key, IKImageCacheType type) {
    auto& level = type == IKImageCacheTypeMemory ? memory : disk;
    return level[std::hash<std::string>{}(key) % level.size()];
  }

  // Registers background work for one level; returns its number.
  std::uint64_t begin(const std::string& key, IKImageCacheType type) {
    auto& s = stripeFor(key, type);
    dispatch::MutexLock lock(s.mutex);
    auto& e = s.entries[key];
    ++e.pending;
    return ++e.generation;
  }

  // Runs `write` under the key's lock when the work numbered `generation` is still the
  // latest for its level, and retires the work.
  template <class F>
  void finish(const std::string& key, IKImageCacheType type, std::uint64_t generation, F&& write) {
    auto& s = stripeFor(key, type);
    ikdetail::DeferredReleaseWait deferred;  // ends after the lock below is released
    dispatch::MutexLock lock(s.mutex);
    auto it = s.entries.find(key);
    DCHECK(it != s.entries.end());
    if (it == s.entries.end()) return;
    if (it->second.generation == generation) write();
    if (--it->second.pending == 0) s.entries.erase(it);
  }

  // Runs a store or removal made on the caller's thread under the key's lock, outdating
  // the background work still pending for that level.
  template <class F>
  void now(const std::string& key, IKImageCacheType type, F&& write) {
    auto& s = stripeFor(key, type);
    ikdetail::DeferredReleaseWait deferred;
    dispatch::MutexLock lock(s.mutex);
    auto it = s.entries.find(key);
    if (it != s.entries.end()) ++it->second.generation;
    write();
  }
};

std::shared_ptr<IKImageCache> IKImageCache::create() {
  throw ns::Exception("IKImageCache init error",
                      "IKImageCache must be initialized with a path. Use 'initWithPath:' instead.");
}

std::shared_ptr<IKImageCache> IKImageCache::create(const std::string& path) {
  auto memory = IKMemoryCache::create();
  if (!memory) return nullptr;
  memory->setShouldRemoveAllObjectsOnMemoryWarning(true);
  memory->setShouldRemoveAllObjectsWhenEnteringBackground(true);
  memory->setCountLimit(std::numeric_limits<std::uint64_t>::max());
  memory->setCostLimit(std::numeric_limits<std::uint64_t>::max());
  memory->setAgeLimit(kMemoryAgeLimit);
  auto disk = IKDiskCache::create(path);
  if (!disk) return nullptr;
  disk->setCustomArchiveBlock([](const ns::Value& object) -> std::optional<ns::Data> {
    if (auto bytes = object.getObject<ImageBytes>()) return bytes->data;
    if (auto data = object.getData()) return *data;
    return std::nullopt;
  });
  disk->setCustomUnarchiveBlock([](const ns::Data& data) { return ns::Value(std::make_shared<ImageBytes>(data)); });
  return std::make_shared<IKImageCache>(Passkey{}, std::move(memory), std::move(disk));
}

namespace {

// Time between attempts at the shared cache while it cannot be made.
constexpr double kSharedCacheRetryInterval = 2.0;

struct SharedCacheSlot {
  dispatch::Mutex mutex;
  std::shared_ptr<IKImageCache> cache GUARDED_BY(mutex);
  double lastAttempt GUARDED_BY(mutex) = 0;
  bool attempting GUARDED_BY(mutex) = false;
};

}  // namespace

std::shared_ptr<IKImageCache> IKImageCache::sharedCache() {
  static auto* slot = new SharedCacheSlot;
  static dispatch::OnceFlag flag;
  auto attempt = [] {
    auto cache = create(ns::searchPathForDirectory(ns::SearchPathDirectory::Documents));
    dispatch::MutexLock lock(slot->mutex);
    slot->cache = std::move(cache);
    slot->lastAttempt = dispatch::Clock::nowSeconds();
    slot->attempting = false;
  };
  // The first use waits for the cache, as every caller expects one at launch.
  dispatch::once(flag, attempt);
  dispatch::MutexLock lock(slot->mutex);
  if (slot->cache || slot->attempting ||
      dispatch::Clock::nowSeconds() - slot->lastAttempt < kSharedCacheRetryInterval) {
    return slot->cache;
  }
  // Later attempts run in the background: a manifest another process holds locked would
  // otherwise keep the caller (often the main thread) waiting for the lock's time-out.
  slot->attempting = true;
  dispatch::Queue::global(dispatch::QoS::Utility).async(attempt);
  return nullptr;
}

IKImageCache::IKImageCache(Passkey, std::shared_ptr<IKMemoryCache> memory, std::shared_ptr<IKDiskCache> disk)
    : memoryCache_(std::move(memory)),
      diskCache_(std::move(disk)),
      generations_(std::make_unique<Generations>()),
      settings_(std::make_unique<Settings>()) {}

IKImageCache::~IKImageCache() = default;

std::optional<std::string> IKImageCache::name() const {
  dispatch::MutexLock lock(settings_->mutex);
  return settings_->name;
}

void IKImageCache::setName(std::optional<std::string> name) {
  dispatch::MutexLock lock(settings_->mutex);
  settings_->name = std::move(name);
}

bool IKImageCache::allowAnimatedImage() const { return settings_->allowAnimatedImage.load(); }
void IKImageCache::setAllowAnimatedImage(bool allow) { settings_->allowAnimatedImage.store(allow); }
bool IKImageCache::decodeForDisplay() const { return settings_->decodeForDisplay.load(); }
void IKImageCache::setDecodeForDisplay(bool decode) { settings_->decodeForDisplay.store(decode); }

std::uint64_t IKImageCache::imageCost(const ui::ImagePtr& image) {
  if (!image || !image->CGImage()) return 1;
  const auto& bitmap = image->CGImage();
  std::uint64_t cost = static_cast<std::uint64_t>(bitmap->height()) * bitmap->bytesPerRow();
  return cost == 0 ? 1 : cost;
}

ns::Data IKImageCache::archivedScale(double scale) {
  return ns::KeyedArchiver::archivedData(ns::Value(scale)).value_or(ns::Data());
}

std::optional<double> IKImageCache::unarchivedScale(const ns::Data& extendedData) {
  try {
    auto value = ns::KeyedUnarchiver::unarchivedObject(extendedData, {"NSNumber"});
    if (value) return value->getDouble();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

ui::ImagePtr IKImageCache::imageFromData(const ns::Data& data, const std::optional<ns::Data>& extendedData) const {
  if (data.empty()) return nullptr;
  double scale = 0;
  if (extendedData) scale = unarchivedScale(*extendedData).value_or(0);
  if (!(scale > 0)) scale = mainScreenScale();
  if (allowAnimatedImage()) {
    ui::ImagePtr image = IKImage::imageWithData(data, scale);
    if (image && decodeForDisplay()) image = ik_imageByDecoded(image);
    return image;
  }
  auto decoder = IKImageDecoder::decoderWithData(data, scale);
  if (!decoder) return nullptr;
  auto frame = decoder->frameAtIndex(0, decodeForDisplay());
  return frame ? frame->image : nullptr;
}

void IKImageCache::setImage(const ui::ImagePtr& image, const std::optional<ns::Data>& imageData, const std::string& key,
                            IKImageCacheType type) {
  const bool haveBytes = imageData && !imageData->empty();
  if (key.empty() || (!image && !haveBytes)) return;
  std::weak_ptr<IKImageCache> weak = weak_from_this();

  if (type & IKImageCacheTypeMemory) {
    if (image && ik_isDecodedForDisplay(image)) {
      generations_->now(key, IKImageCacheTypeMemory,
                        [&] { memoryCache_->setObject(memoryValue(image), key, imageCost(image)); });
    } else if (image) {
      auto generation = generations_->begin(key, IKImageCacheTypeMemory);
      dispatch::Queue::globalForPriority(-2).async([weak, image, key, generation] {
        auto self = weak.lock();
        if (!self) return;
        auto decoded = ik_imageByDecoded(image);
        self->generations_->finish(key, IKImageCacheTypeMemory, generation,
                                   [&] { self->memoryCache_->setObject(memoryValue(decoded), key, imageCost(image)); });
      });
    } else {
      auto generation = generations_->begin(key, IKImageCacheTypeMemory);
      auto bytes = *imageData;
      dispatch::Queue::globalForPriority(-2).async([weak, bytes, key, generation] {
        auto self = weak.lock();
        if (!self) return;
        auto decoded = self->imageFromData(bytes, std::nullopt);
        self->generations_->finish(key, IKImageCacheTypeMemory, generation, [&] {
          if (decoded) self->memoryCache_->setObject(memoryValue(decoded), key, imageCost(decoded));
        });
      });
    }
  }

  if (type & IKImageCacheTypeDisk) {
    if (haveBytes) {
      auto object = ns::Value(std::make_shared<ImageBytes>(*imageData));
      if (image) IKDiskCache::setExtendedData(archivedScale(image->scale()), object);
      generations_->now(key, IKImageCacheTypeDisk, [&] { diskCache_->setObject(object, key); });
    } else {
      auto generation = generations_->begin(key, IKImageCacheTypeDisk);
      dispatch::Queue::globalForPriority(0).async([weak, image, key, generation] {
        auto self = weak.lock();
        if (!self) return;
        ns::Value object;
        if (auto encoded = ik_imageDataRepresentation(image)) {
          object = ns::Value(std::make_shared<ImageBytes>(std::move(*encoded)));
          IKDiskCache::setExtendedData(archivedScale(image->scale()), object);
        }
        // An image that does not encode leaves nothing stored under the key.
        self->generations_->finish(key, IKImageCacheTypeDisk, generation,
                                   [&] { self->diskCache_->setObject(object, key); });
      });
    }
  }
}

std::optional<ns::Data> IKImageCache::readDisk(const std::string& key, std::optional<ns::Data>* extendedData) {
  auto object = diskCache_->objectForKey(key);
  std::optional<ns::Data> bytes;
  if (auto wrapped = object.getObject<ImageBytes>())
    bytes = wrapped->data;
  else if (auto data = object.getData())
    bytes = *data;
  if (bytes && extendedData) *extendedData = IKDiskCache::getExtendedDataFromObject(object);
  return bytes;
}

ui::ImagePtr IKImageCache::getImageForKey(const std::string& key, IKImageCacheType type) {
  if (key.empty()) return nullptr;
  if (type & IKImageCacheTypeMemory) {
    if (auto image = memoryCache_->objectForKeyAs<ui::Image>(key)) return image;
  }
  if (!(type & IKImageCacheTypeDisk)) return nullptr;
  std::optional<ns::Data> extended;
  auto bytes = readDisk(key, &extended);
  if (!bytes) return nullptr;
  auto image = imageFromData(*bytes, extended);
  if (image && (type & IKImageCacheTypeMemory)) {
    // A store of the key that landed meanwhile is newer than these bytes.
    generations_->now(key, IKImageCacheTypeMemory, [&] {
      if (!memoryCache_->containsObjectForKey(key)) memoryCache_->setObject(memoryValue(image), key, imageCost(image));
    });
  }
  return image;
}

void IKImageCache::getImageForKey(const std::string& key, IKImageCacheType type,
                                  std::function<void(const ui::ImagePtr& image, IKImageCacheType from)> block) {
  if (!block) return;
  auto self = shared_from_this();
  dispatch::Queue::globalForPriority(0).async([self, key, type, block = std::move(block)] {
    ui::ImagePtr image;
    IKImageCacheType from = IKImageCacheTypeNone;
    if (!key.empty() && (type & IKImageCacheTypeMemory)) {
      image = self->memoryCache_->objectForKeyAs<ui::Image>(key);
      if (image) from = IKImageCacheTypeMemory;
    }
    if (!image && !key.empty() && (type & IKImageCacheTypeDisk)) {
      // The blocking read also fills memory (with the real cost) when the memory bit is set.
      image = self->getImageForKey(key, type);
      if (image) from = IKImageCacheTypeDisk;
    }
    dispatch::Queue::main().async([block, image, from] { block(image, from); });
  });
}

std::optional<ns::Data> IKImageCache::getImageDataForKey(const std::string& key,
                                                         std::optional<ns::Data>* extendedData) {
  if (key.empty()) return std::nullopt;
  return readDisk(key, extendedData);
}

void IKImageCache::getImageDataForKey(const std::string& key,
                                      std::function<void(const std::optional<ns::Data>& data)> block) {
  if (!block) return;
  auto self = shared_from_this();
  dispatch::Queue::globalForPriority(0).async([self, key, block = std::move(block)] {
    auto data = self->getImageDataForKey(key);
    dispatch::Queue::main().async([block, data] { block(data); });
  });
}

bool IKImageCache::containsImageForKey(const std::string& key, IKImageCacheType type) {
  if (key.empty()) return false;
  if ((type & IKImageCacheTypeMemory) && memoryCache_->containsObjectForKey(key)) return true;
  return (type & IKImageCacheTypeDisk) && diskCache_->containsObjectForKey(key);
}

void IKImageCache::removeImageForKey(const std::string& key, IKImageCacheType type) {
  if (key.empty()) return;
  if (type & IKImageCacheTypeMemory)
    generations_->now(key, IKImageCacheTypeMemory, [&] { memoryCache_->removeObjectForKey(key); });
  if (type & IKImageCacheTypeDisk)
    generations_->now(key, IKImageCacheTypeDisk, [&] { diskCache_->removeObjectForKey(key); });
}
