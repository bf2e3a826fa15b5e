#pragma once

// What the share SDK tells the party that waits for a share, login or screen: the results,
// the closed screens and the chosen platform. Every operation is optional; the defaults
// do nothing. Called on the main thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "share/core/VVSocialResponseEntity.h"

namespace ui {
class NavigationController;
}
class VVSocialControllerService;
class VVSocialData;

class VVSocialUIDelegate {
public:
  virtual ~VVSocialUIDelegate() = default;

  // Asked by the authorisation screen when it closes after a successful authorisation:
  // true when the delegate has taken over the navigation; nullopt when it does not answer.
  virtual std::optional<bool> closeOauthWebViewController(
      const std::shared_ptr<ui::NavigationController>& navigationController,
      const std::shared_ptr<VVSocialControllerService>& controllerService) {
    return std::nullopt;
  }
  // A screen of that kind (VVSocialViewControllerType) was closed.
  virtual void didCloseUIViewController(std::int32_t viewControllerType) {}
  // The result of a share, login or cancellation.
  virtual void didFinishGetVVSocialDataInViewController(const VVSocialResponseEntityPtr& response) {}
  // The user picked a platform.
  virtual void didSelectSocialPlatform(const std::string& platformName, const std::shared_ptr<VVSocialData>& data) {}
  // True makes the icon sheet share directly instead of through the platform's click.
  virtual bool isDirectShareInIconActionSheet() { return false; }
};
