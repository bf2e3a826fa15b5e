/*
 * Feeds one table from two models, the sections built from the user manager's cache and a flat
 * list of search hits, with isSearch_ choosing between them in the table callbacks. On appearing,
 * the screen reads the cache or, if that is empty, asks the data service and waits for its
 * callback; both ways lead to filterFriendArray, which rebuilds the sections. The callbacks read
 * the vectors directly, so a change to either model has to be followed by a table reload. The
 * platform name, taken afresh from the weakly held service, keys the cache, the recent list and
 * the request.
 */
#include "share/ui/VVSocialFriendViewController.h"

#include "cg/ImageContext.h"
#include "common/VVSocialUtils.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialDataService.h"
#include "share/core/VVSocialScreenSettings.h"
#include "share/ui/VVSocialUIHelper.h"
#include "ui/Bars.h"
#include "ui/Button.h"
#include "ui/Color.h"
#include "ui/Font.h"
#include "ui/Image.h"
#include "ui/NavigationController.h"
#include "ui/Screen.h"

namespace {

constexpr const char* kPlaceholder = "VVSocialSDKResourcesNew.bundle/Buttons/VOD_User-Avatar-Placeholder";

// Falls back to white both when the service is gone and when it has no default colour, so callers
// can pass the result of lock() unchecked.
ui::ColorPtr backgroundColor(const std::shared_ptr<VVSocialControllerService>& service) {
  const auto& color = service ? service->defaultColor() : nullptr;
  return color ? color : ui::Color::whiteColor();
}

}  // namespace

// Gives "" when the service has been released or has no current platform; the lookups that use the
// name then run with an empty key instead of failing.
std::string VVSocialFriendViewController::platformName() const {
  const auto service = service_.lock();
  return service ? service->currentSnsPlatformName().value_or("") : "";
}

void VVSocialFriendViewController::viewDidLoad() {
  isSearch_ = false;
  const auto self = std::static_pointer_cast<VVSocialFriendViewController>(shared_from_this());
  // The button actions capture this weak pointer because the screen's navigation item owns the
  // buttons; a strong capture would form a cycle and keep the screen alive.
  std::weak_ptr<VVSocialFriendViewController> weak = self;

  auto back = ui::Button::buttonWithType(ui::ButtonType::Custom);
  VVSocialUIHelper::customNavBackButton(back, VVSocialUtils::localizedString("button_back", "返回"));
  back->addAction(
      [weak](ui::Control&, const ui::Event*) {
        if (const auto screen = weak.lock()) screen->close();
      },
      ui::ControlEventTouchUpInside);
  navigationItem().setLeftBarButtonItem(std::make_shared<ui::BarButtonItem>(back));
  auto refresh = ui::Button::buttonWithType(ui::ButtonType::Custom);
  VVSocialUIHelper::customNavRefreshButton(refresh);
  refresh->addAction(
      [weak](ui::Control&, const ui::Event*) {
        if (const auto screen = weak.lock()) screen->refreshFriends();
      },
      ui::ControlEventTouchUpInside);
  navigationItem().setRightBarButtonItem(std::make_shared<ui::BarButtonItem>(refresh));
  // The optional styling hook runs after the default styling, so what it sets on the two buttons
  // wins. Back is its third argument and refresh its fifth; the slots this screen has no view for
  // are null.
  if (const auto& style = VVSocialScreenSettings::navigationBarConfig())
    style(nullptr, nullptr, back, nullptr, refresh, nullptr);

  const ui::Rect bounds = view()->bounds();
  searchBar_ = std::make_shared<ui::SearchBar>(ui::Rect(0, 0, bounds.size.width, kSearchBarHeight));
  searchBar_->setBackgroundColor(ui::Color::colorWithWhite(196.0 / 255, 196.0 / 255));
  searchBar_->searchField()->setBackgroundColor(ui::Color::whiteColor());
  searchBar_->setDelegate(std::static_pointer_cast<ui::SearchBarDelegate>(self));
  view()->addSubview(searchBar_);

  // This frame is provisional: layout() later gives the table all the height below the search bar,
  // without the 44 taken off here.
  tableView_ = std::make_shared<ui::TableView>(
      ui::Rect(0, kSearchBarHeight, bounds.size.width, bounds.size.height - 44 - kSearchBarHeight),
      ui::TableViewStyle::Plain);
  tableView_->setBackgroundColor(backgroundColor(service_.lock()));
  tableView_->setDataSource(std::static_pointer_cast<ui::TableViewDataSource>(self));
  tableView_->setTableDelegate(std::static_pointer_cast<ui::TableViewDelegate>(self));
  view()->addSubview(tableView_);
}

// Runs on each appearance, so a pick recorded on an earlier visit shows up in the recent section
// once the cached friends are filtered again.
void VVSocialFriendViewController::viewDidAppear(bool animated) {
  view()->setBackgroundColor(backgroundColor(service_.lock()));
  layout();
  const auto cached = VODUserManager::shareInstance()->friendsDictionaryWithSnsName(platformName());
  if (cached && !cached->empty())
    filterFriendArray();
  else
    refreshFriends();
  // After the cached branch this shows the new sections. After a fetch has been started it shows
  // what sections_ already holds, and the response triggers its own reload.
  tableView_->reloadData();
}

void VVSocialFriendViewController::viewWillDisappear(bool animated) {
  const auto service = service_.lock();
  const auto data = service ? service->socialDataService() : nullptr;
  // Only this screen's own registration is taken back.
  if (data && data->socialDataDelegate().get() == static_cast<VVSocialDataDelegate*>(this))
    data->setVVSocialDelegate(nullptr);
}

void VVSocialFriendViewController::viewDidLayoutSubviews() { layout(); }

// Does nothing until viewDidLoad has made the search bar. In a 320 by 480 view the bar takes 320
// by 50 and the table the remaining 430 points; the lower bound of 0 keeps the table's height from
// going negative in a view shorter than the bar.
void VVSocialFriendViewController::layout() {
  if (!searchBar_) return;
  const ui::Rect bounds = view()->bounds();
  // Frames are set only when they change: setting one lays the view out again.
  const ui::Rect bar(0, 0, bounds.size.width, kSearchBarHeight);
  if (searchBar_->frame() != bar) searchBar_->setFrame(bar);
  const ui::Rect table(0, kSearchBarHeight, bounds.size.width, std::max(0.0, bounds.size.height - kSearchBarHeight));
  if (tableView_->frame() != table) tableView_->setFrame(table);
}

// Takes both the friends and the recent picks from the user manager under the current platform
// name, treating a missing entry as empty. Outside a search it leaves the table reload to the
// caller.
void VVSocialFriendViewController::filterFriendArray() {
  const std::string name = platformName();
  const auto users = VODUserManager::shareInstance();
  friendDictionary_ = users->friendsDictionaryWithSnsName(name).value_or(VODFriendDictionary());
  const auto recent = users->atFriendsDictionaryWithSnsName(name);
  sections_ = VVSocialFriendSections::build(
      friendDictionary_, recent ? VVSocialFriendSections::friendsOf(*recent) : std::vector<VODFriendEntityPtr>());
  // The search hits came from the old sections, so a running search is repeated on the new ones
  // with the text now in the bar.
  if (isSearch_) searchFrinds(searchBar_ ? searchBar_->text() : std::string());
}

// Only starts the fetch; the result arrives in didFinishGetVVSocialDataResponse, which also hides
// the HUD. Without a service or its data service nothing happens and no HUD is shown.
void VVSocialFriendViewController::refreshFriends() {
  const auto service = service_.lock();
  const auto data = service ? service->socialDataService() : nullptr;
  if (!data) return;
  // Made for each fetch: its spinner turns only while it shows.
  if (hudView_) hudView_->removeFromSuperview();
  hudView_ = VVSocialOVProgressHUD::initWithView(view());
  hudView_->setRemoveFromSuperViewOnHide(true);
  hudView_->setLabelText(VVSocialUtils::localizedString("loading", "加载中"));
  view()->addSubview(hudView_);
  hudView_->show(true);
  // Registered before the request goes out, so that the response finds this screen as its
  // receiver.
  data->setVVSocialDelegate(std::static_pointer_cast<VVSocialFriendViewController>(shared_from_this()));
  data->requestSnsFriendsInternal(platformName(), nullptr);
}

// The response object is ignored: the friends are read back from the user manager, so the data
// service has to have stored them there before calling this. The sections are rebuilt before the
// reload, since the table reads them during it.
void VVSocialFriendViewController::didFinishGetVVSocialDataResponse(const VVSocialResponseEntityPtr&) {
  filterFriendArray();
  if (hudView_) hudView_->hide(true);
  if (tableView_) tableView_->reloadData();
}

void VVSocialFriendViewController::close() {
  if (searchBar_) searchBar_->resignFirstResponder();
  if (const auto navigation = navigationController()) navigation->popViewControllerAnimated(true);
}

void VVSocialFriendViewController::searchFrinds(const std::string& search) {
  if (sections_.empty()) return;
  // The hits are filled in before search mode is switched on and the table reloaded, because from
  // then on the row callbacks read this list.
  searchFriendArray_ = VVSocialFriendSections::search(sections_, search);
  isSearch_ = true;
  if (tableView_) tableView_->reloadData();
}

void VVSocialFriendViewController::searchBarSearchButtonClicked(ui::SearchBar& bar) {
  searchFrinds(bar.text());
  bar.resignFirstResponder();
}

void VVSocialFriendViewController::searchBarTextDidChange(ui::SearchBar&, const std::string& search) {
  if (!search.empty()) {
    searchFrinds(search);
    return;
  }
  // Clearing the text returns to the sections, which a search leaves untouched, so a reload is
  // enough. The old hits stay in memory but are not read while isSearch_ is false.
  isSearch_ = false;
  if (tableView_) tableView_->reloadData();
}

void VVSocialFriendViewController::scrollViewDidScroll(ui::ScrollView&) {
  if (searchBar_) searchBar_->resignFirstResponder();
}

// --- Table ---

long VVSocialFriendViewController::numberOfSectionsInTableView(ui::TableView&) {
  // Search hits form a single section, for which the header title and the side index are left
  // empty.
  return isSearch_ ? 1 : static_cast<long>(sections_.size());
}

long VVSocialFriendViewController::numberOfRowsInSection(ui::TableView&, long section) {
  if (isSearch_) return static_cast<long>(searchFriendArray_.size());
  if (section < 0 || section >= static_cast<long>(sections_.size())) return 0;
  return static_cast<long>(sections_[static_cast<std::size_t>(section)].friends.size());
}

std::string VVSocialFriendViewController::titleForHeaderInSection(ui::TableView&, long section) {
  if (isSearch_ || section < 0 || section >= static_cast<long>(sections_.size())) return {};
  return sections_[static_cast<std::size_t>(section)].title;
}

std::vector<std::string> VVSocialFriendViewController::sectionIndexTitlesForTableView(ui::TableView&) {
  if (isSearch_) return {};
  return VVSocialFriendSections::indexTitles(sections_);
}

// The one place that maps a table position to a friend in either mode. Null means out of range,
// and both the cell and the selection callback check for it.
VODFriendEntityPtr VVSocialFriendViewController::friendAt(const ui::IndexPath& indexPath) const {
  // A negative row wraps to a huge value here, which does no harm because the sign check returns
  // before it is used.
  const auto row = static_cast<std::size_t>(indexPath.row);
  if (indexPath.row < 0) return nullptr;
  if (isSearch_) return row < searchFriendArray_.size() ? searchFriendArray_[row] : nullptr;
  if (indexPath.section < 0 || indexPath.section >= static_cast<long>(sections_.size())) return nullptr;
  const auto& friends = sections_[static_cast<std::size_t>(indexPath.section)].friends;
  return row < friends.size() ? friends[row] : nullptr;
}

// Keeps one image view per address, so rows that show the same friend, such as in the recent and
// the letter section, share one load. Friends without an address share the "" entry, which is
// never given a URL and stays on the placeholder.
ui::ImagePtr VVSocialFriendViewController::avatarOf(const VODFriendEntity& item) {
  const std::string address = item.imageURL().value_or("");
  auto& avatar = avatars_[address];
  if (!avatar) {
    avatar =
        std::make_shared<VVSocialImageView>(ui::Image::imageNamed(kPlaceholder),
                                            std::static_pointer_cast<VVSocialFriendViewController>(shared_from_this()));
    if (!address.empty()) avatar->setImageURL(ns::URL::URLWithString(address));
  }
  return avatar->image();
}

void VVSocialFriendViewController::imageViewLoadedImage(const std::shared_ptr<VVSocialImageView>&) {
  // Several rows may use the loaded address, so the whole table is reloaded. That starts no second
  // load, as avatarOf finds the existing image view.
  if (tableView_) tableView_->reloadData();
}

ui::TableViewCellPtr VVSocialFriendViewController::cellForRowAtIndexPath(ui::TableView& table,
                                                                         const ui::IndexPath& indexPath) {
  auto cell = table.dequeueReusableCellWithIdentifier(kCellIdentifier);
  // Fixed styling is applied only when a cell is created and stays with it on reuse; the name and
  // the picture are set per row below.
  if (!cell) {
    cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, kCellIdentifier);
    cell->textLabel()->setTextColor(ui::Color::colorWithWhite(0.2, 1));
    cell->textLabel()->setFont(ui::Font::systemFontOfSize(12));
    cell->imageView()->layer()->setCornerRadius(7);
    // The corner radius alone does not cut the image; clipping makes the rounded corners visible.
    cell->imageView()->setClipsToBounds(true);
  }
  const auto item = friendAt(indexPath);
  if (!item) return cell;
  cell->textLabel()->setText(item->name().value_or(""));
  cell->imageView()->setImage(scaleToSize(ui::Size{kAvatarSize, kAvatarSize}, avatarOf(*item)));
  return cell;
}

// Records the pick, then tells the delegate, then leaves the screen. With a stored list of A, B,
// C, picking A stores B, C, A, and the next build shows them as A, C, B.
void VVSocialFriendViewController::didSelectRowAtIndexPath(ui::TableView&, const ui::IndexPath& indexPath) {
  const auto picked = friendAt(indexPath);
  if (!picked) return;
  const std::string name = platformName();
  const auto users = VODUserManager::shareInstance();
  // The full stored list is read again because the recent section shows at most five entries;
  // saving from that section would lose the older ones.
  const auto stored = users->atFriendsDictionaryWithSnsName(name);
  const auto recent = stored ? VVSocialFriendSections::friendsOf(*stored) : std::vector<VODFriendEntityPtr>();
  users->setAtFriendsArray(VVSocialFriendSections::arrayOf(VVSocialFriendSections::recentAfterPick(recent, picked)),
                           name);
  if (const auto delegate = vodDelegate_.lock()) delegate->itemClicked(VVSocialFriendSections::mentionText(*picked));
  if (const auto navigation = navigationController()) navigation->popViewControllerAnimated(true);
}

// Stretches the image to fill the size without keeping its proportions, so rows get equal pictures
// whatever the source measures. The original comes back when the size is not positive or no bitmap
// could be made.
ui::ImagePtr VVSocialFriendViewController::scaleToSize(ui::Size size, const ui::ImagePtr& image) {
  if (!image || size.width <= 0 || size.height <= 0) return image;
  const double scale = ui::Screen::mainScreen()->scale() == 2 ? 2 : 1;
  cg::beginImageContext(size, scale == 2, scale);
  image->drawInRect(ui::Rect(0, 0, size.width, size.height));
  // The bitmap has to be taken before the context is ended, and each begin needs its matching end.
  const auto result = ui::imageFromCurrentImageContext();
  cg::endImageContext();
  return result ? result : image;
}
