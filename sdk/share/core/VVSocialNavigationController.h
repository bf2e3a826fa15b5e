#pragma once

// The navigation controller the SDK wraps around each of its screens: it turns with the
// device within the configuration's orientations. Main thread only.

#include "ui/NavigationController.h"

class VVSocialNavigationController : public ui::NavigationController {
public:
  using ui::NavigationController::NavigationController;

  bool shouldAutorotate() const override { return true; }
  // The configuration's socialInterfaceOrientations.
  unsigned supportedInterfaceOrientations() const override;

  std::string className() const override { return "VVSocialNavigationController"; }
};
