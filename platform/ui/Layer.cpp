/*
 * Keeps a tree of layers and works out what each one shows at a given time. Each animatable setter
 * ends in change(), which asks for an action, writes the new value into the model at once and then
 * adds the animation, if there is one. The model thus holds the final value, and presentationAt()
 * applies the running animations to a copy of it. An added animation becomes a Running record,
 * whose run-loop timers tell its delegate of start and stop. Tree edits go through attach() and
 * detachFromSuperlayer(), which keep the child list and the back pointer in step.
 */
#include "ui/Layer.h"

#include <algorithm>
#include <cmath>

#include "dispatch/MainThreadChecker.h"
#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "ns/Timer.h"
#include "ui/Commit.h"
#include "ui/Renderer.h"

namespace ui {

// Invariants:
// - animations_ holds the running copies in the order they were added; a keyed one is the
//   only one with its key.
// - Every run's delegate hears animationDidStop exactly once (`reported`), whether the run
//   ends, is removed, is replaced or its layer goes away.
// - superlayer_ is set exactly while this layer is in its superlayer's sublayers_.

namespace {

// Indexed by the enum's value, in both directions, so the order must match LayerProperty: entry 4
// is "opacity" as Opacity is the fifth enumerator. A new property needs an entry here at the same
// place and a larger LayerPropertyCount; an entry left out would be a null pointer in the search
// below.
constexpr const char* kKeyPaths[LayerPropertyCount] = {
    "bounds",          "position",     "anchorPoint", "transform",    "opacity",     "hidden",
    "backgroundColor", "cornerRadius", "borderWidth", "borderColor",  "shadowColor", "shadowOpacity",
    "shadowOffset",    "shadowRadius", "contents",    "contentsRect",
};

// Colours are compared by sameColor() rather than as pointers, so setting an equal colour held in
// another object counts as no change and starts no animation.
bool sameValue(const AnimationValue& a, const AnimationValue& b) {
  if (a.index() != b.index()) return false;
  if (const auto* c = std::get_if<ColorPtr>(&a)) return sameColor(*c, std::get<ColorPtr>(b));
  return a == b;
}

// A one-shot timer on the main run loop for a media time. The delay is computed in
// seconds of the process clock, so a test that advances the manual clock by exactly the
// animation's length reaches it.
std::shared_ptr<ns::Timer> timerAt(double mediaTime, std::function<void(ns::Timer&)> block) {
  // A time already past gives 0, not a negative delay: for media time 10.0 at clock 10.3 the timer
  // is due at once.
  const double delay = std::max(0.0, mediaTime - currentMediaTime());
  auto timer = ns::Timer::timer(delay, false, std::move(block));
  ns::RunLoop::main().addTimer(timer);
  return timer;
}

}  // namespace

const char* keyPathOf(LayerProperty property) { return kKeyPaths[static_cast<int>(property)]; }

// Matches whole names only: "bounds" is found, "bounds.size" is not. Callers take nullopt as a
// reason to skip the value or the animation.
std::optional<LayerProperty> propertyForKeyPath(const std::string& keyPath) {
  for (int i = 0; i < LayerPropertyCount; ++i)
    if (keyPath == kKeyPaths[i]) return static_cast<LayerProperty>(i);
  return std::nullopt;
}

// --- State ---

AnimationValue LayerState::get(LayerProperty p) const {
  switch (p) {
    case LayerProperty::Bounds:
      return bounds;
    case LayerProperty::Position:
      return position;
    case LayerProperty::AnchorPoint:
      return anchorPoint;
    case LayerProperty::Transform:
      return transform;
    case LayerProperty::Opacity:
      return opacity;
    case LayerProperty::Hidden:
      return hidden;
    case LayerProperty::BackgroundColor:
      return backgroundColor;
    case LayerProperty::CornerRadius:
      return cornerRadius;
    case LayerProperty::BorderWidth:
      return borderWidth;
    case LayerProperty::BorderColor:
      return borderColor;
    case LayerProperty::ShadowColor:
      return shadowColor;
    case LayerProperty::ShadowOpacity:
      return shadowOpacity;
    case LayerProperty::ShadowOffset:
      return shadowOffset;
    case LayerProperty::ShadowRadius:
      return shadowRadius;
    case LayerProperty::Contents:
      return contents;
    case LayerProperty::ContentsRect:
      return contentsRect;
  }
  // Reached only for a value outside the enum; the result then holds the variant's first
  // alternative.
  return {};
}

void LayerState::set(LayerProperty p, const AnimationValue& v) {
  // The field's own type selects the alternative to read. A Point given for Opacity finds no
  // double, so the field keeps its value.
  auto assign = [&](auto& field) {
    using T = std::decay_t<decltype(field)>;
    if (const T* x = std::get_if<T>(&v)) field = *x;
  };
  switch (p) {
    case LayerProperty::Bounds:
      return assign(bounds);
    case LayerProperty::Position:
      return assign(position);
    case LayerProperty::AnchorPoint:
      return assign(anchorPoint);
    case LayerProperty::Transform:
      return assign(transform);
    case LayerProperty::Opacity:
      return assign(opacity);
    case LayerProperty::Hidden:
      return assign(hidden);
    case LayerProperty::BackgroundColor:
      return assign(backgroundColor);
    case LayerProperty::CornerRadius:
      return assign(cornerRadius);
    case LayerProperty::BorderWidth:
      return assign(borderWidth);
    case LayerProperty::BorderColor:
      return assign(borderColor);
    case LayerProperty::ShadowColor:
      return assign(shadowColor);
    case LayerProperty::ShadowOpacity:
      return assign(shadowOpacity);
    case LayerProperty::ShadowOffset:
      return assign(shadowOffset);
    case LayerProperty::ShadowRadius:
      return assign(shadowRadius);
    case LayerProperty::Contents:
      return assign(contents);
    case LayerProperty::ContentsRect:
      return assign(contentsRect);
  }
}

// Moves the anchor point to the origin, applies the transform there, then moves the origin to
// position; in another order the layer would not turn about its anchor. With bounds (0, 0, 100,
// 50), anchor (0.5, 0.5) and position (200, 100), the corner (0, 0) goes to (-50, -25) and then to
// (150, 75). A bounds origin of (0, 30) makes ay 55, so the content at y = 30 lands at 75 instead:
// that is how scrolling shifts the content.
AffineTransform LayerState::toSuperlayer() const {
  const double ax = bounds.origin.x + anchorPoint.x * bounds.size.width;
  const double ay = bounds.origin.y + anchorPoint.y * bounds.size.height;
  return AffineTransform::makeTranslation(-ax, -ay)
      .concatenating(transform.affine())
      .concatenating(AffineTransform::makeTranslation(position.x, position.y));
}

// For bounds of 100 by 50 centred on position (200, 100) this is (150, 75, 100, 50); after a
// quarter turn it is (175, 50, 50, 100).
Rect LayerState::frame() const { return Rect(bounds.origin, bounds.size).applying(toSuperlayer()); }

// --- Running animations ---

struct Layer::Running {
  // Empty for a property animation added without a key: removeAnimation() cannot reach such a run,
  // only its end or the removal of all animations can.
  std::string key;
  // The layer's own copy, made when the animation was added; the delegate calls pass this one, not
  // the caller's object.
  AnimationPtr animation;
  // Null when the begin time had already come on adding; endTimer is null for an animation that
  // never ends.
  std::shared_ptr<ns::Timer> startTimer;
  std::shared_ptr<ns::Timer> endTimer;
  // Set before the delegate is told, so that the start block, which the end block also calls,
  // reports the start once.
  bool started = false;
  bool ended = false;     // ran to its end and stays (not removed on completion)
  bool reported = false;  // the delegate has been told it stopped
};

Layer::Layer() = default;

Layer::~Layer() {
  // Sublayers may outlive this layer through other holders, so their back pointers must not be
  // left pointing here.
  for (auto& child : sublayers_) child->superlayer_ = nullptr;
  for (auto& run : animations_) {
    if (run->startTimer) run->startTimer->invalidate();
    if (run->endTimer) run->endTimer->invalidate();
    // A run that ended but stayed in the list has reported its stop already.
    if (run->reported) continue;
    run->reported = true;
    if (auto delegate = run->animation->delegate()) {
      // The block captures the delegate and the animation, not the layer, which is gone when the
      // block runs.
      ns::RunLoop::main().perform(
          [delegate, animation = run->animation] { delegate->animationDidStop(*animation, false); });
    }
  }
}

// --- Properties ---

AnimationPtr Layer::actionFor(LayerProperty p, const AnimationValue& oldValue) {
  (void)oldValue;
  const char* key = keyPathOf(p);
  if (delegate_) {
    // An answer that holds a null animation ends the search too: only nullopt falls through to the
    // implicit animation below.
    if (auto answer = delegate_->actionForLayer(*this, key)) return *answer;
  }
  // A change of hidden is never animated by default, nor is a change in a tree whose root is not
  // marked as a window's.
  if (Transaction::disableActions() || p == LayerProperty::Hidden || !isInWindow()) return nullptr;
  auto implicit = BasicAnimation::animationWithKeyPath(key);
  // Starts from what is on screen, not from the old model value. If opacity is fading from 1 to 0
  // and shows 0.5 when it is set back to 1, the new animation starts at 0.5 and there is no jump.
  // No end value is set here; presentationAt() hands the model value to the animation.
  implicit->setFromValue(presentation().get(p));
  implicit->setDuration(Transaction::animationDuration());
  implicit->setTimingFunction(MediaTimingFunction::functionWithName(MediaTimingFunctionDefault));
  return implicit;
}

void Layer::change(LayerProperty p, const AnimationValue& value) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  const AnimationValue old = model_.get(p);
  // An equal value leaves everything alone: no action is asked for, and an animation running on
  // the property goes on.
  if (sameValue(old, value)) return;
  // Must come before the model is written: actionFor() reads presentation(), which is built on the
  // model, so afterwards it would take the new value as its start and nothing would seem to move.
  AnimationPtr action = actionFor(p, old);
  model_.set(p, value);
  if (p == LayerProperty::Bounds) {
    const Size before = std::get<Rect>(old).size;
    // Only a new size calls for redrawing or layout. Going from (0, 0, 100, 50) to (0, 40, 100,
    // 50) just shifts the content.
    if (before != model_.bounds.size) {
      if (needsDisplayOnBoundsChange_) setNeedsDisplay();
      setNeedsLayout();
    }
  }
  // The key path serves as the key, so a second change of the same property replaces the animation
  // of the first.
  if (action) addAnimation(action, keyPathOf(p));
  didChange();
}

void Layer::didChange() { detail::setNeedsCommit(); }

void Layer::setBounds(const Rect& r) { change(LayerProperty::Bounds, r); }
void Layer::setPosition(Point p) { change(LayerProperty::Position, p); }
void Layer::setAnchorPoint(Point p) { change(LayerProperty::AnchorPoint, p); }
void Layer::setTransform(const Transform3D& t) { change(LayerProperty::Transform, t); }
void Layer::setOpacity(double o) { change(LayerProperty::Opacity, o); }
void Layer::setHidden(bool h) { change(LayerProperty::Hidden, h); }
void Layer::setBackgroundColor(ColorPtr c) { change(LayerProperty::BackgroundColor, std::move(c)); }
void Layer::setCornerRadius(double r) { change(LayerProperty::CornerRadius, r); }
void Layer::setBorderWidth(double w) { change(LayerProperty::BorderWidth, w); }
void Layer::setBorderColor(ColorPtr c) { change(LayerProperty::BorderColor, std::move(c)); }
void Layer::setShadowColor(ColorPtr c) { change(LayerProperty::ShadowColor, std::move(c)); }
void Layer::setShadowOpacity(double o) { change(LayerProperty::ShadowOpacity, o); }
void Layer::setShadowOffset(Size s) { change(LayerProperty::ShadowOffset, s); }
void Layer::setShadowRadius(double r) { change(LayerProperty::ShadowRadius, r); }
void Layer::setContents(cg::ImageRef image) { change(LayerProperty::Contents, std::move(image)); }
void Layer::setContentsRect(const Rect& r) { change(LayerProperty::ContentsRect, r); }

void Layer::setValueForKeyPath(const std::string& keyPath, const AnimationValue& value) {
  // Goes through change(), so a value set by key path can animate just as one given to the setter.
  if (auto p = propertyForKeyPath(keyPath)) change(*p, value);
}

AnimationValue Layer::valueForKeyPath(const std::string& keyPath) const {
  if (auto p = propertyForKeyPath(keyPath)) return model_.get(*p);
  return {};
}

// Derives bounds and position from the frame. With the anchor at (0.5, 0.5), the frame (10, 20,
// 100, 50) gives a bounds size of 100 by 50 and position (60, 45). Under a transform the bounds
// stay as they are and only the position is set.
void Layer::setFrame(const Rect& frame) {
  const Rect f = frame.standardized();
  if (model_.transform.isIdentity()) {
    // The bounds origin is kept, so a scrolled layer keeps its offset.
    Rect b = model_.bounds;
    b.size = f.size;
    setBounds(b);
  }
  setPosition(
      Point{f.origin.x + model_.anchorPoint.x * f.size.width, f.origin.y + model_.anchorPoint.y * f.size.height});
}

void Layer::setMasksToBounds(bool v) {
  if (masksToBounds_ == v) return;
  masksToBounds_ = v;
  didChange();
}

void Layer::setContentsGravity(const std::string& g) {
  if (contentsGravity_ == g) return;
  contentsGravity_ = g;
  didChange();
}

void Layer::setContentsScale(double s) {
  // Written as a negation so that NaN is refused along with zero and negative scales.
  if (contentsScale_ == s || !(s > 0)) return;
  contentsScale_ = s;
  didChange();
}

void Layer::setShadowPath(std::shared_ptr<const cg::Path> path) {
  shadowPath_ = std::move(path);
  didChange();
}

void Layer::setHostsNativeContent(bool v) {
  hostsNativeContent_ = v;
  didChange();
}

void Layer::setAllowsGroupOpacity(bool v) {
  if (allowsGroupOpacity_ == v) return;
  allowsGroupOpacity_ = v;
  didChange();
}

// --- Tree ---

void Layer::attach(const LayerPtr& layer, std::size_t index) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Refuses this layer itself and its ancestors: a cycle would make the loops that follow
  // superlayer_ to the root run forever.
  if (!layer || layer.get() == this || isDescendantOf(layer.get())) return;
  LayerPtr keep = layer;
  // A plain detach, not removeFromSuperlayer(), so a layer that moves to another superlayer keeps
  // its running animations.
  if (layer->superlayer_) layer->detachFromSuperlayer();
  // Clamped after the detach, which may have shortened this very list. Adding A again to [A, B, C]
  // passes index 3; the list is then [B, C], the index becomes 2 and the result is [B, C, A].
  index = std::min(index, sublayers_.size());
  sublayers_.insert(sublayers_.begin() + static_cast<std::ptrdiff_t>(index), layer);
  layer->superlayer_ = this;
  didChange();
}

void Layer::detachFromSuperlayer() {
  Layer* parent = superlayer_;
  if (!parent) return;
  auto& list = parent->sublayers_;
  auto it = std::find_if(list.begin(), list.end(), [&](const LayerPtr& l) { return l.get() == this; });
  // Cleared before the erase, which may drop the last reference and destroy this layer. From the
  // erase on only the parent is used.
  superlayer_ = nullptr;
  if (it != list.end()) list.erase(it);
  parent->didChange();
}

void Layer::addSublayer(const LayerPtr& layer) { attach(layer, sublayers_.size()); }

void Layer::insertSublayer(const LayerPtr& layer, std::size_t index) { attach(layer, index); }

void Layer::insertSublayerBelow(const LayerPtr& layer, const Layer* sibling) {
  auto it = std::find_if(sublayers_.begin(), sublayers_.end(), [&](const LayerPtr& l) { return l.get() == sibling; });
  // With an unknown sibling the layer goes to the end of the list.
  if (it == sublayers_.end()) return addSublayer(layer);
  if (it->get() == layer.get()) return;
  // Index after the layer leaves its current place (which may be in this list).
  LayerPtr keep = layer;
  if (layer->superlayer_) layer->detachFromSuperlayer();
  // Putting A below C in [A, B, C]: once A has left, C is at 1 and the result is [B, A, C]. The
  // index found at first, 2, would put A after C.
  auto pos = std::find_if(sublayers_.begin(), sublayers_.end(), [&](const LayerPtr& l) { return l.get() == sibling; });
  attach(layer, static_cast<std::size_t>(pos - sublayers_.begin()));
}

void Layer::insertSublayerAbove(const LayerPtr& layer, const Layer* sibling) {
  auto it = std::find_if(sublayers_.begin(), sublayers_.end(), [&](const LayerPtr& l) { return l.get() == sibling; });
  if (it == sublayers_.end()) return addSublayer(layer);
  if (it->get() == layer.get()) return;
  LayerPtr keep = layer;
  if (layer->superlayer_) layer->detachFromSuperlayer();
  // Searched again for the same reason as in insertSublayerBelow(). Putting A above C in [A, B,
  // C]: C is then at 1, so A goes in at 2 and the result is [B, C, A].
  auto pos = std::find_if(sublayers_.begin(), sublayers_.end(), [&](const LayerPtr& l) { return l.get() == sibling; });
  attach(layer, static_cast<std::size_t>(pos - sublayers_.begin()) + 1);
}

void Layer::replaceSublayer(const Layer* old, const LayerPtr& replacement) {
  auto it = std::find_if(sublayers_.begin(), sublayers_.end(), [&](const LayerPtr& l) { return l.get() == old; });
  if (it == sublayers_.end() || !replacement) return;
  const auto index = static_cast<std::size_t>(it - sublayers_.begin());
  LayerPtr outgoing = *it;
  // The full removal, not a plain detach, so in a window the replaced layer's animations stop.
  outgoing->removeFromSuperlayer();
  attach(replacement, index);
}

void Layer::removeFromSuperlayer() {
  if (!superlayer_) return;
  // Keeps the layer alive to the end of this method, as its superlayer may hold the last
  // reference.
  LayerPtr keep = shared_from_this();
  // Asked before detaching, because the answer comes from the root, which can't be reached
  // afterwards. Outside a window the animations are left running.
  const bool leavesWindow = isInWindow();
  detachFromSuperlayer();
  if (leavesWindow) stopAll(true);
}

bool Layer::isDescendantOf(const Layer* ancestor) const {
  // Starts at this layer, so a layer counts as its own descendant; attach() relies on this. A null
  // ancestor gives false.
  for (const Layer* l = this; l; l = l->superlayer_)
    if (l == ancestor) return true;
  return false;
}

Layer* Layer::rootLayer() {
  Layer* l = this;
  while (l->superlayer_) l = l->superlayer_;
  return l;
}

bool Layer::isInWindow() const {
  const Layer* l = this;
  while (l->superlayer_) l = l->superlayer_;
  // Only the topmost layer's mark counts; one set on a layer further down has no effect here.
  return l->windowRoot_;
}

AffineTransform Layer::toRoot() const {
  AffineTransform t;
  // Stops short of the root's own transform, so the result is in the root's bounds space, and for
  // the root itself it is the identity.
  for (const Layer* l = this; l->superlayer_; l = l->superlayer_) t = t.concatenating(l->model_.toSuperlayer());
  return t;
}

namespace {

// The transform into the common space of two layers: their root's bounds space when they
// share a root, else the space the roots are placed in (the screen, for windows).
AffineTransform toCommonSpace(const Layer* layer, const AffineTransform& toRoot, const Layer* root, bool shareRoot) {
  (void)layer;
  return shareRoot ? toRoot : toRoot.concatenating(root->model().toSuperlayer());
}

}  // namespace

Point Layer::convertPointToLayer(Point p, const Layer* other) const {
  const Layer* myRoot = this;
  while (myRoot->superlayer_) myRoot = myRoot->superlayer_;
  // A null layer stands for the root's bounds space.
  if (!other) return toRoot().apply(p);
  const Layer* theirRoot = other;
  while (theirRoot->superlayer_) theirRoot = theirRoot->superlayer_;
  const bool share = myRoot == theirRoot;
  const auto mine = toCommonSpace(this, toRoot(), myRoot, share);
  const auto theirs = toCommonSpace(other, other->toRoot(), theirRoot, share);
  // Goes up to the common space and back down by the inverse. Between two unscaled windows placed
  // at (0, 0) and (100, 0), the point (110, 5) of the first is (10, 5) in the second.
  return theirs.inverted().apply(mine.apply(p));
}

Point Layer::convertPointFromLayer(Point p, const Layer* other) const {
  if (!other) return toRoot().inverted().apply(p);
  return other->convertPointToLayer(p, this);
}

Rect Layer::convertRectToLayer(const Rect& r, const Layer* other) const {
  if (r.isNull()) return r;
  const Rect s = r.standardized();
  // All four corners are needed, since a rotation may make any of them the outermost. A 2 by 2
  // square turned by 45 degrees gives a box about 2.83 wide.
  const Point pts[4] = {
      convertPointToLayer(Point{s.minX(), s.minY()}, other), convertPointToLayer(Point{s.maxX(), s.minY()}, other),
      convertPointToLayer(Point{s.minX(), s.maxY()}, other), convertPointToLayer(Point{s.maxX(), s.maxY()}, other)};
  double x0 = pts[0].x, x1 = pts[0].x, y0 = pts[0].y, y1 = pts[0].y;
  for (const Point& q : pts)
    x0 = std::min(x0, q.x), x1 = std::max(x1, q.x), y0 = std::min(y0, q.y), y1 = std::max(y1, q.y);
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

Rect Layer::convertRectFromLayer(const Rect& r, const Layer* other) const {
  if (!other) {
    if (r.isNull()) return r;
    return r.applying(toRoot().inverted());
  }
  return other->convertRectToLayer(r, this);
}

// --- Display and layout ---

void Layer::setNeedsDisplay() {
  needsDisplay_ = true;
  didChange();
}

void Layer::displayIfNeeded() {
  if (!needsDisplay_) return;
  // Cleared before the delegate runs, so a setNeedsDisplay() made while drawing still counts for
  // the next pass.
  needsDisplay_ = false;
  if (delegate_ && delegate_->displayLayer(*this)) {
    // The delegate has set the contents itself; an old recording must not be replayed with them.
    backingStore_.reset();
    return;
  }
  backingStore_ = recordLayerContent(*this);
}

void Layer::setNeedsLayout() {
  needsLayout_ = true;
  didChange();
}

void Layer::layoutIfNeeded() {
  if (needsLayout_) {
    // Cleared first, so a request made during the delegate's layout is not lost.
    needsLayout_ = false;
    if (delegate_) delegate_->layoutSublayersOfLayer(*this);
  }
  // Layout may change the tree; walk a copy.
  const auto children = sublayers_;
  // Sublayers come after their superlayer, so a size it has just given them is laid out in this
  // same pass. They are visited even when this layer needed no layout, and a sublayer added by the
  // delegate above is in the copy.
  for (const auto& child : children) child->layoutIfNeeded();
}

// --- Animations ---

void Layer::addAnimation(const AnimationPtr& animation, const std::string& key) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!animation) return;
  const auto* property = dynamic_cast<const PropertyAnimation*>(animation.get());
  if (property && property->keyPath().empty()) return;
  auto run = std::make_shared<Running>();
  run->animation = animation->copy();
  run->key = key;
  if (auto* transition = dynamic_cast<Transition*>(run->animation.get())) {
    // Gives transitions without a key a shared one, so that a new one replaces the last.
    if (run->key.empty()) run->key = "transition";
    // Taken at the time of adding: changes made to the layer afterwards are not in the snapshot,
    // so the order of the two matters to the caller.
    transition->setSnapshot(snapshotLayer(*this));
  }
  // A begin time of 0 stands for now; any other is kept as an absolute media time.
  if (run->animation->beginTime() == 0) run->animation->setBeginTime(currentMediaTime());
  // Keeps keys unique. The delegate of the replaced run is told that it stopped unfinished.
  if (!run->key.empty()) removeAnimation(run->key);
  animations_.push_back(run);
  scheduleTimers(run);
  didChange();
}

void Layer::scheduleTimers(const std::shared_ptr<Running>& run) {
  // Weak, because the run holds the timers and the timers hold these blocks: strong references
  // would form a cycle and keep the run and the layer alive.
  std::weak_ptr<Layer> weakSelf = weak_from_this();
  std::weak_ptr<Running> weakRun = run;
  auto start = [weakRun] {
    auto r = weakRun.lock();
    // A run removed before its begin time has been reported, so its delegate hears a stop but no
    // start.
    if (!r || r->started || r->reported) return;
    r->started = true;
    if (auto d = r->animation->delegate()) d->animationDidStart(*r->animation);
  };
  const double begin = run->animation->beginTime();
  if (begin <= currentMediaTime()) {
    // Goes through the run loop even when the time has come, so that the delegate is not called
    // from inside addAnimation().
    ns::RunLoop::main().perform(start);
  } else {
    run->startTimer = timerAt(begin, [start](ns::Timer&) { start(); });
  }
  const double active = run->animation->activeDuration();
  // An endless animation gets no end timer and runs until it is removed.
  if (std::isinf(active)) return;
  auto end = [weakSelf, weakRun, start](ns::Timer&) {
    auto r = weakRun.lock();
    auto self = weakSelf.lock();
    if (!r || !self || r->reported) return;
    // Makes the start precede the stop even if this timer fires before the start block has run, as
    // it may for a very short animation. Must come before `reported` is set, since start() does
    // nothing after that.
    start();
    r->ended = true;
    r->reported = true;
    if (r->animation->isRemovedOnCompletion()) {
      auto& list = self->animations_;
      // A run that is not removed stays in the list, and presentationAt() goes on asking it for
      // its progress.
      list.erase(std::remove(list.begin(), list.end(), r), list.end());
    }
    self->didChange();
    // Last, as the delegate may change the animations or release the layer; r and self hold both
    // until the block returns.
    if (auto d = r->animation->delegate()) d->animationDidStop(*r->animation, true);
  };
  // Counted from the begin time, not from now: beginning at 9.9 and lasting 0.25, an animation
  // added at 10.0 ends 0.15 s later.
  run->endTimer = timerAt(begin + active, end);
}

// Takes the pointer by value: callers pass an element of animations_, and the erase would pull a
// reference out from under the rest of the method.
void Layer::stop(std::shared_ptr<Running> run, bool finished) {
  auto& list = animations_;
  list.erase(std::remove(list.begin(), list.end(), run), list.end());
  if (run->startTimer) run->startTimer->invalidate();
  if (run->endTimer) run->endTimer->invalidate();
  didChange();
  if (run->reported) return;
  run->reported = true;
  if (auto delegate = run->animation->delegate()) {
    // Told by way of the run loop, not at once: a delegate that adds an animation in reply would
    // otherwise keep the loop in stopAll() from ending.
    ns::RunLoop::main().perform(
        [delegate, animation = run->animation, finished] { delegate->animationDidStop(*animation, finished); });
  }
}

void Layer::removeAnimation(const std::string& key) {
  // Without this an empty key would match the first run that has none.
  if (key.empty()) return;
  auto it = std::find_if(animations_.begin(), animations_.end(), [&](const auto& r) { return r->key == key; });
  if (it != animations_.end()) stop(*it, false);
}

void Layer::removeAllAnimations() { stopAll(false); }

void Layer::stopAll(bool recursive) {
  while (!animations_.empty()) stop(animations_.front(), false);
  if (recursive)
    for (const auto& child : std::vector<LayerPtr>(sublayers_)) child->stopAll(true);
}

std::vector<std::string> Layer::animationKeys() const {
  std::vector<std::string> keys;
  for (const auto& r : animations_)
    if (!r->key.empty()) keys.push_back(r->key);
  return keys;
}

AnimationPtr Layer::animationForKey(const std::string& key) const {
  if (key.empty()) return nullptr;
  for (const auto& r : animations_)
    if (r->key == key) return r->animation;
  return nullptr;
}

LayerState Layer::presentation() const { return presentationAt(currentMediaTime()); }

LayerState Layer::presentationAt(double time) const {
  // Works on a copy in the order of adding, so a later animation of a property overrides an
  // earlier one.
  LayerState state = model_;
  for (const auto& run : animations_) {
    const auto* anim = dynamic_cast<const PropertyAnimation*>(run->animation.get());
    // Transitions change no property; transitionsAt() reports them.
    if (!anim) continue;
    const auto property = propertyForKeyPath(anim->keyPath());
    if (!property) continue;
    const auto progress = anim->progressAt(time);
    // No progress at this time means no effect: the property keeps the model's value or that of an
    // earlier run.
    if (!progress) continue;
    AnimationValue value = anim->valueAt(*progress, model_.get(*property));
    // An additive value goes on top of the result so far, so order matters. If one animation gives
    // 40 and an additive one 10, the result is 50; added the other way round, the plain one wins
    // with 40.
    if (anim->isAdditive()) value = add(state.get(*property), value);
    state.set(*property, value);
  }
  return state;
}

LayerPtr Layer::presentationLayer() const {
  auto copy = std::make_shared<Layer>();
  // Written straight into the model: the setters would ask for actions and commits.
  copy->model_ = presentation();
  copy->masksToBounds_ = masksToBounds_;
  copy->contentsGravity_ = contentsGravity_;
  copy->contentsScale_ = contentsScale_;
  copy->shadowPath_ = shadowPath_;
  copy->allowsGroupOpacity_ = allowsGroupOpacity_;
  copy->opaque_ = opaque_;
  copy->name_ = name_;
  return copy;
}

std::vector<std::pair<std::shared_ptr<const Transition>, double>> Layer::transitionsAt(double time) const {
  std::vector<std::pair<std::shared_ptr<const Transition>, double>> out;
  for (const auto& run : animations_) {
    auto transition = std::dynamic_pointer_cast<const Transition>(run->animation);
    if (!transition) continue;
    if (auto progress = transition->progressAt(time)) {
      // Maps the progress onto the part of the transition that is to run: from 0.5 to 1, a
      // progress of 0.5 gives 0.75.
      const double p =
          transition->startProgress() + (transition->endProgress() - transition->startProgress()) * *progress;
      out.emplace_back(transition, p);
    }
  }
  return out;
}

bool Layer::isAnimatingAt(double time) const {
  for (const auto& run : animations_) {
    const auto& a = *run->animation;
    if (run->ended) continue;
    // Also true before the begin time, and always for an endless animation. Beginning at 10 and
    // lasting 0.25, it is true at 10.2 and false at 10.25.
    if (a.beginTime() + a.activeDuration() > time) return true;
  }
  return false;
}

}  // namespace ui
