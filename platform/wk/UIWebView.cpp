/*
 * Presents a WebView subview through an older interface: loads and history calls are passed on,
 * and the Adapter turns the web view's navigation reports into calls of the older delegate. setUp
 * attaches the subview and runs before each load. Script evaluation, which WebView answers through
 * a completion, is made to look synchronous by running the main loop until the answer comes or the
 * time is up, and scriptString turns the answer into text.
 */
#include "wk/UIWebView.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "dispatch/MainThreadChecker.h"
#include "ns/RunLoop.h"

namespace wk {

// Turns the web view's navigation reports into the older delegate's calls.
class UIWebView::Adapter : public NavigationDelegate {
public:
  explicit Adapter(UIWebView& owner) : owner_(owner) {}

  void decidePolicyForNavigationAction(WebView&, const NavigationAction& action,
                                       std::function<void(NavigationActionPolicy)> decisionHandler) override {
    bool allow = true;
    if (const auto delegate = owner_.delegate()) {
      allow = delegate->shouldStartLoadWithRequest(owner_, action.request, type(action.navigationType));
    }
    // Recorded before the handler is called, because the load may start inside that call and the
    // delegate may then read request(). A refused navigation, or one inside a frame, leaves the
    // last request in place.
    if (allow && action.targetsMainFrame) owner_.request_ = action.request;
    decisionHandler(allow ? NavigationActionPolicy::Allow : NavigationActionPolicy::Cancel);
  }
  void didStartProvisionalNavigation(WebView&, const NavigationPtr&) override {
    if (const auto delegate = owner_.delegate()) delegate->webViewDidStartLoad(owner_);
  }
  void didFinishNavigation(WebView&, const NavigationPtr&) override {
    if (const auto delegate = owner_.delegate()) delegate->webViewDidFinishLoad(owner_);
  }
  // The older delegate has one failure call, so failures before and after the commit both end
  // there.
  void didFailProvisionalNavigation(WebView&, const NavigationPtr&, const ns::Error& error) override {
    if (const auto delegate = owner_.delegate()) delegate->didFailLoadWithError(owner_, error);
  }
  void didFailNavigation(WebView&, const NavigationPtr&, const ns::Error& error) override {
    if (const auto delegate = owner_.delegate()) delegate->didFailLoadWithError(owner_, error);
  }

private:
  static UIWebViewNavigationType type(NavigationType t) {
    switch (t) {
      case NavigationType::LinkActivated:
        return UIWebViewNavigationType::LinkClicked;
      case NavigationType::FormSubmitted:
        return UIWebViewNavigationType::FormSubmitted;
      case NavigationType::BackForward:
        return UIWebViewNavigationType::BackForward;
      case NavigationType::Reload:
        return UIWebViewNavigationType::Reload;
      case NavigationType::FormResubmitted:
        return UIWebViewNavigationType::FormResubmitted;
      case NavigationType::Other:
        break;
    }
    return UIWebViewNavigationType::Other;
  }

  UIWebView& owner_;
};

UIWebView::UIWebView(const ui::Rect& frame) : ui::View(frame) {
  // Placed at the origin because a subview's frame is in its parent's coordinates: a frame at (10,
  // 20) of 300 by 200 gives the page (0, 0) and the same size. It is not added here; setUp does
  // that later, from create once a shared_ptr owns this object.
  webView_ = WebView::create(ui::Rect(0, 0, frame.width(), frame.height()));
  webView_->setAutoresizingMask(ui::ViewAutoresizingFlexibleWidth | ui::ViewAutoresizingFlexibleHeight);
  adapter_ = std::make_shared<Adapter>(*this);
  webView_->setNavigationDelegate(adapter_);
}

std::shared_ptr<UIWebView> UIWebView::create(const ui::Rect& frame) {
  auto view = std::make_shared<UIWebView>(frame);
  view->setUp();
  return view;
}

// The adapter refers to this object, so it is detached here in case the web view outlives it.
UIWebView::~UIWebView() { webView_->setNavigationDelegate({}); }

void UIWebView::setUp() {
  // The check lets create, layoutSubviews and the loads all call this without adding the page
  // twice.
  if (!webView_->superview()) addSubview(webView_);
}

void UIWebView::layoutSubviews() {
  // Views made with make_shared rather than create get their page here.
  setUp();
}

void UIWebView::loadRequest(const ns::URLRequest& request) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  setUp();
  webView_->loadRequest(request);
}

void UIWebView::loadHTMLString(const std::string& html, const std::optional<ns::URL>& baseURL) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  setUp();
  webView_->loadHTMLString(html, baseURL);
}

void UIWebView::loadData(const ns::Data& data, const std::string& MIMEType, const std::string& textEncodingName,
                         const std::optional<ns::URL>& baseURL) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  setUp();
  webView_->loadData(data, MIMEType, textEncodingName, baseURL);
}

void UIWebView::reload() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  webView_->reload();
}
void UIWebView::stopLoading() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  webView_->stopLoading();
}
bool UIWebView::canGoBack() const { return webView_->canGoBack(); }
bool UIWebView::canGoForward() const { return webView_->canGoForward(); }
void UIWebView::goBack() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  webView_->goBack();
}
void UIWebView::goForward() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  webView_->goForward();
}
bool UIWebView::isLoading() const { return webView_->isLoading(); }
std::optional<ns::URLRequest> UIWebView::request() const { return request_; }

// Blocks the caller but keeps the main loop turning, so other main-loop work can run before this
// returns. An empty result can mean a failure, null or an empty string; only the error tells a
// failure apart.
std::string UIWebView::stringByEvaluatingJavaScriptFromString(const std::string& script, ns::Error* error) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  struct State {
    bool done = false;
    ns::Value value;
    std::optional<ns::Error> error;
  };
  // Shared with the completion, which may come after a time-out.
  auto state = std::make_shared<State>();
  webView_->evaluateJavaScript(script, [state](const ns::Value& value, const std::optional<ns::Error>& e) {
    state->value = value;
    state->error = e;
    state->done = true;
  });
  // Goes through a double so that fractions count: 0.5 becomes half a second of clock ticks, not
  // 0.
  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(evaluationTimeout_));
  if (!ns::RunLoop::main().runUntil([&] { return state->done; }, timeout)) {
    char text[96];
    std::snprintf(text, sizeof text, "The page did not answer the script within %g seconds", evaluationTimeout_);
    ns::setError(error, ns::Error::withDescription(WKErrorDomain, WKErrorUnknown, text));
    return {};
  }
  if (state->error) {
    ns::setError(error, *state->error);
    return {};
  }
  return scriptString(state->value);
}

// Null gives an empty string, and so an empty place inside an array, while nested arrays are
// flattened by the recursion: [1, null, [2, 3]] becomes 1,,2,3.
std::string scriptString(const ns::Value& value) {
  switch (value.type()) {
    case ns::Value::Type::Null:
      return {};
    case ns::Value::Type::Bool:
      return value.getBool().value_or(false) ? "true" : "false";
    case ns::Value::Type::Int:
      return std::to_string(*value.getInt());
    case ns::Value::Type::UInt:
      return std::to_string(*value.getUInt());
    case ns::Value::Type::Double: {
      const double d = *value.getDouble();
      // Handled first because to_chars would write nan and inf instead of the script spellings.
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
      char buf[32];
      // Writes the shortest digits that read back as the same number, so 0.1 gives 0.1; that is at
      // most 24 characters, which fit the buffer.
      const auto r = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, r.ptr);
    }
    case ns::Value::Type::String:
      return *value.getString();
    case ns::Value::Type::Array: {
      std::string out;
      bool first = true;
      for (const auto& item : *value.getArray()) {
        // A flag rather than a test for empty output, since a leading null adds no text: [null, 1]
        // gives ,1 and not 1.
        if (!first) out += ',';
        first = false;
        out += scriptString(item);
      }
      return out;
    }
    case ns::Value::Type::Dictionary:
      return "[object Object]";
    default:
      return {};
  }
}

}  // namespace wk
