/*
 * Registers observers and delivers posted notifications to those whose name and sender filters
 * match. One addObserver() form returns a token to remove by; the other ties the registration to
 * an owner held weakly. post() prunes registrations of dead owners, collects the matches, then
 * calls each block directly or adds it to the observer's queue. Apart from the active flag, a
 * registration's fields stay unchanged once it is in the list, which lets deliveries read them
 * without the mutex.
 */
#include "ns/NotificationCenter.h"

#include <algorithm>
#include <atomic>

#include "dispatch/Mutex.h"
#include "ns/OperationQueue.h"

// Registrations live in one vector in registration order. Posting copies the matching
// registrations under the mutex and calls them after releasing it; each registration has an
// `active` flag, cleared on removal, that every delivery tests right before calling, which is
// what makes removal during a post (and before a queued delivery runs) safe.

namespace ns {

struct NotificationObserver::Private {
  std::optional<NotificationName> name;
  // Tells "no sender filter" apart from a filter whose object has died; the weak pointer alone
  // looks empty in both cases.
  bool anyObject = true;
  std::weak_ptr<Object> object;
  std::shared_ptr<OperationQueue> queue;
  NotificationCenter::Block block;
  // Separates token registrations, which have no owner, from those whose owner has expired.
  bool hasOwner = false;
  std::weak_ptr<const void> owner;
  std::atomic<bool> active{true};

  // A filter whose object is gone matches nothing, not even a post with a null sender, since the
  // locked pointer must be non-null first.
  bool matchesObject(const std::shared_ptr<Object>& sender) const {
    if (anyObject) return true;
    auto filter = object.lock();
    return filter && filter.get() == sender.get();
  }
  bool matches(const Notification& n) const { return (!name || *name == n.name()) && matchesObject(n.object()); }
  bool ownerGone() const { return hasOwner && owner.expired(); }
  // Neither pointer ordering before the other means both share one control block. Unlike comparing
  // locked pointers, this still works once the owner has expired, for instance while its
  // destructor removes it.
  bool ownedBy(const std::weak_ptr<const void>& other) const {
    return hasOwner && !owner.owner_before(other) && !other.owner_before(owner);
  }
};

NotificationObserver::NotificationObserver(std::unique_ptr<Private> p) : p_(std::move(p)) {}
NotificationObserver::~NotificationObserver() = default;

bool NotificationObserver::isActive() const { return p_->active.load(std::memory_order_acquire); }

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never deleted, so objects destroyed during program exit can still reach it.
  static auto* center = new NotificationCenter;
  return *center;
}

std::shared_ptr<NotificationObserver> NotificationCenter::addObserver(std::optional<NotificationName> name,
                                                                      const std::shared_ptr<Object>& object,
                                                                      std::shared_ptr<OperationQueue> queue,
                                                                      Block block) {
  // Calling an empty std::function throws, so an empty block is refused here rather than failing
  // in a later post.
  if (!block) return nullptr;
  auto p = std::make_unique<NotificationObserver::Private>();
  p->name = std::move(name);
  p->anyObject = object == nullptr;
  p->object = object;
  p->queue = std::move(queue);
  p->block = std::move(block);
  auto observer = std::make_shared<NotificationObserver>(std::move(p));
  dispatch::MutexLock guard(mutex_);
  observers_.push_back(observer);
  return observer;
}

void NotificationCenter::addObserver(const std::weak_ptr<const void>& owner, Block block,
                                     std::optional<NotificationName> name, const std::shared_ptr<Object>& object) {
  if (!block || owner.expired()) return;
  auto p = std::make_unique<NotificationObserver::Private>();
  p->name = std::move(name);
  p->anyObject = object == nullptr;
  p->object = object;
  p->block = std::move(block);
  p->hasOwner = true;
  p->owner = owner;
  auto observer = std::make_shared<NotificationObserver>(std::move(p));
  dispatch::MutexLock guard(mutex_);
  observers_.push_back(std::move(observer));
}

void NotificationCenter::removeObserver(const std::shared_ptr<NotificationObserver>& observer) {
  if (!observer) return;
  // Cleared before waiting for the mutex, so a post already delivering from its copied list skips
  // this observer at once.
  observer->p_->active.store(false, std::memory_order_release);
  dispatch::MutexLock guard(mutex_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void NotificationCenter::removeObserver(const std::weak_ptr<const void>& owner, std::optional<NotificationName> name,
                                        const std::shared_ptr<Object>& object) {
  // Declared before the guard and so destroyed after it unlocks: releasing a block can run
  // destructors of captured objects, and those may call the centre.
  std::vector<std::shared_ptr<NotificationObserver>> removed;
  dispatch::MutexLock guard(mutex_);
  // The stable form keeps the remaining registrations in order, which is the order of delivery.
  auto keep = std::stable_partition(observers_.begin(), observers_.end(), [&](const auto& o) {
    const auto& p = *o->p_;
    // A given name matches only registrations made for that name: removing "A" leaves the same
    // owner's any-name registration in place. The sender filter works alike.
    const bool match = p.ownedBy(owner) && (!name || (p.name && *p.name == *name)) &&
                       (!object || (!p.anyObject && p.object.lock() == object));
    return !match;
  });
  // The flags are cleared before the move below empties these pointers.
  for (auto it = keep; it != observers_.end(); ++it) (*it)->p_->active.store(false, std::memory_order_release);
  removed.assign(std::make_move_iterator(keep), std::make_move_iterator(observers_.end()));
  observers_.erase(keep, observers_.end());
}

void NotificationCenter::post(const NotificationName& name, const std::shared_ptr<Object>& object,
                              const Value& userInfo) {
  post(Notification(name, object, userInfo));
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<NotificationObserver>> matching;
  {
    dispatch::MutexLock guard(mutex_);
    // Owner-form registrations whose owner is gone are dropped here.
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [](const auto& o) {
                                      if (!o->p_->ownerGone()) return false;
                                      o->p_->active.store(false, std::memory_order_release);
                                      return true;
                                    }),
                     observers_.end());
    for (const auto& o : observers_)
      if (o->p_->matches(notification)) matching.push_back(o);
  }
  for (const auto& o : matching) {
    const auto& p = *o->p_;
    // Tested for each one in turn, because an observer called earlier in this loop may have
    // removed this one.
    if (!o->isActive()) continue;
    std::shared_ptr<const void> owner;
    if (p.hasOwner) {
      // The strong reference keeps the owner alive until its block has returned.
      owner = p.owner.lock();
      if (!owner) continue;
    }
    if (p.queue && p.queue != OperationQueue::currentQueue()) {
      // The operation holds the registration and a copy of the notification, so both last until it
      // runs. The owner needs no check there, as owner registrations have no queue.
      p.queue->addOperation([o, notification] {
        if (o->isActive()) o->p_->block(notification);
      });
      continue;
    }
    p.block(notification);
  }
}

std::size_t NotificationCenter::observerCount() const {
  dispatch::MutexLock guard(mutex_);
  // Leaves out registrations whose owner has gone but which no post has pruned yet.
  return static_cast<std::size_t>(
      std::count_if(observers_.begin(), observers_.end(), [](const auto& o) { return !o->p_->ownerGone(); }));
}

}  // namespace ns
