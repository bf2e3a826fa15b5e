/*
 * Keeps the process-wide list of windows and turns raw touch input into events for views. The
 * constructor and destructor add and remove raw pointers in one registry, while showing a window
 * adds a strong reference there and hiding it drops that reference. The window lists are built
 * fresh from those raw pointers on each call, so callers work on copies. Touch input passes
 * through handleTouchInput, which updates the tracked touches and builds one event, and then
 * through sendEvent, where the gesture arena filters the touches before the views get them.
 */
#include "ui/Window.h"

#include <algorithm>
#include <cmath>

#include "dispatch/MainThreadChecker.h"
#include "ui/Commit.h"
#include "ui/GestureRecognizer.h"
#include "ui/Renderer.h"
#include "ui/Screen.h"
#include "ui/ViewController.h"

namespace ui {

namespace {

// The pointers in `all` own nothing, so each window must take itself out on destruction. `key` is
// weak: a key window that dies simply leaves no key window.
struct Registry {
  std::vector<Window*> all;                        // alive, in the order made
  std::vector<std::shared_ptr<Window>> keptAlive;  // the visible ones
  std::weak_ptr<Window> key;
  std::uint64_t nextVisibleOrder = 1;
};

Registry& registry() {
  // Never deleted, so a window destroyed while statics are torn down still finds a live registry.
  static auto* r = new Registry();
  return *r;
}

// Seconds from the end of one tap to the start of the next, and below it the distance between the
// two; both limits are inclusive.
constexpr double kMultiTapInterval = 0.35;
constexpr double kMultiTapDistance = 10;

}  // namespace

namespace detail {

void performCommit() {
  // The list holds its own strong references, so layout code may show or hide windows without
  // upsetting the loop. Layout comes first so that whoever is notified finds the windows laid out.
  for (const auto& window : Window::visibleWindows()) window->layoutIfNeeded();
  notifyScreenUpdate();
}

}  // namespace detail

Window::Window(const Rect& frame) : View(frame) {
  setWindowSelf(true);
  // Set on the layer directly: inside a constructor weak_from_this() is still empty, so
  // visibilityChanged could not get a shared pointer to the window.
  layer()->setHidden(true);
  registry().all.push_back(this);
}

Window::~Window() {
  auto& all = registry().all;
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

std::shared_ptr<Window> Window::create() { return std::make_shared<Window>(Screen::mainScreen()->bounds()); }

void Window::setWindowLevel(double level) {
  if (level_ == level) return;
  level_ = level;
  detail::setNeedsCommit();
}

void Window::visibilityChanged() {
  auto& r = registry();
  // Also holds the window through this call: the erase below may drop the last other reference,
  // and members are still used after it.
  auto me = std::static_pointer_cast<Window>(std::const_pointer_cast<Responder>(weak_from_this().lock()));
  if (isHidden()) {
    auto it = std::find_if(r.keptAlive.begin(), r.keptAlive.end(), [&](const auto& w) { return w.get() == this; });
    if (it != r.keptAlive.end()) r.keptAlive.erase(it);
  } else {
    // A new number for each showing puts the window in front on its level. With A at 1 and B at 2,
    // hiding and showing A gives it 3, so it is now over B.
    visibleOrder_ = r.nextVisibleOrder++;
    if (me) r.keptAlive.push_back(me);
    setNeedsLayout();
  }
  detail::setNeedsCommit();
  if (rootViewController_) rootViewControllerVisibilityChanged(*this, !isHidden());
}

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
  if (controller == rootViewController_) return;
  // The member changes before the install step, so code called from there already reads the new
  // root; `old` keeps the previous controller alive until the swap is done.
  auto old = std::move(rootViewController_);
  rootViewController_ = controller;
  installRootViewController(*this, old, controller);
}

bool Window::isKeyWindow() const { return registry().key.lock().get() == this; }

void Window::makeKeyWindow() {
  auto& r = registry();
  auto old = r.key.lock();
  if (old.get() == this) return;
  // Set before both callbacks, so isKeyWindow() is already false in resignKeyWindow of the old
  // window and true in becomeKeyWindow of this one.
  r.key = std::static_pointer_cast<Window>(std::const_pointer_cast<Responder>(weak_from_this().lock()));
  if (old) old->resignKeyWindow();
  becomeKeyWindow();
}

void Window::makeKeyAndVisible() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  setHidden(false);
  makeKeyWindow();
}

std::vector<std::shared_ptr<Window>> Window::allWindows() {
  std::vector<std::shared_ptr<Window>> out;
  // A window that no shared_ptr owns, or that is being destroyed, locks to null and is left out.
  for (Window* w : registry().all)
    if (auto p = std::static_pointer_cast<Window>(std::const_pointer_cast<Responder>(w->weak_from_this().lock())))
      out.push_back(std::move(p));
  return out;
}

std::vector<std::shared_ptr<Window>> Window::visibleWindows() {
  auto windows = allWindows();
  std::erase_if(windows, [](const auto& w) { return w->isHidden(); });
  std::stable_sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) {
    if (a->level_ != b->level_) return a->level_ < b->level_;
    return a->visibleOrder_ < b->visibleOrder_;
  });
  return windows;
}

std::shared_ptr<Window> Window::keyWindow() { return registry().key.lock(); }

// --- Events ---

void Window::sendEvent(const Event& event) {
  // The gesture recognizers see the touches first and may take them from the views.
  if (!gestures_) gestures_ = std::make_unique<GestureArena>();
  TouchSet cancelled, withheld;
  gestures_->deliver(event, cancelled, withheld);
  auto skip = [&](const TouchPtr& t) {
    return std::find(withheld.begin(), withheld.end(), t) != withheld.end() ||
           std::find(cancelled.begin(), cancelled.end(), t) != cancelled.end();
  };
  // Per view, in the order the views first appear, the touches of each phase.
  std::vector<ViewPtr> views;
  // Strong references are collected before any delivery, so a view that a handler removes stays
  // alive until the loop ends.
  for (const auto& t : event.allTouches()) {
    auto v = t->view();
    if (v && t->window().get() == this && std::find(views.begin(), views.end(), v) == views.end()) views.push_back(v);
  }
  for (const auto& view : views) {
    // Indexed by the TouchPhase value; touches that land at index 2 are not delivered.
    TouchSet phases[5];
    for (const auto& t : event.touchesForView(view.get())) {
      // Cancelled is tested first: a touch in both sets is reported as cancelled, while one only
      // withheld is not reported at all.
      if (std::find(cancelled.begin(), cancelled.end(), t) != cancelled.end())
        phases[static_cast<int>(TouchPhase::Cancelled)].push_back(t);
      else if (!skip(t))
        phases[static_cast<int>(t->phase())].push_back(t);
    }
    if (!phases[0].empty()) view->touchesBegan(phases[0], &event);
    if (!phases[1].empty()) view->touchesMoved(phases[1], &event);
    if (!phases[3].empty()) view->touchesEnded(phases[3], &event);
    if (!phases[4].empty()) view->touchesCancelled(phases[4], &event);
  }
}

void Window::handleTouchInput(const std::vector<TouchInput>& inputs) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Keeps the window alive while handlers run, even if one of them hides it. Without a shared
  // owner there is nothing to hand to the touches, so the input is dropped.
  auto me = std::static_pointer_cast<Window>(std::const_pointer_cast<Responder>(weak_from_this().lock()));
  if (!me) return;
  const double now = currentMediaTime();
  std::vector<TouchPtr> changed;
  for (const auto& input : inputs) {
    auto it = std::find_if(touches_.begin(), touches_.end(), [&](const auto& t) { return t.id == input.id; });
    if (input.phase == TouchPhase::Began) {
      if (it != touches_.end()) continue;
      auto touch = std::make_shared<Touch>();
      auto hit = hitTest(input.location, nullptr);
      touch->setView(hit ? hit : me);
      touch->setWindow(me);
      const double dx = input.location.x - lastTapLocation_.x, dy = input.location.y - lastTapLocation_.y;
      // The first touch never counts as a repeat, since lastTapTime_ starts at -1. A touch
      // beginning 0.2 s after the last end and 2 points away raises the count; after 0.5 s it
      // starts again at 1.
      const bool again =
          lastTapTime_ >= 0 && now - lastTapTime_ <= kMultiTapInterval && std::hypot(dx, dy) <= kMultiTapDistance;
      touch->setTapCount(again ? lastTapCount_ + 1 : 1);
      touch->update(TouchPhase::Began, input.location, now);
      touches_.push_back({input.id, touch});
      changed.push_back(touch);
      continue;
    }
    if (it == touches_.end() || input.phase == TouchPhase::Stationary) continue;
    it->touch->update(input.phase, input.location, now);
    changed.push_back(it->touch);
    if (input.phase == TouchPhase::Ended) {
      lastTapLocation_ = input.location;
      lastTapTime_ = now;
      lastTapCount_ = it->touch->tapCount();
    }
  }
  if (changed.empty()) return;
  // A tracked touch without input in this batch becomes stationary, keeping its place and time.
  // Otherwise its earlier Began or Moved would be delivered again.
  for (auto& t : touches_)
    if (std::find(changed.begin(), changed.end(), t.touch) == changed.end())
      t.touch->update(TouchPhase::Stationary, t.touch->windowLocation(), t.touch->timestamp());
  TouchSet all;
  for (const auto& t : touches_) all.push_back(t.touch);
  Event event(std::move(all), now);
  // The event is built first so that it still carries the ended touches. They leave the list
  // before sendEvent, so a handler that feeds in more input can begin a touch with the same id.
  std::erase_if(touches_, [](const auto& t) {
    return t.touch->phase() == TouchPhase::Ended || t.touch->phase() == TouchPhase::Cancelled;
  });
  sendEvent(event);
}

void Window::cancelAllTouches() {
  std::vector<TouchInput> inputs;
  // Collected first because handleTouchInput changes touches_. With nothing tracked the list is
  // empty and no event is sent.
  for (const auto& t : touches_) inputs.push_back({t.id, TouchPhase::Cancelled, t.touch->windowLocation()});
  handleTouchInput(inputs);
}

// --- Pictures ---

cg::ImageRef Window::renderImage(double scale) {
  // Brings pending layout up to date, or the picture would show old frames.
  layoutIfNeeded();
  return Renderer::renderImage(*layer(), scale);
}

bool Window::writePNG(const std::string& path, double scale) {
  layoutIfNeeded();
  return Renderer::writePNG(*layer(), scale, path);
}

}  // namespace ui
