#pragma once

// What a platform handler (Kite, Pal, mail, ...) offers the SDK: shares and logins through
// the platform's own application (or composer) and the answers that application sends back
// as URLs. Every operation is optional; the defaults answer NO and do nothing. Main thread.

#include <memory>
#include <string>

#include "ns/URL.h"
#include "share/core/VVSocialResponseEntity.h"
#include "ui/ViewController.h"

class VVSocialControllerService;

class VVSocialSnsHandlerDelegate {
public:
  virtual ~VVSocialSnsHandlerDelegate() = default;

  // Gives an incoming URL to the platform SDK; true when it was the platform's.
  [[nodiscard]] virtual bool handleOpenURL(const ns::URL& url) { return false; }
  // Whether the platform's application can take a share.
  virtual bool isClientInstall(const std::string& platformName) { return false; }
  // Starts the platform's login; the completion gets its result.
  virtual void loginWithController(const ui::ViewControllerPtr& controller, VVSocialResponseCompletion completion,
                                   const std::string& snsName) {}
  // Whether the application declares the URL scheme the platform answers on.
  virtual bool checkUrlSchema() { return false; }
  // Whether a share needs a prior authorisation.
  virtual bool needAuthorize() { return false; }
  // A click on one of the handler's platforms: shares the controller service's content.
  virtual void clickHandlerWithSnsName(const std::string& platformName, const ui::ViewControllerPtr& controller,
                                       const std::shared_ptr<VVSocialControllerService>& controllerService) {}
};
