#pragma once

// Shows one picture fitted to the view's width and lets the user move it with one finger,
// zoom it with a pinch and turn it with a two-finger rotation. All three act on the
// transform of the inner image view; a pinch that ends with the picture wider than three
// times, or narrower than once, the reference width is brought back into that range,
// animated. On the desktop Ctrl+wheel (or a touchpad's pinch) zooms within that range,
// Shift+wheel or Alt+wheel (or a touchpad's rotation) turns, and a double tap (a double
// click) brings the picture back to where it started. The image viewer fills its screen with one. Main thread only: the
// gesture state is kept once for the process (gestures run one at a time).

#include <memory>

#include "ui/GestureRecognizer.h"
#include "ui/Image.h"
#include "ui/Label.h"
#include "ui/View.h"

// Declares nothing: the owner keeps itself here, the view never calls it.
class ImageCropperDelegate {
public:
  virtual ~ImageCropperDelegate() = default;
};

class ImageCropperView : public ui::View {
public:
  // The view with its inner image view and recognizers (their target is the view, so the
  // constructor alone makes an empty view).
  static std::shared_ptr<ImageCropperView> create(const ui::Rect& frame);
  explicit ImageCropperView(const ui::Rect& frame);

  // Fits the picture to the view's width and centres it; the transform stays. Null forgets
  // the picture but keeps showing it; a picture without width is ignored.
  void setImage(const ui::ImagePtr& image);
  const ui::ImagePtr& image() const { return image_; }

  // Gesture actions.
  void moveImage(ui::GestureRecognizer& recognizer);
  void scaleImage(ui::GestureRecognizer& recognizer);
  void rotateImage(ui::GestureRecognizer& recognizer);
  // Back to the untransformed picture.
  void reset();
  // The double tap that resets: a single tap meant for something else waits for it to fail.
  const ui::GestureRecognizerPtr& doubleTapRecognizer() const { return doubleTap_; }
  bool magnifyWithPointer(double factor) override;
  bool rotateWithPointer(double radians) override;

  const std::shared_ptr<ui::ImageView>& imageView() const { return imageView_; }
  void setImageView(const std::shared_ptr<ui::ImageView>& view) { imageView_ = view; }
  std::shared_ptr<ImageCropperDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ImageCropperDelegate> delegate) { delegate_ = std::move(delegate); }
  // Kept for the owner; the view never makes one.
  const ui::ImagePtr& croppedImage() const { return croppedImage_; }
  void setCroppedImage(const ui::ImagePtr& image) { croppedImage_ = image; }

  // The inner view's fitted size, and its frame size just before the latest picture was
  // fitted (ow is the reference width of the zoom limits).
  ui::Size originalImageViewSize() const { return originalImageViewSize_; }
  float ow() const { return ow_; }
  float oh() const { return oh_; }

  // Name and length of the animation that brings a pinch back into range.
  static constexpr const char* kScaleAnimation = "scaleView";
  static constexpr double kScaleAnimationDuration = 0.5;

  std::string className() const override { return "ImageCropperView"; }

private:
  void setup();

  std::shared_ptr<ui::ImageView> imageView_;
  std::weak_ptr<ImageCropperDelegate> delegate_;
  ui::Size originalImageViewSize_;
  float ow_ = 0;
  float oh_ = 0;
  ui::ImagePtr image_;
  ui::ImagePtr croppedImage_;
  ui::GestureRecognizerPtr doubleTap_;
};
