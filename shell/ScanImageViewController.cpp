/*
 * Shows one picture in a cropper view. viewDidLoad takes the address from the bridge parameter,
 * tries the shared cache first, and otherwise downloads under a HUD and then fills the cache. The
 * download callbacks hold the viewer weakly, so it can be closed while a download runs. Alerts go
 * through showAlert, which keeps one back until viewDidAppear when the view has no window yet.
 */
#include "shell/ScanImageViewController.h"

#include <utility>

#include "httpclient/HCImageDownloader.h"
#include "imagekit/cache/IKImageCache.h"
#include "imagekit/webimage/IKWebImageManager.h"
#include "ns/URL.h"
#include "ns/url/URLRequest.h"
#include "overlays/OVProgressHUD.h"
#include "shell/PageScripts.h"
#include "ui/Alert.h"
#include "ui/Color.h"
#include "ui/GestureRecognizer.h"
#include "ui/Screen.h"

void ScanImageViewController::viewDidLoad() {
  ui::ViewController::viewDidLoad();
  const auto& root = view();
  root->setBackgroundColor(ui::Color::blackColor());
  // The parameter is held weakly: if it has been released by now, an empty value stands in for its
  // body.
  const auto param = param_.lock();
  const ns::Value body = param ? param->body() : ns::Value();
  const std::string address = body["imgUrl"].stringValue();
  const auto url = address.empty() ? std::nullopt : ns::URL::URLWithString(address);

  cropperView_ = ImageCropperView::create(root->bounds());
  root->addSubview(cropperView_);

  const auto manager = IKWebImageManager::sharedManager();
  const auto cache = manager ? manager->cache() : nullptr;
  const std::string key = url ? url->absoluteString() : std::string();
  // The condition groups as (url && cache) ? lookup : nullptr, so the cache is asked only when
  // there are both an address and a cache.
  if (auto image = url && cache ? cache->getImageForKey(key) : nullptr) {
    cropperView_->setImage(image);
  } else if (!url) {
    // Nothing to download: the same alert as a failed download, at once.
    showAlert(page_scripts::kNetworkFailure);
  } else {
    setMsg("");
    // The callbacks take the viewer weakly but the cropper and the cache strongly, so a picture
    // that arrives after the viewer is gone is still cached.
    std::weak_ptr<ScanImageViewController> weak = me();
    HCImageDownloader::defaultInstance()->downloadImageForURLRequest(
        ns::URLRequest(*url),
        [weak, cropper = cropperView_, cache, key](const ns::URLRequest&, const std::shared_ptr<ns::HTTPURLResponse>&,
                                                   const ui::ImagePtr& image) {
          if (auto self = weak.lock()) self->hideHud();
          cropper->setImage(image);
          // An empty picture is not stored, so the next opening downloads it again.
          if (cache && image) cache->setImage(image, key);
        },
        [weak](const ns::URLRequest&, const std::shared_ptr<ns::HTTPURLResponse>&, const ns::Error&) {
          if (auto self = weak.lock()) {
            self->hideHud();
            self->showAlert(page_scripts::kNetworkFailure);
          }
        });
  }

  root->setUserInteractionEnabled(true);
  std::weak_ptr<ScanImageViewController> weak = me();
  auto tap = std::make_shared<ui::TapGestureRecognizer>([weak](ui::GestureRecognizer&) {
    if (auto self = weak.lock()) self->close();
  });
  tap->setNumberOfTapsRequired(1);
  // The first click of a double click (back to the start) closes nothing.
  if (cropperView_ && cropperView_->doubleTapRecognizer())
    tap->requireGestureRecognizerToFail(cropperView_->doubleTapRecognizer());
  root->addGestureRecognizer(tap);

  navView_ = NavView::create(ui::Rect(0, 0, ui::Screen::mainScreen()->bounds().size.width, 44));
  navView_->setDelegate(me());
  navView_->initViewsByLevel(NavView::kImageViewerLevel);
  root->addSubview(navView_);
  if (navView_->titleLbl()) navView_->titleLbl()->setText(body["title"].stringValue());
  // Present but neither seen nor touched.
  navView_->setAlpha(0);
}

// Works only while a shared_ptr owns the viewer, so it must not be called from a constructor.
std::shared_ptr<ScanImageViewController> ScanImageViewController::me() {
  return std::static_pointer_cast<ScanImageViewController>(shared_from_this());
}

void ScanImageViewController::leftItemClick(ui::Button&) { close(); }

void ScanImageViewController::close() {
  dismissViewControllerAnimated(true, [] {});
}

void ScanImageViewController::setMsg(const std::string& text) {
  hud_ = OVProgressHUD::showHUDAddedTo(view(), true);
  hud_->setLabelText(text);
}

void ScanImageViewController::hideHud() {
  OVProgressHUD::hideHUDForView(view(), false);
  hud_ = nullptr;
}

void ScanImageViewController::viewDidAppear(bool animated) {
  ui::ViewController::viewDidAppear(animated);
  // The exchange empties the slot before showAlert runs, so the alert is shown once, yet showAlert
  // can store it again if there is still no window.
  if (pendingAlert_) showAlert(*std::exchange(pendingAlert_, std::nullopt));
}

void ScanImageViewController::showAlert(const std::string& text) {
  // An alert can only be presented from a viewer on screen: one due earlier waits for it.
  if (!viewWindow()) {
    // One text is kept: a second early alert replaces the first.
    pendingAlert_ = text;
    return;
  }
  auto alert = ui::AlertController::alertControllerWithTitle(text, "", ui::AlertControllerStyle::Alert);
  alert->addAction(ui::AlertAction::actionWithTitle("确定", ui::AlertActionStyle::Cancel, nullptr));
  presentViewController(alert, true);
}
