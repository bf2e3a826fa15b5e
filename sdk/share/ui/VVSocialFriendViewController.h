#pragma once

// The friend picker: the current platform's friends in sections by the first letter of their
// pinyin (VVSocialFriendSections), the recently picked ones on top, an index down the side and
// a search bar. Friends come from the cache, else from the share service (a "loading" HUD
// meanwhile; the refresh button fetches them again). A pick is recorded as recent, hands
// "@<link name>" to the delegate and pops the screen.
//
// Main thread only.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "share/core/VODFriendEntity.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialDataDelegate.h"
#include "share/core/VVSocialImageView.h"
#include "share/ui/VVSocialFriendSections.h"
#include "share/ui/VVSocialOVProgressHUD.h"
#include "ui/SearchBar.h"
#include "ui/TableView.h"
#include "ui/ViewController.h"

// Takes the text of a picked item (the share edit screen inserts it).
class VODGridViewItemClickedDelegate {
public:
  virtual ~VODGridViewItemClickedDelegate() = default;
  virtual void itemClicked(const std::string& item) = 0;
};

class VVSocialFriendViewController : public ui::ViewController,
                                     public ui::TableViewDataSource,
                                     public ui::TableViewDelegate,
                                     public ui::SearchBarDelegate,
                                     public VVSocialDataDelegate,
                                     public VVImageViewDelegate {
public:
  static constexpr double kSearchBarHeight = 50;
  static constexpr double kRowHeight = 44;
  static constexpr double kAvatarSize = 35;
  static constexpr const char* kCellIdentifier = "SocialFriendListCell";

  std::shared_ptr<VVSocialControllerService> socialControllerService() const { return service_.lock(); }
  void setSocialControllerService(const std::shared_ptr<VVSocialControllerService>& service) { service_ = service; }
  std::shared_ptr<VODGridViewItemClickedDelegate> vodDelegate() const { return vodDelegate_.lock(); }
  void setVodDelegate(const std::shared_ptr<VODGridViewItemClickedDelegate>& delegate) { vodDelegate_ = delegate; }

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidLayoutSubviews() override;

  // Builds the sections from the cached friends.
  void filterFriendArray();
  // Fetches the friends from the share service.
  void refreshFriends();
  void close();
  void searchFrinds(const std::string& text);

  long numberOfSectionsInTableView(ui::TableView&) override;
  long numberOfRowsInSection(ui::TableView&, long section) override;
  std::string titleForHeaderInSection(ui::TableView&, long section) override;
  std::vector<std::string> sectionIndexTitlesForTableView(ui::TableView&) override;
  ui::TableViewCellPtr cellForRowAtIndexPath(ui::TableView&, const ui::IndexPath& indexPath) override;
  double heightForRowAtIndexPath(ui::TableView&, const ui::IndexPath&) override { return kRowHeight; }
  void didSelectRowAtIndexPath(ui::TableView&, const ui::IndexPath& indexPath) override;
  void scrollViewDidScroll(ui::ScrollView&) override;

  void searchBarSearchButtonClicked(ui::SearchBar& bar) override;
  void searchBarTextDidChange(ui::SearchBar& bar, const std::string& text) override;

  void didFinishGetVVSocialDataResponse(const VVSocialResponseEntityPtr& response) override;
  void imageViewLoadedImage(const std::shared_ptr<VVSocialImageView>& imageView) override;

  // The image drawn into a new bitmap of the size (at the screen's scale).
  static ui::ImagePtr scaleToSize(ui::Size size, const ui::ImagePtr& image);

  bool isSearch() const { return isSearch_; }
  const std::vector<VVSocialFriendSections::Section>& sections() const { return sections_; }
  const std::vector<VODFriendEntityPtr>& searchFriendArray() const { return searchFriendArray_; }
  const std::shared_ptr<ui::TableView>& tableView() const { return tableView_; }
  const std::shared_ptr<ui::SearchBar>& searchBar() const { return searchBar_; }
  const std::shared_ptr<VVSocialOVProgressHUD>& hudView() const { return hudView_; }

  std::string className() const override { return "VVSocialFriendViewController"; }

private:
  std::string platformName() const;
  VODFriendEntityPtr friendAt(const ui::IndexPath& indexPath) const;
  ui::ImagePtr avatarOf(const VODFriendEntity& item);
  void layout();

  std::weak_ptr<VVSocialControllerService> service_;
  std::weak_ptr<VODGridViewItemClickedDelegate> vodDelegate_;
  // Owned: the cache may change while the screen shows it.
  VODFriendDictionary friendDictionary_;
  std::vector<VVSocialFriendSections::Section> sections_;
  std::vector<VODFriendEntityPtr> searchFriendArray_;
  bool isSearch_ = false;
  std::shared_ptr<ui::TableView> tableView_;
  std::shared_ptr<ui::SearchBar> searchBar_;
  std::shared_ptr<VVSocialOVProgressHUD> hudView_;
  // The avatars by address, loading or loaded.
  std::map<std::string, std::shared_ptr<VVSocialImageView>> avatars_;
};
