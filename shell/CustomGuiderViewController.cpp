#include "shell/CustomGuiderViewController.h"

#include <cmath>

#include "cg/ImageContext.h"
#include "ns/Format.h"
#include "shell/AppDelegate.h"
#include "ui/Font.h"
#include "ui/Label.h"
#include "ui/Screen.h"

namespace {

ui::Size screenSize() { return ui::Screen::mainScreen()->bounds().size; }

}  // namespace

void CustomGuiderViewController::viewDidLoad() {
  const ui::Size screen = screenSize();
  const double w = screen.width, h = screen.height;

  scrollView_ = std::make_shared<ui::ScrollView>(view()->bounds());
  scrollView_->setBounces(false);
  scrollView_->setPagingEnabled(true);
  scrollView_->setShowsHorizontalScrollIndicator(false);
  scrollView_->setShowsVerticalScrollIndicator(false);
  scrollView_->setContentSize(ui::Size{kPageCount * w, h});
  scrollView_->setDelegate(std::dynamic_pointer_cast<CustomGuiderViewController>(shared_from_this()));
  view()->addSubview(scrollView_);

  pageControl_ = std::make_shared<ui::PageControl>(ui::Rect(0, h - 20, w, 20));
  pageControl_->setNumberOfPages(kPageCount);
  pageControl_->setCurrentPage(0);
  view()->addSubview(pageControl_);

  count_ = 5;
  skipBtn_ = std::make_shared<ui::Button>(ui::Rect(w - 90, 25, 80, 30));
  if (auto font = ui::Font::fontWithName("Helvetica", 14)) {
    skipBtn_->titleLabel()->setFont(font);
  } else {
    skipBtn_->titleLabel()->setFont(ui::Font::systemFontOfSize(14));
  }
  skipBtn_->layer()->setCornerRadius(3);
  skipBtn_->setClipsToBounds(true);
  skipBtn_->setBackgroundImage(createImageWithColor(ui::Color::colorWithWhite(0, 0.1)), ui::ControlStateNormal);
  skipBtn_->setBackgroundImage(createImageWithColor(ui::Color::colorWithWhite(0, 0.5)), ui::ControlStateHighlighted);
  showCount();
  std::weak_ptr<CustomGuiderViewController> weak =
      std::dynamic_pointer_cast<CustomGuiderViewController>(shared_from_this());
  skipBtn_->addAction(
      [weak](ui::Control&, const ui::Event*) {
        if (auto self = weak.lock()) self->enterHomeScene();
      },
      ui::ControlEventTouchUpInside);
  view()->addSubview(skipBtn_);

  addImageToScrollView();

  stopTimer();
  timer_ = ns::Timer::scheduledTimer(1.0, true, [weak](ns::Timer& timer) {
    if (auto self = weak.lock()) {
      self->skip(timer);
    } else {
      timer.invalidate();
    }
  });
}

void CustomGuiderViewController::addImageToScrollView() {
  const ui::Size screen = screenSize();
  for (int i = 1; i <= kPageCount; ++i) {
    auto page = std::make_shared<ui::ImageView>(ui::Rect((i - 1) * screen.width, 0, screen.width, screen.height));
    // A missing picture leaves its page empty.
    page->setImage(ui::Image::imageNamed(ns::format("user_guide_%d.jpg", i)));
    scrollView_->addSubview(page);
  }
}

void CustomGuiderViewController::showCount() {
  skipBtn_->setTitle(ns::format("跳过(%lds)", static_cast<long>(count_)), ui::ControlStateNormal);
}

void CustomGuiderViewController::skip(ns::Timer&) {
  --count_;
  showCount();
  if (count_ <= 1) {
    stopTimer();
    enterHomeScene();
  }
}

void CustomGuiderViewController::stopTimer() {
  if (timer_) timer_->invalidate();
  timer_.reset();
}

void CustomGuiderViewController::scrollViewDidScroll(ui::ScrollView& scrollView) {
  const double v = view()->bounds().size.width;
  if (v <= 0) return;
  const double x = scrollView.contentOffset().x;
  pageControl_->setCurrentPage(static_cast<long>(std::floor((x - v / 2) / v) + 1));
}

void CustomGuiderViewController::enterHomeScene() {
  stopTimer();
  auto delegate = AppDelegate::shared();
  if (!delegate) return;
  delegate->setupTabBarControllers();
  const auto& tabs = delegate->tabBarController();
  if (!tabs) return;
  tabs->setModalTransitionStyle(ui::ModalTransitionStyle::FlipHorizontal);
  presentViewController(tabs, true);
}

ui::ImagePtr CustomGuiderViewController::createImageWithColor(const ui::ColorPtr& colour) {
  cg::beginImageContext(cg::Size{1, 1}, false, 1);
  if (auto context = cg::currentContext()) {
    context->setFillColor(colour->cgColor());
    context->fillRect(cg::Rect(0, 0, 1, 1));
  }
  auto image = ui::imageFromCurrentImageContext();
  cg::endImageContext();
  return image;
}
