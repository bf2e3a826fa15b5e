/*
 * Lays out the share panel and posts the user's pick. loadView sets the panel's height from the
 * installed applications, and viewDidLoad adds a row of two items for each. Every button is tagged
 * with its index into kItems, which share turns back into a platform name. The presenter must be
 * set beforehand, because the pop-up is dismissed through its navigation controller.
 */
#include "shell/ShareViewController.h"

#include "ns/ConsoleLog.h"
#include "ns/Format.h"
#include "overlays/PopupViewController.h"
#include "shell/SocialServices.h"
#include "ui/Font.h"
#include "ui/Label.h"
#include "ui/NavigationController.h"

namespace {

struct MenuItem {
  const char* label;
  const char* platform;
};

// The order matters: an item's position is its button's tag, and position + 1 is the number in its
// icon's name, so item 2 uses "share_icon3".
constexpr MenuItem kItems[] = {
    {"Kite", SocialServices::kShareToKiteSession},
    {"动态", SocialServices::kShareToKiteTimeline},
    {"Pal", SocialServices::kShareToPal},
    {"Pal空间", SocialServices::kShareToPalSpace},
};

constexpr double kButtonSide = 50;
constexpr double kLabelGrey = 0.3;

}  // namespace

void ShareViewController::loadView() {
  auto services = SocialServices::shared();
  const bool both = services->isKTAppInstalled() && services->isPalInstalled();
  auto root = std::make_shared<ui::View>(ui::Rect(0, 0, kWidth, both ? 250 : 125));
  root->layer()->setCornerRadius(5);
  root->setClipsToBounds(true);
  setView(root);
}

void ShareViewController::viewDidLoad() {
  view()->setBackgroundColor(ui::Color::whiteColor());
  auto services = SocialServices::shared();
  const bool kite = services->isKTAppInstalled();
  const bool pal = services->isPalInstalled();
  // Set before any item is built, because createMenuItemView reads it to place the rows.
  bothInstalled_ = kite && pal;
  if (kite) {
    createMenuItemView(0, view());
    createMenuItemView(1, view());
  }
  if (pal) {
    createMenuItemView(2, view());
    createMenuItemView(3, view());
  }
}

void ShareViewController::createMenuItemView(long index, const ui::ViewPtr& menuView) {
  if (index < 0 || index > 3) return;
  // A 250-point panel gives cells 125 points square. With both applications, item 3 starts at
  // (125, 140), and its label ends 85 points lower, at 225, inside the 250-point height.
  const double side = view()->frame().size.width / 2;
  // Both rows when both applications are there; otherwise the one row sits a little higher.
  const double top = bothInstalled_ ? (index >= 2 ? 140 : 30) : 25;
  auto cell = std::make_shared<ui::View>(ui::Rect((index % 2) * side, top, side, side));

  auto button = std::make_shared<ui::Button>(ui::Rect((side - kButtonSide) / 2, 0, kButtonSide, kButtonSide));
  button->setImage(ui::Image::imageNamed(ns::format("share_icon%ld", index + 1)), ui::ControlStateNormal);
  button->setTag(index);
  // The button sits in this controller's own view, so a strong capture would form a cycle and keep
  // the panel alive.
  std::weak_ptr<ShareViewController> weak = std::dynamic_pointer_cast<ShareViewController>(shared_from_this());
  button->addAction(
      [weak](ui::Control& sender, const ui::Event*) {
        if (auto self = weak.lock()) self->share(static_cast<ui::Button&>(sender));
      },
      ui::ControlEventTouchUpInside);
  cell->addSubview(button);

  auto label = std::make_shared<ui::Label>(ui::Rect(0, kButtonSide + 5, side, 30));
  if (auto font = ui::Font::fontWithName("Helvetica", 14)) {
    label->setFont(font);
  } else {
    label->setFont(ui::Font::systemFontOfSize(14));
  }
  // A mid grey: the names must stay readable on the white panel (light grey was hard to read).
  label->setTextColor(ui::Color::colorWithRed(kLabelGrey, kLabelGrey, kLabelGrey, 1));
  label->setTextAlignment(cg::TextAlignment::Center);
  label->setText(kItems[index].label);
  cell->addSubview(label);

  menuView->addSubview(cell);
}

bool ShareViewController::dismissPanel() {
  auto presenter = viewController();
  auto navigation = presenter ? presenter->navigationController() : nullptr;
  if (!navigation) return false;
  popup_dismissPopupView(navigation);
  return true;
}

bool ShareViewController::accessibilityPerformEscape() { return dismissPanel(); }

void ShareViewController::share(ui::Button& sender) {
  // The result is ignored: the post goes ahead even when there was no pop-up to dismiss.
  dismissPanel();
  const long tag = sender.tag();
  // Tag 0 and any tag outside 1 to 3 both give the first item, so the table is never read out of
  // range.
  const char* platform = tag >= 1 && tag <= 3 ? kItems[tag].platform : kItems[0].platform;
  auto self = std::dynamic_pointer_cast<ShareViewController>(shared_from_this());
  SocialServices::shared()->postSNSWithTypes({platform}, content_, image_, self, [](std::int32_t responseCode) {
    if (responseCode == 200) ns::logLine("分享成功！");
  });
}
