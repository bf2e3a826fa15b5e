/*
 * Counts resumed tasks against suspended and completed ones and turns the count into a delayed
 * on/off indicator. The counting methods change activityCount_ under the lock and queue an update;
 * the update compares the count with the current state and hands the next state to
 * setCurrentState, which starts or cancels the two delay timers and switches the visibility. A
 * timer that fires feeds its result back into setCurrentState.
 */
#include "httpclient/HCNetworkActivityIndicatorManager.h"

#include "dispatch/Queue.h"
#include "httpclient/HCURLSessionManager.h"
#include "ns/RunLoop.h"
#include "ns/url/URLSessionTask.h"
#include "ui/Application.h"

// The state machine moves only on the main thread (the update is queued there, the timers
// fire there); setEnabled(false) may move it to 0 from any thread. Changes are announced
// to observers and acted on outside the lock, so observers and the action closure may call
// back into the manager.

namespace {

constexpr const char* kActivityCount = "activityCount";
constexpr const char* kVisible = "networkActivityIndicatorVisible";
constexpr const char* kCurrentState = "currentState";

// False for a notification whose object is not a session task, and for a task without a request or
// URL. Start and finish use the same test, so a task left out of the count at its start is left
// out at its finish too.
bool hasRequestURL(const ns::Notification& notification) {
  auto task = notification.objectAs<ns::URLSessionTask>();
  if (!task) return false;
  auto request = task->originalRequest();
  return request && request->url();
}

}  // namespace

const std::shared_ptr<HCNetworkActivityIndicatorManager>& HCNetworkActivityIndicatorManager::sharedManager() {
  // The pointer is allocated once and never deleted, so the shared manager still exists when
  // notifications arrive during process exit.
  static const auto* manager = new std::shared_ptr<HCNetworkActivityIndicatorManager>(create());
  return *manager;
}

// Observers are registered here and not in the constructor, because a weak pointer can be taken
// only once a shared pointer owns the manager. The closures hold it weakly: a strong capture would
// let the notification center keep the manager alive, and the destructor that removes the
// observers would not run.
std::shared_ptr<HCNetworkActivityIndicatorManager> HCNetworkActivityIndicatorManager::create() {
  auto manager = std::make_shared<HCNetworkActivityIndicatorManager>(Token{});
  std::weak_ptr<HCNetworkActivityIndicatorManager> weak = manager;
  auto& center = ns::NotificationCenter::defaultCenter();
  auto started = [weak](const ns::Notification& note) {
    if (auto strong = weak.lock()) strong->networkRequestDidStart(note);
  };
  auto finished = [weak](const ns::Notification& note) {
    if (auto strong = weak.lock()) strong->networkRequestDidFinish(note);
  };
  manager->observers_.push_back(
      center.addObserver(std::string(HCNetworkingTaskDidResumeNotification), nullptr, started));
  // Suspending and completing both lower the count, so a task that is resumed, suspended, resumed
  // and completed adds up to +1 -1 +1 -1 = 0.
  manager->observers_.push_back(
      center.addObserver(std::string(HCNetworkingTaskDidSuspendNotification), nullptr, finished));
  manager->observers_.push_back(
      center.addObserver(std::string(HCNetworkingTaskDidCompleteNotification), nullptr, finished));
  return manager;
}

HCNetworkActivityIndicatorManager::HCNetworkActivityIndicatorManager(Token) {}

HCNetworkActivityIndicatorManager::~HCNetworkActivityIndicatorManager() {
  for (const auto& observer : observers_) ns::NotificationCenter::defaultCenter().removeObserver(observer);
  // The timers are taken out under the lock but invalidated after it is released, so no timer code
  // runs while the lock is held.
  std::shared_ptr<ns::Timer> activation;
  std::shared_ptr<ns::Timer> completion;
  {
    dispatch::MutexLock lock(mutex_);
    activation = std::move(activationDelayTimer_);
    completion = std::move(completionDelayTimer_);
  }
  if (activation) activation->invalidate();
  if (completion) completion->invalidate();
}

bool HCNetworkActivityIndicatorManager::isEnabled() const {
  dispatch::MutexLock lock(mutex_);
  return enabled_;
}

void HCNetworkActivityIndicatorManager::setEnabled(bool enabled) {
  {
    dispatch::MutexLock lock(mutex_);
    // Enabling sets only the flag. The count is kept while disabled, but tasks already running
    // move the state only when the next count change queues an update.
    enabled_ = enabled;
  }
  // The flag is cleared first, so an update already waiting on the main queue returns early
  // instead of starting a new delay.
  if (!enabled) setCurrentState(State::NotActive);
}

bool HCNetworkActivityIndicatorManager::isNetworkActivityIndicatorVisible() const {
  dispatch::MutexLock lock(mutex_);
  return visible_;
}

bool HCNetworkActivityIndicatorManager::isNetworkActivityOccurring() const {
  dispatch::MutexLock lock(mutex_);
  return activityCount_ > 0;
}

double HCNetworkActivityIndicatorManager::activationDelay() const {
  dispatch::MutexLock lock(mutex_);
  return activationDelay_;
}

void HCNetworkActivityIndicatorManager::setActivationDelay(double seconds) {
  // Read when the next activation timer is made; a timer already running keeps its old interval.
  dispatch::MutexLock lock(mutex_);
  activationDelay_ = seconds;
}

double HCNetworkActivityIndicatorManager::completionDelay() const {
  dispatch::MutexLock lock(mutex_);
  return completionDelay_;
}

void HCNetworkActivityIndicatorManager::setCompletionDelay(double seconds) {
  dispatch::MutexLock lock(mutex_);
  completionDelay_ = seconds;
}

std::int64_t HCNetworkActivityIndicatorManager::activityCount() const {
  dispatch::MutexLock lock(mutex_);
  return activityCount_;
}

void HCNetworkActivityIndicatorManager::setActivityCount(std::int64_t count) {
  {
    dispatch::MutexLock lock(mutex_);
    activityCount_ = count;
  }
  updateLater();
}

void HCNetworkActivityIndicatorManager::incrementActivityCount() {
  // The announcements bracket the change but stay outside the lock, since an observer may read the
  // count through valueForKey, which takes the lock itself.
  willChangeValueForKey(kActivityCount);
  {
    dispatch::MutexLock lock(mutex_);
    ++activityCount_;
  }
  didChangeValueForKey(kActivityCount);
  updateLater();
}

void HCNetworkActivityIndicatorManager::decrementActivityCount() {
  willChangeValueForKey(kActivityCount);
  {
    dispatch::MutexLock lock(mutex_);
    // A finish can arrive for a task that was resumed before this manager began observing. The
    // count then stays at 0 instead of going negative and swallowing the next start.
    activityCount_ = activityCount_ <= 0 ? 0 : activityCount_ - 1;
  }
  didChangeValueForKey(kActivityCount);
  updateLater();
}

HCNetworkActivityIndicatorManager::State HCNetworkActivityIndicatorManager::currentState() const {
  dispatch::MutexLock lock(mutex_);
  return currentState_;
}

void HCNetworkActivityIndicatorManager::setNetworkingActivityActionWithBlock(ActionBlock block) {
  // The closure is not called here; it first runs at the next change of visibility.
  dispatch::MutexLock lock(mutex_);
  networkActivityActionBlock_ = std::move(block);
}

void HCNetworkActivityIndicatorManager::networkRequestDidStart(const ns::Notification& notification) {
  if (hasRequestURL(notification)) incrementActivityCount();
}

void HCNetworkActivityIndicatorManager::networkRequestDidFinish(const ns::Notification& notification) {
  if (hasRequestURL(notification)) decrementActivityCount();
}

ns::Value HCNetworkActivityIndicatorManager::valueForKey(const std::string& key) const {
  if (key == kActivityCount) return ns::Value(activityCount());
  if (key == kVisible) return ns::Value(isNetworkActivityIndicatorVisible());
  if (key == kCurrentState) return ns::Value(static_cast<std::int64_t>(currentState()));
  return KeyValueObserving::valueForKey(key);
}

// Changes made before the main queue gets to run are judged by the final count: 0 to 1 and back to
// 0 leaves an inactive manager inactive. The weak pointer lets the manager go away while an update
// waits.
void HCNetworkActivityIndicatorManager::updateLater() {
  std::weak_ptr<HCNetworkActivityIndicatorManager> weak = weak_from_this();
  dispatch::Queue::main().async([weak] {
    if (auto strong = weak.lock()) strong->updateCurrentStateForNetworkActivityChange();
  });
}

void HCNetworkActivityIndicatorManager::updateCurrentStateForNetworkActivityChange() {
  State state;
  bool occurring;
  {
    // State and count are read under one lock so that they belong together; the lock is released
    // before setCurrentState, which takes it again.
    dispatch::MutexLock lock(mutex_);
    if (!enabled_) return;
    state = currentState_;
    occurring = activityCount_ > 0;
  }
  switch (state) {
    case State::NotActive:
      if (occurring) setCurrentState(State::DelayingStart);
      break;
    case State::DelayingStart:
      break;  // the activation timer decides
    case State::Active:
      if (!occurring) setCurrentState(State::DelayingEnd);
      break;
    case State::DelayingEnd:
      // The indicator is still visible in this state, so going back to Active only cancels the
      // completion timer and does not call the action closure again.
      if (occurring) setCurrentState(State::Active);
      break;  // otherwise the completion timer decides
  }
}

void HCNetworkActivityIndicatorManager::setCurrentState(State state) {
  {
    dispatch::MutexLock lock(mutex_);
    // Asking for the current state does nothing, so a running delay timer is not restarted.
    if (currentState_ == state) return;
  }
  willChangeValueForKey(kCurrentState);
  {
    dispatch::MutexLock lock(mutex_);
    currentState_ = state;
  }
  // The timers and the visibility are handled before didChangeValueForKey, so an observer told of
  // the new state already finds them matching it.
  switch (state) {
    // Both timers are cancelled because disabling can lead here from any state, including the two
    // waiting ones.
    case State::NotActive:
      cancelActivationDelayTimer();
      cancelCompletionDelayTimer();
      setNetworkActivityIndicatorVisible(false);
      break;
    case State::DelayingStart:
      startActivationDelayTimer();
      break;
    // Reached from a fired activation timer or from DelayingEnd. Only the completion timer can
    // still be pending, as the activation timer is one-shot.
    case State::Active:
      cancelCompletionDelayTimer();
      setNetworkActivityIndicatorVisible(true);
      break;
    case State::DelayingEnd:
      startCompletionDelayTimer();
      break;
  }
  didChangeValueForKey(kCurrentState);
}

void HCNetworkActivityIndicatorManager::setNetworkActivityIndicatorVisible(bool visible) {
  {
    dispatch::MutexLock lock(mutex_);
    if (visible_ == visible) return;
  }
  willChangeValueForKey(kVisible);
  // The closure is copied together with the change and called after unlocking, so it may query the
  // manager or install another closure.
  ActionBlock action;
  {
    dispatch::MutexLock lock(mutex_);
    visible_ = visible;
    action = networkActivityActionBlock_;
  }
  didChangeValueForKey(kVisible);
  // A closure replaces the application's indicator entirely. With neither a closure nor an
  // application object, only the observable value changes.
  if (action) {
    action(visible);
  } else if (auto application = ui::Application::sharedApplication()) {
    application->setNetworkActivityIndicatorVisible(visible);
  }
}

// Shared by both delays, which differ in interval and in the method called on firing. The timer
// holds the manager weakly, so a pending delay does not prolong its life.
std::shared_ptr<ns::Timer> HCNetworkActivityIndicatorManager::scheduleTimer(
    double seconds, void (HCNetworkActivityIndicatorManager::*fired)()) {
  std::weak_ptr<HCNetworkActivityIndicatorManager> weak = weak_from_this();
  auto timer = ns::Timer::timer(seconds, false, [weak, fired](ns::Timer&) {
    if (auto strong = weak.lock()) ((*strong).*fired)();
  });
  ns::RunLoop::main().addTimer(timer, ns::RunLoopCommonModes);
  return timer;
}

void HCNetworkActivityIndicatorManager::startActivationDelayTimer() {
  // The delay is read through its accessor, which locks, so the timer must be made before the lock
  // below is taken.
  auto timer = scheduleTimer(activationDelay(), &HCNetworkActivityIndicatorManager::activationDelayTimerFired);
  std::shared_ptr<ns::Timer> previous;
  {
    dispatch::MutexLock lock(mutex_);
    previous = std::exchange(activationDelayTimer_, timer);
  }
  if (previous) previous->invalidate();
}

// With the default 1.0 s delay, a request lasting 0.4 s has brought the count back to 0 when the
// timer fires, so the state returns to NotActive and nothing was shown. If any task is running at
// that moment, even a later one, the indicator appears.
void HCNetworkActivityIndicatorManager::activationDelayTimerFired() {
  setCurrentState(isNetworkActivityOccurring() ? State::Active : State::NotActive);
}

void HCNetworkActivityIndicatorManager::startCompletionDelayTimer() {
  cancelCompletionDelayTimer();
  auto timer = scheduleTimer(completionDelay(), &HCNetworkActivityIndicatorManager::completionDelayTimerFired);
  dispatch::MutexLock lock(mutex_);
  completionDelayTimer_ = std::move(timer);
}

// The count need not be checked again: an update that saw new activity has already moved the state
// to Active and cancelled this timer. An update still queued at this point starts a new activation
// delay.
void HCNetworkActivityIndicatorManager::completionDelayTimerFired() { setCurrentState(State::NotActive); }

void HCNetworkActivityIndicatorManager::cancelActivationDelayTimer() {
  std::shared_ptr<ns::Timer> timer;
  {
    dispatch::MutexLock lock(mutex_);
    // Moving leaves the member null, so cancelling twice, or with no timer set, does nothing.
    timer = std::move(activationDelayTimer_);
  }
  if (timer) timer->invalidate();
}

void HCNetworkActivityIndicatorManager::cancelCompletionDelayTimer() {
  std::shared_ptr<ns::Timer> timer;
  {
    dispatch::MutexLock lock(mutex_);
    timer = std::move(completionDelayTimer_);
  }
  if (timer) timer->invalidate();
}
