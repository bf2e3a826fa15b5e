/*
 * Runs a web login in a modal web view when asked to authorise a request. beginWapAuth stores the
 * request, draws a new uid and loads the mobile check page; a "<app id>://wapoauth?" URL given to
 * handleWapOAuthOpenUrl then moves the same web view on to the SMS page. The flow ends through
 * endWapAuth, or after a confirmed cancel that first reports to the delegate. running_ marks
 * whether a flow is active, and webViewController_ lives only as long as its flow. The handler's
 * entry points check for the main thread.
 */
#include "kite/WapAuthHandler.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>

#include "dispatch/MainThreadChecker.h"
#include "dispatch/Queue.h"
#include "kite/KTApi.h"
#include "kite/KTApiNSStringURLArgumentsAdditions.h"
#include "ns/StringUtils.h"
#include "sec/Random.h"
#include "ui/Application.h"
#include "ui/Bars.h"
#include "ui/NavigationController.h"
#include "ui/Screen.h"

namespace {

constexpr const char* kTitle = "Kite登录";
constexpr const char* kCancel = "取消";

// A uid no other flow can guess: 31 random bits.
std::uint64_t randomUid() {
  std::uint32_t bits = 0;
  // Falls back to the standard library's generator when the system source reports failure, so a
  // uid is always produced.
  if (sec::randomCopyBytes(sizeof bits, &bits) != sec::errSecSuccess) bits = std::random_device()();
  // Clearing the top bit keeps the uid within 0 to 2147483647, which also fits a signed 32-bit
  // integer.
  return bits & 0x7fffffffu;
}

// Escapes all but the characters a query value may hold as they are; escapes already in the
// text stay.
std::string escapedComponent(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A "%" stays only when two hex digits follow, which avoids double escaping: "%26" is kept,
    // while "100%" becomes "100%25".
    const bool escape = c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                        std::isxdigit(static_cast<unsigned char>(text[i + 2]));
    // "&", "=" and "#" are not in the list, so they cannot split a pair or cut the query short:
    // "a=b" becomes "a%3Db".
    if (std::isalnum(c) || std::strchr("-._~+!*'(),:@/", c) != nullptr || escape) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The pairs Kite's page passed on, safe to append to the SMS page's address.
std::string passedPairs(const std::string& passed) {
  // getSMSAuthorizeUrl sets these fields itself; letting them through would put a second,
  // conflicting value into the query.
  static constexpr std::array<std::string_view, 6> kOwnFields = {"appid", "redirect_uri", "response_type",
                                                                 "scope", "state",        "uid"};
  std::string out;
  for (const std::string& piece : ns::componentsSeparatedByString(passed, "&")) {
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    const std::string name = piece.substr(0, equals);
    // The name is compared decoded and in lower case, so "St%61te" is recognised as "state". If
    // decoding fails, the raw name is compared.
    const std::string field = ns::lowercaseString(ns::removingPercentEncoding(name).value_or(name));
    if (std::find(kOwnFields.begin(), kOwnFields.end(), field) != kOwnFields.end()) continue;
    if (!out.empty()) out += '&';
    out += escapedComponent(name);
    // Only the first "=" separates name and value. For example, "uid=5&t=a b&x" yields
    // "t=a%20b&x": uid is dropped and x stays without a value.
    if (equals != std::string::npos) out += "=" + escapedComponent(piece.substr(equals + 1));
  }
  return out;
}

std::string fromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset. Trailing slashes are then removed because
  // callers append paths that start with "/".
  std::string address = value && *value ? value : fallback;
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

}  // namespace

std::string KTWebAuthorisationAddress() { return fromEnvironment("APP_KITE_OPEN_PLATFORM", "http://127.0.0.1:8730"); }

KTUIWebViewControll::KTUIWebViewControll(std::weak_ptr<KTUIWebViewControllDelegate> delegate)
    : delegate_(std::move(delegate)) {}

KTUIWebViewControll::~KTUIWebViewControll() = default;

void KTUIWebViewControll::viewDidLoad() {
  ui::ViewController::viewDidLoad();
  webView_ = wk::UIWebView::create(ui::Screen::mainScreen()->bounds());
  webView_->setAutoresizingMask(ui::ViewAutoresizingFlexibleWidth | ui::ViewAutoresizingFlexibleHeight);
  // shared_from_this requires that a shared_ptr already owns the controller, so this cannot move
  // into the constructor.
  webView_->setDelegate(std::dynamic_pointer_cast<KTUIWebViewControll>(shared_from_this()));
  webView_->setUserInteractionEnabled(true);
  view()->addSubview(webView_);
}

void KTUIWebViewControll::refresh(const std::string& address) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // viewDidLoad creates webView_, so the view must be loaded before the request; refresh may come
  // before the controller is on screen.
  loadViewIfNeeded();
  auto url = ns::URL::URLWithString(address);
  if (!url) return;
  webView_->loadRequest(ns::URLRequest(*url));
}

bool KTUIWebViewControll::shouldStartLoadWithRequest(wk::UIWebView&, const ns::URLRequest& request,
                                                     wk::UIWebViewNavigationType) {
  const auto& url = request.url();
  if (!url) return true;
  // Schemes are compared in lower case, so "HTTPS" still loads in the web view. A URL without a
  // scheme becomes "" and goes on to the canOpenURL check.
  const std::string scheme = ns::lowercaseString(url->scheme().value_or(""));
  if (scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" || scheme == "file") return true;
  auto application = ui::Application::sharedApplication();
  if (!application->canOpenURL(*url)) return true;
  // The page gave the address to an application that can take it; the web view stays where
  // it is whether that application then opens or not.
  (void)application->openURL(*url);
  return false;
}

std::shared_ptr<WapAuthHandler> WapAuthHandler::shareWapAuthHandlerInstance() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  static const auto* instance = new std::shared_ptr<WapAuthHandler>(std::make_shared<WapAuthHandler>());
  return *instance;
}

bool WapAuthHandler::beginWapAuth(const std::shared_ptr<SendAuthReq>& req,
                                  const std::shared_ptr<ui::ViewController>& currentVC, const std::string& appId,
                                  const std::shared_ptr<KTApiDelegate>& delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // A flow still running is closed first, without a response to its delegate. This must come
  // before the new state is set, since endWapAuth clears running_ and dismisses the current
  // controller.
  endWapAuth();
  delegate_ = delegate;
  running_ = true;
  timeStamp_ = randomUid();
  sendAuthReq_ = req;
  appId_ = appId;
  auto controller = getWebViewController();
  if (currentVC) {
    currentVC->presentViewController(std::make_shared<ui::NavigationController>(controller), true);
  }
  std::weak_ptr<KTUIWebViewControll> weak = controller;
  std::weak_ptr<WapAuthHandler> self = weak_from_this();
  // The load is delayed by 0.1 seconds and holds both objects weakly, so it does nothing if either
  // is gone by then. The address is built when the delay ends, from the handler's state at that
  // moment.
  dispatch::Queue::main().after(0.1, [weak, self] {
    auto controller = weak.lock();
    auto handler = self.lock();
    if (controller && handler) controller->refresh(handler->getMobileCheckUrl());
  });
  return true;
}

bool WapAuthHandler::handleWapOAuthOpenUrl(const ns::URL& url) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!running_) return false;
  const std::string prefix = appId_ + "://wapoauth?";
  const std::string& text = url.absoluteString();
  if (!ns::hasPrefix(text, prefix)) return false;
  const std::string passed = text.substr(prefix.size());
  if (passed.empty()) return false;
  getWebViewController()->refresh(getSMSAuthorizeUrl(passed));
  return true;
}

bool WapAuthHandler::endWapAuth() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // A second call returns false and changes nothing, so callers need not know whether a flow is
  // running.
  if (!running_) return false;
  running_ = false;
  dismissController();
  return true;
}

void WapAuthHandler::cancelWapOAuth() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // This only asks; the flow keeps running until the exit button is confirmed. The member keeps
  // the alert alive after this method returns.
  alert_ = std::make_shared<ui::AlertView>("", "取消后将退出本次登录", weak_from_this(), "继续登录",
                                           std::vector<std::string>{"退出登录"});
  alert_->show();
}

void WapAuthHandler::alertViewClickedButtonAtIndex(ui::AlertView& alert, long index) {
  if (index == alert.cancelButtonIndex()) return;
  // The delegate is held weakly. If it is gone, no response is sent, but the flow still ends.
  if (auto delegate = delegate_.lock()) {
    auto response = std::make_shared<SendAuthResp>();
    response->setErrCode(-2);
    // It answers the flow's request, as Kite's own answers do.
    if (sendAuthReq_) response->setState(sendAuthReq_->state());
    delegate->onResp(response);
  }
  endWapAuth();
}

std::string WapAuthHandler::getMobileCheckUrl() const {
  // The uid is the one drawn in beginWapAuth and appears in the SMS address too, so both pages of
  // a flow carry the same number.
  return KTWebAuthorisationAddress() + "/connect/mobilecheck?appid=" + appId_ + "&uid=" + std::to_string(timeStamp_);
}

std::string WapAuthHandler::getSMSAuthorizeUrl(const std::string& passed) const {
  // scope and state are escaped: a value holding "&" or a space would otherwise change the
  // query or leave no URL at all.
  const std::string scope = sendAuthReq_ ? sendAuthReq_->scope().value_or("") : "";
  const std::string state = sendAuthReq_ ? sendAuthReq_->state().value_or("") : "";
  // The redirect address is written already escaped and decodes to "<app id>://oauth".
  // handleWapOAuthOpenUrl does not take that one, as it accepts only "wapoauth?".
  return KTWebAuthorisationAddress() + "/connect/smsauthorize?appid=" + appId_ + "&redirect_uri=" + appId_ +
         "%3A%2F%2Foauth&response_type=code&scope=" + ktApi_stringByEscapingForURLArgument(scope) +
         "&state=" + ktApi_stringByEscapingForURLArgument(state) + "&uid=" + std::to_string(timeStamp_) + "&" +
         passedPairs(passed);
}

std::shared_ptr<KTUIWebViewControll> WapAuthHandler::getWebViewController() {
  if (!webViewController_) {
    // The member must be assigned before onShowLeftBar, which returns without adding the cancel
    // button while it is null.
    webViewController_ = std::make_shared<KTUIWebViewControll>(weak_from_this());
    onShowLeftBar();
    webViewController_->setTitle(kTitle);
  }
  return webViewController_;
}

void WapAuthHandler::onCancelOAuthWebView() {
  // Unlike endWapAuth, this does not check for a running flow; the delegate gets no response here
  // either.
  running_ = false;
  dismissController();
}

void WapAuthHandler::onHiddenLeftBar() {
  if (webViewController_) webViewController_->navigationItem().setLeftBarButtonItem(nullptr);
}

void WapAuthHandler::onShowLeftBar() {
  if (!webViewController_) return;
  auto button = std::make_shared<ui::BarButtonItem>(kCancel, ui::BarButtonItemStyle::Bordered, nullptr);
  button->setTarget(shared_from_this(), &WapAuthHandler::cancelButtonTapped);
  webViewController_->navigationItem().setLeftBarButtonItem(button);
}

void WapAuthHandler::dismissController() {
  // The member is emptied before the dismissal, so the next getWebViewController builds a new
  // controller, while the local pointer keeps the old one alive during the call. One that was
  // never presented is just released.
  auto controller = std::move(webViewController_);
  webViewController_ = nullptr;
  if (controller && controller->presentingViewController()) controller->dismissViewControllerAnimated(true);
}
