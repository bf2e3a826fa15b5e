#include "imagekit/cache/IKMemoryCache.h"

// Invariants of the linked map (all guarded by State::mutex):
//  - every node is owned by exactly one place: the index (while cached) or a garbage
//    holder (after removal, until it is destroyed on a release queue);
//  - totalCount == index.size() == number of list nodes, totalCost == sum of node costs;
//  - head and tail are both null or both set; prev/next links never own.
// Removed nodes are never destroyed while the lock is held: values can be large pictures
// and their destructors may call back into other code.

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dispatch/Check.h"
#include "dispatch/Clock.h"
#include "dispatch/Mutex.h"
#include "dispatch/PlatformThread.h"
#include "dispatch/Queue.h"
#include "ns/Format.h"
#include "ns/NotificationCenter.h"
#include "ui/Application.h"

namespace ikdetail {

// The clock of entry times, which only the age limit reads (in seconds): the coarse
// monotonic clock, a few milliseconds behind the precise one and a fraction of its cost on
// every hit, or the process clock while tests drive it by hand.
inline double entryClockSeconds() {
  if (dispatch::Clock::isManual()) return dispatch::Clock::nowSeconds();
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Node {
  Node* prev = nullptr;
  Node* next = nullptr;
  std::string key;
  ns::Value value;
  std::uint64_t cost = 0;
  double time = 0;
};

using Index = std::unordered_map<std::string_view, std::unique_ptr<Node>>;

// Whether destroying the value can run any code or free memory. Scalars die in place:
// there is nothing to hand to another queue.
inline bool ownsResources(const ns::Value& v) {
  switch (v.type()) {
    case ns::Value::Type::Null:
    case ns::Value::Type::Bool:
    case ns::Value::Type::Int:
    case ns::Value::Type::UInt:
    case ns::Value::Type::Double:
    case ns::Value::Type::Date:
      return false;
    default:
      return true;
  }
}

// What the cache hands to a release queue: removed nodes, the value of an entry whose node
// was reused, or a whole former index.
struct Garbage {
  std::vector<std::unique_ptr<Node>> nodes;
  Index index;
  ns::Value value;
  bool empty() const { return nodes.empty() && index.empty() && !ownsResources(value); }
};

class LinkedMap {
public:
  Index dic;
  std::uint64_t totalCost = 0;
  std::uint64_t totalCount = 0;
  Node* head = nullptr;
  Node* tail = nullptr;
  bool releaseOnMainThread = false;
  bool releaseAsynchronously = true;

  Node* find(std::string_view key) const {
    auto it = dic.find(key);
    return it == dic.end() ? nullptr : it->second.get();
  }

  void insertNodeAtHead(std::unique_ptr<Node> owned) {
    Node* node = owned.get();
    std::string_view k = node->key;
    dic.emplace(k, std::move(owned));
    linkAtHead(node);
  }

  // The same for an entry taken out with extractTail(), whose index slot is reused.
  void insertNodeAtHead(Index::node_type slot) {
    Node* node = slot.mapped().get();
    slot.key() = node->key;
    dic.insert(std::move(slot));
    linkAtHead(node);
  }

  void linkAtHead(Node* node) {
    totalCost += node->cost;
    ++totalCount;
    node->prev = nullptr;
    node->next = nullptr;
    if (head) {
      node->next = head;
      head->prev = node;
      head = node;
    } else {
      head = tail = node;
    }
    checkInvariants();
  }

  // The cheap half of the invariants above (the sums would cost a walk).
  void checkInvariants() const {
    DCHECK(totalCount == dic.size());
    DCHECK((head == nullptr) == (tail == nullptr));
    DCHECK((head == nullptr) == (totalCount == 0));
    DCHECK(head == nullptr || (head->prev == nullptr && tail->next == nullptr));
  }

  void bringNodeToHead(Node* node) {
    if (head == node) return;
    if (tail == node) {
      tail = node->prev;
      tail->next = nullptr;
    } else {
      node->next->prev = node->prev;
      node->prev->next = node->next;
    }
    node->next = head;
    node->prev = nullptr;
    head->prev = node;
    head = node;
  }

  std::unique_ptr<Node> removeNode(Node* node) {
    auto it = dic.find(node->key);
    std::unique_ptr<Node> owned = std::move(it->second);
    dic.erase(it);
    totalCost -= node->cost;
    --totalCount;
    if (node->next) node->next->prev = node->prev;
    if (node->prev) node->prev->next = node->next;
    if (head == node) head = node->next;
    if (tail == node) tail = node->prev;
    checkInvariants();
    return owned;
  }

  std::unique_ptr<Node> removeTailNode() {
    if (!tail) return nullptr;
    return std::move(extractTail().mapped());
  }

  // Takes the tail off the list together with its index slot, so that a store which
  // evicts can reuse both allocations. The list must not be empty.
  Index::node_type extractTail() {
    Node* node = tail;
    Index::node_type slot = dic.extract(node->key);
    totalCost -= node->cost;
    --totalCount;
    if (head == tail) {
      head = tail = nullptr;
    } else {
      tail = tail->prev;
      tail->next = nullptr;
    }
    checkInvariants();
    return slot;
  }

  void removeAll(Garbage& garbage) {
    totalCost = 0;
    totalCount = 0;
    head = tail = nullptr;
    if (!dic.empty()) {
      Index old;
      old.swap(dic);
      if (garbage.index.empty())
        garbage.index.swap(old);
      else
        for (auto& [k, n] : old) garbage.nodes.push_back(std::move(n));
    }
  }
};

}  // namespace ikdetail

using ikdetail::entryClockSeconds;
using ikdetail::Garbage;
using ikdetail::Node;
using ikdetail::ownsResources;

namespace {

const dispatch::Queue& memoryCacheLowQueue() {
  static const dispatch::Queue& q = *new dispatch::Queue(dispatch::Queue::globalForPriority(-2));
  return q;
}

// How many removed entries may wait for a release worker.
constexpr std::size_t kMaxBacklog = 1024;

// Removed entries waiting to die on one queue. A store that evicts on every call would
// otherwise post (and wake a worker for) one closure each: instead one drain collects
// batches, waking every millisecond or when many are pending, and ends when idle.
//
// A bin that may refuse (the low-priority one) takes at most kMaxBacklog entries: when
// stores outrun a starved release queue, the rest goes to the overflow worker below. The
// main bin never refuses, since its entries must die on the main thread.
class ReleaseBin {
public:
  ReleaseBin(dispatch::Queue queue, bool mayRefuse) : queue_(std::move(queue)), mayRefuse_(mayRefuse) {}
  // False when refused: the garbage is left with the caller.
  bool add(Garbage& garbage) {
    bool schedule = false, wake = false;
    {
      dispatch::MutexLock lock(mutex_);
      if (mayRefuse_ && garbage.index.empty() && pending_.size() + values_.size() >= kMaxBacklog) return false;
      for (auto& node : garbage.nodes) pending_.push_back(std::move(node));
      if (!garbage.index.empty()) indexes_.push_back(std::move(garbage.index));
      if (ownsResources(garbage.value)) values_.push_back(std::move(garbage.value));
      if (!scheduled_)
        schedule = scheduled_ = true;
      else
        wake = pending_.size() + values_.size() == kWakeBatch;
    }
    if (schedule) queue_.async([this] { drain(); });
    if (wake) cv_.notifyOne();
    return true;
  }

private:
  static constexpr std::size_t kWakeBatch = 256;

  void drain() {
    dispatch::MutexLock lock(mutex_);
    int idle = 0;
    for (;;) {
      if (!pending_.empty() || !indexes_.empty() || !values_.empty()) {
        dying_.swap(pending_);
        dyingIndexes_.swap(indexes_);
        dyingValues_.swap(values_);
        idle = 0;
        lock.unlock();
        // clear() keeps the capacity, so the swapped-back vectors do not regrow.
        dying_.clear();
        dyingIndexes_.clear();
        dyingValues_.clear();
        lock.lock();
        continue;
      }
      if (++idle > 3) {
        scheduled_ = false;
        return;
      }
      cv_.waitFor(lock, std::chrono::milliseconds(1));
    }
  }

  dispatch::Queue queue_;
  const bool mayRefuse_;
  dispatch::Mutex mutex_;
  dispatch::CondVar cv_;
  std::vector<std::unique_ptr<Node>> pending_ GUARDED_BY(mutex_);
  std::vector<ikdetail::Index> indexes_ GUARDED_BY(mutex_);
  std::vector<ns::Value> values_ GUARDED_BY(mutex_);
  // Touched only by the one running drain.
  std::vector<std::unique_ptr<Node>> dying_;
  std::vector<ikdetail::Index> dyingIndexes_;
  std::vector<ns::Value> dyingValues_;
  bool scheduled_ GUARDED_BY(mutex_) = false;
};

// What the low-priority bin refused: a thread of its own destroys it, so that a starved
// release queue never hands the destruction of pictures back to the storing thread. It
// bounds memory as well: a storing thread other than the main thread waits while
// kMaxBacklog entries are pending here, until the worker has taken them. The main thread
// never waits, and neither does the worker itself (a value's destructor may store). Under a
// DeferredReleaseWait the wait comes when the outermost one ends.
class OverflowBin {
public:
  void add(Garbage& garbage) {
    const bool mayWait = !dispatch::isMainThread() && !onWorker_;
    dispatch::MutexLock lock(mutex_);
    if (!started_) {
      started_ = true;
      dispatch::startThread("IKMemoryCache", [this] { run(); });
    }
    if (mayWait && deferrals_ > 0)
      waitOwed_ = true;
    else if (mayWait)
      room_.wait(lock, [this]() REQUIRES(mutex_) { return backlog() < kMaxBacklog; });
    for (auto& node : garbage.nodes) pending_.push_back(std::move(node));
    for (auto& [key, node] : garbage.index) pending_.push_back(std::move(node));
    garbage.index.clear();
    if (ownsResources(garbage.value)) values_.push_back(std::move(garbage.value));
    work_.notifyOne();
  }

  static void deferWaits() { ++deferrals_; }
  // Ends a deferral; the outermost one waits for room if a store owed it.
  void endDeferral() {
    if (--deferrals_ > 0 || !std::exchange(waitOwed_, false)) return;
    dispatch::MutexLock lock(mutex_);
    room_.wait(lock, [this]() REQUIRES(mutex_) { return backlog() < kMaxBacklog; });
  }

private:
  std::size_t backlog() const REQUIRES(mutex_) { return pending_.size() + values_.size(); }

  void run() {
    onWorker_ = true;
    std::vector<std::unique_ptr<Node>> dying;
    std::vector<ns::Value> dyingValues;
    dispatch::MutexLock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this]() REQUIRES(mutex_) { return backlog() > 0; });
      dying.swap(pending_);
      dyingValues.swap(values_);
      room_.notifyAll();
      lock.unlock();
      dying.clear();
      dyingValues.clear();
      lock.lock();
    }
  }

  static thread_local bool onWorker_;
  static thread_local int deferrals_;
  static thread_local bool waitOwed_;
  dispatch::Mutex mutex_;
  dispatch::CondVar work_;
  dispatch::CondVar room_;
  bool started_ GUARDED_BY(mutex_) = false;
  std::vector<std::unique_ptr<Node>> pending_ GUARDED_BY(mutex_);
  std::vector<ns::Value> values_ GUARDED_BY(mutex_);
};

thread_local bool OverflowBin::onWorker_ = false;
thread_local int OverflowBin::deferrals_ = 0;
thread_local bool OverflowBin::waitOwed_ = false;

ReleaseBin& lowBin() {
  static ReleaseBin* bin = new ReleaseBin(memoryCacheLowQueue(), true);
  return *bin;
}

ReleaseBin& mainBin() {
  static ReleaseBin* bin = new ReleaseBin(dispatch::Queue::main(), false);
  return *bin;
}

OverflowBin& overflowBin() {
  static OverflowBin* bin = new OverflowBin;
  return *bin;
}

}  // namespace

ikdetail::DeferredReleaseWait::DeferredReleaseWait() { OverflowBin::deferWaits(); }
ikdetail::DeferredReleaseWait::~DeferredReleaseWait() { overflowBin().endDeferral(); }

namespace {

// Called after the lock is released.
void release(Garbage&& garbage, bool onMain, bool async) {
  if (garbage.empty()) return;
  if (async) {
    if (onMain)
      mainBin().add(garbage);
    else if (!lowBin().add(garbage))
      overflowBin().add(garbage);
  } else if (onMain && !dispatch::isMainThread()) {
    mainBin().add(garbage);
  }
  // Otherwise (both switches off) it dies here, on the calling thread, after the lock was
  // released.
}

}  // namespace

struct IKMemoryCache::State {
  mutable dispatch::Mutex mutex;
  ikdetail::LinkedMap lru GUARDED_BY(mutex);
  dispatch::Queue queue = dispatch::Queue::serial("com.quendle.cache.memory");
  mutable dispatch::Mutex propertyMutex;
  std::optional<std::string> name GUARDED_BY(propertyMutex);
  Block warningBlock GUARDED_BY(propertyMutex);
  Block backgroundBlock GUARDED_BY(propertyMutex);
  std::weak_ptr<const void> observerOwner;
};

IKMemoryCache::IKMemoryCache() : s_(std::make_unique<State>()) {}

std::shared_ptr<IKMemoryCache> IKMemoryCache::create() {
  std::shared_ptr<IKMemoryCache> cache(new IKMemoryCache());
  cache->start();
  return cache;
}

void IKMemoryCache::start() {
  std::weak_ptr<IKMemoryCache> weak = weak_from_this();
  s_->observerOwner = weak;
  auto& center = ns::NotificationCenter::defaultCenter();
  center.addObserver(
      s_->observerOwner,
      [weak](const ns::Notification&) {
        if (auto self = weak.lock()) self->appDidReceiveMemoryWarning();
      },
      ui::ApplicationDidReceiveMemoryWarningNotification);
  center.addObserver(
      s_->observerOwner,
      [weak](const ns::Notification&) {
        if (auto self = weak.lock()) self->appDidEnterBackground();
      },
      ui::ApplicationDidEnterBackgroundNotification);
  trimRecursively();
}

IKMemoryCache::~IKMemoryCache() {
  ns::NotificationCenter::defaultCenter().removeObserver(s_->observerOwner);
  Garbage garbage;
  bool onMain, async;
  {
    dispatch::MutexLock lock(s_->mutex);
    s_->lru.removeAll(garbage);
    onMain = s_->lru.releaseOnMainThread;
    async = s_->lru.releaseAsynchronously;
  }
  release(std::move(garbage), onMain, async);
}

void IKMemoryCache::trimRecursively() {
  std::weak_ptr<IKMemoryCache> weak = weak_from_this();
  dispatch::after(autoTrimInterval(), memoryCacheLowQueue(), [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->trimInBackground();
    self->trimRecursively();
  });
}

void IKMemoryCache::trimInBackground() {
  std::weak_ptr<IKMemoryCache> weak = weak_from_this();
  s_->queue.async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->trimToCostLocked(self->costLimit());
    self->trimToCountLocked(self->countLimit());
    self->trimToAgeLocked(self->ageLimit());
  });
}

bool IKMemoryCache::containsObjectForKey(const std::string& key) const {
  dispatch::MutexLock lock(s_->mutex);
  return s_->lru.find(key) != nullptr;
}

const ns::Value* IKMemoryCache::hitLocked(const std::string& key, double now) {
  s_->mutex.assertHeld();
  Node* node = s_->lru.find(key);
  if (!node) return nullptr;
  node->time = now;
  s_->lru.bringNodeToHead(node);
  return &node->value;
}

ns::Value IKMemoryCache::objectForKey(const std::string& key) {
  double now = entryClockSeconds();
  dispatch::MutexLock lock(s_->mutex);
  const ns::Value* value = hitLocked(key, now);
  return value ? *value : ns::Value();
}

std::shared_ptr<ns::Object> IKMemoryCache::heldObjectForKey(const std::string& key) {
  double now = entryClockSeconds();
  dispatch::MutexLock lock(s_->mutex);
  const ns::Value* value = hitLocked(key, now);
  return value ? value->getObject() : nullptr;
}

void IKMemoryCache::setObject(const ns::Value& object, const std::string& key, std::uint64_t cost) {
  if (object.isNull()) {
    removeObjectForKey(key);
    return;
  }
  Garbage garbage;
  ns::Value old;
  bool onMain, async;
  bool trimCost = false;
  double now = entryClockSeconds();
  std::uint64_t costCap = costLimit();
  std::uint64_t countCap = countLimit();
  {
    dispatch::MutexLock lock(s_->mutex);
    auto& lru = s_->lru;
    auto fill = [&](Node& n) {
      n.value = object;
      n.cost = cost;
      n.time = now;
    };
    Node* node = lru.find(key);
    // A new entry that pushes the count over the limit evicts the tail: it takes over
    // the tail's node and index slot, and only the tail's value is released.
    const bool replacesTail = !node && lru.totalCount > 0 && lru.totalCount >= countCap;
    if (node) {
      lru.totalCost -= node->cost;
      lru.totalCost += cost;
      old = std::move(node->value);
      fill(*node);
      lru.bringNodeToHead(node);
    } else if (replacesTail) {
      // The cost test sees the total with both entries, as if inserted first.
      trimCost = lru.totalCost + cost > costCap;
      auto slot = lru.extractTail();
      Node* reused = slot.mapped().get();
      garbage.value = std::move(reused->value);
      reused->key.assign(key);
      fill(*reused);
      lru.insertNodeAtHead(std::move(slot));
    } else {
      auto fresh = std::make_unique<Node>();
      fresh->key = key;
      fill(*fresh);
      lru.insertNodeAtHead(std::move(fresh));
    }
    if (!replacesTail) {
      trimCost = lru.totalCost > costCap;
      if (lru.totalCount > countCap) {
        if (auto tail = lru.removeTailNode()) garbage.nodes.push_back(std::move(tail));
      }
    }
    onMain = lru.releaseOnMainThread;
    async = lru.releaseAsynchronously;
  }
  if (trimCost) {
    auto self = shared_from_this();
    s_->queue.async([self] { self->trimToCostLocked(self->costLimit()); });
  }
  release(std::move(garbage), onMain, async);
}

void IKMemoryCache::removeObjectForKey(const std::string& key) {
  Garbage garbage;
  bool onMain, async;
  {
    dispatch::MutexLock lock(s_->mutex);
    Node* node = s_->lru.find(key);
    if (!node) return;
    garbage.nodes.push_back(s_->lru.removeNode(node));
    onMain = s_->lru.releaseOnMainThread;
    async = s_->lru.releaseAsynchronously;
  }
  release(std::move(garbage), onMain, async);
}

void IKMemoryCache::removeAllObjects() {
  Garbage garbage;
  bool onMain, async;
  {
    dispatch::MutexLock lock(s_->mutex);
    s_->lru.removeAll(garbage);
    onMain = s_->lru.releaseOnMainThread;
    async = s_->lru.releaseAsynchronously;
  }
  release(std::move(garbage), onMain, async);
}

void IKMemoryCache::trimToCount(std::uint64_t count) { trimToCountLocked(count); }
void IKMemoryCache::trimToCost(std::uint64_t cost) { trimToCostLocked(cost); }
void IKMemoryCache::trimToAge(double age) { trimToAgeLocked(age); }

namespace {

// Removes from the tail while `over` holds: one look under the lock first, then one
// removal per lock hold, taking the lock without blocking so that foreground callers wait
// for at most one removal. `over` and `map` run under the mutex (their lambdas say so;
// the analysis cannot tie the parameter to the cache's mutex).
template <class Over, class Map>
void trimLoop(dispatch::Mutex& mutex, Map map, Over over) NO_THREAD_SAFETY_ANALYSIS {
  {
    dispatch::MutexLock lock(mutex);
    if (!over()) return;
  }
  Garbage holder;
  bool onMain = false;
  for (;;) {
    if (mutex.try_lock()) {
      bool more = over();
      ikdetail::LinkedMap& lru = map();
      if (more) {
        if (auto tailNode = lru.removeTailNode())
          holder.nodes.push_back(std::move(tailNode));
        else
          more = false;
      }
      onMain = lru.releaseOnMainThread;
      mutex.unlock();
      if (!more) break;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(10000));
    }
  }
  release(std::move(holder), onMain, true);
}

}  // namespace

void IKMemoryCache::trimToCostLocked(std::uint64_t limit) {
  if (limit == 0) return removeAllObjects();
  trimLoop(
      s_->mutex, [this]() REQUIRES(s_->mutex) -> ikdetail::LinkedMap& { return s_->lru; },
      [this, limit]() REQUIRES(s_->mutex) { return s_->lru.totalCost > limit; });
}

void IKMemoryCache::trimToCountLocked(std::uint64_t limit) {
  if (limit == 0) return removeAllObjects();
  trimLoop(
      s_->mutex, [this]() REQUIRES(s_->mutex) -> ikdetail::LinkedMap& { return s_->lru; },
      [this, limit]() REQUIRES(s_->mutex) { return s_->lru.totalCount > limit; });
}

void IKMemoryCache::trimToAgeLocked(double age) {
  double now = entryClockSeconds();
  if (age <= 0) return removeAllObjects();
  trimLoop(
      s_->mutex, [this]() REQUIRES(s_->mutex) -> ikdetail::LinkedMap& { return s_->lru; },
      [this, now, age]() REQUIRES(s_->mutex) { return s_->lru.tail && now - s_->lru.tail->time > age; });
}

void IKMemoryCache::appDidReceiveMemoryWarning() {
  if (auto block = didReceiveMemoryWarningBlock()) block(*this);
  if (shouldRemoveAllObjectsOnMemoryWarning()) removeAllObjects();
}

void IKMemoryCache::appDidEnterBackground() {
  if (auto block = didEnterBackgroundBlock()) block(*this);
  if (shouldRemoveAllObjectsWhenEnteringBackground()) removeAllObjects();
}

std::string IKMemoryCache::description() const {
  auto n = name();
  if (n) return ns::format("<%@: %p> (%@)", std::string("IKMemoryCache"), static_cast<const void*>(this), *n);
  return ns::format("<%@: %p>", std::string("IKMemoryCache"), static_cast<const void*>(this));
}

std::optional<std::string> IKMemoryCache::name() const {
  dispatch::MutexLock lock(s_->propertyMutex);
  return s_->name;
}

void IKMemoryCache::setName(std::optional<std::string> name) {
  dispatch::MutexLock lock(s_->propertyMutex);
  s_->name = std::move(name);
}

std::uint64_t IKMemoryCache::totalCount() const {
  dispatch::MutexLock lock(s_->mutex);
  return s_->lru.totalCount;
}

std::uint64_t IKMemoryCache::totalCost() const {
  dispatch::MutexLock lock(s_->mutex);
  return s_->lru.totalCost;
}

IKMemoryCache::Block IKMemoryCache::didReceiveMemoryWarningBlock() const {
  dispatch::MutexLock lock(s_->propertyMutex);
  return s_->warningBlock;
}

void IKMemoryCache::setDidReceiveMemoryWarningBlock(Block block) {
  dispatch::MutexLock lock(s_->propertyMutex);
  s_->warningBlock = std::move(block);
}

IKMemoryCache::Block IKMemoryCache::didEnterBackgroundBlock() const {
  dispatch::MutexLock lock(s_->propertyMutex);
  return s_->backgroundBlock;
}

void IKMemoryCache::setDidEnterBackgroundBlock(Block block) {
  dispatch::MutexLock lock(s_->propertyMutex);
  s_->backgroundBlock = std::move(block);
}

bool IKMemoryCache::releaseOnMainThread() const {
  dispatch::MutexLock lock(s_->mutex);
  return s_->lru.releaseOnMainThread;
}

void IKMemoryCache::setReleaseOnMainThread(bool v) {
  dispatch::MutexLock lock(s_->mutex);
  s_->lru.releaseOnMainThread = v;
}

bool IKMemoryCache::releaseAsynchronously() const {
  dispatch::MutexLock lock(s_->mutex);
  return s_->lru.releaseAsynchronously;
}

void IKMemoryCache::setReleaseAsynchronously(bool v) {
  dispatch::MutexLock lock(s_->mutex);
  s_->lru.releaseAsynchronously = v;
}
