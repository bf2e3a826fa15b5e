#pragma once

// Draws layer trees with Cairo: into a window's surface, into an image at a scale, or into a
// PNG file. What is drawn is each layer's presentation at the current clock time: shadow,
// background, contents image, recorded drawing, sublayers (clipped when the layer masks to
// its bounds, with the corner radius), border; opacity and transforms as the tree sets them;
// hidden layers skipped; running transitions blend the old picture with the live one.

#include <memory>
#include <string>

#include "cg/Image.h"
#include "ui/Geometry.h"

typedef struct _cairo cairo_t;

namespace ui {

class Layer;
class LayerRecording;

class Renderer {
public:
  // What a pass draws: everything, or one side of the native widgets (View::setNativeWidget)
  // in the real window: what lies under the first layer that hosts native content, or what
  // lies over it (its sublayers and everything drawn after it, in later trees too).
  enum class Part { All, UnderNativeContent, OverNativeContent };

  explicit Renderer(Part part = Part::All);
  // Draws `layer` (with its own position and transform) into `cr`, whose current transform
  // maps the layer's superlayer space (points) to the target. Trees drawn by one renderer
  // stack back to front.
  void draw(Layer& layer, cairo_t* cr);
  // Whether an animation still runs in what was drawn (draw again next frame).
  bool isAnimating() const { return animating_; }

  // A premultiplied BGRA image (0x2002) of the layer's bounds at `scale` pixels per point,
  // over a transparent background.
  static cg::ImageRef renderImage(Layer& layer, double scale);
  // The same, written as a PNG file; false when the file could not be written.
  [[nodiscard]] static bool writePNG(Layer& layer, double scale, const std::string& path);

private:
  Part part_;
  bool passedNative_ = false;
  bool animating_ = false;
};

// Inside the ui library: a layer's drawing recorded through its delegate (null when it
// draws nothing), and a picture of a layer's current appearance for transitions.
std::shared_ptr<const LayerRecording> recordLayerContent(Layer& layer);
cg::ImageRef snapshotLayer(Layer& layer);

}  // namespace ui
