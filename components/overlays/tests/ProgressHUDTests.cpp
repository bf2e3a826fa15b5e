#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OverlayTestSupport.h"
#include "dispatch/Queue.h"
#include "ns/NotificationCenter.h"
#include "ns/Thread.h"
#include "overlays/OVBarProgressView.h"
#include "overlays/OVProgressHUD.h"
#include "overlays/OVRoundProgressView.h"
#include "testkit/MainThreadOnly.h"
#include "testkit/TempDevice.h"
#include "ui/Application.h"

namespace {

using overlays_test::advance;
using overlays_test::settle;
using overlays_test::sizeOf;
using ui::Color;
using ui::Rect;

class Recorder : public OVProgressHUDDelegate {
public:
  void hudWasHidden(OVProgressHUD&) override { ++hidden; }
  int hidden = 0;
};

class ProgressHUDTest : public ::testing::Test {
protected:
  ProgressHUDTest() : page_(std::make_shared<ui::View>(Rect(0, 0, 320, 480))) {
    page_->setBackgroundColor(Color::whiteColor());
  }

  // A HUD shown at once over the page, laid out, with a recorder and a completion counter.
  std::shared_ptr<OVProgressHUD> shown(bool animated = false) {
    auto hud = OVProgressHUD::showHUDAddedTo(page_, animated);
    watch(*hud);
    hud->layoutIfNeeded();
    return hud;
  }
  void watch(OVProgressHUD& hud) {
    hud.setDelegate(recorder_);
    hud.setCompletionBlock([this] { ++completions_; });
  }
  static double shownAlpha(const ui::View& view) { return view.layer()->presentation().opacity; }
  // On screen: in a view, at alpha 1, with its bezel showing.
  static bool isVisible(const OVProgressHUD& hud) {
    return hud.superview() && hud.alpha() == 1 && hud.bezelView()->alpha() > 0;
  }

  testkit::TempDevice device_;
  ns::Clock::ManualScope clock_;
  std::shared_ptr<ui::View> page_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  int completions_ = 0;
};

TEST_F(ProgressHUDTest, DefaultsAndViewTree) {
  auto hud = OVProgressHUD::create(page_);
  EXPECT_EQ(hud->frame(), page_->bounds());
  EXPECT_FALSE(hud->superview());
  EXPECT_EQ(hud->alpha(), 0);
  EXPECT_EQ(hud->mode(), OVProgressHUDModeIndeterminate);
  EXPECT_EQ(hud->margin(), 20);
  EXPECT_FALSE(hud->removeFromSuperViewOnHide());
  EXPECT_TRUE(hud->contentColor()->isEqual(*Color::colorWithWhite(0, 0.699999988079071)));
  EXPECT_EQ(hud->autoresizingMask(), 18u);
  EXPECT_FALSE(hud->layer()->allowsGroupOpacity());
  // Background over the whole HUD, clear and solid; the bezel above it, blurred, rounded.
  ASSERT_EQ(hud->subviews().size(), 2u);
  EXPECT_EQ(hud->subviews()[0], hud->backgroundView());
  EXPECT_EQ(hud->subviews()[1], hud->bezelView());
  EXPECT_EQ(hud->backgroundView()->frame(), hud->bounds());
  EXPECT_EQ(hud->backgroundView()->style(), OVProgressHUDBackgroundStyleSolidColor);
  EXPECT_TRUE(hud->backgroundView()->backgroundColor()->isEqual(*Color::clearColor()));
  EXPECT_EQ(hud->bezelView()->style(), OVProgressHUDBackgroundStyleBlur);
  EXPECT_EQ(hud->bezelView()->layer()->cornerRadius(), 5);
  EXPECT_EQ(hud->bezelView()->motionEffects().size(), 1u);
  // A large white-style spinner, turning, in the content colour.
  auto spinner = std::dynamic_pointer_cast<ui::ActivityIndicatorView>(hud->indicator());
  ASSERT_TRUE(spinner);
  EXPECT_EQ(spinner->style(), ui::ActivityIndicatorViewStyle::WhiteLarge);
  EXPECT_TRUE(spinner->isAnimating());
  EXPECT_TRUE(spinner->color()->isEqual(*hud->contentColor()));
  EXPECT_EQ(hud->label()->font()->pointSize(), 16);
  EXPECT_EQ(hud->detailsLabel()->font()->pointSize(), 12);
  EXPECT_EQ(hud->detailsLabel()->numberOfLines(), 0);
  EXPECT_TRUE(hud->label()->textColor()->isEqual(*hud->contentColor()));
  EXPECT_TRUE(hud->button()->titleColorForState(ui::ControlStateNormal)->isEqual(*hud->contentColor()));

  hud->setDefaultMotionEffectsEnabled(false);
  EXPECT_TRUE(hud->bezelView()->motionEffects().empty());

  // Moved into a view, the HUD takes its size; so it does again when the orientation changes.
  auto other = OVProgressHUD::create(Rect(0, 0, 10, 10));
  page_->addSubview(other);
  EXPECT_EQ(other->bounds().size, page_->bounds().size);
  page_->setBounds(Rect(0, 0, 480, 320));
  page_->setAutoresizesSubviews(false);
  page_->setBounds(Rect(0, 0, 400, 300));
  ns::NotificationCenter::defaultCenter().post(ui::ApplicationDidChangeStatusBarOrientationNotification);
  EXPECT_EQ(other->bounds().size, sizeOf(400, 300));
}

TEST_F(ProgressHUDTest, ShownHUDHoldsTheIndicatorAndTextFourPointsApart) {
  auto hud = shown();
  EXPECT_TRUE(isVisible(*hud));
  EXPECT_EQ(hud->subviews().size(), 2u);
  EXPECT_EQ(page_->subviews().back(), hud);
  hud->label()->setText("生成中...");
  hud->layoutIfNeeded();  // the label's new size lays the HUD out again

  const ui::Size text = hud->label()->intrinsicContentSize();
  ASSERT_GT(text.width, 37);
  const Rect bezel = hud->bezelView()->frame();
  EXPECT_EQ(bezel.size, sizeOf(text.width + 40, 37 + 4 + text.height + 40));
  EXPECT_DOUBLE_EQ(bezel.midX(), 160);
  EXPECT_DOUBLE_EQ(bezel.midY(), 240);
  const Rect spinner = hud->indicator()->frame();
  const Rect label = hud->label()->frame();
  EXPECT_EQ(spinner.origin.y, 20);
  EXPECT_EQ(spinner.size, sizeOf(37, 37));
  EXPECT_DOUBLE_EQ(spinner.midX(), bezel.width() / 2);
  EXPECT_EQ(label.origin.y, spinner.maxY() + 4);
  EXPECT_EQ(label.origin.x, 20);
  EXPECT_EQ(label.maxY() + 20, bezel.height());
}

// The bezel's frame for each mode with or without each kind of text.
TEST_F(ProgressHUDTest, LayoutForEachModeAndTextCombination) {
  auto probe = std::make_shared<ui::Label>();
  probe->setFont(ui::Font::boldSystemFontOfSize(16));
  probe->setText("Loading");
  const ui::Size title = probe->intrinsicContentSize();
  probe->setFont(ui::Font::boldSystemFontOfSize(12));
  probe->setText("two of three files");
  const ui::Size details = probe->intrinsicContentSize();

  auto custom = std::make_shared<ui::View>(Rect(0, 0, 50, 30));
  struct Case {
    OVProgressHUDMode mode;
    bool title, details, button;
    ui::Size indicator;  // (0, 0): none
  };
  const std::vector<Case> cases = {
      {OVProgressHUDModeIndeterminate, false, false, false, {37, 37}},
      {OVProgressHUDModeIndeterminate, true, true, false, {37, 37}},
      {OVProgressHUDModeDeterminate, true, false, false, {37, 37}},
      {OVProgressHUDModeAnnularDeterminate, false, true, false, {37, 37}},
      {OVProgressHUDModeDeterminateHorizontalBar, true, false, false, {120, 10}},
      {OVProgressHUDModeCustomView, true, false, false, {50, 30}},
      {OVProgressHUDModeText, true, false, false, {0, 0}},
      {OVProgressHUDModeText, true, true, true, {0, 0}},
      {OVProgressHUDModeText, false, true, false, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " title " << c.title << " details " << c.details);
    auto hud = OVProgressHUD::create(page_);
    page_->addSubview(hud);
    hud->setCustomView(custom);
    hud->setMode(c.mode);
    if (c.title) hud->label()->setText("Loading");
    if (c.details) hud->detailsLabel()->setText("two of three files");
    ui::Size buttonSize{0, 0};
    if (c.button) {
      hud->button()->setTitle("Cancel", ui::ControlStateNormal);
      hud->button()->addAction([](ui::Control&, const ui::Event*) {}, ui::ControlEventTouchUpInside);
      buttonSize = hud->button()->intrinsicContentSize();
    }
    hud->showAnimated(false);
    hud->layoutIfNeeded();

    std::vector<ui::Size> items;
    if (c.indicator.width > 0) items.push_back(c.indicator);
    if (c.title) items.push_back(title);
    if (c.details) items.push_back(details);
    if (c.button) items.push_back(buttonSize);
    double width = 0, height = 0;
    for (const auto& s : items) {
      width = std::max(width, s.width);
      height += s.height;
    }
    height += 4 * (items.size() - 1);
    EXPECT_EQ(hud->bezelView()->frame().size, sizeOf(width + 40, height + 40));
    // The first item starts the column, whichever it is.
    const ui::View* first = c.indicator.width > 0 ? hud->indicator().get()
                            : c.title             ? static_cast<ui::View*>(hud->label().get())
                                                  : static_cast<ui::View*>(hud->detailsLabel().get());
    EXPECT_EQ(first->frame().origin.y, 20);
    hud->removeFromSuperview();
  }
}

TEST_F(ProgressHUDTest, MinimumSizeSquareOffsetAndMargins) {
  auto hud = shown();
  hud->setMode(OVProgressHUDModeText);
  hud->label()->setText("Done");
  hud->setMinSize(ui::Size{200, 100});
  hud->layoutIfNeeded();
  EXPECT_EQ(hud->bezelView()->frame(), Rect(60, 190, 200, 100));
  EXPECT_DOUBLE_EQ(hud->label()->frame().midY(), 50);
  EXPECT_DOUBLE_EQ(hud->label()->frame().midX(), 100);
  hud->setSquare(true);
  hud->layoutIfNeeded();
  EXPECT_EQ(hud->bezelView()->frame(), Rect(60, 140, 200, 200));

  // The older offset shortcuts keep the other coordinate.
  hud->setYOffset(50);
  hud->setXOffset(-10);
  EXPECT_EQ(hud->offset(), (ui::Point{-10, 50}));
  hud->layoutIfNeeded();
  EXPECT_EQ(hud->bezelView()->frame(), Rect(50, 190, 200, 200));
  // A large offset stops the bezel `margin` points from the edge.
  hud->setYOffset(1000);
  hud->layoutIfNeeded();
  EXPECT_EQ(hud->bezelView()->frame().maxY(), 480 - 20);
  hud->setMargin(8);
  hud->layoutIfNeeded();
  EXPECT_EQ(hud->bezelView()->frame().maxY(), 480 - 8);

  // Text wider than the page is cut at the margins.
  hud->setSquare(false);
  hud->setMinSize(ui::Size{0, 0});
  hud->setMargin(20);
  hud->label()->setText(std::string(200, 'W'));
  hud->layoutIfNeeded();
  EXPECT_EQ(hud->bezelView()->frame().width(), 320 - 40);
  EXPECT_EQ(hud->label()->frame().width(), 320 - 80);
}

TEST_F(ProgressHUDTest, ModeChangesKeepOrReplaceTheIndicator) {
  auto hud = shown();
  const auto spinner = hud->indicator();
  hud->setMode(OVProgressHUDModeIndeterminate);
  EXPECT_EQ(hud->indicator(), spinner);
  hud->setProgress(0.4f);
  hud->setMode(OVProgressHUDModeAnnularDeterminate);
  auto round = std::dynamic_pointer_cast<OVRoundProgressView>(hud->indicator());
  ASSERT_TRUE(round);
  EXPECT_FALSE(spinner->superview());
  EXPECT_TRUE(round->isAnnular());
  EXPECT_EQ(round->progress(), 0.4f);
  EXPECT_TRUE(round->progressTintColor()->isEqual(*hud->contentColor()));
  EXPECT_TRUE(round->backgroundTintColor()->isEqual(*hud->contentColor()->colorWithAlphaComponent(0.1f)));
  hud->setMode(OVProgressHUDModeDeterminate);
  EXPECT_EQ(hud->indicator(), round);
  EXPECT_FALSE(round->isAnnular());
  hud->setProgress(0.9f);
  EXPECT_EQ(round->progress(), 0.9f);

  hud->setMode(OVProgressHUDModeDeterminateHorizontalBar);
  auto bar = std::dynamic_pointer_cast<OVBarProgressView>(hud->indicator());
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->progress(), 0.9f);
  EXPECT_TRUE(bar->lineColor()->isEqual(*hud->contentColor()));

  // Custom view without one: no indicator.
  hud->setMode(OVProgressHUDModeCustomView);
  EXPECT_FALSE(hud->indicator());
  auto custom = std::make_shared<ui::View>(Rect(0, 0, 40, 40));
  hud->setCustomView(custom);
  EXPECT_EQ(hud->indicator(), custom);
  EXPECT_EQ(custom->superview(), hud->bezelView());
  // A custom view that shows progress gets it too.
  auto track = std::make_shared<ui::ProgressView>();
  hud->setCustomView(track);
  EXPECT_EQ(hud->indicator(), track);
  EXPECT_FALSE(custom->superview());
  hud->setProgress(0.5f);
  EXPECT_EQ(track->progress(), 0.5);
  hud->setCustomView(custom);

  // Text mode: the label moves to the top of the column with no gap above it.
  hud->label()->setText("Saved");
  hud->setMode(OVProgressHUDModeText);
  EXPECT_FALSE(hud->indicator());
  EXPECT_FALSE(custom->superview());
  hud->layoutIfNeeded();
  EXPECT_EQ(hud->label()->frame().origin.y, 20);

  // Colours follow the content colour, and the indicator colour overrides it for the
  // indicator alone.
  hud->setMode(OVProgressHUDModeIndeterminate);
  auto newSpinner = std::dynamic_pointer_cast<ui::ActivityIndicatorView>(hud->indicator());
  ASSERT_TRUE(newSpinner);
  hud->setActivityIndicatorColor(Color::redColor());
  EXPECT_TRUE(newSpinner->color()->isEqual(*Color::redColor()));
  EXPECT_TRUE(hud->label()->textColor()->isEqual(*hud->contentColor()));
  hud->setMode(OVProgressHUDModeDeterminate);
  hud->setContentColor(Color::blueColor());
  auto recoloured = std::dynamic_pointer_cast<OVRoundProgressView>(hud->indicator());
  EXPECT_TRUE(recoloured->progressTintColor()->isEqual(*Color::redColor()));
  EXPECT_TRUE(hud->label()->textColor()->isEqual(*Color::blueColor()));
  EXPECT_TRUE(hud->detailsLabel()->textColor()->isEqual(*Color::blueColor()));
  EXPECT_TRUE(hud->button()->layer()->borderColor()->isEqual(*Color::blueColor()));
}

TEST_F(ProgressHUDTest, HideForViewEndsAtOnceAndFindsTheTopMostHUD) {
  auto first = shown();
  auto second = shown();
  EXPECT_EQ(OVProgressHUD::HUDForView(page_), second);
  EXPECT_TRUE(OVProgressHUD::hideHUDForView(page_, false));
  EXPECT_FALSE(second->superview());
  EXPECT_EQ(second->alpha(), 0);
  EXPECT_EQ(completions_, 1);
  EXPECT_EQ(recorder_->hidden, 1);
  EXPECT_FALSE(second->completionBlock());
  EXPECT_EQ(OVProgressHUD::HUDForView(page_), first);

  // A HUD going out is still found.
  EXPECT_TRUE(OVProgressHUD::hideHUDForView(page_, true));
  EXPECT_EQ(OVProgressHUD::HUDForView(page_), first);
  advance(0.1);
  EXPECT_GT(shownAlpha(*first->bezelView()), 0);
  EXPECT_LT(shownAlpha(*first->bezelView()), 1);
  advance(0.3);
  EXPECT_FALSE(first->superview());
  EXPECT_EQ(completions_, 2);
  EXPECT_EQ(recorder_->hidden, 2);
  EXPECT_FALSE(OVProgressHUD::hideHUDForView(page_, false));
  EXPECT_FALSE(OVProgressHUD::HUDForView(page_));

  // No view: a HUD in no view, with an empty frame.
  auto loose = OVProgressHUD::showHUDAddedTo(nullptr, false);
  EXPECT_EQ(loose->frame(), Rect());
  EXPECT_FALSE(loose->superview());
}

TEST_F(ProgressHUDTest, GraceTimeHidesBeforeShowingAndMinimumShowTimeHoldsTheHUD) {
  auto hud = OVProgressHUD::create(page_);
  watch(*hud);
  page_->addSubview(hud);
  hud->setGraceTime(1);
  hud->showAnimated(true);
  advance(0.5);
  EXPECT_EQ(hud->alpha(), 0);
  hud->hideAnimated(true);
  EXPECT_EQ(completions_, 1);  // ended at once: it never showed
  EXPECT_EQ(recorder_->hidden, 1);
  advance(1);
  EXPECT_EQ(hud->alpha(), 0);
  EXPECT_EQ(hud->bezelView()->alpha(), 0);

  // With the grace time passed, it shows.
  hud->showAnimated(false);
  advance(0.99);
  EXPECT_EQ(hud->alpha(), 0);
  advance(0.02);
  EXPECT_TRUE(isVisible(*hud));

  // Shown at least one second: a hide after 0.2 s takes effect 0.8 s later.
  hud->setGraceTime(0);
  hud->setMinShowTime(1);
  hud->setCompletionBlock([this] { ++completions_; });
  hud->showAnimated(false);
  advance(0.2);
  hud->hideAnimated(false);
  advance(0.7);
  EXPECT_TRUE(isVisible(*hud));
  EXPECT_EQ(completions_, 1);
  advance(0.15);
  EXPECT_EQ(hud->alpha(), 0);
  EXPECT_EQ(completions_, 2);
  // Not removed: it stays in its view and can show again.
  EXPECT_EQ(hud->superview(), page_);
  hud->showAnimated(false);
  EXPECT_TRUE(isVisible(*hud));
}

TEST_F(ProgressHUDTest, DelayedHideIsCancelledByANewShow) {
  auto hud = shown();
  hud->hideAnimated(false, 1.0);
  advance(0.5);
  hud->showAnimated(false);
  advance(2);
  EXPECT_TRUE(isVisible(*hud));
  EXPECT_EQ(completions_, 0);

  // Without a show in between, it happens on time.
  hud->hide(false, 1.0);
  advance(0.9);
  EXPECT_TRUE(isVisible(*hud));
  advance(0.2);
  EXPECT_FALSE(hud->superview());
  EXPECT_EQ(completions_, 1);
}

// Hides within the minimum show time wait for its end once, and a new show cancels that wait.
TEST_F(ProgressHUDTest, RepeatedHidesWithinTheMinimumShowTimeEndOnceAndANewShowCancelsThem) {
  auto hud = OVProgressHUD::create(page_);
  watch(*hud);
  page_->addSubview(hud);  // kept in its view when hidden, so that it can show again
  hud->setMinShowTime(1);
  hud->showAnimated(false);
  advance(0.2);
  hud->hideAnimated(false);
  advance(0.2);
  hud->hideAnimated(false);
  advance(0.5);
  EXPECT_TRUE(isVisible(*hud));
  advance(0.2);
  EXPECT_EQ(hud->alpha(), 0);
  advance(1);
  EXPECT_EQ(recorder_->hidden, 1);
  EXPECT_EQ(completions_, 1);

  // Show, hide, hide, show: no pending hide outlives the last show.
  hud->showAnimated(false);
  advance(0.2);
  hud->hideAnimated(false);
  advance(0.1);
  hud->hideAnimated(false);
  hud->showAnimated(false);
  advance(2);
  EXPECT_TRUE(isVisible(*hud));
  EXPECT_EQ(recorder_->hidden, 1);
}

// A HUD is a view: showing and hiding it (and the timers they start) belong to the main
// thread.
TEST_F(ProgressHUDTest, CallsFromAnotherThreadAreRefused) {
  auto hud = shown();
  testkit::expectMainThreadOnly({
      {"showAnimated", [&] { hud->showAnimated(false); }},
      {"hideAnimated", [&] { hud->hideAnimated(false); }},
      {"hideAnimated", [&] { hud->hideAnimated(false, 1.0); }},
  });
}

TEST_F(ProgressHUDTest, AnimationsFadeAndZoomAndACutShortHideStillReports) {
  auto hud = shown(true);
  EXPECT_EQ(hud->bezelView()->alpha(), 1);  // the model at once
  EXPECT_LT(shownAlpha(*hud->bezelView()), 0.2);
  advance(0.15);
  const double half = shownAlpha(*hud->bezelView());
  EXPECT_GT(half, 0.2);
  EXPECT_LT(half, 1);
  advance(0.2);
  EXPECT_DOUBLE_EQ(shownAlpha(*hud->bezelView()), 1);
  EXPECT_DOUBLE_EQ(shownAlpha(*hud->backgroundView()), 1);

  // Cut short by a new show: the HUD stays, the completion and the delegate are told.
  hud->hideAnimated(true);
  advance(0.1);
  hud->showAnimated(true);
  advance(0.01);
  EXPECT_EQ(completions_, 1);
  EXPECT_EQ(recorder_->hidden, 1);
  EXPECT_EQ(hud->superview(), page_);
  EXPECT_EQ(hud->alpha(), 1);
  advance(0.4);
  EXPECT_DOUBLE_EQ(shownAlpha(*hud->bezelView()), 1);

  // Zoom: comes in from half size, goes out to half size (zoom out) or one and a half.
  struct Case {
    OVProgressHUDAnimation type;
    double inScale, outScale;
  };
  for (const Case& c : {Case{OVProgressHUDAnimationZoom, 0.5, 0.5}, Case{OVProgressHUDAnimationZoomIn, 0.5, 1.5},
                        Case{OVProgressHUDAnimationZoomOut, 1.5, 0.5}}) {
    auto zoom = OVProgressHUD::create(page_);
    page_->addSubview(zoom);
    zoom->setAnimationType(c.type);
    zoom->showAnimated(true);
    EXPECT_NEAR(zoom->bezelView()->layer()->presentation().transform.m11, c.inScale, 1e-6) << c.type;
    advance(0.05);
    overlays_test::keepPicture(*page_, "hud-zoom-" + std::to_string(c.type));
    advance(0.26);
    EXPECT_TRUE(zoom->bezelView()->transform() == ui::AffineTransform::identity());
    zoom->hideAnimated(true);
    EXPECT_NEAR(zoom->bezelView()->transform().a, c.outScale, 1e-9) << c.type;
    advance(0.31);
    EXPECT_EQ(zoom->alpha(), 0);
    // Shown again without animation it is at its own size.
    zoom->showAnimated(false);
    EXPECT_TRUE(zoom->bezelView()->transform() == ui::AffineTransform::identity());
  }
}

TEST_F(ProgressHUDTest, OlderOperations) {
  auto hud = shown();
  hud->setLabelText("正在保存...");
  EXPECT_EQ(hud->label()->text(), "正在保存...");
  EXPECT_EQ(hud->labelText(), "正在保存...");
  hud->setDetailsLabelColor(Color::redColor());
  EXPECT_TRUE(hud->detailsLabel()->textColor()->isEqual(*Color::redColor()));
  hud->setColor(Color::greenColor());
  EXPECT_TRUE(hud->bezelView()->color()->isEqual(*Color::greenColor()));
  hud->setCornerRadius(9);
  EXPECT_EQ(hud->bezelView()->layer()->cornerRadius(), 9);
  EXPECT_EQ(hud->size(), hud->bezelView()->frame().size);

  // Opacity becomes the bezel's alpha at the next show.
  hud->setOpacity(0.5);
  EXPECT_EQ(hud->bezelView()->alpha(), 1);
  hud->show(false);
  EXPECT_EQ(hud->bezelView()->alpha(), 0.5);

  EXPECT_FALSE(hud->dimBackground());
  hud->setDimBackground(true);
  EXPECT_TRUE(hud->dimBackground());
  EXPECT_TRUE(hud->backgroundView()->backgroundColor()->isEqual(*Color::colorWithWhite(0, 0.20000000298023224)));
  hud->backgroundView()->setColor(Color::blackColor());
  EXPECT_FALSE(hud->dimBackground());
  hud->setDimBackground(false);
  EXPECT_EQ(hud->backgroundView()->style(), OVProgressHUDBackgroundStyleSolidColor);
  EXPECT_TRUE(hud->backgroundView()->backgroundColor()->isEqual(*Color::clearColor()));

  // Every HUD of the view hides and leaves it.
  auto second = shown();
  second->setRemoveFromSuperViewOnHide(false);
  EXPECT_EQ(OVProgressHUD::allHUDsForView(page_), (std::vector<std::shared_ptr<OVProgressHUD>>{hud, second}));
  EXPECT_EQ(OVProgressHUD::hideAllHUDsForView(page_, false), 2u);
  EXPECT_TRUE(page_->subviews().empty());
  EXPECT_EQ(OVProgressHUD::hideAllHUDsForView(page_, false), 0u);
}

// A subclass finds only its own kind.
class QuietHUD : public OVProgressHUD {
public:
  using OVProgressHUD::OVProgressHUD;
};

TEST_F(ProgressHUDTest, ClassOperationsWorkWithTheReceivingClass) {
  auto plain = shown();
  auto quiet = OVProgressHUD::showHUDAddedTo<QuietHUD>(page_, false);
  auto top = shown();
  EXPECT_EQ(OVProgressHUD::HUDForView<QuietHUD>(page_), quiet);
  EXPECT_EQ(OVProgressHUD::allHUDsForView(page_).size(), 3u);
  EXPECT_EQ(OVProgressHUD::hideAllHUDsForView<QuietHUD>(page_, false), 1u);
  EXPECT_EQ(page_->subviews().size(), 2u);
}

// The task operations run their work off the main thread; TSan checks the hand-over.
TEST_F(ProgressHUDTest, ConcurrencyTaskRunsOnItsQueueAndHidesOnTheMainThread) {
  auto hud = OVProgressHUD::create(page_);
  page_->addSubview(hud);
  watch(*hud);
  std::atomic<bool> release{false};
  std::atomic<bool> ranOffMain{false};
  bool completed = false;
  hud->showAnimated(
      false,
      [&] {
        ranOffMain = !ns::Thread::isMainThread();
        while (!release.load()) std::this_thread::yield();
      },
      [&] { completed = true; });
  EXPECT_TRUE(hud->taskInProgress());
  EXPECT_TRUE(isVisible(*hud));
  settle();
  EXPECT_TRUE(hud->taskInProgress());
  release = true;
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !hud->taskInProgress(); }));
  EXPECT_TRUE(ranOffMain.load());
  EXPECT_TRUE(completed);
  EXPECT_EQ(completions_, 0);  // the task's completion replaced the one set before
  EXPECT_EQ(recorder_->hidden, 1);
  EXPECT_EQ(hud->alpha(), 0);

  // The queue form with no completion clears a stored one.
  hud->setCompletionBlock([this] { ++completions_; });
  auto queue = dispatch::Queue::serial("com.example.overlays.task");
  std::string label;
  hud->showAnimated(
      false, [&] { label = dispatch::Queue::currentLabel(); }, queue);
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !hud->taskInProgress(); }));
  EXPECT_EQ(label, "com.example.overlays.task");
  EXPECT_EQ(completions_, 0);
  EXPECT_EQ(recorder_->hidden, 2);

  // The selector form holds its target and argument until the work has run.
  struct Target {
    void store(std::string text) { stored = std::move(text); }
    std::string stored;
  };
  auto target = std::make_shared<Target>();
  hud->showWhileExecuting(&Target::store, target, std::string("done"), false);
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !hud->taskInProgress(); }));
  EXPECT_EQ(target->stored, "done");
}

}  // namespace
