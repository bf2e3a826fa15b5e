#pragma once

// The share list: one row per platform (icon and name) the user can share to, in the order
// of the configured names, leaving out unregistered and hidden platforms. A tap posts the
// share directly when the UI delegate asks for that, and otherwise starts the platform's
// own share (its click closure).
//
// Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialScreens.h"
#include "ui/Image.h"
#include "ui/TableViewController.h"

class VODShareListController : public ui::TableViewController, public VVSocialShareListScreen {
public:
  static constexpr double kRowHeight = 43;
  static constexpr double kHeaderHeight = 10;
  static constexpr double kIconSize = 25;
  static constexpr const char* kCellIdentifier = "VVSocialListCell";

  VODShareListController() : ui::TableViewController(ui::TableViewStyle::Grouped) {}

  std::shared_ptr<VVSocialControllerService> socialControllerService() const { return service_.lock(); }
  void setSocialControllerService(const std::shared_ptr<VVSocialControllerService>& service) { service_ = service; }

  // Names in order; entries that are lists of names are taken in their place.
  void setAllSnsArray(const ns::Array& names) override;
  const std::vector<std::string>& allSnsArray() const { return allSnsArray_; }

  void viewDidLoad() override;

  long numberOfSectionsInTableView(ui::TableView&) override { return 1; }
  long numberOfRowsInSection(ui::TableView&, long section) override;
  ui::TableViewCellPtr cellForRowAtIndexPath(ui::TableView& table, const ui::IndexPath& indexPath) override;
  void didSelectRowAtIndexPath(ui::TableView& table, const ui::IndexPath& indexPath) override;
  double heightForRowAtIndexPath(ui::TableView&, const ui::IndexPath&) override { return kRowHeight; }
  double heightForHeaderInSection(ui::TableView&, long) override { return kHeaderHeight; }
  ui::ViewPtr viewForHeaderInSection(ui::TableView&, long) override;

  // The image drawn into a new bitmap of the size.
  static ui::ImagePtr changeImage(const ui::ImagePtr& image, ui::Size size);

  std::string className() const override { return "VODShareListController"; }

private:
  std::vector<std::string> allSnsArray_;
  std::weak_ptr<VVSocialControllerService> service_;
};
