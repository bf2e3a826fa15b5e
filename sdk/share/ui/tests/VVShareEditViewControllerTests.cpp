/*
 * Drives the share edit screen through its life: loading, typing, checking, sending, following and
 * showing the outcome. The fixture puts the text and picture into the data manager's bar entity,
 * hands the screen a controller service and shows it in a window; the tests then call the screen's
 * methods and read its views. Requests go to fakes that log the call and keep its completion, so a
 * reply comes only when a test runs that completion. The configuration singletons and the user
 * defaults are shared between tests, which is why the fixture's destructor resets them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ShareUiTestSupport.h"
#include "cg/ImageContext.h"
#include "ns/Bundle.h"
#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "ns/UserDefaults.h"
#include "share/core/VODBarEntity.h"
#include "share/core/VODDataManager.h"
#include "share/core/VVSocialConfig.h"
#include "share/core/VVSocialConfigInternal.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialToast.h"
#include "share/core/VVSocialUIDelegate.h"
#include "share/ui/VODViewControllerFactory.h"
#include "share/ui/VVShareEditViewController.h"
#include "testkit/TempDevice.h"
#include "testkit/share/ShareCoreFakes.h"
#include "ui/Application.h"
#include "ui/HostWindow.h"
#include "ui/Image.h"
#include "ui/NavigationController.h"
#include "ui/Screen.h"
#include "ui/Window.h"

namespace {

// PNG bytes of a picture: a blue field with a yellow disc.
ns::Data picturePNG() {
  // The drawing calls work on a current context, so the begin here needs the end below, and the
  // image must be taken and encoded before that end.
  cg::beginImageContext(cg::Size{120, 90}, true, 1);
  const auto context = cg::currentContext();
  context->setFillColor(0.2, 0.4, 0.8, 1);
  context->fillRect(cg::Rect(0, 0, 120, 90));
  context->setFillColor(1, 0.85, 0.1, 1);
  // The disc covers x from 35 to 85 of 120, which leaves blue at both sides even at half height.
  // The rendering test relies on that when it samples near the left edge.
  context->fillEllipseInRect(cg::Rect(35, 20, 50, 50));
  const auto png = ui::imagePNGRepresentation(ui::Image::imageWithCGImage(cg::imageFromCurrentImageContext()));
  cg::endImageContext();
  return *png;
}

// The screen in a navigation controller in a window, for one platform, with the SDK's fakes.
class ShareEditTest : public ::testing::Test {
protected:
  // The bar entity and the service are filled before the view loads, because loading is what
  // copies them into the text view, the picture and the counter. When picture is false an earlier
  // picture in the bar is not cleared, so a case that needs a screen without one should not follow
  // a case that set one. Status tips are switched on because the tests read the toasts.
  void open(const std::string& platform, const std::string& text, bool picture) {
    parts.users->uid_ = "u1";
    const auto bar = VODDataManager::currentDataManager()->barEntity();
    bar->setShareText(text);
    if (picture) bar->setShareImage(picturePNG());
    controllerService->setCurrentSnsPlatformName(platform);
    controllerService->setSocialUIDelegate(results);
    screen->setSocialControllerService(controllerService);
    navigation = std::make_shared<ui::NavigationController>(screen);
    window->setRootViewController(navigation);
    window->makeKeyAndVisible();
    VVSocialConfig::shareInstance().setHiddenStatusTip(false);
    screen->loadViewIfNeeded();
  }
  // Undoes what a test leaves in process-wide objects: a toast, visible windows, the configuration
  // flags and the remembered follow. This body runs before the members are destroyed, so the fakes
  // and the temporary device still exist while it works.
  ~ShareEditTest() override {
    toast();
    VVSocialConfig::shareInstance().setHiddenStatusTip(hiddenStatusTip);
    for (const auto& w : ui::Window::visibleWindows()) w->setHidden(true);
    auto& config = VVSocialConfigInternal::shareInstance();
    config.setShouldShareSynchronous(false);
    config.setFollowSnsUids(std::nullopt);
    ns::UserDefaults::standardUserDefaults()->removeObjectForKey("VVSocial_Follow_sina");
  }
  // The text of the toast shown in any window (taken away), or "-".
  std::string toast() const {
    // Removing the box makes each call report one toast once, so a loop can tell a new toast from
    // the one before. The text is read from the last subview, and "-" also stands for a box whose
    // last subview is no label.
    for (const auto& w : ui::Application::sharedApplication()->windows()) {
      const auto box = w->viewWithTag(VVSocialToast::kViewTag);
      if (!box) continue;
      box->removeFromSuperview();
      const auto label =
          box->subviews().empty() ? nullptr : std::dynamic_pointer_cast<ui::Label>(box->subviews().back());
      return label ? label->text() : "-";
    }
    return "-";
  }
  // "-" means that no alert is up, the same mark that toast() uses.
  std::string alertText() const { return screen->alert() ? screen->alert()->message() : "-"; }
  // The cast is unchecked: it holds only while the current data manager is the fake one.
  share_test::FakeDataManager& manager() {
    return static_cast<share_test::FakeDataManager&>(*VODDataManager::currentDataManager());
  }

  // Members are built in this order and destroyed in reverse, so the device, the fakes and the
  // manual clock are there before the service, the screen and the window, and outlive them.
  testkit::TempDevice device;
  share_test::ScopedShareParts parts;
  ns::Clock::ManualScope clock;
  // Read when the fixture is built, before open() changes the setting, so that the destructor can
  // put the old value back.
  const bool hiddenStatusTip = VVSocialConfig::shareInstance().hiddenStatusTip();
  std::shared_ptr<Results> results = std::make_shared<Results>();
  std::shared_ptr<VVSocialControllerService> controllerService = VVSocialControllerService::create();
  std::shared_ptr<VVShareEditViewController> screen = std::make_shared<VVShareEditViewController>();
  std::shared_ptr<ui::NavigationController> navigation;
  std::shared_ptr<ui::Window> window = std::make_shared<ui::Window>(ui::Screen::mainScreen()->bounds());
};

TEST_F(ShareEditTest, LoadShowsTheTitleTextPictureAndCounter) {
  open("sina", "分享一张图片", true);
  // Only the prefix is compared; what follows it in the title is left open.
  EXPECT_EQ(screen->title().substr(0, std::string("分享至").size()), "分享至");
  EXPECT_EQ(screen->textView()->text(), "分享一张图片");
  // Six full-width characters are 12 GB 18030 bytes, halved to 6, and 140 - 6 leaves 134.
  EXPECT_EQ(screen->countLabel()->text(), "134");
  ASSERT_TRUE(screen->hasAttachment());
  EXPECT_TRUE(screen->shareImageButton()->image());
  EXPECT_EQ(screen->deleteImageButton()->tag(), VVShareEditViewController::kPictureAttached);
  // Given as bytes, the picture is also kept raw.
  EXPECT_TRUE(screen->mediaContext().isData());
  EXPECT_FALSE(screen->atButton()->isHidden());
  // No follow uid is configured in this test, so there is no account to offer.
  EXPECT_TRUE(screen->followButton()->isHidden());
  // Typing recomputes the counter.
  screen->textView()->setText("ab");
  // The change notification is posted by hand after the text is set, and the counter is read after
  // it. "ab" is 2 bytes, costs 1 and leaves 139.
  ns::NotificationCenter::defaultCenter().post(ui::TextViewTextDidChangeNotification);
  EXPECT_EQ(screen->countLabel()->text(), "139");
}

TEST_F(ShareEditTest, TheAtButtonShowsOnlyOnPlatformsWithFriends) {
  for (const auto& [platform, shown] : std::vector<std::pair<std::string, bool>>{{"sina", true},
                                                                                 {"orbis", true},
                                                                                 {"renren", true},
                                                                                 {"douban", true},
                                                                                 {"twitter", false},
                                                                                 {"kaixin", false}}) {
    // A screen is loaded for one platform, so each round needs a new one; the window is reused and
    // just gets a new root controller.
    screen = std::make_shared<VVShareEditViewController>();
    open(platform, "x", false);
    EXPECT_EQ(!screen->atButton()->isHidden(), shown) << platform;
  }
}

// The send check counts only the attachment the screen shows.
TEST_F(ShareEditTest, TheSendCheckLooksAtThePictureTheScreenHolds) {
  struct Case {
    const char* platform;
    std::string text;
    bool picture;
    bool deletePicture;
    const char* alert;
  };
  // 中 takes three bytes in UTF-8, so substr(3) below drops exactly one character: 141 characters
  // give a counter of -1 and an alert, 140 give 0 and pass. Facebook has an empty counter, which
  // reads as 0, so even 282 characters pass there.
  std::string long141;
  for (int i = 0; i < 141; ++i) long141 += "中";
  const std::vector<Case> cases = {
      {"sina", "", false, false, "分享内容为空"},  // never had a picture
      {"sina", " \n ", false, false, "分享内容为空"}, {"sina", "", true, false, "-"},
      {"sina", "", true, true, "分享内容为空"},       {"sina", long141, false, false, "分享内容超过长度限制"},
      {"sina", long141.substr(3), false, false, "-"}, {"facebook", long141 + long141, false, false, "-"},
  };
  for (const auto& c : cases) {
    screen = std::make_shared<VVShareEditViewController>();
    open(c.platform, c.text, c.picture);
    if (c.deletePicture) {
      // Selecting the picture brings up the delete sheet, and button 0 confirms. The click handler
      // is called directly, so the sheet has to be dismissed separately. Afterwards the thumbnail
      // button is gone, not just hidden.
      screen->selectImage();
      ASSERT_TRUE(screen->deleteSheet());
      screen->actionSheetClickedButtonAtIndex(*screen->deleteSheet(), 0);
      screen->deleteSheet()->dismissWithClickedButtonIndex(0, false);
      EXPECT_FALSE(screen->shareImageButton());
      EXPECT_TRUE(screen->deleteImageButton()->isHidden());
    }
    const bool passes = screen->checkAndAlert();
    // A "-" in the table means no alert, and the check must return true exactly for those rows.
    EXPECT_EQ(passes, std::string(c.alert) == "-") << c.text.size() << " " << c.picture;
    EXPECT_EQ(alertText(), c.alert) << c.text.size() << " " << c.picture;
    // The alert is closed before the next round puts another screen into the same window.
    if (screen->alert()) screen->alert()->dismissWithClickedButtonIndex(0, false);
  }
}

TEST_F(ShareEditTest, SendPostsWithSourceNineFollowsAndCloses) {
  // The uid has to be configured before open(), because the screen decides on the follow offer
  // from it. The destructor clears it again.
  VVSocialConfigInternal::shareInstance().setFollowSnsUids(ns::Dictionary{{"sina", "1800"}});
  open("sina", "你好", true);
  ASSERT_FALSE(screen->followButton()->isHidden());
  EXPECT_EQ(screen->followButton()->tag(), VVShareEditViewController::kFollowOn);
  EXPECT_EQ(screen->followLabel()->text(), "关注官方微博");
  screen->pressSend();
  // The log line holds platform, text, "image" for the attached picture, a "-" and the source 9.
  // Without a picture the third field is "-" as well, as the next test shows.
  EXPECT_EQ(parts.calls("postSNSWithTypes"), std::vector<std::string>{"postSNSWithTypes sina 你好 image - 9"});
  // The send itself starts the follow request because the check is on. The fake keeps the
  // completion, so nothing is remembered until it is run below.
  ASSERT_EQ(parts.calls("requestAddFollow"), std::vector<std::string>{"requestAddFollow sina 1"});
  // The follow request's completion remembers the follow: no offer on the next screen.
  parts.users->requests.back()(std::make_shared<VVSocialResponseEntity>());
  EXPECT_EQ(ns::UserDefaults::standardUserDefaults()->objectForKey("VVSocial_Follow_sina"), ns::Value(true));
  // The uid is still configured here, so it is the stored flag alone that hides the offer on this
  // second screen.
  auto next = std::make_shared<VVShareEditViewController>();
  screen = next;
  open("sina", "again", false);
  EXPECT_TRUE(screen->followButton()->isHidden());
}

TEST_F(ShareEditTest, TheFollowCheckTogglesAndOffMeansNoFollow) {
  VVSocialConfigInternal::shareInstance().setFollowSnsUids(ns::Dictionary{{"sina", "1800"}});
  open("sina", "你好", false);
  // The check starts on, so the first call turns it off. The post below still goes out, only the
  // follow request is left away, and the second call turns the check on again.
  screen->addFollow();
  EXPECT_EQ(screen->followButton()->tag(), VVShareEditViewController::kFollowOff);
  screen->pressSend();
  EXPECT_TRUE(parts.calls("requestAddFollow").empty());
  EXPECT_EQ(parts.calls("postSNSWithTypes"), std::vector<std::string>{"postSNSWithTypes sina 你好 - - 9"});
  screen->addFollow();
  EXPECT_EQ(screen->followButton()->tag(), VVShareEditViewController::kFollowOn);
}

TEST_F(ShareEditTest, TheOutcomeReachesTheDelegateAndShowsItsToast) {
  struct Case {
    std::int32_t code;
    ns::Value data;
    const char* toast;
  };
  // Builds the reply's data as the screen looks it up: the platform's name leads to a dictionary
  // that holds the status under "st".
  const auto st = [](ns::Value value) {
    return ns::Value::dictionary({{"sina", ns::Value::dictionary({{"st", value}})}});
  };
  // With response code 510 the status picks the message, and it may come as a number or as a
  // string, like "5016". Without a status the network message appears, and with code 500 it
  // appears even though status 5007 is there, so the response code is looked at first. The row
  // with 5027 also removes the stored account, which is checked after the loop.
  const std::vector<Case> cases = {
      {510, st(5007), "分享内容为空，分享失败"},
      {510, st("5016"), "文字内容重复"},
      {510, st(505), "对不起，因为违反了用户协议您已被禁言"},
      {510, st(99999), "没有授权"},
      {510, st(510), "分享失败"},
      {510, ns::Value::dictionary({}), "网络不给力"},
      {500, st(5007), "网络不给力"},
      {510, st(5027), "授权过期"},
  };
  // Stored up front, so that its absence at the end proves a removal.
  parts.users->accounts["sina"] = std::make_shared<VVSocialAccountEntity>("sina");
  open("sina", "你好", false);
  for (const auto& c : cases) {
    auto response = std::make_shared<VVSocialResponseEntity>();
    response->setResponseCode(c.code);
    response->setData(c.data);
    // The outcome is handed in directly, without a send, so one screen can go through all the
    // rows.
    screen->finishPost(response);
    EXPECT_EQ(toast(), c.toast) << c.data.description();
    ASSERT_FALSE(results->responses.empty());
    EXPECT_EQ(results->responses.back()->viewControllerType(), VVSocialViewControllerTypeShareEdit);
  }
  // An expired authorisation drops the stored account.
  EXPECT_FALSE(parts.users->accounts.contains("sina"));

  // Success refreshes the bar first, then says so.
  auto ok = std::make_shared<VVSocialResponseEntity>();
  ok->setResponseCode(200);
  screen->finishPost(ok);
  // No toast yet: the fake holds the bar request, and the message waits for that request's
  // completion, which is run two lines further down.
  EXPECT_EQ(toast(), "-");
  ASSERT_FALSE(manager().barRequests.empty());
  manager().barRequests.back()(ok);
  EXPECT_EQ(toast(), "发送成功");
}

TEST_F(ShareEditTest, SynchronousSendRunsTheThreeSecondProgress) {
  // Switched on before the send, as this flag decides whether the screen shows progress and waits
  // for the outcome.
  VVSocialConfigInternal::shareInstance().setShouldShareSynchronous(true);
  open("sina", "你好", false);
  screen->pressSend();
  ASSERT_TRUE(screen->progressTimer());
  EXPECT_EQ(screen->navigationItem().titleView(), screen->progressView());
  // The clock moves by one interval at a time and the run loop gets a turn after each, so every
  // tick is handled on its own.
  for (int i = 0; i < 10; ++i) {
    ns::Clock::advance(VVShareEditViewController::kProgressInterval);
    ASSERT_TRUE(ns::RunLoop::main().runUntilIdle());
  }
  // Ten ticks give 1 / 3.3, about 0.303.
  EXPECT_NEAR(screen->progressView()->progress(), 1.0 / 3.3, 0.01);
  for (int i = 0; i < 20; ++i) {
    ns::Clock::advance(VVShareEditViewController::kProgressInterval);
    ASSERT_TRUE(ns::RunLoop::main().runUntilIdle());
  }
  EXPECT_FALSE(screen->progressTimer());
  // At the rate of the first ten ticks, thirty would give 3 / 3.3, about 0.909. The 0.99 is thus a
  // closing value set when the time is up, and it stays short of full because the outcome is still
  // open.
  EXPECT_NEAR(screen->progressView()->progress(), 0.99, 1e-6);
  // The screen stays open for the outcome, which stops the timer of a later send.
  EXPECT_TRUE(screen->navigationController());
  screen->pressSend();
  ASSERT_TRUE(screen->progressTimer());
  ASSERT_FALSE(manager().requests.empty());
  auto failed = std::make_shared<VVSocialResponseEntity>();
  failed->setResponseCode(500);
  // back() is the request of the second send. Its failure arrives before any tick, so it is the
  // reply and not the elapsed time that stops the timer.
  manager().requests.back()(failed);
  EXPECT_FALSE(screen->progressTimer());
  EXPECT_EQ(toast(), "网络不给力");
}

TEST_F(ShareEditTest, APickedFriendIsAppendedAndCounted) {
  open("sina", "看看", false);
  screen->itemClicked("@小明");
  EXPECT_EQ(screen->textView()->text(), "看看 @小明 ");
  // The text is 看看, a blank, @, 小明 and a blank: 4 + 1 + 1 + 4 + 1 = 11 bytes, rounded up to 6,
  // which leaves 134.
  EXPECT_EQ(screen->countLabel()->text(), "134");
}

TEST_F(ShareEditTest, TheAccountPanelShowsTheStoredAccountOrAsksForIt) {
  auto account = std::make_shared<VVSocialAccountEntity>("sina");
  account->setUserName(std::string("小明"));
  parts.users->accounts["sina"] = account;
  open("sina", "x", false);
  EXPECT_EQ(screen->snsNameLabel()->text(), "小明");
  EXPECT_TRUE(parts.calls("requestSnsAccount").empty());
  // Without a name the account list is fetched, and the panel shows the refreshed name.
  account->setUserName(std::string());
  // The test and the fake share one account object, so clearing the name here changes the stored
  // account too. An empty name counts as no name and leads to a request.
  screen->addUserInfo();
  ASSERT_EQ(parts.calls("requestSnsAccount").size(), 1u);
  account->setUserName(std::string("小红"));
  // The response carries nothing; the new name is read from the stored account, which was changed
  // just before.
  parts.users->requests.back()(std::make_shared<VVSocialResponseEntity>());
  EXPECT_EQ(screen->snsNameLabel()->text(), "小红");
}

TEST_F(ShareEditTest, TheFactoryMakesTheScreenForKindThree) {
  VODViewControllerFactory::install();
  controllerService->setCurrentSnsPlatformName(std::string("sina"));
  const auto made = VODViewControllerFactory::sharedInstance().createSocialViewController(
      VVSocialViewControllerTypeShareEdit, std::string("sina"), controllerService);
  // The factory returns a general controller, so the cast proves which class was made. The service
  // must be the very same object, not a copy.
  const auto edit = std::dynamic_pointer_cast<VVShareEditViewController>(made);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->socialControllerService(), controllerService);
}

// Pixels of a screenshot's rectangle that stand out from the colour just right of it (the bar
// behind a button): a control that draws nothing, or white on a white bar, has none.
int inkAgainstTheBar(const cg::ImageRef& shot, const ui::Rect& frame) {
  // Rows are addressed by bytesPerRow and not by the width, since a row may be padded. Frame
  // coordinates are used as pixels directly, so the shot must have one pixel for each point.
  const std::size_t bytes = shot->bitsPerPixel() / 8;
  const auto pixel = [&](int x, int y) { return shot->bytes() + y * shot->bytesPerRow() + x * bytes; };
  // The reference lies 3 pixels right of the frame at half height, so that spot has to be inside
  // the shot and show the bare bar.
  const std::uint8_t* bar = pixel(static_cast<int>(frame.maxX()) + 3, static_cast<int>(frame.midY()));
  int ink = 0;
  for (int y = static_cast<int>(frame.minY()); y < static_cast<int>(frame.maxY()); ++y)
    for (int x = static_cast<int>(frame.minX()); x < static_cast<int>(frame.maxX()); ++x) {
      const std::uint8_t* p = pixel(x, y);
      // The differences of the first three bytes are added up: black on white gives 765 and
      // counts, while 40 in each channel gives 120 and does not, as the sum must be above 120.
      if (std::abs(p[0] - bar[0]) + std::abs(p[1] - bar[1]) + std::abs(p[2] - bar[2]) > 120) ++ink;
    }
  return ink;
}

// The screen in the real window under the display, with the application's pictures: Chinese
// text, the counter, the picture and every bar control drawn.
TEST_F(ShareEditTest, RendersInTheRealWindow) {
  ui::HostWindow* host = ui::HostWindow::open();
  if (!host) GTEST_SKIP() << "no display";
  // As the application runs it: its bundle, the SDK's screens styling the close button.
  ns::Bundle::setMainBundlePath(APP_BUNDLE_SOURCE_DIR);
  VODViewControllerFactory::install();
  open("sina", "今天天气很好，和朋友们一起去公园散步。 www.abc.com", true);
  // 19 Chinese characters and the blank count 19 (GB 18030 bytes 39, plus 1, halved); the
  // address counts 10 on sina.
  EXPECT_EQ(screen->countLabel()->text(), "111");
  // The picture's blue shows in the thumbnail's place once the window has drawn it; on a busy
  // machine the first frames may not have it yet.
  const auto frame = screen->shareImageButton()->convertRectToView(screen->shareImageButton()->bounds(), nullptr);
  std::vector<int> corner;
  const auto blue = [&] {
    EXPECT_TRUE(host->flush()) << "no frame reached the display";
    const auto shot = host->screenshot();
    if (!shot) return false;
    const std::size_t bytes = shot->bitsPerPixel() / 8;
    // Samples 2 points in from the left edge at half height, where the picture is still blue and
    // the disc has not begun.
    const std::uint8_t* p = shot->bytes() + static_cast<std::size_t>(frame.midY()) * shot->bytesPerRow() +
                            static_cast<std::size_t>(frame.origin.x + 2) * bytes;
    corner = {p[0], p[1], p[2]};
    // The field's colour is about 51, 102, 204, so blue leads red by some 153. A white or grey
    // background has equal channels and fails, which keeps the loop waiting.
    return corner[2] > corner[0] + 60;
  };
  ASSERT_TRUE(ns::RunLoop::main().runUntil(blue, std::chrono::seconds(10))) << "timed out";
  if (const char* dir = std::getenv("UI_SCREENSHOT_DIR"))
    EXPECT_TRUE(host->writeScreenshotPNG(std::string(dir) + "/share-edit.png"));
  // The sample stays empty if no screenshot was ever taken, so this check guards the indexing
  // below.
  ASSERT_EQ(corner.size(), 3u) << "no screenshot";
  EXPECT_GT(corner[2], corner[0] + 60) << corner[0] << "," << corner[1] << "," << corner[2];
  const auto shot = host->screenshot();
  ASSERT_TRUE(shot);
  const std::pair<const char*, ui::ViewPtr> controls[] = {
      {"close", screen->navigationItem().leftBarButtonItem()->customView()},
      {"send", screen->navigationItem().rightBarButtonItem()->customView()},
      {"@", screen->atButton()},
      {"account", screen->changeAccountButton()},
  };
  for (const auto& [name, control] : controls) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(control);
    // A glyph's strokes, not a stray pixel.
    EXPECT_GT(inkAgainstTheBar(shot, control->convertRectToView(control->bounds(), nullptr)), 20);
  }
  host->close();
}

}  // namespace
