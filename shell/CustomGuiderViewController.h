#pragma once

// The first-run guide: five full-screen pictures to swipe through, a page indicator, and a
// skip button that counts down "跳过(5s)" to "跳过(1s)" once a second and then leaves by
// itself (four ticks after it appeared). Leaving, by the button or the countdown, stops the
// countdown, has the application delegate build its tabs and presents them over the guide
// with a horizontal flip. Start-up does not show it today. Main thread only.

#include <cstdint>
#include <memory>

#include "ns/Timer.h"
#include "ui/Button.h"
#include "ui/Image.h"
#include "ui/Indicators.h"
#include "ui/ScrollView.h"
#include "ui/ViewController.h"

class CustomGuiderViewController : public ui::ViewController, public ui::ScrollViewDelegate {
public:
  static constexpr int kPageCount = 5;

  void viewDidLoad() override;
  bool prefersStatusBarHidden() const override { return true; }
  void scrollViewDidScroll(ui::ScrollView& scrollView) override;

  void addImageToScrollView();
  // One countdown step.
  void skip(ns::Timer& timer);
  void enterHomeScene();
  // A 1-by-1 picture of the colour.
  static ui::ImagePtr createImageWithColor(const ui::ColorPtr& colour);

  const std::shared_ptr<ui::ScrollView>& scrollView() const { return scrollView_; }
  const std::shared_ptr<ui::PageControl>& pageControl() const { return pageControl_; }
  const std::shared_ptr<ui::Button>& skipBtn() const { return skipBtn_; }
  const std::shared_ptr<ns::Timer>& timer() const { return timer_; }
  std::int64_t count() const { return count_; }

  std::string className() const override { return "CustomGuiderViewController"; }

private:
  void stopTimer();
  void showCount();

  std::shared_ptr<ui::ScrollView> scrollView_;
  std::shared_ptr<ui::PageControl> pageControl_;
  std::shared_ptr<ui::Button> skipBtn_;
  std::shared_ptr<ns::Timer> timer_;
  std::int64_t count_ = 5;
};
