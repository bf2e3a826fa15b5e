#pragma once

// How a web view is set up; read when the web view is made (later changes to the
// configuration do not reach web views already made, except through its user content
// controller, which they follow).

#include <memory>
#include <string>

#include "wk/UserContentController.h"

namespace wk {

class Preferences {
public:
  bool javaScriptEnabled() const { return javaScriptEnabled_; }
  void setJavaScriptEnabled(bool v) { javaScriptEnabled_ = v; }
  bool javaScriptCanOpenWindowsAutomatically() const { return canOpenWindows_; }
  void setJavaScriptCanOpenWindowsAutomatically(bool v) { canOpenWindows_ = v; }
  double minimumFontSize() const { return minimumFontSize_; }
  void setMinimumFontSize(double v) { minimumFontSize_ = v; }

private:
  bool javaScriptEnabled_ = true;
  bool canOpenWindows_ = false;
  double minimumFontSize_ = 0;
};

class WebViewConfiguration {
public:
  WebViewConfiguration() : userContentController_(std::make_shared<UserContentController>()) {}

  const std::shared_ptr<UserContentController>& userContentController() const { return userContentController_; }
  void setUserContentController(std::shared_ptr<UserContentController> c) {
    userContentController_ = c ? std::move(c) : std::make_shared<UserContentController>();
  }
  Preferences& preferences() { return preferences_; }
  const Preferences& preferences() const { return preferences_; }
  // Appended, after a space, to the engine's own user agent.
  const std::string& applicationNameForUserAgent() const { return applicationName_; }
  void setApplicationNameForUserAgent(std::string name) { applicationName_ = std::move(name); }

private:
  std::shared_ptr<UserContentController> userContentController_;
  Preferences preferences_;
  std::string applicationName_;
};

}  // namespace wk
