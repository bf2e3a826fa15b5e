#pragma once

// The Pal SDK's web container: a full-screen window of its own, slid in from the left over
// 0.3 s, holding a navigation controller whose root shows the page in a web view with a
// spinner and a close button. The page drives the container through the bridge
// "OBWebViewKit://method-name/arg1/arg2" (each ":" of the method written "-", arguments
// percent-decoded); only the container methods of a fixed table can be called so.
//
//   auto kit = std::make_shared<OBWebViewKit>();
//   kit->openWithUrl("http://pages.example/share.html", "分享", delegate);
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Error.h"
#include "ns/URL.h"
#include "ui/Bars.h"
#include "ui/Indicators.h"
#include "ui/NavigationController.h"
#include "ui/ViewController.h"
#include "ui/Window.h"
#include "wk/UIWebView.h"

class OBWebViewController;
class OBWebViewKit;

// A page bridge call: the method's name ("setNavigationTitle:") and its arguments in order
// (nullopt for one whose escapes do not decode).
struct OBWebViewKitBridgeCall {
  std::string method;
  std::vector<std::optional<std::string>> arguments;
};

// The call a URL of the bridge scheme (any case) names; nullopt for other URLs.
std::optional<OBWebViewKitBridgeCall> OBWebViewKitBridgeCallFromURL(const ns::URL& url);

// Every method is optional; the defaults are the container's.
class OBWebViewControllerDelegate {
public:
  virtual ~OBWebViewControllerDelegate() = default;
  virtual void webViewControllerDidCloseWithLastError(OBWebViewController& controller, const ns::Error& error) {}
  virtual void webViewControllerDidFailLoadWithError(OBWebViewController& controller, const ns::Error& error) {}
  virtual bool webViewControllerShouldStartLoadWithRequest(OBWebViewController& controller,
                                                           const ns::URLRequest& request,
                                                           wk::UIWebViewNavigationType navigationType) {
    return true;
  }
  virtual bool webViewControllerShouldAutorotateToInterfaceOrientation(OBWebViewController& controller,
                                                                       int orientation) {
    return true;
  }
  virtual unsigned supportedInterfaceOrientationsWithWebVC(OBWebViewController& controller) {
    return ui::InterfaceOrientationMaskAll;
  }
  virtual bool shouldAutorotateWithWebVC(OBWebViewController& controller) { return true; }
};

class OBWebViewKitDelegate {
public:
  virtual ~OBWebViewKitDelegate() = default;
  // An empty error when the page closed normally.
  virtual void webViewKitDidFinishedWithError(OBWebViewKit& kit, const ns::Error& error) {}
  virtual void webViewKitDidLoadWithContentError(OBWebViewKit& kit, const ns::Error& error) {}
  virtual void webViewKitDidLoadWithNetworkError(OBWebViewKit& kit, const ns::Error& error) {}
  virtual bool webViewKitShouldStartLoadWithRequest(OBWebViewKit& kit, const ns::URLRequest& request,
                                                    wk::UIWebViewNavigationType navigationType) {
    return true;
  }
  virtual bool webViewKitShouldAutorotateToInterfaceOrientation(OBWebViewKit& kit, int orientation) { return true; }
  virtual unsigned supportedInterfaceOrientationsWithWebkit(OBWebViewKit& kit) {
    return ui::InterfaceOrientationMaskAll;
  }
  virtual bool shouldAutorotateWithWebkit(OBWebViewKit& kit) { return true; }
};

class OBWebViewController : public ui::ViewController, public wk::UIWebViewDelegate {
public:
  // A cancelled load (-999) is loaded again at most this many times in the controller's life,
  // whatever pages it loads; later cancels go to the delegate.
  static constexpr std::uint64_t kMaxRetries = 4;

  std::shared_ptr<wk::UIWebView> webview;
  std::shared_ptr<ui::ActivityIndicatorView> activityIndicatorView;
  std::optional<std::string> webTitle;
  std::string requestURLStr;
  ns::Error error;
  std::weak_ptr<OBWebViewControllerDelegate> delegate;
  bool finished = false;
  std::uint64_t retryCount = 0;

  void viewDidLoad() override;
  void viewDidDisappear(bool animated) override;
  // Loads requestURLStr (a "local.html" file of the SDK's bundle from its bytes).
  void loadReqURL();
  void stopLoad();
  // Reports the close (with the last error) to the delegate once, then forgets it.
  void doClose();

  bool shouldStartLoadWithRequest(wk::UIWebView& webView, const ns::URLRequest& request,
                                  wk::UIWebViewNavigationType navigationType) override;
  void webViewDidStartLoad(wk::UIWebView& webView) override;
  void webViewDidFinishLoad(wk::UIWebView& webView) override;
  void didFailLoadWithError(wk::UIWebView& webView, const ns::Error& error) override;

  // Rotation, as the delegate answers (defaults: yes, every orientation).
  bool shouldAutorotateToInterfaceOrientation(int orientation) const;
  unsigned supportedInterfaceOrientations() const override;
  bool shouldAutorotate() const override;

private:
  void reportClose();
};

class OBWebNavigationController : public ui::NavigationController {
public:
  using ui::NavigationController::NavigationController;
  // The bar's background from the application's "orbisSDKResource" "NavigationBar" image.
  void viewDidLoad() override;
  // Those of the top controller.
  unsigned supportedInterfaceOrientations() const override;
  bool shouldAutorotate() const override;
};

class OBWebViewKit : public OBWebViewControllerDelegate, public std::enable_shared_from_this<OBWebViewKit> {
public:
  static constexpr double kSlideSeconds = 0.3;

  OBWebViewKit() = default;
  OBWebViewKit(std::string url, std::optional<std::string> title, std::weak_ptr<OBWebViewKitDelegate> delegate);
  ~OBWebViewKit() override;

  std::string requestUrl;
  std::optional<std::string> webTitle;
  std::weak_ptr<OBWebViewKitDelegate> delegate;

  const std::shared_ptr<OBWebViewController>& webViewController() const { return webViewController_; }
  const std::shared_ptr<ui::Window>& window() const { return window_; }

  bool open();
  bool openWithUrl(std::string url, std::optional<std::string> title, std::weak_ptr<OBWebViewKitDelegate> delegate);
  // A controller showing the page for the caller to present itself; no window is made.
  std::shared_ptr<OBWebViewController> getViewControllerWithUrl(std::string url, std::optional<std::string> title,
                                                                std::weak_ptr<OBWebViewKitDelegate> delegate);
  // In the open window when there is one, else opens.
  void loadReqURL(std::string url, std::optional<std::string> title, std::weak_ptr<OBWebViewKitDelegate> delegate);

  void setLeftNavigationBarButton(const std::optional<std::string>& title, const std::optional<std::string>& js);
  void setRightNavigationBarButton(const std::optional<std::string>& title, const std::optional<std::string>& js);
  // "完成" gives a done item, "取消" the cancel item; the script runs in the page when pressed.
  ui::BarButtonItemPtr createNavigationBarButton(const std::optional<std::string>& title,
                                                 const std::optional<std::string>& js);
  void setNavigationTitle(const std::optional<std::string>& title);
  // Each argument is read as a boolean ("1", "YES", "true").
  void setNavigationBarHidden(const std::optional<std::string>& hidden, const std::optional<std::string>& animated);
  void onClickClose();
  void doClose();
  void doCloseWithNotAnimation();
  void closeWindow();
  void MoveOtherWindowOutOfFrame();
  void MoveOhterWindowIntoFrame(bool animated);
  // 0: the screen one width to the left; otherwise the window one width to the left.
  ui::Rect calcFrameByOrientation(int direction) const;
  ui::Rect screenRectOrientationIndependent() const;

  // Runs a bridge call; false (with a log line) for a method outside the table.
  [[nodiscard]] bool performBridgeCall(const OBWebViewKitBridgeCall& call);

  void webViewControllerDidCloseWithLastError(OBWebViewController& controller, const ns::Error& error) override;
  void webViewControllerDidFailLoadWithError(OBWebViewController& controller, const ns::Error& error) override;
  bool webViewControllerShouldStartLoadWithRequest(OBWebViewController& controller, const ns::URLRequest& request,
                                                   wk::UIWebViewNavigationType navigationType) override;
  // The rotation questions go to the delegate.
  bool webViewControllerShouldAutorotateToInterfaceOrientation(OBWebViewController& controller,
                                                               int orientation) override;
  unsigned supportedInterfaceOrientationsWithWebVC(OBWebViewController& controller) override;
  bool shouldAutorotateWithWebVC(OBWebViewController& controller) override;

private:
  void startClosing(bool animated);

  std::shared_ptr<OBWebViewController> webViewController_;
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<ui::Window> keywindow_;
  std::vector<std::shared_ptr<ui::Window>> windowsArray_;
  bool isClosing_ = false;
};
