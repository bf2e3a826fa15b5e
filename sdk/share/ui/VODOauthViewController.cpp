/*
 * Runs one login in a web view, from building the page's address to handing over the resulting
 * account. viewDidLoad builds the views and leads through startLoading to loadPage; from then on
 * the web view's delegate calls drive the screen. shouldStartLoadWithRequest catches the callback,
 * stores its fields and calls handleOauth, which goes on to handleFinishOauth and from there to
 * the next screen or a close. The mask view covers the page while it loads, and haveOauth_ records
 * that the login succeeded. Timers, button actions and most service replies hold the screen
 * weakly, so they do nothing once it is gone.
 */
#include "share/ui/VODOauthViewController.h"

#include <algorithm>
#include <cctype>

#include "common/VVSocialUtils.h"
#include "ns/Loggable.h"
#include "ns/Timer.h"
#include "ns/UserDefaults.h"
#include "ns/url/HTTPCookieStorage.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialDataService.h"
#include "share/core/VVSocialHttpClient.h"
#include "share/core/VVSocialJob.h"
#include "share/core/VVSocialJobFactory.h"
#include "share/core/VVSocialScreenSettings.h"
#include "share/core/VVSocialSnsPlatform.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/ui/VODOauthCallback.h"
#include "share/ui/VVMaskView.h"
#include "share/ui/VVSocialUIHelper.h"
#include "ui/Application.h"
#include "ui/Image.h"
#include "ui/Label.h"
#include "ui/NavigationController.h"
#include "wk/WebEngine.h"

namespace {

constexpr double kFollowBarHeight = 40;
// WebKit reports this code when a load is broken off by a policy decision, so didFailLoadWithError
// does not treat it as a network failure.
constexpr long kWebKitFrameLoadInterrupted = 102;

// The casts matter: std::tolower is undefined for negative char values, which bytes above 127 can
// be. An empty text never matches, so an error without a failing address passes both checks in
// didFailLoadWithError.
bool containsIgnoringCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

// Key of the user default that handleOauth sets after the follow request is answered, such as
// "VVSocial_Follow_sina".
std::string followDefaultKey(const std::string& platformName) { return "VVSocial_Follow_" + platformName; }

// Whether the address is the platform's callback on the share service, whose answer it
// carries: the same path on another host is an ordinary page, whatever its query says.
bool isServiceCallback(const ns::URL& url, const std::string& callbackPath) {
  if (url.path() != callbackPath) return false;
  const auto service = ns::URL::URLWithString(VVSocialHttpClient::sharedInstance()->baseURL());
  return service && ns::isSameOrigin(url, *service);
}

// An address as the log shows it: the enciphered field carries the account, as secret as
// its token (the cipher's key is in every copy of the application).
std::string loggableAddress(std::string text) {
  const std::string field = std::string(VODOauthCallback::kEncipheredField) + "=";
  // Each search resumes after the "ud_get=" just handled, so the loop ends even though the
  // replacement changes the text's length.
  for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + field.size())) {
    const std::size_t start = at + field.size();
    // Error descriptions go through here too, with the address inside other text, so a quote or a
    // space ends the value as well as "&" and "#". In "ud_get=ab12&x=1" only "ab12" is replaced.
    const std::size_t end = std::min(text.find_first_of("&#\" ", start), text.size());
    text.replace(start, end - start, ns::kHiddenInLog);
  }
  return ns::loggableText(text);
}

// The cookies as a log line may show them: a cookie's value is a login, so it is hidden.
ns::Value loggableCookies(const std::vector<std::shared_ptr<ns::HTTPCookie>>& cookies) {
  // Builds new cookies with the value swapped, so those in the store keep their real values.
  std::vector<ns::Value> shown;
  for (const auto& cookie : cookies) {
    ns::HTTPCookie::Fields fields{cookie->name(),      std::string(ns::kHiddenInLog), cookie->domain(),
                                  cookie->path(),      cookie->expiresDate(),         cookie->isSecure(),
                                  cookie->isHTTPOnly()};
    shown.emplace_back(std::make_shared<ns::HTTPCookie>(std::move(fields)));
  }
  return ns::Value(std::move(shown));
}

// The renren login reuses an earlier one through these cookies.
constexpr const char* kRenrenCookieDomains[] = {".renren.com", "graph.renren.com", ".graph.renren.com"};

}  // namespace

// webView() hands out shared pointers, so the web view can outlive this screen; clearing the
// delegate leaves it no tie to the screen.
VODOauthViewController::~VODOauthViewController() {
  if (webView_) webView_->setDelegate({});
}

// Needs the screen to be owned by a shared_ptr already, so it must not be called from the
// constructor or the destructor. Callers that store the result in a callback turn it into a
// weak_ptr first.
std::shared_ptr<VODOauthViewController> VODOauthViewController::self() {
  return std::dynamic_pointer_cast<VODOauthViewController>(shared_from_this());
}

// Empty without a service or a chosen platform; the comparisons with "sina", "orbis" and "renren"
// then simply fail.
std::string VODOauthViewController::platformName() const {
  return service_ ? service_->currentSnsPlatformName().value_or("") : "";
}

// The factory may give no job, or one that refuses to run; both mean there is no address, and
// loadPage then logs and stops. The base address and path are joined before the enciphering, which
// takes the whole address.
VODOauthViewController::Text VODOauthViewController::oauthPageAddress() const {
  const auto job =
      VVSocialJobFactory::sharedInstance().createSocialJob(VVSocialActionOauth, {{"displayName", platformName()}});
  if (!job || job->refusal()) return std::nullopt;
  return job->encryPathString(VVSocialHttpClient::sharedInstance()->baseURL() + job->pathString());
}

// The order here matters: followUsid_ decides the web view's height, makeAddFollowView reads the
// web view's frame, and the mask is added last so that it lies over both.
void VODOauthViewController::viewDidLoad() {
  const std::string name = platformName();
  const auto navigation = navigationController();
  // As the first screen of its stack, or without one, there is nothing to go back to, so the
  // service supplies a close button; otherwise a back button pops the screen.
  if (!navigation || navigation->viewControllers().empty() || navigation->viewControllers().front().get() == this) {
    if (service_) service_->addCloseButton(self());
  } else {
    auto back = ui::Button::buttonWithType(ui::ButtonType::Custom);
    VVSocialUIHelper::customNavBackButton(back, VVSocialUtils::localizedString("button_back", "返回"));
    // The button belongs to this screen's navigation item, so a strong pointer in its action would
    // form a cycle and keep the screen alive.
    std::weak_ptr<VODOauthViewController> weak = self();
    back->addAction(
        [weak](ui::Control&, const ui::Event*) {
          if (const auto screen = weak.lock()) screen->closeDirectly();
        },
        ui::ControlEventTouchUpInside);
    navigationItem().setLeftBarButtonItem(std::make_shared<ui::BarButtonItem>(back));
  }
  setTitle(VVSocialUtils::localizedString("oauth_title", "授权"));
  haveOauth_ = false;
  isAddFollow_ = true;
  followUsid_.reset();
  // The follow bar is offered for these two platforms only, and only when the settings name an
  // account to follow; otherwise followUsid_ stays empty and the page gets the full height.
  if (name == "sina" || name == "orbis") {
    if (const auto& uids = VVSocialScreenSettings::followSnsUids()) {
      if (const std::string* uid = (*uids)[name].getString()) followUsid_ = *uid;
    }
  }
  // In a view 480 high with a follow bar, the web view is 440 high and the bar starts at 440.
  const double followHeight = followUsid_ ? kFollowBarHeight : 0;
  const ui::Rect bounds = view()->bounds();
  webView_ = wk::UIWebView::create(ui::Rect(0, 0, bounds.size.width, bounds.size.height - followHeight));
  // The page fills what the follow bar leaves of the view, whatever size the container gives it.
  webView_->setAutoresizingMask(ui::ViewAutoresizingFlexibleWidth | ui::ViewAutoresizingFlexibleHeight |
                                ui::ViewAutoresizingFlexibleLeftMargin | ui::ViewAutoresizingFlexibleRightMargin);
  webView_->setDelegate(std::dynamic_pointer_cast<wk::UIWebViewDelegate>(shared_from_this()));
  view()->addSubview(webView_);
  makeAddFollowView();
  VVSocialUIHelper::customNavigationItem(navigationItemPtr());

  maskView_ = VVMaskView::initWithFrame(bounds);
  maskView_->setBackgroundColor(ui::Color::whiteColor());
  maskView_->setAutoresizingMask(ui::ViewAutoresizingFlexibleWidth | ui::ViewAutoresizingFlexibleHeight);
  view()->addSubview(maskView_);
  // The mask is up before the first request; webViewDidFinishLoad or didFailLoadWithError takes it
  // down.
  maskView_->setIsActivity(true);

  if (name == "renren") {
    const auto store = ns::HTTPCookieStorage::sharedHTTPCookieStorage();
    VVSocialUtils::outLog("cookies is %@", loggableCookies(store->cookies()));
    for (const auto& cookie : store->cookies()) {
      const std::string& domain = cookie->domain();
      if (std::find(std::begin(kRenrenCookieDomains), std::end(kRenrenCookieDomains), domain) !=
          std::end(kRenrenCookieDomains))
        store->deleteCookie(cookie);
    }
    // The page runs in the web engine, which keeps cookies of its own: the page loads once
    // those are gone too.
    std::weak_ptr<VODOauthViewController> weak = self();
    wk::WebEngine::deleteCookiesForDomains(
        std::vector<std::string>(std::begin(kRenrenCookieDomains), std::end(kRenrenCookieDomains)), [weak] {
          if (const auto screen = weak.lock()) screen->startLoading();
        });
    // The completion above starts the load. Falling through would load the page a second time,
    // possibly with the old login still in the engine.
    return;
  }
  startLoading();
}

void VODOauthViewController::startLoading() {
  if (!VODUserManager::shareInstance()->uid() && service_) {
    std::weak_ptr<VODOauthViewController> weak = self();
    // The reply is not looked at: the page loads after a failed request too, since the request
    // only needs to have ended.
    service_->socialDataService()->requestSocialDataWithCompletionInternal([weak](const VVSocialResponseEntityPtr&) {
      if (const auto screen = weak.lock()) screen->loadPage();
    });
  } else {
    loadPage();
  }
}

void VODOauthViewController::loadPage() {
  const Text address = oauthPageAddress();
  const auto url = address ? ns::URL::URLWithString(*address) : std::nullopt;
  if (!url) {
    VVSocialUtils::outLog("oauth page address is missing for %@", platformName());
    return;
  }
  webView_->loadRequest(ns::URLRequest(url));
}

// Call it after webView_ is made: the bar takes its width and its top edge from the web view's
// frame.
void VODOauthViewController::makeAddFollowView() {
  isAddFollow_ = true;
  if (!followUsid_) return;
  const double width = webView_->frame().size.width;
  followView_ = std::make_shared<ui::ImageView>(
      ui::Image::imageNamed("VVSocialSDKResourcesNew.bundle/Buttons/VOD_comment_bar_background"));
  followView_->setFrame(ui::Rect(0, webView_->frame().size.height, width, kFollowBarHeight));
  followView_->setUserInteractionEnabled(true);
  followView_->setAutoresizingMask(ui::ViewAutoresizingFlexibleWidth | ui::ViewAutoresizingFlexibleLeftMargin |
                                   ui::ViewAutoresizingFlexibleRightMargin | ui::ViewAutoresizingFlexibleTopMargin |
                                   ui::ViewAutoresizingFlexibleBottomMargin);
  addFollowCheckButton_ = ui::Button::buttonWithType(ui::ButtonType::Custom);
  addFollowCheckButton_->setFrame(ui::Rect(0, 0, 40, 38));
  // Centring a 40 by 38 button on (40, 25) puts its origin at (20, 6); the label below, placed 40
  // to the right of it, starts at (60, 6).
  addFollowCheckButton_->setCenter(ui::Point{40, 25});
  addFollowCheckButton_->setImage(ui::Image::imageNamed("VVSocialSDKResourcesNew.bundle/Buttons/VOD_add_friend_on"),
                                  ui::ControlStateNormal);
  std::weak_ptr<VODOauthViewController> weak = self();
  addFollowCheckButton_->addAction(
      [weak](ui::Control&, const ui::Event*) {
        if (const auto screen = weak.lock()) screen->addFollow();
      },
      ui::ControlEventTouchUpInside);
  followView_->addSubview(addFollowCheckButton_);
  auto label = std::make_shared<ui::Label>(
      ui::Rect(addFollowCheckButton_->frame().origin.x + 40, addFollowCheckButton_->frame().origin.y, 200, 38));
  label->setText(VVSocialUtils::localizedString("oauth_follow", "关注官方微博"));
  label->setTextColor(ui::Color::lightGrayColor());
  label->setBackgroundColor(ui::Color::clearColor());
  followView_->addSubview(label);
  view()->addSubview(followView_);
}

// The flag is what handleOauth reads; the image only shows it. So the flag flips even when no
// follow bar was built.
void VODOauthViewController::addFollow() {
  isAddFollow_ = !isAddFollow_;
  if (!addFollowCheckButton_) return;
  addFollowCheckButton_->setImage(
      ui::Image::imageNamed(isAddFollow_ ? "VVSocialSDKResourcesNew.bundle/Buttons/VOD_add_friend_on"
                                         : "VVSocialSDKResourcesNew.bundle/Buttons/VOD_add_friend_off"),
      ui::ControlStateNormal);
}

void VODOauthViewController::viewDidAppear(bool animated) {
  // Back from the next screen: the authorisation is done.
  if (haveOauth_) closeWithoutDelegate();
}

void VODOauthViewController::viewWillDisappear(bool animated) {
  if (const auto navigation = navigationController())
    VVSocialUIHelper::setNavigationBarTranslucent(navigation->navigationBar());
}

// Leaving in the middle of a load may mean no finish or failure call follows, so the indicator is
// switched off here too.
void VODOauthViewController::viewDidDisappear(bool animated) {
  if (const auto application = ui::Application::sharedApplication())
    application->setNetworkActivityIndicatorVisible(false);
}

// Returning true lets the web view go on with the navigation, false stops it. The only navigation
// stopped is a callback that names a user, since this screen takes over from there.
bool VODOauthViewController::shouldStartLoadWithRequest(wk::UIWebView& webView, const ns::URLRequest& request,
                                                        wk::UIWebViewNavigationType navigationType) {
  const auto platform = VVSocialSnsPlatformManager::getSocialPlatformWithName(platformName());
  const Text callbackPath = platform ? platform->oauthCallBackPath() : std::nullopt;
  // Raised for each navigation before the address is examined, so the page is also covered while a
  // callback is handled.
  if (maskView_) maskView_->setIsActivity(true);
  const auto url = request.url();
  if (!url) return true;
  if (callbackPath && isServiceCallback(*url, *callbackPath)) {
    const auto fields = VODOauthCallback::fieldsOfQuery(url->query().value_or(""));
    if (const auto application = ui::Application::sharedApplication())
      application->setNetworkActivityIndicatorVisible(false);
    // A "ud_get" value that cannot be deciphered stores nothing and leaves the stored account
    // alone; the page simply loads.
    if (!fields) {
      VVSocialUtils::outLog("oauth callback does not read: %@", loggableAddress(url->absoluteString()));
      return true;
    }
    // Stored before handleOauth, whose follow and account requests are meant for the account just
    // authorised.
    VODOauthCallback::saveOauthInfoObjects(*fields, platformName());
    // A callback with only a token is stored too, but the login is not finished: the page goes on,
    // and a later callback may bring the "uid".
    if (fields->contains("uid")) {
      handleOauth(true);
      return false;
    }
    return true;
  }
  // Undoes the mask raised above, so the current page stays visible while a clicked link loads.
  // Other kinds of navigation, such as form posts and redirects, stay covered.
  if (navigationType == wk::UIWebViewNavigationType::LinkClicked && maskView_) maskView_->setIsActivity(false);
  return true;
}

void VODOauthViewController::webViewDidStartLoad(wk::UIWebView&) {
  if (const auto application = ui::Application::sharedApplication())
    application->setNetworkActivityIndicatorVisible(true);
}

void VODOauthViewController::webViewDidFinishLoad(wk::UIWebView& webView) {
  // The web view may have no request, or one without an address; the log line then carries an
  // empty address.
  const auto request = webView.request();
  VVSocialUtils::outLog("oauth webViewDidFinishLoad urlString is %@",
                        loggableAddress(request && request->url() ? request->url()->absoluteString() : std::string()));
  if (maskView_ && maskView_->isActivity()) maskView_->setIsActivity(false);
  if (const auto application = ui::Application::sharedApplication())
    application->setNetworkActivityIndicatorVisible(false);
}

void VODOauthViewController::didFailLoadWithError(wk::UIWebView&, const ns::Error& error) {
  // The address that failed, or an empty text when the error does not carry one. The checks below
  // depend on their order: the special addresses return before the general alert can be shown.
  const std::string failing = error.userInfo()[ns::URLErrorFailingURLStringErrorKey].getString()
                                  ? *error.userInfo()[ns::URLErrorFailingURLStringErrorKey].getString()
                                  : std::string();
  VVSocialUtils::outLog("webView didFailLoadWithError error is %@", loggableAddress(error.description()));
  if (maskView_) maskView_->setIsActivity(false);
  // A failure of such an address is expected and ends without an alert, whatever its error code.
  if (containsIgnoringCase(failing, "mutelogout")) return;
  if (containsIgnoringCase(failing, "sms:")) {
    if (presentedViewController()) dismissViewControllerAnimated(true);
    std::weak_ptr<VODOauthViewController> weak = self();
    // The address is copied into the timer because the error is gone by then; the screen is held
    // weakly, as the user may close it within the 2.5 seconds.
    ns::Timer::scheduledTimer(kSMSDelay, false, [weak, failing](ns::Timer&) {
      if (const auto screen = weak.lock(); screen && !screen->sendSMS(failing)) {
        VVSocialUtils::outLog("not an sms: address, not opened: %@", loggableAddress(failing));
      }
    });
    return;
  }
  // Interrupted and cancelled loads come from a navigation being stopped or replaced, not from the
  // network, so neither raises the alert that closes the screen.
  if (error.code() != kWebKitFrameLoadInterrupted && error.code() != ns::URLErrorCancelled) {
    VVSocialUtils::outLog("didFailLoadWithError !!! error is %@", loggableAddress(error.description()));
    showAlert("network_fail_title", "温馨提示", "network_fail_message", "网络不给力", true);
  }
  // The mask was lowered above for every failure; on this platform an interrupted load raises it
  // again, so the page stays covered.
  if (error.code() == kWebKitFrameLoadInterrupted && platformName() == "orbis" && maskView_)
    maskView_->setIsActivity(true);
}

void VODOauthViewController::showAlert(const std::string& titleKey, const std::string& titleDefault,
                                       const std::string& messageKey, const std::string& messageDefault,
                                       bool closesScreen) {
  // The delegate is what makes a button close the screen, through alertViewClickedButtonAtIndex.
  // With closesScreen false it stays empty, and a button only dismisses the alert.
  std::weak_ptr<ui::AlertViewDelegate> delegate;
  if (closesScreen) delegate = std::dynamic_pointer_cast<ui::AlertViewDelegate>(shared_from_this());
  // The member keeps the alert alive after this method returns; a later alert takes its place.
  alert_ =
      std::make_shared<ui::AlertView>(VVSocialUtils::localizedString(titleKey, titleDefault),
                                      VVSocialUtils::localizedString(messageKey, messageDefault), delegate,
                                      VVSocialUtils::localizedString("button_ok", "好"), std::vector<std::string>());
  alert_->show();
}

void VODOauthViewController::alertViewClickedButtonAtIndex(ui::AlertView&, long) { closeWithoutDelegate(); }

bool VODOauthViewController::sendSMS(const std::string& address) {
  // Only a text-message address may leave the page for another application.
  if (address.size() < 4 || !containsIgnoringCase(address.substr(0, 4), "sms:")) return false;
  const auto url = ns::URL::URLWithString(address);
  const auto application = ui::Application::sharedApplication();
  return url && application && application->openURL(*url);
}

// Builds the login's result. Without a user the result goes straight to closeWithResponse; with
// one, the account list has to be fetched first, so handleFinishOauth takes over.
void VODOauthViewController::handleOauth(bool authorised) {
  auto response = std::make_shared<VVSocialResponseEntity>();
  response->setResponseType(9);
  response->setData(ns::Value::dictionary({}));
  if (!authorised) {
    // The page finished without naming the user: the caller learns it as a result.
    response->setResponseCode(VVSocialResponseCodeNoUid);
    response->setMessage("havent't get uid after oauth");
    response->setViewControllerType(VVSocialViewControllerTypeOauth);
    closeWithResponse(response);
    return;
  }
  // Has to be set before a next screen can be pushed: viewDidAppear relies on it to close this
  // screen when the user comes back.
  haveOauth_ = true;
  response->setResponseCode(VVSocialResponseCodeSuccess);
  response->setMessage("no error");
  const std::string name = platformName();
  // The follow request runs beside the account request and neither waits for the other. Its
  // callback captures the name by value and not the screen, so it works even after the screen has
  // closed.
  if (followUsid_ && isAddFollow_ && service_) {
    service_->socialDataService()->requestAddFollowInternal(
        name, {*followUsid_}, [name](const VVSocialResponseEntityPtr&) {
          ns::UserDefaults::standardUserDefaults()->setObject(ns::Value(true), followDefaultKey(name));
        });
  }
  handleFinishOauth(response);
}

// The response passed in is only logged. What the caller finally gets is the account request's
// reply, edited here to hold just this platform's account.
void VODOauthViewController::handleFinishOauth(const VVSocialResponseEntityPtr& response) {
  VVSocialUtils::outLog("finishOauthInSDKWithResponse response is %@", response);
  if (!service_) return;
  std::weak_ptr<VODOauthViewController> weak = self();
  service_->socialDataService()->requestSocialAccountWithCompletionInternal(
      [weak](const VVSocialResponseEntityPtr& reply) {
        const auto screen = weak.lock();
        // A cancelled request ends silently: no alert and no result, and the screen stays as it
        // is.
        if (!screen || !reply || reply->responseCode() == VVSocialResponseCodeCancel) return;
        // The request itself failed, so there is no account to report; the alert's button closes
        // the screen through its delegate.
        if (reply->responseCode() != VVSocialResponseCodeSuccess) {
          screen->showAlert("oauth_error_title", "授权失败", "oauth_error_message", "服务器繁忙，授权失败，请稍后再试",
                            true);
          return;
        }
        const std::string name = screen->platformName();
        const ns::Value& account = reply->data()["accounts"][name];
        if (!account.isNull()) {
          // The new dictionary is complete before setData replaces the old data, so the account is
          // still valid while it is read. For "sina" the data becomes just {"sina": account}.
          reply->setData(ns::Value::dictionary({{name, account}}));
        } else {
          // The request worked but the list lacks this platform. The reply becomes an error and
          // still takes the path below, so this alert needs no delegate: showNextViewController or
          // closeWithResponse does the closing.
          reply->setResponseCode(VVSocialResponseCodePlatformError);
          reply->setMessage("get user profile data failed!");
          screen->showAlert("oauth_error_title", "授权失败", "oauth_error_not_approved",
                            "由于没有在开放平台添加此账号作为测试账号或者没有通过审核等原因授权失败", false);
        }
        if (screen->service_->nextViewController() != VVSocialViewControllerTypeNone) {
          // The reply travels with the timer, and the screen is looked up again because it may
          // close during the 0.7 seconds.
          ns::Timer::scheduledTimer(kNextScreenDelay, false, [weak, reply](ns::Timer&) {
            if (const auto s = weak.lock()) s->showNextViewController(reply);
          });
        } else {
          reply->setViewControllerType(VVSocialViewControllerTypeOauth);
          screen->closeWithResponse(reply);
        }
      });
}

// Pushes the next screen only for a successful reply. An error reply, a next screen that cannot be
// made or a missing navigation controller all end in closing the service.
void VODOauthViewController::showNextViewController(const VVSocialResponseEntityPtr& response) {
  const std::int32_t next = service_ ? service_->nextViewController() : VVSocialViewControllerTypeNone;
  VVSocialUtils::outLog("nextViewType is %d", next);
  const auto navigation = navigationController();
  if (next != VVSocialViewControllerTypeNone && response && response->responseCode() == VVSocialResponseCodeSuccess) {
    const auto screen = service_->getSocialViewController(next, service_->currentSnsPlatformName());
    if (screen && navigation) {
      // This screen stays in the stack beneath the new one; when it reappears, viewDidAppear
      // closes the service.
      navigation->pushViewController(screen, true);
      return;
    }
    VVSocialUtils::outLog("show share edit view fail!");
  }
  if (service_) service_->close();
}

// The UI delegate is asked first and may close the screen itself by answering true. No delegate,
// no answer or false all lead to closeDirectly, so the result is still delivered.
void VODOauthViewController::closeWithResponse(const VVSocialResponseEntityPtr& response) {
  const auto delegate = service_ ? service_->socialUIDelegate() : nullptr;
  if (delegate && delegate->closeOauthWebViewController(navigationController(), service_).value_or(false)) return;
  closeDirectly(response);
}

void VODOauthViewController::closeDirectly(const VVSocialResponseEntityPtr& response) {
  const auto navigation = navigationController();
  // With fewer than two screens in the stack there is nothing to pop back to, so the service
  // closes the whole interface and delivers the response. Otherwise the pop shows the previous
  // screen and the UI delegate gets the response.
  if (!navigation || navigation->viewControllers().size() < 2) {
    if (service_) service_->closeWithResponse(response);
    return;
  }
  navigation->popViewControllerAnimated(true);
  if (const auto delegate = service_ ? service_->socialUIDelegate() : nullptr)
    delegate->didFinishGetVVSocialDataInViewController(response);
}

// The user's way out through the back button: the same choice as in the overload with a response,
// but the result is a cancellation. It is built only when there is a delegate to receive it.
void VODOauthViewController::closeDirectly() {
  const auto navigation = navigationController();
  if (!navigation || navigation->viewControllers().size() < 2) {
    if (service_) service_->closeWithCancelResponse();
    return;
  }
  navigation->popViewControllerAnimated(true);
  if (const auto delegate = service_ ? service_->socialUIDelegate() : nullptr) {
    auto response = std::make_shared<VVSocialResponseEntity>();
    response->setResponseCode(VVSocialResponseCodeCancel);
    response->setMessage("user cancel the operation");
    response->setData(ns::Value::dictionary({{platformName(), ""}}));
    response->setViewControllerType(VVSocialViewControllerTypeOauth);
    delegate->didFinishGetVVSocialDataInViewController(response);
  }
}

void VODOauthViewController::closeWithCancel() {
  if (service_) service_->closeWithCancelResponse();
}

// Closes with no result. Used once the login is done or after an alert has told the user of the
// failure.
void VODOauthViewController::closeWithoutDelegate() {
  if (service_) service_->close();
}
