/*
 * Shows a web page in its own window and lets that page drive the window by navigating to bridge
 * URLs. A navigation goes from the web view to OBWebViewController, on to OBWebViewKit, and there
 * either runs a table method and is refused, or is put to the kit's delegate. A close reported by
 * the controller travels the same way up, then the kit slides the window off and drops it. The kit
 * owns the controller, which points back weakly, so a kit must be held by a shared_ptr before it
 * opens anything. Closing can be re-entered through these callbacks, and the guards and order of
 * steps in it rely on that.
 */
#include "pal/OBWebViewKit.h"

#include <algorithm>
#include <functional>
#include <map>

#include "dispatch/MainThreadChecker.h"
#include "ns/Bundle.h"
#include "ns/ConsoleLog.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "ns/StringUtils.h"
#include "pal/PalServiceAddresses.h"
#include "pal/TcApiTool.h"
#include "ui/Application.h"
#include "ui/Image.h"
#include "ui/Screen.h"
#include "wk/ScriptLiteral.h"

namespace {

constexpr const char* kBridgeScheme = "OBWebViewKit";

bool isLocalPage(const std::optional<ns::URL>& url) {
  return url && url->host() == "localhost" && url->lastPathComponent() == "local.html";
}

bool isLocalPage(const std::string& text) { return isLocalPage(ns::URL::URLWithString(text)); }

using Arguments = std::vector<std::optional<std::string>>;
using BridgeMethod = std::function<void(OBWebViewKit&, const Arguments&)>;

// A page may send fewer arguments than the method takes; the rest read as nullopt. The empty value
// is static because a reference to it is returned.
const std::optional<std::string>& argument(const Arguments& arguments, std::size_t i) {
  static const std::optional<std::string> none;
  return i < arguments.size() ? arguments[i] : none;
}

// The container methods a page may call.
const std::map<std::string, BridgeMethod, std::less<>>& bridgeMethods() {
  // Keys are matched whole, colons included, against the name rebuilt from the URL. An entry added
  // here becomes callable by whatever page the web view shows, and has to cope with nullopt for
  // each argument it reads.
  static const std::map<std::string, BridgeMethod, std::less<>> methods{
      {"setLeftNavigationBarButton:bindingJS:",
       [](OBWebViewKit& kit, const Arguments& a) { kit.setLeftNavigationBarButton(argument(a, 0), argument(a, 1)); }},
      {"setRightNavigationBarButton:bindingJS:",
       [](OBWebViewKit& kit, const Arguments& a) { kit.setRightNavigationBarButton(argument(a, 0), argument(a, 1)); }},
      {"setNavigationTitle:", [](OBWebViewKit& kit, const Arguments& a) { kit.setNavigationTitle(argument(a, 0)); }},
      {"setNavigationBarHidden:animated:",
       [](OBWebViewKit& kit, const Arguments& a) { kit.setNavigationBarHidden(argument(a, 0), argument(a, 1)); }},
      {"doClose", [](OBWebViewKit& kit, const Arguments&) { kit.doClose(); }},
      {"doCloseWithNotAnimation", [](OBWebViewKit& kit, const Arguments&) { kit.doCloseWithNotAnimation(); }},
      {"onClickClose", [](OBWebViewKit& kit, const Arguments&) { kit.onClickClose(); }},
      {"MoveOtherWindowOutOfFrame", [](OBWebViewKit& kit, const Arguments&) { kit.MoveOtherWindowOutOfFrame(); }},
  };
  return methods;
}

}  // namespace

std::optional<OBWebViewKitBridgeCall> OBWebViewKitBridgeCallFromURL(const ns::URL& url) {
  const auto scheme = url.scheme();
  if (!scheme || !ns::equalsIgnoringCase(*scheme, kBridgeScheme)) return std::nullopt;
  OBWebViewKitBridgeCall call;
  // "setNavigationBarHidden-animated-" becomes "setNavigationBarHidden:animated:", the spelling of
  // the table's keys. A URL without a host gives an empty name, which the table does not hold.
  call.method = ns::stringByReplacingOccurrencesOfString(url.host().value_or(""), "-", ":");
  const std::string path = url.percentEncodedPath();
  // Splitting comes before decoding, so an escaped slash stays inside its argument: "/a%2Fb/1"
  // gives "a/b" and "1". Empty components are dropped, the one before the leading slash among
  // them, so "/a//b" gives two arguments, not three.
  for (const auto& component : ns::componentsSeparatedByString(path, "/")) {
    if (component.empty()) continue;
    call.arguments.push_back(ns::removingPercentEncoding(component));
  }
  return call;
}

// --- OBWebViewController ---

void OBWebViewController::viewDidLoad() {
  const ui::Rect bounds = view()->bounds();
  webview = wk::UIWebView::create(bounds);
  webview->setAutoresizingMask(ui::ViewAutoresizingFlexibleLeftMargin | ui::ViewAutoresizingFlexibleRightMargin |
                               ui::ViewAutoresizingFlexibleTopMargin | ui::ViewAutoresizingFlexibleBottomMargin |
                               ui::ViewAutoresizingFlexibleWidth | ui::ViewAutoresizingFlexibleHeight);
  // The cast is needed because shared_from_this() yields a pointer to a base type, and it works
  // only while a shared_ptr owns the controller.
  webview->setDelegate(std::dynamic_pointer_cast<OBWebViewController>(shared_from_this()));
  view()->addSubview(webview);
  activityIndicatorView = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::Gray);
  // The centre of the view: bounds of 320 by 480 put the spinner at (160, 240).
  activityIndicatorView->setCenter(ui::Point{bounds.size.width / 2, bounds.size.height / 2});
  activityIndicatorView->setAutoresizingMask(webview->autoresizingMask());
  activityIndicatorView->setHidesWhenStopped(true);
  webview->addSubview(activityIndicatorView);
  // Comes last because loadReqURL does nothing until the web view exists.
  loadReqURL();
}

void OBWebViewController::loadReqURL() {
  // Before the view has loaded there is nothing to load into. requestURLStr keeps the address, and
  // viewDidLoad calls this again.
  if (!webview) return;
  const auto url = ns::URL::URLWithString(requestURLStr);
  // The page's bytes are handed over with the static pages service as base URL, so its relative
  // links resolve there and not against the disk. The query is carried over: "local.html?a=1"
  // gives a base ending in "/?a=1". When no file could be read, an empty document is loaded.
  if (isLocalPage(url)) {
    std::optional<ns::Data> bytes;
    if (url->isFileURL()) bytes = ns::FileManager::defaultManager().contentsAtPath(url->path().value_or(""));
    std::string base = PalServiceAddress(PalService::StaticPages) + "/";
    if (auto query = url->query()) base += "?" + *query;
    webview->loadData(bytes.value_or(ns::Data()), "text/html", "utf-8", ns::URL::URLWithString(base));
    return;
  }
  // Skips the local cache, so an updated page shows at once, and gives up after 30 seconds.
  webview->loadRequest(ns::URLRequest(url, ns::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 30));
}

void OBWebViewController::stopLoad() {
  if (webview) webview->stopLoading();
}

// The delegate is forgotten before it is called. The call can take the view down, which brings
// viewDidDisappear back here, and the second pass must find nobody to tell. The local shared_ptr
// keeps the delegate alive for the length of the call.
void OBWebViewController::reportClose() {
  auto target = delegate.lock();
  delegate.reset();
  if (target) target->webViewControllerDidCloseWithLastError(*this, error);
}

void OBWebViewController::doClose() {
  finished = true;
  reportClose();
}

// Covers a controller that goes away without doClose, such as one the caller presented itself.
// After doClose the delegate is already gone and nothing is reported twice.
void OBWebViewController::viewDidDisappear(bool animated) {
  reportClose();
  ui::ViewController::viewDidDisappear(animated);
}

bool OBWebViewController::shouldStartLoadWithRequest(wk::UIWebView&, const ns::URLRequest& request,
                                                     wk::UIWebViewNavigationType navigationType) {
  // didFailLoadWithError reloads from this string, so it has to follow the page's navigation and
  // not stay at the first address.
  if (request.url()) requestURLStr = request.url()->absoluteString();
  auto target = delegate.lock();
  return !target || target->webViewControllerShouldStartLoadWithRequest(*this, request, navigationType);
}

void OBWebViewController::webViewDidStartLoad(wk::UIWebView&) { activityIndicatorView->startAnimating(); }

void OBWebViewController::webViewDidFinishLoad(wk::UIWebView& webView) {
  activityIndicatorView->stopAnimating();
  // A title given by the caller wins; otherwise the first page to finish supplies it, and later
  // pages leave it alone.
  if (!webTitle) webTitle = webView.stringByEvaluatingJavaScriptFromString("document.title");
}

void OBWebViewController::didFailLoadWithError(wk::UIWebView& webView, const ns::Error& failure) {
  ns::log("webView FailLoadWithError: %@", failure);
  // The count rises only for cancels, since the code is tested first. Cancels one to four make it
  // 1 to 4 and reload with the spinner left running; the fifth makes it 5 and falls through to the
  // report below.
  if (failure.code() == ns::URLErrorCancelled && ++retryCount <= kMaxRetries) {
    webView.loadRequest(ns::URLRequest::withString(requestURLStr));
    return;
  }
  activityIndicatorView->stopAnimating();
  // Stored before the delegate is told, so a delegate that closes the page from its callback gets
  // this error in the close report too.
  error = failure;
  if (auto target = delegate.lock()) target->webViewControllerDidFailLoadWithError(*this, failure);
}

// The cast is there because the delegate interface takes a non-const controller. With no delegate
// the answer is yes.
bool OBWebViewController::shouldAutorotateToInterfaceOrientation(int orientation) const {
  auto target = delegate.lock();
  return !target || target->webViewControllerShouldAutorotateToInterfaceOrientation(
                        const_cast<OBWebViewController&>(*this), orientation);
}

unsigned OBWebViewController::supportedInterfaceOrientations() const {
  auto target = delegate.lock();
  return target ? target->supportedInterfaceOrientationsWithWebVC(const_cast<OBWebViewController&>(*this))
                : ui::InterfaceOrientationMaskAll;
}

bool OBWebViewController::shouldAutorotate() const {
  auto target = delegate.lock();
  return !target || target->shouldAutorotateWithWebVC(const_cast<OBWebViewController&>(*this));
}

// --- OBWebNavigationController ---

unsigned OBWebNavigationController::supportedInterfaceOrientations() const {
  // Reading the stack may let the root join it; nothing a caller sees changes.
  auto top = const_cast<OBWebNavigationController*>(this)->topViewController();
  // Passes the question down to the top controller, which asks the kit, which asks its own
  // delegate. An empty stack falls back to the base class.
  return top ? top->supportedInterfaceOrientations() : ui::NavigationController::supportedInterfaceOrientations();
}

bool OBWebNavigationController::shouldAutorotate() const {
  auto top = const_cast<OBWebNavigationController*>(this)->topViewController();
  return top ? top->shouldAutorotate() : ui::NavigationController::shouldAutorotate();
}

void OBWebNavigationController::viewDidLoad() {
  ui::NavigationController::viewDidLoad();
  const auto bundle = ns::Bundle::mainBundle();
  if (!bundle) return;
  const ns::Value resources = TcApiTool::getAppDefinePath();
  const ns::Value& value = resources["NavigationBar"];
  std::string path;
  // No entry means the SDK's own image. A string is taken relative to the resources, so
  // "Skin.bundle/bar.png" is looked up under the resource path. A value of another type leaves the
  // bar as it is.
  if (value.isNull()) {
    path = bundle->resourcePath() + "/OrbisOpenApi_IOS_Bundle.bundle/orbisSDKNavigationBar.png";
  } else if (const auto* text = value.getString()) {
    // A path below the resources (".../x.bundle/...") or a resource's name: both lie there.
    path = bundle->resourcePath() + "/" + *text;
  } else {
    return;
  }
  // A missing or undecodable image is not an error; the bar just keeps its standard look.
  if (!ns::FileManager::defaultManager().fileExistsAtPath(path)) return;
  if (auto image = ui::Image::imageWithContentsOfFile(path)) navigationBar()->setBackgroundImage(image);
}

// --- OBWebViewKit ---

OBWebViewKit::OBWebViewKit(std::string url, std::optional<std::string> title,
                           std::weak_ptr<OBWebViewKitDelegate> delegate)
    : requestUrl(std::move(url)), webTitle(std::move(title)), delegate(std::move(delegate)) {}

// The delegate goes first so that nothing during the teardown can reach it. closeWindow drops the
// controller only when there is a window, so the last line serves a controller from
// getViewControllerWithUrl, which its caller may still hold.
OBWebViewKit::~OBWebViewKit() {
  delegate.reset();
  closeWindow();
  if (webViewController_) webViewController_->delegate.reset();
}

ui::Rect OBWebViewKit::screenRectOrientationIndependent() const {
  ui::Rect bounds = ui::Screen::mainScreen()->bounds();
  // Both sides are copied before either is overwritten. A 1024 by 768 screen gives 768 by 1024.
  const double a = bounds.size.width, b = bounds.size.height;
  bounds.size.width = std::min(a, b);
  bounds.size.height = std::max(a, b);
  return bounds;
}

ui::Rect OBWebViewKit::calcFrameByOrientation(int direction) const {
  ui::Rect frame = direction == 0 || !window_ ? ui::Screen::mainScreen()->bounds() : window_->frame();
  // A frame at x 0 and 320 wide moves to x -320, just out of sight on the left.
  frame.origin.x -= frame.size.width;
  return frame;
}

bool OBWebViewKit::open() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Closing an earlier window first hands key status back, so the next line records the
  // application's window and not the container's old one.
  closeWindow();
  keywindow_ = ui::Window::keyWindow();

  window_ = std::make_shared<ui::Window>(calcFrameByOrientation(0));
  window_->setWindowLevel(0);
  window_->makeKeyAndVisible();
  const auto window = window_;
  const ui::Rect screen = ui::Screen::mainScreen()->bounds();
  ui::View::animate(kSlideSeconds, [&] { window->setFrame(screen); });

  // The fields are filled before the controller becomes the window's root, because its viewDidLoad
  // loads requestURLStr straight away.
  webViewController_ = std::make_shared<OBWebViewController>();
  webViewController_->requestURLStr = requestUrl;
  webViewController_->webTitle = webTitle;
  webViewController_->delegate = weak_from_this();
  auto navigation = std::make_shared<OBWebNavigationController>(webViewController_);
  webViewController_->navigationItem().setTitle(webTitle.value_or(""));
  // The kit owns the controller, which holds the button; a strong capture would close that circle
  // and keep the kit alive for good.
  std::weak_ptr<OBWebViewKit> weak = weak_from_this();
  auto close =
      std::make_shared<ui::BarButtonItem>("关闭", ui::BarButtonItemStyle::Bordered, [weak](ui::BarButtonItem&) {
        if (auto kit = weak.lock()) kit->onClickClose();
      });
  webViewController_->navigationItem().setLeftBarButtonItem(close);
  window_->setRootViewController(navigation);
  // A local page starts without the bar, and can bring it back through the bridge's
  // setNavigationBarHidden:animated:.
  if (isLocalPage(requestUrl)) navigation->setNavigationBarHidden(true, false);
  windowsArray_.push_back(window_);
  return true;
}

// The controller refers to the kit only weakly, so the caller must keep the kit alive for bridge
// calls and delegate callbacks to work. With no window, the kit's doClose has nothing to close,
// and taking the controller off the screen is up to the caller.
std::shared_ptr<OBWebViewController> OBWebViewKit::getViewControllerWithUrl(
    std::string url, std::optional<std::string> title, std::weak_ptr<OBWebViewKitDelegate> newDelegate) {
  requestUrl = std::move(url);
  webTitle = std::move(title);
  delegate = std::move(newDelegate);
  webViewController_ = std::make_shared<OBWebViewController>();
  webViewController_->requestURLStr = requestUrl;
  webViewController_->webTitle = webTitle;
  webViewController_->delegate = weak_from_this();
  return webViewController_;
}

bool OBWebViewKit::openWithUrl(std::string url, std::optional<std::string> title,
                               std::weak_ptr<OBWebViewKitDelegate> newDelegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  requestUrl = std::move(url);
  webTitle = std::move(title);
  delegate = std::move(newDelegate);
  return open();
}

void OBWebViewKit::loadReqURL(std::string url, std::optional<std::string> title,
                              std::weak_ptr<OBWebViewKitDelegate> newDelegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  requestUrl = std::move(url);
  webTitle = std::move(title);
  delegate = std::move(newDelegate);
  // A controller from getViewControllerWithUrl counts as well: the page then loads there and no
  // window opens.
  if (!webViewController_) {
    open();
    return;
  }
  webViewController_->webTitle = webTitle;
  // Set again because a controller that has reported its close has forgotten its delegate.
  webViewController_->delegate = weak_from_this();
  webViewController_->requestURLStr = requestUrl;
  webViewController_->loadReqURL();
}

ui::BarButtonItemPtr OBWebViewKit::createNavigationBarButton(const std::optional<std::string>& title,
                                                             const std::optional<std::string>& js) {
  const std::string text = title.value_or("");
  // Only the exact text "完成" gets the Done style; other titles, and none at all, are Bordered.
  const auto style = text == "完成" ? ui::BarButtonItemStyle::Done : ui::BarButtonItemStyle::Bordered;
  std::weak_ptr<OBWebViewKit> weak = weak_from_this();
  // The bound script runs in the page when the item is pressed.
  return std::make_shared<ui::BarButtonItem>(text, style, [weak, js](ui::BarButtonItem&) {
    // Everything is looked up at the press, so the script runs in whatever page is showing then.
    // An item without a script does nothing.
    auto kit = weak.lock();
    if (!kit || !js || !kit->webViewController_ || !kit->webViewController_->webview) return;
    kit->webViewController_->webview->stringByEvaluatingJavaScriptFromString(*js);
  });
}

// Takes the place of the close button that open() put there, so a page that calls this must offer
// its own way to close.
void OBWebViewKit::setLeftNavigationBarButton(const std::optional<std::string>& title,
                                              const std::optional<std::string>& js) {
  if (webViewController_)
    webViewController_->navigationItem().setLeftBarButtonItem(createNavigationBarButton(title, js));
}

void OBWebViewKit::setRightNavigationBarButton(const std::optional<std::string>& title,
                                               const std::optional<std::string>& js) {
  if (webViewController_)
    webViewController_->navigationItem().setRightBarButtonItem(createNavigationBarButton(title, js));
}

void OBWebViewKit::setNavigationTitle(const std::optional<std::string>& title) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (webViewController_) webViewController_->navigationItem().setTitle(title.value_or(""));
}

void OBWebViewKit::setNavigationBarHidden(const std::optional<std::string>& hidden,
                                          const std::optional<std::string>& animated) {
  if (!webViewController_) return;
  // A controller the caller presented outside a navigation controller has no bar, and the call is
  // ignored. Missing arguments are read as empty strings.
  if (auto navigation = webViewController_->navigationController())
    navigation->setNavigationBarHidden(ns::boolValue(hidden.value_or("")), ns::boolValue(animated.value_or("")));
}

void OBWebViewKit::onClickClose() {
  // The delegate may release the last outside reference to the kit while it is told of the close;
  // this one keeps the object valid until the end.
  auto self = shared_from_this();
  if (webViewController_) webViewController_->doClose();
  // Usually the controller's report has already started the close and this call stops at the guard
  // in startClosing. It matters when there is no controller or its delegate is already gone.
  doClose();
}

void OBWebViewKit::doClose() { startClosing(true); }

void OBWebViewKit::doCloseWithNotAnimation() { startClosing(false); }

void OBWebViewKit::startClosing(bool animated) {
  // A second close during the slide is ignored, even one without animation. closeWindow clears the
  // flag for the next window.
  if (!window_ || isClosing_) return;
  isClosing_ = true;
  const ui::Rect away = calcFrameByOrientation(1);
  if (!animated) {
    window_->setFrame(away);
    closeWindow();
    return;
  }
  const auto window = window_;
  std::weak_ptr<OBWebViewKit> weak = weak_from_this();
  ui::View::animate(
      kSlideSeconds, [&] { window->setFrame(away); },
      [weak, window](bool) {
        auto kit = weak.lock();
        if (kit && kit->window_ == window) kit->closeWindow();
      });
}

void OBWebViewKit::closeWindow() {
  if (!window_) return;
  auto self = weak_from_this().lock();  // null while being destroyed
  // Key status returns to the earlier window before this one is hidden.
  if (keywindow_) keywindow_->makeKeyWindow();
  keywindow_.reset();
  // window_ is emptied before the root is removed. That removal can make the controller report its
  // close, which leads back to doClose and startClosing, and these must find no window.
  auto window = std::move(window_);
  window->setRootViewController(nullptr);
  window->setHidden(true);
  windowsArray_.clear();
  // Released only after the root is removed, so the controller outlives the callbacks of its own
  // disappearance.
  webViewController_.reset();
  isClosing_ = false;
}

void OBWebViewKit::MoveOtherWindowOutOfFrame() {
  const ui::Rect screen = ui::Screen::mainScreen()->bounds();
  const auto inside = [&](double x, double y) {
    return x > screen.origin.x && x < screen.origin.x + screen.size.width && y > screen.origin.y &&
           y < screen.origin.y + screen.size.height;
  };
  for (const auto& window : ui::Application::sharedApplication()->windows()) {
    const ui::Rect f = window->frame();
    const double l = f.origin.x, t = f.origin.y, r = l + f.size.width, b = t + f.size.height;
    // The comparison is strict, so corners lying on the screen's edge do not count as inside. On a
    // 320 by 480 screen a window filling it is listed, while one of 100 by 100 at (50, 50) is not.
    // The search keeps repeated calls from listing a window twice; open() has already entered the
    // container's own.
    if (!inside(l, t) && !inside(r, t) && !inside(l, b) && !inside(r, b) &&
        std::find(windowsArray_.begin(), windowsArray_.end(), window) == windowsArray_.end())
      windowsArray_.push_back(window);
  }
  TcApiTool::MoveAllWindowOutOfScreen(windowsArray_, true);
}

void OBWebViewKit::MoveOhterWindowIntoFrame(bool animated) {
  TcApiTool::MoveAllWindowIntoScreen(windowsArray_, animated);
  // Emptied so that the next MoveOtherWindowOutOfFrame gathers its windows afresh.
  windowsArray_.clear();
}

bool OBWebViewKit::performBridgeCall(const OBWebViewKitBridgeCall& call) {
  const auto& methods = bridgeMethods();
  const auto found = methods.find(call.method);
  if (found == methods.end()) {
    // The name comes from the page, so its length is bounded before it is logged.
    ns::log("OBWebViewKit: the page asked for %@, which it may not call", ns::boundedForLog(call.method));
    return false;
  }
  // A method such as doCloseWithNotAnimation can lead to the delegate letting go of the kit while
  // it is still running.
  auto self = shared_from_this();
  try {
    // A standard exception is logged and stops here instead of unwinding into the web view. The
    // result is still true: it says that the method is in the table, not that it succeeded.
    found->second(*this, call.arguments);
  } catch (const std::exception& e) {
    ns::log("%@", e.what());
  }
  return true;
}

void OBWebViewKit::webViewControllerDidCloseWithLastError(OBWebViewController&, const ns::Error& error) {
  auto self = shared_from_this();
  if (auto target = delegate.lock()) target->webViewKitDidFinishedWithError(*this, error);
  // Starts the slide when the report began with the controller. When closeWindow caused the
  // report, window_ is already empty and this does nothing.
  doClose();
}

void OBWebViewKit::webViewControllerDidFailLoadWithError(OBWebViewController&, const ns::Error& error) {
  auto target = delegate.lock();
  if (!target) return;
  // A cancel gets this far only after the controller has used up its reloads, and counts as a
  // content error. A load interrupted by a policy change is what refusing a navigation can
  // produce, so it is not reported. Everything else counts as a network error.
  if (error.domain() == ns::URLErrorDomain && error.code() == ns::URLErrorCancelled) {
    target->webViewKitDidLoadWithContentError(*this, error);
  } else if (error.domain() == wk::WebKitErrorDomain &&
             error.code() == wk::WebKitErrorFrameLoadInterruptedByPolicyChange) {
    return;
  } else {
    target->webViewKitDidLoadWithNetworkError(*this, error);
  }
}

bool OBWebViewKit::webViewControllerShouldStartLoadWithRequest(OBWebViewController&, const ns::URLRequest& request,
                                                               wk::UIWebViewNavigationType navigationType) {
  if (request.url()) {
    // Bridge URLs are tested before the delegate is asked, so the delegate does not see them, and
    // they are refused as navigations even when the method is unknown.
    if (auto call = OBWebViewKitBridgeCallFromURL(*request.url())) {
      (void)performBridgeCall(*call);  // a refused call is logged there; the page stays either way
      return false;
    }
  }
  auto target = delegate.lock();
  return !target || target->webViewKitShouldStartLoadWithRequest(*this, request, navigationType);
}

// This and the two methods below end the rotation chain: without a delegate, rotation is allowed
// in every orientation.
bool OBWebViewKit::webViewControllerShouldAutorotateToInterfaceOrientation(OBWebViewController&, int orientation) {
  auto target = delegate.lock();
  return !target || target->webViewKitShouldAutorotateToInterfaceOrientation(*this, orientation);
}

unsigned OBWebViewKit::supportedInterfaceOrientationsWithWebVC(OBWebViewController&) {
  auto target = delegate.lock();
  return target ? target->supportedInterfaceOrientationsWithWebkit(*this) : ui::InterfaceOrientationMaskAll;
}

bool OBWebViewKit::shouldAutorotateWithWebVC(OBWebViewController&) {
  auto target = delegate.lock();
  return !target || target->shouldAutorotateWithWebkit(*this);
}
