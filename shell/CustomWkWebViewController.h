#pragma once

// A screen of the application: one bundled (or remote) page in a web view, with the status
// strip (20 points), the navigation bar (44 points below it, unless the configuration hides
// it) and, on a tab's root page (level 0), the tab bar (54 points at the bottom). The
// controller is the script-message handler of every configured message name and hands each
// message to a fresh instance of the configured bridge class (JSBridge.h); the application
// answers pages only by evaluating scripts in them.
//
// Levels: 0 a tab's root page, the opener's level + 1 a pushed page, 11111 the search pages.
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/CWCInfo.h"
#include "shell/NavView.h"
#include "shell/ShareViewController.h"
#include "shell/TabBarView.h"
#include "ui/ImagePickerController.h"
#include "ui/Indicators.h"
#include "ui/ViewController.h"
#include "wk/WebView.h"

class OVProgressHUD;

class CustomWkWebViewController : public ui::ViewController,
                                  public NavViewDelegate,
                                  public TabBarViewDelegate,
                                  public wk::ScriptMessageHandler,
                                  public wk::NavigationDelegate,
                                  public wk::UIDelegate,
                                  public ui::ImagePickerControllerDelegate {
public:
  static constexpr std::int64_t kSearchLevel = 11111;
  static constexpr double kStatusHeight = 20;
  static constexpr double kNavHeight = 44;
  static constexpr double kTabBarHeight = 54;

  // What other parts of the shell plug in: the restricted-mode switch asked when a
  // controller loads its view while the marker is unset, and the page scripts run after each
  // finished load (without them the HUD that the load showed is hidden there).
  struct PageHooks {
    std::function<void(CustomWkWebViewController&)> appleCheck;
    std::function<void(CustomWkWebViewController&)> runTaskWithUrl;
  };
  static PageHooks& pageHooks();

  static std::shared_ptr<CustomWkWebViewController> create(std::shared_ptr<CWCInfo> info = nullptr);
  CustomWkWebViewController();

  const std::shared_ptr<CWCInfo>& cwcInfo() const { return cwcInfo_; }
  void setCwcInfo(std::shared_ptr<CWCInfo> info) { cwcInfo_ = std::move(info); }
  std::int64_t tabIndex() const { return tabIndex_; }
  void setTabIndex(std::int64_t index) { tabIndex_ = index; }
  std::int64_t level() const { return cwcInfo_ ? cwcInfo_->level() : 0; }

  const std::shared_ptr<wk::WebView>& webView() const { return webView_; }
  const std::shared_ptr<NavView>& navView() const { return navView_; }
  const std::shared_ptr<TabBarView>& tabBarView() const { return tabBarView_; }
  const std::shared_ptr<ui::View>& statusView() const { return statusView_; }
  const std::shared_ptr<ui::RefreshControl>& refreshControl() const { return refreshControl_; }
  const std::shared_ptr<OVProgressHUD>& hud() const { return hud_; }
  const std::shared_ptr<ShareViewController>& shareVC() const { return shareVC_; }
  void setShareVC(std::shared_ptr<ShareViewController> share) { shareVC_ = std::move(share); }
  const ui::ImagePtr& image() const { return image_; }
  void setImage(ui::ImagePtr image) { image_ = std::move(image); }
  double y() const { return y_; }
  double h() const { return h_; }

  // --- Set-up and loading ---
  void viewDidLoad() override;
  // The search page takes the typing in its navigation bar's field whenever it shows.
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void initRefreshView();
  void refresh(ui::Control& sender);
  void loadUrl();
  void loadPage();
  std::string mobileRootPath() const;
  std::string fileUrlWithRootPath(const std::string& rootPath) const;
  // The debug page.
  void test();
  void runTaskWithLevelA(std::int64_t level);
  void runTaskWithLevelB(std::int64_t level);
  void viewWillTransitionToSize(ui::Size size, ui::TransitionCoordinator& coordinator) override;
  unsigned supportedInterfaceOrientations() const override { return ui::InterfaceOrientationMaskPortrait; }

  // --- Operations of the bridge and the page scripts ---
  // Overridable, as the platform's methods are: a subclass may follow the texts shown.
  virtual void setMsg(const std::string& text);
  void hideHud();
  void showAlert(const std::string& text);
  void updateVersion(const std::string& updateLog, const std::string& url);
  void openUrl(const std::string& address);
  void setSearchInfo(const std::string& text);
  void imageDidFinishSaving(const std::optional<ns::Error>& error);
  // Pushes a page for `info` over this one, only while this one is the top of its stack: a
  // second click that lands on the page sliding away (a double click) opens nothing more.
  void push(std::shared_ptr<CWCInfo> info);
  // Evaluates `script` in the page (nothing when the view has not loaded).
  void evaluate(const std::string& script, wk::WebEngine::EvaluationCompletion completion = {});

  // --- Bars ---
  void leftItemClick(ui::Button& sender) override;
  void rightItemClick(ui::Button& sender) override;
  void searchItemClick(ui::Button& sender) override;
  void tabBarItemClick(ui::Button& sender) override;
  // Escape (and Alt+Left) on a pushed page: what its back arrow does.
  bool accessibilityPerformEscape() override;

  // --- Web view ---
  void didReceiveScriptMessage(wk::UserContentController& controller, const wk::ScriptMessage& message) override;
  void didFinishNavigation(wk::WebView& webView, const wk::NavigationPtr& navigation) override;
  void didFailProvisionalNavigation(wk::WebView& webView, const wk::NavigationPtr& navigation,
                                    const ns::Error& error) override;
  void didFailNavigation(wk::WebView& webView, const wk::NavigationPtr& navigation, const ns::Error& error) override;
  void runJavaScriptAlertPanel(wk::WebView& webView, const std::string& message,
                               std::function<void()> completionHandler) override;

  // --- Photo picker ---
  void imagePickerControllerDidFinishPickingMediaWithInfo(ui::ImagePickerController& picker,
                                                          const ns::Value& info) override;
  void imagePickerControllerDidCancel(ui::ImagePickerController& picker) override;

  // --- Content server and page scripts ---
  using ReplyHandler = std::function<void(const ns::Value& reply)>;
  using FailureHandler = std::function<void()>;
  // One new session manager per request with a 5 s time-out; without a failure closure a
  // failure hides the HUD and shows "网络不给力".
  void postDataWithurl(const std::string& url, const ns::Value& params, ReplyHandler success, FailureHandler failure);
  void getDataWithurl(const std::string& url, const ns::Value& params, ReplyHandler success, FailureHandler failure);
  // The script step after every finished load, chosen by the page's file name.
  void runTaskWithUrl();
  void requestData();
  void listRefresh();
  void requestData2();
  void requestData3();
  void requestData4();
  void requestData5();
  void appleCheck();
  // The device identifier sent as "mime": 32 upper-case hexadecimal digits.
  static std::string GetUUID();
  // Write "data.js" and "searchdata.js" in Documents, atomically.
  static void writeData(const std::string& text);
  static void writeData2(const std::string& text);
  // Compact JSON text of `object`; "{}" when it cannot be written.
  static std::string bv_jsonStringWithPrettyPrint(bool pretty, const ns::Value& object);

  std::string className() const override { return "CustomWkWebViewController"; }

private:
  std::shared_ptr<CustomWkWebViewController> me();
  // This page is the top of its navigation stack: what its bars and page ask for acts.
  bool isTopOfStack();
  // The search page, whose field in the navigation bar takes the typing.
  bool isSearchPage();
  wk::NavigationPtr startPageLoad();
  void loadFinished(const wk::NavigationPtr& navigation, bool failed);
  void request(const std::string& method, const std::string& url, const ns::Value& params, ReplyHandler success,
               FailureHandler failure);
  std::string listStartScript();
  void requestTemplates(std::function<void(CustomWkWebViewController&)> start,
                        std::function<void(CustomWkWebViewController&)> failed = nullptr);

  std::shared_ptr<ui::RefreshControl> refreshControl_;
  double y_ = 0;
  double h_ = 0;
  std::shared_ptr<CWCInfo> cwcInfo_;
  std::int64_t tabIndex_ = 0;
  std::shared_ptr<wk::WebView> webView_;
  ui::ImagePtr image_;
  std::shared_ptr<ShareViewController> shareVC_;
  std::shared_ptr<TabBarView> tabBarView_;
  std::shared_ptr<NavView> navView_;
  std::shared_ptr<ui::View> statusView_;
  std::shared_ptr<OVProgressHUD> hud_;
  // The HUDs loadUrl showed, by the navigation they wait for.
  std::vector<std::pair<wk::NavigationPtr, std::weak_ptr<OVProgressHUD>>> loadHuds_;
};
