#pragma once

// The authorisation screen of the platforms the share service logs in to: it shows the
// service's authorisation page (the action-9 address) in a web view and watches every
// navigation. When the page reaches the platform's callback path on the share service (its
// scheme, host and port; the same path elsewhere is an ordinary page), the account in the
// callback's query (plain, or the enciphered "ud_get" field) is stored, the official
// account is followed when asked, the account list is fetched, and the screen goes on to the
// next screen or closes with the result. Partial or damaged callbacks never clear a stored
// token or user id; `sendSMS` opens only "sms:" addresses. Logged addresses hide the
// callback's account.
//
// Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialResponseEntity.h"
#include "ui/Alert.h"
#include "ui/Button.h"
#include "ui/ViewController.h"
#include "wk/UIWebView.h"

class VVMaskView;

class VODOauthViewController : public ui::ViewController, public wk::UIWebViewDelegate, public ui::AlertViewDelegate {
public:
  using Text = std::optional<std::string>;

  // Seconds before the next screen is shown after the account list came back.
  static constexpr double kNextScreenDelay = 0.7;
  // Seconds before an "sms:" address the page could not load is opened.
  static constexpr double kSMSDelay = 2.5;

  VODOauthViewController() = default;
  ~VODOauthViewController() override;

  const std::shared_ptr<VVSocialControllerService>& socialControllerService() const { return service_; }
  void setSocialControllerService(std::shared_ptr<VVSocialControllerService> service) { service_ = std::move(service); }

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidDisappear(bool animated) override;

  // The page's address: the service's base address and the action-9 path, its query
  // enciphered. Nothing without an application key or a platform.
  Text oauthPageAddress() const;

  bool shouldStartLoadWithRequest(wk::UIWebView& webView, const ns::URLRequest& request,
                                  wk::UIWebViewNavigationType navigationType) override;
  void webViewDidStartLoad(wk::UIWebView& webView) override;
  void webViewDidFinishLoad(wk::UIWebView& webView) override;
  void didFailLoadWithError(wk::UIWebView& webView, const ns::Error& error) override;
  // Any button of this screen's alerts closes it without telling the UI delegate.
  void alertViewClickedButtonAtIndex(ui::AlertView& alert, long index) override;

  void handleOauth(bool authorised);
  void handleFinishOauth(const VVSocialResponseEntityPtr& response);
  void showNextViewController(const VVSocialResponseEntityPtr& response);

  void closeDirectly();
  void closeDirectly(const VVSocialResponseEntityPtr& response);
  void closeWithCancel();
  void closeWithoutDelegate();
  void closeWithResponse(const VVSocialResponseEntityPtr& response);

  // Opens the address with the application when it is an "sms:" address; false otherwise.
  [[nodiscard]] bool sendSMS(const std::string& address);
  // Flips the follow check.
  void addFollow();

  bool haveOauth() const { return haveOauth_; }
  bool isAddFollow() const { return isAddFollow_; }
  const Text& followUsid() const { return followUsid_; }
  const std::shared_ptr<wk::UIWebView>& webView() const { return webView_; }
  const std::shared_ptr<VVMaskView>& maskView() const { return maskView_; }
  const std::shared_ptr<ui::Button>& addFollowCheckButton() const { return addFollowCheckButton_; }

  std::string className() const override { return "VODOauthViewController"; }

private:
  std::string platformName() const;
  void makeAddFollowView();
  void loadPage();
  // Loads the page, once the account list is known when there is no uid yet.
  void startLoading();
  void showAlert(const std::string& titleKey, const std::string& titleDefault, const std::string& messageKey,
                 const std::string& messageDefault, bool closesScreen);
  std::shared_ptr<VODOauthViewController> self();

  std::shared_ptr<VVSocialControllerService> service_;
  std::shared_ptr<wk::UIWebView> webView_;
  std::shared_ptr<VVMaskView> maskView_;
  std::shared_ptr<ui::View> followView_;
  std::shared_ptr<ui::Button> addFollowCheckButton_;
  std::shared_ptr<ui::AlertView> alert_;
  Text followUsid_;
  bool haveOauth_ = false;
  bool isAddFollow_ = true;
};
