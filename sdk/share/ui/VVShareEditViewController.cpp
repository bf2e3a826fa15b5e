/*
 * Lets the user edit a share's text and attachment and posts it to the service's current platform.
 * viewDidLoad() builds the views in code, takes text and attachment from the bar entity, and
 * registers for text and keyboard notices, which drive the counter and the layout. Sending runs
 * from pressSend() through checkAndAlert() to postSnsContent(), and the answer comes back in
 * finishPost(). An account panel lies where the keyboard appears, so putting the keyboard away
 * uncovers it. Callbacks for taps, notices and the timer hold the screen weakly, while the share's
 * completion holds it strongly until the answer is in.
 */
#include "share/ui/VVShareEditViewController.h"

#include <algorithm>
#include <charconv>

#include "common/VVSocialUtils.h"
#include "ns/NotificationCenter.h"
#include "ns/UserDefaults.h"
#include "share/core/VODBarEntity.h"
#include "share/core/VODDataManager.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialAccountManager.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialDataService.h"
#include "share/core/VVSocialExtConfig.h"
#include "share/core/VVSocialImageView.h"
#include "share/core/VVSocialScreenSettings.h"
#include "share/core/VVSocialSnsData.h"
#include "share/core/VVSocialSnsPlatform.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/core/VVSocialToast.h"
#include "share/ui/VVShareEditCounter.h"
#include "share/ui/VVSocialUIHelper.h"
#include "ui/Bars.h"
#include "ui/NavigationController.h"

namespace {

constexpr const char* kButtons = "VVSocialSDKResourcesNew.bundle/Buttons/";
constexpr double kTileHeight = 130;
constexpr double kAvatarSize = 57;
// These tags are how layoutForKeyboard() and addUserInfo() find the panel's two background tiles
// again.
constexpr long kLeftTile = 101;
constexpr long kRightTile = 102;
constexpr long kPictureSheet = 0;
// A URL resource's sheet is tagged with this plus the resource type, so a tag of 10 or more means
// a URL resource and 0 means a plain picture.
constexpr long kUrlResourceSheet = 10;

ui::ImagePtr bundleImage(const std::string& name) { return ui::Image::imageNamed(kButtons + name); }

// The mere presence of a value under this key ends the follow offer for the platform.
std::string editFollowDefaultKey(const std::string& platformName) { return "VVSocial_Follow_" + platformName; }

std::string text(const std::string& key, const std::string& fallback) {
  return VVSocialUtils::localizedString(key, fallback);
}

// "st" comes as a number or as decimal text.
std::optional<std::int64_t> integerOf(const ns::Value& value) {
  if (const auto number = value.getInt()) return number;
  if (const std::string* digits = value.getString()) {
    std::int64_t out = 0;
    const auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), out);
    // The whole string must be a number: "5027" gives 5027, while "5027x" and "" give nothing.
    if (error == std::errc() && end == digits->data() + digits->size()) return out;
  }
  return std::nullopt;
}

std::shared_ptr<ui::Label> captionLabel(const ui::Rect& frame, const std::string& caption) {
  auto label = std::make_shared<ui::Label>(frame);
  label->setTextColor(ui::Color::whiteColor());
  label->setTextAlignment(ui::TextAlignment::Center);
  label->setAdjustsFontSizeToFitWidth(true);
  label->setBackgroundColor(ui::Color::clearColor());
  label->setText(caption);
  return label;
}

// Null when the data, its configuration or the platform's record is absent; callers must allow for
// it.
VVSocialSnsDataPtr platformRecord(const std::string& platformName) {
  const auto data = VVSocialData::defaultData();
  const auto config = data ? data->extConfig() : nullptr;
  return config ? config->snsData(platformName) : nullptr;
}

}  // namespace

// The callbacks hold the screen weakly and would do nothing after this point, but the
// registrations and the repeating timer would stay behind if they were not ended here.
VVShareEditViewController::~VVShareEditViewController() {
  auto& center = ns::NotificationCenter::defaultCenter();
  if (textObserver_) center.removeObserver(textObserver_);
  if (keyboardObserver_) center.removeObserver(keyboardObserver_);
  if (progressTimer_) progressTimer_->invalidate();
}

// Needs the screen to be owned by a shared_ptr already, so it can't be used from the constructor.
std::shared_ptr<VVShareEditViewController> VVShareEditViewController::self() {
  return std::dynamic_pointer_cast<VVShareEditViewController>(shared_from_this());
}

// Asked of the service each time, so the answer follows its current platform. It is empty without
// a service or a chosen platform, and lookups keyed by it then use "".
std::string VVShareEditViewController::platformName() const {
  return service_ ? service_->currentSnsPlatformName().value_or("") : "";
}

// True when the share carries a typed resource with a URL and the platform's record has no picture
// of its own. A picture in the record takes precedence, and showAttachment() then shows the bar
// entity's picture instead.
bool VVShareEditViewController::urlResourceMode() const {
  if (!urlResource_ || urlResource_->resourceType() == VVSocialUrlResourceTypeDefault || !urlResource_->url())
    return false;
  const auto record = platformRecord(platformName());
  return !record || record->shareImage().isNull();
}

bool VVShareEditViewController::hasAttachment() const {
  // A thumbnail taken off the screen at load stands for no attachment.
  return shareImageButton_ && shareImageButton_->superview() != nullptr;
}

// The views are created first because the numbered steps below fill them in. Frames set here are
// starting values; layoutForKeyboard() computes most of them again from the view's size and the
// keyboard's height.
void VVShareEditViewController::viewDidLoad() {
  const std::string name = platformName();
  const auto navigation = navigationController();
  const ui::Rect bounds = view()->bounds();
  const double width = bounds.size.width;
  std::weak_ptr<VVShareEditViewController> weak = self();
  // Wraps a method as a tap action. The screen owns its buttons, so an action holding the screen
  // strongly would keep both alive for good.
  const auto action = [weak](void (VVShareEditViewController::*method)()) {
    return [weak, method](ui::Control&, const ui::Event*) {
      if (const auto screen = weak.lock()) (screen.get()->*method)();
    };
  };
  view()->setBackgroundColor(ui::Color::whiteColor());

  // The outlets.
  textView_ = std::make_shared<ui::TextView>(ui::Rect(0, 0, width, bounds.size.height - kBarHeight - keyboardHeight_));
  textView_->setFont(ui::Font::systemFontOfSize(17));
  view()->addSubview(textView_);
  shareImageButton_ = std::make_shared<ui::ImageView>(ui::Rect(width - 90, 10, 80, 80));
  shareImageButton_->setContentMode(ui::ViewContentMode::ScaleAspectFit);
  view()->addSubview(shareImageButton_);
  // A button without a title lies over the thumbnail to take its taps. It must stay above the
  // picture, which is why it is added after it.
  deleteImageButton_ = ui::Button::buttonWithType(ui::ButtonType::Custom);
  deleteImageButton_->setFrame(shareImageButton_->frame());
  view()->addSubview(deleteImageButton_);
  followButton_ = ui::Button::buttonWithType(ui::ButtonType::Custom);
  followButton_->setFrame(ui::Rect(10, textView_->frame().size.height - 34, 30, 30));
  followButton_->setHidden(true);
  followButton_->addAction(
      [weak](ui::Control&, const ui::Event*) {
        if (const auto screen = weak.lock()) screen->addFollow();
      },
      ui::ControlEventTouchUpInside);
  view()->addSubview(followButton_);
  followLabel_ = std::make_shared<ui::Label>(ui::Rect(44, followButton_->frame().origin.y, 200, 30));
  followLabel_->setTextColor(ui::Color::lightGrayColor());
  followLabel_->setHidden(true);
  view()->addSubview(followLabel_);
  toolBarView_ = std::make_shared<ui::View>(ui::Rect(0, textView_->frame().size.height, width, kBarHeight));
  toolViewBackgroundImage_ = std::make_shared<ui::ImageView>(ui::Rect(0, 0, width, kBarHeight));
  toolViewBackgroundImage_->setBackgroundColor(ui::Color::colorWithWhite(0.9, 1));
  toolBarView_->addSubview(toolViewBackgroundImage_);
  atButton_ = ui::Button::buttonWithType(ui::ButtonType::Custom);
  atButton_->setFrame(ui::Rect(10, 4, 36, 36));
  toolBarView_->addSubview(atButton_);
  changeAccountButton_ = ui::Button::buttonWithType(ui::ButtonType::Custom);
  changeAccountButton_->setFrame(ui::Rect(56, 4, 36, 36));
  toolBarView_->addSubview(changeAccountButton_);
  countLabel_ = std::make_shared<ui::Label>(ui::Rect(width - 40, 7, 36, 30));
  countLabel_->setBackgroundColor(ui::Color::clearColor());
  countLabel_->setTextColor(ui::Color::darkGrayColor());
  toolBarView_->addSubview(countLabel_);
  view()->addSubview(toolBarView_);
  // Covers the strip the keyboard will occupy, directly under the tool bar.
  changeAccountBackgroundView_ =
      std::make_shared<ui::ImageView>(ui::Rect(0, bounds.size.height - keyboardHeight_, width, keyboardHeight_));
  changeAccountBackgroundView_->setUserInteractionEnabled(true);
  view()->addSubview(changeAccountBackgroundView_);
  changeAccountView_ = std::make_shared<ui::View>(ui::Rect(0, 0, 320, kTileHeight - 30));
  changeAccountView_->setBackgroundColor(ui::Color::clearColor());

  // 1-2: bars, focus, close button, title.
  if (navigation) VVSocialUIHelper::customNavBar(navigation->navigationBar());
  if (service_) service_->addCloseButton(self());
  // A first value only; updateCountLabel() replaces it in step 7.
  countLabel_->setText("140");
  const auto platform = VVSocialSnsPlatformManager::getSocialPlatformWithName(name);
  setTitle(text("shareEdit_title", "分享至") + (platform ? platform->displayName().value_or("") : ""));

  // 3: the share from the bar entity.
  const auto manager = VODDataManager::currentDataManager();
  const auto bar = manager ? manager->barEntity() : nullptr;
  if (bar) {
    urlResource_ = bar->urlResource(name);
    textView_->setText(bar->shareText(name).value_or(""));
  }
  textView_->setDelegate(std::dynamic_pointer_cast<ui::TextViewDelegate>(shared_from_this()));

  // 4: the follow offer, until the official account has been followed.
  const auto& uids = VVSocialScreenSettings::followSnsUids();
  // The offer starts ticked, so unless the user taps it off, sending also asks to follow. It needs
  // both a configured account for the platform and no stored key.
  if (uids && uids->contains(name) &&
      ns::UserDefaults::standardUserDefaults()->objectForKey(editFollowDefaultKey(name)).isNull()) {
    followButton_->setImage(bundleImage("VOD_follow_on"), ui::ControlStateNormal);
    followButton_->setTag(kFollowOn);
    followButton_->setHidden(false);
    followLabel_->setText(text("shareEdit_addFollow", "关注官方微博"));
    followLabel_->setHidden(false);
  }

  // 5: the navigation item.
  VVSocialUIHelper::customNavigationItem(navigationItemPtr());
  // The host's styling hook is called twice: here with the navigation item, and in step 10 with
  // the send button. Arguments not available at that point are null, so the hook has to accept
  // nulls.
  if (const auto& style = VVSocialScreenSettings::navigationBarConfig())
    style(navigation ? navigation->navigationBar() : nullptr, nullptr, nullptr, nullptr, nullptr, navigationItemPtr());

  // 6-7: the attachment, the counter.
  showAttachment();
  // Must follow both the text and showAttachment(), because on Twitter a shown picture takes 24
  // characters off.
  updateCountLabel();

  // 8: the bar's images and actions.
  toolViewBackgroundImage_->setImage(bundleImage("VOD_comment_bar_background"));
  atButton_->setImage(bundleImage("VOD_vuved_share_at"), ui::ControlStateNormal);
  atButton_->setImage(bundleImage("VOD_vuved_share_atSel"), ui::ControlStateSelected);
  atButton_->addAction(action(&VVShareEditViewController::showFriendList), ui::ControlEventTouchUpInside);
  changeAccountButton_->setImage(bundleImage("VOD_share_change_account"), ui::ControlStateNormal);
  changeAccountButton_->setImage(bundleImage("VOD_share_change_account_tap"), ui::ControlStateSelected);
  changeAccountButton_->addAction(action(&VVShareEditViewController::changeAccount), ui::ControlEventTouchUpInside);

  // 9: the progress view and the observers.
  progressView_ = std::make_shared<ui::ProgressView>(ui::ProgressViewStyle::Bar);
  progressView_->setFrame(ui::Rect(0, 0, 150, 3));
  auto& center = ns::NotificationCenter::defaultCenter();
  // updateCountLabel() reads this screen's own text view, so a notice from some other text view
  // merely computes the same count again.
  textObserver_ = center.addObserver(ui::TextViewTextDidChangeNotification, nullptr, [weak](const ns::Notification&) {
    if (const auto screen = weak.lock()) screen->updateCountLabel();
  });
  // Registered before the text view takes focus at the end of this method, so the notice for the
  // first keyboard is received.
  keyboardObserver_ = center.addObserver(ui::KeyboardWillShowNotification, nullptr, [weak](const ns::Notification& n) {
    if (const auto screen = weak.lock()) screen->keyboardWillShow(n);
  });

  // 10: the send button.
  auto send = ui::Button::buttonWithType(ui::ButtonType::Custom);
  VVSocialUIHelper::customNavPostButton(send);
  // Called after the SDK's own styling, so what the host sets on the button stands.
  if (const auto& style = VVSocialScreenSettings::navigationBarConfig())
    style(navigation ? navigation->navigationBar() : nullptr, nullptr, nullptr, send, nullptr, navigationItemPtr());
  send->addAction(action(&VVShareEditViewController::pressSend), ui::ControlEventTouchUpInside);
  navigationItem().setRightBarButtonItem(std::make_shared<ui::BarButtonItem>(send));

  // 11: friends can be mentioned on these platforms only.
  atButton_->setHidden(!(name == "sina" || name == "orbis" || name == "renren" || name == "douban"));

  // 12: the account panel.
  addUserInfo();
  textView_->becomeFirstResponder();
}

// Ends in one of three states: a URL resource, a picture, or nothing with both views taken off the
// screen. Each of the first two gives the covering button its own tap action, so this is meant to
// run once per screen.
void VVShareEditViewController::showAttachment() {
  const std::string name = platformName();
  std::weak_ptr<VVShareEditViewController> weak = self();
  if (urlResourceMode()) {
    deleteImageButton_->addAction(
        [weak](ui::Control&, const ui::Event*) {
          if (const auto screen = weak.lock()) screen->selectUrlResource();
        },
        ui::ControlEventTouchUpInside);
    switch (urlResource_->resourceType()) {
      case VVSocialUrlResourceTypeImage: {
        // The image view keeps the placeholder until the picture arrives through the SDK's
        // picture loader (from its cache at once).
        auto picture = std::make_shared<VVSocialImageView>(bundleImage("VOD_url_image"));
        picture->setFrame(shareImageButton_->frame());
        picture->setContentMode(ui::ViewContentMode::ScaleAspectFit);
        shareImageButton_->removeFromSuperview();
        shareImageButton_ = picture;
        // The loading view takes over the old one's frame and content mode, and goes in below the
        // button so that taps still reach the button.
        view()->insertSubviewBelow(shareImageButton_, deleteImageButton_);
        picture->setImageURL(ns::URL::URLWithString(*urlResource_->url()));
        break;
      }
      case VVSocialUrlResourceTypeVideo:
        shareImageButton_->setImage(bundleImage("VOD_url_video"));
        break;
      case VVSocialUrlResourceTypeMusic:
        shareImageButton_->setImage(bundleImage("VOD_url_music"));
        break;
      default:
        break;
    }
    return;
  }
  const auto manager = VODDataManager::currentDataManager();
  const ns::Value picture = manager && manager->barEntity() ? manager->barEntity()->shareImage(name) : ns::Value();
  ui::ImagePtr image;
  // The entity may hold a ready image or encoded bytes. Bytes are decoded for display and also
  // kept in mediaContext_, so a share delegate can be given the original data instead of the
  // decoded image.
  if (const auto shown = picture.getObject<ui::Image>()) {
    image = shown;
  } else if (const ns::Data* bytes = picture.getData()) {
    image = ui::Image::imageWithData(*bytes);
    mediaContext_ = picture;
  }
  if (image) {
    shareImageButton_->setImage(image);
    deleteImageButton_->setTag(kPictureAttached);
    deleteImageButton_->addAction(
        [weak](ui::Control&, const ui::Event*) {
          if (const auto screen = weak.lock()) screen->selectImage();
        },
        ui::ControlEventTouchUpInside);
    return;
  }
  // The pointer is kept and only the superview goes, which is the state hasAttachment() tests for.
  shareImageButton_->removeFromSuperview();
  deleteImageButton_->removeFromSuperview();
}

void VVShareEditViewController::viewDidLayoutSubviews() { layoutForKeyboard(); }

void VVShareEditViewController::viewWillAppear(bool animated) {
  // Gives the service this screen's delegate again on each appearance, as another screen may have
  // put in its own meanwhile. Without a delegate here the service's is left alone.
  if (service_ && socialUIDelegate()) service_->setSocialUIDelegate(socialUIDelegate());
}

void VVShareEditViewController::viewDidAppear(bool animated) {
  readyForAppear();
  layoutForKeyboard();
}

void VVShareEditViewController::viewWillDisappear(bool animated) {
  if (const auto navigation = navigationController())
    VVSocialUIHelper::setNavigationBarTranslucent(navigation->navigationBar());
  // While another screen is on top, its keyboard must not move this one's views. readyForAppear()
  // registers again, and the reset pointer tells it to.
  if (keyboardObserver_) {
    ns::NotificationCenter::defaultCenter().removeObserver(keyboardObserver_);
    keyboardObserver_.reset();
  }
}

void VVShareEditViewController::readyForAppear() {
  // On the first appearance the observer from viewDidLoad() is still in place, so the test
  // prevents a second registration.
  if (!keyboardObserver_) {
    std::weak_ptr<VVShareEditViewController> weak = self();
    keyboardObserver_ = ns::NotificationCenter::defaultCenter().addObserver(ui::KeyboardWillShowNotification, nullptr,
                                                                            [weak](const ns::Notification& n) {
                                                                              if (const auto screen = weak.lock())
                                                                                screen->keyboardWillShow(n);
                                                                            });
  }
  // A bar that is off centre has not been laid out for the present width. If the width went from
  // 320 to 480, its centre is still 160 instead of 240, and the keyboard is asked for again.
  if (toolBarView_ && toolBarView_->center().x != view()->bounds().size.width / 2) textView_->becomeFirstResponder();
}

void VVShareEditViewController::keyboardWillShow(const ns::Notification& notice) {
  const auto frame = notice.userInfo()[ui::KeyboardFrameEndUserInfoKey].getObject<ui::RectValue>();
  // A notice without a frame leaves the last known height in use.
  if (frame) keyboardHeight_ = frame->rect().size.height;
  layoutForKeyboard();
}

// Stacks text, tool bar and account panel from the top down so that together they fill the view,
// the panel being as tall as the keyboard. It derives positions from the current bounds and
// keyboardHeight_, so it can be called again at any time after loading.
void VVShareEditViewController::layoutForKeyboard() {
  // No tool bar means viewDidLoad() has not built the views, which the lines below use unchecked.
  if (!toolBarView_) return;
  const ui::Rect bounds = view()->bounds();
  const double width = bounds.size.width;
  const double height = bounds.size.height;
  toolBarView_->setFrame(ui::Rect(0, 0, width, kBarHeight));
  toolBarView_->setCenter(ui::Point{width / 2, height - keyboardHeight_ - kBarHeight / 2});
  toolViewBackgroundImage_->setFrame(ui::Rect(0, 0, width, kBarHeight));
  ui::Rect count = countLabel_->frame();
  count.origin.x = width - 40;
  countLabel_->setFrame(count);
  // A view shorter than keyboard and bar together would give a negative height, so it stops at 0.
  textView_->setFrame(ui::Rect(0, 0, width, std::max(0.0, height - keyboardHeight_ - kBarHeight)));
  // The text wraps left of the attachment while one is shown.
  ui::EdgeInsets inset = textView_->textContainerInset();
  inset.right = shareImageButton_ ? kAttachmentInset : 0;
  textView_->setTextContainerInset(inset);
  // The picture sits at the text's top right, the follow check at its bottom left.
  if (shareImageButton_) shareImageButton_->setFrame(ui::Rect(width - 90, 10, 80, 80));
  deleteImageButton_->setFrame(ui::Rect(width - 90, 10, 80, 80));
  const double followY = textView_->frame().size.height - 34;
  followButton_->setFrame(ui::Rect(10, followY, 30, 30));
  followLabel_->setFrame(ui::Rect(44, followY, 200, 30));
  changeAccountBackgroundView_->setFrame(ui::Rect(0, height - keyboardHeight_, width, keyboardHeight_));
  ui::Rect panel = changeAccountView_->frame();
  // Leaves 15 points above and below: a height of 216 gives a 186 high panel centred at 108.
  panel.size.height = keyboardHeight_ - 30;
  changeAccountView_->setFrame(panel);
  changeAccountView_->setCenter(ui::Point{width / 2, keyboardHeight_ / 2});
  // Both tiles are missing until addUserInfo() has run, which is after the first part of
  // viewDidLoad().
  const auto left = changeAccountBackgroundView_->viewWithTag(kLeftTile);
  const auto right = changeAccountBackgroundView_->viewWithTag(kRightTile);
  if (left && right) {
    const double tileWidth = width / 2;
    const double tileY = left->frame().origin.y;
    // With a width of 320 the tiles are 160 wide and start at 0 and 161. The point between them
    // shows the darker background as a dividing line.
    left->setFrame(ui::Rect((width - tileWidth) / 2 - tileWidth / 2, tileY, tileWidth, kTileHeight));
    right->setFrame(ui::Rect((width + tileWidth) / 2 + 1 - tileWidth / 2, tileY, tileWidth, kTileHeight));
  }
}

// Clears what an earlier call added before building the panel, so calling it again does not pile
// up views. The tiles go in before changeAccountView_, which therefore lies on top of them.
void VVShareEditViewController::addUserInfo() {
  // A copy, because removing a subview changes the view's own list during the loop.
  const auto subviews = changeAccountView_->subviews();
  for (const auto& subview : subviews) subview->removeFromSuperview();
  const double width = changeAccountBackgroundView_->frame().size.width;
  const double half = width / 2;
  for (const auto& [x, tag] : {std::pair{0.0, kLeftTile}, std::pair{half + 1, kRightTile}}) {
    if (const auto old = changeAccountBackgroundView_->viewWithTag(tag)) old->removeFromSuperview();
    auto tile = std::make_shared<ui::View>(ui::Rect(x, 0, half, kTileHeight));
    tile->setBackgroundColor(ui::Color::colorWithWhite(140.0 / 255, 1));
    tile->setTag(tag);
    changeAccountBackgroundView_->addSubview(tile);
  }
  changeAccountBackgroundView_->setBackgroundColor(ui::Color::colorWithWhite(108.0 / 255, 1));

  const ui::Rect avatarFrame(50, 0, kAvatarSize, kAvatarSize);
  auto placeholder = std::make_shared<ui::ImageView>(bundleImage("VOD_User-Avatar-Placeholder"));
  placeholder->setFrame(avatarFrame);
  placeholder->layer()->setCornerRadius(7);
  placeholder->setClipsToBounds(true);
  changeAccountView_->addSubview(placeholder);
  profileImageView_ = std::make_shared<VVSocialImageView>(bundleImage("VOD_User-Avatar-Placeholder"));
  profileImageView_->setFrame(avatarFrame);
  profileImageView_->layer()->setCornerRadius(7);
  profileImageView_->setClipsToBounds(true);
  changeAccountView_->addSubview(profileImageView_);
  snsNameLabel_ = captionLabel(ui::Rect(0, 0, 80, 30), "");
  // The avatar's middle is (78.5, 28.5), so the name is centred at (78.5, 68.5).
  snsNameLabel_->setCenter(ui::Point{avatarFrame.midX(), avatarFrame.midY() + 40});
  changeAccountView_->addSubview(snsNameLabel_);
  // Shows what is already known about the account; the request at the end fills in the rest later.
  showAccount();

  auto accountButton = ui::Button::buttonWithType(ui::ButtonType::Custom);
  accountButton->setFrame(ui::Rect(avatarFrame.origin.x + 160, avatarFrame.origin.y, kAvatarSize, kAvatarSize));
  accountButton->setImage(bundleImage("VOD_share_change_to_account"), ui::ControlStateNormal);
  std::weak_ptr<VVShareEditViewController> weak = self();
  accountButton->addAction(
      [weak](ui::Control&, const ui::Event*) {
        if (const auto screen = weak.lock()) screen->oauthToSns();
      },
      ui::ControlEventTouchUpInside);
  changeAccountView_->addSubview(accountButton);
  auto caption = captionLabel(ui::Rect(0, 0, 60, 30), text("shareEdit_change_account", "切换账号"));
  caption->setCenter(ui::Point{accountButton->frame().midX(), accountButton->frame().midY() + 40});
  changeAccountView_->addSubview(caption);

  changeAccountView_->setCenter(ui::Point{width / 2, changeAccountBackgroundView_->frame().size.height / 2});
  changeAccountBackgroundView_->addSubview(changeAccountView_);

  const auto accounts = VVSocialAccountManager::socialAccountDictionary();
  const auto it = accounts.find(platformName());
  // The account is requested only when no name is known, whether the entry, its account or the
  // name is missing or the name is empty. The answer is not read here: showAccount() looks in the
  // dictionary again.
  const bool named = it != accounts.end() && it->second && it->second->userName() && !it->second->userName()->empty();
  if (!named && service_) {
    service_->socialDataService()->requestSocialAccountWithCompletionInternal([weak](const VVSocialResponseEntityPtr&) {
      if (const auto screen = weak.lock()) screen->showAccount();
    });
  }
}

// Reads the account dictionary and nothing else, so a request that updates it has to finish before
// this is called. Without an account the name is cleared.
void VVShareEditViewController::showAccount() {
  const auto accounts = VVSocialAccountManager::socialAccountDictionary();
  const auto it = accounts.find(platformName());
  const auto account = it != accounts.end() ? it->second : nullptr;
  if (snsNameLabel_) snsNameLabel_->setText(account ? account->userName().value_or("") : "");
  if (profileImageView_ && account && account->iconURL())
    profileImageView_->setImageURL(ns::URL::URLWithString(*account->iconURL()));
}

// The panel lies behind the keyboard, so giving up focus reveals it and taking focus covers it
// again.
void VVShareEditViewController::changeAccount() {
  if (textView_->isFirstResponder())
    textView_->resignFirstResponder();
  else
    textView_->becomeFirstResponder();
}

void VVShareEditViewController::oauthToSns() {
  if (!service_) return;
  service_->setNextViewController(VVSocialViewControllerTypeNone);
  // The delegate is saved because the login may run with a different one on the service; the
  // completion puts the saved one back.
  if (const auto delegate = service_->socialUIDelegate()) socialUIDelegate_ = delegate;
  const auto platform = VVSocialSnsPlatformManager::getSocialPlatformWithName(platformName());
  if (!platform || !platform->loginClickHandler()) return;
  std::weak_ptr<VVShareEditViewController> weak = self();
  // The completion runs its steps whatever the response says. It checks the screen again at each
  // stage, since the user may have left during the login or during the account request that
  // follows.
  platform->loginClickHandler()(self(), service_, false, [weak](const VVSocialResponseEntityPtr&) {
    const auto screen = weak.lock();
    if (!screen || !screen->service_) return;
    screen->service_->setSocialUIDelegate(screen->socialUIDelegate());
    screen->service_->socialDataService()->requestSocialAccountWithCompletionInternal(
        [weak](const VVSocialResponseEntityPtr&) {
          const auto again = weak.lock();
          if (!again) return;
          // Read now and not captured earlier, so it is the platform current when the account
          // arrives.
          const std::string name = again->platformName();
          // Friends of the previous account are no use to this one.
          if (const auto users = VODUserManager::shareInstance()) users->forgetFriends(name);
          again->showAccount();
        });
  });
}

void VVShareEditViewController::updateCountLabel() {
  const std::string name = platformName();
  // A placeholder or a video or music icon counts as a picture too, since only the presence of an
  // image is tested.
  const bool picture = hasAttachment() && shareImageButton_->image() != nullptr;
  countLabel_->setText(VVShareEditCounter::counterText(textView_->text(), name, picture));
}

bool VVShareEditViewController::checkAndAlert() {
  // The verdict depends on the label's text, so updateCountLabel() must have run since the last
  // change to the text.
  switch (VVShareEditCounter::checkAndAlert(textView_->text(), hasAttachment(), countLabel_->text())) {
    case VVShareEditCounter::SendCheck::Pass:
      return true;
    case VVShareEditCounter::SendCheck::TooLong:
      showAlert("shareEdit_error_too_long", "分享内容超过长度限制");
      return false;
    case VVShareEditCounter::SendCheck::Empty:
      showAlert("shareEdit_error_not_empty", "分享内容为空");
      return false;
  }
  return false;
}

void VVShareEditViewController::showAlert(const std::string& key, const std::string& fallback) {
  // The alert gets no delegate, so dismissing it does not reach alertViewClickedButtonAtIndex(),
  // which would close the service for an untagged alert. The user stays on the screen and can
  // correct the text.
  alert_ = std::make_shared<ui::AlertView>(std::string(), text(key, fallback), std::weak_ptr<ui::AlertViewDelegate>(),
                                           text("button_ok", "好"), std::vector<std::string>());
  alert_->show();
}

void VVShareEditViewController::pressSend() {
  if (!checkAndAlert()) return;
  // In synchronous mode the screen stays open while the share runs, so the title makes way for a
  // progress bar.
  if (VVSocialScreenSettings::shouldShareSynchronous()) {
    timerDuration_ = 0;
    progressView_->setProgress(0);
    navigationItem().setTitleView(progressView_);
    // Ends a run left from an earlier tap, or two timers would advance the same bar.
    if (progressTimer_) progressTimer_->invalidate();
    std::weak_ptr<VVShareEditViewController> weak = self();
    progressTimer_ = ns::Timer::scheduledTimer(kProgressInterval, true, [weak](ns::Timer& timer) {
      if (const auto screen = weak.lock())
        screen->updateProgress(timer);
      else
        timer.invalidate();
    });
  }
  postSnsContent();
}

// The bar follows the clock and knows nothing of the transfer. It climbs to about 0.88 after 2.9 s
// and then rests at 0.99 rather than full, because the answer may still be outstanding.
void VVShareEditViewController::updateProgress(ns::Timer& timer) {
  timerDuration_ += timer.timeInterval();
  // Sums of tenths fall a hair short of 3.0; the progress ends on the 30th step.
  if (timerDuration_ < kProgressSeconds - kProgressInterval / 2) {
    progressView_->setProgress(timerDuration_ / 3.3);
    return;
  }
  timer.invalidate();
  stopProgress();
  if (VVSocialScreenSettings::shouldShareSynchronous()) progressView_->setProgress(0.99);
}

// Can be called when no timer is running; both the last step and finishPost() use it.
void VVShareEditViewController::stopProgress() {
  if (progressTimer_) progressTimer_->invalidate();
  progressTimer_.reset();
}

// A share delegate takes over completely: with one set, nothing is posted, followed or closed
// here. Otherwise the parameters are gathered, the follow request goes out, and the screen closes
// before the post unless sharing is synchronous.
void VVShareEditViewController::postSnsContent() {
  const std::string name = platformName();
  // Text and image are read up front, before close() can take the screen down.
  const std::string content = textView_->text();
  const ui::ImagePtr shown = shareImageButton_ ? shareImageButton_->image() : nullptr;
  if (const auto delegate = shareDelegate()) {
    delegate->clickShareButton(
        content, mediaContext_.isNull() && shown ? ns::Value(std::const_pointer_cast<ui::Image>(shown)) : mediaContext_,
        *this);
    return;
  }
  if (!service_) return;

  VVSocialShareParameters share;
  // The share carries a URL resource or a picture, not both. The picture comes from the bar entity
  // and not from the thumbnail view.
  if (hasAttachment()) {
    if (urlResourceMode()) {
      share.urlResource = urlResource_;
    } else if (shown) {
      const auto manager = VODDataManager::currentDataManager();
      if (manager && manager->barEntity()) share.image = manager->barEntity()->shareImage(name);
    }
  }
  // A hidden button means the offer was not made, so its tag is not enough. The callback holds
  // just the platform name and can run after the screen is gone; the key it stores stops the offer
  // the next time a screen loads.
  if (followButton_ && !followButton_->isHidden() && followButton_->tag() == kFollowOn) {
    const auto& uids = VVSocialScreenSettings::followSnsUids();
    const std::string* uid = uids ? (*uids)[name].getString() : nullptr;
    if (uid) {
      service_->socialDataService()->requestAddFollowInternal(name, {*uid}, [name](const VVSocialResponseEntityPtr&) {
        ns::UserDefaults::standardUserDefaults()->setObject(ns::Value(true), editFollowDefaultKey(name));
      });
    }
  }
  // Keep the service: closing may release this screen.
  const auto service = service_;
  if (!VVSocialScreenSettings::shouldShareSynchronous()) service->close();

  // An empty text, possible when there is an attachment, leaves the content unset.
  if (!content.empty()) share.content = content;
  share.sourceOpType = "9";
  // The share's outcome is reported even after the screen has closed.
  share.completion = [screen = self()](const VVSocialResponseEntityPtr& response) { screen->finishPost(response); };
  service->socialDataService()->postSNSWithTypesInternal({name}, share);
}

void VVShareEditViewController::finishPost(const VVSocialResponseEntityPtr& response) {
  if (!response) return;
  const std::string name = platformName();
  if (VVSocialScreenSettings::shouldShareSynchronous()) stopProgress();
  // Marked before the delegate sees it, so the delegate can tell which screen the response belongs
  // to.
  response->setViewControllerType(VVSocialViewControllerTypeShareEdit);
  if (const auto delegate = service_ ? service_->socialUIDelegate() : nullptr)
    delegate->didFinishGetVVSocialDataInViewController(response);

  if (response->responseCode() == VVSocialResponseCodeSuccess) {
    if (service_) {
      // The social data is fetched again before the toast and the "UpdateSocialBar" notice, so
      // listeners are told after the refresh has answered. The callback captures nothing and does
      // not need the screen.
      service_->socialDataService()->requestSocialDataWithCompletionInternal([](const VVSocialResponseEntityPtr&) {
        VVSocialToast::makeText(text("shareEdit_post_finish", "发送成功"))->show();
        ns::NotificationCenter::defaultCenter().post("UpdateSocialBar");
      });
    }
    return;
  }
  // A failure is reported per platform. With an entry for this one, its "st" code picks the
  // message; a failure without an entry gets the network message at the end.
  const ns::Value& entry = response->data()[name];
  if (response->responseCode() == VVSocialResponseCodeFailed && !name.empty() && !entry.isNull()) {
    const auto st = integerOf(entry["st"]);
    std::string message;
    // A missing or unreadable code becomes -1 and gets the general failure message.
    switch (st.value_or(-1)) {
      case 5027: {
        message = text("shareEdit_error_auth_expired", "授权过期");
        if (const auto users = VODUserManager::shareInstance()) {
          // Works on a copy, so the dictionary has to be set again for the removal to take effect.
          auto accounts = users->snsAccountDictionary();
          accounts.erase(name);
          users->setSnsAccountDictionary(accounts);
        }
        break;
      }
      case 5007:
        message = text("shareEdit_error_empty_content", "分享内容为空，分享失败");
        break;
      case 5016:
        message = text("shareEdit_error_text_repeated", "文字内容重复");
        break;
      case 505:
        message = text("shareEdit_error_user_baned", "对不起，因为违反了用户协议您已被禁言");
        break;
      case 99999:
        message = text("shareEdit_error_no_auth", "没有授权");
        break;
      default:
        message = text("shareEdit_error_fail", "分享失败");
        break;
    }
    VVSocialToast::makeText(message)->show();
    return;
  }
  VVSocialToast::makeText(text("shareEdit_error_network_fail_message", "网络不给力"))->show();
}

// The tag is the state that postSnsContent() reads, and the image merely shows it, so the two must
// change together.
void VVShareEditViewController::addFollow() {
  const bool on = followButton_->tag() != kFollowOn;
  followButton_->setTag(on ? kFollowOn : kFollowOff);
  followButton_->setImage(bundleImage(on ? "VOD_follow_on" : "VOD_follow_off"), ui::ControlStateNormal);
}

void VVShareEditViewController::showFriendList() {
  if (!service_) return;
  const auto picker = service_->getSocialViewController(VVSocialViewControllerTypeFriendList);
  // Another kind of screen may be registered for the picker. It is still shown, but does not get
  // this screen as its delegate.
  if (const auto friends = std::dynamic_pointer_cast<VVSocialFriendViewController>(picker))
    friends->setVodDelegate(self());
  const auto navigation = navigationController();
  if (picker && navigation) navigation->pushViewController(picker, true);
}

void VVShareEditViewController::itemClicked(const std::string& item) {
  // The blanks keep the mention apart from its neighbours: "Hello" and "@abc" become "Hello @abc
  // ". They also stop it from joining an address, as textCount() splits at blanks.
  textView_->setText(textView_->text() + " " + item + " ");
  updateCountLabel();
}

void VVShareEditViewController::selectImage() {
  textView_->resignFirstResponder();
  showDeleteSheet("shareEdit_delete_picture", "删除图片", kPictureSheet);
}

void VVShareEditViewController::selectUrlResource() {
  // Without a resource there is nothing to remove, and its type is needed for both wording and
  // tag.
  if (!urlResource_) return;
  const std::int32_t type = urlResource_->resourceType();
  if (type == VVSocialUrlResourceTypeVideo)
    showDeleteSheet("shareEdit_delete_video", "删除视频", kUrlResourceSheet + type);
  else if (type == VVSocialUrlResourceTypeMusic)
    showDeleteSheet("shareEdit_delete_music", "删除音乐", kUrlResourceSheet + type);
  else
    showDeleteSheet("shareEdit_delete_picture", "删除图片", kUrlResourceSheet + type);
}

// The delete button is passed as the destructive one, which comes first, so the handler looks for
// index 0.
void VVShareEditViewController::showDeleteSheet(const std::string& key, const std::string& fallback, long tag) {
  deleteSheet_ = std::make_shared<ui::ActionSheet>(
      std::string(), std::dynamic_pointer_cast<ui::ActionSheetDelegate>(shared_from_this()),
      text("button_cancel", "取消"), text(key, fallback), std::vector<std::string>());
  deleteSheet_->setTag(tag);
  deleteSheet_->showInView(view());
}

void VVShareEditViewController::actionSheetClickedButtonAtIndex(ui::ActionSheet& sheet, long index) {
  // Dropping the pointer makes hasAttachment() false, so neither the resource nor the picture goes
  // into the posted share, and it lets the text use the full width again. Hiding the button stops
  // further taps on the empty spot.
  if (index == 0 && (sheet.tag() == kPictureSheet || sheet.tag() >= kUrlResourceSheet) && shareImageButton_) {
    if (sheet.tag() >= kUrlResourceSheet) shareImageButton_->setImage(nullptr);
    shareImageButton_->removeFromSuperview();
    shareImageButton_.reset();
    deleteImageButton_->setHidden(true);
    layoutForKeyboard();
  }
  // Twitter is the one platform whose count depends on a picture. After a cancel this just gives
  // the same number.
  if (platformName() == "twitter") updateCountLabel();
}

// Tag 5027 leads to the authorisation screen when button 1 is tapped and otherwise does nothing.
// Tag 5016 leaves the screen open so the text can be changed, and other tags close the service.
void VVShareEditViewController::alertViewClickedButtonAtIndex(ui::AlertView& alert, long index) {
  VVSocialUtils::outLog("alertView tag is %d", static_cast<std::int64_t>(alert.tag()));
  if (alert.tag() == 5027) {
    if (index != 1 || !service_) return;
    const auto navigation = navigationController();
    if (const auto screen = service_->getSocialViewController(VVSocialViewControllerTypeOauth, platformName());
        screen && navigation)
      navigation->pushViewController(screen, true);
    return;
  }
  if (alert.tag() == 5016) return;
  if (service_) service_->close();
}
