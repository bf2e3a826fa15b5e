/*
 * Builds the look of a view that is either a plain colour or a blur tinted by one. create() makes
 * the shared object first and then adds the blur, since the style starts as blur. Later setStyle
 * rebuilds the look, while setColor just repaints the background.
 */
#include "overlays/OVBackgroundView.h"

std::shared_ptr<OVBackgroundView> OVBackgroundView::create(const ui::Rect& frame) {
  auto view = std::make_shared<OVBackgroundView>(Passkey(), frame);
  view->updateForBackgroundStyle();
  return view;
}

OVBackgroundView::OVBackgroundView(Passkey, const ui::Rect& frame)
    : ui::View(frame), color_(ui::Color::colorWithWhite(static_cast<double>(0.8f), static_cast<double>(0.6f))) {
  setClipsToBounds(true);
}

void OVBackgroundView::setStyle(OVProgressHUDBackgroundStyle style) {
  // This check also keeps the blur single: updateForBackgroundStyle adds a new effect view
  // whenever it runs for the blur style.
  if (style == style_) return;
  style_ = style;
  updateForBackgroundStyle();
}

void OVBackgroundView::setColor(ui::ColorPtr color) {
  if (ui::sameColor(color, color_)) return;
  color_ = std::move(color);
  updateViewsForColor(color_);
}

void OVBackgroundView::updateForBackgroundStyle() {
  if (style_ == OVProgressHUDBackgroundStyleBlur) {
    // The blur is the platform's light one; the colour tints what it shows.
    auto effect = ui::BlurEffect::effectWithStyle(ui::BlurEffectStyle::Light);
    auto effectView = std::make_shared<ui::VisualEffectView>(effect, bounds());
    addSubview(effectView);
    effectView->setFrame(bounds());
    effectView->setAutoresizingMask(ui::ViewAutoresizingFlexibleWidth | ui::ViewAutoresizingFlexibleHeight);
    setBackgroundColor(color_);
    layer()->setAllowsGroupOpacity(false);
    effectView_ = std::move(effectView);
  } else {
    if (effectView_) effectView_->removeFromSuperview();
    effectView_.reset();
    setBackgroundColor(color_);
  }
}

void OVBackgroundView::updateViewsForColor(const ui::ColorPtr& color) { setBackgroundColor(color); }
