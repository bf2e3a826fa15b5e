#pragma once

// A map annotation's view, as far as the web-image extension needs it: a plain view that
// shows an image at its size (this platform has no map framework).

#include <memory>

#include "ui/Image.h"
#include "ui/View.h"

namespace mk {

class AnnotationView : public ui::View {
public:
  explicit AnnotationView(const ui::Rect& frame = ui::Rect()) : ui::View(frame) {}

  const ui::ImagePtr& image() const { return image_; }
  // Shows the image as the view's contents and sizes the view to it.
  void setImage(ui::ImagePtr image);
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted) { highlighted_ = highlighted; }

  std::string className() const override { return "MKAnnotationView"; }

private:
  ui::ImagePtr image_;
  bool highlighted_ = false;
};

}  // namespace mk
