#pragma once

// One picture full screen on black, with the status bar hidden, in an image cropper view:
// the user drags, pinch-zooms and turns it; a single tap closes the viewer. The picture comes from the shared image
// cache, else from the image downloader (under a HUD), after which it is put in the cache. The bridge operation
// "scan_image:" presents it. Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "shell/ImageCropperView.h"
#include "shell/JSBridge.h"
#include "shell/NavView.h"
#include "ui/Image.h"
#include "ui/Label.h"
#include "ui/ViewController.h"

class OVProgressHUD;

class ScanImageViewController : public ui::ViewController, public NavViewDelegate {
public:
  // The bridge call's parameter; only its body is read, while the view loads.
  std::shared_ptr<ExtendJSParam> param() const { return param_.lock(); }
  void setParam(const std::shared_ptr<ExtendJSParam>& param) { param_ = param; }
  const std::shared_ptr<NavView>& navView() const { return navView_; }
  const std::shared_ptr<OVProgressHUD>& hud() const { return hud_; }
  // The view that shows the picture (null before the view loads).
  const std::shared_ptr<ImageCropperView>& cropperView() const { return cropperView_; }

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  bool prefersStatusBarHidden() const override { return true; }

  void leftItemClick(ui::Button& sender) override;
  void close();
  void setMsg(const std::string& text);
  void hideHud();
  void showAlert(const std::string& text);

  bool accessibilityPerformEscape() override {
    close();
    return true;
  }
  std::string className() const override { return "ScanImageViewController"; }

private:
  std::shared_ptr<ScanImageViewController> me();

  std::weak_ptr<ExtendJSParam> param_;
  std::shared_ptr<NavView> navView_;
  std::shared_ptr<OVProgressHUD> hud_;
  std::shared_ptr<ImageCropperView> cropperView_;
  std::optional<std::string> pendingAlert_;
};
