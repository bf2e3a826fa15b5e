/*
 * Keeps replies to URL loads in memory and, when a folder is given, in one file per URL. A store
 * goes into memory at once and waits as a pending entry until a flush on the serial disk queue
 * writes it. A lookup tries memory, then pending stores, then the folder, and puts what it reads
 * from a file back into memory. One mutex guards the books of both parts; flushes encode and write
 * without holding it. The rules at the end decide, from header fields alone, whether a reply may
 * be stored and whether a stored one is still fresh.
 */
#include "ns/url/URLCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <unordered_map>
#include <vector>

#include "dispatch/Check.h"
#include "dispatch/Queue.h"
#include "ns/FileManager.h"
#include "ns/PropertyList.h"
#include "ns/url/HTTPCookie.h"
#include "ns/url/URLCacheEntry.h"

namespace ns {

namespace {

constexpr std::size_t kEntryOverhead = 512;  // head and bookkeeping, counted per entry
// Bounds what a lookup reads into memory while it holds the mutex. A longer file counts as
// unreadable and is removed.
constexpr std::size_t kMaxFileBytes = 64u << 20;
// Counted from the first store of a batch: stores at 0, 0.1 and 0.2 s all go out at 0.25 s.
constexpr double kWriteDelay = 0.25;  // seconds a store waits for others to write with

// The argument of a directive of a Cache-Control (or Pragma) value (field: null when the
// field is absent), quotes removed; the last one when the directive is repeated; nullopt
// when absent. Read in place: every load asks this of its reply.
std::optional<std::string_view> directive(const std::string* field, std::string_view name) {
  // In "max-age=60, no-cache", asking for max-age gives "60" and asking for no-cache gives an
  // empty view, not nullopt; callers that only want presence test has_value. The view points into
  // the field and must not outlive it.
  std::optional<std::string_view> found;
  if (!field) return found;
  std::string_view rest = *field;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = trimHTTPWhitespace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (!equalsIgnoringASCIICase(item.substr(0, eq), name)) continue;
    std::string_view arg = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') arg = arg.substr(1, arg.size() - 2);
    found = arg;
  }
  return found;
}

// Takes a whole decimal number only: "60" gives 60, while "", "60s" and "-1" give nullopt. A
// number too big for long long is clamped by strtoll and so stays a very long time.
std::optional<double> seconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (!end || *end != '\0' || n < 0) return std::nullopt;
  return static_cast<double>(n);
}

// A view into the request's URL.
std::string_view keyFor(const URLRequest& request) {
  // The fragment is cut off because it is not sent to the server: "/a#x" and "/a#y" share one
  // entry. An empty key means there is no URL, and lookups and stores then do nothing.
  if (!request.url()) return {};
  const std::string_view url = request.url()->absoluteString();
  return url.substr(0, url.find('#'));
}

// Keys are looked up by view: a lookup or a store again makes no copy of the key. Every
// load hashes its key twice (the look-up, the store): eight bytes at a time.
struct KeyHash {
  using is_transparent = void;
  // The length goes into the seed, so a short key and the same key with zero bytes after it start
  // from different values. The result serves only the maps in memory; file names come from
  // fileNameFor, which must stay the same between runs.
  std::size_t operator()(std::string_view key) const noexcept {
    constexpr std::uint64_t k = 0xff51afd7ed558ccdULL;
    const char* p = key.data();
    const std::size_t n = key.size();
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
    auto mix = [&](std::uint64_t w) {
      h = (h ^ w) * k;
      h ^= h >> 32;
    };
    if (n >= 8) {
      std::uint64_t w;
      // Stops before the last full word, which is read from the end instead. For 20 bytes it reads
      // at 0 and 8, then the last word at 12; for exactly 8 the loop does not run and the one word
      // is read at 0.
      for (std::size_t i = 0; i + 8 < n; i += 8) {
        std::memcpy(&w, p + i, sizeof w);
        mix(w);
      }
      std::memcpy(&w, p + n - 8, sizeof w);  // the last word may overlap the one before
      mix(w);
    } else {
      std::uint64_t w = 0;
      // Fewer than 8 bytes are packed one at a time, since copying a whole word would read past
      // the end of the key.
      for (std::size_t i = 0; i < n; ++i) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
      mix(w);
    }
    h *= 0xc4ceb9fe1a85ec53ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};
// The transparent equal_to goes with is_transparent in KeyHash; without both, find would not take
// a string_view.
template <class T>
using KeyMap = std::unordered_map<std::string, T, KeyHash, std::equal_to<>>;

// The name is 16 hex digits of a hash of the key plus ".entry", 22 characters, the length scanDisk
// checks for. Changing the hash leaves files of earlier runs where no lookup finds them. Two keys
// can share a name, which is why the key is also written inside the file.
std::string fileNameFor(std::string_view key) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  static const char* digits = "0123456789abcdef";
  std::string name(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) name[static_cast<std::size_t>(i)] = digits[h & 15];
  return name + ".entry";
}

std::size_t costOf(const CachedURLResponse& cached) { return cached.data().size() + kEntryOverhead; }

}  // namespace

// ---- the file form ----

namespace urlcache {

// The form decodeEntry reads back; the two must change together. The "status" key is present only
// for HTTP replies and tells the reader which kind of response to build.
std::optional<Data> encodeEntry(const Entry& entry) {
  const auto& response = entry.cached->response();
  if (!response) return std::nullopt;
  Dictionary d;
  d.set("key", entry.key);
  d.set("url", response->url().absoluteString());
  d.set("stored", entry.storedAt.timeIntervalSinceReferenceDate());
  d.set("policy", static_cast<std::int64_t>(entry.cached->storagePolicy()));
  d.set("data", entry.cached->data());
  if (const auto* http = dynamic_cast<const HTTPURLResponse*>(response.get())) {
    d.set("status", static_cast<std::int64_t>(http->statusCode()));
    d.set("version", http->HTTPVersion());
    d.set("headers", http->allHeaderFields().toValue());
  } else {
    if (response->MIMEType()) d.set("mime", *response->MIMEType());
    d.set("length", response->expectedContentLength());
    if (response->textEncodingName()) d.set("encoding", *response->textEncodingName());
  }
  // User info that a property list cannot hold is left out, so the reply is still written but
  // comes back from the folder without it.
  if (!entry.cached->userInfo().isNull() &&
      PropertyList::isValid(entry.cached->userInfo(), PropertyList::BinaryFormat_v1_0))
    d.set("userInfo", entry.cached->userInfo());
  return PropertyList::write(Value(std::move(d)), PropertyList::BinaryFormat_v1_0);
}

// Rebuilds an entry from a file, or gives nullopt when a required part is missing or out of range;
// the lookup then removes the file.
std::optional<Entry> decodeEntry(const Data& bytes) {
  std::optional<Value> root = PropertyList::read(bytes);
  if (!root || !root->isDictionary()) return std::nullopt;
  const Value& v = *root;
  const std::string* key = v["key"].getString();
  const std::string* urlText = v["url"].getString();
  const Data* data = v["data"].getData();
  const auto stored = v["stored"].getDouble();
  const auto policy = v["policy"].getInt();
  // The policy is cast to the enum below, so its range is checked first.
  if (!key || !urlText || !data || !stored || !policy || *policy < 0 || *policy > 2) return std::nullopt;
  std::optional<URL> url = URL::URLWithString(*urlText);
  if (!url) return std::nullopt;
  std::shared_ptr<URLResponse> response;
  if (v.contains("status")) {
    const auto status = v["status"].getInt();
    const std::string* version = v["version"].getString();
    if (!status || *status < 100 || *status > 999 || !version || !v["headers"].isDictionary()) return std::nullopt;
    response = std::make_shared<HTTPURLResponse>(*url, static_cast<long>(*status), *version,
                                                 HTTPHeaderFields::fromValue(v["headers"]));
  } else {
    std::optional<std::string> mime;
    std::optional<std::string> encoding;
    if (const std::string* m = v["mime"].getString()) mime = *m;
    if (const std::string* e = v["encoding"].getString()) encoding = *e;
    response =
        std::make_shared<URLResponse>(*url, mime, v["length"].getInt().value_or(URLResponse::UnknownLength), encoding);
  }
  Entry entry;
  entry.key = *key;
  entry.storedAt = Date::fromTimeIntervalSinceReferenceDate(*stored);
  entry.cached =
      std::make_shared<CachedURLResponse>(response, *data, v["userInfo"], static_cast<URLCacheStoragePolicy>(*policy));
  return entry;
}

}  // namespace urlcache

// ---- the cache ----

struct URLCache::Impl {
  // A store not yet in the folder: an entry to write, or (toDisk false) one whose file goes.
  struct PendingEntry {
    // Lookups answer from here when the response is not in memory, for instance because it is too
    // large for it.
    std::shared_ptr<CachedURLResponse> cached;
    Date storedAt;
    // False for a response that may be kept in memory only: the flush then removes the file an
    // earlier store of the same key left.
    bool toDisk;
    std::uint64_t order;  // written in the order stored, which is the folder's order of use
  };
  // What the cache holds of a key: its entry in memory (cached set), and its store on the
  // way to the folder. One map for both: a store finds its key once.
  struct Entry {
    std::shared_ptr<CachedURLResponse> cached;
    Date storedAt;
    std::size_t cost = 0;
    // Stays valid when other keys come and go or the list is reordered, as list iterators do.
    std::list<const std::string*>::iterator use;  // in memoryUse while cached
    std::optional<PendingEntry> pending;
  };
  using Entries = KeyMap<Entry>;
  struct DiskEntry {
    std::size_t size;
    // A value of useClock; the smallest is removed first.
    std::uint64_t lastUse;
  };

  // Disk changes run here, in order; lookups read files under the mutex.
  dispatch::Queue diskQueue = dispatch::Queue::serial("ns.urlcache.disk", dispatch::QoS::Utility);

  mutable dispatch::Mutex mutex;
  // Set under the mutex, read without it: every load reads them to bound what it keeps.
  std::atomic<std::size_t> memoryCapacity;
  std::atomic<std::size_t> diskCapacity;
  // Set in the constructor and not changed after, so it is read without the mutex.
  std::string folder;  // empty: no disk part

  // An entry leaves when it is neither in memory nor pending.
  Entries entries GUARDED_BY(mutex);
  // Points at the keys inside `entries`. The map's nodes do not move when it grows, but a key must
  // leave this list before its entry is erased.
  std::list<const std::string*> memoryUse GUARDED_BY(mutex);  // keys in memory, most recent first
  std::size_t memoryUsage GUARDED_BY(mutex) = 0;

  // Pending stores are written together a moment after the first of them, so a key stored
  // again and again costs one write per moment; every other disk operation writes them
  // first. The keys with a pending store not yet taken by a flush:
  std::vector<std::string> pendingKeys GUARDED_BY(mutex);
  bool flushScheduled GUARDED_BY(mutex) = false;
  std::uint64_t storeCount GUARDED_BY(mutex) = 0;
  bool diskScanned GUARDED_BY(mutex) = false;
  std::unordered_map<std::string, DiskEntry> disk GUARDED_BY(mutex);  // file name -> entry
  std::size_t diskUsage GUARDED_BY(mutex) = 0;
  // Counts uses rather than time, and starts again in each process; scanDisk gives the files it
  // finds the first values.
  std::uint64_t useClock GUARDED_BY(mutex) = 0;

  std::string pathOf(const std::string& file) const { return folder + "/" + file; }

  // Fills the books from the folder, once, on the first operation that needs them. Lookups do not
  // touch a file's modification time, so after a restart the order of use is the order of writing.
  void scanDisk() REQUIRES(mutex) {
    if (diskScanned || folder.empty()) return;
    // Set before the folder is opened: a missing folder is not tried again, and files written
    // later are entered by flush.
    diskScanned = true;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::pair<double, std::string>> found;
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name.size() != 22 || name.compare(16, 6, ".entry") != 0) {
        // Files a crashed writer left.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) ::unlink(pathOf(name).c_str());
        continue;
      }
      struct stat st {};
      if (::stat(pathOf(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      found.emplace_back(static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9, name);
      disk[name] = DiskEntry{static_cast<std::size_t>(st.st_size), 0};
      diskUsage += static_cast<std::size_t>(st.st_size);
    }
    ::closedir(dir);
    // Oldest first, so the loop below hands out rising use numbers: the file written longest ago
    // gets 1 and is the first to be trimmed.
    std::sort(found.begin(), found.end());
    for (const auto& [when, name] : found) disk[name].lastUse = ++useClock;
    trimDisk();
  }

  void removeFile(std::string name) REQUIRES(mutex) {  // a copy: callers pass keys of `disk`
    if (forgetFile(name)) ::unlink(pathOf(name).c_str());
  }

  // Drops a file from the books only (it is about to be replaced); whether it was there.
  bool forgetFile(const std::string& name) REQUIRES(mutex) {
    auto it = disk.find(name);
    if (it == disk.end()) return false;
    diskUsage -= it->second.size;
    disk.erase(it);
    return true;
  }

  // Removes the least recently used files until the rest fit. Each removal searches the whole map.
  // A capacity of 0 empties the folder of the entries on the books.
  void trimDisk() REQUIRES(mutex) {
    while (diskUsage > diskCapacity.load(std::memory_order_relaxed) && !disk.empty()) {
      auto oldest = disk.begin();
      for (auto it = disk.begin(); it != disk.end(); ++it)
        if (it->second.lastUse < oldest->second.lastUse) oldest = it;
      removeFile(oldest->first);
    }
  }

  // A new entry has neither a response nor a pending store, which the map must not keep. Callers
  // follow with putMemory before they release the mutex; it fills the entry or erases it.
  Entries::iterator entryFor(std::string_view key) REQUIRES(mutex) {
    auto it = entries.find(key);
    return it != entries.end() ? it : entries.emplace(std::string(key), Entry()).first;
  }

  // Takes the entry out of memory; it goes when nothing is pending for it either.
  void dropMemory(Entries::iterator it) REQUIRES(mutex) {
    // May erase the entry, so neither the iterator nor a reference into it may be used afterwards
    // unless a store is known to be pending.
    Entry& e = it->second;
    if (e.cached) {
      memoryUsage -= e.cost;
      memoryUse.erase(e.use);
      e.cached.reset();
    }
    if (!e.pending) entries.erase(it);
  }

  void dropAllMemory() REQUIRES(mutex) {
    while (!memoryUse.empty()) dropMemory(entries.find(*memoryUse.front()));
  }

  void trimMemory() REQUIRES(mutex) {
    while (memoryUsage > memoryCapacity.load(std::memory_order_relaxed) && !memoryUse.empty())
      dropMemory(entries.find(*memoryUse.back()));
  }

  // Comes last in a change of the entry: the entry may go.
  void putMemory(Entries::iterator it, const std::shared_ptr<CachedURLResponse>& cached, Date storedAt)
      REQUIRES(mutex) {
    Entry& e = it->second;
    const std::size_t cost = costOf(*cached);
    // One response may take a twentieth of the memory at most, so that a large one does not push
    // out many small ones. With 4 MiB that is 209715 bytes, overhead included. With a capacity of
    // 0 nothing is kept.
    if (cost > memoryCapacity.load(std::memory_order_relaxed) / 20) {
      // Also drops an older response held for this key; otherwise lookups would go on giving it
      // out after the newer one was refused.
      dropMemory(it);
      return;
    }
    if (e.cached) {
      // Stored again: the entry takes the new response in place and becomes the most recent.
      memoryUsage = memoryUsage - e.cost + cost;
      // Moves the list node without making a new one, so e.use still points at it.
      memoryUse.splice(memoryUse.begin(), memoryUse, e.use);
    } else {
      memoryUse.push_front(&it->first);
      e.use = memoryUse.begin();
      memoryUsage += cost;
    }
    e.cached = cached;
    e.storedAt = storedAt;
    e.cost = cost;
    trimMemory();  // lets older entries go, never this one: its cost is below a twentieth
  }

  // On the disk queue: writes the pending stores.
  void flush() {
    // Works in three steps: copies the pending stores under the mutex, encodes and writes each
    // without it, then locks again to settle the books. Runs on the serial queue only, so two
    // flushes never write the same file at once. The pending stores stay in `entries` meanwhile,
    // where lookups still find them.
    std::vector<std::pair<std::string, PendingEntry>> work;
    std::size_t capacity;
    {
      dispatch::MutexLock lock(mutex);
      flushScheduled = false;
      if (pendingKeys.empty()) return;
      work.reserve(pendingKeys.size());
      for (std::string& key : pendingKeys) {
        const auto it = entries.find(key);
        DCHECK(it != entries.end() && it->second.pending);
        work.emplace_back(std::move(key), *it->second.pending);
      }
      pendingKeys.clear();
      // Keys are queued by their first store, but a repeated store gets a later order. With A (1),
      // B (2), A again (3), the queue is A, B and the writing order B, A, which leaves A the most
      // recent.
      std::sort(work.begin(), work.end(), [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
      // Must come before the first write. A scan that ran during one would delete its .tmp file,
      // or count the finished file a second time.
      scanDisk();
      capacity = diskCapacity.load(std::memory_order_relaxed);
    }
    for (const auto& [key, entry] : work) {
      const std::string name = fileNameFor(key);
      std::optional<Data> bytes;
      if (entry.toDisk) bytes = urlcache::encodeEntry(urlcache::Entry{key, entry.cached, entry.storedAt});
      // A file may take a twentieth of the disk capacity: 1 MiB of 20 MiB. A larger entry is not
      // written, and the older file for the key goes too.
      if (bytes && bytes->size() > capacity / 20) bytes.reset();
      bool had;
      {
        dispatch::MutexLock lock(mutex);
        had = forgetFile(name);  // the rename below replaces it; it is removed if nothing does
      }
      const bool written = bytes && writeFile(name, *bytes);
      // The older file must not outlive a newer store that was refused, failed or meant for memory
      // only, or it would come back once memory lets the entry go.
      if (!written && had) ::unlink(pathOf(name).c_str());
      dispatch::MutexLock lock(mutex);
      if (auto it = entries.find(key); it != entries.end()) {
        // The pending store is still set here: only this function clears it, and an entry with one
        // is not erased.
        const PendingEntry& latest = *it->second.pending;
        // Cleared only if it is the very store just written; a newer one that came in during the
        // write must stay.
        if (latest.cached == entry.cached && latest.storedAt == entry.storedAt) {
          it->second.pending.reset();
          if (!it->second.cached) entries.erase(it);
        } else {
          // storeCachedResponse did not queue the key, as it saw a store still pending, but it did
          // schedule the flush that will take it.
          pendingKeys.push_back(key);  // stored again meanwhile: the next flush writes it
        }
      }
      if (!written) continue;
      disk[name] = DiskEntry{bytes->size(), ++useClock};
      diskUsage += bytes->size();
      trimDisk();
    }
  }

  // Replaces the file whole; the folder is made when it is missing.
  bool writeFile(const std::string& name, const Data& bytes) {
    // Written beside its target and then renamed over it: a reader sees the old file or the new
    // one, never half of one. What a crash leaves ends in .tmp and is deleted by the next scan.
    const std::string tmp = pathOf(name + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT && FileManager::defaultManager().createDirectoryAtPath(folder, true))
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.bytes() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // close comes first in the condition so that the descriptor is released after a short write
    // too. Its failure counts, since some file systems report write errors only there.
    const bool ok = ::close(fd) == 0 && off == bytes.size();
    if (!ok || ::rename(tmp.c_str(), pathOf(name).c_str()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    return true;
  }

  // Reads the file whole; an error, or more than kMaxFileBytes, gives nullopt. Only a read of 0
  // bytes, the end of the file, counts as success.
  std::optional<Data> readFile(const std::string& name) const {
    const int fd = ::open(pathOf(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<std::uint8_t> buffer;
    std::uint8_t chunk[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || buffer.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
        ::close(fd);
        if (n == 0) return Data(std::move(buffer));
        return std::nullopt;
      }
      buffer.insert(buffer.end(), chunk, chunk + n);
    }
  }
};

URLCache::URLCache(std::size_t memoryCapacity, std::size_t diskCapacity, std::optional<std::string> diskPath)
    : impl_(std::make_shared<Impl>()) {
  // Without a path or with a disk capacity of 0 the cache has no folder for its whole life;
  // raising the capacity later does not add one.
  if (diskPath && !diskPath->empty() && diskCapacity > 0) {
    std::string folder = *diskPath;
    // A relative path is placed in the user's caches directory: "ns.URLCache" becomes a folder of
    // that name there.
    if (folder.front() != '/') folder = searchPathForDirectory(SearchPathDirectory::Caches) + "/" + folder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    diskPath_ = folder;
    impl_->folder = folder;
  }
  impl_->memoryCapacity = memoryCapacity;
  impl_->diskCapacity = diskCapacity;
}

URLCache::~URLCache() {
  // What was stored is in the folder once the cache is gone.
  if (!impl_->folder.empty()) impl_->diskQueue.sync([m = impl_.get()] { m->flush(); });
}

namespace {
dispatch::Mutex sharedMutex;
// The pointer is never deleted, so no destructor runs at exit while other threads may still use
// the cache.
std::shared_ptr<URLCache>* sharedCache GUARDED_BY(sharedMutex) = nullptr;
}  // namespace

std::shared_ptr<URLCache> URLCache::sharedURLCache() {
  dispatch::MutexLock lock(sharedMutex);
  if (!sharedCache)
    sharedCache = new std::shared_ptr<URLCache>(std::make_shared<URLCache>(4u << 20, 20u << 20, "ns.URLCache"));
  return *sharedCache;
}

void URLCache::setSharedURLCache(std::shared_ptr<URLCache> cache) {
  // Ignoring null keeps sharedURLCache from ever returning null.
  if (!cache) return;
  dispatch::MutexLock lock(sharedMutex);
  if (!sharedCache)
    sharedCache = new std::shared_ptr<URLCache>(std::move(cache));
  else
    *sharedCache = std::move(cache);
}

std::shared_ptr<CachedURLResponse> URLCache::cachedResponseForRequest(const URLRequest& request) const {
  return cachedResponseForRequest(request, nullptr);
}

// A hit counts as a use in the part it came from. storedAt, when given, is written on a hit only;
// on a miss it keeps its old value.
std::shared_ptr<CachedURLResponse> URLCache::cachedResponseForRequest(const URLRequest& request, Date* storedAt) const {
  const std::string_view key = keyFor(request);
  if (key.empty()) return nullptr;
  Impl& m = *impl_;
  dispatch::MutexLock lock(m.mutex);
  if (auto it = m.entries.find(key); it != m.entries.end()) {
    const Impl::Entry& e = it->second;
    if (e.cached) {
      m.memoryUse.splice(m.memoryUse.begin(), m.memoryUse, e.use);
      if (storedAt) *storedAt = e.storedAt;
      return e.cached;
    }
    // Not in memory, so pending.
    if (!e.pending->toDisk) return nullptr;
    // The file on disk, if there is one, is older than the pending store, so the folder is not
    // asked.
    if (storedAt) *storedAt = e.pending->storedAt;
    return e.pending->cached;
  }
  if (m.folder.empty()) return nullptr;
  m.scanDisk();
  const std::string name = fileNameFor(key);
  auto it = m.disk.find(name);
  if (it == m.disk.end()) return nullptr;
  // The mutex is held while reading, so the file's place in the books cannot change and `it` stays
  // valid.
  std::optional<Data> bytes = m.readFile(name);
  std::optional<urlcache::Entry> entry;
  if (bytes) entry = urlcache::decodeEntry(*bytes);
  if (!entry || entry->key != key) {
    // Unreadable, or another URL's entry under the same name: a miss (removed if broken).
    if (!entry) m.removeFile(name);
    return nullptr;
  }
  it->second.lastUse = ++m.useClock;
  // Memory may refuse an entry that is over its twentieth; it is returned all the same and read
  // from the folder again next time.
  m.putMemory(m.entryFor(key), entry->cached, entry->storedAt);
  if (storedAt) *storedAt = entry->storedAt;
  return entry->cached;
}

// Replaces what is held for the key. Does not ask mayStore: that is up to the caller. A response
// with the NotAllowed policy is dropped and leaves an earlier one in place.
void URLCache::storeCachedResponse(const std::shared_ptr<CachedURLResponse>& response, const URLRequest& request) {
  const std::string_view key = keyFor(request);
  if (!response || !response->response() || key.empty() ||
      response->storagePolicy() == URLCacheStoragePolicy::NotAllowed)
    return;
  const Date now = Date::now();
  std::shared_ptr<Impl> m = impl_;
  const bool toDisk = response->storagePolicy() == URLCacheStoragePolicy::Allowed;
  bool schedule = false;
  {
    dispatch::MutexLock lock(m->mutex);
    const auto it = m->entryFor(key);
    if (!m->folder.empty()) {
      // When a store is already pending, its key is in pendingKeys or in the hands of a running
      // flush, which puts it back; adding it here would make it appear twice.
      if (!it->second.pending) m->pendingKeys.push_back(it->first);
      it->second.pending = Impl::PendingEntry{response, now, toDisk, ++m->storeCount};
      schedule = !m->flushScheduled;
      m->flushScheduled = true;
    }
    // Comes after the pending store is set: a response too large for memory would otherwise have
    // its entry erased before it could be written.
    m->putMemory(it, response, now);
  }
  // The block holds the Impl and not the cache, so it does not keep the cache alive, and it can
  // still run after the cache is gone.
  if (schedule) m->diskQueue.after(kWriteDelay, [m] { m->flush(); });
}

void URLCache::removeCachedResponseForRequest(const URLRequest& request) {
  const std::string key(keyFor(request));
  Impl& m = *impl_;
  {
    dispatch::MutexLock lock(m.mutex);
    if (auto it = m.entries.find(key); it != m.entries.end()) m.dropMemory(it);
  }
  if (m.folder.empty()) return;
  m.diskQueue.sync([&] {
    // The pending stores are written first; a flush that ran after the removal would bring the
    // file back. The call returns when the file is gone.
    m.flush();
    dispatch::MutexLock lock(m.mutex);
    m.scanDisk();
    m.removeFile(fileNameFor(key));
  });
}

void URLCache::removeAllCachedResponses() {
  Impl& m = *impl_;
  {
    dispatch::MutexLock lock(m.mutex);
    m.dropAllMemory();
  }
  if (m.folder.empty()) return;
  m.diskQueue.sync([&] {
    // As above, flushed first so that no store made earlier reappears in the folder.
    m.flush();
    dispatch::MutexLock lock(m.mutex);
    m.scanDisk();
    while (!m.disk.empty()) m.removeFile(m.disk.begin()->first);
  });
}

std::size_t URLCache::memoryCapacity() const { return impl_->memoryCapacity.load(std::memory_order_relaxed); }

void URLCache::setMemoryCapacity(std::size_t bytes) {
  dispatch::MutexLock lock(impl_->mutex);
  impl_->memoryCapacity = bytes;
  // Only the total is brought down. Entries already held may exceed a twentieth of the new
  // capacity and stay if the sum fits.
  impl_->trimMemory();
}

std::size_t URLCache::diskCapacity() const { return impl_->diskCapacity.load(std::memory_order_relaxed); }

void URLCache::setDiskCapacity(std::size_t bytes) {
  Impl& m = *impl_;
  {
    dispatch::MutexLock lock(m.mutex);
    // Set before the flush, which then applies the new limit to the stores it writes.
    m.diskCapacity = bytes;
  }
  if (m.folder.empty()) return;
  m.diskQueue.sync([&] {
    m.flush();
    dispatch::MutexLock lock(m.mutex);
    m.scanDisk();
    m.trimDisk();
  });
}

std::size_t URLCache::currentMemoryUsage() const {
  dispatch::MutexLock lock(impl_->mutex);
  return impl_->memoryUsage;
}

std::size_t URLCache::currentDiskUsage() const {
  // Waits for the disk queue, so the result includes stores made just before. It counts whole
  // files, not bodies alone.
  if (!impl_->folder.empty()) impl_->diskQueue.sync([m = impl_.get()] { m->flush(); });  // the stores first
  dispatch::MutexLock lock(impl_->mutex);
  impl_->scanDisk();
  return impl_->diskUsage;
}

// ---- the rules ----

bool URLCache::mayStore(const URLRequest& request, const HTTPURLResponse& response) {
  if (std::string_view(request.HTTPMethod()) != "GET") return false;
  // A partial reply (206), an error such as 404 or a temporary redirect such as 302 is not stored.
  switch (response.statusCode()) {
    case 200:
    case 203:
    case 300:
    case 301:
    case 308:
      break;
    default:
      return false;
  }
  if (const std::string* asked = request.allHTTPHeaderFields().find("Cache-Control");
      asked && directive(asked, "no-store"))
    return false;
  const HTTPHeaderFields& fields = response.allHeaderFields();
  if (const std::string* control = fields.find("Cache-Control"); control && directive(control, "no-store"))
    return false;
  // "Vary: *" says that no later request can be matched to this reply by its fields.
  if (const std::string* vary = fields.find("Vary"); vary && vary->find('*') != std::string::npos) return false;
  return true;
}

// With one of these fields a stale reply can be checked by a conditional request instead of being
// loaded again.
bool URLCache::hasValidator(const HTTPURLResponse& response) {
  return response.allHeaderFields().contains("ETag") || response.allHeaderFields().contains("Last-Modified");
}

bool URLCache::hasValidator(const CachedURLResponse& cached) {
  return cached.httpTerms() && cached.httpTerms()->hasValidator;
}

HTTPCacheTerms HTTPCacheTerms::of(const HTTPURLResponse& response) {
  // One pass over the fields; of a name that occurs twice the first counts, as with find().
  const std::string* control = nullptr;
  const std::string* dateField = nullptr;
  const std::string* expiresField = nullptr;
  const std::string* modifiedField = nullptr;
  const std::string* ageField = nullptr;
  bool etag = false;
  auto take = [](const std::string*& slot, const std::string& value) {
    if (!slot) slot = &value;
  };
  // Sorting by length first means that most names need no comparison at all.
  for (const auto& [name, value] : response.allHeaderFields()) {
    switch (name.size()) {
      case 3:
        if (equalsIgnoringASCIICase(name, "Age")) take(ageField, value);
        break;
      case 4:
        if (equalsIgnoringASCIICase(name, "Date"))
          take(dateField, value);
        else if (equalsIgnoringASCIICase(name, "ETag"))
          etag = true;
        break;
      case 7:
        if (equalsIgnoringASCIICase(name, "Expires")) take(expiresField, value);
        break;
      case 13:
        if (equalsIgnoringASCIICase(name, "Cache-Control"))
          take(control, value);
        else if (equalsIgnoringASCIICase(name, "Last-Modified"))
          take(modifiedField, value);
        break;
      default:
        break;
    }
  }
  HTTPCacheTerms terms;
  terms.hasValidator = etag || modifiedField;
  if (control) {
    terms.noCache = directive(control, "no-cache").has_value();
    // A max-age that cannot be read counts as 0: the reply is stale at once rather than fresh for
    // an unknown time.
    if (auto maxAge = directive(control, "max-age")) terms.maxAge = seconds(std::string(*maxAge)).value_or(0);
  }
  if (ageField) terms.age = seconds(*ageField).value_or(0);
  // max-age outranks Expires and Last-Modified, so no date is needed.
  if (terms.maxAge) return terms;
  // Dates are read only where the lifetime needs them: parsing them is the dear part.
  terms.hasExpires = expiresField != nullptr;
  bool needsDate;
  if (terms.hasExpires) {
    terms.expires = parseHTTPDate(*expiresField);
    needsDate = terms.expires.has_value();
  } else {
    if (modifiedField) terms.lastModified = parseHTTPDate(*modifiedField);
    needsDate = terms.lastModified.has_value();
  }
  if (needsDate && dateField) terms.date = parseHTTPDate(*dateField);
  return terms;
}

// Seconds a reply stays fresh. Date 12:00 with Expires 12:10 gives 600. With only Last-Modified it
// is a tenth of the age at sending: changed 10 days before Date gives one day. The time of storing
// stands in for a missing Date. nullopt means nothing was said, and fresh takes that as stale.
std::optional<double> HTTPCacheTerms::lifetime(const Date& storedAt) const {
  if (maxAge) return maxAge;
  if (hasExpires) return expires ? std::max(0.0, expires->timeIntervalSince(date.value_or(storedAt))) : 0.0;
  if (lastModified) return std::max(0.0, date.value_or(storedAt).timeIntervalSince(*lastModified)) / 10;
  return std::nullopt;
}

namespace {

bool fresh(const HTTPCacheTerms& terms, const Date& storedAt, const URLRequest& request,
           const std::optional<Date>& now) {
  // no-cache allows a reply to be stored but not to be used before the server has confirmed it.
  if (terms.noCache) return false;
  const HTTPHeaderFields& requestFields = request.allHTTPHeaderFields();
  if (const std::string* asked = requestFields.find("Cache-Control")) {
    if (directive(asked, "no-cache")) return false;
    // Only a max-age of 0, or an unreadable one, has an effect here; "max-age=30" leaves the
    // decision to the reply's own lifetime.
    if (auto maxAge = directive(asked, "max-age"); maxAge && seconds(std::string(*maxAge)).value_or(0) == 0)
      return false;
  }
  if (const std::string* pragma = requestFields.find("Pragma"); pragma && directive(pragma, "no-cache")) return false;
  const std::optional<double> lifetime = terms.lifetime(storedAt);
  if (!lifetime) return false;
  // Adds the time already spent in caches on the way. With Age 100, stored 50 s ago and max-age
  // 120, the age is 150 and the reply is stale.
  const double age = (now ? *now : Date::now()).timeIntervalSince(storedAt) + terms.age;
  return age < *lifetime;
}

}  // namespace

bool URLCache::isFresh(const HTTPURLResponse& response, const Date& storedAt, const URLRequest& request,
                       const Date& now) {
  return fresh(HTTPCacheTerms::of(response), storedAt, request, now);
}

// Uses the terms kept with the cached response, so the fields are not read again. A reply that is
// not HTTP has none and is never fresh.
bool URLCache::isFresh(const CachedURLResponse& cached, const Date& storedAt, const URLRequest& request,
                       const std::optional<Date>& now) {
  return cached.httpTerms() && fresh(*cached.httpTerms(), storedAt, request, now);
}

}  // namespace ns
