#pragma once

// The panel from which the user picks where to share: Kite friends and moments when Kite is
// installed, Pal and PalSpace when Pal is (each asked afresh when the view loads). Only its
// view is shown, as a pop-up over the presenting page's navigation controller; a tap on an
// item dismisses that pop-up and then posts the content and image to that one platform
// through the share SDK (SocialServices), which shows the user the outcome itself.
// Main thread only.

#include <memory>
#include <string>

#include "ui/Button.h"
#include "ui/Image.h"
#include "ui/ViewController.h"

class ShareViewController : public ui::ViewController {
public:
  static constexpr double kWidth = 250;

  void loadView() override;
  void viewDidLoad() override;

  // Builds item `index` (0 to 3) into `menuView`.
  void createMenuItemView(long index, const ui::ViewPtr& menuView);
  void share(ui::Button& sender);

  const std::string& content() const { return content_; }
  void setContent(std::string content) { content_ = std::move(content); }
  const ui::ImagePtr& image() const { return image_; }
  void setImage(ui::ImagePtr image) { image_ = std::move(image); }
  ui::ViewControllerPtr viewController() const { return viewController_.lock(); }
  void setViewController(const ui::ViewControllerPtr& controller) { viewController_ = controller; }

  bool accessibilityPerformEscape() override;
  std::string className() const override { return "ShareViewController"; }

private:
  // Takes the panel off its presenter's screen; false when it is not on one.
  bool dismissPanel();
  std::string content_;
  ui::ImagePtr image_;
  std::weak_ptr<ui::ViewController> viewController_;
  bool bothInstalled_ = false;
};
