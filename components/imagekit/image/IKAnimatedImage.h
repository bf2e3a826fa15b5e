#pragma once

// What every animated image of the kit answers, and what the animated image view plays:
// the number of frames and loops, the memory one decoded frame takes, and each frame's
// picture and duration. An animated image is an ordinary image (showing its first frame
// wherever a still image is expected) that also implements this interface; find it with
// IKAnimatedImageOf. Frame pictures may be asked for on any thread.

#include <cstddef>
#include <memory>
#include <optional>

#include "cg/Geometry.h"
#include "ui/Image.h"

class IKAnimatedImage {
public:
  virtual ~IKAnimatedImage() = default;

  // Fewer than 2: not animated.
  virtual std::size_t animatedImageFrameCount() const = 0;
  // 0: forever.
  virtual std::size_t animatedImageLoopCount() const = 0;
  // Memory of one decoded frame, which bounds the player's buffer; 0 when frames cost nothing extra.
  virtual std::size_t animatedImageBytesPerFrame() const = 0;
  // The picture of frame `index`, decoded for display where the model can; none out of range.
  virtual ui::ImagePtr animatedImageFrameAtIndex(std::size_t index) const = 0;
  // Seconds.
  virtual double animatedImageDurationAtIndex(std::size_t index) const = 0;
  // The part of the image, in its points, that frame `index` shows; models that show
  // whole pictures do not answer.
  virtual std::optional<cg::Rect> animatedImageContentsRectAtIndex(std::size_t index) const { return std::nullopt; }
};

// The image's animated-image interface, or none for an image that has none.
inline std::shared_ptr<const IKAnimatedImage> IKAnimatedImageOf(const ui::ImagePtr& image) {
  return std::dynamic_pointer_cast<const IKAnimatedImage>(image);
}
