/*
 * Builds a translucent rounded view holding a label and a spinner, and keeps the two side by side.
 * The factories create the view and then its subviews, which the other methods use without a null
 * check. Changing the text resizes the label and asks for a layout pass, where the spinner's place
 * is worked out from the label's new width.
 */
#include "share/ui/VVMaskView.h"

#include "common/VVSocialUtils.h"
#include "ui/Color.h"
#include "ui/Font.h"
#include "ui/Layer.h"

namespace {

ui::FontPtr statusFont() {
  if (auto font = ui::Font::fontWithName("Helvetica", 13)) return font;
  return ui::Font::systemFontOfSize(13);
}

}  // namespace

VVMaskView::VVMaskView(Passkey, const ui::Rect& frame) : ui::View(frame) {}

std::shared_ptr<VVMaskView> VVMaskView::initWithFrame(const ui::Rect& frame) {
  auto mask = std::make_shared<VVMaskView>(Passkey(), frame);
  mask->build();
  return mask;
}

// The frame's own centre is (150, 210); setCenter() moves the origin from (50, 160) to (60, 140).
// The text goes straight to the label, so statusText() stays empty.
std::shared_ptr<VVMaskView> VVMaskView::initWithRoundedView() {
  auto mask = initWithFrame(ui::Rect(50, 160, 200, 100));
  mask->setCenter(ui::Point{160, 190});
  mask->setAlpha(0.7);
  mask->statusLabel_->setText(VVSocialUtils::localizedString("mask_text", "请稍等......"));
  mask->statusLabel_->setTextColor(ui::Color::whiteColor());
  return mask;
}

void VVMaskView::build() {
  setBackgroundColor(ui::Color::grayColor());
  statusLabel_ = std::make_shared<ui::Label>(ui::Rect(0, 0, 180, 21));
  statusLabel_->setFont(statusFont());
  statusLabel_->setBackgroundColor(ui::Color::clearColor());
  statusLabel_->setText(VVSocialUtils::localizedString("oauth_text", "正在连接授权页面，请稍等..."));
  statusLabel_->setTextAlignment(cg::TextAlignment::Center);
  statusLabel_->setAlpha(0.8);
  addSubview(statusLabel_);
  activityIndicatorView_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::Gray);
  // Only the 20 by 20 size lasts; layoutSubviews() sets the position.
  activityIndicatorView_->setFrame(ui::Rect(150, 150, 20, 20));
  activityIndicatorView_->setBackgroundColor(ui::Color::clearColor());
  // The grey style's spokes are the cover's own grey; a darker grey keeps them visible.
  activityIndicatorView_->setColor(ui::Color::darkGrayColor());
  activityIndicatorView_->startAnimating();
  addSubview(activityIndicatorView_);
  isActivity_ = true;
  layer()->setCornerRadius(7);
  setClipsToBounds(true);
  setAlpha(0.8);
}

void VVMaskView::setIsActivity(bool active) {
  // Hidden is not animatable: a cover that goes is hidden at once, one that comes fades in.
  setHidden(!active);
  ui::View::beginAnimations("isActivity");
  ui::View::setAnimationDuration(0.3);
  // Fading to 0 while hidden gives the next showing a start from which to fade in.
  setAlpha(active ? 0.7 : 0);
  ui::View::commitAnimations();
  if (active) {
    activityIndicatorView_->startAnimating();
  } else {
    activityIndicatorView_->stopAnimating();
  }
  isActivity_ = active;
}

void VVMaskView::setStatusText(const std::string& text) {
  statusText_ = text;
  statusLabel_->setText(text);
  statusLabel_->sizeToFit();
  // The label's width has changed, and the spinner's position depends on it.
  setNeedsLayout();
}

void VVMaskView::layoutSubviews() {
  ui::View::layoutSubviews();
  const ui::Rect bounds = this->bounds();
  // The label goes first because the spinner is placed from its centre. With 200 by 100 bounds and
  // a 180 wide label, the label's centre is (110, 50) and the spinner's is (10, 50), so the
  // spinner ends at x 20, where the label begins.
  statusLabel_->setCenter(ui::Point{bounds.width() / 2 + 10, bounds.height() / 2});
  const ui::Rect label = statusLabel_->frame();
  activityIndicatorView_->setCenter(
      ui::Point{statusLabel_->center().x - 10 - label.width() / 2, statusLabel_->center().y});
}
