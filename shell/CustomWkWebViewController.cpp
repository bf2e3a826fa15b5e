#include "shell/CustomWkWebViewController.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dispatch/MainThreadChecker.h"
#include "dispatch/Queue.h"
#include "ns/Bundle.h"
#include "ns/ConsoleLog.h"
#include "ns/FileManager.h"
#include "ns/PathUtils.h"
#include "ns/StringUtils.h"
#include "ns/url/URLRequest.h"
#include "overlays/OVProgressHUD.h"
#include "overlays/PopupViewAnimationSpring.h"
#include "overlays/PopupViewController.h"
#include "shell/AppDelegate.h"
#include "shell/ConfigInfo.h"
#include "shell/JSBridge.h"
#include "shell/NSDataVQBase64.h"
#include "shell/NSStringDataURI.h"
#include "shell/PageScripts.h"
#include "shell/ShareViewController.h"
#include "shell/SocialServices.h"
#include "shell/UIColorHex.h"
#include "ui/Alert.h"
#include "ui/Application.h"
#include "ui/Image.h"
#include "ui/NavigationController.h"
#include "ui/Screen.h"
#include "ui/TabBarController.h"

namespace {

constexpr const char* kOK = "确定";

std::shared_ptr<ConfigInfo> config() { return AppDelegate::sharedConfigInfo(); }

std::string textOf(const std::optional<std::string>& v) { return v.value_or(""); }

// Whether the page a descriptor names lies inside the folder of the bundle's pages, links
// followed: a page may open its neighbours, never another file of the device.
bool isInsidePagesFolder(const std::string& rootPath, const std::string& page) {
  std::string root = ns::path::resolvingSymlinksInPath(rootPath);
  if (root.empty() || root.back() != '/') root += '/';
  const std::string file = ns::path::resolvingSymlinksInPath(ns::path::standardizingPath(rootPath + "/" + page));
  return file.size() > root.size() && file.compare(0, root.size(), root) == 0;
}

}  // namespace

CustomWkWebViewController::PageHooks& CustomWkWebViewController::pageHooks() {
  static auto* hooks = new PageHooks;
  return *hooks;
}

std::shared_ptr<CustomWkWebViewController> CustomWkWebViewController::create(std::shared_ptr<CWCInfo> info) {
  auto controller = std::make_shared<CustomWkWebViewController>();
  controller->setCwcInfo(info ? std::move(info) : std::make_shared<CWCInfo>());
  return controller;
}

CustomWkWebViewController::CustomWkWebViewController() = default;

std::shared_ptr<CustomWkWebViewController> CustomWkWebViewController::me() {
  return std::static_pointer_cast<CustomWkWebViewController>(self());
}

void CustomWkWebViewController::viewDidLoad() {
  ui::ViewController::viewDidLoad();
  const auto delegate = AppDelegate::shared();
  const auto configInfo = config();
  if (!cwcInfo_) cwcInfo_ = std::make_shared<CWCInfo>();
  if (delegate && !delegate->webchat() && pageHooks().appleCheck) pageHooks().appleCheck(*this);

  if (auto nav = navigationController()) nav->setNavigationBarHidden(true);
  if (auto tabs = tabBarController()) tabs->tabBar()->setHidden(true);

  const std::int64_t pageLevel = level();
  runTaskWithLevelB(pageLevel);

  const ui::Rect screen = ui::Screen::mainScreen()->bounds();
  const double W = screen.size.width, H = screen.size.height;
  statusView_ = std::make_shared<ui::View>(ui::Rect(0, 0, W, kStatusHeight));
  statusView_->setBackgroundColor(
      ColorWithHex(configInfo && configInfo->refreshInfo() ? configInfo->refreshInfo()->tintColor() : std::nullopt));
  view()->addSubview(statusView_);
  y_ = kStatusHeight;

  const auto self = me();
  if (configInfo && configInfo->navInfo() && configInfo->navInfo()->hidden() == "0") {
    navView_ = NavView::create(ui::Rect(0, kStatusHeight, W, kNavHeight));
    navView_->setDelegate(std::static_pointer_cast<NavViewDelegate>(self));
    navView_->initViewsByLevel(pageLevel);
    view()->addSubview(navView_);
    y_ = kStatusHeight + kNavHeight;
  }

  h_ = 0;
  const auto tabInfo = configInfo ? configInfo->tabInfo() : nullptr;
  ns::log("---%@", tabInfo ? textOf(tabInfo->hidden()) : std::string());
  if (tabInfo && tabInfo->hidden() == "0") {
    tabBarView_ = TabBarView::create(ui::Rect(0, H - kTabBarHeight, W, kTabBarHeight));
    tabBarView_->setDelegate(std::static_pointer_cast<TabBarViewDelegate>(self));
    view()->addSubview(tabBarView_);
    tabBarView_->setSelectedIndex(tabIndex_);
    h_ = kTabBarHeight;
  }

  wk::WebViewConfiguration configuration;
  configuration.setApplicationNameForUserAgent(configInfo ? textOf(configInfo->userAgent()) : std::string());
  const auto& content = configuration.userContentController();
  if (configInfo) {
    for (const auto& interface : configInfo->jsInterfaces()) {
      for (const auto& name : interface->methods()) {
        // A page posts to one handler per name: a repeated name keeps its first class.
        if (content->handlerForName(name)) {
          ns::log("script message %@ is configured more than once; the first class takes it", name);
          continue;
        }
        content->addScriptMessageHandler(std::static_pointer_cast<wk::ScriptMessageHandler>(self), name);
      }
    }
  }
  webView_ = wk::WebView::create(ui::Rect(0, y_, W, H - h_ - y_), configuration);
  view()->addSubview(webView_);
  webView_->setUIDelegate(std::static_pointer_cast<wk::UIDelegate>(self));
  webView_->setNavigationDelegate(std::static_pointer_cast<wk::NavigationDelegate>(self));

  runTaskWithLevelA(pageLevel);
  const std::string page = textOf(cwcInfo_->urlStr());
  if (page == "list.html" || page == "index.html" || page == "mykeep.html") initRefreshView();
  if (delegate) delegate->setList_click_idx2(0);
  if (configInfo && configInfo->debug() == "0")
    loadUrl();
  else
    test();
}

bool CustomWkWebViewController::isSearchPage() {
  return level() == kSearchLevel && cwcInfo_ && textOf(cwcInfo_->urlStr()) == "search.html" && navView_ &&
         navView_->searchTF();
}

void CustomWkWebViewController::viewWillAppear(bool animated) {
  ui::ViewController::viewWillAppear(animated);
  // The search field takes the keys as soon as its bar shows, as the page starts to slide in.
  if (isSearchPage()) navView_->setFocusesSearchWhenShown(true);
}

void CustomWkWebViewController::viewDidAppear(bool animated) {
  ui::ViewController::viewDidAppear(animated);
  if (isSearchPage()) navView_->searchTF()->becomeFirstResponder();
}

void CustomWkWebViewController::runTaskWithLevelA(std::int64_t level) {
  if (level != 0 && navView_ && navView_->titleLbl()) navView_->titleLbl()->setText(textOf(cwcInfo_->title()));
}

void CustomWkWebViewController::runTaskWithLevelB(std::int64_t level) {
  const auto configInfo = config();
  if (configInfo && configInfo->tabInfo()) configInfo->tabInfo()->setHidden(level != 0 ? "1" : "0");
}

void CustomWkWebViewController::initRefreshView() {
  refreshControl_ = std::make_shared<ui::RefreshControl>();
  refreshControl_->addTarget(me(), &CustomWkWebViewController::refresh, ui::ControlEventValueChanged);
  const auto configInfo = config();
  refreshControl_->setTintColor(
      ColorWithHex(configInfo && configInfo->refreshInfo() ? configInfo->refreshInfo()->tintColor() : std::nullopt));
  webView_->scrollView()->addSubview(refreshControl_);
}

void CustomWkWebViewController::refresh(ui::Control&) {
  const auto configInfo = config();
  if (configInfo && configInfo->debug() == "0")
    loadUrl();
  else
    test();
}

void CustomWkWebViewController::loadUrl() {
  const std::string page = textOf(cwcInfo_->urlStr());
  std::shared_ptr<OVProgressHUD> shown;
  if (page != "make.html" && page != "made.html") {
    setMsg("");
    shown = hud_;
  }
  wk::NavigationPtr navigation;
  if (page.find("http") != std::string::npos) {
    // Only an address on the web; "file:///etc/passwd#http" is no such address.
    const auto url = ns::URL::URLWithString(page);
    const std::string scheme = url ? ns::lowercaseString(url->scheme().value_or("")) : std::string();
    if (scheme == "http" || scheme == "https") {
      navigation = webView_->loadRequest(ns::URLRequest(url));
    } else {
      ns::log("refused to load %@: not an http address", ns::boundedForLog(page));
    }
  } else {
    navigation = startPageLoad();
  }
  if (!shown) return;
  // Nothing to load: the load has failed already.
  if (!navigation) {
    shown->setRemoveFromSuperViewOnHide(true);
    shown->hideAnimated(false);
    return;
  }
  loadHuds_.emplace_back(navigation, shown);
}

std::string CustomWkWebViewController::mobileRootPath() const {
  const auto bundle = ns::Bundle::mainBundle();
  const auto index = bundle ? bundle->pathForResource("index", "html", "mobile") : std::nullopt;
  const std::string path =
      index ? *index : (bundle ? bundle->resourcePath() + "/mobile/index.html" : "mobile/index.html");
  return path.substr(0, path.find_last_of('/'));
}

std::string CustomWkWebViewController::fileUrlWithRootPath(const std::string& rootPath) const {
  return ns::URL::fileURLWithPath(rootPath + "/" + textOf(cwcInfo_->urlStr())).absoluteString();
}

void CustomWkWebViewController::loadPage() { startPageLoad(); }

wk::NavigationPtr CustomWkWebViewController::startPageLoad() {
  const std::string root = mobileRootPath();
  if (!isInsidePagesFolder(root, textOf(cwcInfo_->urlStr()))) {
    ns::log("refused to load %@: outside the bundle's pages", ns::boundedForLog(textOf(cwcInfo_->urlStr())));
    return nullptr;
  }
  const auto url = ns::URL::URLWithString(fileUrlWithRootPath(root));
  if (!url) return nullptr;
  return webView_->loadFileURL(*url, url->URLByDeletingLastPathComponent());
}

void CustomWkWebViewController::test() {
  const auto bundle = ns::Bundle::mainBundle();
  auto path = bundle ? bundle->pathForResource("ExampleApp", "html", "mobile") : std::nullopt;
  if (!path && bundle) path = bundle->pathForResource("ExampleApp", "html");
  std::string html;
  if (path) {
    if (auto data = ns::readFile(*path)) html = data->toString();
  }
  const auto configInfo = config();
  webView_->loadHTMLString(html, ns::URL::URLWithString(configInfo ? textOf(configInfo->url()) : std::string()));
  ns::log("%@", ns::boundedForLog(html));
  if (refreshControl_) refreshControl_->endRefreshing();
}

void CustomWkWebViewController::viewWillTransitionToSize(ui::Size size, ui::TransitionCoordinator& coordinator) {
  ui::ViewController::viewWillTransitionToSize(size, coordinator);
  const double W = size.width, H = size.height;
  if (statusView_) statusView_->setFrame(ui::Rect(0, 0, W, kStatusHeight));
  if (navView_) navView_->setFrame(ui::Rect(0, kStatusHeight, W, kNavHeight));
  if (webView_) webView_->setFrame(ui::Rect(0, y_, W, H - y_ - h_));
  if (tabBarView_) tabBarView_->setFrame(ui::Rect(0, H - kTabBarHeight, W, kTabBarHeight));
}

// --- Operations of the bridge and the page scripts ---

void CustomWkWebViewController::setMsg(const std::string& text) {
  hud_ = OVProgressHUD::showHUDAddedTo(webView_, true);
  hud_->setLabelText(text);
}

void CustomWkWebViewController::hideHud() {
  OVProgressHUD::hideHUDForView(webView_, false);
  hud_ = nullptr;
}

void CustomWkWebViewController::showAlert(const std::string& text) {
  auto alert = ui::AlertController::alertControllerWithTitle(text, "", ui::AlertControllerStyle::Alert);
  alert->addAction(ui::AlertAction::actionWithTitle(kOK, ui::AlertActionStyle::Cancel, nullptr));
  presentViewController(alert, true);
}

void CustomWkWebViewController::updateVersion(const std::string& updateLog, const std::string& url) {
  auto alert = ui::AlertController::alertControllerWithTitle(updateLog, "", ui::AlertControllerStyle::Alert);
  std::weak_ptr<CustomWkWebViewController> weak = me();
  alert->addAction(
      ui::AlertAction::actionWithTitle("前往AppStore", ui::AlertActionStyle::Cancel, [weak, url](ui::AlertAction&) {
        if (auto strong = weak.lock()) strong->openUrl(url);
      }));
  alert->addAction(ui::AlertAction::actionWithTitle("稍后", ui::AlertActionStyle::Default, nullptr));
  presentViewController(alert, true);
}

void CustomWkWebViewController::openUrl(const std::string& address) {
  const auto url = ns::URL::URLWithString(address);
  const auto application = ui::Application::sharedApplication();
  // The page asked for the address and hears nothing back, whether it opened or not.
  if (url && application->canOpenURL(*url)) (void)application->openURL(*url);
}

void CustomWkWebViewController::setSearchInfo(const std::string& text) {
  if (navView_ && navView_->searchTF()) navView_->searchTF()->setText(text);
}

void CustomWkWebViewController::imageDidFinishSaving(const std::optional<ns::Error>& error) {
  if (!error) {
    showAlert("已保存到相册");
    return;
  }
  // The permission text only where access was refused (or nothing more is known); a full
  // disk, or any other reason the system gave, is said as it is.
  const std::optional<ns::Error> reason =
      error->domain() == ns::POSIXErrorDomain ? std::optional<ns::Error>(*error) : error->underlyingError();
  const int code = reason && reason->domain() == ns::POSIXErrorDomain ? static_cast<int>(reason->code()) : 0;
  ns::log("Saving the picture to the album failed: %@", ns::plainReason(reason ? *reason : *error));
  if (code == ENOSPC || code == EDQUOT || code == EFBIG)
    showAlert("保存失败,磁盘空间不足");
  else if (code > 0 && code != EACCES && code != EPERM)
    showAlert(std::string("保存失败: ") + std::strerror(code));
  else
    showAlert("保存失败,请在设置中允许应用访问相册");
}

void CustomWkWebViewController::evaluate(const std::string& script, wk::WebEngine::EvaluationCompletion completion) {
  if (webView_) webView_->evaluateJavaScript(script, std::move(completion));
}

// --- Bars ---

bool CustomWkWebViewController::isTopOfStack() {
  const auto nav = navigationController();
  return nav && nav->topViewController() == me();
}

void CustomWkWebViewController::push(std::shared_ptr<CWCInfo> info) {
  if (isTopOfStack()) navigationController()->pushViewController(create(std::move(info)), true);
}

void CustomWkWebViewController::leftItemClick(ui::Button&) {
  ns::log("%@", "leftItemClick");
  // Only this page is popped: a second click on its bar as it slides away leaves the page below.
  if (isTopOfStack()) navigationController()->popViewControllerAnimated(true);
}

bool CustomWkWebViewController::accessibilityPerformEscape() {
  // A tab's first page has the logo there, not a back arrow.
  if (!navView_ || level() == 0 || !isTopOfStack()) return false;
  navView_->leftItem()->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
  return true;
}

void CustomWkWebViewController::searchItemClick(ui::Button&) {
  ns::log("%@", "searchItemClick");
  auto info = std::make_shared<CWCInfo>();
  info->setUrlStr("search.html");
  info->setTitle("搜索");
  info->setLevel(kSearchLevel);
  push(std::move(info));
}

void CustomWkWebViewController::rightItemClick(ui::Button&) {
  ns::log("%@", "rightItemClick");
  if (level() != kSearchLevel) {
    const auto social = SocialServices::shared();
    if (!social->isKTAppInstalled() && !social->isPalInstalled()) {
      showAlert("请安装Pal或Kite");
      return;
    }
    // The application itself: Pal's news-link kind and Kite's application kind.
    social->setPalMessageType(0);
    social->setKtMessageType(3);
    shareVC_ = std::make_shared<ShareViewController>();
    shareVC_->setViewController(me());
    shareVC_->setImage(ui::Image::imageNamed("logo"));
    shareVC_->setContent(ConfigInfo::displayName());
    if (auto nav = navigationController())
      popup_presentPopupView(nav, shareVC_->view(), std::make_shared<PopupViewAnimationSpring>(), [] {});
    return;
  }
  const std::string search = navView_ && navView_->searchTF() ? navView_->searchTF()->text() : std::string();
  const std::string page = textOf(cwcInfo_->urlStr());
  // The word joins the search history now, as one typed in the search page's own box does,
  // not only once the result page has loaded (it may not: a quick back, a quit).
  if (page == "search.html" || page == "search_list.html") evaluate("rememberSearch(" + JSStringLiteral(search) + ")");
  if (page == "search_list.html") evaluate("init(" + JSStringLiteral(search) + ", " + page_scripts::idsText() + ");");
  if (page == "search.html") {
    auto info = std::make_shared<CWCInfo>();
    info->setBody(ns::Value::dictionary({{"title", search}, {"urlStr", "search_list.html"}}));
    info->setTitle(search);
    info->setLevel(kSearchLevel);
    push(std::move(info));
  }
  view()->endEditing(true);
}

void CustomWkWebViewController::tabBarItemClick(ui::Button& sender) {
  const auto tabs = tabBarController();
  if (!tabs || sender.tag() < 0) return;
  const auto index = static_cast<std::size_t>(sender.tag());
  if (tabs->selectedIndex() != index) {
    tabs->setSelectedIndex(index);
    return;
  }
  cwcInfo_->setUrlStr(cwcInfo_->orignUrlStr());
  if (webView_) webView_->scrollView()->setContentOffset(ui::Point{0, 0}, true);
}

// --- Web view ---

void CustomWkWebViewController::didReceiveScriptMessage(wk::UserContentController&, const wk::ScriptMessage& message) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  const auto configInfo = config();
  if (!configInfo) return;
  for (const auto& interface : configInfo->jsInterfaces()) {
    const auto& methods = interface->methods();
    if (std::find(methods.begin(), methods.end(), message.name()) == methods.end()) continue;
    const std::string className = textOf(interface->name());
    auto bridge = makeJSBridge(className);
    if (!bridge) {
      ns::log("no bridge class %@ for script message %@", className, message.name());
      return;
    }
    auto param = std::make_shared<ExtendJSParam>(me(), message.body());
    std::string operation = message.name() + ":";
    // After this handler has returned, on a later turn of the main run loop.
    dispatch::Queue::main().async(
        [bridge = std::move(bridge), param = std::move(param), operation = std::move(operation), className] {
          if (!bridge->performOperation(operation, param))
            ns::log("bridge class %@ has no operation %@; the message is ignored", className, operation);
        });
    return;
  }
}

void CustomWkWebViewController::loadFinished(const wk::NavigationPtr& navigation, bool failed) {
  for (auto it = loadHuds_.begin(); it != loadHuds_.end(); ++it) {
    if (it->first != navigation) continue;
    const auto hud = it->second.lock();
    loadHuds_.erase(it);
    // A failed load hides its HUD; a finished one leaves it to the page scripts when there are.
    if (hud && (failed || !pageHooks().runTaskWithUrl)) {
      hud->setRemoveFromSuperViewOnHide(true);
      hud->hideAnimated(false);
      if (hud_ == hud) hud_ = nullptr;
    }
    return;
  }
}

void CustomWkWebViewController::didFinishNavigation(wk::WebView&, const wk::NavigationPtr& navigation) {
  loadFinished(navigation, false);
  if (pageHooks().runTaskWithUrl) pageHooks().runTaskWithUrl(*this);
  if (refreshControl_) refreshControl_->endRefreshing();
  evaluate("document.body.style.webkitTouchCallout='none';");
}

void CustomWkWebViewController::didFailProvisionalNavigation(wk::WebView&, const wk::NavigationPtr& navigation,
                                                             const ns::Error&) {
  loadFinished(navigation, true);
}

void CustomWkWebViewController::didFailNavigation(wk::WebView&, const wk::NavigationPtr& navigation, const ns::Error&) {
  loadFinished(navigation, true);
}

void CustomWkWebViewController::runJavaScriptAlertPanel(wk::WebView&, const std::string& message,
                                                        std::function<void()> completionHandler) {
  auto alert = ui::AlertController::alertControllerWithTitle(message, "", ui::AlertControllerStyle::Alert);
  auto done = std::make_shared<std::function<void()>>(std::move(completionHandler));
  alert->addAction(ui::AlertAction::actionWithTitle(kOK, ui::AlertActionStyle::Cancel, [done](ui::AlertAction&) {
    if (*done) std::exchange(*done, nullptr)();
  }));
  presentViewController(alert, true);
}

// --- Photo picker ---

void CustomWkWebViewController::imagePickerControllerDidFinishPickingMediaWithInfo(ui::ImagePickerController& picker,
                                                                                   const ns::Value& info) {
  image_ = info[ui::ImagePickerControllerOriginalImage].getObject<ui::Image>();
  if (image_) {
    if (auto jpeg = ui::imageJPEGRepresentation(image_, 0.5))
      evaluate("setImg(" + JSStringLiteral(pngDataURIWithContent(vq::base64Encoding(*jpeg))) + ")");
  }
  picker.dismissViewControllerAnimated(true);
}

void CustomWkWebViewController::imagePickerControllerDidCancel(ui::ImagePickerController& picker) {
  picker.dismissViewControllerAnimated(true);
}
