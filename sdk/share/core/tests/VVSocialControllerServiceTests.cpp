#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "share/core/VVSocialConfigInternal.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialNavigationController.h"
#include "share/core/VVSocialSnsService.h"
#include "testkit/share/ShareCoreFakes.h"
#include "ui/NavigationController.h"
#include "ui/TabBarController.h"
#include "ui/Window.h"

namespace {

using share_test::FakeListScreen;
using share_test::ScopedShareParts;
using Names = std::vector<std::string>;

// A window with a navigation controller to present the SDK's screens on, and a UI delegate
// that records what it is told.
class ControllerServiceTest : public ::testing::Test {
protected:
  // Both lists grow in order of arrival and the fixture never empties them, so a test that loops
  // over cases has to clear them or look at the last entry.
  struct Delegate : VVSocialUIDelegate {
    void didFinishGetVVSocialDataInViewController(const VVSocialResponseEntityPtr& r) override { results.push_back(r); }
    void didCloseUIViewController(std::int32_t kind) override { closed.push_back(kind); }
    std::vector<VVSocialResponseEntityPtr> results;
    std::vector<std::int32_t> closed;
  };

  // Only service_ is given the delegate here; a service that a test creates for itself starts
  // without it.
  ControllerServiceTest() {
    root_->setTitle("root");
    window_->setRootViewController(navigation_);
    window_->makeKeyAndVisible();
    service_->setSocialUIDelegate(delegate_);
  }
  ~ControllerServiceTest() override { window_->setHidden(true); }

  // The clock moves before the loop runs, so work due within those seconds is already due when the
  // loop looks for it. In the other order it would wait for the next call.
  static void settle(double seconds = 1) {
    ns::Clock::advance(seconds);
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle());
  }
  // An account with a usid, stored under the platform's name, is what the tests use as the
  // authorised state; a second call for the same name replaces the first account.
  void signIn(const char* platform) {
    auto account = std::make_shared<VVSocialAccountEntity>(platform);
    account->setUsid("user-1");
    parts_.users->accounts[platform] = account;
  }
  // Presents what the service built for the platform's edit screen.
  void presentEdit(const char* platform) {
    // A failing ASSERT leaves just this helper, not the calling test, which then goes on without a
    // presented screen.
    const auto screen = service_->getSocialShareEditControllerInternal(platform, "3");
    ASSERT_TRUE(screen);
    root_->presentViewController(screen, false);
    settle();
  }

  ns::Clock::ManualScope clock_;
  ScopedShareParts parts_;
  std::shared_ptr<ui::Window> window_ = std::make_shared<ui::Window>(ui::Rect(0, 0, 320, 480));
  ui::ViewControllerPtr root_ = std::make_shared<ui::ViewController>();
  std::shared_ptr<ui::NavigationController> navigation_ = std::make_shared<ui::NavigationController>(root_);
  VVSocialControllerServicePtr service_ = VVSocialControllerService::create();
  std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
};

// A title joins the kind of screen and the platform. Asking for orbis with an account gives
// "3:orbis", the edit screen. Without the account it gives "7:orbis", the authorisation screen,
// and the 3 that was asked for is remembered as the next screen.
TEST_F(ControllerServiceTest, EditScreensExistForSharingPlatformsAndNeedAnAuthorisationFirst) {
  struct Case {
    const char* platform;
    bool signedIn;
    const char* built;  // the factory's screen, nullptr: none asked
    std::int32_t next;
  };
  const Case cases[] = {
      {"pal", false, nullptr, -1},      // not a registered platform
      {"twitter", false, nullptr, -1},  // type 21
      {"facebook", true, "3:facebook", -1}, {"orbis", true, "3:orbis", -1},
      {"orbis", false, "7:orbis", 3},       {"palspace", false, "7:palspace", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + (c.signedIn ? " signed in" : ""));
    parts_.users->accounts.clear();
    if (c.signedIn) signIn(c.platform);
    parts_.log->clear();
    // The rows share one service, so a 3 left by the orbis row without an account would let the
    // palspace row pass without having set anything.
    service_->setNextViewController(-1);
    const auto screen = service_->getSocialViewController(VVSocialViewControllerTypeShareEdit, c.platform);
    EXPECT_EQ(screen ? screen->title() : "-", c.built ? c.built : "-");
    EXPECT_EQ(service_->nextViewController(), c.next);
    // The type is that of the screen asked for: it is 3 even where nothing was built, and where an
    // authorisation screen stands in for the edit screen.
    EXPECT_EQ(service_->currentViewControllerType(), 3);
  }

  // The wrapped screen sits in the SDK's navigation controller on the screens' background.
  signIn("orbis");
  const auto wrapped =
      std::dynamic_pointer_cast<VVSocialNavigationController>(service_->getSocialShareEditController("orbis"));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->viewControllers().front()->title(), "3:orbis");
  EXPECT_EQ(wrapped->view()->backgroundColor(), VVSocialConfigInternal::shareInstance().defaultColor());
  EXPECT_EQ(service_->currentNavigationController(), wrapped);
  // The log was last emptied in the palspace row, so a single entry also shows that the row's
  // authorisation screen was not counted under 9.
  EXPECT_EQ(parts_.calls("count 9"), Names{"count 9 orbis"});
}

// The third case is the odd one: when the platform already has its account, leaving the
// authorisation screen is not reported as a cancelled operation, and the delegate hears of the
// closing alone.
TEST_F(ControllerServiceTest, CancellingTellsTheDelegateAndClosesTheScreen) {
  struct Case {
    const char* name;
    std::int32_t kind;
    bool signedIn;
    bool result;  // a 5052 result before the close notice
  };
  const Case cases[] = {
      {"share edit", 3, true, true},
      {"authorisation of a platform not authorised", 7, false, true},
      {"authorisation of an authorised platform", 7, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the account of the first row would still be there in the second, turning it
    // into the third case.
    parts_.users->accounts.clear();
    if (c.signedIn) signIn("renren");
    delegate_->results.clear();
    delegate_->closed.clear();
    const auto screen = c.kind == 3 ? service_->getSocialShareEditControllerInternal("renren", "3")
                                    : service_->getSocialOauthControllerInternal("renren", "3");
    ASSERT_TRUE(screen);
    root_->presentViewController(screen, false);
    settle();
    // The button is put on by hand, on the screen the service holds as current. Its custom view
    // has to be a control, because the tap is sent to it through an unchecked cast.
    service_->addCloseButton(service_->currentViewController());
    const auto close = service_->currentViewController()->navigationItem().leftBarButtonItem();
    ASSERT_TRUE(close);
    ASSERT_TRUE(close->customView());
    // The close button is the screen's way out.
    std::static_pointer_cast<ui::Control>(close->customView())
        ->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
    settle();
    EXPECT_EQ(navigation_->presentedViewController(), nullptr);
    // An ASSERT, because the checks below index the list and must not run when it is empty.
    ASSERT_EQ(delegate_->results.size(), c.result ? 1u : 0u);
    if (c.result) {
      EXPECT_EQ(delegate_->results[0]->responseCode(), 5052);
      EXPECT_EQ(delegate_->results[0]->message(), "user cancel the operation");
      EXPECT_EQ(delegate_->results[0]->viewControllerType(), c.kind);
      EXPECT_EQ(delegate_->results[0]->data(), ns::Value::dictionary({{"renren", ""}}));
    }
    EXPECT_EQ(delegate_->closed, std::vector<std::int32_t>{c.kind});
    // Closing must leave the service as it was before the screen was built; the next row starts
    // from that state.
    EXPECT_TRUE(service_->viewControllerTypeStack().empty());
    EXPECT_EQ(service_->currentViewController(), nullptr);
  }
}

TEST_F(ControllerServiceTest, ClosingAnEditScreenCancelsQueuedRequestsOnlyWhenSharingSynchronously) {
  signIn("douban");
  for (const bool synchronous : {false, true}) {
    SCOPED_TRACE(synchronous);
    // The switch belongs to the shared configuration, not to the service. The loop ends with it
    // on, and it is turned off again below, so that the authorisation screen is closed with the
    // switch off and still cancels.
    VVSocialConfigInternal::shareInstance().setShouldShareSynchronous(synchronous);
    parts_.log->clear();
    presentEdit("douban");
    service_->closeWithResponse(share_test::response(200));
    settle();
    EXPECT_EQ(parts_.calls("cancelAllJobs").size(), synchronous ? 1u : 0u);
    // The list is not cleared between the rounds, so the last entry is the one this round added.
    EXPECT_EQ(delegate_->results.back()->responseCode(), 200);
  }
  VVSocialConfigInternal::shareInstance().setShouldShareSynchronous(false);
  // Other screens cancel always.
  parts_.log->clear();
  root_->presentViewController(service_->getSocialOauthControllerInternal("douban", "3"), false);
  settle();
  service_->close();
  settle();
  EXPECT_EQ(parts_.calls("cancelAllJobs").size(), 1u);
}

TEST_F(ControllerServiceTest, TheMessageEditScreenKeepsItsServiceAsLongAsItLives) {
  // Watches without owning. The local pointer goes at the end of the block, so if the service is
  // alive after it, something tied to the screen must be holding it.
  std::weak_ptr<VVSocialControllerService> weak;
  ui::ViewControllerPtr screen;
  {
    auto service = VVSocialControllerService::create();
    weak = service;
    screen = service->getSocialShareEditControllerInternal("email", "3");
  }
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->title(), "3:email") << "answered unwrapped";
  EXPECT_FALSE(weak.expired());
  screen.reset();
  // The next service made lets go of services whose screens have gone.
  VVSocialControllerService::create();
  EXPECT_TRUE(weak.expired());
}

TEST_F(ControllerServiceTest, TheShareListShowsTheGivenNamesOrTheConfiguredOrder) {
  auto& sns = VVSocialSnsService::sharedInstance();
  for (const bool explicitNames : {false, true}) {
    SCOPED_TRACE(explicitNames);
    // An empty list stands for names not given; the screen is then expected to show the configured
    // order.
    const Names names = explicitNames ? Names{"renren", "douban"} : Names{};
    VVSocialSnsService::presentSnsController(root_, std::nullopt, "text", ns::Value(), names, delegate_);
    settle();
    // The list is presented from root_ but is found on navigation_, the container root_ sits in.
    const auto presented = std::dynamic_pointer_cast<ui::NavigationController>(navigation_->presentedViewController());
    ASSERT_TRUE(presented);
    const auto list = std::dynamic_pointer_cast<FakeListScreen>(presented->viewControllers().front());
    ASSERT_TRUE(list);
    const ns::Array expected =
        explicitNames ? ns::Array{"renren", "douban"} : VVSocialConfigInternal::shareInstance().snsPlatformNames();
    EXPECT_EQ(list->names, expected);
    EXPECT_EQ(sns.socialControllerService()->socialData()->shareText(), "text");
    // Takes the list down so that the second round finds its own screen and not the first one.
    navigation_->dismissViewControllerAnimated(false);
    settle();
  }
  EXPECT_EQ(parts_.calls("count 1"), (Names{"count 1", "count 1"}));
  // The default content is shared beyond this test, so its text must not stay behind.
  VVSocialData::defaultData()->setShareText(std::nullopt);
}

TEST_F(ControllerServiceTest, TheIconSheetSitsInTheOutermostBarContainer) {
  // Inside a tab bar controller: on the tab bar controller's view.
  auto tabs = std::make_shared<ui::TabBarController>();
  auto tabRoot = std::make_shared<ui::ViewController>();
  tabs->setViewControllers({std::make_shared<ui::NavigationController>(tabRoot)});
  window_->setRootViewController(tabs);
  settle();
  auto sheet = VVSocialSnsService::sharedInstance().showSnsIconSheetView(tabRoot, std::nullopt, "text", ns::Value(),
                                                                         Names{"orbis", "email"}, delegate_);
  ASSERT_TRUE(sheet);
  // tabRoot sits in a navigation controller that itself sits in the tab bar controller; the sheet
  // goes past the inner container to the outer one.
  EXPECT_EQ(sheet->view()->superview(), tabs->view());
  EXPECT_EQ(sheet->view()->tag(), 1013);
  EXPECT_EQ(parts_.screens->lastSheet->names, (Names{"orbis", "email"}));
  sheet->dismiss();
  // There is no settling in between: the closing notice, with kind 10, arrives within dismiss
  // itself.
  EXPECT_EQ(delegate_->closed, std::vector<std::int32_t>{10});

  // In a navigation controller whose bar shows: on its view; with the bar hidden: the
  // controller's own.
  window_->setRootViewController(navigation_);
  settle();
  for (const bool barHidden : {false, true}) {
    navigation_->setNavigationBarHidden(barHidden);
    sheet = VVSocialSnsService::sharedInstance().showSnsIconSheetView(root_, std::nullopt, "text", ns::Value(), {},
                                                                      delegate_);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->view()->superview(), barHidden ? root_->view() : navigation_->view());
    sheet->dismiss();
  }
  navigation_->setNavigationBarHidden(false);
  // No controller: nothing shown.
  EXPECT_FALSE(VVSocialSnsService::sharedInstance().showSnsIconSheetView(nullptr, std::nullopt, "t", ns::Value(), {},
                                                                         delegate_));
}

}  // namespace
