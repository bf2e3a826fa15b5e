/*
 * Presents one bitmap that holds many frames as an animated image, with a rectangle and a duration
 * for each frame. Every frame is the same sheet, and the rectangle for the index tells which part
 * of it to show. The rectangles use the units of the sheet's size and are turned into fractions of
 * it only for a layer.
 */
#include "imagekit/image/IKSpriteSheetImage.h"

IKSpriteSheetImage::IKSpriteSheetImage(Passkey, const ui::Image& sheet, std::vector<cg::Rect> contentRects,
                                       std::vector<double> frameDurations, std::size_t loopCount)
    : ui::Image(sheet.CGImage(), sheet.scale(), sheet.imageOrientation(), {}, 0),
      contentRects_(std::move(contentRects)),
      frameDurations_(std::move(frameDurations)),
      loopCount_(loopCount) {}

std::shared_ptr<IKSpriteSheetImage> IKSpriteSheetImage::initWithSpriteSheetImage(const ui::ImagePtr& image,
                                                                                 std::vector<cg::Rect> contentRects,
                                                                                 std::vector<double> frameDurations,
                                                                                 std::size_t loopCount) {
  // The two lists are read by the same index, so their counts must match. The constructor checks
  // nothing itself.
  if (!image || !image->CGImage() || contentRects.empty() || contentRects.size() != frameDurations.size()) {
    return nullptr;
  }
  return std::make_shared<IKSpriteSheetImage>(Passkey{}, *image, std::move(contentRects), std::move(frameDurations),
                                              loopCount);
}

std::shared_ptr<IKSpriteSheetImage> IKSpriteSheetImage::imageWithSheetBitmap(cg::ImageRef bitmap) const {
  ui::ImagePtr sheet = ui::Image::imageWithCGImage(std::move(bitmap), scale(), imageOrientation());
  if (!sheet) return nullptr;
  // The rectangles are passed on unchanged, so they fit the new bitmap only if it has the same
  // dimensions as the old one.
  return std::make_shared<IKSpriteSheetImage>(Passkey{}, *sheet, contentRects_, frameDurations_, loopCount_);
}

cg::Rect IKSpriteSheetImage::contentsRectForCALayerAtIndex(std::size_t index) const {
  const cg::Rect unit(0, 0, 1, 1);
  if (index >= contentRects_.size()) return unit;
  const cg::Size size = this->size();
  // Written as a negated test so that a NaN size also gives the whole sheet, and no division by
  // zero can follow.
  if (!(size.width > 0.01 && size.height > 0.01)) return unit;
  const cg::Rect& r = contentRects_[index];
  // On a 200 by 100 sheet, a rectangle at (50, 0) of 50 by 50 becomes (0.25, 0, 0.25, 0.5).
  const cg::Rect scaled(r.origin.x / size.width, r.origin.y / size.height, r.size.width / size.width,
                        r.size.height / size.height);
  const cg::Rect clipped = scaled.intersection(unit);
  // A rectangle partly outside the sheet is cut at its edge; one wholly outside shows the whole
  // sheet.
  return clipped.isEmpty() ? unit : clipped;
}

// Hands out this object without a copy, whatever the index. It must be owned by a shared_ptr, as
// both functions above arrange.
ui::ImagePtr IKSpriteSheetImage::animatedImageFrameAtIndex(std::size_t) const { return shared_from_this(); }

double IKSpriteSheetImage::animatedImageDurationAtIndex(std::size_t index) const {
  return index < frameDurations_.size() ? frameDurations_[index] : 0;
}

std::optional<cg::Rect> IKSpriteSheetImage::animatedImageContentsRectAtIndex(std::size_t index) const {
  // An index out of range gives a zero rectangle and not an empty optional.
  return index < contentRects_.size() ? contentRects_[index] : cg::Rect::zero();
}
