#pragma once

// What a web view's pages get from the application besides their own content: script-message
// handlers (the bridge from a page to native code) and user scripts (run in every page).
//
// A page posts with `window.webkit.messageHandlers.NAME.postMessage(value)`; the handler
// registered for NAME gets it on the main thread as a ScriptMessage. The body is the posted
// value as an ns::Value: objects become dictionaries (read them by key: the engine does not
// keep key order), arrays arrays, strings strings, booleans bool, null and undefined null.
// Script numbers are doubles; a whole number within the 53-bit range (|n| <= 2^53) becomes
// an integer value, so a body echoed back as JSON keeps its text ("3", not "3.0"); any other
// number stays a double. Dates become dates. A value that refers back to itself becomes null
// where it repeats; a body is cut off after 1,048,576 values (2^20).
//
// One controller may serve several web views (each message names its web view). Handlers
// are held weakly: the owner of a handler keeps it alive (a controller that is the handler
// of its own web view would otherwise never be freed). Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "ns/Value.h"

namespace wk {

class WebView;
class UserContentController;

class ScriptMessage {
public:
  ScriptMessage(std::string name, ns::Value body, std::weak_ptr<WebView> webView, bool mainFrame)
      : name_(std::move(name)), body_(std::move(body)), webView_(std::move(webView)), mainFrame_(mainFrame) {}
  const std::string& name() const { return name_; }
  const ns::Value& body() const { return body_; }
  std::shared_ptr<WebView> webView() const { return webView_.lock(); }
  // Whether the page that posted is the main frame's. WebKitGTK does not tell frames apart
  // for messages: with it every message counts as the main frame's.
  bool isMainFrame() const { return mainFrame_; }

private:
  std::string name_;
  ns::Value body_;
  std::weak_ptr<WebView> webView_;
  bool mainFrame_;
};

class ScriptMessageHandler {
public:
  virtual ~ScriptMessageHandler() = default;
  virtual void didReceiveScriptMessage(UserContentController& controller, const ScriptMessage& message) = 0;
};

enum class UserScriptInjectionTime { AtDocumentStart = 0, AtDocumentEnd = 1 };

class UserScript {
public:
  UserScript(std::string source, UserScriptInjectionTime injectionTime, bool forMainFrameOnly)
      : source_(std::move(source)), injectionTime_(injectionTime), forMainFrameOnly_(forMainFrameOnly) {}
  const std::string& source() const { return source_; }
  UserScriptInjectionTime injectionTime() const { return injectionTime_; }
  bool isForMainFrameOnly() const { return forMainFrameOnly_; }

private:
  std::string source_;
  UserScriptInjectionTime injectionTime_;
  bool forMainFrameOnly_;
};

class UserContentController : public std::enable_shared_from_this<UserContentController> {
public:
  // What the web views using this controller follow (the engines mirror it).
  class Observer {
  public:
    virtual ~Observer() = default;
    virtual void userContentDidChange() = 0;
  };

  UserContentController() = default;
  UserContentController(const UserContentController&) = delete;
  UserContentController& operator=(const UserContentController&) = delete;

  // Registers `handler` for messages named `name`. A name takes one handler: adding a second
  // one for a name already registered throws ns::Exception ("NSInvalidArgumentException").
  void addScriptMessageHandler(const std::shared_ptr<ScriptMessageHandler>& handler, const std::string& name);
  // Unknown names are ignored.
  void removeScriptMessageHandlerForName(const std::string& name);
  // The handler for `name`, or null (none, or it has gone).
  std::shared_ptr<ScriptMessageHandler> handlerForName(const std::string& name) const;
  // The registered names, in the order they were added.
  std::vector<std::string> scriptMessageHandlerNames() const;

  // User scripts run in every page loaded after they were added (in its main frame only, or
  // in every frame), at the start of the document (before its own scripts) or at its end
  // (when it has been parsed, before the load finishes).
  void addUserScript(UserScript script);
  void removeAllUserScripts();
  const std::vector<UserScript>& userScripts() const { return userScripts_; }

  // Hands a message to its handler; false when no live handler has the name.
  bool deliver(const ScriptMessage& message);

  void addObserver(Observer* observer);
  void removeObserver(Observer* observer);

private:
  void changed();

  std::vector<std::pair<std::string, std::weak_ptr<ScriptMessageHandler>>> handlers_;
  std::vector<UserScript> userScripts_;
  std::vector<Observer*> observers_;
};

}  // namespace wk
