#pragma once

// A layer: a rectangle of content in a tree, with the properties the renderer draws
// (background, contents image, corner radius, border, shadow, opacity, transform) and the
// animations that change what it shows over time (see Animation.h).
//
// Geometry: `bounds` is the layer's own coordinate space; `position` is where its
// `anchorPoint` (a fraction of the bounds, the centre by default) lies in the superlayer;
// `transform` turns the layer about its anchor point. `frame` is derived from the three.
// Coordinates are y-down, origin at the top left.
//
// Model and presentation: the setters change the model at once. When a property changes,
// the layer asks for an action: a view that owns the layer answers through its delegate
// (views animate only inside their animation blocks); a layer no view owns, in a window,
// animates the change implicitly over the transaction's duration unless the transaction
// disables actions. presentation() is what the layer shows at the current clock time.
//
// Display: a layer whose delegate draws gets its drawing recorded when it needs display
// (setNeedsDisplay, a change of size with needsDisplayOnBoundsChange) and replayed by every
// frame until the next setNeedsDisplay.
//
// Main thread only. Layers are held by shared pointers; a layer holds its sublayers, not
// its superlayer.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cg/Image.h"
#include "ns/AssociatedObjects.h"
#include "ui/Animation.h"
#include "ui/Color.h"
#include "ui/Geometry.h"

namespace cg {
class Context;
class Path;
}  // namespace cg

namespace ui {

class Layer;
using LayerPtr = std::shared_ptr<Layer>;
// A layer's drawing, recorded once and replayed by every frame (see Renderer.h).
class LayerRecording;

// What can be animated, with the key path names animations use.
enum class LayerProperty {
  Bounds,           // "bounds"
  Position,         // "position"
  AnchorPoint,      // "anchorPoint"
  Transform,        // "transform"
  Opacity,          // "opacity"
  Hidden,           // "hidden"
  BackgroundColor,  // "backgroundColor"
  CornerRadius,     // "cornerRadius"
  BorderWidth,      // "borderWidth"
  BorderColor,      // "borderColor"
  ShadowColor,      // "shadowColor"
  ShadowOpacity,    // "shadowOpacity"
  ShadowOffset,     // "shadowOffset"
  ShadowRadius,     // "shadowRadius"
  Contents,         // "contents"
  ContentsRect,     // "contentsRect"
};
inline constexpr int LayerPropertyCount = 16;
const char* keyPathOf(LayerProperty property);
std::optional<LayerProperty> propertyForKeyPath(const std::string& keyPath);

// The animatable state of a layer: its model, or its presentation at some time.
struct LayerState {
  Rect bounds;
  Point position;
  Point anchorPoint{0.5, 0.5};
  Transform3D transform;
  double opacity = 1;
  bool hidden = false;
  ColorPtr backgroundColor;
  double cornerRadius = 0;
  double borderWidth = 0;
  ColorPtr borderColor = Color::blackColor();
  ColorPtr shadowColor = Color::blackColor();
  double shadowOpacity = 0;
  Size shadowOffset{0, -3};
  double shadowRadius = 3;
  cg::ImageRef contents;
  Rect contentsRect{0, 0, 1, 1};

  AnimationValue get(LayerProperty p) const;
  // Ignores a value of the wrong type.
  void set(LayerProperty p, const AnimationValue& value);
  // The frame in the superlayer's space: the bounding box of the transformed bounds.
  Rect frame() const;
  // From this layer's bounds space to its superlayer's space (the affine part).
  AffineTransform toSuperlayer() const;
};

// Layer contents gravity: how the contents image is placed in the bounds.
inline constexpr const char* GravityCenter = "center";
inline constexpr const char* GravityTop = "top";
inline constexpr const char* GravityBottom = "bottom";
inline constexpr const char* GravityLeft = "left";
inline constexpr const char* GravityRight = "right";
inline constexpr const char* GravityTopLeft = "topLeft";
inline constexpr const char* GravityTopRight = "topRight";
inline constexpr const char* GravityBottomLeft = "bottomLeft";
inline constexpr const char* GravityBottomRight = "bottomRight";
inline constexpr const char* GravityResize = "resize";
inline constexpr const char* GravityResizeAspect = "resizeAspect";
inline constexpr const char* GravityResizeAspectFill = "resizeAspectFill";

// What a layer's owner (its view) answers. Every operation is optional.
class LayerDelegate {
public:
  virtual ~LayerDelegate() = default;
  // Sets the layer's contents itself; false: the layer records drawLayer instead.
  virtual bool displayLayer(Layer& layer) { return false; }
  // Draws the content into a y-down context over the layer's bounds.
  virtual void drawLayer(Layer& layer, cg::Context& context) {}
  // False when drawLayer draws nothing, so the layer need not record it.
  virtual bool drawsLayerContent(const Layer& layer) const { return false; }
  // The action for a change of `key`: nullopt leaves it to the layer's default; a null
  // animation means no action.
  virtual std::optional<AnimationPtr> actionForLayer(Layer& layer, const std::string& key) { return std::nullopt; }
  virtual void layoutSublayersOfLayer(Layer& layer) {}
};

class Layer : public ns::Object, public std::enable_shared_from_this<Layer> {
public:
  static LayerPtr layer() { return std::make_shared<Layer>(); }
  Layer();
  ~Layer() override;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // --- Animatable properties (model values) ---
  Rect bounds() const { return model_.bounds; }
  void setBounds(const Rect& r);
  Point position() const { return model_.position; }
  void setPosition(Point p);
  Point anchorPoint() const { return model_.anchorPoint; }
  void setAnchorPoint(Point p);
  const Transform3D& transform() const { return model_.transform; }
  void setTransform(const Transform3D& t);
  AffineTransform affineTransform() const { return model_.transform.affine(); }
  void setAffineTransform(const AffineTransform& t) { setTransform(Transform3D::makeAffineTransform(t)); }
  double opacity() const { return model_.opacity; }
  void setOpacity(double o);
  bool isHidden() const { return model_.hidden; }
  void setHidden(bool h);
  const ColorPtr& backgroundColor() const { return model_.backgroundColor; }
  void setBackgroundColor(ColorPtr c);
  double cornerRadius() const { return model_.cornerRadius; }
  void setCornerRadius(double r);
  double borderWidth() const { return model_.borderWidth; }
  void setBorderWidth(double w);
  const ColorPtr& borderColor() const { return model_.borderColor; }
  void setBorderColor(ColorPtr c);
  const ColorPtr& shadowColor() const { return model_.shadowColor; }
  void setShadowColor(ColorPtr c);
  double shadowOpacity() const { return model_.shadowOpacity; }
  void setShadowOpacity(double o);
  Size shadowOffset() const { return model_.shadowOffset; }
  void setShadowOffset(Size s);
  double shadowRadius() const { return model_.shadowRadius; }
  void setShadowRadius(double r);
  const cg::ImageRef& contents() const { return model_.contents; }
  void setContents(cg::ImageRef image);
  Rect contentsRect() const { return model_.contentsRect; }
  void setContentsRect(const Rect& r);

  // Any animatable property by key path; unknown paths are ignored.
  void setValueForKeyPath(const std::string& keyPath, const AnimationValue& value);
  AnimationValue valueForKeyPath(const std::string& keyPath) const;

  Rect frame() const { return model_.frame(); }
  void setFrame(const Rect& frame);
  const LayerState& model() const { return model_; }

  // --- Other properties ---
  bool masksToBounds() const { return masksToBounds_; }
  void setMasksToBounds(bool v);
  const std::string& contentsGravity() const { return contentsGravity_; }
  void setContentsGravity(const std::string& g);
  // Pixels of the contents image per point (with the non-resizing gravities).
  double contentsScale() const { return contentsScale_; }
  void setContentsScale(double s);
  const std::shared_ptr<const cg::Path>& shadowPath() const { return shadowPath_; }
  void setShadowPath(std::shared_ptr<const cg::Path> path);
  // Recorded; the renderer always draws the layer's live content.
  bool shouldRasterize() const { return shouldRasterize_; }
  void setShouldRasterize(bool v) { shouldRasterize_ = v; }
  double rasterizationScale() const { return rasterizationScale_; }
  void setRasterizationScale(double s) { rasterizationScale_ = s; }
  // Whether opacity below 1 applies to the layer and its sublayers as one picture (true) or
  // to each of them separately.
  bool allowsGroupOpacity() const { return allowsGroupOpacity_; }
  void setAllowsGroupOpacity(bool v);
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool v) { opaque_ = v; }
  bool needsDisplayOnBoundsChange() const { return needsDisplayOnBoundsChange_; }
  void setNeedsDisplayOnBoundsChange(bool v) { needsDisplayOnBoundsChange_ = v; }
  // A native widget covers this layer in the real window (see View::setNativeWidget).
  bool hostsNativeContent() const { return hostsNativeContent_; }
  void setHostsNativeContent(bool v);
  const std::string& name() const { return name_; }
  void setName(const std::string& n) { name_ = n; }

  // The owner (a view); not owned. The owner clears it before it goes away.
  LayerDelegate* delegate() const { return delegate_; }
  void setDelegate(LayerDelegate* d) { delegate_ = d; }

  // --- Tree ---
  Layer* superlayer() const { return superlayer_; }
  const std::vector<LayerPtr>& sublayers() const { return sublayers_; }
  void addSublayer(const LayerPtr& layer);
  void insertSublayer(const LayerPtr& layer, std::size_t index);
  void insertSublayerBelow(const LayerPtr& layer, const Layer* sibling);
  void insertSublayerAbove(const LayerPtr& layer, const Layer* sibling);
  void replaceSublayer(const Layer* old, const LayerPtr& replacement);
  // A layer that leaves a window this way loses its running animations (they stop
  // unfinished), as does every layer below it.
  void removeFromSuperlayer();
  bool isDescendantOf(const Layer* ancestor) const;
  // The root of the tree; windows mark theirs with setWindowRoot.
  Layer* rootLayer();
  bool isWindowRoot() const { return windowRoot_; }
  void setWindowRoot(bool v) { windowRoot_ = v; }
  bool isInWindow() const;

  // Coordinate conversion between layers of one tree (model values).
  Point convertPointToLayer(Point p, const Layer* other) const;
  Point convertPointFromLayer(Point p, const Layer* other) const;
  Rect convertRectToLayer(const Rect& r, const Layer* other) const;
  Rect convertRectFromLayer(const Rect& r, const Layer* other) const;

  // --- Display and layout ---
  void setNeedsDisplay();
  bool needsDisplay() const { return needsDisplay_; }
  // Records the content now when it needs display.
  void displayIfNeeded();
  void setNeedsLayout();
  bool needsLayout() const { return needsLayout_; }
  // Lays out this layer and its sublayers that need it (through the delegate).
  void layoutIfNeeded();
  // The recorded drawing that the renderer replays, or null.
  const std::shared_ptr<const LayerRecording>& backingStore() const { return backingStore_; }

  // --- Animations ---
  // Adds a copy of `animation` under `key` (empty: no key, never replaced), replacing what
  // runs under that key. Property animations without a key path are ignored.
  void addAnimation(const AnimationPtr& animation, const std::string& key = {});
  void removeAnimation(const std::string& key);
  void removeAllAnimations();
  // Keys of the animations added with one, in the order they were added.
  std::vector<std::string> animationKeys() const;
  // The running copy under `key`, or null.
  AnimationPtr animationForKey(const std::string& key) const;
  bool hasAnimations() const { return !animations_.empty(); }

  // What the layer shows at `time` (default: now): the model with its animations applied.
  LayerState presentation() const;
  LayerState presentationAt(double time) const;
  // A detached layer holding the presentation values (no sublayers, no animations).
  LayerPtr presentationLayer() const;
  // The transitions running at `time`, with their progress, in the order they were added.
  std::vector<std::pair<std::shared_ptr<const Transition>, double>> transitionsAt(double time) const;
  // Whether an animation still changes what the layer shows after `time`.
  bool isAnimatingAt(double time) const;

  std::string className() const override { return "CALayer"; }

  // What the layers above attach to this layer, released with it (any thread).
  ns::AssociatedObjects& associatedObjects() const { return associatedObjects_; }

private:
  struct Running;

  void change(LayerProperty p, const AnimationValue& value);
  AnimationPtr actionFor(LayerProperty p, const AnimationValue& oldValue);
  void didChange();
  void attach(const LayerPtr& layer, std::size_t index);
  void detachFromSuperlayer();
  void stopAll(bool recursive);
  void stop(std::shared_ptr<Running> run, bool finished);
  void scheduleTimers(const std::shared_ptr<Running>& run);
  AffineTransform toRoot() const;

  LayerState model_;
  bool masksToBounds_ = false;
  std::string contentsGravity_ = GravityResize;
  double contentsScale_ = 1;
  std::shared_ptr<const cg::Path> shadowPath_;
  bool shouldRasterize_ = false;
  double rasterizationScale_ = 1;
  bool allowsGroupOpacity_ = true;
  bool opaque_ = false;
  bool needsDisplayOnBoundsChange_ = false;
  bool hostsNativeContent_ = false;
  std::string name_;
  LayerDelegate* delegate_ = nullptr;
  mutable ns::AssociatedObjects associatedObjects_;

  Layer* superlayer_ = nullptr;
  std::vector<LayerPtr> sublayers_;
  bool windowRoot_ = false;

  bool needsDisplay_ = false;
  bool needsLayout_ = false;
  std::shared_ptr<const LayerRecording> backingStore_;

  std::vector<std::shared_ptr<Running>> animations_;
};

}  // namespace ui
