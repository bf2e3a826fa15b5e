#pragma once

// Drives the application's network activity indicator (or a closure in its place) from the
// number of running HTTP tasks of every session manager, counted through the task
// notifications. The indicator shows only once activity has lasted activationDelay
// (1.0 s) and hides only after completionDelay (0.17 s) without activity, so that short
// requests do not make it flicker. Nothing happens until the manager is enabled.
//
// States: 0 inactive, 1 waiting to show, 2 showing, 3 waiting to hide. The delays are
// one-shot timers on the main run loop in the common modes, on the process clock.
//
// Threading: the counting operations may be called from any thread; the state update they
// cause is queued onto the main queue, so timers, the indicator and the action closure
// change on the main thread (except setEnabled(false) from another thread, which hides the
// indicator on that thread). The count, the flag and the state are guarded by the
// manager's lock, which is never held while observers or the action closure run.
// "activityCount", "networkActivityIndicatorVisible" and "currentState" are observable.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/KeyValueObserving.h"
#include "ns/Notification.h"
#include "ns/NotificationCenter.h"
#include "ns/Object.h"
#include "ns/Timer.h"

class HCNetworkActivityIndicatorManager : public ns::Object,
                                          public ns::KeyValueObserving,
                                          public std::enable_shared_from_this<HCNetworkActivityIndicatorManager> {
public:
  enum class State : std::int64_t {
    NotActive = 0,
    DelayingStart = 1,
    Active = 2,
    DelayingEnd = 3,
  };
  using ActionBlock = std::function<void(bool networkActivityIndicatorVisible)>;

  // The process-wide manager, made on first use.
  static const std::shared_ptr<HCNetworkActivityIndicatorManager>& sharedManager();
  // A manager of its own (observing the task notifications for its whole life).
  static std::shared_ptr<HCNetworkActivityIndicatorManager> create();
  ~HCNetworkActivityIndicatorManager() override;

  bool isEnabled() const;
  // Disabling goes back to state 0 at once, hiding the indicator.
  void setEnabled(bool enabled);
  bool isNetworkActivityIndicatorVisible() const;
  bool isNetworkActivityOccurring() const;
  double activationDelay() const;
  void setActivationDelay(double seconds);
  double completionDelay() const;
  void setCompletionDelay(double seconds);
  std::int64_t activityCount() const;
  void setActivityCount(std::int64_t count);
  void incrementActivityCount();
  // Never below 0.
  void decrementActivityCount();
  State currentState() const;
  // Called with the new visibility instead of changing the application's indicator.
  void setNetworkingActivityActionWithBlock(ActionBlock block);

  // A task notification counts only when its task has a request with a URL.
  void networkRequestDidStart(const ns::Notification& notification);
  void networkRequestDidFinish(const ns::Notification& notification);

  ns::Value valueForKey(const std::string& key) const override;
  std::string className() const override { return "HCNetworkActivityIndicatorManager"; }

private:
  struct Token {};

public:
  explicit HCNetworkActivityIndicatorManager(Token);

private:
  void updateCurrentStateForNetworkActivityChange();
  void updateLater();
  void setCurrentState(State state);
  void setNetworkActivityIndicatorVisible(bool visible);
  void startActivationDelayTimer();
  void activationDelayTimerFired();
  void startCompletionDelayTimer();
  void completionDelayTimerFired();
  void cancelActivationDelayTimer();
  void cancelCompletionDelayTimer();
  std::shared_ptr<ns::Timer> scheduleTimer(double seconds, void (HCNetworkActivityIndicatorManager::*fired)());

  mutable dispatch::Mutex mutex_;
  bool enabled_ GUARDED_BY(mutex_) = false;
  bool visible_ GUARDED_BY(mutex_) = false;
  double activationDelay_ GUARDED_BY(mutex_) = 1.0;
  double completionDelay_ GUARDED_BY(mutex_) = 0.17;
  std::int64_t activityCount_ GUARDED_BY(mutex_) = 0;
  State currentState_ GUARDED_BY(mutex_) = State::NotActive;
  std::shared_ptr<ns::Timer> activationDelayTimer_ GUARDED_BY(mutex_);
  std::shared_ptr<ns::Timer> completionDelayTimer_ GUARDED_BY(mutex_);
  ActionBlock networkActivityActionBlock_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<ns::NotificationObserver>> observers_;
};
