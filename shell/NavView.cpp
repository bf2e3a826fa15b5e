/*
 * Draws a navigation bar and passes its taps to a weakly held delegate. create builds the subviews
 * and wires the right and search buttons; initViewsByLevel then sets images, texts and visibility
 * for a page level and wires the left button where it means back. The stored level also steers
 * layoutSubviews, which works out its frames from the main screen's width. initViewsByLevel uses
 * the subviews made by build, so it needs a bar that came from create.
 */
#include "shell/NavView.h"

#include "shell/AppDelegate.h"
#include "shell/ConfigInfo.h"
#include "shell/UIColorHex.h"
#include "ui/Font.h"
#include "ui/Image.h"
#include "ui/Screen.h"

namespace {

constexpr const char* kTitleFont = "FZZBHJW--GB1-0";
constexpr double kTitleFontSize = 18;

double screenWidth() { return ui::Screen::mainScreen()->bounds().size.width; }

}  // namespace

// The actions need a weak pointer to the finished shared bar, which does not exist inside the
// constructor, so they are wired here. Holding the bar weakly keeps its own buttons from owning it
// in a cycle.
std::shared_ptr<NavView> NavView::create(const ui::Rect& frame) {
  auto bar = std::make_shared<NavView>(frame);
  bar->build();
  std::weak_ptr<NavView> weak = bar;
  auto forward = [weak](void (NavView::*action)(ui::Button&)) {
    return [weak, action](ui::Control& sender, const ui::Event*) {
      if (auto self = weak.lock()) ((*self).*action)(static_cast<ui::Button&>(sender));
    };
  };
  bar->rightItem_->addAction(forward(&NavView::rightItemClick), ui::ControlEventTouchUpInside);
  bar->searchItem_->addAction(forward(&NavView::searchItemClick), ui::ControlEventTouchUpInside);
  return bar;
}

NavView::NavView(const ui::Rect& frame) : ui::View(frame) {}

void NavView::build() {
  const double w = screenWidth();
  auto config = AppDelegate::sharedConfigInfo();
  auto nav = config ? config->navInfo() : nullptr;
  // A missing configuration or navigation entry reaches ColorWithHex as nullopt, just like an
  // unset colour.
  setBackgroundColor(ColorWithHex(nav ? nav->tintColor() : std::nullopt));

  leftItem_ = std::make_shared<ui::Button>(ui::Rect(10, 7, 30, 30));
  rightItem_ = std::make_shared<ui::Button>(ui::Rect(w - 60, 0, 60, 44));
  searchItem_ = std::make_shared<ui::Button>(ui::Rect(w - 85, 10, 24, 24));
  addSubview(leftItem_);

  rightItem_->setImage(ui::Image::imageNamed("icon_share_n"), ui::ControlStateNormal);
  rightItem_->setTitle("分享", ui::ControlStateNormal);
  rightItem_->titleLabel()->setFont(ui::Font::systemFontOfSize(13));
  addSubview(rightItem_);

  searchItem_->setImage(ui::Image::imageNamed("search"), ui::ControlStateNormal);
  addSubview(searchItem_);

  titleLbl_ = std::make_shared<ui::Label>(ui::Rect(45, 0, w - 105, 44));

  // Shares its strip with the title: on a screen 320 wide both run from x 45 to 260, so
  // initViewsByLevel hides one of the two.
  searchTF_ = std::make_shared<ui::TextField>(ui::Rect(45, 7, w - 105, 30));
  searchTF_->setHidden(true);
  searchTF_->setBackgroundColor(ui::Color::whiteColor());
  searchTF_->layer()->setCornerRadius(3);
  searchTF_->setPlaceholder("请输入搜索关键字");
  // An empty view 5 wide serves as a left margin for the typed text.
  searchTF_->setLeftView(std::make_shared<ui::View>(ui::Rect(0, 0, 5, 20)));
  searchTF_->setLeftViewMode(ui::TextFieldViewMode::Always);
  addSubview(searchTF_);

  // Above the search field.
  addSubview(titleLbl_);
}

void NavView::styleTitle() {
  titleLbl_->setTextColor(ui::Color::whiteColor());
  // The title face is not installed everywhere; the label keeps its own font then.
  if (auto font = ui::Font::fontWithName(kTitleFont, kTitleFontSize)) titleLbl_->setFont(font);
}

void NavView::initViewsByLevel(std::int64_t level) {
  // Stored before the layout is requested, because layoutSubviews reads it to place the right
  // button.
  level_ = level;
  auto backAction = [this](const char* image) {
    leftItem_->setImage(ui::Image::imageNamed(image), ui::ControlStateNormal);
    // The image may change with each call, but the action is added once; otherwise a second call
    // would make one tap report twice.
    if (leftActionAdded_) return;
    leftActionAdded_ = true;
    std::weak_ptr<NavView> weak = std::static_pointer_cast<NavView>(shared_from_this());
    leftItem_->addAction(
        [weak](ui::Control& sender, const ui::Event*) {
          if (auto self = weak.lock()) self->leftItemClick(static_cast<ui::Button&>(sender));
        },
        ui::ControlEventTouchUpInside);
  };

  if (level == kSearchLevel) {
    setBackgroundColor(ui::Color::colorWithRed(252 / 255.0, 252 / 255.0, 252 / 255.0, 1));
    rightItem_->setTitle("搜索", ui::ControlStateNormal);
    rightItem_->setBackgroundColor(ui::Color::colorWithRed(1, 130 / 255.0, 0, 1));
    rightItem_->setImage(nullptr, ui::ControlStateNormal);
    rightItem_->layer()->setCornerRadius(3);
    searchItem_->setHidden(true);
    searchTF_->setHidden(false);
    searchTF_->setReturnKeyType(ui::ReturnKeyType::Search);
    // Return in the field searches, as the search button does.
    if (!returnActionAdded_) {
      returnActionAdded_ = true;
      std::weak_ptr<NavView> weak = std::static_pointer_cast<NavView>(shared_from_this());
      searchTF_->addAction(
          [weak](ui::Control&, const ui::Event*) {
            if (auto self = weak.lock()) self->rightItemClick(*self->rightItem_);
          },
          ui::ControlEventEditingDidEndOnExit);
    }
    rightItem_->setHidden(false);
    titleLbl_->setHidden(true);
    backAction("back2");
  } else if (level == 0) {
    searchTF_->setHidden(true);
    titleLbl_->setText(ConfigInfo::displayName());
    styleTitle();
    // The logo gets no action here, so a bar set up just for level 0 sends no left tap to the
    // delegate.
    leftItem_->setImage(ui::Image::imageNamed("logo"), ui::ControlStateNormal);
  } else {
    // kImageViewerLevel lands here as well. The title label gets colour, font and alignment but no
    // text.
    rightItem_->setHidden(true);
    searchItem_->setHidden(true);
    searchTF_->setHidden(true);
    titleLbl_->setTextAlignment(cg::TextAlignment::Center);
    styleTitle();
    backAction("back");
  }
  setNeedsLayout();
}

void NavView::layoutSubviews() {
  const double w = screenWidth();
  leftItem_->setFrame(ui::Rect(10, 10, 25, 25));
  // Levels other than the search and root ones hide the right button, so its frame is left as it
  // was.
  if (level_ == kSearchLevel) {
    rightItem_->setFrame(ui::Rect(w - 50, 7, 40, 30));
  } else if (level_ == 0) {
    rightItem_->setFrame(ui::Rect(w - 60, 0, 60, 44));
  }
  searchItem_->setFrame(ui::Rect(w - 85, 10, 24, 24));
  searchTF_->setFrame(ui::Rect(45, 7, w - 105, 30));
  titleLbl_->setFrame(ui::Rect(45, 0, w - 105, 44));
}

void NavView::leftItemClick(ui::Button& sender) {
  // delegate() locks the weak pointer: once the owner is gone the tap does nothing, and during the
  // call the local pointer keeps the owner alive.
  if (auto d = delegate()) d->leftItemClick(sender);
}

void NavView::rightItemClick(ui::Button& sender) {
  if (auto d = delegate()) d->rightItemClick(sender);
}

void NavView::searchItemClick(ui::Button& sender) {
  if (auto d = delegate()) d->searchItemClick(sender);
}

void NavView::didMoveToWindow() {
  ui::View::didMoveToWindow();
  // The field is hidden on every level but the search one, and a hidden field must not take the
  // keys.
  if (focusesSearchWhenShown_ && window() && searchTF_ && !searchTF_->isHidden()) searchTF_->becomeFirstResponder();
}
