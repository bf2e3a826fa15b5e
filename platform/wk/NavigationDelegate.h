#pragma once

// The web view's navigation delegate and what it is told about: every navigation a page or
// the application starts is offered to decidePolicyForNavigationAction first (the handler
// must be called once, now or later); an allowed one then starts (didStartProvisional...),
// commits when the first data of the new page arrives (didCommit...) and finishes
// (didFinish...). A navigation that fails before it commits reports
// didFailProvisionalNavigation, after it didFailNavigation; a refused navigation reports
// nothing more. Errors carry the codes callers test: URLErrorDomain -999 for a cancelled load
// (stopLoading, or a new load replacing it), "WebKitErrorDomain" 102 for a load interrupted by
// a policy change, other URLErrorDomain codes for network and file failures; the failing
// address is under URLErrorFailingURLStringErrorKey.

#include <functional>
#include <memory>
#include <optional>

#include "ns/Error.h"
#include "ns/url/URLRequest.h"

namespace wk {

class WebView;

inline constexpr const char* WebKitErrorDomain = "WebKitErrorDomain";
inline constexpr std::int64_t WebKitErrorFrameLoadInterruptedByPolicyChange = 102;

enum class NavigationType {
  LinkActivated = 0,
  FormSubmitted = 1,
  BackForward = 2,
  Reload = 3,
  FormResubmitted = 4,
  Other = -1,
};

enum class NavigationActionPolicy { Cancel = 0, Allow = 1 };

struct NavigationAction {
  ns::URLRequest request;
  NavigationType navigationType = NavigationType::Other;
  // False for a navigation inside a frame of the page.
  bool targetsMainFrame = true;
};

// One navigation, the same object from its policy decision to its end. Compared by identity.
class Navigation {};
using NavigationPtr = std::shared_ptr<Navigation>;

class NavigationDelegate {
public:
  virtual ~NavigationDelegate() = default;
  // Allows every navigation unless overridden.
  virtual void decidePolicyForNavigationAction(WebView& webView, const NavigationAction& action,
                                               std::function<void(NavigationActionPolicy)> decisionHandler) {
    decisionHandler(NavigationActionPolicy::Allow);
  }
  virtual void didStartProvisionalNavigation(WebView& webView, const NavigationPtr& navigation) {}
  virtual void didCommitNavigation(WebView& webView, const NavigationPtr& navigation) {}
  virtual void didFinishNavigation(WebView& webView, const NavigationPtr& navigation) {}
  virtual void didFailProvisionalNavigation(WebView& webView, const NavigationPtr& navigation, const ns::Error& error) {
  }
  virtual void didFailNavigation(WebView& webView, const NavigationPtr& navigation, const ns::Error& error) {}
};

// The page's script panels (alert, confirm, prompt). Each completion must be called once,
// when the user has answered; the page waits until then. A completion dropped without being
// called answers as a dismissal (confirm false, prompt nothing). Without a UI delegate an
// alert is dismissed at once, a confirm answers false and a prompt nothing.
class UIDelegate {
public:
  virtual ~UIDelegate() = default;
  virtual void runJavaScriptAlertPanel(WebView& webView, const std::string& message,
                                       std::function<void()> completionHandler) {
    completionHandler();
  }
  virtual void runJavaScriptConfirmPanel(WebView& webView, const std::string& message,
                                         std::function<void(bool)> completionHandler) {
    completionHandler(false);
  }
  virtual void runJavaScriptTextInputPanel(WebView& webView, const std::string& prompt, const std::string& defaultText,
                                           std::function<void(std::optional<std::string>)> completionHandler) {
    completionHandler(std::nullopt);
  }
};

}  // namespace wk
