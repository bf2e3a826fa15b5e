/*
 * Drives the grid of platform icons through a hand-moved clock: which names it offers, where it
 * puts icons and captions, and what a tap or a dismissal sets off. Platform objects come from a
 * process-wide manager, so the fixture saves and resets their state around each test. The usual
 * path is to make a sheet, show it in the root view, let the slide finish, send a control event,
 * then let the slide out finish before looking at callbacks. The last two tests go further out, to
 * the controller service that builds the sheet and to pixels read back from a real window.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ns/Bundle.h"
#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialSnsPlatform.h"
#include "share/core/VVSocialSnsPlatformInternal.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/ui/VODViewControllerFactory.h"
#include "share/ui/VVSocialIconActionSheet.h"
#include "testkit/TempDevice.h"
#include "testkit/share/ShareCoreFakes.h"
#include "ui/HostWindow.h"
#include "ui/Screen.h"
#include "ui/Window.h"

namespace {

// The lookup result is dereferenced unchecked, so the name must be a registered platform. The
// object returned is the manager's own, and a change made through it outlives the sheet and the
// test unless it is undone.
std::shared_ptr<VVSocialSnsPlatformInternal> internalOf(const std::string& name) {
  return VVSocialSnsPlatformManager::sharedInstance().registeredPlatform(name)->platformInternal();
}

// A sheet over a window's root view, with the platforms' hidden flags and login handlers
// restored afterwards.
class IconSheetTest : public ::testing::Test {
protected:
  // Each hidden flag is saved before it is cleared, in the order of kNames, because the destructor
  // restores by index. Share status starts at "0" so that a "1" seen later must have been set
  // during the test.
  IconSheetTest() {
    // The application's bundle, with the platforms' icons.
    ns::Bundle::setMainBundlePath(APP_BUNDLE_SOURCE_DIR);
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    for (const char* name : kNames) {
      const auto internal = internalOf(name);
      hidden.push_back(internal->isHidden());
      internal->setIsHidden(false);
      internal->setShareStatus("0");
    }
  }
  // Only the hidden flags go back to their saved values; login handlers are cleared and the status
  // returns to "0", whatever they were before the test.
  ~IconSheetTest() override {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      const auto internal = internalOf(kNames[i]);
      internal->setIsHidden(hidden[i]);
      internal->setSocialLoginDelegate(nullptr);
      internal->setShareStatus("0");
    }
    window->setHidden(true);
  }
  // The callback captures the fixture and appends to picked, so a sheet must not report a tap
  // after the fixture is gone.
  std::shared_ptr<VVSocialIconActionSheet> make(std::vector<std::string> names) {
    return VVSocialIconActionSheet::initWithItems(std::move(names),
                                                  [this](const std::string& name) { picked.push_back(name); });
  }
  // Lets the 0.3 s animation run out.
  void settle() {
    // The clock is manual, so animations move only by this step; the extra 0.05 s carries it past
    // the end. The assertion below leaves this helper only, not the calling test.
    ns::Clock::advance(VVSocialIconActionSheet::kAnimationSeconds + 0.05);
    ASSERT_TRUE(ns::RunLoop::main().runUntilIdle());
  }

  static constexpr const char* kNames[] = {"orbis", "renren", "douban",   "palspace",
                                           "email", "sms",    "facebook", "twitter"};
  testkit::TempDevice device;
  share_test::ScopedShareParts parts;
  // Declared before the window, so it is destroyed after it and time stays manual while the views
  // are torn down.
  ns::Clock::ManualScope clock;
  std::vector<bool> hidden;
  std::vector<std::string> picked;
  std::shared_ptr<ui::ViewController> root = std::make_shared<ui::ViewController>();
  std::shared_ptr<ui::Window> window = std::make_shared<ui::Window>(ui::Screen::mainScreen()->bounds());
};

TEST_F(IconSheetTest, OffersRegisteredPlatformsThatAreShownOrInstalled) {
  internalOf("palspace")->setIsHidden(true);
  internalOf("douban")->setIsHidden(true);
  auto installed = std::make_shared<share_test::FakeLoginHandler>();
  internalOf("douban")->setSocialLoginDelegate(installed);
  // Five names go in and three come out in the same order: "nowhere" is not registered, and
  // palspace is hidden without a login handler set here.
  const auto sheet = make({"orbis", "nowhere", "palspace", "douban", "email"});
  // Hidden douban is offered as its application is installed; hidden palspace is not.
  EXPECT_EQ(sheet->snsNames(), (std::vector<std::string>{"orbis", "douban", "email"}));
  // Palspace gets "1" although it was filtered out, so the status does not tell whether an icon is
  // offered.
  for (const char* name : {"orbis", "palspace", "douban", "email"}) EXPECT_EQ(internalOf(name)->shareStatus(), "1");
  // With its application gone, nothing outweighs douban's hidden flag any more, and a new list
  // given to the same sheet is filtered afresh.
  installed->installed = false;
  sheet->setSnsNames({"douban", "orbis"});
  EXPECT_EQ(sheet->snsNames(), (std::vector<std::string>{"orbis"}));
  EXPECT_FALSE(sheet->viewWithTag(14 + VVSocialIconActionSheet::kButtonTagBase)) << "douban's icon is gone";
}

TEST_F(IconSheetTest, ShowsTheGridAtTheBottomAndSlidesAway) {
  const auto sheet = make({"orbis", "renren", "douban", "palspace", "email", "sms", "facebook", "twitter"});
  std::vector<std::string> dismissed;
  sheet->setDismissCompletion([&] { dismissed.push_back("gone"); });
  const auto host = root->view();
  sheet->showInView(host);
  const auto cover = sheet->cover();
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->tag(), VVSocialIconActionSheet::kCoverTag);
  EXPECT_EQ(cover->superview(), host);
  // Frames are measured only after the slide in has ended.
  settle();
  host->layoutIfNeeded();

  // 8 platforms on the phone: 4 columns, 2 rows, 160 high, at the bottom, full width.
  const double width = ui::Screen::mainScreen()->bounds().size.width;
  EXPECT_EQ(sheet->layout().columns, 4);
  EXPECT_EQ(sheet->layout().rows, 2);
  EXPECT_EQ(sheet->frame(), ui::Rect(0, host->bounds().size.height - 160, width, 160));
  EXPECT_EQ(sheet->backgroundImageView()->frame(), ui::Rect(0, 0, width, 160));
  ASSERT_TRUE(sheet->backgroundImageView()->image()) << "the grid lines";
  // The fifth icon (email, type 17) opens the second row; its caption shows its name.
  const double cell = width / 4;
  // A view's tag is the platform's type plus a base, with separate bases for the button and its
  // caption, so both can be found from the type alone.
  const auto email = sheet->viewWithTag(17 + VVSocialIconActionSheet::kButtonTagBase);
  ASSERT_TRUE(email);
  // Index 4 in 4 columns is column 0, row 1: the icon is centred in its cell, and its top is one
  // 80-point row less 8, which gives 72.
  EXPECT_EQ(email->frame(), ui::Rect((cell - 80) / 2, 72, 80, 80));
  const auto caption =
      std::dynamic_pointer_cast<ui::Label>(sheet->viewWithTag(17 + VVSocialIconActionSheet::kCaptionTagBase));
  ASSERT_TRUE(caption);
  EXPECT_EQ(caption->text(), "邮件");
  EXPECT_FALSE(caption->isHidden());
  // The caption starts 5 to the right of the icon's origin and 55 below it: 72 + 55 = 127.
  EXPECT_EQ(caption->frame().origin, (ui::Point{(cell - 80) / 2 + 5, 127}));

  // A tap on the cover slides the sheet away; the completion runs once it has gone.
  cover->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
  // The tap has already begun the dismissal. This second call must not make the completion run
  // twice, which the single "gone" below proves.
  sheet->dismiss();
  EXPECT_TRUE(dismissed.empty());
  settle();
  EXPECT_EQ(dismissed, std::vector<std::string>{"gone"});
  EXPECT_FALSE(cover->superview());
  EXPECT_FALSE(sheet->cover());
  EXPECT_TRUE(picked.empty());
}

TEST_F(IconSheetTest, ATapNamesThePlatformAndHidesTheSheetForScreensOfTheirOwn) {
  struct Case {
    const char* name;
    long type;
    // True where the sheet must be hidden as soon as the tap is handled; false where it stays
    // visible while it slides out.
    bool hiddenAtOnce;
  };
  const Case cases[] = {{"orbis", 11, true}, {"email", 17, false}, {"douban", 13, true}, {"twitter", 21, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list belongs to the fixture and is shared by the four passes, so the previous tap is
    // dropped first.
    picked.clear();
    const auto sheet = make({"orbis", "douban", "email", "twitter"});
    bool gone = false;
    sheet->setDismissCompletion([&] { gone = true; });
    sheet->showInView(root->view());
    settle();
    const auto button = std::dynamic_pointer_cast<ui::Button>(sheet->viewWithTag(c.type + 100));
    ASSERT_TRUE(button);
    button->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
    EXPECT_EQ(picked, std::vector<std::string>{c.name});
    EXPECT_EQ(sheet->isHidden(), c.hiddenAtOnce);
    // Being hidden is not being dismissed: even for orbis and douban the completion waits for the
    // animation time to pass.
    EXPECT_FALSE(gone);
    settle();
    EXPECT_TRUE(gone);
    EXPECT_FALSE(sheet->superview());
  }
}

// The controller service's sheet, once the SDK's screens are installed: the real sheet of
// every registered platform, tagged 1013, whose tap starts the platform's share and whose
// dismissal reaches the UI delegate.
TEST_F(IconSheetTest, TheControllerServiceShowsThisSheet) {
  VODViewControllerFactory::install();
  class Closed : public VVSocialUIDelegate {
  public:
    // Every call is kept, so the comparison at the end fails on a repeated notice as well as on a
    // missing one.
    void didCloseUIViewController(std::int32_t kind) override { kinds.push_back(kind); }
    std::vector<std::int32_t> kinds;
  };
  const auto delegate = std::make_shared<Closed>();
  const auto service = VVSocialControllerService::create();
  service->setSocialUIDelegate(delegate);
  const auto made = service->getSocialIconActionSheetInController(root);
  const auto sheet = std::dynamic_pointer_cast<VVSocialIconActionSheet>(made);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->tag(), 1013);
  EXPECT_EQ(sheet->presentingViewController(), root);
  EXPECT_EQ(sheet->socialControllerService(), service);
  // Only membership is checked, so registering further platforms does not upset the test.
  EXPECT_NE(std::find(sheet->snsNames().begin(), sheet->snsNames().end(), "email"), sheet->snsNames().end());
  sheet->showInView(root->view());
  settle();
  sheet->dismiss();
  settle();
  EXPECT_EQ(delegate->kinds, std::vector<std::int32_t>{VVSocialViewControllerTypeIconActionSheet});
}

// The sheet in the real window: the dimmed cover above, the white panel with its grey grid
// lines and the icons below.
TEST_F(IconSheetTest, RendersInTheRealWindow) {
  ui::HostWindow* host = ui::HostWindow::open();
  if (!host) GTEST_SKIP() << "no display";
  const auto sheet = make({"orbis", "renren", "douban", "palspace", "email", "sms", "facebook", "twitter"});
  root->view()->setBackgroundColor(ui::Color::whiteColor());
  sheet->showInView(root->view());
  settle();
  ASSERT_TRUE(host->flush()) << "no frame reached the display";
  const auto shot = host->screenshot();
  ASSERT_TRUE(shot);
  if (const char* dir = std::getenv("UI_SCREENSHOT_DIR"))
    EXPECT_TRUE(host->writeScreenshotPNG(std::string(dir) + "/icon-sheet.png"));
  // Pixels per point: a 640-pixel shot of a 320-point screen gives 2.
  const double scale = static_cast<double>(shot->width()) / ui::Screen::mainScreen()->bounds().size.width;
  const std::size_t bytes = shot->bitsPerPixel() / 8;
  // Takes a position in points and returns the pixel's first three bytes as stored. The colours
  // looked at are greys, so the channel order does not matter.
  const auto pixel = [&](double x, double y) {
    const std::uint8_t* p = shot->bytes() + static_cast<std::size_t>(y * scale) * shot->bytesPerRow() +
                            static_cast<std::size_t>(x * scale) * bytes;
    return std::vector<int>{p[0], p[1], p[2]};
  };
  const ui::Rect frame = sheet->frame();
  // White under half-black: grey 127 or so.
  const auto dim = pixel(10, 50);
  EXPECT_NEAR(dim[0], 128, 12) << dim[0] << "," << dim[1] << "," << dim[2];
  // The panel is white between the icons' cells, and its grid line between the columns grey.
  const auto panel = pixel(2, frame.origin.y + 79);
  EXPECT_GT(panel[0], 240);
  const double cell = frame.size.width / 4;
  bool line = false;
  // The thin line may land on either side of the cell edge after rounding, so five positions half
  // a point apart are tried; one grey between 231 and 251 is enough.
  for (double dx = -1; dx <= 1; dx += 0.5) {
    const auto p = pixel(cell + dx, frame.origin.y + 40);
    if (p[0] < 252 && p[0] > 230) line = true;
  }
  EXPECT_TRUE(line) << "the grid line between the first two columns";
  host->close();
}

}  // namespace
