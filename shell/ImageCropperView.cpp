#include "shell/ImageCropperView.h"

#include <algorithm>
#include <cmath>

#include "dispatch/MainThreadChecker.h"
#include "ui/Color.h"

namespace {

// Where the running gestures were at their previous callback, shared by every cropper
// view: gestures run one at a time, on the main thread.
struct GestureState {
  float panX = 0;
  float panY = 0;
  float pinchScale = 1;
  float rotation = 0;
};

GestureState& gestureState() {
  static GestureState state;
  return state;
}

bool isPositiveFinite(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

std::shared_ptr<ImageCropperView> ImageCropperView::create(const ui::Rect& frame) {
  auto view = std::make_shared<ImageCropperView>(frame);
  view->setup();
  return view;
}

ImageCropperView::ImageCropperView(const ui::Rect& frame) : ui::View(frame) { setFrame(frame); }

void ImageCropperView::setup() {
  setClipsToBounds(true);
  setBackgroundColor(ui::Color::clearColor());
  imageView_ = std::make_shared<ui::ImageView>(ui::Rect(0, 0, frame().width(), frame().height()));
  imageView_->setUserInteractionEnabled(true);
  addSubview(imageView_);

  auto self = std::static_pointer_cast<ImageCropperView>(shared_from_this());
  auto rotation = std::make_shared<ui::RotationGestureRecognizer>();
  rotation->addTarget(self, &ImageCropperView::rotateImage);
  imageView_->addGestureRecognizer(rotation);
  auto pinch = std::make_shared<ui::PinchGestureRecognizer>();
  pinch->addTarget(self, &ImageCropperView::scaleImage);
  imageView_->addGestureRecognizer(pinch);
  auto pan = std::make_shared<ui::PanGestureRecognizer>();
  pan->addTarget(self, &ImageCropperView::moveImage);
  pan->setMinimumNumberOfTouches(1);
  pan->setMaximumNumberOfTouches(1);
  imageView_->addGestureRecognizer(pan);
  std::weak_ptr<ImageCropperView> weak = self;
  auto doubleTap = std::make_shared<ui::TapGestureRecognizer>([weak](ui::GestureRecognizer&) {
    if (auto me = weak.lock()) me->reset();
  });
  doubleTap->setNumberOfTapsRequired(2);
  addGestureRecognizer(doubleTap);
  doubleTap_ = doubleTap;
}

void ImageCropperView::setImage(const ui::ImagePtr& image) {
  if (!image) {
    image_ = nullptr;
    return;
  }
  const ui::Size size = image->size();
  // The fit factor needs a width.
  if (!isPositiveFinite(size.width) || !std::isfinite(size.height)) return;
  image_ = image;
  const ui::Rect before = imageView_->frame();
  ow_ = static_cast<float>(before.width());
  oh_ = static_cast<float>(before.height());
  const double s = static_cast<float>(frame().width() / size.width);
  originalImageViewSize_ = ui::Size{s * size.width, s * size.height};
  // Bounds and centre rather than the frame, so that the fit also lands under a transform
  // the user has already given the empty view.
  imageView_->setBounds(ui::Rect(0, 0, originalImageViewSize_.width, originalImageViewSize_.height));
  imageView_->setImage(image);
  imageView_->setCenter(ui::Point{frame().width() / 2, frame().height() / 2});
}

void ImageCropperView::moveImage(ui::GestureRecognizer& recognizer) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto& last = gestureState();
  const ui::Point t = static_cast<ui::PanGestureRecognizer&>(recognizer).translationInView(this);
  if (recognizer.state() == ui::GestureRecognizerState::Began) last.panX = 0, last.panY = 0;
  const double dx = t.x - last.panX, dy = t.y - last.panY;
  // In this view's space, after any zoom and turn, so the picture follows the finger.
  imageView_->setTransform(imageView_->transform().concatenating(ui::AffineTransform::makeTranslation(dx, dy)));
  last.panX = static_cast<float>(t.x);
  last.panY = static_cast<float>(t.y);
}

void ImageCropperView::scaleImage(ui::GestureRecognizer& recognizer) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto& last = gestureState();
  const auto state = recognizer.state();
  if (state == ui::GestureRecognizerState::Began) {
    last.pinchScale = 1;
    return;
  }
  if (state == ui::GestureRecognizerState::Ended) {
    const double w = imageView_->frame().width();
    double factor = 0;
    if (w > 3.0 * ow_)
      factor = 3.0 * ow_ / w;
    else if (w < ow_)
      factor = ow_ / w;
    if (isPositiveFinite(factor)) {
      beginAnimations(kScaleAnimation);
      setAnimationDuration(kScaleAnimationDuration);
      imageView_->setTransform(imageView_->transform().scaledBy(factor, factor));
      commitAnimations();
      return;
    }
  }
  const double g = static_cast<ui::PinchGestureRecognizer&>(recognizer).scale();
  const double step = g / last.pinchScale;
  // Fingers that meet give a scale of 0: a singular transform would lose the picture for
  // good, so such a step is skipped.
  if (!isPositiveFinite(step)) return;
  imageView_->setTransform(imageView_->transform().scaledBy(step, step));
  last.pinchScale = static_cast<float>(g);
}

void ImageCropperView::rotateImage(ui::GestureRecognizer& recognizer) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto& last = gestureState();
  const auto state = recognizer.state();
  if (state == ui::GestureRecognizerState::Ended) {
    last.rotation = 0;
    return;
  }
  // A cancelled gesture never ended: starting from 0 keeps its leftover angle from turning
  // the picture at the next one.
  if (state == ui::GestureRecognizerState::Began) last.rotation = 0;
  const double r = static_cast<ui::RotationGestureRecognizer&>(recognizer).rotation();
  imageView_->setTransform(imageView_->transform().rotatedBy(r - last.rotation));
  last.rotation = static_cast<float>(r);
}

void ImageCropperView::reset() { imageView_->setTransform(ui::AffineTransform::identity()); }

bool ImageCropperView::magnifyWithPointer(double factor) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!image_ || !isPositiveFinite(factor)) return false;
  // Within the range a pinch is brought back to: once to three times the reference width.
  const double w = imageView_->frame().width();
  if (isPositiveFinite(w) && isPositiveFinite(ow_)) factor = std::clamp(factor, ow_ / w, 3.0 * ow_ / w);
  if (isPositiveFinite(factor) && factor != 1)
    imageView_->setTransform(imageView_->transform().scaledBy(factor, factor));
  return true;
}

bool ImageCropperView::rotateWithPointer(double radians) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!image_ || !std::isfinite(radians)) return false;
  imageView_->setTransform(imageView_->transform().rotatedBy(radians));
  return true;
}
