#pragma once

// A timer in step with the screen's refresh: calls its action once per frame (60 times a
// second, or every frameInterval-th frame) while it is added to a run loop and not paused.
// It reads the process clock, so with the manual clock installed it ticks as the test
// advances time: one tick for each frame reached, or a single tick when the clock jumps
// over several frames at once (missed frames are not made up).
//
// The run loop keeps an added display link (and so its action, and what the action holds)
// alive until it is invalidated or removed from every mode it was added in. Main thread
// (or the thread of its run loop) only.

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "ns/Object.h"
#include "ns/RunLoop.h"

namespace ns {
class Timer;
}

namespace ui {

class DisplayLink : public ns::Object, public std::enable_shared_from_this<DisplayLink> {
public:
  using Action = std::function<void(DisplayLink&)>;
  static std::shared_ptr<DisplayLink> displayLinkWithAction(Action action);
  ~DisplayLink() override;

  // A link belongs to the first run loop it is added to; adding it to another is ignored.
  void addToRunLoop(ns::RunLoop& runLoop, const ns::RunLoopMode& mode);
  void removeFromRunLoop(ns::RunLoop& runLoop, const ns::RunLoopMode& mode);
  // Removes it from every mode and drops the action for good.
  void invalidate();

  bool isPaused() const { return paused_; }
  void setPaused(bool paused);
  // Frames between ticks (1: every frame).
  long frameInterval() const { return frameInterval_; }
  void setFrameInterval(long interval);
  // Media time of the frame of the latest tick, and of the next one.
  double timestamp() const { return timestamp_; }
  double targetTimestamp() const { return timestamp_ + duration(); }
  // Seconds between two screen frames.
  double duration() const { return 1.0 / 60; }

  std::string className() const override { return "CADisplayLink"; }

  explicit DisplayLink(Action action) : action_(std::move(action)) {}

private:
  void update();
  void tick();

  Action action_;
  ns::RunLoop* runLoop_ = nullptr;
  std::set<ns::RunLoopMode> modes_;
  bool paused_ = false;
  bool invalid_ = false;
  long frameInterval_ = 1;
  double timestamp_ = 0;
  std::shared_ptr<ns::Timer> timer_;
};

}  // namespace ui
