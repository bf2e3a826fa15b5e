#pragma once

// Authorisation on Kite's web pages when the Kite application is not installed. One shared
// handler runs at most one flow: it presents a modal web view titled "Kite登录" over the
// caller's controller, loads Kite's mobile-check page, then (each time Kite's page opens
// "<app id>://wapoauth?...") the SMS authorisation page, and ends when Kite's page opens
// "<app id>://oauth?..." (KTApi turns that into the SendAuthResp) or when the user leaves
// through "取消" and confirms in an alert (the flow's delegate gets errCode -2).
//
// The pages' host is configuration: $APP_KITE_OPEN_PLATFORM, else the loopback stand-in
// that scripts/run.sh starts (http://127.0.0.1:8730).
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kite/BaseReq.h"
#include "ns/URL.h"
#include "ui/Alert.h"
#include "ui/Bars.h"
#include "ui/ViewController.h"
#include "wk/UIWebView.h"

class KTApiDelegate;

// The base address of Kite's web authorisation pages, without a trailing "/"; read when
// each flow builds its addresses.
std::string KTWebAuthorisationAddress();

class KTUIWebViewControllDelegate {
public:
  virtual ~KTUIWebViewControllDelegate() = default;
  virtual void onHiddenLeftBar() {}
  virtual void onShowLeftBar() {}
};

// The controller that holds the flow's web view (over the whole screen). Links to schemes
// that an installed application declares (Kite's pages end by opening the application's
// own scheme) are handed to the system instead of being loaded, as the platform's web
// view does.
class KTUIWebViewControll : public ui::ViewController, public wk::UIWebViewDelegate {
public:
  explicit KTUIWebViewControll(std::weak_ptr<KTUIWebViewControllDelegate> delegate);
  ~KTUIWebViewControll() override;

  void viewDidLoad() override;
  // Loads the address in the web view.
  void refresh(const std::string& address);
  const std::shared_ptr<wk::UIWebView>& webView() const { return webView_; }

  bool shouldStartLoadWithRequest(wk::UIWebView& webView, const ns::URLRequest& request,
                                  wk::UIWebViewNavigationType navigationType) override;

  std::string className() const override { return "KTUIWebViewControll"; }

private:
  std::shared_ptr<wk::UIWebView> webView_;
  std::weak_ptr<KTUIWebViewControllDelegate> delegate_;
};

class WapAuthHandler : public KTUIWebViewControllDelegate,
                       public ui::AlertViewDelegate,
                       public std::enable_shared_from_this<WapAuthHandler> {
public:
  static std::shared_ptr<WapAuthHandler> shareWapAuthHandlerInstance();

  // Ends a flow that still runs (its delegate hears nothing), then starts a new one. The
  // mobile-check page loads 0.1 s later on the process clock. Always true.
  bool beginWapAuth(const std::shared_ptr<SendAuthReq>& req, const std::shared_ptr<ui::ViewController>& currentVC,
                    const std::string& appId, const std::shared_ptr<KTApiDelegate>& delegate);
  // True when the URL is "<app id>://wapoauth?<something>" for the running flow: the SMS
  // authorisation page is loaded with that something appended (getSMSAuthorizeUrl).
  [[nodiscard]] bool handleWapOAuthOpenUrl(const ns::URL& url);
  // Ends the running flow (dismissing its controller); false when none runs.
  bool endWapAuth();
  // The "取消" button: asks in an alert whether to leave.
  void cancelWapOAuth();
  void alertViewClickedButtonAtIndex(ui::AlertView& alert, long index) override;

  // The flow's uid is drawn from the system's random source for each flow (0 to 2^31 - 1).
  std::string getMobileCheckUrl() const;
  // The pairs that Kite's page passed come last, each name and value escaped so that none
  // ends the query or adds a fragment; pairs naming a field the address sets itself (a
  // second "redirect_uri", "state", ...) are left out.
  std::string getSMSAuthorizeUrl(const std::string& passed) const;
  std::shared_ptr<KTUIWebViewControll> getWebViewController();
  // Ends the flow without any response.
  void onCancelOAuthWebView();
  void onHiddenLeftBar() override;
  void onShowLeftBar() override;

  bool isRunning() const { return running_; }
  // The running flow's request (its state is the one an answer must carry).
  const std::shared_ptr<SendAuthReq>& request() const { return sendAuthReq_; }
  // The flow's controller; null between flows.
  const std::shared_ptr<KTUIWebViewControll>& webViewController() const { return webViewController_; }

private:
  void cancelButtonTapped(ui::BarButtonItem&) { cancelWapOAuth(); }
  void dismissController();

  std::shared_ptr<KTUIWebViewControll> webViewController_;
  std::string appId_;
  std::uint64_t timeStamp_ = 0;
  std::shared_ptr<SendAuthReq> sendAuthReq_;
  std::weak_ptr<KTApiDelegate> delegate_;
  bool running_ = false;
  std::shared_ptr<ui::AlertView> alert_;
};
