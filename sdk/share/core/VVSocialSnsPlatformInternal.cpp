/*
 * Carries a click on a platform to the share edit screen, to a login, or to the hub's handler for
 * the platform. A click that needs a login passes a continuation, which goes straight to the login
 * delegate or waits in loginCompletion_ while the web page runs. During a login this object takes
 * the place of the service's UI delegate and keeps the previous one in socialUIDelegate_;
 * showEditScreen puts that one back. The web page can end with a result, which runs the stored
 * completion after a delay, or with a close request, which for a click pushes the edit screen
 * itself and drops the completion.
 */
#include "share/core/VVSocialSnsPlatformInternal.h"

#include <exception>

#include "common/VVSocialUtils.h"
#include "dispatch/Queue.h"
#include "share/core/VVSocialAccountManager.h"
#include "share/core/VVSocialOpAnalytics.h"
#include "share/core/VVSocialSnsHandler.h"
#include "share/core/VVSocialSnsPlatform.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/core/VVSocialSnsPlatformNames.h"
#include "ui/NavigationController.h"

namespace {

// The number the registry's catalog gives palspace; compared only to log a setup hint.
constexpr std::int32_t kPalSpaceShareToType = 10;
constexpr double kLoginCompletionDelay = 0.5;

}  // namespace

VVSocialSnsPlatformInternal::VVSocialSnsPlatformInternal(const std::shared_ptr<VVSocialSnsPlatform>& platform)
    : platformName_(platform ? platform->platformName() : std::string()), snsPlatform_(platform) {}

// Asks the registry by name instead of the weakly held descriptor, so it still answers when that
// descriptor is gone and another is registered under the name.
std::int32_t VVSocialSnsPlatformInternal::shareToType() const {
  return VVSocialSnsPlatformManagerInternal::getSnsPlatformType(platformName_);
}

// Pushing needs a navigation controller around the given controller; without one no screen
// appears. sourceOpType is used only for a presented screen.
void VVSocialSnsPlatformInternal::showEditScreen(const ui::ViewControllerPtr& controller,
                                                 const VVSocialControllerServicePtr& controllerService, bool isPresent,
                                                 const Text& sourceOpType) {
  if (!controllerService) return;
  if (controller) {
    if (isPresent) {
      if (auto screen = controllerService->getSocialShareEditControllerInternal(platformName_, sourceOpType))
        controller->presentViewController(screen, true);
    } else if (auto navigation = controller->navigationController()) {
      if (auto screen = controllerService->getSocialViewController(VVSocialViewControllerTypeShareEdit, platformName_))
        navigation->pushViewController(screen, true);
    }
  }
  // Runs even when no screen was shown, for instance with a null controller. With nothing saved,
  // the service keeps the delegate it has.
  if (socialUIDelegate_) controllerService->setSocialUIDelegate(socialUIDelegate_);
}

void VVSocialSnsPlatformInternal::snsClickHandlerWithController(const ui::ViewControllerPtr& controller,
                                                                const VVSocialControllerServicePtr& controllerService,
                                                                bool isPresent, const Text& sourceOpType) {
  VVSocialSnsHandler::shareInstance()->handleClickHandler(controllerService, platformName_, sourceOpType);

  // The closure may end up in this object's own loginCompletion_, where a strong self would be a
  // reference cycle. The controller and the service are held strongly until the closure is
  // dropped.
  std::weak_ptr<VVSocialSnsPlatformInternal> weakSelf = weak_from_this();
  auto afterLogin = [weakSelf, controller, controllerService, isPresent](const VVSocialResponseEntityPtr& response) {
    const auto self = weakSelf.lock();
    if (!self) return;
    // Any code other than success, and a null response, goes to the saved delegate instead of the
    // edit screen.
    if (response && response->responseCode() == VVSocialResponseCodeSuccess) {
      self->showEditScreen(controller, controllerService, isPresent, "4");
    } else if (self->socialUIDelegate_) {
      self->socialUIDelegate_->didFinishGetVVSocialDataInViewController(response);
    }
  };

  // Only a log line; the click goes on regardless.
  if (shareToType() == kPalSpaceShareToType) VVSocialUtils::outLog("你需要按照文档要求添加pal空间设置才能进行分享");

  const auto platform = snsPlatform();
  // A descriptor that is already gone counts as needing no login, so the click falls through to
  // the hub. Orbis (needLogin true) enters this branch; palspace (false) does not, although both
  // can use the web page.
  if (platform && platform->needLogin()) {
    if (VVSocialAccountManager::isOauthAndTokenNotExpired(platformName_)) {
      showEditScreen(controller, controllerService, isPresent, "3");
    } else {
      snsLoginHandlerrWithController(controller, controllerService, isPresent, afterLogin, "3");
    }
    return;
  }
  VVSocialSnsHandler::shareInstance()->clickHandlerWithSnsName(platformName_, controller, controllerService);
}

void VVSocialSnsPlatformInternal::snsLoginHandlerrWithController(const ui::ViewControllerPtr& controller,
                                                                 const VVSocialControllerServicePtr& controllerService,
                                                                 bool isPresent,
                                                                 VVSocialResponseCompletion loginCompletion,
                                                                 const Text& sourceOpType) {
  VVSocialOpAnalytics::postSocialAnalyticsFromSourceOpType("4", sourceOpType, platformName_);
  if (!controllerService) return;

  const auto current = controllerService->socialUIDelegate();
  // If a platform internal is already in place, the delegate saved earlier is kept. Saving it here
  // on a second login in a row would make this object its own delegate, and
  // didCloseUIViewController would then call itself without end.
  if (!std::dynamic_pointer_cast<VVSocialSnsPlatformInternal>(current)) socialUIDelegate_ = current;
  controllerService->setSocialUIDelegate(shared_from_this());

  const auto hub = VVSocialSnsHandler::shareInstance();
  // Two ways lead to the login delegate: its application is installed and the URL scheme check
  // passes, or the platform is Sina and sinaType is 1, which needs neither check. Without a
  // delegate the web page is the only way left.
  if (socialLoginDelegate_ &&
      ((socialLoginDelegate_->isClientInstall(platformName_) && socialLoginDelegate_->checkUrlSchema()) ||
       (platformName_ == VVShareToSina && hub->sinaType() == 1))) {
    hub->setCurrentSnsHandler(socialLoginDelegate_);
    // The delegate receives the completion itself, so loginCompletion_ is not touched on this
    // path.
    socialLoginDelegate_->loginWithController(controller, std::move(loginCompletion), platformName_);
    return;
  }

  const auto platform = snsPlatform();
  if (!platform || !platform->haveWebViewAuth()) return;
  controllerService->setNextViewController(VVSocialViewControllerTypeNone);
  // An empty completion leaves in place one stored earlier, for example through
  // setLoginCompletion.
  if (loginCompletion) loginCompletion_ = std::move(loginCompletion);
  if (!controller) return;
  if (isPresent) {
    if (auto screen = controllerService->getSocialOauthControllerInternal(platformName_, "4"))
      controller->presentViewController(screen, true);
  } else {
    // The pushed page is reported here, while the presented branch hands its source type to the
    // service.
    VVSocialOpAnalytics::postSocialAnalyticsFromSourceOpType("7", "4");
    if (auto navigation = controller->navigationController()) {
      if (auto screen = controllerService->getSocialViewController(VVSocialViewControllerTypeOauth, platformName_))
        navigation->pushViewController(screen, true);
    }
  }
}

void VVSocialSnsPlatformInternal::didFinishGetVVSocialDataInViewController(const VVSocialResponseEntityPtr& response) {
  // A share edit result leaves the login path alone, so it cannot use up a login completion that
  // is still waiting.
  if (response && response->viewControllerType() == VVSocialViewControllerTypeShareEdit) {
    if (socialUIDelegate_) socialUIDelegate_->didFinishGetVVSocialDataInViewController(response);
    return;
  }
  // The captured shared_ptr keeps this object alive through the delay. The completion is looked up
  // only when the delay ends, so a close that clears it in the meantime takes effect.
  dispatch::Queue::main().after(kLoginCompletionDelay,
                                [self = shared_from_this(), response] { self->performLoginCompletion(response); });
}

void VVSocialSnsPlatformInternal::didCloseUIViewController(std::int32_t viewControllerType) {
  if (socialUIDelegate_) socialUIDelegate_->didCloseUIViewController(viewControllerType);
}

std::optional<bool> VVSocialSnsPlatformInternal::closeOauthWebViewController(
    const std::shared_ptr<ui::NavigationController>& navigationController,
    const VVSocialControllerServicePtr& controllerService) {
  // An empty optional means the delegate leaves the decision to the rule below; a returned false
  // is an answer and is passed on as it is.
  if (socialUIDelegate_) {
    if (auto answer = socialUIDelegate_->closeOauthWebViewController(navigationController, controllerService))
      return answer;
  }
  // The registry's click closure sets "1" and its login closure sets "0", so a login on its own
  // gets false here and no edit screen.
  if (shareStatus_ != "1") return false;
  VVSocialOpAnalytics::postSocialAnalyticsFromSourceOpType("9", "7");
  if (navigationController && controllerService) {
    const auto name = controllerService->currentSnsPlatformName();
    if (auto screen = controllerService->getSocialViewController(VVSocialViewControllerTypeShareEdit,
                                                                 name.value_or(std::string())))
      navigationController->pushViewController(screen, true);
  }
  // A login result still waiting out its delay now finds no completion; otherwise the click's
  // continuation would open a second edit screen. Resetting the status makes a repeated close get
  // false from the check above.
  loginCompletion_ = nullptr;
  shareStatus_ = "0";
  return true;
}

void VVSocialSnsPlatformInternal::performLoginCompletion(const VVSocialResponseEntityPtr& response) {
  // Taken out of the member before the call, so that a completion which starts another login can
  // store a new one without losing it. The explicit null is needed because a moved-from
  // std::function has an unspecified value.
  auto completion = std::move(loginCompletion_);
  loginCompletion_ = nullptr;
  if (!completion) return;
  try {
    completion(response);
  } catch (const std::exception& e) {
    VVSocialUtils::outLog("performLoginCompletion is %@", e.what());
  }
}
