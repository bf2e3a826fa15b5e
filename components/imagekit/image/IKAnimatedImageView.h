#pragma once

// An image view that plays any image implementing IKAnimatedImage (IKImage, IKFrameImage,
// IKSpriteSheetImage) frame by frame. A display link on the main run loop advances the
// clock by its refresh interval per tick, never more than one frame per tick; a frame not
// yet decoded holds the animation instead of being skipped. Frames are decoded ahead on a
// one-at-a-time operation queue into a buffer whose budget comes from the device's memory
// (min of 20 % of all and 60 % of free memory, at least 10 MB, at most maxBufferSize when
// set, 1 to 512 frames). Memory warnings and entering the background prune the buffer to
// the next frame. Still images and frame arrays behave as in the base view.
//
// Use the image setters of this class (not those of ui::ImageView, which are not virtual)
// so that a new image resets playback. Main thread only, except
// setCurrentAnimatedImageIndex, which moves itself there.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "imagekit/image/IKAnimatedImage.h"
#include "ns/Coding.h"
#include "ns/KeyValueObserving.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/RunLoop.h"
#include "ui/DisplayLink.h"
#include "ui/Label.h"

class IKAnimatedImageView : public ui::ImageView, public ns::KeyValueObserving, public ns::Coding {
public:
  explicit IKAnimatedImageView(const ui::Rect& frame = ui::Rect());
  // Framed at the image's size (or the highlighted image's when there is no image).
  static std::shared_ptr<IKAnimatedImageView> viewWithImage(ui::ImagePtr image,
                                                            ui::ImagePtr highlightedImage = nullptr);
  ~IKAnimatedImageView() override;

  void setImage(ui::ImagePtr image);
  void setHighlightedImage(ui::ImagePtr image);
  void setAnimationImages(std::vector<ui::ImagePtr> images);
  void setHighlightedAnimationImages(std::vector<ui::ImagePtr> images);
  const std::vector<ui::ImagePtr>& highlightedAnimationImages() const { return highlightedAnimationImages_; }
  void setHighlighted(bool highlighted);

  // The image when it implements IKAnimatedImage, else none; setting it sets the image.
  ui::ImagePtr animatedImage() const;
  void setAnimatedImage(ui::ImagePtr image) { setImage(std::move(image)); }

  void startAnimating();
  void stopAnimating();
  bool isAnimating() const { return currentIsPlayingAnimation_; }
  bool currentIsPlayingAnimation() const { return currentIsPlayingAnimation_; }

  // Observable under "currentAnimatedImageIndex".
  std::size_t currentAnimatedImageIndex() const { return curIndex_; }
  // Shows frame `index` at once (ignored without an animated image, out of range, or when
  // already shown).
  void setCurrentAnimatedImageIndex(std::size_t index);

  bool autoPlayAnimatedImage() const { return autoPlayAnimatedImage_; }
  void setAutoPlayAnimatedImage(bool autoPlay) { autoPlayAnimatedImage_ = autoPlay; }
  const std::string& runloopMode() const { return runloopMode_; }
  // An empty mode takes the display link out of every mode.
  void setRunloopMode(const std::string& mode);
  // Bytes; 0: automatic.
  std::size_t maxBufferSize() const { return maxBufferSize_; }
  void setMaxBufferSize(std::size_t bytes) { maxBufferSize_ = bytes; }

  // Archived under the class name "IKAnimatedImageView" (registered with the unarchiver)
  // with the keys "runloopMode", "autoPlayAnimatedImage", and "IKAnimatedImage" /
  // "IKHighlightedAnimatedImage" for images of 2 or more frames.
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<IKAnimatedImageView> initWithCoder(ns::KeyedUnarchiver& coder);
  std::vector<std::string> superclassNames() const override {
    return {"UIImageView", "UIView", "UIResponder", "NSObject"};
  }

  ns::Value valueForKey(const std::string& key) const override;
  std::string className() const override { return "IKAnimatedImageView"; }

  void didMoveToWindow() override;
  void didMoveToSuperview() override;

  // For tests and the display link: one tick of `link`.
  void step(ui::DisplayLink& link);
  // The frames decoded ahead, and the buffer-growth counter (negative after a memory warning).
  std::size_t bufferedFrameCount() const;
  bool isFrameBuffered(std::size_t index) const;
  std::int64_t bufferGrowthCounter() const { return incrBufferCount_.load(); }
  std::size_t maxBufferCount() const { return maxBufferCount_.load(); }
  const std::shared_ptr<ui::DisplayLink>& displayLink() const { return link_; }
  const std::shared_ptr<ns::OperationQueue>& requestQueue() const { return requestQueue_; }
  // The frame on screen (none for an empty frame).
  const ui::ImagePtr& currentFrame() const { return curFrame_; }

  void didReceiveMemoryWarning();
  void didEnterBackground();

  class FetchOperation;

private:
  enum Slot {
    SlotNone = 0,
    SlotImage = 1,
    SlotHighlightedImage = 2,
    SlotAnimationImages = 3,
    SlotHighlightedAnimationImages = 4
  };
  int currentImageType() const;
  ui::ImagePtr imageForType(int type) const;
  void setImageWithType(int type, ui::ImagePtr image, std::vector<ui::ImagePtr> images);
  void imageChanged();
  void resetAnimated();
  void calcMaxBufferCount();
  void didMoved();
  void setContentsRectForImage(cg::Rect rect, const ui::ImagePtr& image);
  void displayCurrentFrame();
  void setCurIndex(std::size_t index);

  std::shared_ptr<const IKAnimatedImage> curAnimatedImage_;
  ui::ImagePtr curAnimatedImageAsImage_;
  bool made_ = false;
  mutable dispatch::Mutex lock_;
  std::shared_ptr<ns::OperationQueue> requestQueue_;
  std::shared_ptr<ui::DisplayLink> link_;
  double time_ = 0;
  ui::ImagePtr curFrame_;
  std::size_t curIndex_ = 0;
  std::atomic<std::size_t> totalFrameCount_{1};
  bool loopEnd_ = false;
  std::size_t curLoop_ = 0;
  std::size_t totalLoop_ = 0;
  // A null picture marks a frame the image could not produce.
  std::map<std::size_t, ui::ImagePtr> buffer_ GUARDED_BY(lock_);
  bool bufferMiss_ = false;
  std::atomic<std::size_t> maxBufferCount_{0};
  std::atomic<std::int64_t> incrBufferCount_{0};
  cg::Rect curContentsRect_{0, 0, 1, 1};
  bool curImageHasContentsRect_ = false;
  bool autoPlayAnimatedImage_ = true;
  bool currentIsPlayingAnimation_ = false;
  std::string runloopMode_ = ns::RunLoopCommonModes;
  std::size_t maxBufferSize_ = 0;
  std::vector<ui::ImagePtr> highlightedAnimationImages_;
  std::shared_ptr<ns::NotificationObserver> memoryObserver_;
  std::shared_ptr<ns::NotificationObserver> backgroundObserver_;
};
