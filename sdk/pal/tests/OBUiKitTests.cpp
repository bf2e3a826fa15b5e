// The SDK's windows: the editor in a window of its own with the application's windows moved
// aside and back, the editor for the caller, and what is passed to the editor.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cg/ImageContext.h"
#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "pal/OBUiKit.h"
#include "pal/tests/UsageActions.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/OpenPlatformPeer.h"
#include "ui/Application.h"
#include "ui/Screen.h"
#include "ui/Window.h"

namespace {

// The image is taken before the context ends, because the current context is gone afterwards.
ui::ImagePtr picture(double w, double h) {
  cg::beginImageContext(cg::Size{w, h}, true, 1);
  auto image = ui::Image::imageWithCGImage(cg::imageFromCurrentImageContext(), 1);
  cg::endImageContext();
  return image;
}

class Closer : public setHeadImageDelegate {
public:
  int closed = 0;
  // Returns the new count as a bool, so it answers true from the first call on.
  bool didCancelled(std::int32_t) override { return ++closed; }
};

class OBUiKitTest : public ::testing::Test {
protected:
  OBUiKitTest() { platform_.pointSDKHere(); }
  ~OBUiKitTest() override {
    // The kit goes first, while the clock and the platform still exist. Then the windows are
    // hidden, since the application object is shared with the tests that follow.
    kit_.reset();
    for (auto& window : ui::Application::sharedApplication()->windows()) window->setHidden(true);
  }
  // Moving the clock only makes timers due; the run loop has to run for them to fire.
  void advance(double seconds) {
    ns::Clock::advance(seconds);
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
  }
  std::vector<std::string> actions(std::size_t n) { return paltest::usageActions(platform_, n); }

  testkit::TempDevice device_;
  testkit::OpenPlatformPeer platform_;
  ns::Clock::ManualScope clock_;
  std::shared_ptr<Closer> closer_ = std::make_shared<Closer>();
  std::shared_ptr<OBUiKit> kit_ = std::make_shared<OBUiKit>("100");
};

TEST_F(OBUiKitTest, TheEditorWindowMovesTheApplicationAsideAndBack) {
  const ui::Rect screen = ui::Screen::mainScreen()->bounds();
  const double w = screen.size.width;
  auto app = ui::Window::create();
  app->makeKeyAndVisible();
  // Placed two screen widths to the right, so it is out of sight before the editor opens.
  auto parked = std::make_shared<ui::Window>(ui::Rect(2 * w, 0, w, screen.size.height));
  parked->setHidden(false);

  ASSERT_TRUE(kit_->popSetHeadImageViewWnd(closer_, picture(640, 480), std::nullopt, std::nullopt));
  ASSERT_TRUE(kit_->window());
  EXPECT_TRUE(kit_->window()->isKeyWindow());
  EXPECT_FALSE(kit_->window()->isHidden());
  EXPECT_EQ(kit_->window()->frame(), screen);
  EXPECT_EQ(kit_->keywindow(), app);
  // Moved right by one screen width, from 0 to w, which takes it just off the screen.
  EXPECT_EQ(app->frame().origin.x, w);
  EXPECT_EQ(parked->frame().origin.x, 2 * w);  // already off the screen: left alone
  // The former key window is kept apart in keywindow(), so the list holds only the parked window
  // and the kit's own.
  EXPECT_EQ(kit_->windowsArray(), (std::vector<std::shared_ptr<ui::Window>>{parked, kit_->window()}));

  auto editor = std::dynamic_pointer_cast<SetHeadImageViewController>(kit_->window()->rootViewController());
  ASSERT_TRUE(editor);
  // No file name was given, so the default is used.
  EXPECT_EQ(editor->fileName(), "palPic");
  EXPECT_EQ(editor->appId(), "100");
  // The editor is up before it has its picture; a short timer hands the picture over and is then
  // dropped.
  EXPECT_FALSE(editor->image());
  advance(0.02);  // the picture follows on the timer
  EXPECT_TRUE(editor->image());
  EXPECT_FALSE(kit_->timer());

  // A second editor while one is up: refused, the first stays.
  auto first = kit_->window();
  EXPECT_FALSE(kit_->popSetHeadImageViewWnd(closer_, picture(10, 10), "x", "y"));
  EXPECT_EQ(kit_->window(), first);
  EXPECT_FALSE(kit_->popSetHeadImageViewWnd(closer_, nullptr, "x", "y"));

  // Closing undoes the opening: the window is hidden and loses its controller, the moved window
  // returns to 0 and becomes key again, and the parked one stays where it was.
  kit_->doClose();
  EXPECT_FALSE(kit_->window());
  EXPECT_TRUE(first->isHidden());
  EXPECT_FALSE(first->rootViewController());
  EXPECT_EQ(app->frame().origin.x, 0);
  EXPECT_EQ(parked->frame().origin.x, 2 * w);
  EXPECT_TRUE(app->isKeyWindow());
  EXPECT_TRUE(kit_->windowsArray().empty());
  // The second action tells how the editor was used: "10661" here, where no nickname was set, and
  // "10659" in the next test, where one was.
  EXPECT_EQ(actions(2), (std::vector<std::string>{"10653", "10661"}));
}

TEST_F(OBUiKitTest, ClosingReportsWhetherANicknameWasSet) {
  ASSERT_TRUE(kit_->popSetHeadImageViewWnd(closer_, picture(64, 64), "face", std::nullopt));
  advance(0.02);
  // With the kit's own window up the answer is true; an empty value is refused.
  EXPECT_TRUE(kit_->setViewControllerData(ns::Value::dictionary({{"nick", "小明"}})));
  EXPECT_FALSE(kit_->setViewControllerData(ns::Value()));
  kit_->doClose();
  EXPECT_EQ(actions(2), (std::vector<std::string>{"10653", "10659"}));

  // A kit that goes while its window is up gives the application its windows back.
  auto app = ui::Window::create();
  app->makeKeyAndVisible();
  ASSERT_TRUE(kit_->popSetHeadImageViewWnd(closer_, picture(64, 64), "face", "nick"));
  EXPECT_NE(app->frame().origin.x, 0);
  // Dropped without doClose, so the destructor has to put the windows back.
  kit_.reset();
  EXPECT_EQ(app->frame().origin.x, 0);
  EXPECT_TRUE(app->isKeyWindow());
}

TEST_F(OBUiKitTest, TheEditorForTheCaller) {
  // Without a picture there is no editor to return.
  EXPECT_FALSE(kit_->getHeadImageViewController(closer_, nullptr, std::nullopt, std::nullopt));
  auto controller = kit_->getHeadImageViewController(closer_, picture(640, 480), "face", "小明");
  auto editor = std::dynamic_pointer_cast<SetHeadImageViewController>(controller);
  ASSERT_TRUE(editor);
  EXPECT_EQ(kit_->headImageViewController(), controller);
  // The caller shows this editor, so the kit makes no window and moves none of the application's.
  EXPECT_FALSE(kit_->window());
  EXPECT_EQ(editor->fileName(), "face");
  EXPECT_EQ(editor->nick(), "小明");
  // The picture comes later here than in the kit's own window: not yet at 0.05 seconds, but there
  // by 0.11.
  advance(0.05);
  EXPECT_FALSE(editor->image());
  advance(0.06);
  EXPECT_TRUE(editor->image());

  // Data reaches it (the kit answers NO for an editor it does not show itself); the reply
  // reaches it with its answer.
  EXPECT_FALSE(kit_->setViewControllerData(ns::Value::dictionary({{"nick", "小红"}})));
  EXPECT_EQ(editor->nick(), "小红");
  auto reply = std::make_shared<APIResponse>();
  reply->retCode = 1;
  EXPECT_TRUE(kit_->setViewControllerResponse(reply));
  EXPECT_FALSE(kit_->setViewControllerResponse(nullptr));

  kit_->doClose();
  // The kit lets go of its reference, although the test still holds the editor.
  EXPECT_FALSE(kit_->headImageViewController());
}

// The controller returned to the caller is the one inside the kit's web container, so both must be
// the same object.
TEST_F(OBUiKitTest, WebPagesInTheContainer) {
  auto delegate = std::make_shared<OBWebViewKitDelegate>();
  auto controller = kit_->getWebViewController("http://pages.example/a.html", std::string("A"), delegate);
  ASSERT_TRUE(controller);
  auto first = kit_->webViewKit();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->webViewController(), controller);
  EXPECT_EQ(controller->requestURLStr, "http://pages.example/a.html");
  EXPECT_EQ(controller->webTitle, "A");
  EXPECT_FALSE(first->window());  // the caller presents it
  // A second one replaces the container.
  auto second = kit_->getWebViewController("http://pages.example/b.html", std::nullopt, delegate);
  // The test still holds the first container, so the second cannot reuse its address and the
  // comparison is a real one.
  EXPECT_NE(kit_->webViewKit(), first);
  EXPECT_EQ(kit_->webViewKit()->webViewController(), second);
  EXPECT_EQ(kit_->webViewKit()->requestUrl, "http://pages.example/b.html");
}

}  // namespace
