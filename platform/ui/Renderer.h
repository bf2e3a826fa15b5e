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
  // Draws `layer` (with its own position and transform) into `cr`, whose current transform
  // maps the layer's superlayer space (points) to the target. Returns whether an animation
  // still runs somewhere in the tree (the caller should draw again next frame).
  static bool render(Layer& layer, cairo_t* cr);
  // The two halves of render() around native widgets (View::setNativeWidget): what lies
  // under the first layer that hosts native content, and what lies over it (its
  // sublayers and everything drawn after it). Without such a layer everything is under.
  static bool renderUnderNativeContent(Layer& layer, cairo_t* cr);
  static bool renderOverNativeContent(Layer& layer, cairo_t* cr);
  // A premultiplied BGRA image (0x2002) of the layer's bounds at `scale` pixels per point,
  // over a transparent background.
  static cg::ImageRef renderImage(Layer& layer, double scale);
  // The same, written as a PNG file; false when the file could not be written.
  static bool writePNG(Layer& layer, double scale, const std::string& path);
};

// Inside the ui library: a layer's drawing recorded through its delegate (null when it
// draws nothing), and a picture of a layer's current appearance for transitions.
std::shared_ptr<const LayerRecording> recordLayerContent(Layer& layer);
cg::ImageRef snapshotLayer(Layer& layer);

}  // namespace ui
