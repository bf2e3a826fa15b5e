#pragma once
// The Pal SDK's windows: the head-picture editor and the open-API pages shown in a window of
// the SDK's own, while the application's windows are moved one width aside and back.
//
//   auto kit = std::make_shared<OBUiKit>("100");
//   kit->popSetHeadImageViewWnd(loginObject, picture, "face", nick);   // the editor
//   ...
//   kit->doClose();                        // the application's windows come back
//
// Owned by the login object. Main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Timer.h"
#include "ns/Value.h"
#include "pal/APIBase.h"
#include "pal/OBWebViewKit.h"
#include "pal/SetHeadImageViewController.h"
#include "ui/Image.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

class OBUiKit : public std::enable_shared_from_this<OBUiKit> {
public:
  explicit OBUiKit(std::optional<std::string> appId) : appId_(std::move(appId)) {}
  ~OBUiKit();
  OBUiKit(const OBUiKit&) = delete;
  OBUiKit& operator=(const OBUiKit&) = delete;

  const std::optional<std::string>& appId() const { return appId_; }
  const std::shared_ptr<ui::Window>& window() const { return window_; }
  const std::shared_ptr<ui::Window>& keywindow() const { return keywindow_; }
  const std::vector<std::shared_ptr<ui::Window>>& windowsArray() const { return windowsArray_; }
  const std::shared_ptr<ui::ViewController>& headImageViewController() const { return headImageViewController_; }
  const std::shared_ptr<OBWebViewKit>& webViewKit() const { return webViewKit_; }
  const std::shared_ptr<ns::Timer>& timer() const { return timer_; }

  // The editor in a window of its own, the picture and nickname handed to it 0.01 s later.
  // False for no picture or while a window is shown.
  [[nodiscard]] bool popSetHeadImageViewWnd(const std::weak_ptr<setHeadImageDelegate>& delegate,
                                            const ui::ImagePtr& image, const std::optional<std::string>& fileName,
                                            const std::optional<std::string>& userNick);
  // The editor for the caller to present; null for no picture.
  std::shared_ptr<ui::ViewController> getHeadImageViewController(const std::weak_ptr<setHeadImageDelegate>& delegate,
                                                                 const ui::ImagePtr& image,
                                                                 const std::optional<std::string>& fileName,
                                                                 const std::optional<std::string>& userNick);
  // Data ({"nick": text}) and the upload's reply for the editor shown.
  [[nodiscard]] bool setViewControllerData(const ns::Value& data);
  [[nodiscard]] bool setViewControllerResponse(const std::shared_ptr<APIResponse>& response);
  // The page in the web container, reused when there is one.
  bool popWebViewWnd(const std::string& url, const std::optional<std::string>& webTitle,
                     const std::weak_ptr<OBWebViewKitDelegate>& delegate);

  // The page in a new web container's controller, for the caller to present; any earlier
  // container is closed first.
  std::shared_ptr<OBWebViewController> getWebViewController(const std::string& url,
                                                            const std::optional<std::string>& webTitle,
                                                            const std::weak_ptr<OBWebViewKitDelegate>& delegate);

  // Moves the application's windows back, closes the window and drops the editor.
  void doClose();
  void closeWindow();
  // Windows already off the screen stay where they are; the others move one width to the
  // right, and back.
  void MoveOtherWindowOutOfFrame();
  void MoveOhterWindowIntoFrame();

private:
  std::shared_ptr<SetHeadImageViewController> makeEditor(const std::weak_ptr<setHeadImageDelegate>& delegate,
                                                         const std::optional<std::string>& fileName,
                                                         const std::optional<std::string>& userNick);
  void scheduleSetPic(double seconds, const ui::ImagePtr& image, const std::optional<std::string>& userNick);
  void onTimerSetPic(const ui::ImagePtr& image, const std::optional<std::string>& userNick);
  std::shared_ptr<SetHeadImageViewController> shownEditor() const;

  std::optional<std::string> appId_;
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<ui::Window> keywindow_;
  std::vector<std::shared_ptr<ui::Window>> windowsArray_;
  std::shared_ptr<ui::ViewController> headImageViewController_;
  std::shared_ptr<OBWebViewKit> webViewKit_;
  std::shared_ptr<ns::Timer> timer_;
};
