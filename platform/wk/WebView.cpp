/*
 * Turns calls to load, reload and move through history into work for a web engine, and turns the
 * engine's callbacks into delegate calls. A call that starts a load parks a navigation object in
 * pending_ and returns it; the engine's start callback moves it to current_, so the delegate sees
 * the object the caller holds. Commit keeps current_, while finish and failure clear it. Script
 * messages go to the configuration's content controller, and JavaScript panels go to the UI
 * delegate or get a default answer.
 */
#include "wk/WebView.h"

#include <memory>
#include <utility>

#include "dispatch/MainThreadChecker.h"

namespace wk {

// A request or file load without a URL gives an empty string, while HTML or data without a base
// URL gives about:blank.
std::string EngineLoad::address() const {
  switch (kind) {
    case Kind::Request:
      return request.url() ? request.url()->absoluteString() : std::string();
    case Kind::FileURL:
      return url ? url->absoluteString() : std::string();
    case Kind::HTMLString:
    case Kind::Data:
      return url ? url->absoluteString() : std::string("about:blank");
  }
  return {};
}

WebView::WebView(const ui::Rect& frame, WebViewConfiguration configuration)
    : ui::View(frame), configuration_(std::move(configuration)) {
  // Opaque white, like an empty page: the engine's widget shows nothing until the page's
  // first frame, and what shows through it meanwhile is this view's background.
  setBackgroundColor(ui::Color::whiteColor());
  engine_ = WebEngine::make(*this, configuration_);
  if (GtkWidget* widget = engine_->widget()) setNativeWidget(widget);
  // Registered only once engine_ exists, because userContentDidChange() uses engine_ without a
  // check.
  configuration_.userContentController()->addObserver(this);
  engine_->setUserAgent(configuration_.applicationNameForUserAgent(), customUserAgent_);
}

std::shared_ptr<WebView> WebView::create(const ui::Rect& frame, WebViewConfiguration configuration) {
  return std::make_shared<WebView>(frame, std::move(configuration));
}

// Teardown runs in reverse: observing stops first so that no content change reaches a reset
// engine_, and the view lets go of the engine's widget before the engine is released.
WebView::~WebView() {
  configuration_.userContentController()->removeObserver(this);
  setNativeWidget(nullptr);
  engine_.reset();
}

void WebView::setCustomUserAgent(std::string userAgent) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  customUserAgent_ = std::move(userAgent);
  engine_->setUserAgent(configuration_.applicationNameForUserAgent(), customUserAgent_);
}

// Holds one navigation at a time: a second load begun before the first has started replaces the
// first one's object in pending_.
NavigationPtr WebView::beginNavigation() {
  pending_ = std::make_shared<Navigation>();
  return pending_;
}

// The request is built from url by default and fill then sets what is specific to the kind;
// loadRequest() passes no url and replaces the request whole. The navigation is pending before the
// engine is called, so a callback made during load() already finds it.
NavigationPtr WebView::startLoad(EngineLoad::Kind kind, const std::optional<ns::URL>& url,
                                 const std::function<void(EngineLoad&)>& fill) {
  EngineLoad load;
  load.kind = kind;
  load.url = url;
  load.request = ns::URLRequest(url);
  fill(load);
  auto navigation = beginNavigation();
  engine_->load(load);
  return navigation;
}

NavigationPtr WebView::loadRequest(const ns::URLRequest& request) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Returning before beginNavigation() leaves an earlier pending navigation untouched.
  if (!request.url()) return nullptr;
  return startLoad(EngineLoad::Kind::Request, std::nullopt, [&](EngineLoad& load) { load.request = request; });
}

NavigationPtr WebView::loadFileURL(const ns::URL& url, const ns::URL& readAccessURL) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!url.isFileURL() || !readAccessURL.isFileURL()) return nullptr;
  return startLoad(EngineLoad::Kind::FileURL, url, [&](EngineLoad& load) { load.readAccessURL = readAccessURL; });
}

NavigationPtr WebView::loadHTMLString(const std::string& html, const std::optional<ns::URL>& baseURL) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return startLoad(EngineLoad::Kind::HTMLString, baseURL, [&](EngineLoad& load) { load.html = html; });
}

NavigationPtr WebView::loadData(const ns::Data& data, const std::string& MIMEType,
                                const std::string& characterEncodingName, const std::optional<ns::URL>& baseURL) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return startLoad(EngineLoad::Kind::Data, baseURL, [&](EngineLoad& load) {
    load.data = data;
    load.mimeType = MIMEType;
    load.characterEncoding = characterEncodingName;
  });
}

NavigationPtr WebView::reload() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!engine_->URL()) return nullptr;
  auto navigation = beginNavigation();
  engine_->reload();
  return navigation;
}

void WebView::stopLoading() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  engine_->stopLoading();
}

NavigationPtr WebView::goBack() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!engine_->canGoBack()) return nullptr;
  auto navigation = beginNavigation();
  engine_->goBack();
  return navigation;
}

NavigationPtr WebView::goForward() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!engine_->canGoForward()) return nullptr;
  auto navigation = beginNavigation();
  engine_->goForward();
  return navigation;
}

void WebView::evaluateJavaScript(const std::string& script, WebEngine::EvaluationCompletion completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  engine_->evaluateJavaScript(script, std::move(completion));
}

void WebView::engineDecidePolicy(const NavigationAction& action,
                                 std::function<void(NavigationActionPolicy)> decisionHandler) {
  if (const auto delegate = navigationDelegate()) {
    delegate->decidePolicyForNavigationAction(*this, action, std::move(decisionHandler));
  } else {
    decisionHandler(NavigationActionPolicy::Allow);
  }
}

void WebView::engineDidStartProvisionalNavigation() {
  // With nothing pending, the navigation was not begun through this class's load methods, so it
  // gets a fresh object and the delegate still receives a non-null one.
  current_ = pending_ ? std::move(pending_) : std::make_shared<Navigation>();
  pending_.reset();
  if (const auto delegate = navigationDelegate()) delegate->didStartProvisionalNavigation(*this, current_);
}

// Created on first use, not in the constructor, since shared_from_this() needs a view already
// owned by a shared_ptr. The scroll view keeps only a weak pointer back, so the two don't keep
// each other alive.
const std::shared_ptr<WebScrollView>& WebView::scrollView() {
  if (!scrollView_) {
    scrollView_ = std::make_shared<WebScrollView>(std::static_pointer_cast<WebView>(shared_from_this()));
    scrollView_->setFrame(bounds());
    addSubview(scrollView_);
  }
  return scrollView_;
}

void WebView::engineDidPullDown() {
  if (scrollView_) scrollView_->pullToRefresh();
}

// The scroll view is reset before the delegate runs, so the delegate sees the new offset: a y of
// 120 becomes 0, while -60, showing a refresh control, stays -60.
void WebView::engineDidCommitNavigation() {
  if (scrollView_) scrollView_->pageDidCommit();
  if (!current_) current_ = std::make_shared<Navigation>();
  if (const auto delegate = navigationDelegate()) delegate->didCommitNavigation(*this, current_);
}

void WebView::engineDidFinishNavigation() {
  // current_ is emptied before the delegate is called, so a navigation that starts inside the
  // callback is not wiped afterwards.
  auto navigation = std::exchange(current_, nullptr);
  if (!navigation) navigation = std::make_shared<Navigation>();
  if (const auto delegate = navigationDelegate()) delegate->didFinishNavigation(*this, navigation);
}

// If a load is refused before it starts, current_ is null and the object its caller received is
// still in pending_, so that one is reported. When current_ is set, pending_ is left for the load
// still to come.
void WebView::engineDidFailNavigation(const ns::Error& error, bool provisional) {
  auto navigation = std::exchange(current_, nullptr);
  // A load the policy or the engine refused before it started.
  if (!navigation) navigation = pending_ ? std::exchange(pending_, nullptr) : std::make_shared<Navigation>();
  const auto delegate = navigationDelegate();
  if (!delegate) return;
  if (provisional) {
    delegate->didFailProvisionalNavigation(*this, navigation, error);
  } else {
    delegate->didFailNavigation(*this, navigation, error);
  }
}

void WebView::engineDidReceiveScriptMessage(const std::string& name, ns::Value body, bool mainFrame) {
  // The strong reference keeps the view alive until deliver() returns, even if a handler drops the
  // last other one.
  auto self = std::static_pointer_cast<WebView>(shared_from_this());
  const auto controller = configuration_.userContentController();
  controller->deliver(ScriptMessage(name, std::move(body), self, mainFrame));
}

void WebView::engineRunAlert(const std::string& message, std::function<void()> completion) {
  if (const auto delegate = uiDelegate()) {
    delegate->runJavaScriptAlertPanel(*this, message, std::move(completion));
  } else {
    completion();
  }
}

void WebView::engineRunConfirm(const std::string& message, std::function<void(bool)> completion) {
  if (const auto delegate = uiDelegate()) {
    delegate->runJavaScriptConfirmPanel(*this, message, std::move(completion));
  } else {
    completion(false);
  }
}

void WebView::engineRunPrompt(const std::string& message, const std::string& defaultText,
                              std::function<void(std::optional<std::string>)> completion) {
  if (const auto delegate = uiDelegate()) {
    delegate->runJavaScriptTextInputPanel(*this, message, defaultText, std::move(completion));
  } else {
    // No value, as distinct from an empty string, which would be an entered answer.
    completion(std::nullopt);
  }
}

void WebView::userContentDidChange() { engine_->userContentDidChange(); }

}  // namespace wk
