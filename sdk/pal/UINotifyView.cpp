/*
 * Builds and animates a small notice made of a background, an icon and a label. The three parts
 * are created on first use from the stored image, text, roundness and colour, and the setters
 * update both the stored value and a part that already exists. Layout runs again whenever the
 * image or text changes. Presenting chains a fade-in, a timer and a fade-out, each step starting
 * the next only if the notice is still alive.
 */
#include "pal/UINotifyView.h"

#include <utility>

#include "dispatch/MainThreadChecker.h"
#include "ns/Timer.h"
#include "ui/Font.h"
#include "ui/StringDrawing.h"

// An empty block schedules nothing; otherwise the one-shot timer's closure owns the block until it
// fires.
void performBlockAfterDelay(std::function<void()> block, double delay) {
  if (!block) return;
  ns::Timer::scheduledTimer(delay, false, [block = std::move(block)](ns::Timer&) { block(); });
}

std::shared_ptr<UINotifyView> UINotifyView::notifyViewWithImage(ui::ImagePtr image, const std::string& text) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto view = std::make_shared<UINotifyView>(Passkey{});
  // Image and text are stored before the parts are first asked for, because the parts take their
  // size and content from them. The background is added first so that it lies beneath the icon and
  // label.
  view->image_ = std::move(image);
  view->text_ = text;
  // The parts join the tree only now that a shared pointer owns the notice.
  view->addSubview(view->backgroundView());
  view->addSubview(view->imageView());
  view->addSubview(view->textLabel());
  view->ajustTextAndImagePosition();
  return view;
}

UINotifyView::UINotifyView(Passkey) : ui::View(defaultFrame()), borderColor_(ui::Color::clearColor()) {}

UINotifyView::~UINotifyView() = default;

void UINotifyView::setImage(ui::ImagePtr image) {
  image_ = std::move(image);
  if (imageView_) {
    imageView_->setImage(image_);
    const ui::Size size = image_ ? image_->size() : ui::Size{};
    // The new size must be in the frame before the layout runs, since the layout takes the icon's
    // size from there. No image gives a zero size, which leaves the text centred alone.
    imageView_->setFrame(ui::Rect{imageView_->frame().origin, {size.width / 2, size.height / 2}});
  }
  ajustTextAndImagePosition();
}

void UINotifyView::setText(const std::string& text) {
  text_ = text;
  if (textLabel_) textLabel_->setText(text_);
  ajustTextAndImagePosition();
}

void UINotifyView::setRoundness(double roundness) {
  roundness_ = roundness;
  // With no background yet, the stored value is enough: backgroundView() applies it on creation.
  if (backgroundView_) backgroundView_->layer()->setCornerRadius(roundness_);
}

void UINotifyView::setBorderColor(ui::ColorPtr color) {
  borderColor_ = std::move(color);
  if (backgroundView_) backgroundView_->layer()->setBorderColor(borderColor_);
}

void UINotifyView::setCurrentOpacity(double opacity) {
  const double shown = opacity > 0 ? 1 : 0;
  imageView()->setAlpha(shown);
  textLabel()->setAlpha(shown);
  // The opacity goes into the fill colour and not the view's alpha, so the border does not fade
  // with the box.
  backgroundView()->setBackgroundColor(ui::Color::colorWithRed(0, 0, 0, opacity));
  currentOpacity_ = opacity;
}

const std::shared_ptr<ui::View>& UINotifyView::backgroundView() {
  if (!backgroundView_) {
    backgroundView_ = std::make_shared<ui::View>(bounds());
    backgroundView_->layer()->setCornerRadius(roundness_);
    backgroundView_->layer()->setBorderWidth(1);
    backgroundView_->setBackgroundColor(ui::Color::colorWithRed(0, 0, 0, 0));
    backgroundView_->layer()->setBorderColor(borderColor_);
  }
  return backgroundView_;
}

const std::shared_ptr<ui::ImageView>& UINotifyView::imageView() {
  if (!imageView_) {
    // Icons are double-resolution pictures shown at their pixel size.
    const ui::Size size = image_ ? image_->size() : ui::Size{};
    imageView_ = std::make_shared<ui::ImageView>(ui::Rect{0, 0, size.width / 2, size.height / 2});
    imageView_->setImage(image_);
    imageView_->setBackgroundColor(ui::Color::clearColor());
    imageView_->setAlpha(0);
  }
  return imageView_;
}

const std::shared_ptr<ui::Label>& UINotifyView::textLabel() {
  if (!textLabel_) {
    // Asking for the icon first creates it if needed, so its right edge is known. This frame is
    // provisional; ajustTextAndImagePosition() sets the final one.
    const double right = imageView()->frame().origin.x + imageView()->frame().size.width;
    ui::TextAttributes attributes;
    attributes.font = ui::Font::boldSystemFontOfSize(14);
    const double width = ui::sizeOfString(text_, attributes).width;
    textLabel_ = std::make_shared<ui::Label>(ui::Rect{right, 0, width, bounds().size.height});
    textLabel_->setFont(attributes.font);
    textLabel_->setTextColor(ui::Color::whiteColor());
    textLabel_->setTextAlignment(ui::TextAlignment::Center);
    textLabel_->setNumberOfLines(0);
    textLabel_->setBackgroundColor(ui::Color::clearColor());
    textLabel_->setText(text_);
    textLabel_->setAlpha(0);
  }
  return textLabel_;
}

void UINotifyView::ajustTextAndImagePosition() {
  ui::TextAttributes attributes;
  attributes.font = ui::Font::boldSystemFontOfSize(14);
  attributes.numberOfLines = 0;
  const ui::Size box = bounds().size;
  const double textWidth =
      ui::boundingRectOfString(text_, ui::Size{0, box.height}, attributes).size.width;  // 0: unbounded
  const ui::Size icon = imageView()->frame().size;
  // In the 280 x 45 box, a 40 x 40 pixel image shows as 20 x 20. With a text 100 wide the icon
  // goes to x (280 - 20 - 100) / 2 = 80 and y 12.5, and the label runs from 100 to 200, leaving 80
  // on both sides.
  imageView()->setFrame(
      ui::Rect{(box.width - icon.width - textWidth) / 2, (box.height - icon.height) / 2, icon.width, icon.height});
  const ui::Rect iconFrame = imageView()->frame();
  textLabel()->setFrame(ui::Rect{iconFrame.origin.x + iconFrame.size.width, 0, textWidth, box.height});
}

void UINotifyView::presentWithDuration(double duration, double speed, const ui::ViewPtr&,
                                       std::function<void()> completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  isAnimating_ = true;
  // The closures hold the notice weakly, so a running animation does not keep it alive by itself;
  // a completion that captures the notice can. shared_from_this() needs a shared owner, which
  // notifyViewWithImage() provides.
  std::weak_ptr<UINotifyView> weak = std::static_pointer_cast<UINotifyView>(shared_from_this());
  ui::View::animate(
      speed,
      [weak] {
        if (auto self = weak.lock()) self->setCurrentOpacity(self->destinationOpacity_);
      },
      [weak, duration, speed, completion = std::move(completion)](bool finished) mutable {
        auto self = weak.lock();
        // A fade-in that is cut short ends the chain here: no fade-out is scheduled and the
        // completion does not run.
        if (self && finished) self->fadeAfter(duration, speed, std::move(completion));
      });
}

// The delay counts from this call, which presentWithDuration() makes once the fade-in has
// finished. With duration 1.0 and speed 0.5 the fade-out starts about 1.5 seconds after presenting
// and ends at about 2.0.
void UINotifyView::fadeAfter(double delay, double speed, std::function<void()> completion) {
  std::weak_ptr<UINotifyView> weak = std::static_pointer_cast<UINotifyView>(shared_from_this());
  performBlockAfterDelay(
      [weak, speed, completion = std::move(completion)] {
        // The notice may have been released during the wait; then nothing is animated and the
        // completion is dropped.
        if (!weak.lock()) return;
        ui::View::animate(
            speed,
            [weak] {
              if (auto self = weak.lock()) self->setCurrentOpacity(0);
            },
            [weak, completion](bool finished) {
              auto self = weak.lock();
              if (!self || !finished) return;
              // Cleared before the completion runs, so the completion sees the notice as idle and
              // a new presentation started there keeps its own flag.
              self->isAnimating_ = false;
              if (completion) completion();
            });
      },
      delay);
}
