/*
 * Tests the share list from the controller service that builds it to the tap on a row. The
 * platform names go into the shared configuration, the service makes a navigation controller
 * around the list, and a window with a hand-moved clock brings the table to rest so that its cells
 * can be read and tapped. A tap either runs the platform's click handler or posts at once, as the
 * delegate decides. Platforms, configuration and windows are shared by the process, so the fixture
 * saves what it changes and puts it back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ns/Bundle.h"
#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "share/core/VODBarEntity.h"
#include "share/core/VODDataManager.h"
#include "share/core/VVSocialAccountEntity.h"
#include "share/core/VVSocialConfigInternal.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialSnsPlatform.h"
#include "share/core/VVSocialSnsPlatformInternal.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/ui/VODShareListController.h"
#include "share/ui/VODViewControllerFactory.h"
#include "testkit/TempDevice.h"
#include "testkit/share/ShareCoreFakes.h"
#include "ui/NavigationController.h"
#include "ui/Screen.h"
#include "ui/Window.h"

namespace {

std::shared_ptr<VVSocialSnsPlatform> platformOf(const std::string& name) {
  return VVSocialSnsPlatformManager::sharedInstance().registeredPlatform(name);
}

class Direct : public VVSocialUIDelegate {
public:
  // Answers from a plain flag, so one test can switch from the click handler to direct sharing
  // while the list stays open.
  bool isDirectShareInIconActionSheet() override { return direct; }
  void didFinishGetVVSocialDataInViewController(const VVSocialResponseEntityPtr& r) override { results.push_back(r); }
  bool direct = false;
  std::vector<VVSocialResponseEntityPtr> results;
};

class ShareListTest : public ::testing::Test {
protected:
  ShareListTest() {
    for (const char* name : {"orbis", "renren", "palspace", "email"}) {
      // The old flag is saved before it is overwritten; its position in hidden is the platform's
      // position in this list.
      hidden.push_back(platformOf(name)->platformInternal()->isHidden());
      platformOf(name)->platformInternal()->setIsHidden(false);
    }
    // The application's bundle, with the platforms' icons.
    ns::Bundle::setMainBundlePath(APP_BUNDLE_SOURCE_DIR);
    VODViewControllerFactory::install();
    service->setSocialUIDelegate(delegate);
  }
  ~ShareListTest() override {
    const char* names[] = {"orbis", "renren", "palspace", "email"};
    // hidden[i] belongs to names[i], so this list must keep the constructor's order. The loop ends
    // at hidden.size(), so it restores just what was saved.
    for (std::size_t i = 0; i < hidden.size(); ++i) platformOf(names[i])->platformInternal()->setIsHidden(hidden[i]);
    platformOf("renren")->setSnsClickHandler(savedClick);
    VVSocialConfigInternal::shareInstance().setSnsPlatformNames(savedNames);
    for (const auto& w : ui::Window::visibleWindows()) w->setHidden(true);
  }
  std::shared_ptr<VODShareListController> open(ns::Array names) {
    VVSocialConfigInternal::shareInstance().setSnsPlatformNames(std::move(names));
    const auto navigation =
        std::dynamic_pointer_cast<ui::NavigationController>(service->getSocialShareListController());
    // ASSERT macros return without a value and cannot be used in a function that returns one. The
    // failure is recorded here, and the null result stops the caller at its own ASSERT.
    EXPECT_TRUE(navigation);
    if (!navigation) return nullptr;
    window->setRootViewController(navigation);
    window->makeKeyAndVisible();
    // The clock stands still under ManualScope, so timed work falls due only when it is moved; the
    // run loop then works through what is waiting.
    ns::Clock::advance(1);
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle());
    return std::dynamic_pointer_cast<VODShareListController>(navigation->topViewController());
  }

  testkit::TempDevice device;
  share_test::ScopedShareParts parts;
  ns::Clock::ManualScope clock;
  std::vector<bool> hidden;
  // Member initialisers run before the constructor's body and before open(), so these hold the
  // values from before the test.
  const ns::Array savedNames = VVSocialConfigInternal::shareInstance().snsPlatformNames();
  const VVSocialSnsPlatform::SnsClickHandler savedClick = platformOf("renren")->snsClickHandler();
  std::shared_ptr<Direct> delegate = std::make_shared<Direct>();
  std::shared_ptr<VVSocialControllerService> service = VVSocialControllerService::create();
  std::shared_ptr<ui::Window> window = std::make_shared<ui::Window>(ui::Screen::mainScreen()->bounds());
};

TEST_F(ShareListTest, ListsTheShownRegisteredPlatformsInOrder) {
  platformOf("palspace")->platformInternal()->setIsHidden(true);
  const auto list =
      open(*ns::Value::array({"email", "nowhere", "palspace", "renren", ns::Value(7), "orbis"}).getArray());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->title(), "分享至");
  // Three of the six entries drop out: "nowhere" is not registered, "palspace" is hidden and 7 is
  // not a text. The rest keep the order given.
  EXPECT_EQ(list->allSnsArray(), (std::vector<std::string>{"email", "renren", "orbis"}));
  const auto table = list->tableView();
  EXPECT_EQ(table->numberOfSections(), 1);
  ASSERT_EQ(table->numberOfRowsInSection(0), 3);
  EXPECT_EQ(table->rectForRowAtIndexPath(ui::IndexPath{0, 1}).size.height, 43);
  // Section 0, row 1 is the second entry, renren, whose cell shows the display name and not the
  // key.
  const auto cell = table->cellForRowAtIndexPath(ui::IndexPath{0, 1});
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->reuseIdentifier(), "VVSocialListCell");
  EXPECT_EQ(cell->textLabel()->text(), "人人网");
  ASSERT_TRUE(cell->imageView()->image());
  EXPECT_EQ(cell->imageView()->image()->size(), (ui::Size{25, 25}));
}

TEST_F(ShareListTest, ARowStartsThePlatformsShareOrPostsDirectly) {
  std::vector<bool> presented;
  // The handler holds a reference to the local presented, so it must not outlive this test; the
  // fixture's destructor puts the saved one back.
  platformOf("renren")->setSnsClickHandler(
      [&](const ui::ViewControllerPtr& controller, const VVSocialControllerServicePtr& from, bool isPresent) {
        EXPECT_EQ(from, service);
        EXPECT_TRUE(std::dynamic_pointer_cast<VODShareListController>(controller));
        presented.push_back(isPresent);
      });
  const auto list = open(*ns::Value::array({"orbis", "renren"}).getArray());
  ASSERT_TRUE(list);
  list->tableView()->tapRowAtIndexPath(ui::IndexPath{0, 1});
  // Exactly one false: the handler ran once, and the list was not passed on as presented.
  EXPECT_EQ(presented, std::vector<bool>{false});
  EXPECT_FALSE(list->tableView()->indexPathForSelectedRow());
  EXPECT_TRUE(parts.calls("postSNSWithTypes").empty());

  // Asked for direct sharing: the bar's text goes to the (authorised) platform at once.
  auto account = std::make_shared<VVSocialAccountEntity>("renren");
  account->setUsid(std::string("r1"));
  account->setAccessToken(std::string("token"));
  parts.users->accounts["renren"] = account;
  delegate->direct = true;
  VODDataManager::currentDataManager()->barEntity()->setShareText(std::string("直接分享"));
  list->tableView()->tapRowAtIndexPath(ui::IndexPath{0, 1});
  // Still one entry, so the second tap went past the handler straight to the post.
  EXPECT_EQ(presented.size(), 1u);
  const auto posts = parts.calls("postSNSWithTypes");
  ASSERT_EQ(posts.size(), 1u);
  // Compares the start of the recorded call, which names the platform and the text; whatever
  // follows is left open.
  EXPECT_EQ(posts[0].rfind("postSNSWithTypes renren 直接分享", 0), 0u) << posts[0];
}

}  // namespace
