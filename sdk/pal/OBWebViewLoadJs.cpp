/*
 * Each write runs as a small state machine over one hidden web view. loadJS stores the three
 * values and starts the page, the navigation callback records whether the page is the static one,
 * and the finish callback runs the script only if it is. Finish, failure, replacement and
 * destruction all end in removeWebView, and callbacks from a view that is not the current one are
 * ignored.
 */
#include "pal/OBWebViewLoadJs.h"

#include "dispatch/MainThreadChecker.h"
#include "ns/Format.h"
#include "ns/URL.h"
#include "pal/PalServiceAddresses.h"
#include "ui/Application.h"
#include "ui/ViewController.h"
#include "ui/Window.h"
#include "wk/ScriptLiteral.h"

namespace {

std::shared_ptr<OBWebViewLoadJs>& instanceSlot() {
  static std::shared_ptr<OBWebViewLoadJs> instance;
  return instance;
}

}  // namespace

std::shared_ptr<OBWebViewLoadJs> OBWebViewLoadJs::getInstance() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto& slot = instanceSlot();
  if (!slot) slot = std::make_shared<OBWebViewLoadJs>();
  return slot;
}

void OBWebViewLoadJs::clear() { instanceSlot().reset(); }

OBWebViewLoadJs::~OBWebViewLoadJs() { removeWebView(); }

std::string OBWebViewLoadJs::staticHost() {
  auto url = ns::URL::URLWithString(PalServiceAddress(PalService::StaticPages) + "/");
  return url ? url->host().value_or("") : "";
}

void OBWebViewLoadJs::loadJS(const std::optional<std::string>& appId, const std::optional<std::string>& openId,
                             const std::optional<std::string>& key) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!appId || !openId || !key) return;
  key_ = *key;
  openId_ = *openId;
  appId_ = *appId;
  removeWebView();
  webView_ = wk::UIWebView::create(ui::Rect{});
  // The weak reference comes from the shared owner, so the object must be held by a shared_ptr, as
  // getInstance does.
  webView_->setDelegate(weak_from_this());
  // Cleared for the new view, so a result from an earlier page cannot let the script run.
  onStaticHost_ = false;
  webView_->loadRequest(ns::URLRequest::withString(PalServiceAddress(PalService::StaticPages) + "/"));
  if (auto window = ui::Application::sharedApplication()->keyWindow()) {
    if (const auto& root = window->rootViewController()) root->view()->addSubview(webView_);
  }
}

std::string OBWebViewLoadJs::storageScript() const {
  // Setting the domain sits inside the try with the write: if the page rejects it, nothing is
  // stored and no error surfaces. Open id "A1" and app id "100" give the key "A1_100".
  return "if(!!window.localStorage){try{document.domain = " + wk::JSStringLiteral(staticHost()) + ";localStorage[" +
         wk::JSStringLiteral(openId_ + "_" + appId_) + "] = encodeURIComponent(" + wk::JSStringLiteral(key_) +
         ");}catch(e){}}";
}

bool OBWebViewLoadJs::shouldStartLoadWithRequest(wk::UIWebView& webView, const ns::URLRequest& request,
                                                 wk::UIWebViewNavigationType) {
  if (&webView == webView_.get()) {
    const auto& url = request.url();
    // The values go to the static pages' own origin only, not to any page of that host.
    const auto pages = ns::URL::URLWithString(PalServiceAddress(PalService::StaticPages) + "/");
    // Decided anew at each navigation, so a redirect to another origin turns the write off again.
    onStaticHost_ = url && pages && ns::isSameOrigin(*url, *pages);
  }
  return true;
}

void OBWebViewLoadJs::webViewDidFinishLoad(wk::UIWebView& webView) {
  if (&webView != webView_.get()) return;
  // The evaluation runs the main loop, where a new write may replace this one.
  const auto writing = webView_;
  if (onStaticHost_) webView.stringByEvaluatingJavaScriptFromString(storageScript());
  if (webView_ == writing) removeWebView();
}

void OBWebViewLoadJs::didFailLoadWithError(wk::UIWebView& webView, const ns::Error&) {
  if (&webView == webView_.get()) removeWebView();
}

void OBWebViewLoadJs::removeWebView() {
  if (!webView_) return;
  // Taken out first: a delegate call still on the stack sees no writer of its own.
  auto webView = std::move(webView_);
  // The delegate is detached before loading stops, so stopping cannot call back into this object.
  webView->setDelegate({});
  webView->stopLoading();
  webView->removeFromSuperview();
}
