// The image kit's caches against their floors and limits:
//  - the memory cache beside a plain mutex + hash map + list LRU (the floor), from 1 and 8
//    threads, with scalar values and with freshly made picture objects;
//  - the key-value storage's inline values beside raw SQLite with the same schema, pragmas
//    and prepared statements (the limit);
//  - its file values beside plain file writes and reads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "imagekit/cache/IKKVStorage.h"
#include "imagekit/cache/IKMemoryCache.h"

namespace fs = std::filesystem;

namespace {

// Twice kCountLimit, so half the keys never fit. A single thread walking them in order meets a key
// again only after 20000 stores, by which time a cache of 10000 entries has dropped it.
constexpr int kKeys = 20000;
constexpr std::uint64_t kCountLimit = 10000;

// Built once, on the first call. C++ guards the initialisation of a local static, so several
// benchmark threads may arrive here together. The strings are formatted in advance, so the timed
// memory loops only index them.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> v;
    for (int i = 0; i < kKeys; ++i) v.push_back("https://img.example.com/pictures/" + std::to_string(i) + ".jpg");
    return v;
  }();
  return k;
}

// The list holds the entries, most recently used first, and the map finds an entry's list node by
// key. List iterators survive splices and the insertion or removal of other nodes, so the map
// needs no update when an entry moves. One mutex guards both containers, and even get takes it,
// since a read reorders the list.
class PlainLRU {
public:
  explicit PlainLRU(std::size_t limit) : limit_(limit) {}
  ns::Value get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    // A miss returns a default-built value and leaves the order alone.
    if (it == map_.end()) return ns::Value();
    // Relinks the node at the front without allocating or copying; the iterator held in the map
    // stays valid.
    list_.splice(list_.begin(), list_, it->second);
    return it->second->second;
  }
  // Overwriting a known key keeps its node and can't raise the count, so only the path for a new
  // key checks the limit.
  void set(const std::string& key, const ns::Value& value) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second->second = value;
      list_.splice(list_.begin(), list_, it->second);
      return;
    }
    // The node must exist before the map entry, which stores the iterator to it. The key is held
    // twice, in the node and in the map.
    list_.emplace_front(key, value);
    map_.emplace(key, list_.begin());
    // A call adds at most one entry, so the size passes the limit by no more than one and a single
    // eviction restores it.
    if (map_.size() > limit_) {
      // The map entry goes first because its key is read from the last node; after pop_back that
      // string would be gone.
      map_.erase(list_.back().first);
      list_.pop_back();
    }
  }

private:
  std::mutex mutex_;
  std::size_t limit_;
  std::list<std::pair<std::string, ns::Value>> list_;
  std::unordered_map<std::string, std::list<std::pair<std::string, ns::Value>>::iterator> map_;
};

// One cache shared by the memory benchmarks and their threads, filled with keys 0 to 9999, exactly
// its count limit. Its contents carry over from one benchmark to the next, so what the set
// benchmarks store is still there for whatever runs after them.
std::shared_ptr<IKMemoryCache>& ourCache() {
  static auto c = [] {
    auto cache = IKMemoryCache::create();
    cache->setCountLimit(kCountLimit);
    for (std::uint64_t i = 0; i < kCountLimit; ++i) cache->setObject(ns::Value(static_cast<int>(i)), keys()[i]);
    return cache;
  }();
  return c;
}

// Same limit and same starting contents as ourCache(), so that both sides begin level. The object
// is never deleted, so no destructor runs for it at exit.
PlainLRU& peerCache() {
  static PlainLRU* c = [] {
    auto* lru = new PlainLRU(kCountLimit);
    for (std::uint64_t i = 0; i < kCountLimit; ++i) lru->set(keys()[i], ns::Value(static_cast<int>(i)));
    return lru;
  }();
  return *c;
}

// Reads mostly hit (the first half of the keys is cached).
void memGetOurs(benchmark::State& state) {
  // Fetched before the loop, so building and filling the cache on first use stays out of the
  // timing.
  auto& cache = ourCache();
  // Spreads the threads over the keys so that they don't all ask for the same one at once: thread
  // 1 starts at key 7919, thread 2 at 15838 % 10000 = 5838.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) benchmark::DoNotOptimize(cache->objectForKey(keys()[i++ % kCountLimit]));
  // Each thread reports its own iterations and the library adds them up, so the rate is that of
  // all threads together.
  state.SetItemsProcessed(state.iterations());
}

void memGetPeer(benchmark::State& state) {
  auto& cache = peerCache();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) benchmark::DoNotOptimize(cache.get(keys()[i++ % kCountLimit]));
  state.SetItemsProcessed(state.iterations());
}

// Writes walk the whole key space, so that every store of a new key evicts one.
template <class Store, class Make>
void storeLoop(benchmark::State& state, Store store, Make make) {
  // The same spread as for the reads, but wrapped at 20000: thread 3 starts at 23757 % 20000 =
  // 3757.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    // The value is made inside the timed loop, so its cost counts equally for both caches. Only
    // the key wraps: steps 5 and 20005 both store under key 5, with the numbers 5 and 20005.
    store(keys()[i % kKeys], make(i));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

// These two wrappers give both caches one signature for storeLoop and hide that setObject takes
// the value before the key.
void storeOurs(const std::string& key, const ns::Value& value) { ourCache()->setObject(value, key); }
void storePeer(const std::string& key, const ns::Value& value) { peerCache().set(key, value); }
ns::Value number(std::size_t i) { return ns::Value(static_cast<int>(i)); }

// A decoded picture as the image kit caches it: a shared object owning its pixel memory,
// made fresh for each store and destroyed when evicted (on the release queue for ours, in
// place under the lock for the plain LRU).
class Picture : public ns::Object {
public:
  // The vector zero-fills its 16 KiB, so making a picture costs an allocation and a write to each
  // byte, not just a reservation.
  Picture() : pixels_(16 * 1024) {}

private:
  std::vector<std::uint8_t> pixels_;
};

// Takes an index only to match number(), so that storeLoop can call either.
ns::Value picture(std::size_t) { return ns::Value(std::make_shared<Picture>()); }

void memSetOurs(benchmark::State& state) { storeLoop(state, storeOurs, number); }
void memSetPeer(benchmark::State& state) { storeLoop(state, storePeer, number); }
void memSetPictureOurs(benchmark::State& state) { storeLoop(state, storeOurs, picture); }
void memSetPicturePeer(benchmark::State& state) { storeLoop(state, storePeer, picture); }

// ---- key-value storage -----------------------------------------------------------------

std::string freshDir(const char* tag) {
  // mkdtemp needs the six X characters at the very end and overwrites them in place, hence a
  // writable string and not a literal.
  std::string tmpl = fs::temp_directory_path().string() + "/bench-ikcache-" + tag + "-XXXXXX";
  // The returned pointer points into tmpl; the std::string result copies the path before tmpl is
  // destroyed.
  return mkdtemp(tmpl.data());
}

// The save loops wrap around these keys, so after the first 1000 saves each further one replaces
// an existing row and the table stops growing.
constexpr int kKVKeys = 1000;
constexpr std::size_t kInlineSize = 2048;
constexpr std::size_t kFileSize = 64 * 1024;

// Raw SQLite with the storage's schema, pragmas and statements: the save is one prepared
// insert; the read is the item select plus the access-time update when that time changes.
class RawManifest {
public:
  // The order matters: the table must exist before the statements are prepared, because preparing
  // one resolves its table and column names.
  explicit RawManifest(const std::string& dir) {
    sqlite3_open((dir + "/manifest.sqlite").c_str(), &db_);
    // With a write-ahead log and synchronous set to normal, an ordinary commit doesn't wait for
    // the disk, so the save loop mainly measures statement and log work.
    sqlite3_exec(db_,
                 "pragma journal_mode = wal; pragma synchronous = normal; create table if not exists manifest "
                 "(key text, filename text, size integer, inline_data blob, modification_time integer, "
                 "last_access_time integer, extended_data blob, primary key(key)); create index if not exists "
                 "last_access_time_idx on manifest(last_access_time);",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_,
                       "insert or replace into manifest (key, filename, size, inline_data, modification_time, "
                       "last_access_time, extended_data) values (?1, ?2, ?3, ?4, ?5, ?6, ?7);",
                       -1, &insert_, nullptr);
    // get() reads by position in this list, counted from zero: 3 is inline_data and 5 is
    // last_access_time.
    sqlite3_prepare_v2(db_,
                       "select key, filename, size, inline_data, modification_time, last_access_time, "
                       "extended_data from manifest where key = ?1;",
                       -1, &select_, nullptr);
    sqlite3_prepare_v2(db_, "update manifest set last_access_time = ?1 where key = ?2;", -1, &touch_, nullptr);
  }
  ~RawManifest() {
    // Statements are finalized before the connection, since sqlite3_close refuses to close one
    // that still has prepared statements.
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_finalize(touch_);
    sqlite3_close(db_);
  }
  // Outside an explicit transaction each call is a transaction of its own. Saving an existing key
  // replaces the whole row, so both times start again from now.
  bool save(const std::string& key, const std::string& value) {
    // The previous call left the statement stepped, and SQLite rejects new bindings until it is
    // reset. On a fresh statement the reset does nothing.
    sqlite3_reset(insert_);
    int now = static_cast<int>(std::time(nullptr));
    // SQLITE_STATIC makes SQLite use the caller's memory without copying it. That holds here
    // because key and value outlive the step below, and the next call binds anew before stepping.
    sqlite3_bind_text(insert_, 1, key.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_null(insert_, 2);
    sqlite3_bind_int(insert_, 3, static_cast<int>(value.size()));
    sqlite3_bind_blob(insert_, 4, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    sqlite3_bind_int(insert_, 5, now);
    sqlite3_bind_int(insert_, 6, now);
    sqlite3_bind_null(insert_, 7);
    return sqlite3_step(insert_) == SQLITE_DONE;
  }
  // Returns the length of the value read, or 0 when the key has no row.
  std::size_t get(const std::string& key) {
    sqlite3_reset(select_);
    sqlite3_bind_text(select_, 1, key.c_str(), -1, SQLITE_STATIC);
    std::size_t n = 0;
    bool found = false;
    int accessed = 0;
    if (sqlite3_step(select_) == SQLITE_ROW) {
      // The blob belongs to the statement and is lost at the reset below, so it is copied out
      // first. The copy also makes the read pay for handing over a value of its own.
      std::string copy(static_cast<const char*>(sqlite3_column_blob(select_, 3)),
                       static_cast<std::size_t>(sqlite3_column_bytes(select_, 3)));
      n = copy.size();
      found = true;
      accessed = sqlite3_column_int(select_, 5);
    }
    // Ends the read before the update runs on the same connection; what is needed from the row is
    // already in local variables.
    sqlite3_reset(select_);
    // An access time that already reads this second is left alone, as the storage does.
    const int now = static_cast<int>(std::time(nullptr));
    // Times are whole seconds, so a key is written back at most once a second however often it is
    // read. With 1000 keys that is about 1000 updates a second at most, and the remaining reads
    // are pure selects.
    if (found && accessed != now) {
      sqlite3_reset(touch_);
      sqlite3_bind_int(touch_, 1, now);
      sqlite3_bind_text(touch_, 2, key.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(touch_);
    }
    return n;
  }

private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* touch_ = nullptr;
};

// Wraps the running counter: 999 gives "key-999" and 1000 gives "key-0" again.
std::string kvKey(int i) { return "key-" + std::to_string(i % kKVKeys); }

void kvSaveInlineOurs(benchmark::State& state) {
  // The library may call a benchmark function several times while it settles the iteration count;
  // a new directory makes each call start from an empty store.
  std::string dir = freshDir("ours");
  auto storage = IKKVStorage::create(dir, IKKVStorageTypeMixed);
  ns::Data value = ns::Data::fromString(std::string(kInlineSize, 'v'));
  int i = 0;
  for (auto _ : state) {
    if (!storage->saveItemWithKey(kvKey(i++), value)) {
      state.SkipWithError("save failed");
      // SkipWithError only marks the run as failed; the loop has to be left by hand.
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Lets go of the storage before its directory is deleted, so files aren't removed under a
  // storage still in use.
  storage.reset();
  fs::remove_all(dir);
}

void kvSaveInlinePeer(benchmark::State& state) {
  // The inner block closes the database through RawManifest's destructor before remove_all deletes
  // its directory.
  std::string dir = freshDir("peer");
  {
    RawManifest raw(dir);
    std::string value(kInlineSize, 'v');
    int i = 0;
    for (auto _ : state) raw.save(kvKey(i++), value);
    state.SetItemsProcessed(state.iterations());
  }
  fs::remove_all(dir);
}

void kvGetInlineOurs(benchmark::State& state) {
  std::string dir = freshDir("ours");
  auto storage = IKKVStorage::create(dir, IKKVStorageTypeMixed);
  ns::Data value = ns::Data::fromString(std::string(kInlineSize, 'v'));
  for (int i = 0; i < kKVKeys; ++i) {
    // No break is needed here: once an error is set before the timed loop, that loop runs no
    // iterations.
    if (!storage->saveItemWithKey(kvKey(i), value)) state.SkipWithError("save failed");
  }
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(storage->getItemForKey(kvKey(i++)));
  state.SetItemsProcessed(state.iterations());
  storage.reset();
  fs::remove_all(dir);
}

void kvGetInlinePeer(benchmark::State& state) {
  std::string dir = freshDir("peer");
  {
    RawManifest raw(dir);
    std::string value(kInlineSize, 'v');
    // Fills every key that kvKey can produce, so each timed read finds a row.
    for (int i = 0; i < kKVKeys; ++i) raw.save(kvKey(i), value);
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(raw.get(kvKey(i++)));
    state.SetItemsProcessed(state.iterations());
  }
  fs::remove_all(dir);
}

// 64 files of 64 KiB keep the directory at 4 MiB; from the 65th save on, existing names are
// written again.
constexpr int kFileKeys = 64;

void kvFileSaveOurs(benchmark::State& state) {
  std::string dir = freshDir("ours");
  auto storage = IKKVStorage::create(dir, IKKVStorageTypeMixed);
  ns::Data value = ns::Data::fromString(std::string(kFileSize, 'f'));
  int i = 0;
  for (auto _ : state) {
    std::string key = "file-" + std::to_string(i++ % kFileKeys);
    // Unlike the inline benchmarks, this call passes the key a second time, as the third argument.
    benchmark::DoNotOptimize(storage->saveItemWithKey(key, value, key, std::nullopt));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
  storage.reset();
  fs::remove_all(dir);
}

void kvFileSavePeer(benchmark::State& state) {
  std::string dir = freshDir("peer");
  std::string value(kFileSize, 'f');
  int i = 0;
  for (auto _ : state) {
    std::string path = dir + "/file-" + std::to_string(i++ % kFileKeys);
    // O_TRUNC empties a file left by an earlier round, so each iteration writes the full 64 KiB.
    // Nothing asks for a sync, so the time is that of handing the data to the system.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    benchmark::DoNotOptimize(::write(fd, value.data(), value.size()));
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
  fs::remove_all(dir);
}

void kvFileGetOurs(benchmark::State& state) {
  std::string dir = freshDir("ours");
  auto storage = IKKVStorage::create(dir, IKKVStorageTypeMixed);
  ns::Data value = ns::Data::fromString(std::string(kFileSize, 'f'));
  // Stores all 64 keys before timing, so the loop below asks only for keys that were saved.
  for (int k = 0; k < kFileKeys; ++k) {
    std::string key = "file-" + std::to_string(k);
    benchmark::DoNotOptimize(storage->saveItemWithKey(key, value, key, std::nullopt));
  }
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(storage->getItemForKey("file-" + std::to_string(i++ % kFileKeys)));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
  storage.reset();
  fs::remove_all(dir);
}

void kvFileGetPeer(benchmark::State& state) {
  std::string dir = freshDir("peer");
  std::string value(kFileSize, 'f');
  for (int k = 0; k < kFileKeys; ++k) {
    int fd = ::open((dir + "/file-" + std::to_string(k)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    benchmark::DoNotOptimize(::write(fd, value.data(), value.size()));
    ::close(fd);
  }
  // One buffer of exactly a file's size serves every read, so the peer pays for open, read and
  // close but not for allocating room for the data.
  std::vector<char> buf(kFileSize);
  int i = 0;
  for (auto _ : state) {
    int fd = ::open((dir + "/file-" + std::to_string(i++ % kFileKeys)).c_str(), O_RDONLY);
    benchmark::DoNotOptimize(::read(fd, buf.data(), buf.size()));
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
  fs::remove_all(dir);
}

}  // namespace

// Process CPU time also counts work done on other threads, such as values destroyed on a release
// queue, which the calling thread's own time would miss. The get benchmarks are registered ahead
// of the set ones, so in the default order they read the caches as first filled.
BENCHMARK(memGetOurs)->Name("memcache_get/ours")->Threads(1)->Threads(8)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(memGetPeer)->Name("memcache_get/peer")->Threads(1)->Threads(8)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(memSetOurs)->Name("memcache_set/ours")->Threads(1)->Threads(8)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(memSetPeer)->Name("memcache_set/peer")->Threads(1)->Threads(8)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(memSetPictureOurs)
    ->Name("memcache_set_picture/ours")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(memSetPicturePeer)
    ->Name("memcache_set_picture/peer")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
// No thread count is given, so the storage benchmarks run on a single thread, each with its own
// directory.
BENCHMARK(kvSaveInlineOurs)->Name("kv_save_inline/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(kvSaveInlinePeer)->Name("kv_save_inline/peer")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(kvGetInlineOurs)->Name("kv_get_inline/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(kvGetInlinePeer)->Name("kv_get_inline/peer")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(kvFileSaveOurs)->Name("kv_file_save/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(kvFileSavePeer)->Name("kv_file_save/peer")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(kvFileGetOurs)->Name("kv_file_get/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(kvFileGetPeer)->Name("kv_file_get/peer")->UseRealTime()->MeasureProcessCPUTime();
