#pragma once

// The older web view (the platform's UIWebView) that the SDKs' screens use, on the same
// engines as wk::WebView: a view holding a wk::WebView over its bounds.
//
// Its delegate is asked about every load (shouldStartLoadWithRequest, with the navigation
// type; false refuses it and nothing more is reported) and told when an allowed load starts,
// finishes or fails (codes as NavigationDelegate.h says: URLErrorCancelled -999 for an
// interrupted load, "WebKitErrorDomain" 102 for one interrupted by a policy change).
//
// stringByEvaluatingJavaScriptFromString is synchronous: it runs the main loop until the
// page answers, at most evaluationTimeout() seconds, and answers the result as text (as
// the script's String() would give it; "" for null, undefined and failures).
//
// Made with std::make_shared (or create). Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/URL.h"
#include "ns/url/URLRequest.h"
#include "ui/View.h"
#include "wk/WebScrollView.h"
#include "wk/WebView.h"

namespace wk {

class UIWebView;

enum class UIWebViewNavigationType {
  LinkClicked = 0,
  FormSubmitted = 1,
  BackForward = 2,
  Reload = 3,
  FormResubmitted = 4,
  Other = 5,
};

class UIWebViewDelegate {
public:
  virtual ~UIWebViewDelegate() = default;
  virtual bool shouldStartLoadWithRequest(UIWebView& webView, const ns::URLRequest& request,
                                          UIWebViewNavigationType navigationType) {
    return true;
  }
  virtual void webViewDidStartLoad(UIWebView& webView) {}
  virtual void webViewDidFinishLoad(UIWebView& webView) {}
  virtual void didFailLoadWithError(UIWebView& webView, const ns::Error& error) {}
};

class UIWebView : public ui::View {
public:
  // The longest a synchronous evaluation waits for the page, in seconds.
  static constexpr double kDefaultEvaluationTimeout = 10;

  explicit UIWebView(const ui::Rect& frame);
  static std::shared_ptr<UIWebView> create(const ui::Rect& frame);
  ~UIWebView() override;

  std::shared_ptr<UIWebViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<UIWebViewDelegate> delegate) { delegate_ = std::move(delegate); }

  void loadRequest(const ns::URLRequest& request);
  void loadHTMLString(const std::string& html, const std::optional<ns::URL>& baseURL);
  void loadData(const ns::Data& data, const std::string& MIMEType, const std::string& textEncodingName,
                const std::optional<ns::URL>& baseURL);
  void reload();
  void stopLoading();
  bool canGoBack() const;
  bool canGoForward() const;
  void goBack();
  void goForward();
  bool isLoading() const;
  // The request of the page shown (or being loaded), if any.
  std::optional<ns::URLRequest> request() const;

  // The result as text, or "" with *error set when the script failed or the page did not
  // answer in time.
  std::string stringByEvaluatingJavaScriptFromString(const std::string& script, ns::Error* error = nullptr);
  double evaluationTimeout() const { return evaluationTimeout_; }
  void setEvaluationTimeout(double seconds) { evaluationTimeout_ = seconds; }

  // Recorded: pages are shown at the scale they ask for.
  bool scalesPageToFit() const { return scalesPageToFit_; }
  void setScalesPageToFit(bool v) { scalesPageToFit_ = v; }

  const std::shared_ptr<WebScrollView>& scrollView() { return webView_->scrollView(); }
  // The web view underneath (its engine is the page's).
  WebView& webView() { return *webView_; }

  void layoutSubviews() override;

private:
  class Adapter;
  void setUp();

  std::shared_ptr<WebView> webView_;
  std::shared_ptr<Adapter> adapter_;
  std::weak_ptr<UIWebViewDelegate> delegate_;
  std::optional<ns::URLRequest> request_;
  double evaluationTimeout_ = kDefaultEvaluationTimeout;
  bool scalesPageToFit_ = false;
};

// The text a script's value gives with String() (null and undefined give "").
std::string scriptString(const ns::Value& value);

}  // namespace wk
