/*
 * Frames a picture under a fixed square and turns that framing into a cut piece for the delegate.
 * The static functions do the arithmetic between screen points and picture points, while the
 * instance methods keep the views and the state of one upload. A click on the select button runs
 * through a short timer to the cut and the delegate. The later reply comes back through
 * setUserHeadPicResponse, which shows a notice, and when the notice goes isCancelled_ decides
 * whether the delegate is asked to close the screen. The picture and the nickname may arrive
 * before or after the view loads, because their setters store the value and lay it out once the
 * views exist.
 */
#include "pal/SetHeadImageViewController.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "cg/Context.h"
#include "cg/ImageContext.h"
#include "dispatch/MainThreadChecker.h"
#include "ns/Bundle.h"
#include "ns/Date.h"
#include "ns/StringUtils.h"
#include "ns/URL.h"
#include "pal/OBDataReport.h"
#include "pal/OBOSDKReachability.h"
#include "pal/PalServiceAddresses.h"
#include "ui/Application.h"
#include "ui/Color.h"
#include "ui/Font.h"
#include "ui/Screen.h"
#include "ui/StringDrawing.h"

namespace {

constexpr double kSpinnerY = 240;
// Top edge shared by the icon and the nickname once setNick has measured the text; it replaces the
// centred places that viewDidLoad gives them first.
constexpr double kNickTop = 25;

double now() { return ns::Date::now().timeIntervalSince1970(); }

}  // namespace

void DestRectView::drawRect(cg::Context& context, const ui::Rect&) {
  context.setStrokeColor(1, 1, 1, 1);
  context.strokeRectWithWidth(bounds(), 1);
}

// --- Geometry ---

ui::Size SetHeadImageViewController::ajustDisplaySize(ui::Size size, double side) {
  // The shorter side becomes `side` and the longer one grows in proportion, so the picture covers
  // the whole square: 1000 x 500 at side 320 gives 640 x 320.
  if (size.width > size.height) return ui::Size{size.width * side / size.height, side};
  return ui::Size{side, size.height * side / size.width};
}

// For a 1000 x 500 picture, side 320 and band 80, the display size is 640 x 320, the zoom 0.64,
// the largest zoom 1.28 and the offset (160, -80). The negative y moves the picture down below the
// top band, to where the square begins.
SetHeadImageViewController::Framing SetHeadImageViewController::framingForPicture(ui::Size picture, double side,
                                                                                  double band) {
  Framing framing;
  framing.display = ajustDisplaySize(picture, side);
  framing.zoom = static_cast<float>(framing.display.width / picture.width);
  // Equals the larger of twice the first zoom and 1: a large picture first shown at 0.25 can be
  // zoomed up to its own size, a small one still to double its first size.
  framing.maximumZoom = framing.zoom > 0.5 ? 2 * framing.zoom : 1;
  framing.offset = ui::Point{(framing.display.width - side) / 2, (framing.display.height - side) / 2 - band};
  return framing;
}

// Undoes scrolling and zooming: the content offset plus the band gives the square's corner in
// zoomed content, and dividing by the zoom gives picture points. With zoom 0.64, offset (160,
// -80), side 320 and band 80 the cut starts at (251.5625, 1.5625) and is 496.875 wide and high.
// The zoom must not be zero.
ui::Rect SetHeadImageViewController::cropRect(double zoom, ui::Point offset, double side, double band) {
  const double usable = side - 2;  // the outline's point on each side is not part of the cut
  return ui::Rect{(offset.x + 1) / zoom, (offset.y + band + 1) / zoom, usable / zoom, usable / zoom};
}

ui::Rect SetHeadImageViewController::centreRect(ui::Size picture) {
  const double side = std::floor(std::min(picture.width, picture.height) / 2);
  return ui::Rect{picture.width / 4, picture.height / 4, side, side};
}

ui::Size SetHeadImageViewController::keptSize(ui::Size picture) {
  // The limit is on the area, not on a side: 8000 x 400 is kept as it is, while 4000 x 3000
  // becomes 2048 x 1536. A reduced size never exceeds 2048 x 2048, which is exactly the limit, so
  // reducing it again changes nothing.
  if (picture.width * picture.height <= kLargestPixels) return picture;
  if (picture.width >= picture.height) return ui::Size{kLargestSide, kLargestSide * picture.height / picture.width};
  return ui::Size{kLargestSide * picture.width / picture.height, kLargestSide};
}

std::optional<std::string> SetHeadImageViewController::stringByTCOSDKTruncateWithDotAtLimit(
    int limit, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Counting is done in UTF-16 units, so a character outside the basic plane is two units and
  // costs 4.
  const std::u16string units = ns::toUTF16(*text);
  int budget = limit;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const int cost = units[i] < 256 ? 1 : 2;
    // Reached only when the text does not fit; a text that uses the budget exactly is returned
    // unchanged. With limit 24, 25 ASCII letters stop at i = 24 and keep 23, and 13 Chinese
    // characters stop at i = 12 and keep 11, each followed by the dot.
    if (cost > budget) {
      // One unit fewer than fitted, so that the dot has room.
      std::size_t keep = i > 0 ? i - 1 : 0;
      // Never end on half a surrogate pair.
      if (keep > 0 && units[keep - 1] >= 0xD800 && units[keep - 1] <= 0xDBFF) --keep;
      return ns::fromUTF16(std::u16string_view(units).substr(0, keep)) + "…";
    }
    budget -= cost;
  }
  return text;
}

ui::ImagePtr SetHeadImageViewController::imageWithImage(const ui::ImagePtr& image, ui::Size size) {
  // Written as "not greater than zero" so that a NaN side is refused too. The picture is stretched
  // to the given size, so callers must pass a size of matching proportions.
  if (!image || !(size.width > 0) || !(size.height > 0)) return nullptr;
  cg::beginImageContext(size, false, 1);
  image->drawInRect(ui::Rect{0, 0, size.width, size.height});
  ui::ImagePtr drawn = ui::imageFromCurrentImageContext();
  cg::endImageContext();
  return drawn;
}

ui::ImagePtr SetHeadImageViewController::getSubImage(const ui::ImagePtr& image, const ui::Rect& rect) {
  if (!image || !image->CGImage()) return nullptr;
  ui::ImagePtr upright = image;
  if (image->imageOrientation() != ui::ImageOrientation::Up) {
    // The bitmap of a turned picture is not what the user framed: cut from its upright copy.
    const ui::Size size = image->size();
    cg::beginImageContext(size, false, image->scale());
    image->drawInRect(ui::Rect{0, 0, size.width, size.height});
    upright = ui::imageFromCurrentImageContext();
    cg::endImageContext();
    if (!upright) return nullptr;
  }
  // The rectangle comes in points but the bitmap is cut in pixels. At scale 2 a rectangle of 100 x
  // 100 points at (10, 10) is cut as 200 x 200 pixels at (20, 20), and giving the result the same
  // scale makes it 100 x 100 points again.
  const double scale = upright->scale();
  const ui::Rect pixels{rect.origin.x * scale, rect.origin.y * scale, rect.size.width * scale,
                        rect.size.height * scale};
  return ui::Image::imageWithCGImage(cg::Image::createWithImageInRect(upright->CGImage(), pixels), scale);
}

ui::Size SetHeadImageViewController::screenSizeOrientationIndependent() {
  const ui::Size size = ui::Screen::mainScreen()->bounds().size;
  return ui::Size{std::min(size.width, size.height), std::max(size.width, size.height)};
}

// Looks the name up as a png in the SDK's own bundle inside the application's main bundle; a
// failed lookup at either level ends in null instead of an error.
ui::ImagePtr SetHeadImageViewController::resourceImage(const std::string& name) {
  const auto main = ns::Bundle::mainBundle();
  if (!main) return nullptr;
  const auto bundlePath = main->pathForResource("OrbisOpenApi_IOS_Bundle", "bundle");
  if (!bundlePath) return nullptr;
  const auto bundle = ns::Bundle::bundleWithPath(*bundlePath);
  const auto path = bundle ? bundle->pathForResource(name, "png") : std::nullopt;
  return path ? ui::Image::imageWithContentsOfFile(*path) : nullptr;
}

// --- Life cycle ---

SetHeadImageViewController::SetHeadImageViewController() = default;

// The pending timer and the observer are registered outside this object, so both are withdrawn
// here. Their callbacks hold weak pointers and would do nothing once the object is gone.
SetHeadImageViewController::~SetHeadImageViewController() {
  if (timer_) timer_->invalidate();
  if (activeObserver_) ns::NotificationCenter::defaultCenter().removeObserver(activeObserver_);
}

std::shared_ptr<SetHeadImageViewController> SetHeadImageViewController::selfPtr() {
  return std::static_pointer_cast<SetHeadImageViewController>(self());
}

double SetHeadImageViewController::side() const { return screenSizeOrientationIndependent().width; }

// Height of the dark strip above and below the square, which sits in the middle of the longer
// side: 80 on a 320 x 480 screen.
double SetHeadImageViewController::band() const {
  const ui::Size screen = screenSizeOrientationIndependent();
  return (screen.height - screen.width) / 2;
}

unsigned SetHeadImageViewController::supportedInterfaceOrientations() const {
  return ui::InterfaceOrientationMaskPortrait;
}

// Builds the views from back to front: the scrolling picture, the two bands, then the outline. The
// bands and the square divide the height as t + w + t = h, so the same t must be used for the
// frames here, for the insets in resetImage and for the cut in onTimer.
void SetHeadImageViewController::viewDidLoad() {
  ui::ViewController::viewDidLoad();
  const ui::Size screen = screenSizeOrientationIndependent();
  const double w = screen.width, h = screen.height, t = band();
  const auto self = selfPtr();
  const ui::ViewPtr& root = view();
  seq_ = -1;

  scrollView_ = std::make_shared<ui::ScrollView>(ui::Rect{0, 0, w, h});
  scrollView_->setBackgroundColor(ui::Color::blackColor());
  scrollView_->setShowsHorizontalScrollIndicator(false);
  scrollView_->setShowsVerticalScrollIndicator(false);
  scrollView_->setDelegate(std::static_pointer_cast<ui::ScrollViewDelegate>(self));
  root->addSubview(scrollView_);
  headImage_ = std::make_shared<ui::ImageView>(ui::Rect{0, 0, w, h});
  headImage_->setBackgroundColor(ui::Color::clearColor());
  scrollView_->addSubview(headImage_);
  // Frames a picture that was set before the view loaded; without one this does nothing and
  // setImage does it later.
  resetImage();

  const auto bands = ui::Color::colorWithRed(0, 0, 0, 0.6);
  topView_ = std::make_shared<ui::View>(ui::Rect{0, 0, w, t});
  topView_->setBackgroundColor(bands);
  root->addSubview(topView_);
  bottomView_ = std::make_shared<ui::View>(ui::Rect{0, w + t, w, t});
  bottomView_->setBackgroundColor(bands);
  root->addSubview(bottomView_);

  destRectView_ = std::make_shared<DestRectView>(ui::Rect{0, t, w, w});
  destRectView_->setBackgroundColor(ui::Color::clearColor());
  // The outline covers the whole square, so it must let touches through or the picture under it
  // could not be dragged or pinched.
  destRectView_->setUserInteractionEnabled(false);
  root->addSubview(destRectView_);

  // The frame is in the bottom band's own coordinates, so t - kToolbarHeight puts the toolbar at
  // the lower edge of the screen.
  toolbar_ = std::make_shared<ui::Toolbar>(ui::Rect{0, t - kToolbarHeight, w, kToolbarHeight});
  toolbar_->setBarStyle(ui::BarStyle::Black);
  toolbar_->setTranslucent(true);
  bottomView_->addSubview(toolbar_);

  nickLabel_ = std::make_shared<ui::Label>(ui::Rect{0, kNickTop, w, t / 2});
  nickLabel_->setNumberOfLines(1);
  nickLabel_->setFont(ui::Font::systemFontOfSize(18));
  nickLabel_->setTextColor(ui::Color::whiteColor());
  nickLabel_->setTextAlignment(ui::TextAlignment::Center);
  nickLabel_->setBackgroundColor(ui::Color::clearColor());
  // The centre is in the root view's coordinates; it can serve for a subview because the top band
  // starts at (0, 0).
  nickLabel_->setCenter(topView_->center());
  nickLabel_->setText(nick_.value_or(""));
  topView_->addSubview(nickLabel_);

  palImage_ = std::make_shared<ui::ImageView>(ui::Rect{30, 20, 18, 20});
  palImage_->setImage(resourceImage("palicon"));
  palImage_->setCenter(topView_->center());
  topView_->addSubview(palImage_);
  // Both the label and the icon exist only from here on, and setNick needs the two of them to
  // place the nickname; a nickname given earlier was merely stored.
  if (nick_) setNick(nick_);

  cancelBtn_ = std::make_shared<ui::BarButtonItem>("取消", ui::BarButtonItemStyle::Done, nullptr);
  // The buttons belong to this object and own their actions, so a strong pointer in an action
  // would form a cycle and the screen would never be freed.
  std::weak_ptr<SetHeadImageViewController> weak = self;
  cancelBtn_->setAction([weak](ui::BarButtonItem&) {
    if (auto me = weak.lock()) me->cancelBtnClick();
  });
  cancelBtn_->setWidth(kButtonWidth);
  selectBtn_ = std::make_shared<ui::BarButtonItem>(SetHeadImageSelectTitle, ui::BarButtonItemStyle::Done, nullptr);
  selectBtn_->setAction([weak](ui::BarButtonItem&) {
    if (auto me = weak.lock()) me->selectBtnClick();
  });
  selectBtn_->setWidth(kButtonWidth);
  toolbar_->setItems({cancelBtn_, ui::BarButtonItem::flexibleSpace(), selectBtn_});

  const ui::Size bar = toolbar_->frame().size;
  lable_ = std::make_shared<ui::Label>(ui::Rect{(bar.width - 90) / 2, (bar.height - 30) / 2, 90, 30});
  lable_->setText("移动和缩放");
  lable_->setFont(ui::Font::systemFontOfSize(14));
  lable_->setNumberOfLines(1);
  lable_->setTextColor(ui::Color::whiteColor());
  lable_->setBackgroundColor(ui::Color::clearColor());
  lable_->setTextAlignment(ui::TextAlignment::Center);
  toolbar_->addSubview(lable_);

  isSetUserPic_ = false;
  // Drops the registration of an earlier load, so that becoming active calls onClickApp once.
  if (activeObserver_) ns::NotificationCenter::defaultCenter().removeObserver(activeObserver_);
  activeObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
      std::string(ui::ApplicationDidBecomeActiveNotification), nullptr, [weak](const ns::Notification&) {
        if (auto me = weak.lock()) me->onClickApp();
      });
  // Start of the time that reportWithTime measures up to a click.
  enterTime_ = now();
  // Spins until the picture arrives.
  if (!image_) startSpinner();
}

void SetHeadImageViewController::viewWillDisappear(bool animated) {
  // The status bar is not modelled on this platform; nothing to restore.
  ui::ViewController::viewWillDisappear(animated);
}

void SetHeadImageViewController::didReceiveMemoryWarning() { cancelBtnClick(); }

// --- Picture and nickname ---

void SetHeadImageViewController::setImage(ui::ImagePtr image) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (image) {
    const ui::Size size = image->size();
    const ui::Size kept = keptSize(size);
    // Reduced before it is stored, so that the framing, the cut and the fallback all reckon in the
    // points of the same picture.
    if (kept != size) image = imageWithImage(image, kept);
  }
  image_ = std::move(image);
  resetImage();
  stopSpinner();
}

void SetHeadImageViewController::resetImage() {
  if (!image_ || !scrollView_ || !headImage_) return;
  const ui::Size picture = image_->size();
  if (!(picture.width > 0) || !(picture.height > 0)) return;
  const double t = band();
  const Framing framing = framingForPicture(picture, side(), t);
  // Zooming scales the image view through its transform, so the old zoom is cleared before the
  // frame is set to the picture's own size.
  headImage_->setTransform(ui::AffineTransform::identity());
  headImage_->setImage(image_);
  headImage_->setFrame(ui::Rect{0, 0, picture.width, picture.height});
  scrollView_->setContentSize(framing.display);
  // The insets let the picture's edges travel as far as the square's edges instead of the
  // screen's. With 640 x 320 content on a 320 x 480 screen, y runs from -80 to -79 and x from 0 to
  // 321. The extra point matches the outline left out by cropRect: at x = 321 the cut covers 322
  // to 640, exactly up to the picture's edge.
  scrollView_->setContentInset(ui::EdgeInsets{t, 0, t + 1, 1});
  // The limits go in before the zoom, which a scroll view holds within them, and the offset comes
  // last because a change of zoom can move the content.
  scrollView_->setMinimumZoomScale(framing.zoom);
  scrollView_->setMaximumZoomScale(framing.maximumZoom);
  scrollView_->setZoomScale(framing.zoom);
  scrollView_->setContentOffset(framing.offset);
}

void SetHeadImageViewController::setNick(const std::optional<std::string>& nick) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!nick) return;
  // The argument may be nick_ itself, as in viewDidLoad; that works because the shortened text is
  // complete before it is assigned.
  nick_ = stringByTCOSDKTruncateWithDotAtLimit(24, nick);
  if (!nickLabel_ || !palImage_) return;
  nickLabel_->setText(*nick_);
  ui::TextAttributes attributes;
  attributes.font = nickLabel_->font();
  attributes.numberOfLines = 1;
  const ui::Size text = ui::boundingRectOfString(*nick_, ui::Size{0, nickLabel_->frame().size.height}, attributes).size;
  const ui::Size icon = palImage_->frame().size;
  // Centres the icon and the text as one group, without counting the gap of 3.5 between them: on a
  // 320-point screen a text 100 wide and an icon 18 wide start at x = 101, and the label at 122.5.
  const double x = (screenSizeOrientationIndependent().width - text.width - icon.width) / 2;
  palImage_->setFrame(ui::Rect{x, kNickTop, icon.width, icon.height});
  nickLabel_->setFrame(ui::Rect{x + icon.width + 3.5, kNickTop, text.width, text.height});
}

bool SetHeadImageViewController::setViewControllerData(const ns::Value& data) {
  const ns::Value& nick = data["nick"];
  const std::string* text = nick.getString();
  // A value that is not a string, or an empty string, is turned down and leaves the current
  // nickname in place.
  if (!text || text->empty()) return false;
  setNick(*text);
  return true;
}

bool SetHeadImageViewController::setViewControllerResponse(const std::shared_ptr<APIResponse>& response) {
  if (!response) return false;
  // True means that the reply was taken, not that the upload succeeded.
  setUserHeadPicResponse(response);
  return true;
}

// --- Choosing and the reply ---

void SetHeadImageViewController::selectBtnClick() {
  if (!selectBtn_) return;
  // Stays disabled while an upload runs; onTimer enables it again when nothing was started, and
  // setUserHeadPicResponse when the reply is in.
  selectBtn_->setEnabled(false);
  clickTime_ = now();
  // The title doubles as the state: after a failure it is the retry title, and the click is then
  // counted as a different action and without a time.
  if (selectBtn_->title() == SetHeadImageRetryTitle)
    report("10657");
  else
    reportWithTime("10655");
  // The check and the cut run from the run loop a moment later, after this click handler has
  // returned.
  scheduleTimer(0.01, &SetHeadImageViewController::onTimer);
}

void SetHeadImageViewController::onTimer() {
  // The one-shot timer has fired. The slot is cleared first because the offline branch below
  // schedules the next timer through showNotify.
  timer_.reset();
  // Marks a picture as being handed over; if the application becomes active while this is set,
  // onClickApp starts the hand-over again.
  isSetUserPic_ = true;

  const auto address = ns::URL::URLWithString(PalServiceAddress(PalService::OpenApi));
  const auto reach =
      address && address->host() ? OBOSDKReachability::reachabilityWithHostName(*address->host()) : nullptr;
  // An address without a host, or no reachability object, counts as being offline.
  if (!reach || reach->currentReachabilityStatus() == OBOSDKNetworkStatus::NotReachable) {
    selectBtn_->setEnabled(true);
    // Keeps the screen open when the notice goes, so that the user can retry.
    isCancelled_ = false;
    isSetUserPic_ = false;
    selectBtn_->setTitle(SetHeadImageRetryTitle);
    // With the old notice gone, showNotify builds a new one with its own animation and timer
    // instead of just changing the text of one that is still animating.
    if (notify_) {
      notify_->removeFromSuperview();
      notify_.reset();
    }
    showNotify(resourceImage("error"), SetHeadImageNetworkErrorText);
    return;
  }

  const float zoom = static_cast<float>(scrollView_->zoomScale());
  const double usable = side() - 2;
  ui::ImagePtr piece = getSubImage(image_, cropRect(zoom, scrollView_->contentOffset(), side(), band()));
  // The piece's side in picture points is 318 / zoom on a 320-point screen: zoom 0.25 gives 1272
  // and is redrawn at 640, zoom 0.64 gives 496.875 and stays. Without a picture the piece is null,
  // and the delegate is still asked.
  if (usable / zoom > kLargestPiece) piece = imageWithImage(piece, ui::Size{kLargestPiece, kLargestPiece});

  const std::string name = fileName_ && !fileName_->empty() ? *fileName_ : SetHeadImageDefaultFileName;
  auto delegate = delegate_.lock();
  auto answer = delegate ? delegate->didFinishedSetUserLocalPic(*this, piece, name) : std::nullopt;
  // Only an explicit -1 leads to the second attempt; nullopt, from a missing delegate or one that
  // does not implement the call, goes straight to the exit below.
  if (answer && *answer == -1) {
    // The framed piece was refused: fall back to the centre of the picture.
    const ui::Rect centre = image_ ? centreRect(image_->size()) : ui::Rect{};
    ui::ImagePtr middle = getSubImage(image_, centre);
    if (centre.size.width > kLargestPiece) middle = imageWithImage(middle, ui::Size{kLargestPiece, kLargestPiece});
    // Read again because the first call may have replaced or released the delegate.
    delegate = delegate_.lock();
    answer = delegate ? delegate->didFinishedSetUserLocalPic(*this, middle, name) : std::nullopt;
  }
  if (!answer || *answer == -1) {
    // Nothing was started: back to framing, so that the user can try again.
    selectBtn_->setEnabled(true);
    isSetUserPic_ = false;
    return;
  }
  // Kept so that didCancelled can name the running upload. The spinner and the disabled button now
  // last until the reply arrives.
  seq_ = *answer;
  startSpinner();
}

// Ends the upload state first, whatever the reply holds, and then picks the notice. A null reply
// stops after that: no notice is shown and the screen is not closed.
void SetHeadImageViewController::setUserHeadPicResponse(const std::shared_ptr<APIResponse>& response) {
  if (selectBtn_) selectBtn_->setEnabled(true);
  seq_ = -1;
  isSetUserPic_ = false;
  // Here the flag means "close the screen when the notice goes". It starts as true, and the
  // failure branch sets it back to false so that the screen stays for a retry.
  isCancelled_ = true;
  stopSpinner();
  if (!response) return;

  ui::ImagePtr picture;
  std::string text;
  const auto failed = [&](const char* message) {
    picture = resourceImage("error");
    isCancelled_ = false;
    if (selectBtn_) selectBtn_->setTitle(SetHeadImageRetryTitle);
    report("10660");
    text = message;
  };
  // Two levels are checked: a non-zero retCode or a missing JSON body gives the network text,
  // while a body whose "ret" is a non-zero number gives the failure text. With retCode 0 and "ret"
  // 0 the success notice appears and the screen is then closed.
  if (response->retCode == 0 && response->jsonResponse) {
    const ns::Value& ret = (*response->jsonResponse)["ret"];
    if (!ret.isNumber()) {
      // Neither picture nor text; the screen still closes.
    } else if (ret.doubleValue() == 0) {
      picture = resourceImage("success");
      report("10658");
      text = SetHeadImageSuccessText;
    } else {
      failed(SetHeadImageFailureText);
    }
  } else {
    failed(SetHeadImageNetworkErrorText);
  }
  if (notify_) {
    notify_->removeFromSuperview();
    notify_.reset();
  }
  showNotify(picture, text);
}

// --- Notice ---

void SetHeadImageViewController::showNotify(const ui::ImagePtr& image, const std::string& text) {
  const ui::ViewPtr& root = view();
  if (!notify_) {
    notify_ = UINotifyView::notifyViewWithImage(image, text);
    notify_->setCenter(root->center());
  } else {
    notify_->setImage(image);
    notify_->setText(text);
  }
  // A notice already on its way only gets the new picture and text; its animation and its removal
  // timer run on unchanged.
  if (notify_->isAnimating()) return;
  root->addSubview(notify_);
  notify_->presentWithDuration(1.0, 0.5, root, nullptr);
  // The presentation gets no completion here, so this timer is what removes the notice and, after
  // a success, leads to the closing.
  scheduleTimer(1.1, &SetHeadImageViewController::onTimerNotifyView);
}

void SetHeadImageViewController::onTimerNotifyView() {
  timer_.reset();
  removeNotifyView();
}

void SetHeadImageViewController::removeNotifyView() {
  if (notify_) {
    // Leaving the tree stops its animations.
    notify_->removeFromSuperview();
    notify_.reset();
  }
  // True after a reply that did not fail. seq_ is already -1 by then, so the delegate is told of
  // no running upload.
  if (isCancelled_) {
    if (auto delegate = delegate_.lock()) delegate->didCancelled(seq_);
  }
}

// Only asks: the screen stays until the delegate closes it, and without a delegate nothing happens
// beyond the report. seq_ is the running upload's number, or -1 when there is none.
void SetHeadImageViewController::cancelBtnClick() {
  clickTime_ = now();
  reportWithTime("10656");
  if (auto delegate = delegate_.lock()) delegate->didCancelled(seq_);
}

void SetHeadImageViewController::onClickApp() {
  if (isSetUserPic_) {
    // The upload may have been lost while the application was away: hand the picture over again.
    stopSpinner();
    // Called directly, so the disabled button does not stand in the way; the picture is cut anew
    // and seq_ takes the new upload's number.
    selectBtnClick();
  } else if (notify_ && notify_->isAnimating()) {
    std::weak_ptr<SetHeadImageViewController> weak = selfPtr();
    // Presents the interrupted notice again, this time with a completion that removes it and
    // closes the screen if that is due.
    notify_->presentWithDuration(1.0, 0.5, view(), [weak] {
      if (auto me = weak.lock()) me->removeNotifyView();
    });
  }
}

void SetHeadImageViewController::scrollViewWillBeginDragging(ui::ScrollView&) { report("10654"); }

// --- Helpers ---

void SetHeadImageViewController::startSpinner() {
  // Takes away a spinner that is still showing, so that no more than one is in the view and
  // stopSpinner can reach it.
  if (activityView_) activityView_->removeFromSuperview();
  activityView_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::WhiteLarge);
  activityView_->setCenter(ui::Point{view()->center().x, kSpinnerY});
  view()->addSubview(activityView_);
  activityView_->startAnimating();
}

void SetHeadImageViewController::stopSpinner() {
  if (!activityView_) return;
  activityView_->stopAnimating();
  activityView_->removeFromSuperview();
  activityView_.reset();
}

// One slot serves both the delayed cut and the end of a notice, so scheduling either cancels the
// other if it is still pending. The timer belongs to this object and therefore holds it weakly.
void SetHeadImageViewController::scheduleTimer(double seconds, void (SetHeadImageViewController::*action)()) {
  if (timer_) timer_->invalidate();
  std::weak_ptr<SetHeadImageViewController> weak = selfPtr();
  timer_ = ns::Timer::scheduledTimer(seconds, false, [weak, action](ns::Timer&) {
    if (auto me = weak.lock()) ((*me).*action)();
  });
}

void SetHeadImageViewController::report(const char* action) {
  OBDataReport::reportData(0, std::string(action), appId_, std::nullopt);
}

// Reports the seconds from the loading of the view to the click, so callers must set clickTime_
// first.
void SetHeadImageViewController::reportWithTime(const char* action) {
  OBDataReport::reportDataWithTime(0, std::string(action), appId_, clickTime_ - enterTime_, std::nullopt);
}
