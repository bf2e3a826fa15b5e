#pragma once

// A thread-safe in-memory cache with least-recently-used eviction under count, cost and
// age limits. Entries are kept in a doubly linked list (most recently used at the head)
// indexed by a hash map; eviction takes the tail. A periodic pass on the serial queue
// "com.quendle.cache.memory" trims to the limits, and the cache empties itself on the
// platform's memory-warning and did-enter-background notices (by default).
//
// Any thread may call any operation. Limits and switches are atomic fields read without
// the lock. Removed values are destroyed after the cache's lock has been released: on
// the low-priority global queue (default), on the main queue, or on the calling thread
// (with both release switches off). While more than 1,024 wait for a starved low-priority
// queue, a release thread of the kit's own takes the rest, and a storing thread other than
// the main thread waits while as many wait for that one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ns/Value.h"

namespace ikdetail {
class LinkedMap;

// While one lives on a thread, a store there that would wait for the kit's release thread
// waits only when the outermost one ends: a caller that stores under a lock of its own,
// which the main thread may take, lets go of that lock before it waits.
class DeferredReleaseWait {
public:
  DeferredReleaseWait();
  ~DeferredReleaseWait();
  DeferredReleaseWait(const DeferredReleaseWait&) = delete;
  DeferredReleaseWait& operator=(const DeferredReleaseWait&) = delete;
};
}  // namespace ikdetail

class IKMemoryCache : public std::enable_shared_from_this<IKMemoryCache> {
public:
  using Block = std::function<void(IKMemoryCache&)>;

  // Registers for the life-cycle notices and starts the trim cycle.
  static std::shared_ptr<IKMemoryCache> create();
  ~IKMemoryCache();
  IKMemoryCache(const IKMemoryCache&) = delete;
  IKMemoryCache& operator=(const IKMemoryCache&) = delete;

  bool containsObjectForKey(const std::string& key) const;
  // A null Value when the key is absent.
  ns::Value objectForKey(const std::string& key);
  // The object under `key` when it is a T, else null; a hit as above, without copying the value.
  template <class T>
  std::shared_ptr<T> objectForKeyAs(const std::string& key) {
    std::shared_ptr<ns::Object> held = heldObjectForKey(key);
    T* object = dynamic_cast<T*>(held.get());
    return object ? std::shared_ptr<T>(std::move(held), object) : nullptr;
  }
  void setObject(const ns::Value& object, const std::string& key) { setObject(object, key, 0); }
  // A null object removes the key.
  void setObject(const ns::Value& object, const std::string& key, std::uint64_t cost);
  void removeObjectForKey(const std::string& key);
  void removeAllObjects();

  void trimToCount(std::uint64_t count);
  void trimToCost(std::uint64_t cost);
  void trimToAge(double age);

  std::string description() const;

  std::optional<std::string> name() const;
  void setName(std::optional<std::string> name);

  std::uint64_t totalCount() const;
  std::uint64_t totalCost() const;

  std::uint64_t countLimit() const { return countLimit_.load(std::memory_order_relaxed); }
  void setCountLimit(std::uint64_t v) { countLimit_.store(v, std::memory_order_relaxed); }
  std::uint64_t costLimit() const { return costLimit_.load(std::memory_order_relaxed); }
  void setCostLimit(std::uint64_t v) { costLimit_.store(v, std::memory_order_relaxed); }
  double ageLimit() const { return ageLimit_.load(std::memory_order_relaxed); }
  void setAgeLimit(double v) { ageLimit_.store(v, std::memory_order_relaxed); }
  double autoTrimInterval() const { return autoTrimInterval_.load(std::memory_order_relaxed); }
  void setAutoTrimInterval(double v) { autoTrimInterval_.store(v, std::memory_order_relaxed); }

  bool shouldRemoveAllObjectsOnMemoryWarning() const { return removeOnWarning_.load(); }
  void setShouldRemoveAllObjectsOnMemoryWarning(bool v) { removeOnWarning_.store(v); }
  bool shouldRemoveAllObjectsWhenEnteringBackground() const { return removeOnBackground_.load(); }
  void setShouldRemoveAllObjectsWhenEnteringBackground(bool v) { removeOnBackground_.store(v); }

  Block didReceiveMemoryWarningBlock() const;
  void setDidReceiveMemoryWarningBlock(Block block);
  Block didEnterBackgroundBlock() const;
  void setDidEnterBackgroundBlock(Block block);

  bool releaseOnMainThread() const;
  void setReleaseOnMainThread(bool v);
  bool releaseAsynchronously() const;
  void setReleaseAsynchronously(bool v);

private:
  std::shared_ptr<ns::Object> heldObjectForKey(const std::string& key);
  // The entry's value after marking it used; the caller holds the mutex.
  const ns::Value* hitLocked(const std::string& key, double now);
  IKMemoryCache();
  void start();
  void trimRecursively();
  void trimInBackground();
  void trimToCostLocked(std::uint64_t limit);
  void trimToCountLocked(std::uint64_t limit);
  void trimToAgeLocked(double age);
  void appDidReceiveMemoryWarning();
  void appDidEnterBackground();

  struct State;
  std::unique_ptr<State> s_;

  std::atomic<std::uint64_t> countLimit_{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<std::uint64_t> costLimit_{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<double> ageLimit_{std::numeric_limits<double>::max()};
  std::atomic<double> autoTrimInterval_{5.0};
  std::atomic<bool> removeOnWarning_{true};
  std::atomic<bool> removeOnBackground_{true};
};
