/*
 * Redraws a picture stretched into a temporary bitmap context.
 */
#include "shell/UIImageAddtion.h"

#include "cg/ImageContext.h"

ui::ImagePtr scaleImage(const ui::ImagePtr& image, ui::Size size) {
  if (!image) return nullptr;
  cg::beginImageContext(size, false, 1);
  ui::ImagePtr result;
  if (cg::currentContext()) {
    image->drawInRect(ui::Rect(0, 0, size.width, size.height));
    result = ui::imageFromCurrentImageContext();
  }
  // Outside the condition, because the begin call above is unconditional too.
  cg::endImageContext();
  return result;
}
