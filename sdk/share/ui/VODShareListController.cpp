/*
 * Shows the platforms a user can share to as a table and starts sharing to the one tapped.
 * setAllSnsArray reduces the caller's names to the usable ones in allSnsArray_, which the row
 * count, the cells and the taps all index by row. Platforms are looked up by name again whenever a
 * cell is filled or a row tapped, so only names are kept here. The service is held weakly, and a
 * tap does nothing once it is gone.
 */
#include "share/ui/VODShareListController.h"

#include "cg/ImageContext.h"
#include "common/VVSocialUtils.h"
#include "share/core/VVSocialScreenSettings.h"
#include "share/core/VVSocialSnsPlatform.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/ui/VVSocialUIHelper.h"
#include "ui/Color.h"
#include "ui/NavigationController.h"
#include "ui/Screen.h"

namespace {

constexpr const char* kCellBackground = "VVSocialSDKResourcesNew.bundle/Buttons/VOD_comment_view_cell_white";

// Adds the name only when its platform is registered and not hidden by the settings. Order is
// kept, and a name given twice is listed twice.
void keep(const std::string& name, std::vector<std::string>& out) {
  const auto platform = VVSocialSnsPlatformManager::sharedInstance().registeredPlatform(name);
  if (platform && !VVSocialScreenSettings::isHidden(*platform)) out.push_back(name);
}

}  // namespace

// Replaces the list rather than adding to it. Groups are flattened one level: ["sina", ["renren",
// 7], 5] gives "sina" and "renren" if both are usable; the 7 inside the group is dropped silently,
// while the 5 outside is logged.
void VODShareListController::setAllSnsArray(const ns::Array& names) {
  allSnsArray_.clear();
  for (const auto& entry : names) {
    if (const auto* name = entry.getString()) {
      keep(*name, allSnsArray_);
    } else if (const auto* group = entry.getArray()) {
      for (const auto& member : *group) {
        if (const auto* name = member.getString()) keep(*name, allSnsArray_);
      }
    } else {
      VVSocialUtils::outLog("you must set the snsName as a NSString not a NSNumber !");
    }
  }
  // Before the view is loaded there is no table to refresh, and asking for it early could load the
  // view.
  if (isViewLoaded()) tableView()->reloadData();
}

void VODShareListController::viewDidLoad() {
  setTitle(VVSocialUtils::localizedString("shareList_title", "分享至"));
  const auto table = tableView();
  table->setBackgroundColor(ui::Color::clearColor());
  view()->setBackgroundColor(ui::Color::colorWithWhite(0.94, 1));
  const auto self = std::static_pointer_cast<VODShareListController>(shared_from_this());
  if (const auto service = service_.lock()) service->addCloseButton(self);
  const auto navigation = navigationController();
  if (navigation) VVSocialUIHelper::customNavBar(navigation->navigationBar());
  // The application's style handler runs after the SDK's own styling, so its choices prevail. It
  // has to accept a null navigation bar, which it gets when the screen is not in a navigation
  // controller.
  if (const auto& style = VVSocialScreenSettings::navigationBarConfig())
    style(navigation ? navigation->navigationBar() : nullptr, nullptr, nullptr, nullptr, nullptr, navigationItemPtr());
}

long VODShareListController::numberOfRowsInSection(ui::TableView&, long section) {
  return section == 0 ? static_cast<long>(allSnsArray_.size()) : 0;
}

ui::ViewPtr VODShareListController::viewForHeaderInSection(ui::TableView&, long) {
  auto header = std::make_shared<ui::View>(ui::Rect(0, 0, 50, 40));
  header->setBackgroundColor(ui::Color::clearColor());
  return header;
}

ui::TableViewCellPtr VODShareListController::cellForRowAtIndexPath(ui::TableView& table,
                                                                   const ui::IndexPath& indexPath) {
  auto cell = table.dequeueReusableCellWithIdentifier(kCellIdentifier);
  // Background and application styling are applied only when a cell is made, so scrolling does not
  // repeat them; text and icon are set on each use.
  if (!cell) {
    cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Value1, kCellIdentifier);
    auto background = std::make_shared<ui::ImageView>(ui::Rect(0, 0, table.bounds().size.width, 45));
    background->setImage(ui::Image::imageNamed(kCellBackground));
    background->setBackgroundColor(ui::Color::whiteColor());
    cell->setBackgroundView(background);
    if (const auto& style = VVSocialScreenSettings::tableViewCellConfig()) style(cell);
  }
  const auto row = static_cast<std::size_t>(indexPath.row);
  // A negative row turns into a huge number in the cast, so the sign is tested on the original
  // value. The check keeps the index within the list.
  if (indexPath.section != 0 || indexPath.row < 0 || row >= allSnsArray_.size()) return cell;
  const auto platform = VVSocialSnsPlatformManager::sharedInstance().registeredPlatform(allSnsArray_[row]);
  if (!platform) return cell;
  // A platform without a display name is shown under its registered name.
  cell->textLabel()->setText(platform->displayName().value_or(allSnsArray_[row]));
  const auto icon = platform->bigImageName() ? ui::Image::imageNamed(*platform->bigImageName()) : nullptr;
  // A missing icon comes back from changeImage as null, which also clears the icon a reused cell
  // had from another row.
  cell->imageView()->setImage(changeImage(icon, ui::Size{kIconSize, kIconSize}));
  return cell;
}

void VODShareListController::didSelectRowAtIndexPath(ui::TableView& table, const ui::IndexPath& indexPath) {
  // Done before any of the early returns, so the highlight fades even when the tap leads nowhere.
  table.deselectRowAtIndexPath(indexPath, true);
  const auto row = static_cast<std::size_t>(indexPath.row);
  if (indexPath.section != 0 || indexPath.row < 0 || row >= allSnsArray_.size()) return;
  // Copied, because the calls below run outside code that could set a new list and so destroy the
  // element.
  const std::string name = allSnsArray_[row];
  const auto service = service_.lock();
  if (!service) return;
  const auto self = std::static_pointer_cast<ui::ViewController>(shared_from_this());
  // The service has the first say: if it shares directly, the platform's own click handler must
  // not run as well.
  if (service->shareDirectlyIfAsked(name, self)) return;
  const auto platform = VVSocialSnsPlatformManager::sharedInstance().registeredPlatform(name);
  if (platform && platform->snsClickHandler()) platform->snsClickHandler()(self, service, false);
}

// Redraws the image at the given size, stretching it if the proportions differ. The context uses
// the screen's scale, so 20 by 20 points on a scale 2 screen gives 40 by 40 pixels and stays
// sharp.
ui::ImagePtr VODShareListController::changeImage(const ui::ImagePtr& image, ui::Size size) {
  if (!image || size.width <= 0 || size.height <= 0) return image;
  // Each begin needs its end, so nothing may return between the two; the result is therefore taken
  // first and tested afterwards.
  cg::beginImageContext(size, false, ui::Screen::mainScreen()->scale());
  image->drawInRect(ui::Rect(0, 0, size.width, size.height));
  const auto result = ui::imageFromCurrentImageContext();
  cg::endImageContext();
  return result ? result : image;
}
