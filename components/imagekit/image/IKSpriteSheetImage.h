#pragma once

// An animation cut from one big picture: each frame shows one rectangle of the sheet (in
// the sheet's points) for its duration. Frames are never decoded apart: a player shows a
// frame by moving its layer's contents rectangle (contentsRectForCALayerAtIndex).
// Immutable; any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "cg/Geometry.h"
#include "imagekit/image/IKAnimatedImage.h"
#include "ui/Image.h"

class IKSpriteSheetImage : public ui::Image,
                           public IKAnimatedImage,
                           public std::enable_shared_from_this<IKSpriteSheetImage> {
  struct Passkey {};

public:
  // None without a sheet bitmap, for an empty rectangle list, or lists of different lengths.
  static std::shared_ptr<IKSpriteSheetImage> initWithSpriteSheetImage(const ui::ImagePtr& image,
                                                                      std::vector<cg::Rect> contentRects,
                                                                      std::vector<double> frameDurations,
                                                                      std::size_t loopCount);

  const std::vector<cg::Rect>& contentRects() const { return contentRects_; }
  const std::vector<double>& frameDurations() const { return frameDurations_; }
  std::size_t loopCount() const { return loopCount_; }

  // Rectangle `index` in the unit square of the sheet, clipped to it; the whole square for
  // an index out of range, a sheet side not above 0.01 points or nothing left after clipping.
  cg::Rect contentsRectForCALayerAtIndex(std::size_t index) const;

  std::size_t animatedImageFrameCount() const override { return contentRects_.size(); }
  std::size_t animatedImageLoopCount() const override { return loopCount_; }
  std::size_t animatedImageBytesPerFrame() const override { return 0; }
  // The sheet itself, for every frame.
  ui::ImagePtr animatedImageFrameAtIndex(std::size_t index) const override;
  double animatedImageDurationAtIndex(std::size_t index) const override;
  // The rectangle (zero out of range).
  std::optional<cg::Rect> animatedImageContentsRectAtIndex(std::size_t index) const override;

  std::string className() const override { return "IKSpriteSheetImage"; }

  // The same frames over another sheet bitmap (its decoded form), at this image's scale and
  // orientation.
  std::shared_ptr<IKSpriteSheetImage> imageWithSheetBitmap(cg::ImageRef bitmap) const;

  IKSpriteSheetImage(Passkey, const ui::Image& sheet, std::vector<cg::Rect> contentRects,
                     std::vector<double> frameDurations, std::size_t loopCount);

private:
  std::vector<cg::Rect> contentRects_;
  std::vector<double> frameDurations_;
  std::size_t loopCount_;
};
