// The share panel over a real pop-up presenter: its layouts for each installed combination,
// dismiss-then-post on a tap, the success line; and the social services on the real SDKs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ShellScreenFixture.h"
#include "cg/ImageContext.h"
#include "device/Device.h"
#include "ns/RunLoop.h"
#include "overlays/PopupViewAnimationSpring.h"
#include "overlays/PopupViewController.h"
#include "share/core/VVSocialPalHandler.h"
#include "shell/AppDelegate.h"
#include "shell/ShareViewController.h"
#include "shell/SocialServices.h"
#include "testkit/ConsoleLogCapture.h"
#include "testkit/PeerApplication.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/KitePeer.h"
#include "testkit/peers/PalPeer.h"
#include "ui/Label.h"
#include "ui/NavigationController.h"
#include "ui/Window.h"

namespace {

using shell_test::inkIn;
using shell_test::near;
using shell_test::Pixel;
using shell_test::pixelAt;
using shell_test::settle;
using ui::Rect;

// Records dismissals; completes them at once.
class RecordingAnimation : public PopupAnimation {
public:
  // Empty, so the panel stays wherever the presenter put it and no show animation has to finish
  // before a test reads its layout.
  void showView(const ui::ViewPtr&, const ui::ViewPtr&) override {}
  // Counts before running the completion, so a post started from that completion already sees this
  // dismissal in the total. The completion runs inside the call, and an empty one is skipped.
  void dismissView(const ui::ViewPtr&, const ui::ViewPtr&, std::function<void()> completion) override {
    ++dismissals;
    if (completion) completion();
  }
  int dismissals = 0;
};

// Stands in for the shared services: installation is a pair of flags, and a post is stored rather
// than sent, so the test decides when and with which code it is answered.
class RecordingServices : public SocialServices {
public:
  bool isKTAppInstalled() override { return kite; }
  bool isPalInstalled() override { return pal; }
  void postSNSWithTypes(const std::vector<std::string>& platforms, const std::string& content,
                        const ui::ImagePtr& image, const ui::ViewControllerPtr& presenter,
                        Completion completion) override {
    // The dismissal count is copied at the moment of posting, which is what lets a test prove the
    // order afterwards. Without an animation it is -1, a value no real count can have.
    posts.push_back({platforms, content, image, presenter, animation ? animation->dismissals : -1});
    // Only the latest completion is kept, and nothing here calls it; a test that wants an answer
    // invokes it itself.
    pending = std::move(completion);
  }
  struct Post {
    std::vector<std::string> platforms;
    std::string content;
    ui::ImagePtr image;
    ui::ViewControllerPtr presenter;
    int dismissalsBefore;
  };
  bool kite = true, pal = true;
  std::shared_ptr<RecordingAnimation> animation;
  std::vector<Post> posts;
  Completion pending;
};

class SharePanelTest : public ::testing::Test {
protected:
  SharePanelTest() {
    services_->animation = animation_;
    // Installed before a test creates its panel, so the shares that panel starts land in the
    // recorder.
    SocialServices::setShared(services_);
    window_ = std::make_shared<ui::Window>(Rect(0, 0, 320, 568));
    page_ = std::make_shared<ui::ViewController>();
    navigation_ = std::make_shared<ui::NavigationController>(page_);
    window_->setRootViewController(navigation_);
    window_->makeKeyAndVisible();
    settle();
  }
  // Runs before the members are destroyed, so the window is hidden while the screen and its device
  // still exist. Clearing the shared services keeps this recorder from reaching the next test.
  ~SharePanelTest() override {
    window_->setHidden(true);
    SocialServices::setShared(nullptr);
  }

  // Sets the installation flags before the panel exists, so the panel sees this combination
  // whenever it asks. The pop-up is attached to the navigation controller, while the panel itself
  // is given the page. A null animation means the counting one; dismissals through any other
  // animation do not change the recorded count.
  std::shared_ptr<ShareViewController> present(bool kite, bool pal, PopupAnimationPtr animation = nullptr) {
    services_->kite = kite;
    services_->pal = pal;
    auto panel = std::make_shared<ShareViewController>();
    panel->setViewController(page_);
    panel->setImage(logo_);
    panel->setContent("Glimwick");
    popup_presentPopupView(navigation_, panel->view(), animation ? animation : animation_, [] {});
    settle();
    return panel;
  }
  // A cell holds its button first and its label second. A missing subview throws from at(), and
  // one of another type gives null, which callers may check.
  static std::shared_ptr<ui::Button> buttonOf(const ui::ViewPtr& cell) {
    return std::dynamic_pointer_cast<ui::Button>(cell->subviews().at(0));
  }
  static std::shared_ptr<ui::Label> labelOf(const ui::ViewPtr& cell) {
    return std::dynamic_pointer_cast<ui::Label>(cell->subviews().at(1));
  }

  // Declared first because members are built in this order: the device with the bundle pictures
  // must exist before the logo is looked up by name. It is also destroyed last, after the window
  // and controllers.
  shell_test::ShellScreen screen_{320, 568};
  ui::ImagePtr logo_ = ui::Image::imageNamed("logo");
  std::shared_ptr<RecordingAnimation> animation_ = std::make_shared<RecordingAnimation>();
  std::shared_ptr<RecordingServices> services_ = std::make_shared<RecordingServices>();
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<ui::ViewController> page_;
  std::shared_ptr<ui::NavigationController> navigation_;
};

TEST_F(SharePanelTest, LaysOutTheItemsOfTheInstalledApplications) {
  struct Cell {
    long tag;
    const char* label;
    Rect frame;
  };
  struct Case {
    bool kite, pal;
    double height;
    // Cells are 125 points square, two to a row, but their content ends 85 points down (label at
    // 55 plus 30). With both applications the second row starts at 140, so its content ends at 225
    // within the height of 250; with one application it ends at 25 + 85 = 110 within 125. The cell
    // frames themselves overlap between rows and reach past the bottom edge.
    std::vector<Cell> cells;
  } cases[] = {
      {true,
       true,
       250,
       {{0, "Kite", Rect(0, 30, 125, 125)},
        {1, "动态", Rect(125, 30, 125, 125)},
        {2, "Pal", Rect(0, 140, 125, 125)},
        {3, "Pal空间", Rect(125, 140, 125, 125)}}},
      {true, false, 125, {{0, "Kite", Rect(0, 25, 125, 125)}, {1, "动态", Rect(125, 25, 125, 125)}}},
      {false, true, 125, {{2, "Pal", Rect(0, 25, 125, 125)}, {3, "Pal空间", Rect(125, 25, 125, 125)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kite) + std::to_string(c.pal));
    services_->kite = c.kite;
    services_->pal = c.pal;
    // Before the pop-up presenter takes the clipping off for its shadow.
    auto fresh = std::make_shared<ShareViewController>();
    EXPECT_TRUE(fresh->view()->clipsToBounds());
    EXPECT_EQ(fresh->view()->layer()->cornerRadius(), 5);

    auto panel = present(c.kite, c.pal);
    const auto& view = panel->view();
    EXPECT_EQ(view->bounds(), Rect(0, 0, 250, c.height));
    // Must stop the test on a mismatch, since the loop below indexes the subviews by the expected
    // count.
    ASSERT_EQ(view->subviews().size(), c.cells.size());
    for (std::size_t i = 0; i < c.cells.size(); ++i) {
      const auto& cell = view->subviews()[i];
      EXPECT_EQ(cell->frame(), c.cells[i].frame);
      auto button = buttonOf(cell);
      auto label = labelOf(cell);
      ASSERT_TRUE(button && label);
      // Centred across the cell: (125 - 50) / 2 = 37.5.
      EXPECT_EQ(button->frame(), Rect(37.5, 0, 50, 50));
      // The tag follows the platform and not the position: with Pal alone the first cell carries
      // 2, not 0.
      EXPECT_EQ(button->tag(), c.cells[i].tag);
      EXPECT_TRUE(button->currentImage());
      EXPECT_EQ(label->frame(), Rect(0, 55, 125, 30));
      EXPECT_EQ(label->text(), c.cells[i].label);
      EXPECT_NEAR(label->textColor()->red(), 0.3, 1e-9);
      EXPECT_EQ(label->textAlignment(), cg::TextAlignment::Center);
      EXPECT_NEAR(label->font()->pointSize(), 14, 1e-9);
    }
    // Takes the pop-up down so that the next combination is presented on a navigation controller
    // without one.
    popup_dismissPopupView(navigation_);
    settle();
  }
}

TEST_F(SharePanelTest, ATapDismissesThePopUpThenPostsToThatOnePlatform) {
  // Indexed by button tag, which equals the cell's position when both applications are installed.
  const char* platforms[] = {"ktsession", "kttimeline", "pal", "palspace"};
  for (long tag = 0; tag < 4; ++tag) {
    SCOPED_TRACE(tag);
    auto panel = present(true, true);
    // The counter and the list of posts both run on through the loop, so each pass compares
    // against its own starting point: one more dismissal, and tag + 1 posts in total.
    const int before = animation_->dismissals;
    auto button = buttonOf(panel->view()->subviews()[tag]);
    button->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
    settle();
    ASSERT_EQ(services_->posts.size(), static_cast<std::size_t>(tag + 1));
    const auto& post = services_->posts.back();
    // The count stored with the post already includes this tap's dismissal, so the pop-up went
    // away first.
    EXPECT_EQ(post.dismissalsBefore, before + 1);
    EXPECT_EQ(post.platforms, std::vector<std::string>{platforms[tag]});
    EXPECT_EQ(post.content, "Glimwick");
    EXPECT_EQ(post.image, logo_);
    // The panel passes itself as presenter, not the page it was given.
    EXPECT_EQ(post.presenter, panel);
    EXPECT_FALSE(lewPopupView(navigation_));
  }
}

TEST_F(SharePanelTest, OnlyASuccessfulShareWritesItsLine) {
  testkit::ConsoleLogCapture console;
  auto panel = present(false, true, std::make_shared<PopupViewAnimationSpring>());
  // With Pal alone, position 1 is the cell tagged 3, hence the palspace platform below. The main
  // loop is not run after the tap, so the post has to be made during the tap even with the spring
  // animation.
  buttonOf(panel->view()->subviews()[1])->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
  ASSERT_EQ(services_->posts.size(), 1u);
  EXPECT_EQ(services_->posts[0].platforms, std::vector<std::string>{"palspace"});
  ASSERT_TRUE(services_->pending);
  // The same completion is called twice, first with a failing code and then with 200, so the
  // single line found at the end can only come from the second call.
  services_->pending(500);
  EXPECT_EQ(console.text().find("分享成功！"), std::string::npos);
  services_->pending(200);
  const std::string text = console.text();
  const auto at = text.find("分享成功！");
  // Has to stop the test when nothing was found: npos + 1 wraps to 0, and the next search would
  // start over from the beginning.
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.find("分享成功！", at + 1), std::string::npos);
}

TEST_F(SharePanelTest, RendersIconsAndNames) {
  auto panel = present(true, true);
  auto image = shell_test::render(*panel->view(), 2);
  shell_test::keepPicture(*panel->view(), "share-panel");
  shell_test::keepPicture(*window_, "share-popup", 1);
  const Pixel white{255, 255, 255, 255};
  // The point (10, 10) lies above the first row, which starts at 30, and inside the corner
  // rounding of 5, so only the panel's background shows there.
  EXPECT_TRUE(near(pixelAt(image, 10, 10, 2), white));
  for (int i = 0; i < 4; ++i) {
    const double x = (i % 2) * 125, y = i < 2 ? 30 : 140;
    // At scale 2 an icon's 50 by 50 points give 100 by 100 samples, of which more than 200 must
    // differ clearly from white.
    EXPECT_GT(inkIn(image, x + 37.5, y, 50, 50, white, 2), 200) << "icon " << i;
    EXPECT_GT(inkIn(image, x + 20, y + 55, 85, 30, Pixel{0, 0, 0, 255}, 2), 0) << "name " << i;
  }
  // The names are a grey dark enough to read on white: their darkest pixels are well below
  // the white, as a light grey would not be.
  for (int i = 0; i < 4; ++i) {
    const double x = (i % 2) * 125, y = (i < 2 ? 30 : 140) + 55;
    int dark = 0;
    // Steps of half a point visit each pixel once at scale 2.
    for (double px = x + 20; px < x + 105; px += 0.5) {
      for (double py = y; py < y + 30; py += 0.5) {
        const Pixel p = pixelAt(image, px, py, 2);
        // Counts neutral greys only: below 170 in red, with neighbouring channels less than 6
        // apart. The label colour of 0.3 is about 77 of 255, so solid strokes pass easily while
        // edges blended into the white may not.
        dark += p.r < 170 && std::abs(p.r - p.g) < 6 && std::abs(p.g - p.b) < 6;
      }
    }
    EXPECT_GT(dark, 10) << "name " << i << " is too pale to read";
  }
}

// The social services on the real SDKs: Kite counts as installed after the launch set-up
// registered the application id, a share to Kite or Pal reaches that application's peer and
// its answer comes back through the application's URL entry as success, once; a later URL
// finds no share waiting.
TEST(SdkSocialServices, ShareThroughTheRealSDKs) {
  testkit::TempDevice::Options options;
  options.urlSchemes = {AppDelegate::kKiteAppId, std::string("orbis") + AppDelegate::kPalAppId, "Pal4202050B"};
  testkit::TempDevice device(options);
  auto delegate = std::make_shared<AppDelegate>(0);
  ui::Application::sharedApplication()->setDelegate(delegate);
  std::deque<std::string> urls;
  // Only queues the URLs; the test hands them to the delegate itself so that it can check what
  // openURL returns.
  const auto token = device.device()->registerURLHandler(
      options.bundleIdentifier, [&](const std::string& url, const std::string&) { urls.push_back(url); });

  auto services = SocialServices::shared();
  services->setAppKey(AppDelegate::kVVKey);
  // Pal counts as installed only once its peer exists, so this check has to come before the peer
  // is created below.
  EXPECT_FALSE(services->isPalInstalled());
  testkit::KitePeer kite;
  services->setKTAppId(AppDelegate::kKiteAppId, AppDelegate::kKiteAppSecret, "http://127.0.0.1:8888/");
  services->setPalWithAppId(AppDelegate::kPalAppId, AppDelegate::kPalAppKey, "http://127.0.0.1:8888/");
  EXPECT_TRUE(services->isKTAppInstalled());
  testkit::PalPeer pal;
  EXPECT_TRUE(services->isPalInstalled());

  cg::beginImageContext(cg::Size{60, 60}, true, 1);
  // The picture must be taken while the context is still open. Nothing is drawn into it, as the
  // share only needs an image to carry.
  const auto picture = ui::imageFromCurrentImageContext();
  cg::endImageContext();
  services->setKtMessageType(2);
  services->setPalMessageType(1);
  struct Case {
    const char* platform;
    std::function<std::size_t()> received;
    const char* source;
  };
  const Case cases[] = {
      {SocialServices::kShareToKiteSession, [&] { return kite.exchanges().size(); },
       testkit::KitePeer::kBundleIdentifier},
      {SocialServices::kShareToPal, [&] { return pal.shares().size(); }, "com.orbis.pal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    std::vector<std::int32_t> codes;
    // Drops the previous platform's answer, so front() below is the URL for this share.
    urls.clear();
    services->postSNSWithTypes({c.platform}, "Glimwick", picture, nullptr,
                               [&](std::int32_t code) { codes.push_back(code); });
    // The waits follow the share's path: the peer receives it, then the answering URL arrives, and
    // only after openURL does the completion run. Each one stops the test on a timeout, so front()
    // is never read from an empty queue.
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return c.received() == 1; }, std::chrono::seconds(30)));
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !urls.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(
        delegate->openURL(*ui::Application::sharedApplication(), *ns::URL::URLWithString(urls.front()), c.source, {}),
        std::optional<bool>(true));
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !codes.empty(); }, std::chrono::seconds(30)));
    // Lets any further callback run before the comparison, so a completion called twice would show
    // up as a second code.
    ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
    EXPECT_EQ(codes, std::vector<std::int32_t>{200});
    // The same URL again must be answered with an explicit false; an empty result becomes true and
    // fails the check.
    EXPECT_FALSE(
        delegate->openURL(*ui::Application::sharedApplication(), *ns::URL::URLWithString(urls.front()), c.source, {})
            .value_or(true))
        << "no share waits for an answer";
  }
  // The picture kind: Pal received the picture itself.
  EXPECT_EQ(pal.shares().back().fileType, "img");
  EXPECT_EQ(kite.exchanges().back().refusal, "");

  // The handler keeps the share's login object; it goes with this test's device.
  VVSocialPalHandler::shareInstance()->setOrbisPal(nullptr);
  VVSocialPalHandler::shareInstance()->setSocialController(nullptr);
  // The handler refers to the local queue of URLs, so it is removed before that queue goes out of
  // scope.
  device.device()->unregisterURLHandler(token);
  ui::Application::sharedApplication()->setDelegate(nullptr);
}

}  // namespace
