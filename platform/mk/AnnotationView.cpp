/*
 * Shows an image as a view's layer contents and resizes the view around its centre; null clears
 * the contents but keeps the size.
 */
#include "mk/AnnotationView.h"

namespace mk {

void AnnotationView::setImage(ui::ImagePtr image) {
  image_ = std::move(image);
  layer()->setContents(image_ ? image_->CGImage() : nullptr);
  if (image_) {
    layer()->setContentsScale(image_->scale());
    // Read before setBounds, which would change the frame the centre comes from.
    const ui::Rect frame = this->frame();
    setBounds(ui::Rect(0, 0, image_->size().width, image_->size().height));
    setCenter(ui::Point{frame.origin.x + frame.size.width / 2, frame.origin.y + frame.size.height / 2});
  }
}

}  // namespace mk
