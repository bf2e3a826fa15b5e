#pragma once

// The icon action sheet: a panel of platform icons in a grid (VVSocialIconSheetLayout) that
// slides up from the bottom of a view over a dimmed cover. A tap on an icon dismisses the
// sheet and hands the platform's name to the handler; a tap on the cover dismisses it.
// Showing and dismissing animate over 0.3 s; the dismiss completion runs once the cover
// (with the sheet) has been removed.
//
// The sheet offers the registered platforms of its names that are not hidden, and hidden
// ones whose application is installed; giving it names marks each registered platform's
// share status "1".
//
// Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "share/core/VVSocialScreens.h"
#include "share/ui/VVSocialIconSheetLayout.h"
#include "ui/Button.h"
#include "ui/Control.h"
#include "ui/Label.h"
#include "ui/ScrollView.h"

class VVSocialIconActionSheet : public ui::View, public VVSocialIconSheet {
public:
  using ButtonHandler = std::function<void(const std::string& platformName)>;

  static constexpr double kAnimationSeconds = 0.3;
  static constexpr long kCoverTag = 100;
  static constexpr long kButtonTagBase = 100;
  static constexpr long kCaptionTagBase = 200;
  // The phone's status bar, above the reserve the panel leaves at the top of the screen.
  static constexpr double kStatusBarHeight = 20;

  static std::shared_ptr<VVSocialIconActionSheet> initWithItems(std::vector<std::string> names, ButtonHandler handler);
  VVSocialIconActionSheet();
  ~VVSocialIconActionSheet() override;

  ui::ViewPtr view() override { return std::static_pointer_cast<ui::View>(shared_from_this()); }
  void setSnsNames(std::vector<std::string> names) override;
  const std::vector<std::string>& snsNames() const { return snsNames_; }
  const ButtonHandler& actionSheetHandler() const { return actionSheetHandler_; }
  void setActionSheetHandler(ButtonHandler handler) { actionSheetHandler_ = std::move(handler); }
  const std::function<void()>& dismissCompletion() const { return dismissCompletion_; }
  void setDismissCompletion(std::function<void()> completion) override { dismissCompletion_ = std::move(completion); }
  ui::ViewControllerPtr presentingViewController() const { return presentingViewController_.lock(); }
  void setPresentingViewController(const ui::ViewControllerPtr& controller) override {
    presentingViewController_ = controller;
  }
  std::shared_ptr<VVSocialControllerService> socialControllerService() const { return socialControllerService_.lock(); }
  void setSocialControllerService(const std::shared_ptr<VVSocialControllerService>& service) override {
    socialControllerService_ = service;
  }

  void showInView(const ui::ViewPtr& view) override;
  void dismiss() override;
  // An icon was tapped: `tag` is its button's tag.
  void actionToSnsButton(long tag);

  // Lays out the grid in the cover and draws its lines into the panel.
  void layoutGrid();
  void layoutSubviews() override;

  const VVSocialIconSheetLayout& layout() const { return layout_; }
  const std::shared_ptr<ui::ScrollView>& actionSheetBackground() const { return actionSheetBackground_; }
  const std::shared_ptr<ui::ImageView>& backgroundImageView() const { return backgroundImageView_; }
  // The cover while the sheet is shown, else null.
  std::shared_ptr<ui::Control> cover() const { return cover_.lock(); }

  std::string className() const override { return "VVSocialIconActionSheet"; }

private:
  void buildItems();

  std::vector<std::string> snsNames_;
  ButtonHandler actionSheetHandler_;
  std::function<void()> dismissCompletion_;
  std::weak_ptr<ui::ViewController> presentingViewController_;
  std::weak_ptr<VVSocialControllerService> socialControllerService_;

  std::shared_ptr<ui::ScrollView> actionSheetBackground_;
  std::shared_ptr<ui::ImageView> backgroundImageView_;
  std::vector<std::shared_ptr<ui::Button>> buttons_;
  std::vector<std::shared_ptr<ui::Label>> captions_;
  std::weak_ptr<ui::Control> cover_;
  VVSocialIconSheetLayout layout_;
  bool dismissing_ = false;
};
