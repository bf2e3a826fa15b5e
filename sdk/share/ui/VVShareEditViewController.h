#pragma once

// The screen on which the user edits a share's text before it goes through the share service
// to one server-side platform: the text, the attached picture or URL resource, the counter of
// characters left, the account panel under the keyboard, the "@" button for friends and the
// follow check for platforms with an official account. Send hands text and attachment to the
// data service ("sourceOpType" "9") and reports the outcome with toasts and to the UI
// delegate; in synchronous mode a 3 s progress runs in the title meanwhile.
//
// An attachment counts only while this screen shows it: an empty text on a screen that never
// had a picture, or whose picture was deleted, does not pass the send check.
//
// Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "ns/Notification.h"
#include "ns/NotificationCenter.h"
#include "ns/Timer.h"
#include "ns/Value.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialResponseEntity.h"
#include "share/core/VVSocialUIDelegate.h"
#include "share/core/VVSocialUrlResource.h"
#include "share/ui/VVSocialFriendViewController.h"
#include "ui/Alert.h"
#include "ui/Button.h"
#include "ui/Image.h"
#include "ui/Indicators.h"
#include "ui/Label.h"
#include "ui/TextField.h"
#include "ui/ViewController.h"

class VVShareEditViewController;
class VVSocialImageView;

// Takes over the send button: gets the text, the picture (the raw data when the picture was
// given as data, else the shown image) and the screen.
class VVShareEditControllerDelegate {
public:
  virtual ~VVShareEditControllerDelegate() = default;
  virtual void clickShareButton(const std::string& text, const ns::Value& image,
                                VVShareEditViewController& controller) = 0;
};

class VVShareEditViewController : public ui::ViewController,
                                  public ui::TextViewDelegate,
                                  public ui::ActionSheetDelegate,
                                  public ui::AlertViewDelegate,
                                  public VODGridViewItemClickedDelegate {
public:
  static constexpr double kProgressInterval = 0.1;
  static constexpr double kProgressSeconds = 3.0;
  static constexpr double kBarHeight = 44;
  // The text's right margin while an attachment shows at the top right.
  static constexpr double kAttachmentInset = 100;
  static constexpr long kFollowOn = 101;
  static constexpr long kFollowOff = 100;
  static constexpr long kPictureAttached = 103;

  VVShareEditViewController() = default;
  ~VVShareEditViewController() override;

  const std::shared_ptr<VVSocialControllerService>& socialControllerService() const { return service_; }
  void setSocialControllerService(std::shared_ptr<VVSocialControllerService> service) { service_ = std::move(service); }
  std::shared_ptr<VVSocialUIDelegate> socialUIDelegate() const { return socialUIDelegate_.lock(); }
  void setSocialUIDelegate(const std::shared_ptr<VVSocialUIDelegate>& delegate) { socialUIDelegate_ = delegate; }
  const VVSocialUrlResourcePtr& urlResource() const { return urlResource_; }
  void setUrlResource(VVSocialUrlResourcePtr resource) { urlResource_ = std::move(resource); }
  const ns::Value& mediaContext() const { return mediaContext_; }
  void setMediaContext(ns::Value context) { mediaContext_ = std::move(context); }
  std::shared_ptr<VVShareEditControllerDelegate> shareDelegate() const { return shareDelegate_.lock(); }
  void setShareDelegate(const std::shared_ptr<VVShareEditControllerDelegate>& delegate) { shareDelegate_ = delegate; }

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidLayoutSubviews() override;

  void readyForAppear();
  void addUserInfo();
  void changeAccount();
  void oauthToSns();
  void selectUrlResource();
  void selectImage();
  void updateCountLabel();
  // Whether the text may be sent; otherwise shows why.
  bool checkAndAlert();
  void pressSend();
  void postSnsContent();
  void updateProgress(ns::Timer& timer);
  void keyboardWillShow(const ns::Notification& notice);
  void addFollow();
  void showFriendList();
  // A friend picked in the friend picker: appended to the text between blanks.
  void itemClicked(const std::string& item) override;
  // Handles the share's response (the completion of the post).
  void finishPost(const VVSocialResponseEntityPtr& response);

  bool textViewShouldBeginEditing(ui::TextView&) override { return true; }
  void actionSheetClickedButtonAtIndex(ui::ActionSheet& sheet, long index) override;
  void alertViewClickedButtonAtIndex(ui::AlertView& alert, long index) override;

  // Whether this screen shows an attachment (a picture or a URL resource's thumbnail).
  bool hasAttachment() const;

  const std::shared_ptr<ui::TextView>& textView() const { return textView_; }
  const std::shared_ptr<ui::ImageView>& shareImageButton() const { return shareImageButton_; }
  const std::shared_ptr<ui::Label>& countLabel() const { return countLabel_; }
  const std::shared_ptr<ui::Button>& atButton() const { return atButton_; }
  const std::shared_ptr<ui::Button>& followButton() const { return followButton_; }
  const std::shared_ptr<ui::Label>& followLabel() const { return followLabel_; }
  const std::shared_ptr<ui::Button>& deleteImageButton() const { return deleteImageButton_; }
  const std::shared_ptr<ui::Button>& changeAccountButton() const { return changeAccountButton_; }
  const std::shared_ptr<ui::View>& changeAccountView() const { return changeAccountView_; }
  const std::shared_ptr<ui::Label>& snsNameLabel() const { return snsNameLabel_; }
  const std::shared_ptr<VVSocialImageView>& profileImageView() const { return profileImageView_; }
  const std::shared_ptr<ui::ProgressView>& progressView() const { return progressView_; }
  const std::shared_ptr<ns::Timer>& progressTimer() const { return progressTimer_; }
  const std::shared_ptr<ui::AlertView>& alert() const { return alert_; }
  const std::shared_ptr<ui::ActionSheet>& deleteSheet() const { return deleteSheet_; }
  double timerDuration() const { return timerDuration_; }

  std::string className() const override { return "VVShareEditViewController"; }

private:
  std::string platformName() const;
  std::shared_ptr<VVShareEditViewController> self();
  bool urlResourceMode() const;
  void showAttachment();
  void showDeleteSheet(const std::string& key, const std::string& fallback, long tag);
  void showAlert(const std::string& key, const std::string& fallback);
  void stopProgress();
  void layoutForKeyboard();
  void showAccount();

  std::shared_ptr<VVSocialControllerService> service_;
  std::weak_ptr<VVSocialUIDelegate> socialUIDelegate_;
  VVSocialUrlResourcePtr urlResource_;
  ns::Value mediaContext_;
  std::weak_ptr<VVShareEditControllerDelegate> shareDelegate_;

  std::shared_ptr<ui::TextView> textView_;
  std::shared_ptr<ui::View> toolBarView_;
  std::shared_ptr<ui::ImageView> toolViewBackgroundImage_;
  std::shared_ptr<ui::Button> atButton_;
  std::shared_ptr<ui::Label> countLabel_;
  std::shared_ptr<ui::Button> changeAccountButton_;
  std::shared_ptr<ui::ImageView> changeAccountBackgroundView_;
  std::shared_ptr<ui::View> changeAccountView_;
  std::shared_ptr<ui::Button> followButton_;
  std::shared_ptr<ui::Label> followLabel_;
  std::shared_ptr<ui::ImageView> shareImageButton_;
  std::shared_ptr<ui::Button> deleteImageButton_;

  std::shared_ptr<ui::ProgressView> progressView_;
  std::shared_ptr<ns::Timer> progressTimer_;
  double timerDuration_ = 0;
  std::shared_ptr<VVSocialImageView> profileImageView_;
  std::shared_ptr<ui::Label> snsNameLabel_;
  std::shared_ptr<ui::AlertView> alert_;
  std::shared_ptr<ui::ActionSheet> deleteSheet_;
  // A phone keyboard's height until one has been shown.
  double keyboardHeight_ = 216;
  std::shared_ptr<ns::NotificationObserver> textObserver_;
  std::shared_ptr<ns::NotificationObserver> keyboardObserver_;
};
