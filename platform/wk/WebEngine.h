#pragma once

// The engine behind a web view: WebKitGTK (the default, a real WebKitWebView placed in the
// application's window) or the scripted engine of the tests (ScriptedEngine.h). The web view
// (WebView.h) owns one engine and is its client; engines report on the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/URL.h"
#include "ns/Value.h"
#include "ns/url/URLRequest.h"
#include "wk/NavigationDelegate.h"
#include "wk/WebViewConfiguration.h"

typedef struct _GtkWidget GtkWidget;

namespace wk {

// One load the web view asks for.
struct EngineLoad {
  enum class Kind { Request, FileURL, HTMLString, Data };
  Kind kind = Kind::Request;
  ns::URLRequest request;                // Request
  std::optional<ns::URL> url;            // FileURL: the file; HTMLString, Data: the base URL
  std::optional<ns::URL> readAccessURL;  // FileURL: the folder (or file) the page may read
  std::string html;                      // HTMLString
  ns::Data data;                         // Data
  std::string mimeType;                  // Data
  std::string characterEncoding;         // Data
  // The address the load shows (for the policy decision and errors).
  std::string address() const;
};

// What an engine reports; the web view implements it.
class EngineClient {
public:
  virtual ~EngineClient() = default;
  virtual void engineDecidePolicy(const NavigationAction& action,
                                  std::function<void(NavigationActionPolicy)> decisionHandler) = 0;
  virtual void engineDidStartProvisionalNavigation() = 0;
  virtual void engineDidCommitNavigation() = 0;
  virtual void engineDidFinishNavigation() = 0;
  virtual void engineDidFailNavigation(const ns::Error& error, bool provisional) = 0;
  virtual void engineDidReceiveScriptMessage(const std::string& name, ns::Value body, bool mainFrame) = 0;
  virtual void engineRunAlert(const std::string& message, std::function<void()> completion) = 0;
  virtual void engineRunConfirm(const std::string& message, std::function<void(bool)> completion) = 0;
  virtual void engineRunPrompt(const std::string& message, const std::string& defaultText,
                               std::function<void(std::optional<std::string>)> completion) = 0;
  // The user pulled down at the top of the page.
  virtual void engineDidPullDown() = 0;
};

class WebEngine {
public:
  // The result of a script (an ns::Value as script-message bodies convert, see
  // UserContentController.h), or the error that ended it.
  using EvaluationCompletion = std::function<void(const ns::Value& result, const std::optional<ns::Error>& error)>;
  // Makes the engine of a web view; the client outlives the engine.
  using Factory =
      std::function<std::unique_ptr<WebEngine>(EngineClient& client, const WebViewConfiguration& configuration)>;

  virtual ~WebEngine() = default;

  // The native widget that shows the page in the real window, or null.
  virtual GtkWidget* widget() { return nullptr; }

  virtual void load(const EngineLoad& load) = 0;
  virtual void reload() = 0;
  virtual void stopLoading() = 0;
  virtual bool canGoBack() const = 0;
  virtual bool canGoForward() const = 0;
  virtual void goBack() = 0;
  virtual void goForward() = 0;
  virtual bool isLoading() const = 0;
  virtual std::optional<ns::URL> URL() const = 0;
  virtual std::string title() const = 0;
  // The page has the keys and its caret is in a field (an input, a text area, editable
  // content): Escape is the page's, and leaves the field unless the page takes it.
  virtual bool isEditingText() const { return false; }

  // Completes on the main thread, never before the call returns.
  virtual void evaluateJavaScript(const std::string& script, EvaluationCompletion completion) = 0;
  // Appended to the engine's own user agent / replacing it (empty: the engine's own).
  virtual void setUserAgent(const std::string& applicationName, const std::string& customUserAgent) = 0;
  // Scrolls the page to the offset (in CSS pixels).
  virtual void scrollTo(double x, double y, bool animated) = 0;
  // The configuration's user content controller changed (handlers or user scripts).
  virtual void userContentDidChange() = 0;

  // Makes engines for web views made from now on; an empty factory restores the default
  // (WebKitGTK when a display is reachable, else the scripted engine).
  static void setFactory(Factory factory);
  static std::unique_ptr<WebEngine> make(EngineClient& client, const WebViewConfiguration& configuration);
  // The WebKitGTK engine, or null when GTK cannot reach a display.
  static std::unique_ptr<WebEngine> makeWebKit(EngineClient& client, const WebViewConfiguration& configuration);

  // Deletes the cookies the web views' pages keep for these domains (a leading "." also
  // covers the subdomains, as does a domain's registrable part: "graph.renren.com" clears
  // what WebKit keeps for "renren.com"). `completion` runs on the main thread once they are
  // gone, never before the call returns.
  static void deleteCookiesForDomains(std::vector<std::string> domains, std::function<void()> completion);
};

}  // namespace wk
