#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/KeyValueObserving.h"
#include "ns/Object.h"
#include "ns/Value.h"

namespace ns {

// The progress of a piece of work: a total and a completed count of units, and the
// fraction they make, with cancellation and pausing that the work's owner hears of through
// handlers.
//
// Children: a child stands for pendingUnitCount units of its parent's total. The parent's
// fraction is its own completed units plus, for each child, the child's fraction of its
// units, over its total; a child that finishes adds its units to the parent's completed
// count and leaves. Cancelling or pausing a parent does the same to its children.
//
// Indeterminate: a total or completed count below zero, or both zero; the fraction is then
// 0. Finished: the completed count has reached a total above zero.
//
// Handlers run on the thread that cancels, pauses or resumes, without any lock held; a
// cancellation handler set on a cancelled progress runs at once.
//
// Observation: "totalUnitCount", "completedUnitCount", "fractionCompleted", "cancelled",
// "paused", "cancellable", "pausable", "localizedDescription" and
// "localizedAdditionalDescription" are observable (KeyValueObserving); a child's change is
// a change of its parent's fraction too. Notices come on the thread that made the change.
//
// Threading: every member may be called from any thread.
class Progress : public Object, public KeyValueObserving, public std::enable_shared_from_this<Progress> {
public:
  using Handler = std::function<void()>;

  // Without a parent.
  static std::shared_ptr<Progress> progressWithTotalUnitCount(std::int64_t totalUnitCount);
  static std::shared_ptr<Progress> discreteProgressWithTotalUnitCount(std::int64_t totalUnitCount);
  // A child of parent standing for pendingUnitCount of its units.
  static std::shared_ptr<Progress> progressWithTotalUnitCount(std::int64_t totalUnitCount,
                                                              const std::shared_ptr<Progress>& parent,
                                                              std::int64_t pendingUnitCount);
  explicit Progress(Value userInfo = Value());
  ~Progress() override;

  void addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount);

  std::int64_t totalUnitCount() const;
  void setTotalUnitCount(std::int64_t count);
  std::int64_t completedUnitCount() const;
  void setCompletedUnitCount(std::int64_t count);
  double fractionCompleted() const;
  bool isIndeterminate() const;
  bool isFinished() const;

  bool isCancellable() const;
  void setCancellable(bool cancellable);
  bool isPausable() const;
  void setPausable(bool pausable);
  bool isCancelled() const;
  bool isPaused() const;
  // Cancelling is final; pause() and resume() may alternate.
  void cancel();
  void pause();
  void resume();
  void setCancellationHandler(Handler handler);
  void setPausingHandler(Handler handler);
  void setResumingHandler(Handler handler);

  // "37% completed" (the fraction, rounded down); set texts replace the made ones.
  std::string localizedDescription() const;
  void setLocalizedDescription(std::optional<std::string> text);
  // "37 of 100"; empty while indeterminate.
  std::string localizedAdditionalDescription() const;
  void setLocalizedAdditionalDescription(std::optional<std::string> text);

  const std::optional<std::string>& kind() const { return kind_; }
  void setKind(std::optional<std::string> kind) { kind_ = std::move(kind); }
  Value userInfo() const;
  void setUserInfoObject(const std::string& key, Value value);

  Value valueForKey(const std::string& key) const override;
  std::vector<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) const override;
  std::string className() const override { return "NSProgress"; }
  std::string description() const override;

private:
  struct Child {
    std::shared_ptr<Progress> progress;
    std::int64_t pending;
  };
  double fractionLocked() const REQUIRES(mutex_);
  // A child's counts changed: its fraction is ours too; a finished child's units are done.
  void childChanged(Progress* child);
  void setCount(const char* key, std::int64_t Progress::*field, std::int64_t value);
  void changeFlag(const char* key, bool Progress::*field, bool value);
  void transition(const char* key, bool Progress::*flag, bool value, Handler Progress::*handler,
                  void (Progress::*step)());
  void notifyParent();

  mutable dispatch::Mutex mutex_;
  std::int64_t total_ GUARDED_BY(mutex_) = 0;
  std::int64_t completed_ GUARDED_BY(mutex_) = 0;
  bool cancellable_ GUARDED_BY(mutex_) = true;
  bool pausable_ GUARDED_BY(mutex_) = false;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  bool paused_ GUARDED_BY(mutex_) = false;
  Handler cancellationHandler_ GUARDED_BY(mutex_);
  Handler pausingHandler_ GUARDED_BY(mutex_);
  Handler resumingHandler_ GUARDED_BY(mutex_);
  std::optional<std::string> description_ GUARDED_BY(mutex_);
  std::optional<std::string> additionalDescription_ GUARDED_BY(mutex_);
  Value userInfo_ GUARDED_BY(mutex_);
  std::vector<Child> children_ GUARDED_BY(mutex_);
  std::weak_ptr<Progress> parent_ GUARDED_BY(mutex_);
  std::optional<std::string> kind_;  // set by the owner before sharing
};

}  // namespace ns
