#pragma once

// The scroll view of a web view: what callers of the page's scrolling touch. It covers the
// web view (as its subview, taking no touches, so pointer input reaches the page) and holds
// what is added to it, such as a refresh control.
//
// - setContentOffset scrolls the page (smoothly when animated); contentOffset is the offset
//   last set, back at zero when a new page commits. The page's own scrolling is not followed.
// - Pull to refresh: a pull down at the top of the page (in the real window: scrolling up with
//   the wheel or touchpad while the page is at its top) calls the pull-to-refresh handler,
//   which the owner of a refresh control sets (begin refreshing, send its value-changed
//   actions). pullToRefresh() does what a pull does.
//
// Main thread only.

#include <functional>
#include <memory>

#include "ui/View.h"

namespace wk {

class WebView;

class WebScrollView : public ui::View {
public:
  explicit WebScrollView(std::weak_ptr<WebView> webView);

  ui::Point contentOffset() const { return contentOffset_; }
  void setContentOffset(ui::Point offset, bool animated);
  void setContentOffset(ui::Point offset) { setContentOffset(offset, false); }

  void setPullToRefreshHandler(std::function<void()> handler) { pullToRefresh_ = std::move(handler); }
  void pullToRefresh();

private:
  friend class WebView;
  void pageDidCommit() { contentOffset_ = ui::Point(); }

  std::weak_ptr<WebView> webView_;
  ui::Point contentOffset_;
  std::function<void()> pullToRefresh_;
};

}  // namespace wk
