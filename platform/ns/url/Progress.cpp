/*
 * Keeps unit counts, flags and handlers for a tree of work items, each node guarding them with its
 * own mutex. Count changes travel up: a setter calls notifyParent, which calls the parent's
 * childChanged, and so on to the root. Cancel, pause and resume travel down through transition.
 * Locks are nested only from parent to child, when a fraction is summed, so code going upwards
 * must release its lock first. Change notices and handlers also run unlocked, because they may
 * call back into the same object.
 */
#include "ns/url/Progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ns {

std::shared_ptr<Progress> Progress::progressWithTotalUnitCount(std::int64_t totalUnitCount) {
  auto progress = std::make_shared<Progress>();
  progress->setTotalUnitCount(totalUnitCount);
  return progress;
}

std::shared_ptr<Progress> Progress::discreteProgressWithTotalUnitCount(std::int64_t totalUnitCount) {
  return progressWithTotalUnitCount(totalUnitCount);
}

// The total is set before the child is attached, so the parent sees a child that already has its
// count.
std::shared_ptr<Progress> Progress::progressWithTotalUnitCount(std::int64_t totalUnitCount,
                                                               const std::shared_ptr<Progress>& parent,
                                                               std::int64_t pendingUnitCount) {
  auto progress = progressWithTotalUnitCount(totalUnitCount);
  if (parent) parent->addChild(progress, pendingUnitCount);
  return progress;
}

Progress::Progress(Value userInfo) : userInfo_(std::move(userInfo)) {}

Progress::~Progress() = default;

// Null, the object itself and a child whose parent is still alive are ignored without a report.
// The parent owns the child and the child holds only a weak pointer back, which avoids an
// ownership cycle. This object must itself be held by a shared_ptr, or weak_from_this() is empty
// and the child's changes cannot reach it.
void Progress::addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount) {
  if (!child || child.get() == this) return;
  {
    dispatch::MutexLock lock(child->mutex_);
    if (!child->parent_.expired()) return;  // a child has one parent
    child->parent_ = weak_from_this();
  }
  willChangeValueForKey("fractionCompleted");
  {
    dispatch::MutexLock lock(mutex_);
    children_.push_back(Child{child, pendingUnitCount});
  }
  didChangeValueForKey("fractionCompleted");
  notifyParent();
  // A child that is finished already counts at once.
  if (child->isFinished()) childChanged(child.get());
}

std::int64_t Progress::totalUnitCount() const {
  dispatch::MutexLock lock(mutex_);
  return total_;
}

void Progress::setTotalUnitCount(std::int64_t count) { setCount("totalUnitCount", &Progress::total_, count); }

std::int64_t Progress::completedUnitCount() const {
  dispatch::MutexLock lock(mutex_);
  return completed_;
}

void Progress::setCompletedUnitCount(std::int64_t count) {
  setCount("completedUnitCount", &Progress::completed_, count);
}

// Shared by both count setters; field selects the member. An unchanged value sends no notice. The
// lock is dropped around the notices because an observer that reads a count takes mutex_ itself.
void Progress::setCount(const char* key, std::int64_t Progress::*field, std::int64_t value) {
  {
    dispatch::MutexLock lock(mutex_);
    if (this->*field == value) return;
  }
  willChangeValueForKey(key);
  {
    dispatch::MutexLock lock(mutex_);
    this->*field = value;
  }
  didChangeValueForKey(key);
  notifyParent();
}

// With a total of 100, 20 completed and a half-done child standing for 40, this gives (20 + 0.5 *
// 40) / 100 = 0.4. Nothing caps the result: 150 completed of 100 gives 1.5. Each child's mutex is
// taken while this one is held.
double Progress::fractionLocked() const {
  if (total_ <= 0 || completed_ < 0) return 0;
  double done = static_cast<double>(completed_);
  for (const Child& c : children_) done += c.progress->fractionCompleted() * static_cast<double>(c.pending);
  return done / static_cast<double>(total_);
}

double Progress::fractionCompleted() const {
  dispatch::MutexLock lock(mutex_);
  return fractionLocked();
}

bool Progress::isIndeterminate() const {
  dispatch::MutexLock lock(mutex_);
  // A total of 0 with 5 completed is neither indeterminate nor finished, since isFinished needs a
  // total above zero.
  return total_ < 0 || completed_ < 0 || (total_ == 0 && completed_ == 0);
}

bool Progress::isFinished() const {
  dispatch::MutexLock lock(mutex_);
  return total_ > 0 && completed_ >= total_;
}

// The shared_ptr keeps the parent alive during the call. The lock must be released before it,
// because childChanged asks this object isFinished(), which takes the same mutex.
void Progress::notifyParent() {
  std::shared_ptr<Progress> parent;
  {
    dispatch::MutexLock lock(mutex_);
    parent = parent_.lock();
  }
  if (parent) parent->childChanged(this);
}

// A finished child's units move into completed_ and it leaves the list, so they are not counted
// twice: 20 completed plus a child standing for 40 becomes 60. A child no longer in the list, or
// not finished, only causes a fraction notice.
void Progress::childChanged(Progress* child) {
  if (child->isFinished()) {
    bool found = false;
    {
      dispatch::MutexLock lock(mutex_);
      found =
          std::any_of(children_.begin(), children_.end(), [&](const Child& c) { return c.progress.get() == child; });
    }
    if (found) {
      willChangeValueForKey("completedUnitCount");
      {
        dispatch::MutexLock lock(mutex_);
        // Searched again because the lock was released for the notice, and another thread may have
        // removed the child meanwhile.
        auto it =
            std::find_if(children_.begin(), children_.end(), [&](const Child& c) { return c.progress.get() == child; });
        if (it != children_.end()) {
          completed_ += it->pending;
          children_.erase(it);
        }
      }
      didChangeValueForKey("completedUnitCount");
      notifyParent();
      return;
    }
  }
  willChangeValueForKey("fractionCompleted");
  didChangeValueForKey("fractionCompleted");
  notifyParent();
}

bool Progress::isCancellable() const {
  dispatch::MutexLock lock(mutex_);
  return cancellable_;
}

void Progress::setCancellable(bool cancellable) { changeFlag("cancellable", &Progress::cancellable_, cancellable); }

bool Progress::isPausable() const {
  dispatch::MutexLock lock(mutex_);
  return pausable_;
}

void Progress::setPausable(bool pausable) { changeFlag("pausable", &Progress::pausable_, pausable); }

bool Progress::isCancelled() const {
  dispatch::MutexLock lock(mutex_);
  return cancelled_;
}

bool Progress::isPaused() const {
  dispatch::MutexLock lock(mutex_);
  return paused_;
}

// Works like setCount but does not tell the parent, as flags do not travel upwards.
void Progress::changeFlag(const char* key, bool Progress::*field, bool value) {
  {
    dispatch::MutexLock lock(mutex_);
    if (this->*field == value) return;
  }
  willChangeValueForKey(key);
  {
    dispatch::MutexLock lock(mutex_);
    this->*field = value;
  }
  didChangeValueForKey(key);
}

void Progress::cancel() {
  {
    dispatch::MutexLock lock(mutex_);
    if (cancelled_) return;
  }
  transition("cancelled", &Progress::cancelled_, true, &Progress::cancellationHandler_, &Progress::cancel);
}

void Progress::pause() {
  {
    dispatch::MutexLock lock(mutex_);
    // A cancelled progress can no longer be paused, but resume() checks only paused_, so one
    // paused before its cancellation can still be resumed.
    if (paused_ || cancelled_) return;
  }
  transition("paused", &Progress::paused_, true, &Progress::pausingHandler_, &Progress::pause);
}

void Progress::resume() {
  {
    dispatch::MutexLock lock(mutex_);
    if (!paused_) return;
  }
  transition("paused", &Progress::paused_, false, &Progress::resumingHandler_, &Progress::resume);
}

// Sets the flag, then runs the handler and passes the same step on to the children.
void Progress::transition(const char* key, bool Progress::*flag, bool value, Handler Progress::*handler,
                          void (Progress::*step)()) {
  changeFlag(key, flag, value);
  // The handler is read after the flag is set. setCancellationHandler stores its handler and reads
  // the flag under one lock, so a handler set during a cancel is not missed. The copied list keeps
  // the children alive if one finishes and is erased meanwhile. A child already in the wanted
  // state returns at once, and its own children are not visited.
  Handler run;
  std::vector<Child> children;
  {
    dispatch::MutexLock lock(mutex_);
    run = this->*handler;
    children = children_;
  }
  if (run) run();
  for (const Child& c : children) (c.progress.get()->*step)();
}

void Progress::setCancellationHandler(Handler handler) {
  bool now = false;
  {
    dispatch::MutexLock lock(mutex_);
    // Copied, not moved, because the handler may still be called below.
    cancellationHandler_ = handler;
    now = cancelled_;
  }
  if (now && handler) handler();
}

// Unlike a cancellation handler, one set while already paused is not run; it waits for the next
// pause.
void Progress::setPausingHandler(Handler handler) {
  dispatch::MutexLock lock(mutex_);
  pausingHandler_ = std::move(handler);
}

void Progress::setResumingHandler(Handler handler) {
  dispatch::MutexLock lock(mutex_);
  resumingHandler_ = std::move(handler);
}

std::string Progress::localizedDescription() const {
  dispatch::MutexLock lock(mutex_);
  if (description_) return *description_;
  // The small addition offsets rounding in the division: 29 of 100 times 100 comes out just below
  // 29 and would show as 28%. A real 99.9 still shows as 99.
  const double percent = std::floor(fractionLocked() * 100 + 1e-9);
  return std::to_string(static_cast<long long>(percent)) + "% completed";
}

// Passing nullopt brings back the generated text. The notices are sent even when the text is
// unchanged.
void Progress::setLocalizedDescription(std::optional<std::string> text) {
  willChangeValueForKey("localizedDescription");
  {
    dispatch::MutexLock lock(mutex_);
    description_ = std::move(text);
  }
  didChangeValueForKey("localizedDescription");
}

std::string Progress::localizedAdditionalDescription() const {
  dispatch::MutexLock lock(mutex_);
  if (additionalDescription_) return *additionalDescription_;
  // The test of isIndeterminate() is written out here, as calling it would take mutex_ a second
  // time.
  if (total_ < 0 || completed_ < 0 || (total_ == 0 && completed_ == 0)) return {};
  return std::to_string(completed_) + " of " + std::to_string(total_);
}

void Progress::setLocalizedAdditionalDescription(std::optional<std::string> text) {
  willChangeValueForKey("localizedAdditionalDescription");
  {
    dispatch::MutexLock lock(mutex_);
    additionalDescription_ = std::move(text);
  }
  didChangeValueForKey("localizedAdditionalDescription");
}

Value Progress::userInfo() const {
  dispatch::MutexLock lock(mutex_);
  return userInfo_;
}

// A null value removes the key. If userInfo_ is not a dictionary, it is replaced by a new one
// holding just this entry, or by an empty one when value is null.
void Progress::setUserInfoObject(const std::string& key, Value value) {
  dispatch::MutexLock lock(mutex_);
  Dictionary d;
  if (const Dictionary* existing = userInfo_.getDictionary()) d = *existing;
  if (value.isNull())
    d.remove(key);
  else
    d.set(key, std::move(value));
  userInfo_ = Value(std::move(d));
}

Value Progress::valueForKey(const std::string& key) const {
  if (key == "totalUnitCount") return totalUnitCount();
  if (key == "completedUnitCount") return completedUnitCount();
  if (key == "fractionCompleted") return fractionCompleted();
  if (key == "cancelled") return isCancelled();
  if (key == "paused") return isPaused();
  if (key == "cancellable") return isCancellable();
  if (key == "pausable") return isPausable();
  if (key == "localizedDescription") return localizedDescription();
  if (key == "localizedAdditionalDescription") return localizedAdditionalDescription();
  return KeyValueObserving::valueForKey(key);
}

std::vector<std::string> Progress::keyPathsForValuesAffectingValueForKey(const std::string& key) const {
  // The additional description shows the counts alone, so a child's partial progress does not
  // affect it. The percentage text below also depends on the fraction, which such progress does
  // change.
  if (key == "fractionCompleted" || key == "localizedAdditionalDescription")
    return {"completedUnitCount", "totalUnitCount"};
  if (key == "localizedDescription") return {"completedUnitCount", "totalUnitCount", "fractionCompleted"};
  return {};
}

std::string Progress::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  // One lock covers the fraction and both counts, so the printed numbers belong to the same moment
  // for this object.
  dispatch::MutexLock lock(mutex_);
  char fraction[32];
  std::snprintf(fraction, sizeof fraction, "%.4f", fractionLocked());
  return "<NSProgress: " + std::string(address) + "> : Fraction completed: " + fraction +
         " / Completed: " + std::to_string(completed_) + " of " + std::to_string(total_);
}

}  // namespace ns
