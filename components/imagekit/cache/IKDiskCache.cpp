/*
 * Stores objects as bytes through an IKKVStorage, with a process-wide registry that maps a folder
 * to its live cache. A store archives the object, picks inline or file storage by length and saves
 * under the storage lock; a read takes the bytes out under that lock and unarchives after
 * releasing it. The closure variants queue the blocking calls, and a timer chain queues the trims.
 * On application termination the storage is closed while the cache object lives on, so code that
 * uses the storage must check it for null under the lock. Extended data travels beside an object
 * in a separate table keyed by its address.
 */
#include "imagekit/cache/IKDiskCache.h"

#include <ctime>
#include <mutex>
#include <unordered_map>

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "imagekit/cache/IKKVStorage.h"
#include "ns/ConsoleLog.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/NotificationCenter.h"
#include "ns/Object.h"
#include "ns/PathUtils.h"
#include "sec/Digest.h"
#include "ui/Application.h"

namespace {

// Largest limit the trims pass on; it fits the storage's 32-bit arguments. Anything above it, such
// as the default limits, means no trimming.
constexpr std::uint64_t kInt32MaxMinusOne = 2147483646;

const dispatch::Queue& lowQueue() {
  // Allocated once and never destroyed, so work that runs during process exit can still use it.
  // The registry and the attachment table are kept the same way.
  static const dispatch::Queue& q = *new dispatch::Queue(dispatch::Queue::globalForPriority(-2));
  return q;
}

// Folder path to live cache. The mutex is held across lookup, creation and insertion so
// that one folder never gets two storages.
struct Registry {
  dispatch::Mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<IKDiskCache>> caches GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Per-object attachments: the object's address with a weak reference to tell a dead
// object from a new one at the same address.
struct Attachments {
  dispatch::Mutex mutex;
  std::unordered_map<const ns::Object*, std::pair<std::weak_ptr<ns::Object>, ns::Data>> map GUARDED_BY(mutex);
  // Table size at which setExtendedData next sweeps out dead objects.
  std::size_t nextPrune GUARDED_BY(mutex) = 1024;
};

Attachments& attachments() {
  static Attachments* a = new Attachments();
  return *a;
}

// The two extremes of the threshold select a pure storage type: 0 gives files and the largest
// 64-bit value gives SQLite. A value between them, such as the default 20480, gives the mixed
// type, where setObject decides for each value.
unsigned typeForThreshold(std::uint64_t threshold) {
  if (threshold == 0) return IKKVStorageTypeFile;
  if (threshold == std::numeric_limits<std::uint64_t>::max()) return IKKVStorageTypeSQLite;
  return IKKVStorageTypeMixed;
}

// Classes that objectForKey lets the keyed unarchiver decode without the owner listing them in
// allowedClasses.
const std::vector<std::string>& plainClasses() {
  static const auto& classes = *new std::vector<std::string>{
      "NSString", "NSMutableString", "NSNumber",       "NSData",       "NSMutableData",
      "NSDate",   "NSArray",         "NSMutableArray", "NSDictionary", "NSMutableDictionary",
      "NSNull",   "NSURL",
  };
  return classes;
}

}  // namespace

struct IKDiskCache::State {
  dispatch::Mutex lock;  // serializes every storage call
  // Null before create installs it and again after appWillBeTerminated.
  std::unique_ptr<IKKVStorage> kv GUARDED_BY(lock);
  dispatch::Queue queue = dispatch::Queue::concurrent("com.quendle.cache.disk");
  // Separate from the storage lock, so reading a property does not wait for a running storage
  // call.
  mutable dispatch::Mutex propertyMutex;
  std::optional<std::string> name GUARDED_BY(propertyMutex);
  ArchiveBlock archive GUARDED_BY(propertyMutex);
  UnarchiveBlock unarchive GUARDED_BY(propertyMutex);
  FileNameBlock fileName GUARDED_BY(propertyMutex);
  std::vector<std::string> allowedClasses GUARDED_BY(propertyMutex);
  // Token for the termination observer: start registers with it and the destructor removes with
  // it.
  std::weak_ptr<const void> observerOwner;

  // Trims, each under the storage's lock that its caller holds.
  void trimToCost(std::uint64_t limit) REQUIRES(lock);
  void trimToCount(std::uint64_t limit) REQUIRES(lock);
  void trimToAge(double age) REQUIRES(lock);
  void trimToFreeDiskSpace(std::uint64_t target, const std::string& path) REQUIRES(lock);
};

IKDiskCache::IKDiskCache(std::string path, std::uint64_t inlineThreshold)
    : s_(std::make_unique<State>()), path_(std::move(path)), inlineThreshold_(inlineThreshold) {}

std::shared_ptr<IKDiskCache> IKDiskCache::create(const std::string& path, std::uint64_t inlineThreshold) {
  // Opens the storage before building the cache, so a failure leaves no half-made cache. Plain new
  // is used because the constructor is private, which std::make_shared could not reach.
  auto open = [&]() -> std::shared_ptr<IKDiskCache> {
    auto kv = IKKVStorage::create(path, typeForThreshold(inlineThreshold));
    if (!kv) return nullptr;
    std::shared_ptr<IKDiskCache> cache(new IKDiskCache(path, inlineThreshold));
    {
      dispatch::MutexLock lock(cache->s_->lock);
      cache->s_->kv = std::move(kv);
    }
    // Must follow the creation of the shared_ptr: inside the constructor weak_from_this would
    // still be empty, and the timer and the observer would never reach the cache.
    cache->start();
    return cache;
  };
  // An empty path is never registered, so each such call opens by itself.
  if (path.empty()) return open();
  auto& reg = registry();
  dispatch::MutexLock regLock(reg.mutex);
  auto it = reg.caches.find(path);
  if (it != reg.caches.end()) {
    if (auto live = it->second.lock()) return live;
  }
  auto cache = open();
  // Replaces an expired entry if there is one. A failed open registers nothing, so the next call
  // tries again.
  if (cache) reg.caches[path] = cache;
  return cache;
}

void IKDiskCache::start() {
  trimRecursively();
  std::weak_ptr<IKDiskCache> weak = weak_from_this();
  // The observer and the timer hold the cache weakly; a strong reference in either would keep it
  // alive after its last user let go.
  s_->observerOwner = weak;
  ns::NotificationCenter::defaultCenter().addObserver(
      s_->observerOwner,
      [weak](const ns::Notification&) {
        if (auto self = weak.lock()) self->appWillBeTerminated();
      },
      ui::ApplicationWillTerminateNotification);
}

IKDiskCache::~IKDiskCache() {
  ns::NotificationCenter::defaultCenter().removeObserver(s_->observerOwner);
  if (!path_.empty()) {
    auto& reg = registry();
    dispatch::MutexLock regLock(reg.mutex);
    auto it = reg.caches.find(path_);
    // Erases only an expired entry. Between the last release of this cache and this lock, create
    // may have registered a new cache for the same path, and that entry must stay.
    if (it != reg.caches.end() && it->second.expired()) reg.caches.erase(it);
  }
}

void IKDiskCache::appWillBeTerminated() {
  // Declared before the lock, so it is destroyed after it: the storage is taken out under the lock
  // but closed once the lock is free. Later calls then find a null storage and do nothing or
  // report a miss.
  std::unique_ptr<IKKVStorage> closing;
  dispatch::MutexLock lock(s_->lock);
  closing = std::move(s_->kv);
}

// Each round arms the next, so the first pass comes one interval after creation and a changed
// autoTrimInterval counts from the next arming. The chain ends when the weak reference no longer
// locks.
void IKDiskCache::trimRecursively() {
  std::weak_ptr<IKDiskCache> weak = weak_from_this();
  dispatch::after(autoTrimInterval(), lowQueue(), [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->trimInBackground();
    self->trimRecursively();
  });
}

void IKDiskCache::trimInBackground() {
  std::weak_ptr<IKDiskCache> weak = weak_from_this();
  s_->queue.async([weak] {
    auto self = weak.lock();
    if (!self) return;
    // One hold of the lock covers all four trims, so other storage calls wait for the whole pass.
    // The free-space trim comes last and measures the size that the others have left.
    dispatch::MutexLock lock(self->s_->lock);
    self->s_->trimToCost(self->costLimit());
    self->s_->trimToCount(self->countLimit());
    self->s_->trimToAge(self->ageLimit());
    self->s_->trimToFreeDiskSpace(self->freeDiskSpaceLimit(), self->path_);
  });
}

void IKDiskCache::State::trimToCost(std::uint64_t limit) {
  if (!kv || limit > kInt32MaxMinusOne) return;
  // A trim the storage cannot finish (it logs why) is taken up again by the next one.
  (void)kv->removeItemsToFitSize(static_cast<std::int32_t>(limit));
}

void IKDiskCache::State::trimToCount(std::uint64_t limit) {
  if (!kv || limit > kInt32MaxMinusOne) return;
  (void)kv->removeItemsToFitCount(static_cast<std::int32_t>(limit));  // as above
}

void IKDiskCache::State::trimToAge(double age) {
  if (!kv) return;
  // An age of zero or less means that nothing is young enough to keep.
  if (age <= 0) {
    (void)kv->removeAllItems();  // as above
    return;
  }
  auto timestamp = static_cast<double>(std::time(nullptr));
  // An age reaching back to 1970 or beyond, such as the default maximum, leaves nothing to remove.
  if (timestamp <= age) return;
  // Turns the age into a cutoff time: at 1000000 seconds with an age of 3600, items earlier than
  // 996400 go.
  double age32 = timestamp - age;
  if (age32 >= static_cast<double>(kInt32MaxMinusOne) + 1) return;
  (void)kv->removeItemsEarlierThanTime(static_cast<std::int32_t>(age32));  // as above
}

// Converts a free-space target into a cost limit. With a target of 100, 60 free and 50 stored, 40
// more are needed, so the cache is trimmed to 10. With only 30 stored the result would be -10,
// which becomes 0. A target of 0 turns the check off.
void IKDiskCache::State::trimToFreeDiskSpace(std::uint64_t target, const std::string& path) {
  if (target == 0 || !kv) return;
  std::int64_t total = kv->getItemsSize();
  if (total <= 0) return;
  auto& files = ns::FileManager::defaultManager();
  // The home directory may not exist yet (no device set up); the cache's own folder is on
  // the file system that trimming frees space on anyway.
  auto fsAttributes = files.attributesOfFileSystemForPath(ns::homeDirectory());
  if (!fsAttributes) fsAttributes = files.attributesOfFileSystemForPath(path);
  if (!fsAttributes) return;
  // Floating point lets the differences below go negative; in unsigned arithmetic they would wrap
  // to huge values.
  auto freeBytes = static_cast<long double>(fsAttributes->freeSize);
  long double need = static_cast<long double>(target) - freeBytes;
  if (need <= 0) return;
  long double cost = static_cast<long double>(total) - need;
  trimToCost(cost < 0 ? 0 : static_cast<std::uint64_t>(cost));
}

std::optional<std::string> IKDiskCache::filenameForKey(const std::string& key) const {
  // The owner's closure may decline a key by returning none; the MD5 name is then used.
  if (auto block = customFileNameBlock()) {
    if (auto name = block(key)) return name;
  }
  return sec::md5Hex(key);
}

bool IKDiskCache::containsObjectForKey(const std::string& key) {
  dispatch::MutexLock lock(s_->lock);
  return s_->kv && s_->kv->itemExistsForKey(key);
}

ns::Value IKDiskCache::objectForKey(const std::string& key) {
  std::optional<IKKVStorageItem> item;
  {
    // The lock covers only the fetch. Decoding, which may run the owner's closure, happens after
    // it is released, so other threads can use the storage meanwhile.
    dispatch::MutexLock lock(s_->lock);
    if (s_->kv) item = s_->kv->getItemForKey(key);
  }
  if (!item || !item->value) return ns::Value();
  ns::Value object;
  if (auto block = customUnarchiveBlock()) {
    object = block(*item->value);
  } else {
    auto classes = plainClasses();
    auto extra = allowedClasses();
    classes.insert(classes.end(), extra.begin(), extra.end());
    // Bytes that do not decode, for instance because of a class outside the list, count as a miss;
    // the stored item is left in place.
    try {
      if (auto v = ns::KeyedUnarchiver::unarchivedObject(*item->value, classes)) object = std::move(*v);
    } catch (const std::exception&) {
      object = ns::Value();
    }
  }
  // The decoded object is a new one, so the stored extended data has to be attached to it again
  // for getExtendedDataFromObject to find it.
  if (!object.isNull() && item->extendedData) setExtendedData(item->extendedData, object);
  return object;
}

void IKDiskCache::setObject(const ns::Value& object, const std::string& key) {
  if (key.empty()) return;
  if (object.isNull()) {
    // Called with no lock held, as removeObjectForKey takes the storage lock itself.
    removeObjectForKey(key);
    return;
  }
  auto extendedData = getExtendedDataFromObject(object);
  std::optional<ns::Data> value;
  if (auto block = customArchiveBlock()) {
    value = block(object);
  } else {
    try {
      value = ns::KeyedArchiver::archivedData(object);
    } catch (const std::exception&) {
      return;
    }
  }
  // With no bytes to save the call ends before the storage is touched, so whatever the key held
  // before stays.
  if (!value) return;
  std::optional<std::string> filename;
  // The limit itself still counts as inline: at 20480, a value of 20480 bytes gets no file name
  // and one of 20481 does. The SQLite type never gets one.
  if (typeForThreshold(inlineThreshold_) != IKKVStorageTypeSQLite && value->length() > inlineThreshold_)
    filename = filenameForKey(key);
  dispatch::MutexLock lock(s_->lock);
  // The cache's calls answer nothing: a store that fails (the storage logs why) leaves the key
  // missing, as a later read then says.
  if (s_->kv) (void)s_->kv->saveItemWithKey(key, *value, filename, extendedData);
}

void IKDiskCache::removeObjectForKey(const std::string& key) {
  if (key.empty()) return;
  dispatch::MutexLock lock(s_->lock);
  if (s_->kv) (void)s_->kv->removeItemForKey(key);  // answers nothing, as setObject
}

void IKDiskCache::removeAllObjects() {
  dispatch::MutexLock lock(s_->lock);
  if (s_->kv) (void)s_->kv->removeAllItems();  // answers nothing, as setObject
}

std::int64_t IKDiskCache::totalCount() {
  dispatch::MutexLock lock(s_->lock);
  return s_->kv ? s_->kv->getItemsCount() : 0;
}

std::int64_t IKDiskCache::totalCost() {
  dispatch::MutexLock lock(s_->lock);
  return s_->kv ? s_->kv->getItemsSize() : 0;
}

// The public trims take the lock and then call the State versions, which expect it to be held;
// that split lets trimInBackground run several under one lock.
void IKDiskCache::trimToCount(std::uint64_t count) {
  dispatch::MutexLock lock(s_->lock);
  s_->trimToCount(count);
}

void IKDiskCache::trimToCost(std::uint64_t cost) {
  dispatch::MutexLock lock(s_->lock);
  s_->trimToCost(cost);
}

void IKDiskCache::trimToAge(double age) {
  dispatch::MutexLock lock(s_->lock);
  s_->trimToAge(age);
}

// ---- closure variants ---------------------------------------------------------------

void IKDiskCache::containsObjectForKey(const std::string& key, std::function<void(const std::string&, bool)> block) {
  if (!block) return;
  std::weak_ptr<IKDiskCache> weak = weak_from_this();
  // The queue is concurrent, so calls queued one after another may finish in another order. Work
  // that depends on a call's result belongs in its block.
  s_->queue.async([weak, key, block] {
    auto self = weak.lock();
    // The block is called even when the cache has gone, so a caller waiting for an answer gets
    // one.
    block(key, self ? self->containsObjectForKey(key) : false);
  });
}

void IKDiskCache::objectForKey(const std::string& key,
                               std::function<void(const std::string&, const ns::Value&)> block) {
  if (!block) return;
  std::weak_ptr<IKDiskCache> weak = weak_from_this();
  s_->queue.async([weak, key, block] {
    auto self = weak.lock();
    block(key, self ? self->objectForKey(key) : ns::Value());
  });
}

void IKDiskCache::setObject(const ns::Value& object, const std::string& key, std::function<void()> block) {
  std::weak_ptr<IKDiskCache> weak = weak_from_this();
  s_->queue.async([weak, object, key, block] {
    if (auto self = weak.lock()) self->setObject(object, key);
    // Runs whether or not the store happened; it signals completion, not success.
    if (block) block();
  });
}

void IKDiskCache::removeObjectForKey(const std::string& key, std::function<void(const std::string&)> block) {
  std::weak_ptr<IKDiskCache> weak = weak_from_this();
  s_->queue.async([weak, key, block] {
    if (auto self = weak.lock()) self->removeObjectForKey(key);
    if (block) block(key);
  });
}

void IKDiskCache::removeAllObjects(std::function<void()> block) {
  std::weak_ptr<IKDiskCache> weak = weak_from_this();
  s_->queue.async([weak, block] {
    if (auto self = weak.lock()) self->removeAllObjects();
    if (block) block();
  });
}

void IKDiskCache::removeAllObjects(std::function<void(std::int32_t, std::int32_t)> progress,
                                   std::function<void(bool)> end) {
  // Held strongly, unlike in the other closure variants: the cache stays alive until the removal
  // has run and reported its end.
  auto self = shared_from_this();
  s_->queue.async([self, progress, end] {
    dispatch::MutexLock lock(self->s_->lock);
    if (!self->s_->kv) {
      // With the storage closed, the end closure is told of an error and progress is not called.
      if (end) end(true);
      return;
    }
    self->s_->kv->removeAllItemsWithProgressBlock(progress, end);
  });
}

void IKDiskCache::totalCount(std::function<void(std::int64_t)> block) {
  if (!block) return;
  std::weak_ptr<IKDiskCache> weak = weak_from_this();
  s_->queue.async([weak, block] {
    auto self = weak.lock();
    block(self ? self->totalCount() : 0);
  });
}

void IKDiskCache::totalCost(std::function<void(std::int64_t)> block) {
  if (!block) return;
  std::weak_ptr<IKDiskCache> weak = weak_from_this();
  s_->queue.async([weak, block] {
    auto self = weak.lock();
    block(self ? self->totalCost() : 0);
  });
}

void IKDiskCache::trimToCount(std::uint64_t count, std::function<void()> block) {
  std::weak_ptr<IKDiskCache> weak = weak_from_this();
  s_->queue.async([weak, count, block] {
    if (auto self = weak.lock()) self->trimToCount(count);
    if (block) block();
  });
}

void IKDiskCache::trimToCost(std::uint64_t cost, std::function<void()> block) {
  std::weak_ptr<IKDiskCache> weak = weak_from_this();
  s_->queue.async([weak, cost, block] {
    if (auto self = weak.lock()) self->trimToCost(cost);
    if (block) block();
  });
}

void IKDiskCache::trimToAge(double age, std::function<void()> block) {
  std::weak_ptr<IKDiskCache> weak = weak_from_this();
  s_->queue.async([weak, age, block] {
    if (auto self = weak.lock()) self->trimToAge(age);
    if (block) block();
  });
}

// ---- properties ---------------------------------------------------------------------

std::string IKDiskCache::description() const {
  // Read once, so the test and the formatting see the same name even if another thread changes it.
  auto n = name();
  if (n) return ns::format("<%@: %p> (%@:%@)", std::string("IKDiskCache"), static_cast<const void*>(this), *n, path_);
  return ns::format("<%@: %p> (%@)", std::string("IKDiskCache"), static_cast<const void*>(this), path_);
}

// Generates a getter that returns a copy and a setter, both under propertyMutex. Since callers get
// a copy, a closure runs without that lock and may use these accessors itself, and replacing it
// does not disturb a call in progress.
#define IK_PROPERTY(Type, getter, setter, field) \
  Type IKDiskCache::getter() const {             \
    dispatch::MutexLock lock(s_->propertyMutex); \
    return s_->field;                            \
  }                                              \
  void IKDiskCache::setter(Type value) {         \
    dispatch::MutexLock lock(s_->propertyMutex); \
    s_->field = std::move(value);                \
  }

IK_PROPERTY(std::optional<std::string>, name, setName, name)
IK_PROPERTY(IKDiskCache::ArchiveBlock, customArchiveBlock, setCustomArchiveBlock, archive)
IK_PROPERTY(IKDiskCache::UnarchiveBlock, customUnarchiveBlock, setCustomUnarchiveBlock, unarchive)
IK_PROPERTY(IKDiskCache::FileNameBlock, customFileNameBlock, setCustomFileNameBlock, fileName)
IK_PROPERTY(std::vector<std::string>, allowedClasses, setAllowedClasses, allowedClasses)

#undef IK_PROPERTY

bool IKDiskCache::errorLogsEnabled() const {
  dispatch::MutexLock lock(s_->lock);
  // Reports true once the storage is closed. This setting lives in the storage, so both accessors
  // take the storage lock and can wait for a running storage call.
  return s_->kv ? s_->kv->errorLogsEnabled() : true;
}

void IKDiskCache::setErrorLogsEnabled(bool enabled) {
  dispatch::MutexLock lock(s_->lock);
  if (s_->kv) s_->kv->setErrorLogsEnabled(enabled);
}

std::optional<ns::Data> IKDiskCache::getExtendedDataFromObject(const ns::Value& object) {
  // A value without an object has no address to serve as a key, so it carries no extended data.
  auto obj = object.getObject();
  if (!obj) return std::nullopt;
  auto& a = attachments();
  dispatch::MutexLock lock(a.mutex);
  auto it = a.map.find(obj.get());
  if (it == a.map.end()) return std::nullopt;
  // The address matches, but the entry may belong to an object that has died and whose memory was
  // reused. Such an entry is dropped instead of giving its bytes to the new object.
  if (it->second.first.lock() != obj) {
    a.map.erase(it);
    return std::nullopt;
  }
  return it->second.second;
}

void IKDiskCache::setExtendedData(const std::optional<ns::Data>& extendedData, const ns::Value& object) {
  auto obj = object.getObject();
  if (!obj) return;
  auto& a = attachments();
  dispatch::MutexLock lock(a.mutex);
  // Drop attachments of objects that have died so the table does not grow without bound.
  if (a.map.size() >= a.nextPrune) {
    for (auto it = a.map.begin(); it != a.map.end();) it = it->second.first.expired() ? a.map.erase(it) : std::next(it);
    // Sweeping again only at twice the surviving size keeps the cost per insertion low: 800
    // survivors put the next sweep at 1600 entries, while 100 put it at the minimum of 1024.
    a.nextPrune = std::max<std::size_t>(1024, 2 * a.map.size());
  }
  if (!extendedData) {
    a.map.erase(obj.get());
    return;
  }
  // Stores a weak reference, so the table does not keep the object alive, and overwrites any entry
  // left at this address by a dead object.
  a.map[obj.get()] = {obj, *extendedData};
}
