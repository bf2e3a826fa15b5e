// The head-picture editor: its geometry as pure functions, and the screen on a 320 x 480
// device driven through its buttons, the manual clock and the open-platform stand-in.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cg/Context.h"
#include "cg/ImageContext.h"
#include "ns/Clock.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "pal/SetHeadImageViewController.h"
#include "pal/tests/UsageActions.h"
#include "sc/NetworkMonitor.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/OpenPlatformPeer.h"
#include "ui/Application.h"
#include "ui/Window.h"

namespace {

using Controller = SetHeadImageViewController;

// A picture of w x h pixels at scale 1: the left half red, the right half blue.
ui::ImagePtr halvedPicture(double w, double h) {
  // Scale 1 makes points equal pixels, so the sizes in the tests hold on a device of any scale.
  cg::beginImageContext(cg::Size{w, h}, true, 1);
  auto context = cg::currentContext();
  context->setFillColor(cg::Color::rgb(1, 0, 0, 1));
  context->fillRect(cg::Rect{0, 0, w / 2, h});
  context->setFillColor(cg::Color::rgb(0, 0, 1, 1));
  context->fillRect(cg::Rect{w / 2, 0, w - w / 2, h});
  // The image must be taken while the context is still current, before endImageContext() below.
  auto image = ui::Image::imageWithCGImage(cg::imageFromCurrentImageContext(), 1);
  cg::endImageContext();
  return image;
}

TEST(SetHeadImageGeometry, FramingOfPictures) {
  // The zoom makes the shorter side fill the 320 point square: 320 / 480 = 0.6667, and 640 at that
  // zoom shows as 426.67. The largest zoom is twice that but at least 1: for 1280 x 960 twice
  // 0.3333 is 0.6667, so 1 is used.
  const struct {
    ui::Size picture;
    ui::Size display;
    double zoom, maximumZoom;
  } cases[] = {
      {{640, 480}, {426.6667, 320}, 0.6667, 1.3333},
      {{320, 320}, {320, 320}, 1, 2},
      {{1280, 960}, {426.6667, 320}, 0.3333, 1},
      {{480, 640}, {320, 426.6667}, 0.6667, 1.3333},
      {{100, 50}, {640, 320}, 6.4, 12.8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.picture.width << "x" << c.picture.height);
    const auto f = Controller::framingForPicture(c.picture, 320, 80);
    EXPECT_NEAR(f.display.width, c.display.width, 1e-3);
    EXPECT_NEAR(f.display.height, c.display.height, 1e-3);
    EXPECT_NEAR(f.zoom, c.zoom, 1e-4);
    EXPECT_NEAR(f.maximumZoom, c.maximumZoom, 1e-4);
    // The picture's centre lies under the square's centre.
    EXPECT_NEAR(f.offset.x + 160, f.display.width / 2, 1e-6);
    // The square begins 80 points below the top of the scroll view. For 640 x 480 the vertical
    // offset is therefore 160 - 240 = -80, and the horizontal one 213.33 - 160 = 53.33.
    EXPECT_NEAR(f.offset.y + 80 + 160, f.display.height / 2, 1e-6);
  }
}

TEST(SetHeadImageGeometry, CutSquareAndReductions) {
  // The cut square without its outline, in picture points.
  EXPECT_EQ(Controller::cropRect(0.5, {10, -80}, 320, 80), ui::Rect(22, 2, 636, 636));
  EXPECT_EQ(Controller::cropRect(0.25, {0, -80}, 320, 80).size.width, 1272);
  EXPECT_EQ(Controller::cropRect(1, {0, -80}, 320, 80), ui::Rect(1, 1, 318, 318));
  EXPECT_EQ(Controller::centreRect({640, 480}), ui::Rect(160, 120, 240, 240));
  // The side is half the shorter side taken down to a whole number, 50.5 to 50, while the origin
  // keeps its fraction: 101 / 4 = 25.25.
  EXPECT_EQ(Controller::centreRect({101, 301}), ui::Rect(25.25, 75.25, 50, 50));

  // Above the pixel limit the longer side becomes 2048 and the other follows in proportion: 3000 *
  // 2048 / 4000 = 1536. One column too many is enough: 2049 x 2048 becomes 2048 x 2047.
  const struct {
    ui::Size given, kept;
  } sizes[] = {
      {{4000, 3000}, {2048, 1536}}, {{3000, 4000}, {1536, 2048}},
      {{2048, 2048}, {2048, 2048}},  // exactly 4,194,304 pixels stays
      {{2049, 2048}, {2048, 2047}}, {{640, 480}, {640, 480}},
  };
  for (const auto& s : sizes) {
    const ui::Size kept = Controller::keptSize(s.given);
    EXPECT_NEAR(kept.width, s.kept.width, 0.01) << s.given.width;
    EXPECT_NEAR(kept.height, s.kept.height, 0.01) << s.given.width;
  }
}

TEST(SetHeadImageGeometry, NicknameBudget) {
  const std::string chinese12 = "一二三四五六七八九十甲乙";
  // An ASCII letter costs 1 and a Chinese character 2, so twelve Chinese characters use exactly 24
  // and stay. In a longer name both the character that breaks the budget and the one before it
  // give way to the ellipsis: 25 letters leave 23, and 23 letters with 中 leave 22. A missing or
  // empty name comes back as it was.
  const struct {
    std::optional<std::string> given, shown;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", ""},
      {std::string(24, 'a'), std::string(24, 'a')},
      {std::string(25, 'a'), std::string(23, 'a') + "…"},
      {chinese12, chinese12},
      {chinese12 + "丙", "一二三四五六七八九十甲…"},
      {std::string(23, 'a') + "中", std::string(22, 'a') + "…"},
      // A character outside the basic plane is never cut in half.
      {std::string(20, 'a') + "x😀😀", std::string(20, 'a') + "x…"},
      {std::string(20, 'a') + "😀中", std::string(20, 'a') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("(nil)"));
    EXPECT_EQ(Controller::stringByTCOSDKTruncateWithDotAtLimit(24, c.given), c.shown);
  }
}

TEST(SetHeadImageGeometry, CutsAndRedrawsPictures) {
  const auto image = halvedPicture(400, 300);
  const auto left = Controller::getSubImage(image, ui::Rect(10, 10, 100, 100));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), (ui::Size{100, 100}));
  const auto small = Controller::imageWithImage(image, ui::Size{40, 30});
  ASSERT_TRUE(small);
  // Size and scale are checked together: 40 points at scale 1 are 40 pixels, whatever the device's
  // own scale is.
  EXPECT_EQ(small->CGImage()->width(), 40u);
  EXPECT_EQ(small->scale(), 1);
  // A rectangle wholly outside the picture and a missing picture both give a null image, so
  // callers have to test the result.
  EXPECT_FALSE(Controller::getSubImage(image, ui::Rect(500, 500, 10, 10)));
  EXPECT_FALSE(Controller::getSubImage(nullptr, ui::Rect(0, 0, 10, 10)));
}

// Plays the owner of the editor: it records the pieces handed over and the requests to close, and
// decides through "answers" whether a piece is accepted.
class HeadImageRecorder : public setHeadImageDelegate {
public:
  // One answer is used up per piece, in order. Zero or more would be the request's number, which
  // the editor shows as seq(); -1 refuses the piece, and so does an empty list.
  std::vector<std::int32_t> answers = {7};
  std::vector<ui::ImagePtr> pieces;
  std::vector<std::string> names;
  std::vector<std::int32_t> closed;
  std::optional<std::int32_t> didFinishedSetUserLocalPic(SetHeadImageViewController&, const ui::ImagePtr& image,
                                                         const std::string& fileName) override {
    pieces.push_back(image);
    names.push_back(fileName);
    const std::int32_t answer = answers.empty() ? -1 : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return answer;
  }
  bool didCancelled(std::int32_t seq) override {
    closed.push_back(seq);
    return true;
  }
};

class SetHeadImageScreenTest : public ::testing::Test {
protected:
  // The screen size has to be set before a test loads the editor's view, since the layout follows
  // from it: (480 - 320) / 2 leaves bars of 80 points above and below the square.
  SetHeadImageScreenTest() {
    device_.setProfileFact("screenWidth", 320);
    device_.setProfileFact("screenHeight", 480);
    platform_.pointSDKHere();
  }
  ~SetHeadImageScreenTest() override {
    if (window_) window_->setHidden(true);
    // The monitor is shared by the process, so the state injected by goOffline() must not outlive
    // the test.
    sc::NetworkMonitor::shared().inject(std::nullopt);
  }
  // Delegate and application id are in place before the window appears, and the picture comes
  // last, once the view exists.
  void show(const ui::ImagePtr& image) {
    editor_->setDelegate(recorder_);
    editor_->setAppId("100");
    window_ = ui::Window::create();
    window_->setRootViewController(editor_);
    window_->makeKeyAndVisible();
    editor_->setImage(image);
  }
  void advance(double seconds) {
    // Moving the manual clock only makes timers due; the run loop has to turn for them to fire.
    ns::Clock::advance(seconds);
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
  }
  std::vector<std::string> actions(std::size_t n) { return paltest::usageActions(platform_, n); }
  void goOffline() {
    // A NetworkState left at its defaults stands for no connection.
    sc::NetworkState offline;
    sc::NetworkMonitor::shared().inject(offline);
  }

  testkit::TempDevice device_;
  testkit::OpenPlatformPeer platform_;
  // Declared before the editor, so the manual clock is in force when the editor is made and is
  // still there when it is destroyed.
  ns::Clock::ManualScope clock_;
  std::shared_ptr<HeadImageRecorder> recorder_ = std::make_shared<HeadImageRecorder>();
  std::shared_ptr<Controller> editor_ = std::make_shared<Controller>();
  std::shared_ptr<ui::Window> window_;
};

TEST_F(SetHeadImageScreenTest, BuildsTheScreenAroundTheSquare) {
  // Set up by hand instead of through show(), because the state before a picture arrives is
  // checked first.
  window_ = ui::Window::create();
  window_->setRootViewController(editor_);
  window_->makeKeyAndVisible();
  // Waiting for the picture.
  ASSERT_TRUE(editor_->activityView());
  EXPECT_TRUE(editor_->activityView()->isAnimating());
  EXPECT_EQ(editor_->activityView()->center(), (ui::Point{160, 240}));
  EXPECT_EQ(editor_->seq(), -1);

  EXPECT_EQ(editor_->scrollView()->frame(), ui::Rect(0, 0, 320, 480));
  EXPECT_EQ(editor_->topView()->frame(), ui::Rect(0, 0, 320, 80));
  EXPECT_EQ(editor_->bottomView()->frame(), ui::Rect(0, 400, 320, 80));
  EXPECT_EQ(editor_->destRectView()->frame(), ui::Rect(0, 80, 320, 320));
  // The square lies over the scroll view and must let touches through, or the picture could not be
  // moved or zoomed.
  EXPECT_FALSE(editor_->destRectView()->isUserInteractionEnabled());
  EXPECT_EQ(editor_->toolbar()->superview(), editor_->bottomView());
  EXPECT_EQ(editor_->toolbar()->frame(), ui::Rect(0, 25, 320, 55));
  // Centred in the toolbar: (320 - 90) / 2 = 115 across and (55 - 30) / 2 = 12.5 down.
  EXPECT_EQ(editor_->lable()->frame(), ui::Rect(115, 12.5, 90, 30));
  EXPECT_EQ(editor_->lable()->text(), "移动和缩放");
  ASSERT_EQ(editor_->toolbar()->items().size(), 3u);
  EXPECT_EQ(editor_->toolbar()->items()[0]->title(), "取消");
  EXPECT_TRUE(editor_->toolbar()->items()[1]->isFlexibleSpace());
  EXPECT_EQ(editor_->toolbar()->items()[2]->title(), "选取");
  EXPECT_EQ(editor_->selectBtn()->width(), 60);
  EXPECT_TRUE(editor_->scrollView()->pinchGestureRecognizer());
  EXPECT_TRUE(editor_->scrollView()->panGestureRecognizer());

  // The picture arrives: a 4000 x 3000 one is kept at 2048 x 1536 and framed.
  editor_->setImage(halvedPicture(4000, 3000));
  EXPECT_FALSE(editor_->activityView());
  EXPECT_EQ(editor_->image()->size(), (ui::Size{2048, 1536}));
  EXPECT_NEAR(editor_->scrollView()->zoomScale(), 320.0 / 1536, 1e-6);
  // Twice the zoom of 320 / 1536 = 0.208 is still below 1, so the lower bound for the largest zoom
  // applies.
  EXPECT_EQ(editor_->scrollView()->maximumZoomScale(), 1);
  const ui::EdgeInsets inset = editor_->scrollView()->contentInset();
  EXPECT_EQ(inset.top, 80);
  // The insets let the picture's edges be drawn up to the square's edges: 80 points for each bar,
  // with one more point at the bottom and at the right.
  EXPECT_EQ(inset.bottom, 81);
  EXPECT_EQ(inset.right, 1);

  // The nickname and the icon as one centred group.
  ASSERT_TRUE(editor_->setViewControllerData(ns::Value::dictionary({{"nick", "小明"}})));
  EXPECT_EQ(editor_->nickLabel()->text(), "小明");
  const ui::Rect icon = editor_->palImage()->frame(), label = editor_->nickLabel()->frame();
  EXPECT_EQ(icon.origin.y, 25);
  EXPECT_EQ(label.origin.x, icon.origin.x + icon.size.width + 3.5);
  // The group's middle lies 1.75 points right of the screen's middle at 160, which is half of the
  // 3.5 point gap between icon and label.
  EXPECT_NEAR(icon.origin.x + (label.origin.x + label.size.width - icon.origin.x) / 2, 160 + 1.75, 1e-6);
  // An empty nickname, one that is not a string and a null response are all refused with false.
  EXPECT_FALSE(editor_->setViewControllerData(ns::Value::dictionary({{"nick", ""}})));
  EXPECT_FALSE(editor_->setViewControllerData(ns::Value::dictionary({{"nick", 3}})));
  EXPECT_FALSE(editor_->setViewControllerResponse(nullptr));
}

TEST_F(SetHeadImageScreenTest, ChoosingHandsOverTheFramedSquare) {
  show(halvedPicture(640, 480));
  EXPECT_NEAR(editor_->scrollView()->zoomScale(), 0.6667, 1e-4);
  editor_->selectBtnClick();
  // Locked at once, before the delayed hand-over runs, so a second tap cannot send the piece
  // twice.
  EXPECT_FALSE(editor_->selectBtn()->isEnabled());
  advance(0.02);
  ASSERT_EQ(recorder_->pieces.size(), 1u);
  // 318 / z points around the picture's centre.
  ASSERT_TRUE(recorder_->pieces[0]);
  // 318 / 0.6667 = 477. That is below 640, so this piece keeps its own size.
  EXPECT_NEAR(recorder_->pieces[0]->size().width, 477, 1);
  EXPECT_EQ(recorder_->names[0], "palPic");
  // The delegate's answer becomes the number of the pending request, and the spinner turns until
  // its reply comes.
  EXPECT_EQ(editor_->seq(), 7);
  EXPECT_TRUE(editor_->isSetUserPic());
  EXPECT_TRUE(editor_->activityView() && editor_->activityView()->isAnimating());

  // Zoomed out to the smallest zoom of a large picture the piece is redrawn at 640.
  recorder_->answers = {-1, -1};
  // Here the smallest zoom is 320 / 1536, so the cut side is about 1526 pixels, above the 640 at
  // which pieces are redrawn.
  editor_->setImage(halvedPicture(2048, 1536));
  editor_->selectBtnClick();
  advance(0.02);
  // One piece from the first choice and two from this one: the framed square, then the fallback
  // after the first -1.
  ASSERT_EQ(recorder_->pieces.size(), 3u);
  EXPECT_EQ(recorder_->pieces[1]->size(), (ui::Size{640, 640}));
  // Refused: the centre square (half the shorter side, 768) redrawn at 640, then framing again.
  EXPECT_EQ(recorder_->pieces[2]->size(), (ui::Size{640, 640}));
  // With the second -1 as well, the editor goes back to framing: the button works again and no
  // notice is shown.
  EXPECT_TRUE(editor_->selectBtn()->isEnabled());
  EXPECT_FALSE(editor_->isSetUserPic());
  EXPECT_FALSE(editor_->notify());
}

TEST_F(SetHeadImageScreenTest, WithoutNetworkTheButtonOffersARetry) {
  show(halvedPicture(640, 480));
  goOffline();
  editor_->selectBtnClick();
  advance(0.02);
  // The connection is checked before the delegate is asked, so no piece is handed over.
  EXPECT_TRUE(recorder_->pieces.empty());
  EXPECT_EQ(editor_->selectBtn()->title(), "重试");
  EXPECT_TRUE(editor_->selectBtn()->isEnabled());
  ASSERT_TRUE(editor_->notify());
  EXPECT_EQ(editor_->notify()->text(), "网络有问题，检查一下网络再重试:)");
  EXPECT_EQ(editor_->notify()->superview(), editor_->view());
  // Just past the 1.1 s that a notice stays up.
  advance(1.11);
  EXPECT_FALSE(editor_->notify());
  EXPECT_TRUE(recorder_->closed.empty());  // the screen stays

  editor_->selectBtnClick();
  advance(0.02);
  // Two clicks, the second on the button in its retry state, leave two different usage actions.
  EXPECT_EQ(actions(2), (std::vector<std::string>{"10655", "10657"}));
}

TEST_F(SetHeadImageScreenTest, RepliesEndInANotice) {
  show(halvedPicture(640, 480));
  // retCode tells whether the request itself went through; "ret" is the service's own verdict
  // inside the reply. A failed request shows the network text, and 100030 asks for a new login.
  // The string "0" also ends the screen, but with an empty text, unlike the number 0.
  const struct {
    std::int32_t retCode;
    std::optional<ns::Value> ret;
    std::string text;
    bool closes;
  } cases[] = {
      {0, ns::Value(0), "设置成功", true},
      {0, ns::Value(100030), "设置出错了，请重新登录再尝试下呢:)", false},
      {0, ns::Value("0"), "", true},
      {1, std::nullopt, "网络有问题，检查一下网络再重试:)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // One recorder and one editor serve all cases, so closings seen in the previous case are
    // dropped first.
    recorder_->closed.clear();
    auto response = std::make_shared<APIResponse>();
    response->retCode = c.retCode;
    if (c.ret) response->jsonResponse = *ns::Value::dictionary({{"ret", *c.ret}}).getDictionary();
    EXPECT_TRUE(editor_->setViewControllerResponse(response));
    ASSERT_TRUE(editor_->notify());
    EXPECT_EQ(editor_->notify()->text(), c.text);
    EXPECT_TRUE(editor_->notify()->isAnimating());
    EXPECT_EQ(editor_->selectBtn()->title(), c.closes ? "选取" : "重试");
    // The reply settles the request, so the number is back at -1 before the notice ends, and that
    // is what the delegate gets on closing.
    EXPECT_EQ(editor_->seq(), -1);
    advance(1.0);
    EXPECT_TRUE(recorder_->closed.empty());
    advance(0.11);  // the notice goes after 1.1 s, and with it the screen when done
    EXPECT_FALSE(editor_->notify());
    EXPECT_EQ(recorder_->closed, c.closes ? std::vector<std::int32_t>{-1} : std::vector<std::int32_t>{});
    // A failed case leaves the button at its retry title. The case after it expects the normal
    // one, so it is put back by hand.
    editor_->selectBtn()->setTitle("选取");
  }
}

TEST_F(SetHeadImageScreenTest, CancelAndMemoryWarningAskToClose) {
  show(halvedPicture(320, 320));
  // Gives the reports a time of 3 seconds on the screen, which is looked for below.
  advance(3);
  editor_->cancelBtnClick();
  editor_->didReceiveMemoryWarning();
  // The recorder only notes the request and leaves the screen up, so the memory warning can ask a
  // second time. No request is pending, hence -1 twice.
  EXPECT_EQ(recorder_->closed, (std::vector<std::int32_t>{-1, -1}));
  const auto seen = actions(2);
  EXPECT_EQ(seen, (std::vector<std::string>{"10656", "10656"}));
  // The time on the screen goes with the action.
  bool timed = false;
  // The name of the parameter is left open; one report with "=3" in its query is enough.
  for (const auto& r : platform_.requestsTo("/report/report")) timed |= r.query.find("=3") != std::string::npos;
  EXPECT_TRUE(timed);
}

TEST_F(SetHeadImageScreenTest, BecomingActiveHandsThePictureOverAgain) {
  // 7 answers the user's choice, 8 the repeated hand-over after the application becomes active.
  recorder_->answers = {7, 8};
  show(halvedPicture(640, 480));
  editor_->selectBtnClick();
  advance(0.02);
  ASSERT_EQ(recorder_->pieces.size(), 1u);
  // The first request has had no reply yet, so becoming active hands the piece over once more,
  // again after a short delay.
  ns::NotificationCenter::defaultCenter().post(std::string(ui::ApplicationDidBecomeActiveNotification));
  advance(0.02);
  EXPECT_EQ(recorder_->pieces.size(), 2u);

  // With a notice up instead, it shows the notice again and closes when it is done.
  auto response = std::make_shared<APIResponse>();
  response->jsonResponse = *ns::Value::dictionary({{"ret", 0}}).getDictionary();
  ASSERT_TRUE(editor_->setViewControllerResponse(response));
  ns::NotificationCenter::defaultCenter().post(std::string(ui::ApplicationDidBecomeActiveNotification));
  // Still two: once a reply has put up its notice there is nothing left to hand over.
  EXPECT_EQ(recorder_->pieces.size(), 2u);
  // Long enough for the notice to run its 1.1 s even when it was started anew.
  advance(5);
  EXPECT_FALSE(editor_->notify());
  EXPECT_FALSE(recorder_->closed.empty());
}

}  // namespace
