/*
 * Implements the view tree on top of a parallel tree of layers: each view owns one layer, passes
 * geometry and appearance on to it, and is its delegate for layout, drawing and animation.
 * Insertions and reorderings go through attachSubview, apart from a swap of two indexes, and
 * placeLayer then brings the layer order in line. Animation works through a stack of contexts: a
 * block or begin/commit pair pushes one, and when a layer property changes the layer asks
 * actionForLayer, which builds an animation from the innermost context. A shared group counts
 * those animations and calls the completion. The stack is process-wide state without a lock, so it
 * belongs to the main thread.
 */
#include "ui/View.h"

#include <glib-object.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "dispatch/MainThreadChecker.h"
#include "ns/RunLoop.h"
#include "ui/Commit.h"
#include "ui/GestureRecognizer.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

namespace ui {

// Invariants:
// - subviews_ and the view part of layer_'s sublayers are in the same order; a subview's
//   superview_ is this view exactly while it is in subviews_.
// - window_ of every view in a window's tree is that window (a window is its own window).

namespace {

// --- Animation blocks ---

// Completes a block's animations: counts them as they are added, calls the completion once
// the last one has stopped.
class AnimationGroup : public AnimationDelegate {
public:
  explicit AnimationGroup(std::function<void(bool)> completion) : completion_(std::move(completion)) {}
  void setCompletion(std::function<void(bool)> completion) { completion_ = std::move(completion); }
  // Called once for each animation that has this group as its delegate; each call must be matched
  // by one animationDidStop, or the completion never comes.
  void added() { ++pending_; }
  // The block has returned: with nothing to wait for, complete on the next turn.
  void sealed() {
    // Until this is set, a count that falls to zero inside the block does not complete the group,
    // because the block may still add more animations.
    sealed_ = true;
    if (pending_ == 0) finishLater();
  }
  void animationDidStop(Animation&, bool finished) override {
    // One interrupted animation is enough to make the whole group report false.
    finished_ = finished_ && finished;
    if (--pending_ == 0 && sealed_) finish();
  }

private:
  void finishLater() {
    // Moving the callback out and clearing the member makes the completion run at most once, even
    // if the callback leads back into this group.
    auto completion = std::move(completion_);
    completion_ = nullptr;
    // Deferred, so that animate() has returned to its caller before the completion runs, even when
    // nothing was animated.
    if (completion) ns::RunLoop::main().perform([completion] { completion(true); });
  }
  void finish() {
    auto completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(finished_);
  }
  std::function<void(bool)> completion_;
  int pending_ = 0;
  bool sealed_ = false;
  bool finished_ = true;
};

// The settings of one open animation block. actionForLayer reads them at each property change, so
// altering them affects later changes in the block but not animations already made.
struct AnimationContext {
  bool animate = true;  // false: changes apply without animation
  double duration = 0.2;
  double delay = 0;
  unsigned options = 0;
  ViewAnimationCurve curve = ViewAnimationCurve::EaseInOut;
  // When set, it takes the place of the timing curve.
  std::optional<std::pair<double, double>> spring;  // damping ratio, velocity
  double repeatCount = 0;
  bool autoreverses = false;
  // Shared with each animation as its delegate, so it outlives the context, which is popped long
  // before the animations stop. Null when nobody waits for a completion.
  std::shared_ptr<AnimationGroup> group;
  // The block-less form.
  std::string name;
  std::function<void(const std::string&, bool)> didStop;
};

// The open contexts, innermost last. Only the last one governs a change; outer settings are not
// merged in.
struct AnimationState {
  std::vector<AnimationContext> stack;
  bool enabled = true;
};

// Allocated once and never freed, so views destroyed during process exit can still reach it.
AnimationState& animationState() {
  static auto* state = new AnimationState();
  return *state;
}

MediaTimingFunction curveFunction(ViewAnimationCurve curve) {
  switch (curve) {
    case ViewAnimationCurve::EaseIn:
      return MediaTimingFunction::functionWithName(MediaTimingFunctionEaseIn);
    case ViewAnimationCurve::EaseOut:
      return MediaTimingFunction::functionWithName(MediaTimingFunctionEaseOut);
    case ViewAnimationCurve::Linear:
      return MediaTimingFunction::functionWithName(MediaTimingFunctionLinear);
    case ViewAnimationCurve::EaseInOut:
      break;
  }
  // Reached for EaseInOut and for a value outside the enum.
  return MediaTimingFunction::functionWithName(MediaTimingFunctionEaseInEaseOut);
}

// The curve sits in bits 16 and 17 of the options: 0x20000 shifted right by 16 gives 2, the
// enumerator with value 2. No bits set gives the enumerator 0.
ViewAnimationCurve curveFromOptions(unsigned options) { return static_cast<ViewAnimationCurve>((options >> 16) & 3); }

// Makes a group even when `completion` is null, which commitAnimations relies on when it seals the
// group unconditionally.
AnimationContext contextFor(double duration, double delay, unsigned options, std::function<void(bool)> completion) {
  AnimationContext c;
  c.duration = duration;
  c.delay = delay;
  c.options = options;
  c.curve = curveFromOptions(options);
  if (options & ViewAnimationOptionRepeat) c.repeatCount = HugeRepeatCount;
  c.autoreverses = (options & ViewAnimationOptionAutoreverse) != 0;
  c.group = std::make_shared<AnimationGroup>(std::move(completion));
  return c;
}

// Runs `block` inside context `c`; a context that cannot animate runs the changes at once.
void runAnimationBlock(AnimationContext c, const std::function<void()>& block) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto& state = animationState();
  // With `animate` off, actionForLayer adds nothing to the group, so its count stays at zero and
  // sealing it schedules the completion for the next turn.
  if (!state.enabled || c.duration <= 0) c.animate = false;
  // Copied out first, because `c` is moved into the stack on the next line.
  auto group = c.group;
  state.stack.push_back(std::move(c));
  try {
    if (block) block();
  } catch (...) {
    // Without this pop, later changes outside the block would still animate with its settings. The
    // group is left unsealed, so a block that throws gets no completion.
    state.stack.pop_back();
    throw;
  }
  state.stack.pop_back();
  if (group) group->sealed();
}

// The layer properties that animate inside a block; others change at once. actionForLayer
// dereferences the result of propertyForKeyPath unchecked, so a key added here must be one that
// function knows.
constexpr const char* kViewAnimatableKeys[] = {"bounds", "position", "transform", "opacity", "backgroundColor"};

}  // namespace

// --- Construction ---

View::View(const Rect& frame) : layer_(std::make_shared<Layer>()) {
  // The layer gets a plain pointer back to the view, which the destructor must clear.
  layer_->setDelegate(this);
  layer_->setFrame(frame);
}

View::~View() {
  // The layer is shared and may outlive the view; without this it would call back into a destroyed
  // object.
  layer_->setDelegate(nullptr);
  if (nativeWidget_) g_object_unref(nativeWidget_);
}

// Throws while no std::shared_ptr owns the view, which includes the time its constructor runs.
// Since attachSubview calls this on the parent, a constructor cannot add subviews to its own view.
ViewPtr View::self() {
  auto me = std::dynamic_pointer_cast<View>(weak_from_this().lock());
  if (!me) throw std::logic_error("views in a tree must be owned by a std::shared_ptr");
  return me;
}

void View::setWindowSelf(bool isWindow) {
  isWindow_ = isWindow;
  layer_->setWindowRoot(isWindow);
}

// --- Geometry ---

void View::setFrame(const Rect& frame) {
  // The bounds sizes before and after are compared, so a frame change that only moves the view
  // leaves the subviews alone.
  const Size old = layer_->bounds().size;
  layer_->setFrame(frame);
  if (layer_->bounds().size != old) resizeSubviews(old);
}

void View::setBounds(const Rect& bounds) {
  const Size old = layer_->bounds().size;
  layer_->setBounds(bounds.standardized());
  if (layer_->bounds().size != old) resizeSubviews(old);
}

void View::setCenter(Point center) { layer_->setPosition(center); }

void View::setTransform(const AffineTransform& t) { layer_->setAffineTransform(t); }

void View::resizeSubviews(Size oldSize) {
  if (!autoresizesSubviews_) return;
  const Size newSize = layer_->bounds().size;
  // Walks a copy, because resizing a subview can run overridden code that changes subviews_.
  for (const auto& sub : std::vector<ViewPtr>(subviews_)) sub->autoresize(oldSize, newSize);
}

// Adjusts this view to a new superview size. Each axis is resolved on its own, and an axis without
// flexible parts keeps its origin and length.
void View::autoresize(Size oldSuper, Size newSuper) {
  const unsigned mask = autoresizingMask_;
  if (mask == ViewAutoresizingNone) return;
  // Along each axis the change of the superview's size is shared among the flexible parts
  // (leading margin, size, trailing margin) in proportion to their current lengths.
  auto resolve = [](double lead, double size, double trail, bool flexLead, bool flexSize, bool flexTrail,
                    double delta) {
    const double parts[3] = {lead, size, trail};
    const bool flex[3] = {flexLead, flexSize, flexTrail};
    double total = 0;
    int count = 0;
    for (int i = 0; i < 3; ++i)
      if (flex[i]) total += parts[i], ++count;
    double share[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      if (!flex[i]) continue;
      // With lead 20, size 50, trail 30 and delta 40, where size and trail are flexible, total is
      // 80: size gains 40 * 50 / 80 = 25 and trail 15, so the view keeps x = 20 and becomes 75
      // wide. When the flexible lengths add up to zero or less, proportions mean nothing and delta
      // is split evenly; count is at least 1 here.
      share[i] = total > 0 ? delta * parts[i] / total : delta / count;
    }
    // The trailing share is not returned, since that margin follows from the superview's new size.
    return std::pair<double, double>{lead + share[0], size + share[1]};
  };
  const Rect f = frame();
  Rect next = f;
  if (mask &
      (ViewAutoresizingFlexibleLeftMargin | ViewAutoresizingFlexibleWidth | ViewAutoresizingFlexibleRightMargin)) {
    auto [x, w] = resolve(f.minX(), f.width(), oldSuper.width - f.maxX(), mask & ViewAutoresizingFlexibleLeftMargin,
                          mask & ViewAutoresizingFlexibleWidth, mask & ViewAutoresizingFlexibleRightMargin,
                          newSuper.width - oldSuper.width);
    next.origin.x = x;
    // A strong shrink can drive the length below zero: width 50 as the only flexible part, with a
    // superview going from 100 to 30, gives -20, which is stored as 0.
    next.size.width = std::max(0.0, w);
  }
  if (mask &
      (ViewAutoresizingFlexibleTopMargin | ViewAutoresizingFlexibleHeight | ViewAutoresizingFlexibleBottomMargin)) {
    auto [y, h] = resolve(f.minY(), f.height(), oldSuper.height - f.maxY(), mask & ViewAutoresizingFlexibleTopMargin,
                          mask & ViewAutoresizingFlexibleHeight, mask & ViewAutoresizingFlexibleBottomMargin,
                          newSuper.height - oldSuper.height);
    next.origin.y = y;
    next.size.height = std::max(0.0, h);
  }
  // Goes through setFrame so that a changed size carries on down to this view's own subviews.
  if (next != f) setFrame(next);
}

// --- Appearance ---

void View::setAlpha(double alpha) { layer_->setOpacity(std::clamp(alpha, 0.0, 1.0)); }

void View::setHidden(bool hidden) {
  // Returning early also spares a window a visibilityChanged call when nothing changed.
  if (hidden == layer_->isHidden()) return;
  layer_->setHidden(hidden);
  // The cast is valid only because isWindow_ is meant to be set solely on Window objects; see
  // setWindowSelf.
  if (isWindow_) static_cast<Window*>(this)->visibilityChanged();
}

void View::setBackgroundColor(ColorPtr color) {
  backgroundColor_ = color;
  layer_->setBackgroundColor(std::move(color));
}

void View::setContentMode(ViewContentMode mode) {
  contentMode_ = mode;
  applyContentMode();
}

void View::applyContentMode() {
  // Indexed by the numeric value of ViewContentMode, so the order must follow the enum, and a new
  // mode needs both an entry here and a wider range check below.
  static constexpr const char* gravities[] = {
      GravityResize,      GravityResizeAspect, GravityResizeAspectFill, GravityResize,
      GravityCenter,      GravityTop,          GravityBottom,           GravityLeft,
      GravityRight,       GravityTopLeft,      GravityTopRight,         GravityBottomLeft,
      GravityBottomRight,
  };
  const int i = static_cast<int>(contentMode_);
  layer_->setContentsGravity(i >= 0 && i <= 12 ? gravities[i] : GravityResize);
  layer_->setNeedsDisplayOnBoundsChange(contentMode_ == ViewContentMode::Redraw);
}

// The nearest colour wins, starting with this view's own and going up through its superviews; a
// tree that sets none gets the default blue.
ColorPtr View::tintColor() const {
  for (const View* v = this; v;) {
    if (v->tintColor_) return v->tintColor_;
    auto sup = v->superview_.lock();
    v = sup.get();
  }
  static const auto* systemBlue = new ColorPtr(Color::colorWithRed(0, 122.0 / 255, 1, 1));
  return *systemBlue;
}

void View::setTintColor(ColorPtr color) { tintColor_ = std::move(color); }

void View::addMotionEffect(const MotionEffectPtr& effect) {
  if (effect && std::find(motionEffects_.begin(), motionEffects_.end(), effect) == motionEffects_.end())
    motionEffects_.push_back(effect);
}

void View::removeMotionEffect(const MotionEffectPtr& effect) { std::erase(motionEffects_, effect); }

// Searches depth first: this view, then its subviews from back to front, each with its whole
// subtree. With duplicate tags the first one met is returned.
ViewPtr View::viewWithTag(long tag) {
  if (tag_ == tag) return self();
  for (const auto& sub : subviews_)
    if (auto found = sub->viewWithTag(tag)) return found;
  return nullptr;
}

// --- Tree ---

std::shared_ptr<Window> View::window() const {
  // A window answers with itself instead of reading window_, so it needs no reference to itself.
  if (isWindow_) {
    return std::static_pointer_cast<Window>(std::const_pointer_cast<Responder>(weak_from_this().lock()));
  }
  return window_.lock();
}

namespace {

// Tells the whole subtree, parents before children, while window() still gives the old window. The
// copy guards against overrides that change the subviews.
void notifyWillMoveToWindow(View& view, const std::shared_ptr<Window>& window) {
  view.willMoveToWindow(window);
  for (const auto& sub : std::vector<ViewPtr>(view.subviews())) notifyWillMoveToWindow(*sub, window);
}

}  // namespace

// Updates the subtree before calling didMoveToWindow, so children are notified before their
// parent, and a parent's handler finds its descendants already in the new window.
void View::moveToWindow(const std::shared_ptr<Window>& window) {
  const bool changed = window_.lock() != window;
  window_ = window;
  for (const auto& sub : std::vector<ViewPtr>(subviews_)) sub->moveToWindow(window);
  if (changed) didMoveToWindow();
}

// The common path for adding, moving and reordering. `index` refers to the list as it is before
// the call and is clamped to the end. A reorder within the same parent sends none of the superview
// or window notices.
void View::attachSubview(const ViewPtr& view, std::size_t index) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // The last test refuses an ancestor of this view, which would close the tree into a loop.
  // Refused calls do nothing.
  if (!view || view.get() == this || isDescendantOfView(view.get())) return;
  auto me = self();
  auto oldSuper = view->superview();
  if (oldSuper.get() == this) {
    // A new place among the same siblings.
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    const auto from = static_cast<std::size_t>(it - subviews_.begin());
    subviews_.erase(it);
    // Erasing the view shifts the later siblings down by one. In [A, B, C], placing A above B asks
    // for index 2; after the erase the list is [B, C], so index 1 gives [B, A, C].
    if (index > from) --index;
    index = std::min(index, subviews_.size());
    subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), view);
  } else {
    index = std::min(index, subviews_.size());
    const auto newWindow = window();
    // Worked out before anything moves. A move between two superviews in the same window sends no
    // window notices.
    const bool windowChanges = view->window() != newWindow;
    view->willMoveToSuperview(me);
    if (windowChanges) notifyWillMoveToWindow(*view, newWindow);
    // The old parent's list is edited directly instead of through removeFromSuperview, so the view
    // gets one willMoveToSuperview, naming the new parent, and none with null in between.
    if (oldSuper) {
      oldSuper->willRemoveSubview(view);
      auto& list = oldSuper->subviews_;
      list.erase(std::remove(list.begin(), list.end(), view), list.end());
      oldSuper->setNeedsLayout();
    }
    subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), view);
    view->superview_ = me;
    if (windowChanges) view->moveToWindow(newWindow);
  }
  // Needs the view to be in subviews_ at `index` already, since the neighbour is looked up there.
  placeLayer(index);
  // The did-move notices wait until the list, the back pointers and the layers all agree, so
  // handlers see a finished tree.
  if (oldSuper.get() != this) {
    view->didMoveToSuperview();
    didAddSubview(view);
    view->setNeedsLayout();
  }
  setNeedsLayout();
}

void View::addSubview(const ViewPtr& view) { attachSubview(view, subviews_.size()); }

void View::insertSubview(const ViewPtr& view, std::size_t index) { attachSubview(view, index); }

// Places `view` just in front of `sibling`. If the sibling is not a subview here, or is the view
// itself, the view goes to the front.
void View::insertSubviewAbove(const ViewPtr& view, const ViewPtr& sibling) {
  auto it = std::find(subviews_.begin(), subviews_.end(), sibling);
  if (it == subviews_.end() || view == sibling) return addSubview(view);
  // The index is taken with `view` still in the list; attachSubview corrects it when the view sat
  // below the sibling.
  attachSubview(view, static_cast<std::size_t>(it - subviews_.begin()) + 1);
}

void View::insertSubviewBelow(const ViewPtr& view, const ViewPtr& sibling) {
  auto it = std::find(subviews_.begin(), subviews_.end(), sibling);
  if (it == subviews_.end() || view == sibling) return addSubview(view);
  attachSubview(view, static_cast<std::size_t>(it - subviews_.begin()));
}

void View::bringSubviewToFront(const ViewPtr& view) {
  // Without the parent check, attachSubview would take the view over from another superview.
  if (view && view->superview_.lock().get() == this) attachSubview(view, subviews_.size());
}

void View::sendSubviewToBack(const ViewPtr& view) {
  if (view && view->superview_.lock().get() == this) attachSubview(view, 0);
}

void View::exchangeSubviewAtIndex(std::size_t index1, std::size_t index2) {
  if (index1 >= subviews_.size() || index2 >= subviews_.size() || index1 == index2) return;
  std::swap(subviews_[index1], subviews_[index2]);
  // Swapping 0 and 2 in [A, B, C] gives [C, B, A]: C's layer goes below B's, then A's goes on top,
  // which yields the same order in the layers.
  for (std::size_t i : {std::min(index1, index2), std::max(index1, index2)}) placeLayer(i);
  setNeedsLayout();
}

// Positions the layer relative to the next sibling's layer and not by number, because layer_ may
// also hold sublayers that belong to no view, so indexes in the two lists can differ. The
// frontmost view's layer goes above all sublayers.
void View::placeLayer(std::size_t index) {
  const auto& view = subviews_[index];
  if (index + 1 < subviews_.size()) {
    layer_->insertSublayerBelow(view->layer_, subviews_[index + 1]->layer_.get());
  } else {
    layer_->addSublayer(view->layer_);
  }
}

void View::removeFromSuperview() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto sup = superview();
  if (!sup) return;
  // Keeps the view alive to the end of this method; the superview's list may hold the last other
  // reference.
  auto me = self();
  // Saved now, because the view no longer knows its window once moveToWindow(nullptr) has run.
  const auto oldWindow = window();
  willMoveToSuperview(nullptr);
  if (oldWindow) notifyWillMoveToWindow(*this, nullptr);
  // A first responder inside the removed views gives up its place.
  if (oldWindow) {
    // Done while the view is still attached, so the responder ends its work with its window and
    // superviews in place. The test also matches when this view itself is the first responder.
    if (auto first = std::dynamic_pointer_cast<View>(oldWindow->firstResponder());
        first && first->isDescendantOfView(this)) {
      first->resignFirstResponder();
      // A responder that refuses to resign is dropped all the same, so that the window does not
      // point at a view outside its tree.
      if (oldWindow->firstResponder() == first) oldWindow->setFirstResponder(nullptr);
    }
  }
  sup->willRemoveSubview(me);
  auto& list = sup->subviews_;
  list.erase(std::remove(list.begin(), list.end(), me), list.end());
  superview_.reset();
  layer_->removeFromSuperlayer();
  if (oldWindow) moveToWindow(nullptr);
  didMoveToSuperview();
  sup->setNeedsLayout();
}

// A view counts as its own descendant; removeFromSuperview and endEditing rely on that.
bool View::isDescendantOfView(const View* view) const {
  if (!view) return false;
  for (const View* v = this; v;) {
    if (v == view) return true;
    auto sup = v->superview_.lock();
    v = sup.get();
  }
  return false;
}

// --- Layout ---

void View::layoutIfNeeded() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // The layer decides whether layout is due and comes back through layoutSublayersOfLayer.
  layer_->layoutIfNeeded();
}

void View::layoutSublayersOfLayer(Layer&) {
  // Constraints come first so that layoutSubviews works with current ones; the controller's two
  // calls enclose layoutSubviews alone.
  updateConstraintsIfNeeded();
  auto controller = std::dynamic_pointer_cast<ViewController>(controller_.lock());
  if (controller) controller->viewWillLayoutSubviews();
  layoutSubviews();
  if (controller) controller->viewDidLayoutSubviews();
}

void View::addGestureRecognizer(const GestureRecognizerPtr& recognizer) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!recognizer ||
      std::find(gestureRecognizers_.begin(), gestureRecognizers_.end(), recognizer) != gestureRecognizers_.end())
    return;
  // A recognizer belongs to one view at a time. The old view must let go first, because its
  // removal clears the recognizer's view and would otherwise wipe out the new one.
  if (auto old = recognizer->view()) old->removeGestureRecognizer(recognizer);
  gestureRecognizers_.push_back(recognizer);
  // A view still being made has no owner yet: the recognizer learns its view on first use.
  if (auto me = std::static_pointer_cast<View>(weak_from_this().lock())) recognizer->setView(me);
}

void View::removeGestureRecognizer(const GestureRecognizerPtr& recognizer) {
  auto it = std::find(gestureRecognizers_.begin(), gestureRecognizers_.end(), recognizer);
  if (it == gestureRecognizers_.end()) return;
  gestureRecognizers_.erase(it);
  recognizer->setView(nullptr);
}

void View::setNeedsUpdateConstraints() {
  needsUpdateConstraints_ = true;
  // updateConstraints runs as part of layout, so a layout pass has to be requested for the flag to
  // be noticed.
  setNeedsLayout();
}

void View::updateConstraintsIfNeeded() {
  if (!needsUpdateConstraints_) return;
  // Cleared before the call, so that an updateConstraints that asks for another update is not
  // lost.
  needsUpdateConstraints_ = false;
  updateConstraints();
}

// The default answers with the current size, which makes sizeToFit a no-op for views that do not
// override this.
Size View::sizeThatFits(Size) const { return bounds().size; }

void View::sizeToFit() {
  const Size fit = sizeThatFits(bounds().size);
  Rect f = frame();
  f.size = fit;
  // Only the size changes; the frame's origin stays, so the view grows or shrinks at its right and
  // bottom edges.
  setFrame(f);
}

Size View::intrinsicContentSize() const { return Size{ViewNoIntrinsicMetric, ViewNoIntrinsicMetric}; }

double View::contentCompressionResistancePriority(LayoutConstraintAxis axis) const {
  // The mask keeps the index at 0 or 1, one slot per axis.
  return compressionResistance_[static_cast<int>(axis) & 1];
}

void View::setContentCompressionResistancePriority(double priority, LayoutConstraintAxis axis) {
  compressionResistance_[static_cast<int>(axis) & 1] = priority;
}

double View::contentHuggingPriority(LayoutConstraintAxis axis) const { return hugging_[static_cast<int>(axis) & 1]; }

void View::setContentHuggingPriority(double priority, LayoutConstraintAxis axis) {
  hugging_[static_cast<int>(axis) & 1] = priority;
}

// --- Drawing ---

void View::drawLayer(Layer&, cg::Context& context) { drawRect(context, bounds()); }

// --- Coordinates ---

Point View::convertPointToView(Point point, const View* view) const {
  return layer_->convertPointToLayer(point, view ? view->layer_.get() : nullptr);
}

Point View::convertPointFromView(Point point, const View* view) const {
  return layer_->convertPointFromLayer(point, view ? view->layer_.get() : nullptr);
}

Rect View::convertRectToView(const Rect& rect, const View* view) const {
  return layer_->convertRectToLayer(rect, view ? view->layer_.get() : nullptr);
}

Rect View::convertRectFromView(const Rect& rect, const View* view) const {
  return layer_->convertRectFromLayer(rect, view ? view->layer_.get() : nullptr);
}

// --- Events ---

ViewPtr View::hitTest(Point point, const Event* event) {
  if (isHidden() || !userInteractionEnabled_ || alpha() < 0.01) return nullptr;
  // Subviews that reach outside these bounds cannot be hit there, because the search ends before
  // them.
  if (!pointInside(point, event)) return nullptr;
  // Subviews are stored back to front, so the reverse walk tries the one drawn on top first.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    const auto& sub = *it;
    // Uses the model values, so a view in mid-animation is hit where it will end up, not where it
    // is seen.
    const Point local = sub->layer_->model().toSuperlayer().inverted().apply(point);
    if (auto hit = sub->hitTest(local, event)) return hit;
  }
  return self();
}

bool View::pointInside(Point point, const Event*) const { return bounds().contains(point); }

// True means that nothing in this subtree is left editing, including when there was no window or
// no first responder here to begin with.
bool View::endEditing(bool force) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto win = window();
  if (!win) return true;
  auto first = std::dynamic_pointer_cast<View>(win->firstResponder());
  if (!first || !first->isDescendantOfView(this)) return true;
  const bool resigned = first->resignFirstResponder();
  // Forcing applies only after a refusal, and only if the responder still holds its place;
  // resigning may already have passed it on.
  if (!resigned && force && win->firstResponder() == first) first->forceResignFirstResponder();
  return resigned || force;
}

std::shared_ptr<Responder> View::nextResponder() const {
  // Events pass through the controller, when there is one, before they reach the superview.
  if (auto controller = controller_.lock()) return controller;
  return superview_.lock();
}

// --- Native widget ---

void View::setNativeWidget(GtkWidget* widget) {
  if (widget == nativeWidget_) return;
  // Takes over a floating reference or adds a normal one, so the view owns exactly one either way;
  // it is released here on replacement or in the destructor.
  if (widget) g_object_ref_sink(widget);
  if (nativeWidget_) g_object_unref(nativeWidget_);
  nativeWidget_ = widget;
  layer_->setHostsNativeContent(widget != nullptr);
}

// --- Animations ---

std::optional<AnimationPtr> View::actionForLayer(Layer& layer, const std::string& key) {
  auto& state = animationState();
  // Returns an optional that holds a null pointer, not an empty optional; the refusals below do
  // the same.
  if (state.stack.empty()) return AnimationPtr();
  const AnimationContext& c = state.stack.back();
  if (!c.animate || !state.enabled || c.duration <= 0 ||
      std::find(std::begin(kViewAnimatableKeys), std::end(kViewAnimatableKeys), key) == std::end(kViewAnimatableKeys)) {
    return AnimationPtr();
  }
  const auto property = propertyForKeyPath(key);
  auto animation = BasicAnimation::animationWithKeyPath(key);
  const bool fromCurrent = (c.options & ViewAnimationOptionBeginFromCurrentState) != 0;
  // By default the animation starts from the old model value. With the option set it starts from
  // what is on screen, so a change made during a running animation does not jump.
  animation->setFromValue(fromCurrent ? layer.presentation().get(*property) : layer.model().get(*property));
  animation->setDuration(c.duration);
  if (c.delay > 0) {
    animation->setBeginTime(currentMediaTime() + c.delay);
    // The model holds the new value from the start, so without the backwards fill the view would
    // show its end state during the delay and then jump back.
    animation->setFillMode(FillModeBackwards);
  }
  if (c.spring) {
    animation->setSpring(c.spring->first, c.spring->second);
  } else {
    animation->setTimingFunction(curveFunction(c.curve));
  }
  animation->setRepeatCount(c.repeatCount);
  animation->setAutoreverses(c.autoreverses);
  if (c.group) {
    // Counted at creation, so the group already waits for this animation when the block is sealed.
    c.group->added();
    animation->setDelegate(c.group);
  }
  return animation;
}

void View::animate(double duration, double delay, unsigned options, const std::function<void()>& animations,
                   std::function<void(bool)> completion) {
  runAnimationBlock(contextFor(duration, delay, options, std::move(completion)), animations);
}

void View::animate(double duration, const std::function<void()>& animations, std::function<void(bool)> completion) {
  animate(duration, 0, 0, animations, std::move(completion));
}

void View::animateWithSpring(double duration, double delay, double dampingRatio, double velocity, unsigned options,
                             const std::function<void()>& animations, std::function<void(bool)> completion) {
  auto c = contextFor(duration, delay, options, std::move(completion));
  c.spring = std::make_pair(dampingRatio, velocity);
  runAnimationBlock(std::move(c), animations);
}

namespace {

// Reads the transition kind from bits 20 to 22 of the options: 2 << 20 gives a flip from the
// right. Zero means no transition, and the caller then applies the changes without one.
std::shared_ptr<Transition> transitionFor(unsigned options, double duration) {
  const unsigned kind = (options >> 20) & 7;
  if (kind == 0) return nullptr;
  auto t = Transition::animation();
  switch (kind) {
    case 1:
      t->setType(TransitionFlip), t->setSubtype(TransitionFromLeft);
      break;
    case 2:
      t->setType(TransitionFlip), t->setSubtype(TransitionFromRight);
      break;
    case 6:
      t->setType(TransitionFlip), t->setSubtype(TransitionFromTop);
      break;
    case 7:
      t->setType(TransitionFlip), t->setSubtype(TransitionFromBottom);
      break;
    default:  // cross-dissolve; the page curls are drawn as dissolves
      t->setType(TransitionFade);
      break;
  }
  t->setDuration(duration);
  t->setTimingFunction(curveFunction(curveFromOptions(options)));
  return t;
}

}  // namespace

void View::transition(const ViewPtr& view, double duration, unsigned options, const std::function<void()>& animations,
                      std::function<void(bool)> completion) {
  auto& state = animationState();
  auto transition = transitionFor(options, duration);
  // Without a usable transition the changes still run, unanimated, and the completion follows on
  // the next turn.
  if (!view || !transition || !state.enabled || duration <= 0) {
    AnimationContext c;
    c.animate = false;
    c.group = std::make_shared<AnimationGroup>(std::move(completion));
    runAnimationBlock(std::move(c), animations);
    return;
  }
  auto group = std::make_shared<AnimationGroup>(std::move(completion));
  // Counts the transition itself, so the completion waits for it as well as for any animations the
  // block adds.
  group->added();
  transition->setDelegate(group);
  view->layer()->addAnimation(transition, "transition");
  AnimationContext c = contextFor(duration, 0, options, nullptr);
  // Unless animated content is allowed, property changes in the block apply at once and only the
  // transition is seen.
  c.animate = (options & ViewAnimationOptionAllowAnimatedContent) != 0;
  // Replaces the group made by contextFor, so the transition and the block's animations share one
  // completion.
  c.group = group;
  runAnimationBlock(std::move(c), animations);
}

void View::transition(const ViewPtr& from, const ViewPtr& to, double duration, unsigned options,
                      std::function<void(bool)> completion) {
  if (!from || !to) return;
  auto container = from->superview();
  // Holds both views by shared pointer, so `from` survives its removal from the container.
  auto swap = [from, to, container, options] {
    if (options & ViewAnimationOptionShowHideTransitionViews) {
      from->setHidden(true);
      to->setHidden(false);
    } else if (container) {
      // `to` goes in next to `from` before `from` leaves, so it ends up at the same place among
      // the siblings.
      container->insertSubviewAbove(to, from);
      from->removeFromSuperview();
    }
  };
  // With no superview there is nothing to run the transition on, so the swap is immediate and the
  // completion comes on the next turn.
  if (!container) {
    swap();
    if (completion) ns::RunLoop::main().perform([completion] { completion(true); });
    return;
  }
  transition(container, duration, options, swap, std::move(completion));
}

// Opens a context that stays on the stack until commitAnimations, so the two calls must be paired;
// changes made in between are animated.
void View::beginAnimations(const std::string& animationID) {
  AnimationContext c = contextFor(0.2, 0, 0, nullptr);
  c.name = animationID;
  animationState().stack.push_back(std::move(c));
}

namespace {

// Gives the innermost context, or null when none is open, in which case the setters below do
// nothing. The pointer is good only until the stack changes. Inside a block-based animation it is
// the block's own context that gets altered.
AnimationContext* openBlocklessContext() {
  auto& stack = animationState().stack;
  return stack.empty() ? nullptr : &stack.back();
}

}  // namespace

void View::setAnimationDuration(double duration) {
  if (auto* c = openBlocklessContext()) c->duration = duration;
}

void View::setAnimationDelay(double delay) {
  if (auto* c = openBlocklessContext()) c->delay = delay;
}

void View::setAnimationCurve(ViewAnimationCurve curve) {
  if (auto* c = openBlocklessContext()) c->curve = curve;
}

void View::setAnimationBeginsFromCurrentState(bool fromCurrentState) {
  if (auto* c = openBlocklessContext()) {
    if (fromCurrentState)
      c->options |= ViewAnimationOptionBeginFromCurrentState;
    else
      c->options &= ~ViewAnimationOptionBeginFromCurrentState;
  }
}

void View::setAnimationRepeatCount(double count) {
  if (auto* c = openBlocklessContext()) c->repeatCount = count;
}

void View::setAnimationRepeatAutoreverses(bool autoreverses) {
  if (auto* c = openBlocklessContext()) c->autoreverses = autoreverses;
}

void View::setAnimationDidStopHandler(std::function<void(const std::string&, bool)> handler) {
  if (auto* c = openBlocklessContext()) c->didStop = std::move(handler);
}

void View::commitAnimations() {
  auto& stack = animationState().stack;
  if (stack.empty()) return;
  AnimationContext c = std::move(stack.back());
  // Popped before the group is sealed, so the context no longer applies to anything that follows.
  stack.pop_back();
  if (c.didStop)
    c.group->setCompletion([name = c.name, didStop = c.didStop](bool finished) { didStop(name, finished); });
  c.group->sealed();
}

// A global switch. While it is off, blocks still run and their completions are still called, but
// changes apply at once.
void View::setAnimationsEnabled(bool enabled) { animationState().enabled = enabled; }

bool View::areAnimationsEnabled() { return animationState().enabled; }

void View::performWithoutAnimation(const std::function<void()>& actions) {
  AnimationContext c;
  // As the innermost context this overrides an enclosing animation block. It has no group, since
  // there is no completion to call.
  c.animate = false;
  auto& stack = animationState().stack;
  stack.push_back(std::move(c));
  try {
    if (actions) actions();
  } catch (...) {
    stack.pop_back();
    throw;
  }
  stack.pop_back();
}

}  // namespace ui
