#pragma once

// The SDK's screens for one share: it builds the share list, share edit and authorisation
// screens, knows which platform's screen is shown and which comes after an authorisation,
// and reports to its UI delegate.
//
// The interface the platforms use (the screens' own implementation provides it).
// Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "share/core/VVSocialUIDelegate.h"
#include "ui/ViewController.h"

// Screen kinds.
enum VVSocialViewControllerType : std::int32_t {
  VVSocialViewControllerTypeNone = -1,  // no next screen
  VVSocialViewControllerTypeShareList = 2,
  VVSocialViewControllerTypeShareEdit = 3,
  VVSocialViewControllerTypeAccount = 4,
  VVSocialViewControllerTypeOauth = 7,
  VVSocialViewControllerTypeFriendList = 9,
  VVSocialViewControllerTypeIconActionSheet = 10,
};

class VVSocialControllerService {
public:
  using Text = std::optional<std::string>;

  virtual ~VVSocialControllerService() = default;

  // The content being shared.
  virtual std::shared_ptr<VVSocialData> socialData() const = 0;
  // Held weakly.
  virtual std::shared_ptr<VVSocialUIDelegate> socialUIDelegate() const = 0;
  virtual void setSocialUIDelegate(const std::shared_ptr<VVSocialUIDelegate>& delegate) = 0;
  // The platform whose screen is shown.
  virtual Text currentSnsPlatformName() const = 0;
  // The screen kind to show after a successful authorisation.
  virtual std::int32_t nextViewController() const = 0;
  virtual void setNextViewController(std::int32_t kind) = 0;

  // A screen of the kind for the platform, to push; null when there is none.
  virtual ui::ViewControllerPtr getSocialViewController(std::int32_t kind, const std::string& platformName) = 0;
  // The share edit and authorisation screens in the SDK's navigation controller, to present.
  virtual ui::ViewControllerPtr getSocialShareEditControllerInternal(const std::string& platformName,
                                                                     const Text& sourceOpType) = 0;
  virtual ui::ViewControllerPtr getSocialOauthControllerInternal(const std::string& platformName,
                                                                 const Text& sourceOpType) = 0;
};

using VVSocialControllerServicePtr = std::shared_ptr<VVSocialControllerService>;
