#include "wk/WebScrollView.h"

#include "wk/WebView.h"

namespace wk {

WebScrollView::WebScrollView(std::weak_ptr<WebView> webView) : webView_(std::move(webView)) {
  setUserInteractionEnabled(false);
  setAutoresizingMask(ui::ViewAutoresizingFlexibleWidth | ui::ViewAutoresizingFlexibleHeight);
}

void WebScrollView::setContentOffset(ui::Point offset, bool animated) {
  contentOffset_ = offset;
  if (const auto webView = webView_.lock()) webView->engine().scrollTo(offset.x, offset.y, animated);
}

void WebScrollView::pullToRefresh() {
  // A copy: the handler may replace itself.
  if (auto handler = pullToRefresh_) handler();
}

}  // namespace wk
