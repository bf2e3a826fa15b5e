#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/Notification.h"
#include "ns/Object.h"

namespace ns {

class OperationQueue;

// The registration of one observer; keep it to remove the observer. The centre holds
// the registration until it is removed.
class NotificationObserver {
public:
  NotificationObserver(const NotificationObserver&) = delete;
  NotificationObserver& operator=(const NotificationObserver&) = delete;
  bool isActive() const;

  struct Private;
  explicit NotificationObserver(std::unique_ptr<Private> p);
  ~NotificationObserver();

private:
  friend class NotificationCenter;
  std::unique_ptr<Private> p_;
};

// A notification centre: observers register for a name, a sender, both or neither, and
// every notification posted that matches is delivered to them.
//
// Matching: an observer with a name only receives notifications of that name (nullopt: any
// name); with a sender only those posted by that very object (null: any sender). The sender
// filter does not keep the sender alive.
//
// Delivery: post() calls every matching observer synchronously on the poster's thread, in
// the order they registered, and returns when all have returned. An observer registered
// with an operation queue instead receives the notification as an operation added to that
// queue; post() does not wait for it (when the poster already runs on that queue, it is
// called inline like the others). Observers registered during a post do not receive it. An
// exception thrown by a synchronous observer propagates to the poster and ends that post.
//
// Removal: removeObserver(token) removes one registration; the owner forms remove the
// registrations made with that owner (optionally only those of one name or sender) and
// nothing else, so an owner that goes away (and removes "itself" on the way) never drops
// other parties' observers, token registrations made on its behalf included. Removal is safe
// at any time, also from inside a delivery: once it returns, no new delivery to that
// observer begins (queued deliveries are skipped too), though one already running on another
// thread may finish. An owner-form registration whose owner has been destroyed receives
// nothing more and is dropped.
//
// Threading: every member may be called from any thread. No lock is held while an observer
// runs, so observers may post, add and remove.
class NotificationCenter {
public:
  using Block = std::function<void(const Notification&)>;

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The process-wide centre.
  static NotificationCenter& defaultCenter();

  // Observer with a closure; returns the registration to remove it by.
  std::shared_ptr<NotificationObserver> addObserver(std::optional<NotificationName> name,
                                                    const std::shared_ptr<Object>& object,
                                                    std::shared_ptr<OperationQueue> queue, Block block);
  std::shared_ptr<NotificationObserver> addObserver(std::optional<NotificationName> name,
                                                    const std::shared_ptr<Object>& object, Block block) {
    return addObserver(std::move(name), object, nullptr, std::move(block));
  }

  // Observer on behalf of an owner (the platform's observer object): removable by owner,
  // and silent once the owner is destroyed.
  void addObserver(const std::weak_ptr<const void>& owner, Block block, std::optional<NotificationName> name,
                   const std::shared_ptr<Object>& object = nullptr);

  void removeObserver(const std::shared_ptr<NotificationObserver>& observer);
  // Every registration of owner (nullopt name and null object match all of them), or only
  // those registered with that name and/or sender.
  void removeObserver(const std::weak_ptr<const void>& owner, std::optional<NotificationName> name = std::nullopt,
                      const std::shared_ptr<Object>& object = nullptr);

  void post(const Notification& notification);
  void post(const NotificationName& name, const std::shared_ptr<Object>& object = nullptr,
            const Value& userInfo = Value());

  // Number of live registrations (for tests and diagnostics).
  std::size_t observerCount() const;

private:
  mutable dispatch::Mutex mutex_;
  std::vector<std::shared_ptr<NotificationObserver>> observers_ GUARDED_BY(mutex_);
};

}  // namespace ns
