#pragma once

// The scroll view of a web view: what callers of the page's scrolling touch. It covers the
// web view (as its subview, taking no touches, so pointer input reaches the page) and holds
// what is added to it, such as a refresh control.
//
// - Its content offset is the page's: setting it scrolls the page (smoothly when animated),
//   also to the offset it holds already; it is back at zero when a new page commits. The
//   page's own scrolling is not followed, and the content size stays as set (the page's is
//   not read).
// - Pull to refresh: a pull down at the top of the page (in the real window: scrolling up with
//   the wheel or touchpad while the page is at its top) starts the refresh controls inside
//   (beginRefreshing, value-changed actions) and shows them by scrolling over the page's top;
//   endRefreshing scrolls back. pullToRefresh() does what a pull does.
//
// Main thread only.

#include <memory>

#include "ui/ScrollView.h"

namespace wk {

class WebView;

class WebScrollView : public ui::ScrollView {
public:
  explicit WebScrollView(std::weak_ptr<WebView> webView);

  using ui::ScrollView::setContentOffset;
  void setContentOffset(ui::Point offset, bool animated);

  void pullToRefresh();

protected:
  void didScroll() override;

private:
  friend class WebView;
  void pageDidCommit();
  // Scrolls the page to this view's offset.
  void scrollPage();

  std::weak_ptr<WebView> webView_;
  bool animating_ = false;  // the offset being set is animated
  bool quiet_ = false;      // the offset being set is the page's already
};

}  // namespace wk
