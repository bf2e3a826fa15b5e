#pragma once

// Makes the screen of a controller kind for the controller service: 2 the share list, 3 the
// share edit screen, 7 the authorisation screen, 9 the friend picker. Each screen registers
// its maker for its kind; a kind without one gets the SDK's built-in stand-in, any other
// kind nothing. Every kind asked for is recorded, in order.
//
// install() puts the factory, the UI helper's bar and button styling and the icon action
// sheet in place as the SDK's screens, with the share list for kind 2, the share edit screen
// for kind 3, the authorisation screen for kind 7 and the friend picker for kind 9 unless
// other makers were registered for them. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "share/core/VVSocialScreens.h"
#include "ui/ViewController.h"

class VODViewControllerFactory {
public:
  // The screen for the service (which it holds weakly).
  using Maker = std::function<ui::ViewControllerPtr(const std::shared_ptr<VVSocialControllerService>& service)>;

  static VODViewControllerFactory& sharedInstance();
  static void install();

  void registerScreen(std::int32_t kind, Maker maker);
  // Null for a kind without a screen, or when making it failed (logged).
  ui::ViewControllerPtr createSocialViewController(std::int32_t kind, const std::optional<std::string>& platformName,
                                                   const std::shared_ptr<VVSocialControllerService>& service);

  const std::vector<std::int32_t>& viewControllerStack() const { return viewControllerStack_; }
  void setViewControllerStack(std::vector<std::int32_t> stack) { viewControllerStack_ = std::move(stack); }

private:
  VODViewControllerFactory() = default;

  std::map<std::int32_t, Maker> makers_;
  std::vector<std::int32_t> viewControllerStack_;
  // The screens in place before install(): the stand-ins of kinds without a maker.
  std::shared_ptr<VVSocialScreens> builtIn_;

  friend class VODFactoryScreens;
};
