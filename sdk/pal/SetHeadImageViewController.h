#pragma once
// The full-screen screen on which the user frames a picture to become the Pal head
// picture: the picture pans and zooms (pan and pinch) under a fixed square; "选取" cuts the
// framed square and hands it to the delegate (the login object), which uploads it and later
// passes the reply back through setViewControllerResponse; a short notice tells the outcome.
// After a success, or on "取消", the screen asks its delegate to close it. Every step is
// counted with a usage action.
//
// The square takes the screen's width W; framing and cut follow W too, so what is cut is
// what the user sees on any screen width (on a 320-point screen W is the classic 320).
//
// Main thread only; timers and notifications run on the main run loop.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/NotificationCenter.h"
#include "ns/Timer.h"
#include "ns/Value.h"
#include "pal/APIBase.h"
#include "pal/UINotifyView.h"
#include "ui/Bars.h"
#include "ui/Image.h"
#include "ui/Indicators.h"
#include "ui/Label.h"
#include "ui/ScrollView.h"
#include "ui/ViewController.h"

class SetHeadImageViewController;

// What the editor asks of the login object.
class setHeadImageDelegate {
public:
  virtual ~setHeadImageDelegate() = default;
  // The sequence number of the started upload, -1 when none was started; nullopt: not
  // implemented (the editor then hands nothing over).
  virtual std::optional<std::int32_t> didFinishedSetUserLocalPic(SetHeadImageViewController& sender,
                                                                 const ui::ImagePtr& image,
                                                                 const std::string& fileName) {
    return std::nullopt;
  }
  // Asks to close the editor.
  virtual bool didCancelled(std::int32_t seq) { return false; }
};

// How the SDK windows pass data and replies to the screens they show.
class OBUiViewControllerPro {
public:
  virtual ~OBUiViewControllerPro() = default;
  [[nodiscard]] virtual bool setViewControllerData(const ns::Value& data) = 0;
  [[nodiscard]] virtual bool setViewControllerResponse(const std::shared_ptr<APIResponse>& response) = 0;
};

// The square outline over the picture: a 1-point white line around its bounds.
class DestRectView : public ui::View {
public:
  explicit DestRectView(const ui::Rect& frame) : ui::View(frame) { setNeedsDisplay(); }
  void drawRect(cg::Context& context, const ui::Rect& rect) override;
  bool drawsContent() const override { return true; }
  std::string className() const override { return "DestRectView"; }
};

inline constexpr const char* SetHeadImageDefaultFileName = "palPic";
inline constexpr const char* SetHeadImageNetworkErrorText = "网络有问题，检查一下网络再重试:)";
inline constexpr const char* SetHeadImageSuccessText = "设置成功";
inline constexpr const char* SetHeadImageFailureText = "设置出错了，请重新登录再尝试下呢:)";
inline constexpr const char* SetHeadImageRetryTitle = "重试";
inline constexpr const char* SetHeadImageSelectTitle = "选取";

class SetHeadImageViewController : public ui::ViewController,
                                   public ui::ScrollViewDelegate,
                                   public OBUiViewControllerPro {
public:
  // Crop square side on a 320-point screen, toolbar height, button width (points).
  static constexpr double kCropSide = 320;
  static constexpr double kToolbarHeight = 55;
  static constexpr double kButtonWidth = 60;
  // Pictures above this many pixels are redrawn with a longer side of kLargestSide.
  static constexpr double kLargestPixels = 4194304;
  static constexpr double kLargestSide = 2048;
  // Cut pieces larger than this are redrawn at this side.
  static constexpr double kLargestPiece = 640;

  // How a picture lies under the square when the screen loads it.
  struct Framing {
    ui::Size display;  // the picture's size at the first zoom
    double zoom = 0;
    double maximumZoom = 0;
    ui::Point offset;  // centres the picture under the square
  };
  // `side` is the square's side, `band` the height of the band above it.
  static Framing framingForPicture(ui::Size picture, double side, double band);
  // The size scaled so that its shorter side is `side`.
  static ui::Size ajustDisplaySize(ui::Size size, double side = kCropSide);
  // The framed square inside the picture (picture points) at a zoom and content offset:
  // the square without its 1-point outline.
  static ui::Rect cropRect(double zoom, ui::Point offset, double side, double band);
  // The centre square used when the delegate refuses the framed piece.
  static ui::Rect centreRect(ui::Size picture);
  // The size a picture is kept at: its own, or a longer side of 2048 above 4,194,304 pixels.
  static ui::Size keptSize(ui::Size picture);
  // The nickname within a budget of `limit` (a UTF-16 unit below 256 costs 1, others 2),
  // else cut one unit short of what fits and ended with "…"; nullopt for nullopt.
  static std::optional<std::string> stringByTCOSDKTruncateWithDotAtLimit(int limit,
                                                                         const std::optional<std::string>& text);
  // The picture drawn into a bitmap of `size` at scale 1.
  static ui::ImagePtr imageWithImage(const ui::ImagePtr& image, ui::Size size);
  // The part of the picture inside `rect` (picture points); null when nothing is left.
  static ui::ImagePtr getSubImage(const ui::ImagePtr& image, const ui::Rect& rect);
  // The main screen's size as (shorter side, longer side).
  static ui::Size screenSizeOrientationIndependent();
  // A picture of the SDK's resource bundle ("palicon", "success", "error"); null when absent.
  static ui::ImagePtr resourceImage(const std::string& name);

  SetHeadImageViewController();
  ~SetHeadImageViewController() override;

  // Pictures above 4,194,304 pixels are reduced first; the view is set up again and the
  // waiting spinner stops.
  void setImage(ui::ImagePtr image);
  const ui::ImagePtr& image() const { return image_; }
  // nullopt leaves the label as it is.
  void setNick(const std::optional<std::string>& nick);
  const std::optional<std::string>& nick() const { return nick_; }
  void setFileName(std::optional<std::string> name) { fileName_ = std::move(name); }
  const std::optional<std::string>& fileName() const { return fileName_; }
  void setAppId(std::optional<std::string> appId) { appId_ = std::move(appId); }
  const std::optional<std::string>& appId() const { return appId_; }
  void setDelegate(std::weak_ptr<setHeadImageDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<setHeadImageDelegate> delegate() const { return delegate_.lock(); }

  std::int32_t seq() const { return seq_; }
  bool isCancelled() const { return isCancelled_; }
  bool isSetUserPic() const { return isSetUserPic_; }

  // {"nick": text} sets the nickname (true); anything else false.
  [[nodiscard]] bool setViewControllerData(const ns::Value& data) override;
  // The upload's reply; false for none.
  [[nodiscard]] bool setViewControllerResponse(const std::shared_ptr<APIResponse>& response) override;
  void setUserHeadPicResponse(const std::shared_ptr<APIResponse>& response);

  // The buttons, and the application becoming active.
  void selectBtnClick();
  void cancelBtnClick();
  void onClickApp();
  void showNotify(const ui::ImagePtr& image, const std::string& text);
  void removeNotifyView();
  // Frames the picture anew.
  void resetImage();

  // The parts, made when the view loads.
  const std::shared_ptr<ui::ScrollView>& scrollView() const { return scrollView_; }
  const std::shared_ptr<ui::ImageView>& headImage() const { return headImage_; }
  const std::shared_ptr<ui::ImageView>& palImage() const { return palImage_; }
  const std::shared_ptr<DestRectView>& destRectView() const { return destRectView_; }
  const std::shared_ptr<ui::View>& topView() const { return topView_; }
  const std::shared_ptr<ui::View>& bottomView() const { return bottomView_; }
  const std::shared_ptr<ui::Label>& nickLabel() const { return nickLabel_; }
  const std::shared_ptr<ui::Toolbar>& toolbar() const { return toolbar_; }
  const ui::BarButtonItemPtr& cancelBtn() const { return cancelBtn_; }
  const ui::BarButtonItemPtr& selectBtn() const { return selectBtn_; }
  const std::shared_ptr<ui::Label>& lable() const { return lable_; }
  const std::shared_ptr<UINotifyView>& notify() const { return notify_; }
  const std::shared_ptr<ui::ActivityIndicatorView>& activityView() const { return activityView_; }

  void viewDidLoad() override;
  void viewWillDisappear(bool animated) override;
  // Acts as the cancel button.
  void didReceiveMemoryWarning() override;
  bool prefersStatusBarHidden() const override { return true; }
  bool shouldAutorotate() const override { return false; }
  unsigned supportedInterfaceOrientations() const override;

  ui::ViewPtr viewForZoomingInScrollView(ui::ScrollView&) override { return headImage_; }
  void scrollViewWillBeginDragging(ui::ScrollView&) override;

  std::string className() const override { return "SetHeadImageViewController"; }

private:
  std::shared_ptr<SetHeadImageViewController> selfPtr();
  // The square's side and the band height on this screen.
  double side() const;
  double band() const;
  void startSpinner();
  void stopSpinner();
  void scheduleTimer(double seconds, void (SetHeadImageViewController::*action)());
  void onTimer();
  void onTimerNotifyView();
  void report(const char* action);
  void reportWithTime(const char* action);

  std::shared_ptr<ui::ScrollView> scrollView_;
  std::shared_ptr<ui::ImageView> headImage_;
  std::shared_ptr<ui::ImageView> palImage_;
  std::shared_ptr<DestRectView> destRectView_;
  std::shared_ptr<ui::View> topView_, bottomView_;
  std::shared_ptr<ui::Label> nickLabel_;
  std::shared_ptr<ui::Toolbar> toolbar_;
  ui::BarButtonItemPtr cancelBtn_, selectBtn_;
  std::shared_ptr<ui::Label> lable_;
  ui::ImagePtr image_;
  std::shared_ptr<UINotifyView> notify_;
  bool isCancelled_ = false;
  bool isSetUserPic_ = false;
  std::int32_t seq_ = -1;
  double enterTime_ = 0, clickTime_ = 0;
  std::optional<std::string> nick_;
  std::weak_ptr<setHeadImageDelegate> delegate_;
  std::shared_ptr<ui::ActivityIndicatorView> activityView_;
  std::optional<std::string> fileName_;
  std::optional<std::string> appId_;
  std::shared_ptr<ns::Timer> timer_;
  std::shared_ptr<ns::NotificationObserver> activeObserver_;
};
