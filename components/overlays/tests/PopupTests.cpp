/*
 * Exercises pop-up presentation over a navigation controller: where the pop-up and its overlay
 * land, which animation and closure stay stored, and what is left after a dismissal. The fixture
 * puts a 375 x 667 window on a manual clock, so animations move only when a test advances the
 * time. Each test presents through the free functions, then reads the state back through the
 * controller's accessors or the layers' presentation values. A recording animation stands in where
 * a test must hold a dismissal open; the shipped spring, fade, drop and slide animations are
 * checked against worked positions, scales and times.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "OverlayTestSupport.h"
#include "cg/Path.h"
#include "overlays/PopupViewAnimationDrop.h"
#include "overlays/PopupViewAnimationFade.h"
#include "overlays/PopupViewAnimationSlide.h"
#include "overlays/PopupViewAnimationSpring.h"
#include "overlays/PopupViewController.h"
#include "testkit/TempDevice.h"
#include "ui/NavigationController.h"
#include "ui/Window.h"

namespace {

using overlays_test::advance;
using overlays_test::near;
using overlays_test::Pixel;
using overlays_test::pixelAt;
using overlays_test::settle;
using overlays_test::sizeOf;
using ui::Color;
using ui::Rect;

// Records the calls it gets and, when asked, completes its dismissals at once.
class RecordingAnimation : public PopupAnimation {
public:
  void showView(const ui::ViewPtr& popup, const ui::ViewPtr&) override { shown.push_back(popup); }
  void dismissView(const ui::ViewPtr& popup, const ui::ViewPtr&, std::function<void()> completion) override {
    dismissed.push_back(popup);
    // The completion is only stored here. The dismissal stays unfinished until the test calls
    // pending(), which lets it look at the overlay in between.
    pending = std::move(completion);
  }
  // An entry in dismissed can be null: a dismissal with nothing presented still reaches the
  // animation.
  std::vector<ui::ViewPtr> shown, dismissed;
  // Holds just the latest completion; a second dismissal overwrites the first.
  std::function<void()> pending;
};

class PopupTest : public ::testing::Test {
protected:
  PopupTest() {
    window_ = std::make_shared<ui::Window>(Rect(0, 0, 375, 667));
    root_ = std::make_shared<ui::ViewController>();
    navigation_ = std::make_shared<ui::NavigationController>(root_);
    window_->setRootViewController(navigation_);
    window_->makeKeyAndVisible();
    // Runs whatever showing the window left due, so that a test starts from an idle main loop.
    settle();
  }
  // The destructor body runs before the members are destroyed, so the window is hidden while the
  // device and the manual clock still exist.
  ~PopupTest() override { window_->setHidden(true); }

  ui::ViewPtr panel(double w = 200, double h = 120) {
    auto view = std::make_shared<ui::View>(Rect(0, 0, w, h));
    view->setBackgroundColor(Color::whiteColor());
    return view;
  }
  // Reads the horizontal scale from the presentation layer, which follows a running animation; the
  // layer's own transform holds the model value instead.
  double shownScale(const ui::View& view) { return view.layer()->presentation().transform.m11; }

  // Members are built in this order and destroyed in reverse, so the device and the clock are in
  // place before the window and outlast it.
  testkit::TempDevice device_;
  ns::Clock::ManualScope clock_;
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<ui::ViewController> root_;
  std::shared_ptr<ui::NavigationController> navigation_;
  // Closures add 1, 10 or 100, so the total tells which of them ran: 111 is 1 + 10 + 100.
  int dismissals_ = 0;
};

TEST_F(PopupTest, PresentsCentredOnTheTopViewAndDismissesOnce) {
  auto popup = panel();
  EXPECT_EQ(topView(root_), navigation_->view());
  EXPECT_EQ(topView(navigation_), navigation_->view());

  // Presented from a child, the pop-up covers its top-most ancestor's view.
  popup_presentPopupView(root_, popup, nullptr, [this] { ++dismissals_; });
  auto overlay = lewOverlayView(root_);
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->superview(), navigation_->view());
  EXPECT_EQ(overlay->frame(), navigation_->view()->bounds());
  EXPECT_EQ(overlay->tag(), 8003);
  EXPECT_EQ(overlay->autoresizingMask(), 18u);
  EXPECT_EQ(overlay->alpha(), 1);
  ASSERT_EQ(overlay->subviews().size(), 2u);
  EXPECT_TRUE(std::dynamic_pointer_cast<PopupBackgroundView>(overlay->subviews()[0]));
  EXPECT_EQ(overlay->subviews()[0]->autoresizingMask(), 18u);
  EXPECT_EQ(overlay->subviews()[1], popup);
  EXPECT_EQ(overlay->gestureRecognizers().size(), 1u);

  EXPECT_EQ(lewPopupView(root_), popup);
  EXPECT_EQ(popup->tag(), 8002);
  EXPECT_EQ(popup->autoresizingMask(), 45u);
  // Centred in 375 x 667: (375 - 200) / 2 = 87.5 and (667 - 120) / 2 = 273.5.
  EXPECT_EQ(popup->frame(), Rect(87.5, 273.5, 200, 120));
  const auto& layer = popup->layer();
  EXPECT_EQ(layer->shadowOffset(), sizeOf(5, 5));
  EXPECT_EQ(layer->shadowRadius(), 5);
  EXPECT_EQ(layer->shadowOpacity(), 0.5);
  EXPECT_FALSE(layer->masksToBounds());
  EXPECT_TRUE(layer->shouldRasterize());
  EXPECT_EQ(layer->rasterizationScale(), 2);  // the device's screen
  ASSERT_TRUE(layer->shadowPath());
  EXPECT_EQ(*layer->shadowPath(), cg::Path::withRect(Rect(0, 0, 200, 120)));
  // A later resize keeps the shadow of the presentation.
  popup->setBounds(Rect(0, 0, 100, 100));
  EXPECT_EQ(*layer->shadowPath(), cg::Path::withRect(Rect(0, 0, 200, 120)));
  EXPECT_EQ(overlay->viewWithTag(8002), popup);

  popup_dismissPopupView(root_);
  // With a null animation the dismissal is complete when the call returns, so no settle() is
  // needed before these checks.
  EXPECT_FALSE(overlay->superview());
  EXPECT_FALSE(popup->superview());
  EXPECT_FALSE(lewPopupView(root_));
  EXPECT_FALSE(lewDismissCallback(root_));
  EXPECT_EQ(dismissals_, 1);
  // The closure was cleared by the first dismissal, so a second one has nothing to call and the
  // count stays at 1.
  popup_dismissPopupView(root_);
  EXPECT_EQ(dismissals_, 1);
  EXPECT_EQ(lewOverlayView(root_), overlay);  // kept for the next time
}

TEST_F(PopupTest, RepeatedAndStackedPresentations) {
  auto first = panel();
  auto animation = std::make_shared<RecordingAnimation>();
  popup_presentPopupView(navigation_, first, animation, [this] { ++dismissals_; });
  ASSERT_EQ(animation->shown.size(), 1u);

  // The same view again changes nothing: the first animation and closure stay.
  auto other = std::make_shared<RecordingAnimation>();
  popup_presentPopupView(navigation_, first, other, nullptr);
  EXPECT_EQ(lewPopupAnimation(navigation_), animation);
  // The repeated call passed a null closure; had it been taken, nothing would be stored here.
  EXPECT_TRUE(lewDismissCallback(navigation_));
  EXPECT_TRUE(other->shown.empty());

  // A different view goes on top and becomes the current one; dismissal takes only it.
  auto second = panel(100, 50);
  popup_presentPopupView(navigation_, second, other, [this] { dismissals_ += 10; });
  auto overlay = lewOverlayView(navigation_);
  EXPECT_EQ(overlay->subviews().back(), second);
  EXPECT_EQ(lewPopupView(navigation_), second);
  popup_dismissPopupView(navigation_);
  // The dismissal goes to the animation stored with the latest presentation, not to the one that
  // showed the first view.
  ASSERT_EQ(other->dismissed.size(), 1u);
  EXPECT_EQ(other->dismissed[0], second);
  EXPECT_EQ(overlay->superview(), navigation_->view());  // until the animation says so
  other->pending();
  // 10 and not 11: the second presentation's closure replaced the first one's, which is never
  // called.
  EXPECT_EQ(dismissals_, 10);
  EXPECT_FALSE(overlay->superview());
  EXPECT_EQ(first->superview(), overlay);

  // The overlay comes back with the first view still on it, opaque again; the two-argument
  // form drops no closure of its own but clears none is left.
  overlay->setAlpha(0);
  popup_presentPopupView(navigation_, second, nullptr);
  EXPECT_EQ(lewOverlayView(navigation_), overlay);
  EXPECT_EQ(overlay->alpha(), 1);
  EXPECT_EQ(first->superview(), overlay);
  EXPECT_FALSE(lewDismissCallback(navigation_));
  // A null animation removes the pop-up directly, and with no closure stored the count does not
  // move.
  popup_dismissPopupViewWithanimation(navigation_, nullptr);
  EXPECT_EQ(dismissals_, 10);

  // A dismissed closure that presents the next pop-up keeps that one's closure.
  auto third = panel(80, 40);
  // The closure presents again while the dismissal that called it is still running. If the stored
  // closure were cleared after this call instead of before it, the third pop-up's closure would be
  // lost and the total would stop at 11.
  popup_presentPopupView(navigation_, second, nullptr, [&] {
    ++dismissals_;
    popup_presentPopupView(navigation_, third, nullptr, [this] { dismissals_ += 100; });
  });
  popup_dismissPopupView(navigation_);
  EXPECT_EQ(dismissals_, 11);
  EXPECT_EQ(lewPopupView(navigation_), third);
  popup_dismissPopupView(navigation_);
  EXPECT_EQ(dismissals_, 111);

  // A given animation runs even when nothing is shown.
  auto idle = std::make_shared<RecordingAnimation>();
  popup_dismissPopupViewWithanimation(navigation_, idle);
  ASSERT_EQ(idle->dismissed.size(), 1u);
  EXPECT_FALSE(idle->dismissed[0]);
}

TEST_F(PopupTest, ATapOnTheOverlayDismissesWithTheStoredAnimation) {
  auto popup = panel();
  auto animation = std::make_shared<RecordingAnimation>();
  popup_presentPopupView(navigation_, popup, animation, [this] { ++dismissals_; });
  settle();
  // The point (20, 600) is on the overlay but outside the pop-up, which spans 87.5 to 287.5 across
  // and 273.5 to 393.5 down.
  window_->handleTouchInput({{1, ui::TouchPhase::Began, ui::Point{20, 600}}});
  advance(0.05);
  window_->handleTouchInput({{1, ui::TouchPhase::Ended, ui::Point{20, 600}}});
  settle();
  ASSERT_EQ(animation->dismissed.size(), 1u);
  EXPECT_EQ(animation->dismissed[0], popup);
  animation->pending();
  EXPECT_EQ(dismissals_, 1);
  EXPECT_FALSE(popup->superview());
}

TEST_F(PopupTest, OverlayDarkensTowardsTheCorners) {
  auto popup = panel(100, 60);
  popup_presentPopupView(navigation_, popup, nullptr, nullptr);
  overlays_test::keepPicture(*window_, "popup");
  auto overlay = lewOverlayView(navigation_);
  auto background = overlay->subviews()[0];
  // Rendered alone at scale 1, so one pixel is one point and the alpha is the background's own. 75
  // % of 255 is about 191.
  auto image = overlays_test::render(*background);
  // The corners lie outside the circle of radius min(W, H) = 375: black at 75 %.
  EXPECT_TRUE(near(pixelAt(image, 0, 0), Pixel{0, 0, 0, 191}, 2));
  EXPECT_TRUE(near(pixelAt(image, 374, 666), Pixel{0, 0, 0, 191}, 2));
  // The centre is clear, and halfway out it is half as dark.
  EXPECT_EQ(pixelAt(image, 187, 333).a, 0);
  // Row 146 is 187 points above the centre, half of the 375 radius, so the alpha is about half of
  // 191.
  EXPECT_NEAR(pixelAt(image, 187, 146).a, 96, 4);
  // Over the page: the pop-up white and shadowed, the page darkened around it.
  auto screen = overlays_test::render(*window_);
  EXPECT_TRUE(near(pixelAt(screen, 187, 333), Pixel{255, 255, 255, 255}));
  // Black at 75 % lets a quarter of the page through, at most about 64 of 255, so 80 leaves some
  // room.
  EXPECT_LT(pixelAt(screen, 2, 2).r, 80);
}

TEST_F(PopupTest, SpringGrowsThroughItsKeyframesAndShrinksAway) {
  auto popup = panel();
  auto spring = std::make_shared<PopupViewAnimationSpring>();
  popup_presentPopupView(navigation_, popup, spring, [this] { ++dismissals_; });
  EXPECT_EQ(popup->alpha(), 1);
  // Key times 0.2, 0.5, 0.75 and 1 of 0.4 s: the first value holds until 0.08 s.
  const std::vector<std::pair<double, double>> entry = {{0.0, 0.01}, {0.08, 0.01}, {0.2, 1.1}, {0.3, 0.9}};
  // Time already reached, so each step advances by the difference: from 0.08 to 0.2 the clock
  // moves 0.12 s.
  double at = 0;
  for (auto [time, scale] : entry) {
    advance(time - at);
    at = time;
    EXPECT_NEAR(shownScale(*popup), scale, 1e-6) << time;
  }
  // Brings the total to 0.41 s, just past the 0.4 s entrance.
  advance(0.11);
  EXPECT_DOUBLE_EQ(shownScale(*popup), 1);
  EXPECT_TRUE(popup->layer()->transform().isIdentity());

  // Out: 1.1 until 0.08 s, 1 at 0.2 s, 0 from 0.3 s; the overlay fades over 0.4 s.
  popup_dismissPopupView(navigation_);
  auto overlay = lewOverlayView(navigation_);
  // The model alpha is 0 as soon as the dismissal starts; only the presentation value fades.
  EXPECT_EQ(overlay->alpha(), 0);
  at = 0;
  for (auto [time, scale] : std::vector<std::pair<double, double>>{{0.05, 1.1}, {0.2, 1}, {0.3, 0}, {0.39, 0}}) {
    advance(time - at);
    at = time;
    EXPECT_NEAR(shownScale(*popup), scale, 1e-6) << time;
    // The pop-up has shrunk to nothing by 0.3 s, yet the closure must wait for the full 0.4 s and
    // the views stay attached until then.
    EXPECT_EQ(dismissals_, 0);
    EXPECT_EQ(popup->superview(), overlay);
  }
  advance(0.02);
  EXPECT_EQ(dismissals_, 1);
  EXPECT_FALSE(overlay->superview());
  EXPECT_FALSE(popup->superview());

  // Interrupted (the pop-up's animations removed), the dismissal still completes once.
  popup_presentPopupView(navigation_, popup, spring, [this] { ++dismissals_; });
  // Lets the entrance finish, so that the removal below cuts short the dismissal alone.
  advance(0.5);
  popup_dismissPopupView(navigation_);
  advance(0.1);
  popup->layer()->removeAllAnimations();
  settle();
  EXPECT_EQ(dismissals_, 2);
  EXPECT_FALSE(popup->superview());
  // Passes the time at which the dismissal would have ended by itself, to show that its completion
  // does not arrive a second time.
  advance(1);
  EXPECT_EQ(dismissals_, 2);
}

TEST_F(PopupTest, FadeAndDropChangeAtOnce) {
  auto popup = panel();
  auto fade = std::make_shared<PopupViewAnimationFade>();
  popup_presentPopupView(navigation_, popup, fade, [this] { ++dismissals_; });
  EXPECT_EQ(popup->alpha(), 1);
  // The clock has not moved since the presentation, so the pop-up is fully opaque on screen
  // without a fade-in.
  EXPECT_EQ(popup->layer()->presentation().opacity, 1);
  popup_dismissPopupView(navigation_);
  EXPECT_EQ(popup->alpha(), 0);
  EXPECT_EQ(lewOverlayView(navigation_)->alpha(), 0);
  // Running the main loop is enough to deliver the completion; no clock time has to pass.
  settle();
  EXPECT_EQ(dismissals_, 1);
  EXPECT_FALSE(popup->superview());

  // The fade left the pop-up's alpha at 0, and the same view is used again below.
  popup->setAlpha(1);
  auto drop = std::make_shared<PopupViewAnimationDrop>();
  popup_presentPopupView(navigation_, popup, drop, [this] { ++dismissals_; });
  EXPECT_TRUE(popup->transform() == ui::AffineTransform::makeRotation(0));
  EXPECT_EQ(popup->center(), (ui::Point{187.5, 333.5}));
  popup_dismissPopupView(navigation_);
  // The centre ends one pop-up height below the overlay's bottom edge, at y = 787.
  EXPECT_EQ(popup->center(), (ui::Point{187.5, 667 + 120}));
  // For a pure rotation atan2(b, a) gives back the angle, here 2 / (3π), about 0.21 radians.
  EXPECT_NEAR(std::atan2(popup->transform().b, popup->transform().a), 2 / (3 * std::numbers::pi), 1e-9);
  settle();
  EXPECT_EQ(dismissals_, 2);
  EXPECT_FALSE(popup->superview());
}

TEST_F(PopupTest, SlideEntersAndLeavesThroughTheEdgesOfItsType) {
  struct Case {
    // Type 9 expects the same points as type 6.
    std::uint64_t type;
    // Frame origins, not centres: at rest (375 - 100) / 2 = 137.5 and (667 - 60) / 2 = 303.5. An
    // entrance from the left starts a whole overlay width out, at -375, while an exit to the left
    // stops at -100, the pop-up's own width.
    ui::Point start, end;
  };
  // Overlay 375 x 667, pop-up 100 x 60 centred at (137.5, 303.5).
  const Case cases[] = {
      {0, {137.5, 667}, {137.5, -60}},  {1, {137.5, 667}, {137.5, 667}},   {2, {137.5, -60}, {137.5, -60}},
      {3, {137.5, -60}, {137.5, 667}},  {4, {-375, 303.5}, {-100, 303.5}}, {5, {-375, 303.5}, {375, 303.5}},
      {6, {375, 303.5}, {-100, 303.5}}, {7, {375, 303.5}, {375, 303.5}},   {9, {375, 303.5}, {-100, 303.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto popup = panel(100, 60);
    auto slide = std::make_shared<PopupViewAnimationSlide>();
    slide->setType(c.type);
    popup_presentPopupView(navigation_, popup, slide, [this] { ++dismissals_; });
    EXPECT_EQ(popup->frame(), Rect(137.5, 303.5, 100, 60));
    // The model frame is already at rest while the presentation still shows the starting edge, as
    // no time has passed.
    EXPECT_EQ(popup->layer()->presentation().frame().origin, c.start);
    advance(0.26);
    EXPECT_EQ(popup->layer()->presentation().frame().origin, (ui::Point{137.5, 303.5}));

    // The counter runs on across the cases, so each one compares with its own starting value.
    const int before = dismissals_;
    popup_dismissPopupView(navigation_);
    EXPECT_EQ(popup->frame().origin, c.end);
    // The dismissal is still running after 0.1 s and has finished by 0.3 s.
    advance(0.1);
    EXPECT_EQ(dismissals_, before);
    advance(0.2);
    EXPECT_EQ(dismissals_, before + 1);
    EXPECT_FALSE(popup->superview());
  }
}

}  // namespace
