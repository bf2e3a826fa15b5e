#pragma once

// A scroll view: shows part of a larger content (contentSize) through its bounds, whose origin
// is the content offset. A drag (its own pan recognizer, so touches on controls inside are
// cancelled once it pans) moves the offset; past the edges it gives half the distance when
// it bounces and stops at the edge when not. Lifting the finger settles the offset: with
// paging on the nearest page (the next one in the direction of a fast flick), otherwise a
// short glide in the direction of the flick, always back inside the edges. The settling and
// setContentOffset(animated) animate on the process clock; the model takes the final offset
// at once, so delegates see one did-scroll for them. Delegates hear every offset change
// (did scroll), the drag's start and end, and the end of deceleration or of an animated
// scroll. A refresh control inside (RefreshControl.h) starts refreshing when the view is
// pulled more than 60 points down and let go. Main thread only.

#include <memory>

#include "ui/GestureRecognizer.h"
#include "ui/View.h"

namespace ui {

class ScrollView;

class ScrollViewDelegate {
public:
  virtual ~ScrollViewDelegate() = default;
  virtual void scrollViewDidScroll(ScrollView&) {}
  virtual void scrollViewWillBeginDragging(ScrollView&) {}
  virtual void scrollViewDidEndDragging(ScrollView&, bool willDecelerate) {}
  virtual void scrollViewWillBeginDecelerating(ScrollView&) {}
  virtual void scrollViewDidEndDecelerating(ScrollView&) {}
  virtual void scrollViewDidEndScrollingAnimation(ScrollView&) {}
  virtual bool scrollViewShouldScrollToTop(ScrollView&) { return true; }
  virtual void scrollViewDidScrollToTop(ScrollView&) {}
  // The view that zooming scales (none: the scroll view does not zoom).
  virtual ViewPtr viewForZoomingInScrollView(ScrollView&) { return nullptr; }
  virtual void scrollViewWillBeginZooming(ScrollView&, const ViewPtr& view) {}
  virtual void scrollViewDidZoom(ScrollView&) {}
  virtual void scrollViewDidEndZooming(ScrollView&, const ViewPtr& view, double scale) {}
};

enum class ScrollViewIndicatorStyle { Default = 0, Black = 1, White = 2 };

class ScrollView : public View {
public:
  explicit ScrollView(const Rect& frame = Rect());
  ~ScrollView() override;

  Size contentSize() const { return contentSize_; }
  void setContentSize(Size size);
  Point contentOffset() const { return bounds().origin; }
  void setContentOffset(Point offset);
  void setContentOffset(Point offset, bool animated);
  EdgeInsets contentInset() const { return inset_; }
  void setContentInset(const EdgeInsets& inset);
  EdgeInsets scrollIndicatorInsets() const { return indicatorInsets_; }
  void setScrollIndicatorInsets(const EdgeInsets& insets) { indicatorInsets_ = insets; }
  bool isPagingEnabled() const { return paging_; }
  void setPagingEnabled(bool paging) { paging_ = paging; }
  bool bounces() const { return bounces_; }
  void setBounces(bool bounces) { bounces_ = bounces; }
  bool alwaysBounceVertical() const { return bounceVertical_; }
  void setAlwaysBounceVertical(bool b) { bounceVertical_ = b; }
  bool alwaysBounceHorizontal() const { return bounceHorizontal_; }
  void setAlwaysBounceHorizontal(bool b) { bounceHorizontal_ = b; }
  bool isScrollEnabled() const { return scrollEnabled_; }
  void setScrollEnabled(bool enabled);
  bool showsHorizontalScrollIndicator() const { return showsH_; }
  void setShowsHorizontalScrollIndicator(bool shows) { showsH_ = shows; }
  bool showsVerticalScrollIndicator() const { return showsV_; }
  void setShowsVerticalScrollIndicator(bool shows) { showsV_ = shows; }
  ScrollViewIndicatorStyle indicatorStyle() const { return indicatorStyle_; }
  void setIndicatorStyle(ScrollViewIndicatorStyle style) { indicatorStyle_ = style; }
  bool scrollsToTop() const { return scrollsToTop_; }
  void setScrollsToTop(bool s) { scrollsToTop_ = s; }
  double decelerationRate() const { return decelerationRate_; }
  void setDecelerationRate(double rate) { decelerationRate_ = rate; }
  // Zooming scales the delegate's zooming view about its top-left corner, and the content
  // size follows the scaled view; a pinch zooms between the minimum and maximum scales.
  // Without a zooming view the scale is only recorded.
  double zoomScale() const { return zoomScale_; }
  void setZoomScale(double scale, bool animated = false);
  double minimumZoomScale() const { return minZoom_; }
  void setMinimumZoomScale(double s);
  double maximumZoomScale() const { return maxZoom_; }
  void setMaximumZoomScale(double s);
  bool isZooming() const { return zooming_; }
  const std::shared_ptr<PinchGestureRecognizer>& pinchGestureRecognizer() const { return pinch_; }

  bool isDragging() const { return dragging_; }
  bool isDecelerating() const { return decelerating_; }
  bool isTracking() const { return dragging_; }

  // Held weakly.
  void setDelegate(std::weak_ptr<ScrollViewDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<ScrollViewDelegate> delegate() const { return delegate_.lock(); }
  const std::shared_ptr<PanGestureRecognizer>& panGestureRecognizer() const { return pan_; }

  // Scrolls the least needed to show `rect` (content coordinates).
  void scrollRectToVisible(const Rect& rect, bool animated);
  // The tap on the status bar: to the top when the delegate agrees.
  void scrollToTop();
  // The smallest and largest offsets (insets included).
  Point minimumContentOffset() const;
  Point maximumContentOffset() const;

  void setBounds(const Rect& bounds) override;
  std::string className() const override { return "UIScrollView"; }

protected:
  // Offset changes reach subclasses here (table views lay out their rows).
  virtual void didScroll();

private:
  void handlePan(GestureRecognizer& g);
  void handlePinch(GestureRecognizer& g);
  void applyZoom(double scale);
  void settle(Point target, bool decelerate);
  bool scrollsHorizontally() const;
  bool scrollsVertically() const;

  Size contentSize_{0, 0};
  EdgeInsets inset_;
  EdgeInsets indicatorInsets_;
  bool paging_ = false;
  bool bounces_ = true;
  bool bounceVertical_ = false;
  bool bounceHorizontal_ = false;
  bool scrollEnabled_ = true;
  bool showsH_ = true;
  bool showsV_ = true;
  ScrollViewIndicatorStyle indicatorStyle_ = ScrollViewIndicatorStyle::Default;
  bool scrollsToTop_ = true;
  double decelerationRate_ = 0.998;
  double zoomScale_ = 1, minZoom_ = 1, maxZoom_ = 1;
  bool zooming_ = false;
  double pinchStartScale_ = 1;
  bool dragging_ = false;
  bool decelerating_ = false;
  int settleGeneration_ = 0;
  Point dragStart_;
  std::weak_ptr<ScrollViewDelegate> delegate_;
  std::shared_ptr<PanGestureRecognizer> pan_;
  std::shared_ptr<PinchGestureRecognizer> pinch_;
  int panAction_ = 0;
  int pinchAction_ = 0;
  // Lets the view's own pan and pinch run together.
  std::shared_ptr<GestureRecognizerDelegate> together_;
};

}  // namespace ui
