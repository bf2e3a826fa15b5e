#pragma once

// What a platform does when it is picked or logged in to, and its share state.
//
// A click counts the tap, then either opens the share edit screen (after a login when the
// platform needs one and the user holds no valid authorisation) or hands the click to the
// handler that owns the platform. A login goes to the platform's login delegate when its
// application can take it, else to the SDK's authorisation page when the platform has one.
// While a login runs the platform stands between the controller service and its UI
// delegate, so that it sees the login's result first and can go on to the edit screen.
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialResponseEntity.h"
#include "share/core/VVSocialSnsHandlerDelegate.h"
#include "share/core/VVSocialUIDelegate.h"
#include "ui/ViewController.h"

class VVSocialSnsPlatform;

// What the platform handlers' login results and cancelled logins carry.
inline constexpr const char* kVVSocialCancelledMessage = "user cancel the operation";
inline constexpr std::int32_t kVVSocialLoginResponseType = 9;
inline constexpr std::int32_t kVVSocialLoginControllerType = 7;

class VVSocialSnsPlatformInternal : public VVSocialUIDelegate,
                                    public std::enable_shared_from_this<VVSocialSnsPlatformInternal> {
public:
  using Text = std::optional<std::string>;

  // Keeps the descriptor's name; the descriptor itself is held weakly (it owns this object).
  explicit VVSocialSnsPlatformInternal(const std::shared_ptr<VVSocialSnsPlatform>& platform);

  const std::string& platformName() const { return platformName_; }
  std::shared_ptr<VVSocialSnsPlatform> snsPlatform() const { return snsPlatform_.lock(); }
  // The registered platform's number for this name, 0 when none.
  std::int32_t shareToType() const;

  // "1" while a login started from a share click runs, else "0".
  const std::string& shareStatus() const { return shareStatus_; }
  void setShareStatus(std::string status) { shareStatus_ = std::move(status); }
  // Hides the platform from the SDK's own share list and icon sheet.
  bool isHidden() const { return isHidden_; }
  void setIsHidden(bool hidden) { isHidden_ = hidden; }
  const VVSocialResponseCompletion& loginCompletion() const { return loginCompletion_; }
  void setLoginCompletion(VVSocialResponseCompletion completion) { loginCompletion_ = std::move(completion); }
  // The UI delegate that was in place before this platform put itself in between.
  const std::shared_ptr<VVSocialUIDelegate>& socialUIDelegate() const { return socialUIDelegate_; }
  void setSocialUIDelegate(std::shared_ptr<VVSocialUIDelegate> delegate) { socialUIDelegate_ = std::move(delegate); }
  // The handler that logs in through the platform's own application.
  const std::shared_ptr<VVSocialSnsHandlerDelegate>& socialLoginDelegate() const { return socialLoginDelegate_; }
  void setSocialLoginDelegate(std::shared_ptr<VVSocialSnsHandlerDelegate> delegate) {
    socialLoginDelegate_ = std::move(delegate);
  }

  void snsClickHandlerWithController(const ui::ViewControllerPtr& controller,
                                     const VVSocialControllerServicePtr& controllerService, bool isPresent,
                                     const Text& sourceOpType);
  void snsLoginHandlerrWithController(const ui::ViewControllerPtr& controller,
                                      const VVSocialControllerServicePtr& controllerService, bool isPresent,
                                      VVSocialResponseCompletion loginCompletion, const Text& sourceOpType);

  // A login result (any screen kind but share edit) reaches the login completion 0.5 s
  // later; a share edit result goes on to the saved delegate.
  void didFinishGetVVSocialDataInViewController(const VVSocialResponseEntityPtr& response) override;
  void didCloseUIViewController(std::int32_t viewControllerType) override;
  // The saved delegate's answer; else, after a login started by a share click, the edit
  // screen is pushed on `navigationController` and the answer is true.
  std::optional<bool> closeOauthWebViewController(const std::shared_ptr<ui::NavigationController>& navigationController,
                                                  const VVSocialControllerServicePtr& controllerService) override;
  // Calls the login completion once and drops it.
  void performLoginCompletion(const VVSocialResponseEntityPtr& response);

private:
  // Shows this platform's share edit screen and gives the saved UI delegate back.
  void showEditScreen(const ui::ViewControllerPtr& controller, const VVSocialControllerServicePtr& controllerService,
                      bool isPresent, const Text& sourceOpType);

  std::string platformName_;
  std::weak_ptr<VVSocialSnsPlatform> snsPlatform_;
  std::string shareStatus_ = "0";
  bool isHidden_ = false;
  VVSocialResponseCompletion loginCompletion_;
  std::shared_ptr<VVSocialUIDelegate> socialUIDelegate_;
  std::shared_ptr<VVSocialSnsHandlerDelegate> socialLoginDelegate_;
};
