#pragma once

// A view: a rectangle on screen with its subviews, backed by a layer (Layer.h) that holds
// what is drawn. Geometry lives in the layer: `frame` is where the view sits in its
// superview, `bounds` its own coordinate space, `center` the frame's centre, `transform`
// turns and scales it about its centre. Coordinates are in points, y-down.
//
// The tree: subviews are held strongly in back-to-front order; a view's superview and
// window are weak. Views are made with std::make_shared (subclasses too): a view that is
// not owned by a shared pointer cannot take part in a tree. Moving a view into or out of a
// window calls willMoveToWindow / didMoveToWindow on it and its subviews.
//
// Layout: when the bounds' size changes, the subviews with autoresizing masks follow at
// once and the view is marked as needing layout; layoutIfNeeded runs layoutSubviews where
// marked (views in a visible window are laid out once per main-loop turn automatically).
//
// Drawing: a subclass that draws overrides drawRect and drawsContent(); its drawing is
// recorded when it needs display and shown until setNeedsDisplay asks for a new one.
//
// Animation: the static animate... functions run a block whose property changes (frame,
// bounds, center, transform, alpha, background colour) animate on the process clock; the
// model takes the new values at once. See the comment at animate() for the details.
//
// Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/Color.h"
#include "ui/Geometry.h"
#include "ui/Layer.h"
#include "ui/MotionEffect.h"
#include "ui/Responder.h"

namespace cg {
class Context;
}

typedef struct _GtkWidget GtkWidget;

namespace ui {

class View;
class Window;
class GestureRecognizer;
using ViewPtr = std::shared_ptr<View>;
using GestureRecognizerPtr = std::shared_ptr<GestureRecognizer>;

enum class ViewContentMode {
  ScaleToFill = 0,
  ScaleAspectFit = 1,
  ScaleAspectFill = 2,
  Redraw = 3,
  Center = 4,
  Top = 5,
  Bottom = 6,
  Left = 7,
  Right = 8,
  TopLeft = 9,
  TopRight = 10,
  BottomLeft = 11,
  BottomRight = 12,
};

// Autoresizing mask bits.
enum : unsigned {
  ViewAutoresizingNone = 0,
  ViewAutoresizingFlexibleLeftMargin = 1,
  ViewAutoresizingFlexibleWidth = 2,
  ViewAutoresizingFlexibleRightMargin = 4,
  ViewAutoresizingFlexibleTopMargin = 8,
  ViewAutoresizingFlexibleHeight = 16,
  ViewAutoresizingFlexibleBottomMargin = 32,
};

// Animation option bits.
enum : unsigned {
  ViewAnimationOptionLayoutSubviews = 1u << 0,
  ViewAnimationOptionAllowUserInteraction = 1u << 1,
  ViewAnimationOptionBeginFromCurrentState = 1u << 2,
  ViewAnimationOptionRepeat = 1u << 3,
  ViewAnimationOptionAutoreverse = 1u << 4,
  ViewAnimationOptionOverrideInheritedDuration = 1u << 5,
  ViewAnimationOptionOverrideInheritedCurve = 1u << 6,
  ViewAnimationOptionAllowAnimatedContent = 1u << 7,
  ViewAnimationOptionShowHideTransitionViews = 1u << 8,
  ViewAnimationOptionCurveEaseInOut = 0u << 16,
  ViewAnimationOptionCurveEaseIn = 1u << 16,
  ViewAnimationOptionCurveEaseOut = 2u << 16,
  ViewAnimationOptionCurveLinear = 3u << 16,
  ViewAnimationOptionTransitionNone = 0u << 20,
  ViewAnimationOptionTransitionFlipFromLeft = 1u << 20,
  ViewAnimationOptionTransitionFlipFromRight = 2u << 20,
  ViewAnimationOptionTransitionCurlUp = 3u << 20,
  ViewAnimationOptionTransitionCurlDown = 4u << 20,
  ViewAnimationOptionTransitionCrossDissolve = 5u << 20,
  ViewAnimationOptionTransitionFlipFromTop = 6u << 20,
  ViewAnimationOptionTransitionFlipFromBottom = 7u << 20,
};

enum class ViewAnimationCurve { EaseInOut = 0, EaseIn = 1, EaseOut = 2, Linear = 3 };

enum class LayoutConstraintAxis { Horizontal = 0, Vertical = 1 };

class View : public Responder, private LayerDelegate {
public:
  explicit View(const Rect& frame = Rect());
  ~View() override;
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  const LayerPtr& layer() const { return layer_; }

  // --- Geometry ---
  Rect frame() const { return layer_->frame(); }
  virtual void setFrame(const Rect& frame);
  Rect bounds() const { return layer_->bounds(); }
  virtual void setBounds(const Rect& bounds);
  Point center() const { return layer_->position(); }
  void setCenter(Point center);
  AffineTransform transform() const { return layer_->affineTransform(); }
  void setTransform(const AffineTransform& t);

  // --- Appearance ---
  double alpha() const { return layer_->opacity(); }
  void setAlpha(double alpha);
  bool isHidden() const { return layer_->isHidden(); }
  void setHidden(bool hidden);
  const ColorPtr& backgroundColor() const { return backgroundColor_; }
  virtual void setBackgroundColor(ColorPtr color);
  bool clipsToBounds() const { return layer_->masksToBounds(); }
  void setClipsToBounds(bool clips) { layer_->setMasksToBounds(clips); }
  bool isOpaque() const { return layer_->isOpaque(); }
  void setOpaque(bool opaque) { layer_->setOpaque(opaque); }
  ViewContentMode contentMode() const { return contentMode_; }
  void setContentMode(ViewContentMode mode);
  // The view's own tint colour, else its superview's, else the system blue.
  ColorPtr tintColor() const;
  void setTintColor(ColorPtr color);
  double contentScaleFactor() const { return layer_->contentsScale(); }
  void setContentScaleFactor(double scale) { layer_->setContentsScale(scale); }

  // Recorded only (see MotionEffect.h). Adding one twice keeps one.
  void addMotionEffect(const MotionEffectPtr& effect);
  void removeMotionEffect(const MotionEffectPtr& effect);
  const std::vector<MotionEffectPtr>& motionEffects() const { return motionEffects_; }

  // --- Identity and interaction ---
  long tag() const { return tag_; }
  void setTag(long tag) { tag_ = tag; }
  // This view or the first descendant (depth first, in subview order) with the tag.
  ViewPtr viewWithTag(long tag);
  bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
  void setUserInteractionEnabled(bool enabled) { userInteractionEnabled_ = enabled; }
  bool isMultipleTouchEnabled() const { return multipleTouchEnabled_; }
  void setMultipleTouchEnabled(bool enabled) { multipleTouchEnabled_ = enabled; }
  bool isExclusiveTouch() const { return exclusiveTouch_; }
  void setExclusiveTouch(bool exclusive) { exclusiveTouch_ = exclusive; }
  // Recognizers see the touches of this view and its subviews (GestureRecognizer.h). A
  // recognizer belongs to one view at a time.
  void addGestureRecognizer(const GestureRecognizerPtr& recognizer);
  void removeGestureRecognizer(const GestureRecognizerPtr& recognizer);
  const std::vector<GestureRecognizerPtr>& gestureRecognizers() const { return gestureRecognizers_; }
  // Asked before a recognizer of this view or an ancestor leaves Possible for touches on
  // this view; the default allows it.
  virtual bool gestureRecognizerShouldBegin(GestureRecognizer& recognizer) { return true; }

  // --- Tree ---
  ViewPtr superview() const { return superview_.lock(); }
  const std::vector<ViewPtr>& subviews() const { return subviews_; }
  // The window the view is in (itself for a window), or null.
  std::shared_ptr<Window> window() const;
  // Adds on top; a view that has another superview leaves it first. Adding an ancestor, or
  // the view itself, is ignored.
  void addSubview(const ViewPtr& view);
  // Index past the end adds on top.
  void insertSubview(const ViewPtr& view, std::size_t index);
  // A sibling that is not a subview adds on top.
  void insertSubviewAbove(const ViewPtr& view, const ViewPtr& sibling);
  void insertSubviewBelow(const ViewPtr& view, const ViewPtr& sibling);
  void bringSubviewToFront(const ViewPtr& view);
  void sendSubviewToBack(const ViewPtr& view);
  void exchangeSubviewAtIndex(std::size_t index1, std::size_t index2);
  // Leaving a window stops the layer animations of the view and its subviews (unfinished).
  void removeFromSuperview();
  bool isDescendantOfView(const View* view) const;

  // Hooks of tree changes (the defaults do nothing).
  virtual void willMoveToSuperview(const ViewPtr& newSuperview) {}
  virtual void didMoveToSuperview() {}
  virtual void willMoveToWindow(const std::shared_ptr<Window>& newWindow) {}
  virtual void didMoveToWindow() {}
  virtual void didAddSubview(const ViewPtr& subview) {}
  virtual void willRemoveSubview(const ViewPtr& subview) {}

  // --- Layout ---
  unsigned autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }
  bool autoresizesSubviews() const { return autoresizesSubviews_; }
  void setAutoresizesSubviews(bool v) { autoresizesSubviews_ = v; }
  void setNeedsLayout() { layer_->setNeedsLayout(); }
  bool needsLayout() const { return layer_->needsLayout(); }
  // Lays out this view and its subviews that need it, now.
  void layoutIfNeeded();
  // Override to place the subviews; the default does nothing.
  virtual void layoutSubviews() {}
  // The constraint pass of the layout: layoutIfNeeded runs updateConstraints on views
  // marked with setNeedsUpdateConstraints before laying them out.
  void setNeedsUpdateConstraints();
  bool needsUpdateConstraints() const { return needsUpdateConstraints_; }
  void updateConstraintsIfNeeded();
  virtual void updateConstraints() {}
  // The size that fits `size` best; the default is the current size.
  virtual Size sizeThatFits(Size size) const;
  // Resizes the view (keeping its origin) to sizeThatFits of its current size.
  void sizeToFit();
  // The natural size; ViewNoIntrinsicMetric in an axis without one (the default).
  virtual Size intrinsicContentSize() const;
  // Recorded for the layout of the views' owners; 750 by default.
  double contentCompressionResistancePriority(LayoutConstraintAxis axis) const;
  void setContentCompressionResistancePriority(double priority, LayoutConstraintAxis axis);
  double contentHuggingPriority(LayoutConstraintAxis axis) const;
  void setContentHuggingPriority(double priority, LayoutConstraintAxis axis);
  void invalidateIntrinsicContentSize() { setNeedsLayout(); }

  // --- Drawing ---
  void setNeedsDisplay() { layer_->setNeedsDisplay(); }
  void setNeedsDisplayInRect(const Rect&) { layer_->setNeedsDisplay(); }
  // Draws the content into a y-down context over the bounds; the default draws nothing.
  virtual void drawRect(cg::Context& context, const Rect& rect) {}
  // True when drawRect draws (subclasses that override it say so).
  virtual bool drawsContent() const { return false; }

  // --- Coordinates ---
  // Between this view and `view` (null: this view's window, or its topmost ancestor).
  Point convertPointToView(Point point, const View* view) const;
  Point convertPointFromView(Point point, const View* view) const;
  Rect convertRectToView(const Rect& rect, const View* view) const;
  Rect convertRectFromView(const Rect& rect, const View* view) const;

  // --- Events ---
  // The deepest visible, interactive view that contains `point` (in this view's
  // coordinates), searched from the frontmost subview; null when none.
  virtual ViewPtr hitTest(Point point, const Event* event);
  virtual bool pointInside(Point point, const Event* event) const;
  // Ends editing in this view: the first responder inside it resigns (with force, even if
  // it refuses). True when none is left.
  bool endEditing(bool force);
  std::shared_ptr<Responder> nextResponder() const override;
  // The controller whose root view this is; it becomes the view's next responder.
  void setViewControllerResponder(std::weak_ptr<Responder> controller) { controller_ = std::move(controller); }

  // --- Native child widget ---
  // A native GTK widget (a web engine's view) that stands for this view in the real window
  // (HostWindow.h): placed over the view's bounds in screen points (axis-aligned, so
  // rotations are not followed), shown while the view, its ancestors and its window are
  // visible, and moved with the view once per main-loop turn (every frame while the view
  // animates). It covers what is drawn under the view; the view's subviews and everything
  // drawn after it are drawn over it, and pointer input goes to the widget only where none
  // of those covers it. The renderer draws the view itself normally in pictures of the
  // model (Renderer::renderImage). The view holds a reference to the widget (sinking a
  // floating one); null removes it. Without a real window the widget is only held.
  void setNativeWidget(GtkWidget* widget);
  GtkWidget* nativeWidget() const { return nativeWidget_; }

  // --- Animations ---
  // Runs `animations` and animates the changes it makes to views: over `duration` seconds
  // after `delay`, paced by the curve in `options`. Without BeginFromCurrentState a
  // property that is animating starts again from its model value, with it from what it
  // shows now. Repeat and Autoreverse repeat forever and play back. `completion` runs on
  // the main run loop once every animation of the block has stopped: finished is false when
  // one of them was removed or replaced before its end. A block that animates nothing, or
  // a duration of 0, applies its changes at once and completes (finished) on the next turn.
  static void animate(double duration, double delay, unsigned options, const std::function<void()>& animations,
                      std::function<void(bool)> completion = {});
  static void animate(double duration, const std::function<void()>& animations,
                      std::function<void(bool)> completion = {});
  // The same with a spring: dampingRatio 1 settles without overshoot, smaller values
  // overshoot; the velocity is in whole distances per second.
  static void animateWithSpring(double duration, double delay, double dampingRatio, double velocity, unsigned options,
                                const std::function<void()>& animations, std::function<void(bool)> completion = {});
  // The view's whole appearance changes by the transition in `options` (cross-dissolve,
  // flips) while `animations` makes its changes at once.
  static void transition(const ViewPtr& view, double duration, unsigned options,
                         const std::function<void()>& animations, std::function<void(bool)> completion = {});
  // Replaces `from` by `to` in from's superview with the transition in `options` (or, with
  // ShowHideTransitionViews, hides one and shows the other).
  static void transition(const ViewPtr& from, const ViewPtr& to, double duration, unsigned options,
                         std::function<void(bool)> completion = {});
  // The older block-less form: begin, set the parameters, change properties, commit.
  static void beginAnimations(const std::string& animationID);
  static void setAnimationDuration(double duration);
  static void setAnimationDelay(double delay);
  static void setAnimationCurve(ViewAnimationCurve curve);
  static void setAnimationBeginsFromCurrentState(bool fromCurrentState);
  static void setAnimationRepeatCount(double count);
  static void setAnimationRepeatAutoreverses(bool autoreverses);
  // Called like the completion of animate(), with the animation's name.
  static void setAnimationDidStopHandler(std::function<void(const std::string& animationID, bool finished)> handler);
  static void commitAnimations();
  static void setAnimationsEnabled(bool enabled);
  static bool areAnimationsEnabled();
  static void performWithoutAnimation(const std::function<void()>& actions);

  std::string className() const override { return "UIView"; }

protected:
  std::shared_ptr<Window> responderWindow() const override { return window(); }
  // Windows set this on themselves.
  void setWindowSelf(bool isWindow);

private:
  friend class Window;
  void attachSubview(const ViewPtr& view, std::size_t index);
  // Puts subview `index`'s layer below the next subview's layer (or on top).
  void placeLayer(std::size_t index);
  void moveToWindow(const std::shared_ptr<Window>& window);
  void resizeSubviews(Size oldSize);
  void autoresize(Size oldSuperSize, Size newSuperSize);
  void applyContentMode();
  ViewPtr self();

  // LayerDelegate
  void drawLayer(Layer& layer, cg::Context& context) override;
  bool drawsLayerContent(const Layer& layer) const override { return drawsContent(); }
  std::optional<AnimationPtr> actionForLayer(Layer& layer, const std::string& key) override;
  void layoutSublayersOfLayer(Layer& layer) override;

  LayerPtr layer_;
  ColorPtr backgroundColor_;
  ColorPtr tintColor_;
  ViewContentMode contentMode_ = ViewContentMode::ScaleToFill;
  long tag_ = 0;
  bool userInteractionEnabled_ = true;
  bool multipleTouchEnabled_ = false;
  bool exclusiveTouch_ = false;
  unsigned autoresizingMask_ = ViewAutoresizingNone;
  bool autoresizesSubviews_ = true;
  bool needsUpdateConstraints_ = false;
  double compressionResistance_[2] = {750, 750};
  double hugging_[2] = {250, 250};
  std::weak_ptr<View> superview_;
  std::vector<ViewPtr> subviews_;
  std::weak_ptr<Window> window_;
  bool isWindow_ = false;
  std::weak_ptr<Responder> controller_;
  GtkWidget* nativeWidget_ = nullptr;
  std::vector<MotionEffectPtr> motionEffects_;
  std::vector<GestureRecognizerPtr> gestureRecognizers_;
};

}  // namespace ui
