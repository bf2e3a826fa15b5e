#pragma once

// A web view: a view that shows web pages through an engine (WebEngine.h). With WebKitGTK the
// page is a real WebKitWebView placed over the view in the application's window (see
// ui::View::setNativeWidget); with the scripted engine (ScriptedEngine.h) tests drive the
// page's side themselves.
//
// Loads report to the navigation delegate (NavigationDelegate.h), the page's script panels
// go to the UI delegate, and script messages to the handlers of the configuration's user
// content controller (UserContentController.h). Delegates are held weakly.
//
// Made with std::make_shared (or create). Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/URL.h"
#include "ns/Value.h"
#include "ns/url/URLRequest.h"
#include "ui/View.h"
#include "wk/NavigationDelegate.h"
#include "wk/WebEngine.h"
#include "wk/WebScrollView.h"
#include "wk/WebViewConfiguration.h"

namespace wk {

class WebView : public ui::View, private EngineClient, private UserContentController::Observer {
public:
  WebView(const ui::Rect& frame, WebViewConfiguration configuration);
  static std::shared_ptr<WebView> create(const ui::Rect& frame,
                                         WebViewConfiguration configuration = WebViewConfiguration());
  ~WebView() override;

  const WebViewConfiguration& configuration() const { return configuration_; }
  WebEngine& engine() { return *engine_; }

  std::shared_ptr<NavigationDelegate> navigationDelegate() const { return navigationDelegate_.lock(); }
  void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) { navigationDelegate_ = std::move(delegate); }
  std::shared_ptr<wk::UIDelegate> uiDelegate() const { return uiDelegate_.lock(); }
  void setUIDelegate(std::weak_ptr<wk::UIDelegate> delegate) { uiDelegate_ = std::move(delegate); }

  // Replaces the whole user agent (empty: the engine's own with the configuration's
  // application name appended).
  const std::string& customUserAgent() const { return customUserAgent_; }
  void setCustomUserAgent(std::string userAgent);

  // Each load replaces the one in progress (which fails with URLErrorCancelled) and returns
  // the new navigation, or null when there is nothing to load. Pages read no files but those
  // a load grants: loadFileURL its folder, a request for a file URL that file, an HTML string
  // or data with a file base URL what lies under the base.
  NavigationPtr loadRequest(const ns::URLRequest& request);
  // Loads a file URL; the page may read the files under readAccessURL (a folder, or a
  // single file) and no other file. Not a file URL: nothing is loaded.
  NavigationPtr loadFileURL(const ns::URL& url, const ns::URL& readAccessURL);
  // Relative addresses in the page resolve against baseURL (none: about:blank).
  NavigationPtr loadHTMLString(const std::string& html, const std::optional<ns::URL>& baseURL);
  NavigationPtr loadData(const ns::Data& data, const std::string& MIMEType, const std::string& characterEncodingName,
                         const std::optional<ns::URL>& baseURL);
  NavigationPtr reload();
  void stopLoading();
  bool canGoBack() const { return engine_->canGoBack(); }
  bool canGoForward() const { return engine_->canGoForward(); }
  NavigationPtr goBack();
  NavigationPtr goForward();
  bool isLoading() const { return engine_->isLoading(); }
  // The page's address (the new one from the start of a navigation) and title (which the
  // engine may learn shortly after the load has finished).
  std::optional<ns::URL> URL() const { return engine_->URL(); }
  std::string title() const { return engine_->title(); }
  // The page has the keys in one of its fields (see WebEngine::isEditingText).
  bool isEditingText() const { return engine_->isEditingText(); }
  bool keepsEscapeKey() const override { return isEditingText(); }

  // The page's scroll view (made on first use).
  const std::shared_ptr<WebScrollView>& scrollView();

  // Runs `script` in the page's main frame; the completion (may be empty) gets the result
  // as an ns::Value (converted as script-message bodies are; undefined is null) or the error
  // (domain "WKErrorDomain", code 4 for a script that threw, 5 for a result that cannot be
  // converted, such as a function) on the main thread, after this call has returned.
  void evaluateJavaScript(const std::string& script, WebEngine::EvaluationCompletion completion = {});

private:
  friend class ScriptedEngine;

  NavigationPtr beginNavigation();
  // Loads what `fill` describes (the kind and URL set, the request for the URL).
  NavigationPtr startLoad(EngineLoad::Kind kind, const std::optional<ns::URL>& url,
                          const std::function<void(EngineLoad&)>& fill);
  // EngineClient
  void engineDecidePolicy(const NavigationAction& action,
                          std::function<void(NavigationActionPolicy)> decisionHandler) override;
  void engineDidStartProvisionalNavigation() override;
  void engineDidCommitNavigation() override;
  void engineDidFinishNavigation() override;
  void engineDidFailNavigation(const ns::Error& error, bool provisional) override;
  void engineDidReceiveScriptMessage(const std::string& name, ns::Value body, bool mainFrame) override;
  void engineRunAlert(const std::string& message, std::function<void()> completion) override;
  void engineRunConfirm(const std::string& message, std::function<void(bool)> completion) override;
  void engineRunPrompt(const std::string& message, const std::string& defaultText,
                       std::function<void(std::optional<std::string>)> completion) override;
  void engineDidPullDown() override;
  // UserContentController::Observer
  void userContentDidChange() override;

  WebViewConfiguration configuration_;
  std::unique_ptr<WebEngine> engine_;
  std::weak_ptr<NavigationDelegate> navigationDelegate_;
  std::weak_ptr<wk::UIDelegate> uiDelegate_;
  std::string customUserAgent_;
  std::shared_ptr<WebScrollView> scrollView_;
  // The navigation the application started and the engine has not yet begun, and the one
  // under way.
  NavigationPtr pending_;
  NavigationPtr current_;
};

inline constexpr const char* WKErrorDomain = "WKErrorDomain";
enum WKErrorCode : std::int64_t {
  WKErrorUnknown = 1,
  WKErrorWebContentProcessTerminated = 2,
  WKErrorWebViewInvalidated = 3,
  WKErrorJavaScriptExceptionOccurred = 4,
  WKErrorJavaScriptResultTypeIsUnsupported = 5,
};

}  // namespace wk
