#include "wk/WebScrollView.h"

#include <algorithm>

#include "ui/Indicators.h"
#include "wk/WebView.h"

namespace wk {

WebScrollView::WebScrollView(std::weak_ptr<WebView> webView) : webView_(std::move(webView)) {
  setUserInteractionEnabled(false);
  setAutoresizingMask(ui::ViewAutoresizingFlexibleWidth | ui::ViewAutoresizingFlexibleHeight);
}

void WebScrollView::setContentOffset(ui::Point offset, bool animated) {
  const ui::Point before = contentOffset();
  animating_ = animated;
  ui::ScrollView::setContentOffset(offset, animated);
  // The page scrolls by itself too (the wheel, the keys) while this offset stays: setting the
  // offset it already has still takes the page there.
  if (offset == before && !quiet_) scrollPage();
  animating_ = false;
}

void WebScrollView::didScroll() {
  ui::ScrollView::didScroll();
  if (quiet_) return;
  scrollPage();
}

void WebScrollView::scrollPage() {
  // Offsets above the page's top show what sits over it (a refresh control); the page stays.
  const ui::Point offset = contentOffset();
  if (const auto webView = webView_.lock()) {
    webView->engine().scrollTo(std::max(0.0, offset.x), std::max(0.0, offset.y), animating_);
  }
}

void WebScrollView::pageDidCommit() {
  quiet_ = true;
  ui::ScrollView::setContentOffset(ui::Point{0, std::min(0.0, contentOffset().y)});
  quiet_ = false;
}

void WebScrollView::pullToRefresh() {
  const auto subviews = this->subviews();
  for (const auto& sub : subviews) {
    const auto refresh = std::dynamic_pointer_cast<ui::RefreshControl>(sub);
    if (!refresh || !refresh->isEnabled() || refresh->isRefreshing()) continue;
    refresh->beginRefreshing();
    quiet_ = true;
    setContentOffset(ui::Point{0, -contentInset().top}, true);
    quiet_ = false;
    refresh->sendActionsForControlEvents(ui::ControlEventValueChanged);
    return;
  }
}

}  // namespace wk
