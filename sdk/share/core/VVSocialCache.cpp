/*
 * Keeps each entry's bytes in a file of its own and the expiry times in an in-memory index that is
 * saved as a property list. A store or removal updates the index and the pending table under
 * mutex_ and queues the file work on a serial disk queue, and reads look at the pending table
 * before the file. Stores delay the index save so that a burst costs one write, while removals
 * save at once. An instance has to come from open(), because the queued work holds weak references
 * to it and load() must first bring index and folder into agreement.
 */
#include "share/core/VVSocialCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "common/VVSocialUtils.h"
#include "dispatch/Mutex.h"
#include "ns/ConsoleLog.h"
#include "ns/Date.h"
#include "ns/FileManager.h"
#include "ns/PathUtils.h"
#include "ns/PropertyList.h"
#include "ns/StringUtils.h"

namespace {

// Longer names are cut and end in "~" and the key's MD5 ("~" is escaped everywhere else).
constexpr std::size_t kMaxFileName = 200;
// Shorter than kMaxFileName, to leave room for the "~" and the digest that follow the kept part.
constexpr std::size_t kKeptPrefix = 150;

double now() { return ns::Date::now().timeIntervalSince1970(); }

// Entries hold account tokens: a new entry file is readable by this user only (the atomic
// write keeps the permissions of the file it replaces).
void createPrivateFile(const std::string& path) {
  // O_EXCL makes the open fail when the file exists, so the earlier bytes stay readable until the
  // atomic write replaces them. Only the creation matters here, hence the immediate close.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// The index is a property list: its keys must be UTF-8 text.
bool acceptedKey(const std::string& key) { return key != VVSocialCache::kIndexName && ns::isValidUTF8(key); }

// Letters, digits, "-", "_" and any "." but a leading one stay as they are; other bytes become "%"
// and two hex digits. "../x" gives "%2E.%2Fx", which has no separator and cannot name a parent
// folder. The result must stay the same between runs, because load() recomputes it to decide which
// files to keep.
std::string fileNameForKey(const std::string& key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  name.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || (c == '.' && i > 0);
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  // A lone "%" cannot clash with another key, since an escape always has two digits after it.
  if (name.empty()) name = "%";
  if (name.size() > kMaxFileName) {
    // The cut moves back until it no longer splits an escape. With a "%" at position 148, the
    // first 150 characters would end in "%" and one digit, so cut drops to 149 and then to 148.
    std::size_t cut = kKeptPrefix;
    while (cut > 0 && (name[cut - 1] == '%' || (cut > 1 && name[cut - 2] == '%'))) --cut;
    name = name.substr(0, cut) + "~" + VVSocialUtils::md5Value(key);
  }
  return name;
}

dispatch::Mutex& currentCacheMutex() {
  static auto* mutex = new dispatch::Mutex;
  return *mutex;
}

std::shared_ptr<VVSocialCache>& currentCacheSlot() REQUIRES(currentCacheMutex()) {
  static auto* slot = new std::shared_ptr<VVSocialCache>;
  return *slot;
}

}  // namespace

std::shared_ptr<VVSocialCache> VVSocialCache::currentCache() {
  dispatch::MutexLock lock(currentCacheMutex());
  // The lock is held while the cache is opened, so threads that ask at the same time wait and get
  // the same instance instead of two caches sweeping one folder.
  auto& slot = currentCacheSlot();
  if (!slot) {
    const std::string caches = ns::searchPathForDirectory(ns::SearchPathDirectory::Caches);
    const std::string process =
        program_invocation_short_name && *program_invocation_short_name ? program_invocation_short_name : "process";
    slot = open(ns::path::appendingPathComponent(ns::path::appendingPathComponent(caches, process), "VVCache"));
  }
  return slot;
}

void VVSocialCache::setCurrentCache(std::shared_ptr<VVSocialCache> cache) {
  // Declared outside the locked scope so that the old cache is released after the mutex. If this
  // was the last reference, its destructor waits for disk work and may write the index, which must
  // not hold up currentCache().
  std::shared_ptr<VVSocialCache> previous;
  {
    dispatch::MutexLock lock(currentCacheMutex());
    previous = std::exchange(currentCacheSlot(), std::move(cache));
  }
}

std::shared_ptr<VVSocialCache> VVSocialCache::open(const std::string& directory, double defaultTimeoutInterval) {
  std::shared_ptr<VVSocialCache> cache(new VVSocialCache(directory, defaultTimeoutInterval));
  cache->load();
  return cache;
}

VVSocialCache::VVSocialCache(std::string directory, double defaultTimeoutInterval)
    : directory_(std::move(directory)),
      diskQueue_(dispatch::Queue::serial("VVSocialCache.disk")),
      defaultTimeoutInterval_(defaultTimeoutInterval) {}

VVSocialCache::~VVSocialCache() {
  // A disk task holds a strong reference while it updates pending_, so the last release can happen
  // on the disk queue itself. A sync from there would wait for itself for ever.
  if (!diskQueue_.isCurrent()) diskQueue_.sync([] {});
  bool pendingSave = false;
  {
    dispatch::MutexLock lock(mutex_);
    pendingSave = saveScheduled_;
  }
  // The delayed save holds only a weak reference and does nothing once the object is gone, so an
  // index change still waiting is written here.
  if (pendingSave) saveCacheDictionary();
}

void VVSocialCache::load() {
  const auto& files = ns::FileManager::defaultManager();
  // Without the folder nothing is read and every store fails: a cache that misses.
  (void)files.createDirectoryAtPath(directory_, true);
  std::map<std::string, double> index;
  if (const auto bytes = files.contentsAtPath(ns::path::appendingPathComponent(directory_, kIndexName))) {
    if (const auto plist = ns::PropertyList::read(*bytes)) {
      if (const ns::Dictionary* entries = plist->getDictionary()) {
        for (const auto& [key, expiry] : *entries) {
          // Values that are not dates are passed over, so their files count as unlisted and are
          // removed below.
          if (const ns::Date* date = expiry.getDate(); date && key != kIndexName)
            index[key] = date->timeIntervalSince1970();
        }
      }
    }
  }
  // Expired entries and files the index does not list (a store whose index write never
  // happened, an interrupted atomic write) go; the index keeps only live entries.
  const double current = now();
  // The index file is in the set from the start, or the sweep below would delete it.
  std::set<std::string> live{kIndexName};
  bool changed = false;
  for (auto it = index.begin(); it != index.end();) {
    if (it->second > current) {
      live.insert(fileNameForKey(it->first));
      ++it;
    } else {
      it = index.erase(it);
      changed = true;
    }
  }
  if (const auto names = files.contentsOfDirectoryAtPath(directory_)) {
    for (const auto& name : *names) {
      // One that cannot be removed is unlisted and tried again at the next start.
      if (!live.count(name)) (void)files.removeItemAtPath(ns::path::appendingPathComponent(directory_, name));
    }
  }
  {
    dispatch::MutexLock lock(mutex_);
    index_ = std::move(index);
  }
  if (changed) saveCacheDictionary();
}

std::string VVSocialCache::pathForKey(const std::string& key) const {
  return ns::path::appendingPathComponent(directory_, fileNameForKey(key));
}

bool VVSocialCache::hasCacheForKey(const std::string& key) {
  {
    dispatch::MutexLock lock(mutex_);
    const auto it = index_.find(key);
    // The comparison is strict: an entry stored with a timeout of 0 is already expired.
    if (it == index_.end() || !(it->second > now())) return false;
    // A pending operation decides before the file does, because the file may still hold the older
    // state: queued bytes count as present, a queued deletion as absent.
    if (const auto p = pending_.find(key); p != pending_.end()) return p->second.second.data != nullptr;
  }
  return ns::FileManager::defaultManager().fileExistsAtPath(pathForKey(key));
}

std::optional<ns::Data> VVSocialCache::readEntry(const std::string& key) {
  {
    dispatch::MutexLock lock(mutex_);
    if (const auto p = pending_.find(key); p != pending_.end()) {
      if (!p->second.second.data) return std::nullopt;
      return *p->second.second.data;
    }
  }
  // The file is read without the lock so that slow disk access does not block other threads. If
  // the entry disappears between the check in dataForKey and this read, the result is a miss.
  return ns::FileManager::defaultManager().contentsAtPath(pathForKey(key));
}

std::optional<ns::Data> VVSocialCache::dataForKey(const std::string& key) {
  if (!hasCacheForKey(key)) return std::nullopt;
  return readEntry(key);
}

void VVSocialCache::setData(const ns::Data& data, const std::string& key) {
  setData(data, key, defaultTimeoutInterval());
}

void VVSocialCache::setData(const ns::Data& data, const std::string& key, double timeoutInterval) {
  if (!acceptedKey(key)) return;
  {
    dispatch::MutexLock lock(mutex_);
    storeLocked(key, std::make_shared<const ns::Data>(data), timeoutInterval);
  }
  // Called after the locked scope because saveAfterDelay takes mutex_ itself.
  saveAfterDelay();
}

// Each operation gets a higher ticket, and a finished task clears the pending entry only if the
// ticket is still its own. If a key is stored with ticket 1 and again with 2, the end of the first
// write finds 2 and leaves the newer bytes readable. Queuing under mutex_ keeps the disk order
// equal to the ticket order, so the last operation also wins on disk.
void VVSocialCache::storeLocked(const std::string& key, std::shared_ptr<const ns::Data> data, double timeoutInterval) {
  const std::uint64_t ticket = ++nextTicket_;
  pending_[key] = {ticket, Pending{data}};
  index_[key] = now() + timeoutInterval;
  diskQueue_.async([weak = weak_from_this(), path = pathForKey(key), key, data, ticket] {
    createPrivateFile(path);
    // An older version must not answer for the entry that failed to be written: a miss.
    if (!ns::writeFileAtomically(path, *data)) (void)ns::FileManager::defaultManager().removeItemAtPath(path);
    if (const auto self = weak.lock()) {
      dispatch::MutexLock lock(self->mutex_);
      if (const auto p = self->pending_.find(key); p != self->pending_.end() && p->second.first == ticket)
        self->pending_.erase(p);
    }
  });
}

void VVSocialCache::removeItemLocked(const std::string& key) {
  const std::uint64_t ticket = ++nextTicket_;
  // Null data marks a deletion, so reads miss at once although the file is still there until the
  // queue reaches it.
  pending_[key] = {ticket, Pending{}};
  index_.erase(key);
  diskQueue_.async([weak = weak_from_this(), path = pathForKey(key), key, ticket] {
    // The index no longer lists it: one that stays is swept at the next start.
    (void)ns::FileManager::defaultManager().removeItemAtPath(path);
    if (const auto self = weak.lock()) {
      dispatch::MutexLock lock(self->mutex_);
      if (const auto p = self->pending_.find(key); p != self->pending_.end() && p->second.first == ticket)
        self->pending_.erase(p);
    }
  });
}

ui::ImagePtr VVSocialCache::imageForKey(const std::string& key) {
  // A queued deletion still answers null here, as readEntry looks at the pending table first.
  const auto bytes = readEntry(key);
  return bytes ? ui::Image::imageWithData(*bytes) : nullptr;
}

void VVSocialCache::setImage(const ui::ImagePtr& image, const std::string& key) {
  setImage(image, key, defaultTimeoutInterval());
}

void VVSocialCache::setImage(const ui::ImagePtr& image, const std::string& key, double timeoutInterval) {
  // An image that cannot be encoded as PNG stores nothing and leaves the key's earlier entry in
  // place.
  if (const auto png = ui::imagePNGRepresentation(image)) setData(*png, key, timeoutInterval);
}

ns::Value VVSocialCache::plistForKey(const std::string& key) {
  const auto bytes = dataForKey(key);
  if (!bytes) return {};
  return ns::PropertyList::read(*bytes).value_or(ns::Value());
}

void VVSocialCache::setPlist(const ns::Value& plist, const std::string& key) {
  setPlist(plist, key, defaultTimeoutInterval());
}

void VVSocialCache::setPlist(const ns::Value& plist, const std::string& key, double timeoutInterval) {
  // A value that cannot be written as a property list changes nothing; the earlier entry stays.
  if (const auto bytes = ns::PropertyList::write(plist, ns::PropertyList::BinaryFormat_v1_0))
    setData(*bytes, key, timeoutInterval);
}

void VVSocialCache::copyFilePath(const std::string& path, const std::string& key) {
  copyFilePath(path, key, defaultTimeoutInterval());
}

void VVSocialCache::copyFilePath(const std::string& path, const std::string& key, double timeoutInterval) {
  if (!acceptedKey(key)) return;
  // Behind any queued write or deletion of the same entry.
  flushDiskOperations();
  // The copy takes the place of the entry's earlier file; with no copy there is no entry.
  const auto& files = ns::FileManager::defaultManager();
  const std::string target = pathForKey(key);
  (void)files.removeItemAtPath(target);  // absent is fine; one that stays fails the copy
  // The copy runs on the calling thread and not on the disk queue, so a large file blocks the
  // caller until it is done.
  const bool copied = files.copyItemAtPath(path, target);
  {
    dispatch::MutexLock lock(mutex_);
    if (copied)
      index_[key] = now() + timeoutInterval;
    else
      index_.erase(key);
  }
  saveAfterDelay();
}

void VVSocialCache::removeCacheForKey(const std::string& key) {
  // This key's entry path is the index file itself, so removing it would delete the index.
  if (key == kIndexName) return;
  {
    dispatch::MutexLock lock(mutex_);
    removeItemLocked(key);
  }
  saveCacheDictionary();
}

void VVSocialCache::clearCache() {
  {
    dispatch::MutexLock lock(mutex_);
    // The keys are collected first because removeItemLocked erases from index_, which would
    // invalidate the iterator of a loop over it.
    std::vector<std::string> keys;
    for (const auto& entry : index_) keys.push_back(entry.first);
    for (const auto& key : keys) removeItemLocked(key);
  }
  saveCacheDictionary();
}

double VVSocialCache::defaultTimeoutInterval() const {
  dispatch::MutexLock lock(mutex_);
  return defaultTimeoutInterval_;
}

void VVSocialCache::setDefaultTimeoutInterval(double seconds) {
  dispatch::MutexLock lock(mutex_);
  defaultTimeoutInterval_ = seconds;
}

// The queue is serial, so an empty block run with sync returns only after everything queued before
// it. On the queue itself the wait is skipped, as it would never end.
void VVSocialCache::flushDiskOperations() {
  if (!diskQueue_.isCurrent()) diskQueue_.sync([] {});
}

void VVSocialCache::saveCacheDictionaryNow() {
  bool pendingSave = false;
  {
    dispatch::MutexLock lock(mutex_);
    pendingSave = saveScheduled_;
  }
  // This clears saveScheduled_, so the delayed save finds nothing to do when its turn comes.
  if (pendingSave) saveCacheDictionary();
}

void VVSocialCache::saveAfterDelay() {
  std::uint64_t generation = 0;
  {
    dispatch::MutexLock lock(mutex_);
    // Three stores at 0, 0.1 and 0.2 s take generations 1, 2 and 3. The turns at 0.3 and 0.4 s see
    // generation 3 and return, and the one at 0.5 s writes the index once.
    generation = ++saveGeneration_;
    saveScheduled_ = true;
  }
  // A later store moves the write on; only the last one's turn writes.
  dispatch::Queue::main().after(kIndexSaveDelay, [weak = weak_from_this(), generation] {
    const auto self = weak.lock();
    if (!self) return;
    {
      dispatch::MutexLock lock(self->mutex_);
      if (generation != self->saveGeneration_ || !self->saveScheduled_) return;
    }
    self->saveCacheDictionary();
  });
}

void VVSocialCache::saveCacheDictionary() {
  // Taken before mutex_ and held through the file write, so a later snapshot cannot be overwritten
  // by an earlier one. mutex_ is held only for the copy, which lets stores and reads go on during
  // the write; callers must not hold it.
  dispatch::MutexLock saving(saveMutex_);
  ns::Dictionary entries;
  {
    dispatch::MutexLock lock(mutex_);
    // Cleared under the same lock as the snapshot: a store that comes later sets it again and gets
    // a write of its own.
    saveScheduled_ = false;
    for (const auto& [key, expiry] : index_) entries.set(key, ns::Date::fromTimeIntervalSince1970(expiry));
  }
  // An index that fails to be written leaves the older one, and the next start sweeps the
  // files it does not list: entries are lost, never answered wrongly.
  if (const auto bytes = ns::PropertyList::write(ns::Value(std::move(entries)), ns::PropertyList::BinaryFormat_v1_0))
    (void)ns::writeFileAtomically(ns::path::appendingPathComponent(directory_, kIndexName), *bytes);
  dispatch::MutexLock lock(mutex_);
  // Counts completed saves, including those whose file write failed.
  ++indexWrites_;
}

std::uint64_t VVSocialCache::indexWriteCount() const {
  dispatch::MutexLock lock(mutex_);
  return indexWrites_;
}
