/*
 * Drives the friend picker in a navigation controller: showing friends from the cache or asking
 * for them, searching, picking and closing. The user manager holds the friends and the recent
 * picks for each platform, and the picker reads them when it is shown, so tests fill that cache
 * before pushing. A pick travels to the delegate as mention text, is added to the recent list and
 * pops the picker. The clock is manual, so delayed work runs only when settle() moves time on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ns/Bundle.h"
#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "share/core/VODBarEntity.h"
#include "share/core/VODDataManager.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialDataService.h"
#include "share/ui/VODViewControllerFactory.h"
#include "share/ui/VVShareEditViewController.h"
#include "share/ui/VVSocialFriendViewController.h"
#include "testkit/TempDevice.h"
#include "testkit/share/ShareCoreFakes.h"
#include "ui/HostWindow.h"
#include "ui/NavigationController.h"
#include "ui/Screen.h"
#include "ui/Window.h"

namespace {

VODFriendEntityPtr makeFriend(const std::string& usid, const std::string& name, std::optional<std::string> pinyin,
                              const std::string& link) {
  auto item = std::make_shared<VODFriendEntity>();
  item->setUsid(usid);
  item->setName(name);
  item->setLinkName(link);
  item->setPinyin(std::move(pinyin));
  return item;
}

// Stands in for the edit screen and collects the mention texts in the order they arrive.
class Picked : public VODGridViewItemClickedDelegate {
public:
  void itemClicked(const std::string& item) override { items.push_back(item); }
  std::vector<std::string> items;
};

std::vector<std::string> titles(const std::vector<VVSocialFriendSections::Section>& sections) {
  std::vector<std::string> out;
  for (const auto& section : sections) out.push_back(section.title);
  return out;
}

// The picker for sina, pushed on a navigation controller in a window, with the SDK's fakes.
class FriendPickerTest : public ::testing::Test {
protected:
  // The picker is set up but not pushed, so a test can still prepare the cache. The plain base
  // controller is the root, which gives the picker something to return to when it closes.
  FriendPickerTest() {
    parts.users->uid_ = "u1";
    controllerService->setCurrentSnsPlatformName(std::string("sina"));
    picker->setSocialControllerService(controllerService);
    picker->setVodDelegate(picked);
    base->setTitle("base");
    navigation = std::make_shared<ui::NavigationController>(base);
    window->setRootViewController(navigation);
    window->makeKeyAndVisible();
  }
  // Visible windows are listed process-wide, so they are hidden here to keep them out of the next
  // test.
  ~FriendPickerTest() override {
    for (const auto& w : ui::Window::visibleWindows()) w->setHidden(true);
  }
  void cacheFriends() {
    // Gives the sections A (Amy, anna), L (李四), Z (张三) and 符 (9号). Amy has no pinyin and is sorted
    // by her name. The expected section and row numbers in the tests come from this set.
    VODFriendDictionary friends;
    for (const auto& item :
         {makeFriend("1", "张三", std::string("zhangsan"), "zs"), makeFriend("2", "李四", std::string("lisi"), "ls"),
          makeFriend("3", "Amy", std::nullopt, "amy"), makeFriend("4", "9号", std::string("9hao"), "n9"),
          makeFriend("5", "anna", std::string("anna"), "anna")})
      friends[*item->usid()] = item;
    VODUserManager::shareInstance()->setFriendsDictionary(friends, "sina");
  }
  void push() {
    // The push is not animated, yet the run loop still needs a turn for the work that showing the
    // picker starts.
    navigation->pushViewController(picker, false);
    settle();
  }
  void settle() {
    // One second is added before the loop runs, so timers due within it fire. A failing assertion
    // here leaves only this helper, not the test that called it.
    ns::Clock::advance(1);
    ASSERT_TRUE(ns::RunLoop::main().runUntilIdle());
  }
  std::vector<std::string> recentUsids() {
    std::vector<std::string> out;
    // Reads the stored list and not the picker's view of it, so the order is oldest first. No
    // stored list counts as an empty one.
    const auto stored = VODUserManager::shareInstance()->atFriendsDictionaryWithSnsName("sina");
    if (!stored) return out;
    for (const auto& item : VVSocialFriendSections::friendsOf(*stored)) out.push_back(item->usid().value_or("?"));
    return out;
  }

  // The device and the fakes come first so that they exist before the service and the picker, and
  // are destroyed after them.
  testkit::TempDevice device;
  share_test::ScopedShareParts parts;
  ns::Clock::ManualScope clock;
  std::shared_ptr<VVSocialControllerService> controllerService = VVSocialControllerService::create();
  std::shared_ptr<VVSocialFriendViewController> picker = std::make_shared<VVSocialFriendViewController>();
  std::shared_ptr<Picked> picked = std::make_shared<Picked>();
  std::shared_ptr<ui::ViewController> base = std::make_shared<ui::ViewController>();
  std::shared_ptr<ui::NavigationController> navigation;
  std::shared_ptr<ui::Window> window = std::make_shared<ui::Window>(ui::Screen::mainScreen()->bounds());
};

TEST_F(FriendPickerTest, CachedFriendsShowInSectionsWithTheIndex) {
  cacheFriends();
  push();
  EXPECT_TRUE(parts.calls("requestGetFriends").empty()) << "the cache serves";
  EXPECT_EQ(titles(picker->sections()), (std::vector<std::string>{"A", "L", "Z", "符"}));
  const auto table = picker->tableView();
  EXPECT_EQ(table->numberOfSections(), 4);
  EXPECT_EQ(table->numberOfRowsInSection(0), 2);
  EXPECT_EQ(table->sectionIndexTitles(), (std::vector<std::string>{"A", "L", "Z", "符"}));
  // An index path is section, then row: section 2 is Z, whose only friend is 张三.
  const auto cell = table->cellForRowAtIndexPath(ui::IndexPath{2, 0});
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->textLabel()->text(), "张三");
  // The search bar sits above the table.
  EXPECT_EQ(picker->searchBar()->frame().size.height, VVSocialFriendViewController::kSearchBarHeight);
  EXPECT_GE(table->frame().origin.y, picker->searchBar()->frame().origin.y + 50);
}

TEST_F(FriendPickerTest, SearchFindsNamesInAnyCaseAndClearingReturnsToTheSections) {
  cacheFriends();
  push();
  picker->searchBar()->setText("A");
  // The handler is called directly with the new text, the way the search bar would report typing.
  picker->searchBarTextDidChange(*picker->searchBar(), "A");
  ASSERT_TRUE(picker->isSearch());
  const auto table = picker->tableView();
  EXPECT_EQ(table->numberOfSections(), 1);
  // The search looks at names and not at the pinyin: "zhangsan" and "9hao" contain an a too, but
  // 张三 and 9号 are not found.
  EXPECT_EQ(table->numberOfRowsInSection(0), 2) << "Amy and anna";
  EXPECT_TRUE(table->sectionIndexTitles().empty());
  picker->searchBarTextDidChange(*picker->searchBar(), "李");
  EXPECT_EQ(table->numberOfRowsInSection(0), 1);
  // An empty text ends the search and does not match everything, so the four sections are back.
  picker->searchBarTextDidChange(*picker->searchBar(), "");
  EXPECT_FALSE(picker->isSearch());
  EXPECT_EQ(table->numberOfSections(), 4);
}

TEST_F(FriendPickerTest, APickIsRecordedHandedOverAndClosesThePicker) {
  cacheFriends();
  push();
  ASSERT_EQ(navigation->topViewController(), picker);
  // 李四 is the first friend under "L".
  picker->tableView()->tapRowAtIndexPath(ui::IndexPath{1, 0});
  // The text is built from the link name "ls". The delegate and the stored list are already up to
  // date before the run loop turns; the pop is checked after settle().
  EXPECT_EQ(picked->items, std::vector<std::string>{"@ls"});
  EXPECT_EQ(recentUsids(), std::vector<std::string>{"2"});
  settle();
  EXPECT_EQ(navigation->topViewController(), base);

  // Again: the recent section leads; picking from it moves the friend to the newest place
  // without doubling it.
  picked->items.clear();
  // Stored oldest first, so 李四 is the older entry and shows in row 1 below 张三. These are new
  // objects with the same usids as the cached friends, so the move has to go by usid.
  VODUserManager::shareInstance()->setAtFriendsArray(
      VVSocialFriendSections::arrayOf(
          {makeFriend("2", "李四", std::string("lisi"), "ls"), makeFriend("1", "张三", std::string("zhangsan"), "zs")}),
      "sina");
  push();
  EXPECT_EQ(titles(picker->sections()).front(), "常");
  EXPECT_EQ(picker->tableView()->sectionIndexTitles().front(), "常");
  // Newest first: 张三, then 李四.
  picker->tableView()->tapRowAtIndexPath(ui::IndexPath{0, 1});
  EXPECT_EQ(picked->items, std::vector<std::string>{"@ls"});
  // The list was 2, 1 and is now 1, 2: the old entry was taken out before the friend was appended.
  EXPECT_EQ(recentUsids(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(FriendPickerTest, WithoutCachedFriendsTheServiceIsAskedUnderTheHud) {
  push();
  ASSERT_EQ(parts.calls("requestGetFriends"), std::vector<std::string>{"requestGetFriends sina"});
  const auto data = controllerService->socialDataService();
  // The picker has several base classes, and a base may lie at another address inside the object.
  // The cast makes both sides point to the same base.
  EXPECT_EQ(data->socialDataDelegate().get(), static_cast<VVSocialDataDelegate*>(picker.get()));
  EXPECT_FALSE(picker->hudView()->isHidden());
  EXPECT_EQ(picker->hudView()->labelText(), std::optional<std::string>("加载中"));
  EXPECT_TRUE(picker->sections().empty());
  // The reply is stored, then the data service tells its delegate.
  cacheFriends();
  data->socialDataDelegate()->didFinishGetVVSocialDataResponse(std::make_shared<VVSocialResponseEntity>());
  settle();
  EXPECT_EQ(picker->sections().size(), 4u);
  EXPECT_EQ(picker->tableView()->numberOfSections(), 4);
  // Either way of ending the progress view is accepted: hidden, or taken out of its superview.
  EXPECT_TRUE(picker->hudView()->isHidden() || !picker->hudView()->superview());
  // The back button closes the picker and takes the delegate back.
  picker->close();
  settle();
  EXPECT_EQ(navigation->topViewController(), base);
  // Without this, a reply that comes late would still go to a closed picker.
  EXPECT_FALSE(data->socialDataDelegate());
}

// The share edit screen's "@" pushes the picker made by the factory; the pick lands in the
// text between blanks.
TEST_F(FriendPickerTest, TheShareEditScreenTakesThePick) {
  cacheFriends();
  // The factory must be installed before the "@" is pressed, since the edit screen gets its picker
  // from there.
  VODViewControllerFactory::install();
  VODDataManager::currentDataManager()->barEntity()->setShareText(std::string("看看"));
  auto edit = std::make_shared<VVShareEditViewController>();
  edit->setSocialControllerService(controllerService);
  navigation->pushViewController(edit, false);
  settle();
  // Sends the button's own touch event, so the wiring between the button and the push is tested as
  // well.
  edit->atButton()->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
  settle();
  const auto shown = std::dynamic_pointer_cast<VVSocialFriendViewController>(navigation->topViewController());
  ASSERT_TRUE(shown);
  // The edit screen has made itself the delegate, which is how the mention text gets back to it
  // after the tap.
  EXPECT_EQ(shown->vodDelegate(), edit);
  shown->tableView()->tapRowAtIndexPath(ui::IndexPath{0, 0});  // Amy
  settle();
  EXPECT_EQ(edit->textView()->text(), "看看 @amy ");
  EXPECT_EQ(navigation->topViewController(), edit);
}

TEST_F(FriendPickerTest, RendersInTheRealWindow) {
  ui::HostWindow* host = ui::HostWindow::open();
  if (!host) GTEST_SKIP() << "no display";
  // The application's bundle: the bar's buttons and the avatars' placeholder.
  ns::Bundle::setMainBundlePath(APP_BUNDLE_SOURCE_DIR);
  cacheFriends();
  push();
  ASSERT_TRUE(host->flush()) << "no frame reached the display";
  const auto shot = host->screenshot();
  ASSERT_TRUE(shot);
  if (const char* dir = std::getenv("UI_SCREENSHOT_DIR"))
    EXPECT_TRUE(host->writeScreenshotPNG(std::string(dir) + "/friend-picker.png"));
  // The first row's text is drawn: dark pixels in its label.
  const auto cell = picker->tableView()->cellForRowAtIndexPath(ui::IndexPath{0, 0});
  ASSERT_TRUE(cell);
  const auto label = cell->textLabel();
  const ui::Rect frame = label->convertRectToView(label->bounds(), nullptr);
  // The label's frame is in points and the shot in pixels. With a shot 640 wide on a screen of 320
  // points the scale is 2, and a point at x 10 is read at pixel 20.
  const double scale = static_cast<double>(shot->width()) / ui::Screen::mainScreen()->bounds().size.width;
  const std::size_t bytes = shot->bitsPerPixel() / 8;
  int dark = 0;
  // Steps by points and not by pixels, so at a scale above 1 some pixels are passed over. The
  // small threshold of 5 allows for that.
  for (double y = frame.origin.y; y < frame.maxY(); y += 1) {
    for (double x = frame.origin.x; x < frame.maxX(); x += 1) {
      const std::uint8_t* p = shot->bytes() + static_cast<std::size_t>(y * scale) * shot->bytesPerRow() +
                              static_cast<std::size_t>(x * scale) * bytes;
      // All three channels must be low, so a strongly coloured pixel does not count as text.
      if (p[0] < 120 && p[1] < 120 && p[2] < 120) ++dark;
    }
  }
  EXPECT_GT(dark, 5) << "the friend's name";
  host->close();
}

}  // namespace
