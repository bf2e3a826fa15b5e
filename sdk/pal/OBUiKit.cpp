/*
 * Shows the head-picture editor, in a window of its own or as a controller for the caller, and
 * opens web pages through a container it keeps. Showing the window moves the application's windows
 * aside, puts the editor up and starts a one-shot timer that delivers the picture; doClose
 * reverses this. Both ways of showing the editor share makeEditor and the single timer.
 * windowsArray_ lists the windows that the moves must leave alone, so it has to survive from the
 * move out to the move back.
 */
#include "pal/OBUiKit.h"

#include <utility>

#include "dispatch/MainThreadChecker.h"
#include "pal/OBDataReport.h"
#include "pal/TcApiTool.h"
#include "ui/Application.h"
#include "ui/Screen.h"

namespace {}  // namespace

OBUiKit::~OBUiKit() {
  // Going while the window is up must not leave the application's windows off the screen.
  if (window_) MoveOhterWindowIntoFrame();
  closeWindow();
}

std::shared_ptr<SetHeadImageViewController> OBUiKit::makeEditor(const std::weak_ptr<setHeadImageDelegate>& delegate,
                                                                const std::optional<std::string>& fileName,
                                                                const std::optional<std::string>& userNick) {
  auto editor = std::make_shared<SetHeadImageViewController>();
  // An absent name and an empty one both fall back to the default.
  editor->setFileName(fileName && !fileName->empty() ? *fileName : std::string(SetHeadImageDefaultFileName));
  if (userNick) editor->setNick(userNick);
  editor->setDelegate(delegate);
  editor->setAppId(appId_);
  return editor;
}

bool OBUiKit::popSetHeadImageViewWnd(const std::weak_ptr<setHeadImageDelegate>& delegate, const ui::ImagePtr& image,
                                     const std::optional<std::string>& fileName,
                                     const std::optional<std::string>& userNick) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Refusing a second window protects keywindow_ and windowsArray_, which still describe the
  // screen as it was before the first.
  if (!image || window_) return false;
  // Taken before makeKeyAndVisible, which would make the kit's own window the answer. closeWindow
  // gives the key status back to this one.
  keywindow_ = ui::Application::sharedApplication()->keyWindow();
  // Runs before the kit's window exists, so that window is not moved aside with the rest.
  MoveOtherWindowOutOfFrame();
  window_ = std::make_shared<ui::Window>(ui::Screen::mainScreen()->bounds());
  window_->makeKeyAndVisible();
  window_->setWindowLevel(ui::WindowLevelNormal);
  window_->setRootViewController(makeEditor(delegate, fileName, userNick));
  // The kit's window joins the list so that the move back does not shift it too.
  windowsArray_.push_back(window_);
  OBDataReport::reportData(0, std::string("10653"), appId_, std::nullopt);
  scheduleSetPic(0.01, image, userNick);
  return true;
}

std::shared_ptr<ui::ViewController> OBUiKit::getHeadImageViewController(
    const std::weak_ptr<setHeadImageDelegate>& delegate, const ui::ImagePtr& image,
    const std::optional<std::string>& fileName, const std::optional<std::string>& userNick) {
  if (!image) return nullptr;
  headImageViewController_ = makeEditor(delegate, fileName, userNick);
  OBDataReport::reportData(0, std::string("10653"), appId_, std::nullopt);
  scheduleSetPic(0.1, image, userNick);
  return headImageViewController_;
}

void OBUiKit::scheduleSetPic(double seconds, const ui::ImagePtr& image, const std::optional<std::string>& userNick) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // With one timer for both ways of showing the editor, a new request cancels the delivery still
  // pending, so an older picture cannot arrive after a newer one. The timer holds the kit weakly
  // and does nothing once it is gone.
  if (timer_) timer_->invalidate();
  std::weak_ptr<OBUiKit> weak = weak_from_this();
  timer_ = ns::Timer::scheduledTimer(seconds, false, [weak, image, userNick](ns::Timer&) {
    if (auto self = weak.lock()) self->onTimerSetPic(image, userNick);
  });
}

// An editor in the kit's window takes precedence over one handed out to the caller.
std::shared_ptr<SetHeadImageViewController> OBUiKit::shownEditor() const {
  if (window_) {
    if (auto editor = std::dynamic_pointer_cast<SetHeadImageViewController>(window_->rootViewController()))
      return editor;
  }
  return std::dynamic_pointer_cast<SetHeadImageViewController>(headImageViewController_);
}

void OBUiKit::onTimerSetPic(const ui::ImagePtr& image, const std::optional<std::string>& userNick) {
  auto editor = shownEditor();
  if (!editor) return;
  if (userNick) editor->setNick(userNick);
  editor->setImage(image);
  timer_.reset();
}

bool OBUiKit::setViewControllerData(const ns::Value& data) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (data.isNull()) return false;
  if (window_) {
    if (auto target = std::dynamic_pointer_cast<OBUiViewControllerPro>(window_->rootViewController()))
      return target->setViewControllerData(data);
  }
  // An editor the kit does not show itself still gets the data, but the kit answers NO for it.
  if (auto target = std::dynamic_pointer_cast<OBUiViewControllerPro>(headImageViewController_))
    (void)target->setViewControllerData(data);
  return false;
}

// Unlike setViewControllerData, this returns the handed-out editor's own answer, and it passes the
// response on without a null check.
bool OBUiKit::setViewControllerResponse(const std::shared_ptr<APIResponse>& response) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (window_) {
    if (auto target = std::dynamic_pointer_cast<OBUiViewControllerPro>(window_->rootViewController()))
      return target->setViewControllerResponse(response);
  }
  if (auto target = std::dynamic_pointer_cast<OBUiViewControllerPro>(headImageViewController_))
    return target->setViewControllerResponse(response);
  return false;
}

bool OBUiKit::popWebViewWnd(const std::string& url, const std::optional<std::string>& webTitle,
                            const std::weak_ptr<OBWebViewKitDelegate>& delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (webViewKit_) {
    webViewKit_->openWithUrl(url, webTitle, delegate);
  } else {
    webViewKit_ = std::make_shared<OBWebViewKit>(url, webTitle, delegate);
    webViewKit_->open();
  }
  return true;
}

std::shared_ptr<OBWebViewController> OBUiKit::getWebViewController(
    const std::string& url, const std::optional<std::string>& webTitle,
    const std::weak_ptr<OBWebViewKitDelegate>& delegate) {
  if (webViewKit_) webViewKit_->closeWindow();
  // Always a fresh container, which later popWebViewWnd calls then reuse.
  webViewKit_ = std::make_shared<OBWebViewKit>();
  return webViewKit_->getViewControllerWithUrl(url, webTitle, delegate);
}

void OBUiKit::doClose() {
  if (window_) {
    // Must come before closeWindow, which empties the list this move depends on. The web container
    // is left as it is.
    MoveOhterWindowIntoFrame();
    closeWindow();
  }
  headImageViewController_.reset();
}

void OBUiKit::closeWindow() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Makes a repeated call harmless. It also means the timer of a handed-out editor keeps running
  // when no window is up.
  if (!window_) return;
  // The event depends on whether the editor has a nickname, so it is reported while the editor is
  // still the root controller.
  if (auto editor = std::dynamic_pointer_cast<SetHeadImageViewController>(window_->rootViewController()))
    OBDataReport::reportData(0, std::string(editor->nick() ? "10659" : "10661"), appId_, std::nullopt);
  window_->setRootViewController(nullptr);
  window_->setHidden(true);
  if (keywindow_) keywindow_->makeKeyWindow();
  keywindow_.reset();
  window_.reset();
  if (timer_) timer_->invalidate();
  timer_.reset();
  windowsArray_.clear();
}

void OBUiKit::MoveOtherWindowOutOfFrame() {
  const ui::Rect screen = ui::Screen::mainScreen()->bounds();
  for (const auto& window : ui::Application::sharedApplication()->windows()) {
    if (!window || TcApiTool::isSystemOverlayWindow(*window)) continue;
    const ui::Rect f = window->frame();
    const double x = f.origin.x, y = f.origin.y, w = f.size.width, h = f.size.height;
    // A window counts as on screen when at least one corner lies inside. On a 320 wide screen, a
    // 320 wide window at x 400 has corners at 400 and 720, so it is listed and stays put. System
    // overlay windows are skipped before this test and never listed.
    const bool onScreen = screen.contains(ui::Point{x, y}) || screen.contains(ui::Point{x + w, y}) ||
                          screen.contains(ui::Point{x, y + h}) || screen.contains(ui::Point{x + w, y + h});
    if (!onScreen) windowsArray_.push_back(window);
  }
  TcApiTool::MoveAllWindowOutOfScreen(windowsArray_, false);
}

void OBUiKit::MoveOhterWindowIntoFrame() {
  TcApiTool::MoveAllWindowIntoScreen(windowsArray_, false);
  // The move out appends to the list, so it must start empty the next time.
  windowsArray_.clear();
}
