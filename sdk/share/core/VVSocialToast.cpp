/*
 * Builds the toast's box, places it in the first window and runs its timing. The setters work on a
 * private copy of the shared settings and return the toast, so calls can be chained before show.
 * Showing measures the text, sizes the label and box around it, replaces any tagged box in the
 * window, and starts a timer that ends in hideToast. A touch on the box leads to the same method.
 */
#include "share/core/VVSocialToast.h"

#include <algorithm>
#include <cmath>

#include "dispatch/MainThreadChecker.h"
#include "ns/RunLoop.h"
#include "share/core/VVSocialConfig.h"
#include "ui/Application.h"
#include "ui/Font.h"
#include "ui/Label.h"
#include "ui/StringDrawing.h"
#include "ui/Window.h"

namespace {

constexpr double kFontSize = 16;
// Limits for the text alone; with the margins added in show, the box is at most 320 by 76.
constexpr double kMaxTextWidth = 280;
constexpr double kMaxTextHeight = 60;
// Distance of the box's centre from the window's top or bottom edge.
constexpr double kEdgeInset = 45;

}  // namespace

std::shared_ptr<VVSocialToastSettings> VVSocialToastSettings::getSharedSettings() {
  // Callers get the one shared object, not a copy: changing it affects each toast that has not yet
  // taken its own settings.
  static auto* settings = new std::shared_ptr<VVSocialToastSettings>(std::make_shared<VVSocialToastSettings>());
  return *settings;
}

std::shared_ptr<VVSocialToastSettings> VVSocialToastSettings::copy() const {
  return std::make_shared<VVSocialToastSettings>(*this);
}

std::shared_ptr<VVSocialToast> VVSocialToast::makeText(std::string text) {
  return std::make_shared<VVSocialToast>(std::move(text));
}

VVSocialToast::VVSocialToast(std::string text) : text_(std::move(text)) {}

std::shared_ptr<VVSocialToastSettings> VVSocialToast::theSettings() {
  // Copied once; later changes to the shared settings no longer reach this toast.
  if (!settings_) settings_ = VVSocialToastSettings::getSharedSettings()->copy();
  return settings_;
}

std::shared_ptr<VVSocialToast> VVSocialToast::setDuration(std::int64_t milliseconds) {
  theSettings()->setDuration(milliseconds);
  return shared_from_this();
}

std::shared_ptr<VVSocialToast> VVSocialToast::setGravity(std::int32_t gravity) {
  theSettings()->setGravity(gravity);
  return shared_from_this();
}

std::shared_ptr<VVSocialToast> VVSocialToast::setGravity(std::int32_t gravity, std::int64_t offsetLeft,
                                                         std::int64_t offsetTop) {
  theSettings()->setGravity(gravity);
  // The offsets move the centre under any gravity, and the one-argument setGravity leaves them as
  // they are.
  offsetLeft_ = offsetLeft;
  offsetTop_ = offsetTop;
  return shared_from_this();
}

std::shared_ptr<VVSocialToast> VVSocialToast::setPostion(ui::Point point) {
  // Used only when the gravity is none of the three named values; with the default centre gravity
  // the point is stored but has no effect.
  theSettings()->setPostition(point);
  return shared_from_this();
}

void VVSocialToast::show() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (VVSocialConfig::shareInstance().hiddenStatusTip()) {
    hideToast();
    return;
  }
  // Unlike the configuration's switch above, this leaves a box that is already up alone.
  if (theSettings()->isHidden()) return;
  show(kDefaultType);
}

void VVSocialToast::show(std::int32_t) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // A toast shown directly through this overload, without any adjustment, reads the shared
  // settings as they are now.
  const auto settings = settings_ ? settings_ : VVSocialToastSettings::getSharedSettings();
  const auto windows = ui::Application::sharedApplication()->windows();
  if (windows.empty()) return;
  const auto& window = windows.front();

  ui::TextAttributes attributes;
  attributes.font = ui::Font::systemFontOfSize(kFontSize);
  const ui::Rect measured = ui::boundingRectOfString(text_, ui::Size{kMaxTextWidth, kMaxTextHeight}, attributes);
  // Clamped again in case the measured rectangle exceeds the size it was asked to fit.
  const double textWidth = std::min(measured.width(), kMaxTextWidth);
  const double textHeight = std::min(measured.height(), kMaxTextHeight);

  auto label = std::make_shared<ui::Label>(ui::Rect(0, 0, textWidth + 20, textHeight + 8));
  label->setBackgroundColor(ui::Color::clearColor());
  label->setTextColor(ui::Color::whiteColor());
  label->setFont(attributes.font);
  label->setNumberOfLines(0);
  label->setTextAlignment(ui::TextAlignment::Center);
  label->setText(text_);
  // The text's shadow: the layer's shadow takes the shape of what the label draws.
  label->layer()->setShadowColor(ui::Color::darkGrayColor());
  label->layer()->setShadowOpacity(1);
  label->layer()->setShadowOffset(ui::Size{1, 1});
  label->layer()->setShadowRadius(0);

  auto box = ui::Button::buttonWithType(ui::ButtonType::Custom);
  box->setFrame(ui::Rect(0, 0, textWidth + 40, textHeight + 16));
  // The box is 20 wider and 8 higher than the label, so centring puts the label's origin at (10,
  // 4) for any text: a 100 by 20 text gives a 120 by 28 label in a 140 by 36 box.
  label->setCenter(ui::Point{box->bounds().width() / 2, box->bounds().height() / 2});
  ui::Rect labelFrame = label->frame();
  labelFrame.origin.x = std::ceil(labelFrame.origin.x);
  labelFrame.origin.y = std::ceil(labelFrame.origin.y);
  label->setFrame(labelFrame);
  box->addSubview(label);
  box->setBackgroundColor(ui::Color::colorWithRed(0, 0, 0, 0.6));
  box->layer()->setCornerRadius(8);

  const ui::Rect area = window->bounds();
  ui::Point center;
  switch (settings->gravity()) {
    case VVSocialToastGravityTop:
      center = ui::Point{area.width() / 2, kEdgeInset};
      break;
    case VVSocialToastGravityBottom:
      center = ui::Point{area.width() / 2, area.height() - kEdgeInset};
      break;
    case VVSocialToastGravityCenter:
      center = ui::Point{area.width() / 2, area.height() / 2};
      break;
    default:
      center = settings->postition();
      break;
  }
  // In a 320 by 480 window, bottom gravity gives (160, 435); offsets of 10 and -20 move it to
  // (170, 415).
  center.x += static_cast<double>(offsetLeft_);
  center.y += static_cast<double>(offsetTop_);
  box->setCenter(center);

  // Without this, the timer of an earlier show would fade the new box too soon.
  if (timer_) timer_->invalidate();
  const float seconds = static_cast<float>(settings->duration()) * 0.001f;
  // The strong reference keeps a toast that nobody else holds alive until its time is up.
  timer_ = ns::Timer::timer(seconds, false, [self = shared_from_this()](ns::Timer&) { self->hideToast(); });
  ns::RunLoop::main().addTimer(timer_, ns::DefaultRunLoopMode);

  box->setTag(kViewTag);
  // Runs before the new box is added, so it can find only an earlier one, from this or another
  // toast. The window itself may carry the tag and must not be removed.
  if (auto earlier = window->viewWithTag(kViewTag); earlier && earlier != window) earlier->removeFromSuperview();
  // Set outside the animation block, so that the fade has 0 to start from.
  box->setAlpha(0);
  window->addSubview(box);
  ui::View::beginAnimations("");
  box->setAlpha(1);
  ui::View::commitAnimations();

  view_ = box;
  // Weak, because the toast owns the box; a strong capture would make the two keep each other
  // alive.
  std::weak_ptr<VVSocialToast> weak = weak_from_this();
  box->addAction(
      [weak](ui::Control&, const ui::Event*) {
        if (auto toast = weak.lock()) toast->hideToast();
      },
      ui::ControlEventTouchDown);
}

void VVSocialToast::hideToast() {
  // Nothing to fade before the first show. The timer is left running after a touch and merely sets
  // the alpha to 0 once more.
  if (!view_) return;
  ui::View::beginAnimations("");
  view_->setAlpha(0);
  ui::View::commitAnimations();
}

void VVSocialToast::removeToast() {
  if (timer_) timer_->invalidate();
  if (view_) view_->removeFromSuperview();
}
