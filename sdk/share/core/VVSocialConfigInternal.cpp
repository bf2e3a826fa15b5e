/*
 * Answers which platforms are shown or hidden and supplies two built-in looks, light and dark, as
 * free functions. The constructor installs the light navigation bar and table cell functions, and
 * setSocialTheme() swaps in the chosen set. Screens fetch the stored closures and call them with
 * the parts they have, passing null for the rest, so the styling functions check the parts they
 * touch. Making the instance also runs the SDK's start-up, from inside the constructor.
 */
#include "share/core/VVSocialConfigInternal.h"

#include <algorithm>

#include "common/VVSocialUtils.h"
#include "dispatch/MainThreadChecker.h"
#include "share/core/VVSocialSnsPlatformNames.h"
#include "share/core/VVSocialStartUp.h"
#include "ui/Device.h"
#include "ui/Font.h"
#include "ui/Image.h"
#include "ui/Label.h"
#include "ui/ViewController.h"

namespace {

constexpr const char* kOtherTheme = "VVSocialSDKResourcesNew.bundle/OtherTheme/";

// An unset list matches any name and an empty one matches none. Both members start as empty lists,
// so until the application sets them, the show query and the hide query each answer false.
bool listed(const std::optional<VVSocialConfigInternal::Names>& names, const std::string& name) {
  if (!names) return true;
  if (names->empty()) return false;
  return std::find(names->begin(), names->end(), name) != names->end();
}

// The navigation item's title as a label of the font and colour, sized to the title.
void styleTitle(const std::shared_ptr<ui::NavigationItem>& item, const ui::ColorPtr& color) {
  if (!item) return;
  auto label = std::make_shared<ui::Label>(ui::Rect(0, 0, 150, 30));
  label->setFont(ui::Font::systemFontOfSize(18));
  label->setTextColor(color);
  label->setBackgroundColor(ui::Color::clearColor());
  label->setText(item->title());
  // Must follow the font and text, since the size is measured from both; 150 by 30 is just a
  // starting frame.
  label->sizeToFit();
  item->setTitleView(label);
}

void styleDarkButton(const std::shared_ptr<ui::Button>& button, const char* background, const std::string& title,
                     ui::EdgeInsets insets) {
  // Callers style one button at a time: addCloseButton() passes the close button and null for the
  // others.
  if (!button) return;
  // The images are drawn stretched: the image layer has no cap insets.
  button->setBackgroundImage(ui::Image::imageNamed(std::string(kOtherTheme) + background), ui::ControlStateNormal);
  button->setImage(nullptr, ui::ControlStateNormal);
  button->setTitle(title, ui::ControlStateNormal);
  button->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(13));
  button->setTitleEdgeInsets(insets);
}

void lightNavigationBar(const std::shared_ptr<ui::NavigationBar>&, const std::shared_ptr<ui::Button>&,
                        const std::shared_ptr<ui::Button>&, const std::shared_ptr<ui::Button>&,
                        const std::shared_ptr<ui::Button>&, const std::shared_ptr<ui::NavigationItem>& item) {
  // The light look recolours the title and leaves the bar and the buttons as they came.
  styleTitle(item, ui::Color::colorWithRed(0.2745, 0.3098, 0.3804, 1));
}

void lightTableCell(const std::shared_ptr<ui::TableViewCell>& cell) {
  if (cell) cell->textLabel()->setTextColor(ui::Color::colorWithRed(0.353, 0.353, 0.353, 1));
}

void darkNavigationBar(const std::shared_ptr<ui::NavigationBar>& bar, const std::shared_ptr<ui::Button>& close,
                       const std::shared_ptr<ui::Button>& back, const std::shared_ptr<ui::Button>& post,
                       const std::shared_ptr<ui::Button>&, const std::shared_ptr<ui::NavigationItem>& item) {
  styleDarkButton(close, "VOD_nav_button_normal", "关 闭", ui::EdgeInsets{});
  styleDarkButton(back, "VOD_nav_back_button_normal", "返 回", ui::EdgeInsets{0, 6, 0, 0});
  styleDarkButton(post, "VOD_nav_button_normal", "发 布", ui::EdgeInsets{});
  if (bar) {
    bar->setBackgroundImage(ui::Image::imageNamed(std::string(kOtherTheme) + "VOD_nav_bar_bg_black"));
    bar->setTitleTextAttributes(nullptr, nullptr);
  }
  styleTitle(item, ui::Color::whiteColor());
}

void darkGrid(cg::Context& context, const ui::ViewPtr& view) {
  context.setStrokeColor(1, 1, 1, 1);
  context.setLineWidth(0);
  if (view) view->setBackgroundColor(ui::Color::darkGrayColor());
}

}  // namespace

VVSocialConfigInternal& VVSocialConfigInternal::shareInstance() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Allocated once and never deleted, so references handed out stay valid until the process ends.
  static auto* config = new VVSocialConfigInternal();
  return *config;
}

VVSocialConfigInternal::VVSocialConfigInternal()
    : snsPlatformNames_{VVShareToSina,  VVShareToOrbis, VVShareToPalSpace, VVShareToRenren, VVShareToDouban,
                        VVShareToEmail, VVShareToSms,   VVShareToFacebook, VVShareToTwitter},
      defaultColor_(ui::Color::whiteColor()),
      socialInterfaceOrientations_(ui::Device::currentDevice()->userInterfaceIdiom() == ui::UserInterfaceIdiom::Pad
                                       ? ui::InterfaceOrientationMaskAll
                                       : ui::InterfaceOrientationMaskPortrait),
      navigationbarConfig_(lightNavigationBar),
      tableViewCellConfig_(lightTableCell) {
  // This runs while the static in shareInstance() is still being initialised. Nothing that
  // start-up calls on this thread may call shareInstance(), because re-entering that
  // initialisation is undefined behaviour.
  VVSocialStartUp::runOnce();
}

bool VVSocialConfigInternal::showTheNotInstalledPlatform(const std::string& name) {
  return listed(shareInstance().showSnsPlatforms_, name);
}

bool VVSocialConfigInternal::hiddenTheNotInstalledPlatform(const std::string& name) {
  return listed(shareInstance().hiddenSnsPlatforms_, name);
}

void VVSocialConfigInternal::setSocialTheme(std::int32_t theme) {
  socialTheme_ = theme;
  // Choosing a theme overwrites the closures it installs, so an application that wants its own
  // navigation bar closure must set it after the theme, not before.
  if (theme != 0) {
    navigationbarConfig_ = lightNavigationBar;
    tableViewCellConfig_ = lightTableCell;
  } else {
    navigationbarConfig_ = darkNavigationBar;
    gridViewConfig_ = darkGrid;
  }
}

bool VVSocialConfigInternal::shouldAutorotateToInterfaceOrientation(std::int64_t orientation) const {
  // The range check comes first because shifting by a negative count or by 64 and more is
  // undefined. With a mask of 2, orientation 1 gives 2 and is allowed, while orientation 3 gives 2
  // & 8 = 0 and is refused.
  const std::uint64_t bit =
      orientation >= 0 && orientation < 64 ? socialInterfaceOrientations_ & (std::uint64_t{1} << orientation) : 0;
  // Logs the one tested bit, not the whole mask. The narrowing cast affects the log alone; the
  // result uses the full 64 bits.
  VVSocialUtils::outLog("mask is %d", static_cast<int>(bit));
  return bit != 0;
}
