#pragma once

// The bridge from pages to native code. A page posts a script message whose name the
// configuration lists under a bridge class; the page's controller makes a fresh instance of
// that class and asks it, on a later turn of the main run loop, to perform the operation
// named by the message name followed by ":" with an ExtendJSParam. Bridge classes are found
// by their configured names in a registry. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ns/Value.h"
#include "wk/ScriptLiteral.h"

class CustomWkWebViewController;

// The argument of every bridge operation: the controller that got the message and the body.
class ExtendJSParam {
public:
  ExtendJSParam(std::shared_ptr<CustomWkWebViewController> owner, ns::Value body)
      : owner_(std::move(owner)), body_(std::move(body)) {}
  const std::shared_ptr<CustomWkWebViewController>& owner() const { return owner_; }
  void setOwner(std::shared_ptr<CustomWkWebViewController> owner) { owner_ = std::move(owner); }
  const ns::Value& body() const { return body_; }
  void setBody(ns::Value body) { body_ = std::move(body); }

private:
  std::shared_ptr<CustomWkWebViewController> owner_;
  ns::Value body_;
};

class JSBridge {
public:
  virtual ~JSBridge() = default;
  // Performs `operation` ("share:"); false when the class has no such operation.
  [[nodiscard]] virtual bool performOperation(const std::string& operation,
                                              const std::shared_ptr<ExtendJSParam>& param) = 0;
};

using JSBridgeFactory = std::function<std::shared_ptr<JSBridge>()>;

// Registers (or replaces; an empty factory removes) the bridge class `name`.
void registerJSBridgeClass(const std::string& name, JSBridgeFactory factory);
// A new instance of the class `name`, or null when no such class is registered.
std::shared_ptr<JSBridge> makeJSBridge(const std::string& name);

using wk::JSStringLiteral;
