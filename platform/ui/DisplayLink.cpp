/*
 * Runs a repeating timer for as long as a link's state calls for one. The methods that add,
 * remove, pause, invalidate or change the interval set their fields and then call update(), which
 * compares them with whether a timer exists and starts or stops it. The same call puts the link in
 * keptLinks() or takes it out, which is how an added link stays alive without another owner. The
 * timer holds the link weakly and passes each firing to tick().
 */
#include "ui/DisplayLink.h"

#include <algorithm>
#include <vector>

#include "ns/Timer.h"
#include "ui/Animation.h"

namespace ui {

DisplayLink::~DisplayLink() {
  if (timer_) timer_->invalidate();
}

std::shared_ptr<DisplayLink> DisplayLink::displayLinkWithAction(Action action) {
  return std::make_shared<DisplayLink>(std::move(action));
}

void DisplayLink::addToRunLoop(ns::RunLoop& runLoop, const ns::RunLoopMode& mode) {
  if (invalid_ || (runLoop_ && runLoop_ != &runLoop)) return;
  runLoop_ = &runLoop;
  modes_.insert(mode);
  update();
}

void DisplayLink::removeFromRunLoop(ns::RunLoop& runLoop, const ns::RunLoopMode& mode) {
  if (runLoop_ != &runLoop) return;
  modes_.erase(mode);
  update();
}

void DisplayLink::invalidate() {
  invalid_ = true;
  modes_.clear();
  update();
  action_ = nullptr;
}

void DisplayLink::setPaused(bool paused) {
  if (paused_ == paused) return;
  paused_ = paused;
  update();
}

void DisplayLink::setFrameInterval(long interval) {
  if (interval < 1 || interval == frameInterval_) return;
  frameInterval_ = interval;
  // update() leaves a running timer alone, so the old one must go first or the new interval would
  // not take effect.
  if (timer_) {
    timer_->invalidate();
    timer_.reset();
  }
  update();
}

namespace {

// The links added to a run loop, kept alive by it (main thread).
std::vector<std::shared_ptr<DisplayLink>>& keptLinks() {
  static auto* links = new std::vector<std::shared_ptr<DisplayLink>>();
  return *links;
}

}  // namespace

void DisplayLink::update() {
  auto self = weak_from_this().lock();
  const bool added = !invalid_ && runLoop_ && !modes_.empty();
  auto& kept = keptLinks();
  auto it = std::find(kept.begin(), kept.end(), self);
  if (added && self && it == kept.end()) kept.push_back(self);
  if (!added && it != kept.end()) kept.erase(it);

  const bool shouldRun = added && !paused_;
  if (shouldRun == (timer_ != nullptr)) return;
  if (!shouldRun) {
    timer_->invalidate();
    timer_.reset();
    return;
  }
  std::weak_ptr<DisplayLink> weak = self;
  // With a frame of 1/60 s, a frameInterval_ of 3 gives 0.05 s.
  const double interval = duration() * static_cast<double>(frameInterval_);
  timer_ = ns::Timer::timer(interval, true, [weak](ns::Timer&) {
    if (auto link = weak.lock()) link->tick();
  });
  runLoop_->addTimer(timer_, *modes_.begin());
}

void DisplayLink::tick() {
  timestamp_ = currentMediaTime();
  if (action_) {
    // A copy runs because the action may call invalidate(), which clears action_ during the call.
    auto action = action_;
    action(*this);
  }
}

}  // namespace ui
