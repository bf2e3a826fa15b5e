/*
 * Opens and closes the SDK's screens for one share and reports the outcome to the UI delegate. An
 * opening method asks VVSocialScreens for a screen, usually wraps it in a navigation controller,
 * and records its kind in currentViewControllerType_ and on stack_. A request for the edit screen
 * can turn into an authorisation screen on the way. The closing methods send any response first,
 * then dismiss the screen, report its kind and pop the stack. Services must be owned by a
 * shared_ptr, because these paths call shared_from_this().
 */
#include "share/core/VVSocialControllerService.h"

#include <exception>
#include <utility>

#include "common/VVSocialUtils.h"
#include "dispatch/MainThreadChecker.h"
#include "share/core/VODBarEntity.h"
#include "share/core/VODDataManager.h"
#include "share/core/VVSocialAccountManager.h"
#include "share/core/VVSocialConfigInternal.h"
#include "share/core/VVSocialDataService.h"
#include "share/core/VVSocialNavigationController.h"
#include "share/core/VVSocialOpAnalytics.h"
#include "share/core/VVSocialScreens.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/core/VVSocialSnsPlatformNames.h"
#include "ui/Application.h"
#include "ui/Device.h"
#include "ui/Window.h"

namespace {

constexpr long kIconSheetTag = 1013;

// Accepts 10 to 18 and 20. Type 19 is refused, and so is 0, the type used when no platform name is
// given.
bool hasEditScreen(std::int32_t shareToType) { return shareToType == 20 || (shareToType >= 10 && shareToType <= 18); }

// Screens that hold their controller service: the e-mail and message edit screens, which
// are answered unwrapped. Entries whose screen has gone are dropped whenever the table is
// used.
using Tie = std::pair<std::weak_ptr<ui::ViewController>, std::shared_ptr<VVSocialControllerService>>;
std::vector<Tie>& ties() {
  static auto* table = new std::vector<Tie>();
  return *table;
}

// Erasing an entry releases its hold on the service. The sweep runs when a service is created or a
// tie is added, so a tied service can outlive its screen until the next such call.
void dropDeadTies() {
  std::erase_if(ties(), [](const Tie& tie) { return tie.first.expired(); });
}

std::string nameOr(const std::optional<std::string>& name) { return name.value_or(std::string()); }

}  // namespace

std::shared_ptr<VVSocialControllerService> VVSocialControllerService::create() {
  return create(VVSocialData::defaultData());
}

std::shared_ptr<VVSocialControllerService> VVSocialControllerService::create(const VVSocialDataPtr& data) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  dropDeadTies();
  return std::make_shared<VVSocialControllerService>(data);
}

std::shared_ptr<VVSocialControllerService> VVSocialControllerService::defaultControllerService() {
  // One service shared by its callers for the life of the process, so its stack and current
  // platform carry over from one use to the next.
  static auto* service = new std::shared_ptr<VVSocialControllerService>(create());
  return *service;
}

VVSocialControllerService::VVSocialControllerService(const VVSocialDataPtr& data)
    : socialDataService_(std::make_shared<VVSocialDataService>(data ? data : VVSocialData::defaultData())),
      defaultColor_(VVSocialConfigInternal::shareInstance().defaultColor()) {}

VVSocialDataPtr VVSocialControllerService::socialData() const { return socialDataService_->socialData(); }

void VVSocialControllerService::setShareText(const Text& text, const ns::Value& image,
                                             const std::shared_ptr<VVSocialUIDelegate>& delegate) {
  const auto data = socialData();
  data->setShareText(text);
  data->setShareImage(image);
  setSocialUIDelegate(delegate);
}

// --- Screens ---

std::int32_t VVSocialControllerService::transformViewControllerType(std::int32_t kind, std::int32_t shareToType) {
  // Types outside 1 to 16 and 20 keep the requested kind and leave currentSnsPlatformName_ alone.
  // So 17 and 18, which pass hasEditScreen(), go to the edit screen without a login check, and a
  // list opened without a platform (type 0) is unaffected.
  if (shareToType != 20 && (shareToType < 1 || shareToType > 16)) return kind;
  currentSnsPlatformName_ = VVSocialSnsPlatformManager::getSnsPlatformString(shareToType);
  if (kind == VVSocialViewControllerTypeShareEdit &&
      !VVSocialAccountManager::isOauthAndTokenNotExpired(nameOr(currentSnsPlatformName_))) {
    // Remembers that the edit screen was wanted while the authorisation screen is made instead.
    // For example, type 10 without a valid token turns a share edit request into an authorisation
    // one. currentViewControllerType_ is not changed here.
    nextViewController_ = VVSocialViewControllerTypeShareEdit;
    return VVSocialViewControllerTypeOauth;
  }
  return kind;
}

ui::ViewControllerPtr VVSocialControllerService::getSocialViewController(std::int32_t kind) {
  return getSocialViewController(kind, std::nullopt);
}

ui::ViewControllerPtr VVSocialControllerService::getSocialViewController(std::int32_t kind, const Text& platformName) {
  const std::int32_t shareToType =
      platformName ? VVSocialSnsPlatformManagerInternal::getSnsPlatformType(*platformName) : 0;
  if (kind == VVSocialViewControllerTypeShareEdit) {
    // Recorded before the platform is checked. It holds the requested kind, which can differ from
    // the kind shown when authorisation has to come first.
    currentViewControllerType_ = VVSocialViewControllerTypeShareEdit;
    if (!hasEditScreen(shareToType)) return nullptr;
  }
  const std::int32_t shown = transformViewControllerType(kind, shareToType);
  // A failure to build the screen becomes a null result, so callers test for null and need no
  // handler of their own.
  try {
    return VVSocialScreens::sharedInstance()->createSocialViewController(shown, platformName, shared_from_this());
  } catch (const std::exception&) {
    VVSocialUtils::outLog("get SocialViewController fail!");
    return nullptr;
  }
}

std::shared_ptr<ui::NavigationController> VVSocialControllerService::makeNavigationControllerWithContorller(
    const ui::ViewControllerPtr& screen) {
  // Passes a failed screen on as null, which wrapped() in turn returns to its caller.
  if (!screen) return nullptr;
  auto navigation = std::make_shared<VVSocialNavigationController>(screen);
  navigation->view()->setBackgroundColor(defaultColor_);
  VVSocialScreens::sharedInstance()->customNavBar(navigation->navigationBar());
  // The form sheet and its transition are set for tablets only; on other devices the controller
  // keeps its default presentation.
  if (ui::Device::currentDevice()->userInterfaceIdiom() == ui::UserInterfaceIdiom::Pad) {
    navigation->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
    navigation->setModalTransitionStyle(ui::ModalTransitionStyle::CoverVertical);
  }
  return navigation;
}

ui::ViewControllerPtr VVSocialControllerService::wrapped(std::int32_t kind, const ui::ViewControllerPtr& screen) {
  currentViewControllerType_ = kind;
  // Paired with the pop in closeInternal(), which brings back the kind below. A screen opened
  // through here must therefore be closed through one of the close methods for the stack to stay
  // in step.
  stack_.push_back(kind);
  const auto navigation = makeNavigationControllerWithContorller(screen);
  if (!navigation) return nullptr;
  currentNavigationController_ = navigation;
  currentViewController_ = screen;
  return navigation;
}

ui::ViewControllerPtr VVSocialControllerService::getSocialShareListController() {
  auto screen = getSocialShareListControllerInternal();
  // Only this public form counts the operation; the Internal form opens the same screen uncounted.
  VVSocialOpAnalytics::postSocialAnalytics("5");
  return screen;
}

ui::ViewControllerPtr VVSocialControllerService::getSocialShareListControllerInternal() {
  const auto screen = getSocialViewController(VVSocialViewControllerTypeShareList);
  // The cast gives null both for a failed screen and for one of another class. The platform order
  // is then not set, and wrapped() deals with the null.
  if (const auto list = std::dynamic_pointer_cast<VVSocialShareListScreen>(screen))
    list->setAllSnsArray(VVSocialConfigInternal::shareInstance().snsPlatformNames());
  return wrapped(VVSocialViewControllerTypeShareList, screen);
}

ui::ViewControllerPtr VVSocialControllerService::getSocialAccountControllerInternal() {
  return wrapped(VVSocialViewControllerTypeAccount, getSocialViewController(VVSocialViewControllerTypeAccount));
}

ui::ViewControllerPtr VVSocialControllerService::getSocialShareEditController(const std::string& platformName) {
  return getSocialShareEditControllerInternal(platformName, std::nullopt);
}

// Does its own bookkeeping instead of calling wrapped(), because e-mail and message screens must
// come back without a navigation controller. The kind is pushed once here;
// getSocialViewController() sets the type but does not touch the stack.
ui::ViewControllerPtr VVSocialControllerService::getSocialShareEditControllerInternal(const std::string& platformName,
                                                                                      const Text& sourceOpType) {
  VVSocialOpAnalytics::postSocialAnalyticsFromSourceOpType("9", sourceOpType, platformName);
  currentViewControllerType_ = VVSocialViewControllerTypeShareEdit;
  stack_.push_back(VVSocialViewControllerTypeShareEdit);
  const auto screen = getSocialViewController(VVSocialViewControllerTypeShareEdit, platformName);
  if (!screen) return nullptr;
  if (platformName == VVShareToEmail || platformName == VVShareToSms) {
    // This path does not set currentNavigationController_. With none set, closeInternal() takes
    // its last branch and dismisses through the key window's root controller.
    tieLifetimeTo(screen);
    currentViewController_ = screen;
    return screen;
  }
  const auto navigation = makeNavigationControllerWithContorller(screen);
  currentNavigationController_ = navigation;
  currentViewController_ = screen;
  return navigation;
}

ui::ViewControllerPtr VVSocialControllerService::getSocialOauthController(const std::string& platformName) {
  return getSocialOauthControllerInternal(platformName, std::nullopt);
}

ui::ViewControllerPtr VVSocialControllerService::getSocialOauthControllerInternal(const std::string& platformName,
                                                                                  const Text& sourceOpType) {
  VVSocialOpAnalytics::postSocialAnalyticsFromSourceOpType("7", sourceOpType, platformName);
  // An authorisation request keeps its kind in transformViewControllerType(), but for types 1 to
  // 16 and 20 it still records the platform name. closeWithCancelResponse() later needs that name
  // to tell whether the login succeeded.
  return wrapped(VVSocialViewControllerTypeOauth,
                 getSocialViewController(VVSocialViewControllerTypeOauth, platformName));
}

// Returns true once the share has been handed over, not once it has succeeded; the result reaches
// the delegate later. False means nothing was done and the caller should run the platform's click
// handler.
bool VVSocialControllerService::shareDirectlyIfAsked(const std::string& name, const ui::ViewControllerPtr& controller) {
  const auto delegate = socialUIDelegate();
  if (!delegate || !delegate->isDirectShareInIconActionSheet()) return false;
  const auto data = socialData();
  const auto bar = VODDataManager::currentDataManager()->barEntity();
  VVSocialShareParameters share;
  share.snsType = name;
  // Content set for this platform wins, and the service's own data fills the gaps. Text and image
  // fall back separately, so a platform with its own text but no image is shared with that text
  // and the general image.
  share.content = bar->shareText(name);
  if (!share.content) share.content = data->shareText();
  share.image = bar->shareImage(name);
  if (share.image.isNull()) share.image = data->shareImage();
  share.controller = controller;
  auto resource = bar->urlResource(name);
  // Resource type 0 counts as no resource at both levels. If the platform's resource has type 0
  // and the data's has type 2, the data's is sent; if both are 0, share.urlResource is left
  // untouched.
  if (!resource || resource->resourceType() == 0) resource = data->urlResource();
  if (resource && resource->resourceType() != 0) share.urlResource = resource;
  // Held weakly so that a pending request does not keep the delegate alive. If the delegate has
  // gone by the time the answer arrives, the answer is dropped.
  std::weak_ptr<VVSocialUIDelegate> weakDelegate = delegate;
  share.completion = [weakDelegate](const VVSocialResponseEntityPtr& response) {
    if (const auto d = weakDelegate.lock()) d->didFinishGetVVSocialDataInViewController(response);
  };
  // Posted through the default data service, not this object's socialDataService_, so the answer
  // returns through the completion above.
  VVSocialDataService::defaultDataService()->postSnsWithDictionary(std::move(share));
  return true;
}

std::shared_ptr<VVSocialIconSheet> VVSocialControllerService::getSocialIconActionSheetInController(
    const ui::ViewControllerPtr& controller) {
  auto sheet = getSocialIconActionSheetInControllerInternal(controller);
  VVSocialOpAnalytics::postSocialAnalytics("6");
  return sheet;
}

std::shared_ptr<VVSocialIconSheet> VVSocialControllerService::getSocialIconActionSheetInControllerInternal(
    const ui::ViewControllerPtr& controller) {
  currentViewController_ = controller;
  // Held weakly so that the sheet's button closure does not keep the presenting controller alive.
  // Once that controller has gone, the calls below receive null in its place.
  std::weak_ptr<ui::ViewController> presenting = controller;
  // The sheet's button closure holds this service, as long as the sheet lives.
  auto handler = [self = shared_from_this(), presenting](const std::string& name) {
    if (self->shareDirectlyIfAsked(name, presenting.lock())) return;
    // A name that is not registered, or whose platform has no click handler, makes the tap do
    // nothing.
    if (const auto platform = VVSocialSnsPlatformManager::sharedInstance().registeredPlatform(name);
        platform && platform->snsClickHandler())
      platform->snsClickHandler()(presenting.lock(), self, true);
  };
  auto& registry = VVSocialSnsPlatformManager::sharedInstance();
  auto sheet = VVSocialScreens::sharedInstance()->makeIconActionSheet(registry.allSnsValuesArray(), std::move(handler));
  if (!sheet) return nullptr;
  sheet->view()->setTag(kIconSheetTag);
  sheet->setPresentingViewController(controller);
  sheet->setSocialControllerService(shared_from_this());
  std::weak_ptr<VVSocialControllerService> weakSelf = weak_from_this();
  // The sheet was never pushed on stack_, so its dismissal reports its own kind directly and does
  // not go through closeInternal(), which would pop another screen's entry.
  sheet->setDismissCompletion([weakSelf] {
    const auto self = weakSelf.lock();
    if (!self) return;
    if (const auto delegate = self->socialUIDelegate())
      delegate->didCloseUIViewController(VVSocialViewControllerTypeIconActionSheet);
  });
  return sheet;
}

void VVSocialControllerService::tieLifetimeTo(const ui::ViewControllerPtr& screen) {
  dropDeadTies();
  // The table keeps the screen weakly and the service strongly, so the entry cannot prolong the
  // screen's life. A null screen counts as expired and goes at the next sweep.
  ties().emplace_back(screen, shared_from_this());
}

// --- Closing ---

void VVSocialControllerService::addCloseButton(const ui::ViewControllerPtr& screen) {
  if (!screen) return;
  auto button = ui::Button::buttonWithType(ui::ButtonType::Custom);
  const std::string title = VVSocialUtils::localizedString("button_close", "关闭");
  button->setTitle(title, ui::ControlStateNormal);
  VVSocialScreens::sharedInstance()->customNavButton(button, title);
  // Runs after the standard button styling so that the theme has the last word. An empty closure
  // is skipped. A closure supplied by the application must accept null for everything except the
  // close button here.
  if (const auto& config = VVSocialConfigInternal::shareInstance().navigationbarConfig())
    config(nullptr, button, nullptr, nullptr, nullptr, nullptr);
  // A strong capture would let the button keep the service alive for as long as the screen exists.
  // With a weak one, a tap after the service has gone does nothing.
  std::weak_ptr<VVSocialControllerService> weakSelf = weak_from_this();
  button->addAction(
      [weakSelf](ui::Control&, const ui::Event*) {
        if (const auto self = weakSelf.lock()) self->closeWithCancelResponse();
      },
      ui::ControlEventTouchUpInside);
  screen->navigationItem().setLeftBarButtonItem(std::make_shared<ui::BarButtonItem>(button));
}

void VVSocialControllerService::closeWithCancelResponse() {
  // Keeps this service alive through the close even when the screen held the last reference.
  const auto self = shared_from_this();
  try {
    const auto delegate = socialUIDelegate();
    VVSocialUtils::outLog("closeWithCancelResponse delegate is %@",
                          delegate ? ns::format("%p", static_cast<const void*>(delegate.get())) : "(null)");
    // Leaving the edit screen counts as a cancel, whereas leaving the authorisation screen counts
    // only if the platform is still not authorised. Closing a list or account screen sends no
    // cancel response, just the later close report.
    const bool cancelled = currentViewControllerType_ == VVSocialViewControllerTypeShareEdit ||
                           (currentViewControllerType_ == VVSocialViewControllerTypeOauth &&
                            !VVSocialAccountManager::isOauthWithPlatform(nameOr(currentSnsPlatformName_)));
    if (cancelled && delegate) {
      auto response = std::make_shared<VVSocialResponseEntity>();
      response->setResponseCode(VVSocialResponseCodeCancel);
      response->setMessage("user cancel the operation");
      response->setViewControllerType(currentViewControllerType_);
      response->setData(currentSnsPlatformName_ ? ns::Value::dictionary({{*currentSnsPlatformName_, ""}})
                                                : ns::Value::dictionary());
      // Sent before closeInternal(), so the delegate hears of the cancel before it hears that the
      // screen closed, and the response still carries the kind being left.
      delegate->didFinishGetVVSocialDataInViewController(response);
    }
    closeInternal();
  } catch (const std::exception&) {
    VVSocialUtils::outLog("close exception");
  }
}

void VVSocialControllerService::closeWithResponse(const VVSocialResponseEntityPtr& response) {
  // No response is treated as the user cancelling, with the same rules on whether the delegate is
  // told.
  if (!response) {
    closeWithCancelResponse();
    return;
  }
  const auto self = shared_from_this();
  try {
    // The result goes out before the dismissal starts, in the same order as for a cancel.
    if (const auto delegate = socialUIDelegate()) delegate->didFinishGetVVSocialDataInViewController(response);
    closeInternal();
  } catch (const std::exception&) {
    VVSocialUtils::outLog("close exception");
  }
}

void VVSocialControllerService::close() {
  try {
    closeInternal();
  } catch (const std::exception&) {
    VVSocialUtils::outLog("close exception");
  }
}

void VVSocialControllerService::closeInternal() {
  const auto self = shared_from_this();
  // Detached before the queue is cancelled, so that anything the cancel sets off finds no delegate
  // on the data service.
  socialDataService_->setVVSocialDelegate(nullptr);
  // Queued requests are cancelled for every kind except share edit. A share sent from the edit
  // screen thus carries on after the screen closes, unless shouldShareSynchronous() is true; it is
  // false by default.
  if (currentViewControllerType_ != VVSocialViewControllerTypeShareEdit ||
      VVSocialConfigInternal::shareInstance().shouldShareSynchronous())
    socialDataService_->cancelAllRequestInQueueInternal();

  // The kind being closed, reported once the screen has gone.
  const std::int32_t closing = currentViewControllerType_;
  // Three ways to dismiss: a presented navigation controller, one embedded as a child, and,
  // failing both, whatever the key window's root controller presents.
  try {
    const auto navigation = currentNavigationController();
    if (navigation && navigation->presentingViewController()) {
      // The closure holds the service until the animation ends. It also carries the kind by value,
      // because the pop below has usually changed currentViewControllerType_ by then and reading
      // the member would report the screen underneath.
      navigation->dismissViewControllerAnimated(true, [self, closing] { self->finishDismissal(closing); });
    } else if (navigation && navigation->parentViewController()) {
      navigation->dismissViewControllerAnimated(true);
      // This dismissal is started without a completion, so the close is reported at once and not
      // after the animation.
      finishDismissal(closing);
    } else {
      const auto window = ui::Application::sharedApplication()->keyWindow();
      if (const auto root = window ? window->rootViewController() : nullptr) {
        root->dismissViewControllerAnimated(true);
        finishDismissal(closing);
      }
    }
  } catch (const std::exception&) {
    VVSocialUtils::outLog("close Internal error!");
  }

  // Reached even if the dismissal threw, since the inner catch ends there. With list and edit on
  // the stack, closing removes edit and the current kind becomes list again. When the last entry
  // goes, the current kind keeps its value.
  if (!stack_.empty()) stack_.pop_back();
  if (!stack_.empty()) currentViewControllerType_ = stack_.back();
}

// Reports the current kind without dismissing anything or popping stack_.
void VVSocialControllerService::didFinishedDismissViewController() { finishDismissal(currentViewControllerType_); }

void VVSocialControllerService::finishDismissal(std::int32_t kind) {
  // The delegate is called before the references are cleared, so both are still set during its
  // callback. Without a delegate they are cleared all the same.
  if (const auto delegate = socialUIDelegate()) delegate->didCloseUIViewController(kind);
  currentNavigationController_.reset();
  currentViewController_.reset();
}
