// The web-page controller and the launch with the scripted engine: geometry per level, the
// script-message handlers and the bridge dispatch, what is loaded from where, the HUD around
// loads, escaping of page text, the tab set-up and the launch order through the services.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ShellScreenFixture.h"
#include "ShellTestSupport.h"
#include "ns/RunLoop.h"
#include "overlays/OVProgressHUD.h"
#include "shell/AppDelegate.h"
#include "shell/CWCInfo.h"
#include "shell/ConfigInfo.h"
#include "shell/CustomWkWebViewController.h"
#include "shell/JSBridge.h"
#include "shell/NSDataVQBase64.h"
#include "shell/PageScripts.h"
#include "shell/SocialServices.h"
#include "testkit/ConsoleLogCapture.h"
#include "ui/Alert.h"
#include "ui/NavigationController.h"
#include "ui/PhotoAlbum.h"
#include "ui/TabBarController.h"
#include "wk/ScriptedEngine.h"

namespace {

using namespace std::chrono_literals;

// Replaces one element's text of the bundled configuration.
std::string configWith(const std::string& from, const std::string& to) {
  // Swaps the first occurrence and leaves later ones alone. The match is byte for byte, so the
  // line breaks and indentation in `from` have to be those of Config.xml. If nothing matches, the
  // test is marked failed but still gets the unchanged XML.
  std::string xml = shell_test::readBundleFile("Config.xml");
  const auto at = xml.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) xml.replace(at, from.size(), to);
  return xml;
}

// One operation as the bridge received it. The instance is kept as a bare address because it is
// merely compared with another one and never dereferenced; the shared param stays readable after
// the dispatch has ended.
struct Call {
  std::string operation;
  std::shared_ptr<ExtendJSParam> param;
  const void* instance;
  bool onMainThread;
};

// Stands in for the configured bridge class and notes what is dispatched to it. The list is static
// because messages are served by different instances, which have to report to one place.
class RecordingBridge : public JSBridge {
public:
  static std::vector<Call>& calls() {
    static std::vector<Call> c;
    return c;
  }
  bool performOperation(const std::string& operation, const std::shared_ptr<ExtendJSParam>& param) override {
    // Plays the class that lacks an operation: false makes the dispatcher log it, and since
    // nothing is recorded, the number of calls stays as it was.
    if (operation == "missing:") return false;
    calls().push_back({operation, param, this, pthread_main_np()});
    return true;
  }
  // Answers from the current run loop. The unqualified call in performOperation finds this member
  // first, so a platform function of the same name is not used.
  static bool pthread_main_np() { return ns::RunLoop::current().isMain(); }
};

// Gives a test a 320 by 568 screen, the scripted engine and a recording bridge. A test first calls
// useConfig, then page, and then reads from engine() what the page asked of its web view.
class WebPageControllerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Has to come before the first page, because engine() dereferences the scripted engine of that
    // page's web view.
    wk::ScriptedEngine::install();
    // The list is static and would otherwise carry calls over from the test before.
    RecordingBridge::calls().clear();
    registerJSBridgeClass("Test", [] { return std::make_shared<RecordingBridge>(); });
    screen_.device().addResource("mobile/index.html", std::string("<html></html>"));
  }
  void TearDown() override {
    // The bridge registry, the page hooks and the engine factory are shared by the whole process.
    // A hook may also hold references to a test's local variables, as the one counting scriptsRun
    // does, so it must not outlive that test.
    registerJSBridgeClass("Test", nullptr);
    CustomWkWebViewController::pageHooks() = {};
    wk::WebEngine::setFactory({});
  }

  // Replaces the configuration on the delegate. Call it before page(), since bars, message
  // handlers and the kind of load are settled while the page is built.
  void useConfig(const std::string& xml) {
    screen_.delegate()->setConfigInfo(std::make_shared<ConfigInfo>(ns::Data::fromString(xml)));
  }

  // Builds a page as the root of a new navigation stack and loads its view, which also starts its
  // first load; tests look at loads() straight after this returns. Both address fields get the
  // same value, so a later change of urlStr can be told from the original.
  std::shared_ptr<CustomWkWebViewController> page(const std::string& url, std::int64_t level) {
    auto info = std::make_shared<CWCInfo>();
    info->setUrlStr(url);
    info->setOrignUrlStr(url);
    info->setTitle("标题");
    info->setLevel(level);
    auto controller = CustomWkWebViewController::create(info);
    // Another call replaces this stack, so a test that goes on using an earlier page relies on the
    // pointer it was given.
    nav_ = std::make_shared<ui::NavigationController>(controller);
    controller->loadViewIfNeeded();
    return controller;
  }

  static wk::ScriptedEngine& engine(CustomWkWebViewController& c) { return *wk::ScriptedEngine::of(*c.webView()); }

  // The frames expected in the tests are worked out from this size.
  shell_test::ShellScreen screen_{320, 568};
  std::shared_ptr<ui::NavigationController> nav_;
};

// The status bar takes 20 points, the navigation bar 44 and the tab bar 54. A root page with both
// bars therefore has its web view at 20 + 44 = 64 with a height of 568 - 64 - 54 = 450; with the
// navigation bar hidden it starts at 20 and is 494 high.
TEST_F(WebPageControllerTest, GeometryFollowsTheLevelAndTheNavigationSetting) {
  struct Case {
    std::int64_t level;
    const char* navHidden;
    double webTop, webHeight;
    bool navBar, tabBar;
    const char* tabHidden;
  };
  // Level 0 alone has a tab bar. Any other level in the table gives those 54 points to the web
  // view, for example 568 - 64 = 504 at level 1.
  const Case cases[] = {
      {0, "0", 64, 568 - 64 - 54, true, true, "0"}, {1, "0", 64, 568 - 64, true, false, "1"},
      {11111, "0", 64, 568 - 64, true, false, "1"}, {0, "1", 20, 568 - 20 - 54, false, true, "0"},
      {2, "1", 20, 568 - 20, false, false, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " nav hidden " << c.navHidden);
    // The closing nav tag is part of the searched text so that the navigation bar's hidden element
    // is hit and not another one of the same name. For "0" the value stays the same and just the
    // white space goes.
    useConfig(configWith("<hidden>0</hidden>\n    </nav>", std::string("<hidden>") + c.navHidden + "</hidden></nav>"));
    auto controller = page("my.html", c.level);
    EXPECT_EQ(controller->statusView()->frame(), ui::Rect(0, 0, 320, 20));
    EXPECT_EQ(controller->webView()->frame(), ui::Rect(0, c.webTop, 320, c.webHeight));
    // A bar that is not wanted is a null pointer, not a hidden view, so this has to stop the test
    // before the frame is read.
    ASSERT_EQ(controller->navView() != nullptr, c.navBar);
    if (c.navBar) {
      EXPECT_EQ(controller->navView()->frame(), ui::Rect(0, 20, 320, 44));
      // Pushed pages show their title; root and search pages do not.
      EXPECT_EQ(controller->navView()->titleLbl()->text() == "标题", c.level != 0);
    }
    ASSERT_EQ(controller->tabBarView() != nullptr, c.tabBar);
    if (c.tabBar) {
      EXPECT_EQ(controller->tabBarView()->frame(), ui::Rect(0, 514, 320, 54));
    }
    // The first two cases use the same XML and differ in level, yet read "0" and "1" here:
    // building a page writes this flag into the shared configuration.
    EXPECT_EQ(screen_.delegate()->configInfo()->tabInfo()->hidden(), c.tabHidden);
    EXPECT_TRUE(nav_->isNavigationBarHidden());
  }
}

TEST_F(WebPageControllerTest, RegistersEachConfiguredNameOnceAndRefreshesOnlyListPages) {
  testkit::ConsoleLogCapture log;
  // Adds a second share next to the one already configured. It has to be logged and dropped,
  // leaving a single handler of that name.
  useConfig(configWith("<method>keep</method>", "<method>keep</method><method>share</method>"));
  auto controller = page("index.html", 0);
  const auto names = engine(*controller).scriptMessageHandlerNames();
  // The total follows the bundled Config.xml, so a method added there changes it. The duplicate
  // put in above does not count.
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "share"), 1);
  EXPECT_NE(log.text().find("share is configured more than once"), std::string::npos) << log.text();
  EXPECT_EQ(engine(*controller).applicationNameForUserAgent(), "HybridPicture");
  EXPECT_NE(controller->refreshControl(), nullptr);
  // The page name decides this, not the level: these are level 0 like index.html and mykeep.html,
  // which do get a refresh control. The pair my.html and mykeep.html also shows that a shared
  // beginning is not enough.
  for (const char* other : {"my.html", "search.html", "make.html"})
    EXPECT_EQ(page(other, 0)->refreshControl(), nullptr);
  EXPECT_NE(page("mykeep.html", 0)->refreshControl(), nullptr);
  EXPECT_NE(page("list.html", 1)->refreshControl(), nullptr);
}

TEST_F(WebPageControllerTest, APostedMessageRunsOnAFreshBridgeAfterTheHandlerReturned) {
  testkit::ConsoleLogCapture log;
  useConfig(shell_test::readBundleFile("Config.xml"));
  auto controller = page("index.html", 0);
  auto& pageSide = engine(*controller);
  const ns::Value body = ns::Value::dictionary({{"title", "春天"}, {"id", 7}});
  // A true result says that a handler is registered under the name. The bridge operation itself is
  // still to come, on a later turn of the run loop.
  ASSERT_TRUE(pageSide.postMessage("share", body));
  ASSERT_TRUE(pageSide.postMessage("setIds", ns::Value("[1,2]")));
  EXPECT_TRUE(RecordingBridge::calls().empty()) << "the operation runs after the handler has returned";
  // Waiting turns the run loop, which is what lets both postponed operations run. They arrive in
  // the order they were posted.
  ASSERT_TRUE(waitFor([] { return RecordingBridge::calls().size() == 2; }));
  const auto& calls = RecordingBridge::calls();
  // The operation is the message name with a colon added, so share becomes "share:".
  EXPECT_EQ(calls[0].operation, "share:");
  EXPECT_EQ(calls[1].operation, "setIds:");
  // The param names the page that posted the message, so an operation can act on the right page
  // when several are open.
  EXPECT_EQ(calls[0].param->owner(), controller);
  EXPECT_EQ(calls[0].param->body(), body);
  EXPECT_EQ(calls[1].param->body(), ns::Value("[1,2]"));
  EXPECT_TRUE(calls[0].onMainThread);
  EXPECT_NE(calls[0].instance, calls[1].instance) << "a fresh instance per message";

  // An operation the class lacks, and a class that is not registered: logged, nothing else.
  registerJSBridgeClass("Test", [] { return std::make_shared<RecordingBridge>(); });
  // The name has to be configured for the message to get as far as the bridge; it is then the
  // bridge that turns it down.
  useConfig(configWith("<method>keep</method>", "<method>keep</method><method>missing</method>"));
  auto second = page("my.html", 0);
  ASSERT_TRUE(engine(*second).postMessage("missing", ns::Value()));
  EXPECT_TRUE(waitFor([&] { return log.text().find("has no operation missing:") != std::string::npos; }));
  registerJSBridgeClass("Test", nullptr);
  ASSERT_TRUE(engine(*second).postMessage("keep", ns::Value()));
  // Read without waiting, unlike the line before: the class is looked up while the message is
  // being handled, and just the operation is put off.
  EXPECT_NE(log.text().find("no bridge class Test for script message keep"), std::string::npos);
  // Gives a wrongly queued operation the time to show up. The two calls counted next are those
  // from the first half of the test.
  shell_test::settle();
  EXPECT_EQ(RecordingBridge::calls().size(), 2u);
}

TEST_F(WebPageControllerTest, AddressesLoadRemotelyAndPagesFromTheMobileFolder) {
  useConfig(shell_test::readBundleFile("Config.xml"));
  // A web address becomes a plain request and keeps its query string.
  auto remote = page("http://127.0.0.1:9/list?x=1", 1);
  ASSERT_EQ(engine(*remote).loads().size(), 1u);
  EXPECT_EQ(engine(*remote).loads()[0].kind, wk::EngineLoad::Kind::Request);
  EXPECT_EQ(engine(*remote).loads()[0].request.url()->absoluteString(), "http://127.0.0.1:9/list?x=1");

  auto local = page("list.html", 1);
  ASSERT_EQ(engine(*local).loads().size(), 1u);
  const wk::EngineLoad& load = engine(*local).loads()[0];
  EXPECT_EQ(load.kind, wk::EngineLoad::Kind::FileURL);
  const std::string folder = local->mobileRootPath();
  EXPECT_TRUE(folder.ends_with("/mobile")) << folder;
  EXPECT_EQ(load.url->absoluteString(), ns::URL::fileURLWithPath(folder + "/list.html").absoluteString());
  // Read access covers the whole folder rather than the single page, so a page can use the files
  // next to it.
  EXPECT_EQ(load.readAccessURL->absoluteString(), ns::URL::fileURLWithPath(folder, true).absoluteString());

  // The debug setting loads the debug page as text with the configured base address.
  screen_.device().addResource("mobile/ExampleApp.html", std::string("<p>debug</p>"));
  useConfig(configWith("<debug>0</debug>", "<debug>1</debug>"));
  // The page asked for is index.html, but with the debug setting on the text of ExampleApp.html is
  // loaded in its place.
  auto debug = page("index.html", 0);
  ASSERT_EQ(engine(*debug).loads().size(), 1u);
  EXPECT_EQ(engine(*debug).loads()[0].kind, wk::EngineLoad::Kind::HTMLString);
  EXPECT_EQ(engine(*debug).loads()[0].html, "<p>debug</p>");
  EXPECT_EQ(engine(*debug).loads()[0].url->absoluteString(), "http://127.0.0.1:8888/");
}

// A page descriptor comes from a page: whatever it names, only files inside the bundle's
// "mobile" folder are loaded (links followed), and only http addresses go to the web.
TEST_F(WebPageControllerTest, PagesOutsideTheMobileFolderAreRefused) {
  useConfig(shell_test::readBundleFile("Config.xml"));
  // Creates the sub folder, so that the paths below that go through "sub/" pass an existing
  // directory.
  screen_.device().addResource("mobile/sub/inner.html", std::string("<p>inner</p>"));
  // This page is built just to learn where the folder lies on disk.
  const std::string folder = page("index.html", 0)->mobileRootPath();
  // A path through this link reads as if it were inside the folder but resolves to a place outside
  // it, so comparing the text of the path would not be enough.
  std::filesystem::create_directory_symlink("/etc", folder + "/escape");
  testkit::ConsoleLogCapture log;
  // The climbing paths differ in where they leave the folder: "sub/../../Config.xml" goes down one
  // step and up two. The two entries with "http" in the middle show that an address counts as one
  // by its scheme, not by containing that word. The empty name is refused as well.
  for (const char* outside : {"../../../../../../../../etc/passwd", "../Config.xml", "sub/../../Config.xml",
                              "escape/passwd", "file:///etc/passwd#http", "javascript:alert('http')", ""}) {
    SCOPED_TRACE(outside);
    auto refused = page(outside, 1);
    EXPECT_TRUE(engine(*refused).loads().empty());
    EXPECT_TRUE(OVProgressHUD::allHUDsForView(refused->webView()).empty()) << "no load, no HUD";
  }
  EXPECT_NE(log.text().find("refused to load ../../../../../../../../etc/passwd: outside the bundle's pages"),
            std::string::npos)
      << log.text();
  // "sub/../list.html" ends up at list.html in the folder, so two dots alone are no reason to
  // refuse a path; what counts is where it leads.
  for (const char* inside : {"sub/inner.html", "sub/../list.html"}) {
    auto loaded = page(inside, 1);
    ASSERT_EQ(engine(*loaded).loads().size(), 1u) << inside;
    EXPECT_EQ(engine(*loaded).loads()[0].kind, wk::EngineLoad::Kind::FileURL);
  }
}

TEST_F(WebPageControllerTest, TheLoadHudIsShownAndHiddenAroundLoads) {
  useConfig(shell_test::readBundleFile("Config.xml"));
  // HUDs are looked up on the web view, the view they are attached to, and not on the page's own
  // view.
  auto huds = [](CustomWkWebViewController& c) { return OVProgressHUD::allHUDsForView(c.webView()).size(); };
  for (const char* quiet : {"make.html", "made.html"}) EXPECT_EQ(huds(*page(quiet, 1)), 0u) << quiet;

  // Without page scripts a finished load hides its HUD; a failed one always does.
  auto finished = page("my.html", 0);
  EXPECT_EQ(huds(*finished), 1u);
  // No hook is installed yet, so the page takes its HUD down itself; the wait allows for a hide
  // that completes later.
  ASSERT_TRUE(engine(*finished).finishNavigation());
  EXPECT_TRUE(waitFor([&] { return huds(*finished) == 0; }));

  int scriptsRun = 0;
  // With this hook set, a finished load runs it once and leaves the HUD up, so whoever installs it
  // also takes over the hiding.
  CustomWkWebViewController::pageHooks().runTaskWithUrl = [&](CustomWkWebViewController&) { ++scriptsRun; };
  auto scripted = page("my.html", 0);
  ASSERT_TRUE(engine(*scripted).finishNavigation());
  shell_test::settle();
  EXPECT_EQ(scriptsRun, 1);
  EXPECT_EQ(huds(*scripted), 1u) << "the page scripts hide it";
  EXPECT_EQ(engine(*scripted).evaluatedScripts().back(), "document.body.style.webkitTouchCallout='none';");

  // The hook from above is still installed, which makes this the stronger case: a failed load does
  // not leave its HUD to the page scripts.
  auto failed = page("http://127.0.0.1:9/", 1);
  ASSERT_EQ(huds(*failed), 1u);
  ASSERT_TRUE(engine(*failed).failNavigation(ns::Error("NSURLErrorDomain", -1004)));
  EXPECT_TRUE(waitFor([&] { return huds(*failed) == 0; }));

  // Two messages then one hide leave one HUD.
  failed->setMsg("a");
  failed->setMsg("b");
  // The two messages stacked two HUDs and this takes one away, 0 + 2 - 1 = 1, so a setMsg needs a
  // hideHud of its own.
  failed->hideHud();
  shell_test::settle();
  EXPECT_EQ(huds(*failed), 1u);
}

// Page text ends up inside single quotes in a script. The literals below are escaped once more for
// C++: '\\n' here is a backslash and an n in the script, standing for one line feed.
TEST_F(WebPageControllerTest, PageTextIsEscapedBeforeItIsEvaluated) {
  // Angle brackets are written as hex escapes so that a closing script tag cannot appear in the
  // text, and U+2028 and U+2029 are escaped because JavaScript treats them as line ends. The NUL
  // case gives its length, 9, since a plain C string would stop after "nul". The lone C3 byte is
  // not valid UTF-8 and becomes U+FFFD, while the space after it is kept.
  const struct {
    std::string text, literal;
  } cases[] = {
      {"plain 文字", "'plain 文字'"},
      {"it's \"quoted\"", "'it\\'s \\\"quoted\\\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"a\nb\rc\u2028d\u2029e", "'a\\nb\\rc\\u2028d\\u2029e'"},
      {"</script><script>x()", "'\\x3C/script\\x3E\\x3Cscript\\x3Ex()'"},
      {std::string("nul\0bell\x07", 9), "'nul\\x00bell\\x07'"},
      {"bad \xC3 byte", "'bad \\uFFFD byte'"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSStringLiteral(c.text), c.literal) << c.text;

  // The search field's text on the result page, with ids that are not an array literal.
  useConfig(shell_test::readBundleFile("Config.xml"));
  // The ids go into the script without quotes, so they are used just when they form an array
  // literal; this value does not, and null is written instead.
  screen_.delegate()->setIds("1);alert(2");
  auto results = page("search_list.html", 11111);
  results->navView()->searchTF()->setText("');alert('x");
  ui::Button button;
  results->rightItemClick(button);
  EXPECT_EQ(engine(*results).evaluatedScripts().back(), "init('\\');alert(\\'x', null);");
  // A proper array literal is passed on as it stands.
  screen_.delegate()->setIds("[4,9,12]");
  results->rightItemClick(button);
  EXPECT_EQ(engine(*results).evaluatedScripts().back(), "init('\\');alert(\\'x', [4,9,12]);");
}

TEST_F(WebPageControllerTest, PageDescriptorsTakeTheirBodyOnlyFromADictionary) {
  CWCInfo info;
  // Taking a body also fills the title and both address fields from its entries.
  info.setBody(ns::Value::dictionary({{"title", "旅行"}, {"urlStr", "list.html"}, {"id", 3}}));
  EXPECT_EQ(info.title(), "旅行");
  EXPECT_EQ(info.urlStr(), "list.html");
  EXPECT_EQ(info.orignUrlStr(), "list.html");
  EXPECT_EQ(info.body()["id"], ns::Value(3));
  // Anything but a dictionary is ignored as a whole, so the earlier title and body remain.
  info.setBody(ns::Value("not a dictionary"));
  EXPECT_EQ(info.title(), "旅行");
  EXPECT_EQ(info.body()["id"], ns::Value(3));
  // A new dictionary replaces the old values instead of merging with them: with no title in it,
  // the title becomes empty rather than staying as it was.
  info.setBody(ns::Value::dictionary({{"urlStr", "made.html"}}));
  EXPECT_EQ(info.title(), std::nullopt);
  EXPECT_EQ(info.urlStr(), "made.html");
}

TEST_F(WebPageControllerTest, TabsAreOneNavigationStackPerItemAndTheBarSwitchesThem) {
  useConfig(shell_test::readBundleFile("Config.xml"));
  screen_.delegate()->setupTabBarControllers();
  const auto tabs = screen_.delegate()->tabBarController();
  ASSERT_EQ(tabs->viewControllers().size(), 4u);
  const char* urls[] = {"index.html", "search.html", "mykeep.html", "my.html"};
  // Tabs keep the order of the configuration, and a root page's tabIndex is its position there,
  // which the bar's buttons use as their tag.
  for (std::size_t i = 0; i < 4; ++i) {
    auto nav = std::dynamic_pointer_cast<ui::NavigationController>(tabs->viewControllers()[i]);
    ASSERT_NE(nav, nullptr);
    auto root = std::dynamic_pointer_cast<CustomWkWebViewController>(nav->viewControllers().at(0));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->tabIndex(), static_cast<std::int64_t>(i));
    EXPECT_EQ(root->level(), 0);
    EXPECT_EQ(root->cwcInfo()->urlStr(), urls[i]);
    EXPECT_EQ(root->cwcInfo()->orignUrlStr(), urls[i]);
  }
  tabs->loadViewIfNeeded();
  auto first = std::static_pointer_cast<CustomWkWebViewController>(
      std::static_pointer_cast<ui::NavigationController>(tabs->viewControllers()[0])->viewControllers()[0]);
  first->loadViewIfNeeded();
  // The tab controller's built-in bar stays out of sight because root pages draw a bar of their
  // own.
  EXPECT_TRUE(tabs->tabBar()->isHidden());
  ui::Button second;
  // The tag carries the index of the wanted tab, so 1 selects the second.
  second.setTag(1);
  first->tabBarItemClick(second);
  EXPECT_EQ(tabs->selectedIndex(), 1u);
  // The selected tab again: back to its first page and to the top, not reloaded.
  tabs->setSelectedIndex(0);
  // Moves the page away from its original address, so that the reset to orignUrlStr can be seen
  // below.
  first->cwcInfo()->setUrlStr("list.html");
  const auto& scroll = first->webView()->scrollView();
  // The content is made taller than the view so that an offset of 400 is a valid position to
  // scroll back from.
  scroll->setContentSize(ui::Size{320, 3000});
  scroll->setContentOffset(ui::Point{0, 400});
  ui::Button same;
  same.setTag(0);
  first->tabBarItemClick(same);
  EXPECT_EQ(tabs->selectedIndex(), 0u);
  EXPECT_EQ(first->cwcInfo()->urlStr(), "index.html");
  // Still the one load from when the view was loaded: tapping the current tab resets the address
  // and scrolls, without loading again.
  EXPECT_EQ(engine(*first).loads().size(), 1u);
  EXPECT_TRUE(waitFor([&] { return scroll->contentOffset().y == 0; }));
  ASSERT_FALSE(engine(*first).scrolls().empty());
  EXPECT_TRUE(engine(*first).scrolls().back().second) << "animated";

  std::string noTabs = shell_test::readBundleFile("Config.xml");
  // Cuts from the first opening tag to the end of the last closing one. The 10 is the length of
  // "</tabItme>", and the tag is spelled as in the configuration. Both positions are worked out
  // before erase changes the string.
  noTabs.erase(noTabs.find("<tabItme>"), noTabs.rfind("</tabItme>") + 10 - noTabs.find("<tabItme>"));
  useConfig(noTabs);
  screen_.delegate()->setupTabBarControllers();
  EXPECT_TRUE(screen_.delegate()->tabBarController()->viewControllers().empty());
}

TEST_F(WebPageControllerTest, SearchAndBackButtonsPushAndPop) {
  useConfig(shell_test::readBundleFile("Config.xml"));
  auto root = page("index.html", 0);
  ui::Button button;
  // The search page is pushed onto the root's stack with its own level, which is what makes it a
  // search page.
  root->searchItemClick(button);
  shell_test::settle();
  ASSERT_EQ(nav_->viewControllers().size(), 2u);
  auto search = std::static_pointer_cast<CustomWkWebViewController>(nav_->viewControllers()[1]);
  EXPECT_EQ(search->cwcInfo()->urlStr(), "search.html");
  EXPECT_EQ(search->cwcInfo()->title(), "搜索");
  EXPECT_EQ(search->level(), CustomWkWebViewController::kSearchLevel);
  // The page was pushed without a window, so its view is loaded by hand before the search field is
  // used.
  search->loadViewIfNeeded();
  search->navView()->searchTF()->setText("猫");
  // On the search page this button pushes a result page and hands the typed word over twice, as
  // its title and as the title entry of its body.
  search->rightItemClick(button);
  shell_test::settle();
  ASSERT_EQ(nav_->viewControllers().size(), 3u);
  auto results = std::static_pointer_cast<CustomWkWebViewController>(nav_->viewControllers()[2]);
  EXPECT_EQ(results->cwcInfo()->urlStr(), "search_list.html");
  EXPECT_EQ(results->cwcInfo()->title(), "猫");
  EXPECT_EQ(results->cwcInfo()->body()["title"], ns::Value("猫"));
  // Its search button starts the results again with the collected ids written as the page's
  // load script writes them: null while there are none.
  results->loadViewIfNeeded();
  results->navView()->searchTF()->setText("狗");
  // On a result page the same button pushes nothing; it evaluates init in the page that is already
  // there.
  results->rightItemClick(button);
  EXPECT_EQ(engine(*results).evaluatedScripts().back(), "init('狗', null);");
  screen_.delegate()->setIds("[3,8]");
  results->rightItemClick(button);
  EXPECT_EQ(engine(*results).evaluatedScripts().back(), "init('狗', [3,8]);");
  screen_.delegate()->setIds(std::nullopt);
  results->leftItemClick(button);
  shell_test::settle();
  EXPECT_EQ(nav_->viewControllers().size(), 2u);
  // A page left is freed with its web view, however often the same road is walked.
  std::weak_ptr<CustomWkWebViewController> leftPage = results;
  std::weak_ptr<wk::WebView> leftWebView = results->webView();
  // The test's own pointer has to go first, or the page could never be freed. The weak pointers
  // then show whether page and web view keep each other alive.
  results.reset();
  // Pending work may hold the page for a while, so the main loop runs until both are gone, for 30
  // seconds at most.
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return leftPage.expired() && leftWebView.expired(); }, 30s));

  // Sharing the application with neither messaging application installed.
  auto window = ui::Window::create();
  window->setRootViewController(nav_);
  window->makeKeyAndVisible();
  shell_test::settle();
  // On a root page the right button shares the application. With no messaging application to share
  // to, an alert asks for one instead.
  root->rightItemClick(button);
  auto alert = std::dynamic_pointer_cast<ui::AlertController>(nav_->presentedViewController());
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->title(), "请安装Pal或Kite");
  window->setHidden(true);
}

// The search page opened from the bar: its field takes the typing at once, and Return in it
// searches as the search button does. The word joins the history as the search is made, in
// the page whose bar was used (the result page may be left before it has loaded).
TEST_F(WebPageControllerTest, TheSearchFieldTakesTheTypingAndReturnSearches) {
  useConfig(shell_test::readBundleFile("Config.xml"));
  auto root = page("index.html", 0);
  // Focus and visibility depend on the pages really being shown, so this test puts the stack in a
  // visible window.
  auto window = ui::Window::create();
  window->setRootViewController(nav_);
  window->makeKeyAndVisible();
  ui::Button button;
  root->searchItemClick(button);
  // The count alone is not enough: the stack grows at the push, while focus is checked once the
  // new page is visible.
  ASSERT_TRUE(
      waitFor([&] { return nav_->viewControllers().size() == 2 && nav_->topViewController()->isViewVisible(); }));
  auto search = std::static_pointer_cast<CustomWkWebViewController>(nav_->viewControllers()[1]);
  const auto& field = search->navView()->searchTF();
  EXPECT_TRUE(field->isFirstResponder());
  field->insertText("猫");
  // A line break typed into the field acts as the Return key and starts the search.
  field->insertText("\n");
  ASSERT_TRUE(
      waitFor([&] { return nav_->viewControllers().size() == 3 && nav_->topViewController()->isViewVisible(); }));
  auto results = std::static_pointer_cast<CustomWkWebViewController>(nav_->viewControllers()[2]);
  EXPECT_EQ(results->cwcInfo()->urlStr(), "search_list.html");
  EXPECT_EQ(results->cwcInfo()->title(), "猫");
  // The word goes into the history through the search page, not through the result page that was
  // just pushed.
  EXPECT_EQ(engine(*search).evaluatedScripts().back(), "rememberSearch('猫')");
  EXPECT_FALSE(field->isEditing());
  // The result page's field takes the typing only when clicked; Return there searches in place.
  const auto& again = results->navView()->searchTF();
  EXPECT_FALSE(again->isFirstResponder());
  ASSERT_TRUE(again->becomeFirstResponder());
  again->insertText("狗");
  again->insertText("\n");
  const auto& scripts = engine(*results).evaluatedScripts();
  // Guards the index below, which would wrap around with fewer than two scripts.
  ASSERT_GE(scripts.size(), 2u);
  // The word is remembered first and init runs after it, both in the result page, since its own
  // field was used this time.
  EXPECT_EQ(scripts[scripts.size() - 2], "rememberSearch('狗')");
  EXPECT_EQ(scripts.back(), "init('狗', null);");
  EXPECT_EQ(nav_->viewControllers().size(), 3u);
  EXPECT_FALSE(again->isFirstResponder());

  // Back on the search page, its field has the typing again.
  results->leftItemClick(button);
  ASSERT_TRUE(waitFor([&] { return nav_->viewControllers().size() == 2 && search->isViewVisible(); }));
  EXPECT_TRUE(field->isFirstResponder());
  window->setHidden(true);
}

// The launch's calls into the SDKs, in order.
class RecordingSocial : public SocialServices {
public:
  // Writes to the caller's list instead of one of its own, so that these calls and the analytics
  // hooks fall into a single sequence. The list has to stay alive for as long as calls can arrive.
  explicit RecordingSocial(std::vector<std::string>& order) : order_(order) {}
  void setAppKey(const std::string& key) override { order_.push_back("share key " + key); }
  void setKTAppId(const std::string& id, const std::string& secret, const std::string& url) override {
    order_.push_back("kite " + id + " " + secret + " " + url);
  }
  void setPalWithAppId(const std::string& id, const std::string& key, const std::string& url) override {
    order_.push_back("pal " + id + " " + key + " " + url);
  }
  // A missing list and an empty one are recorded alike, as the bare word "hidden".
  void hiddenNotInstallPlatforms(const std::optional<std::vector<std::string>>& names) override {
    std::string all = "hidden";
    for (const auto& n : names.value_or(std::vector<std::string>{})) all += " " + n;
    order_.push_back(all);
  }
  bool handleOpenURL(const ns::URL& url) override {
    order_.push_back("open " + url.absoluteString());
    // The launch test expects this answer to come back from the delegate's openURL.
    return false;
  }

private:
  std::vector<std::string>& order_;
};

TEST_F(WebPageControllerTest, APickedPhotoReachesThePageAsAJpegDataAddress) {
  useConfig(shell_test::readBundleFile("Config.xml"));
  ASSERT_TRUE(ui::PhotoAlbum::writeImageData(ns::Data::fromString(shell_test::readBundleFile("logo@2x.png"))));
  // The local variable has the same name as the fixture's method and hides it from here on, so the
  // call needs this->.
  auto page = this->page("contribute.html", 1);
  auto picker = std::make_shared<ui::ImagePickerController>();
  // The page itself is the picker's delegate, so picking a photo reports straight to it.
  picker->setPickerDelegate(std::static_pointer_cast<ui::ImagePickerControllerDelegate>(page));
  picker->loadViewIfNeeded();
  ASSERT_TRUE(picker->pickPhotoAtIndex(0));
  ASSERT_NE(page->image(), nullptr);
  const std::string script = engine(*page).evaluatedScripts().back();
  const std::string head = "setImg('data:image/png;base64,";
  // Searching backwards from position 0 can match just at the start, which makes this a test for
  // the prefix.
  ASSERT_EQ(script.rfind(head, 0), 0u) << script.substr(0, 60);
  // What lies between the head and the closing quote and bracket is the Base64 text; the final 2
  // stands for those two characters.
  const ns::Data jpeg = vq::dataWithBase64EncodedString(script.substr(head.size(), script.size() - head.size() - 2));
  ASSERT_GT(jpeg.size(), 2u);
  // A JPEG stream begins with the bytes FF D8, so this proves that the PNG from the album was
  // encoded anew.
  EXPECT_EQ(static_cast<unsigned char>(jpeg.view()[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg.view()[1]), 0xD8);
  EXPECT_EQ(script.substr(script.size() - 2), "')");
}

TEST_F(WebPageControllerTest, ASizeChangeLaysTheBarsOutAgain) {
  useConfig(shell_test::readBundleFile("Config.xml"));
  auto root = page("index.html", 0);
  ui::TransitionCoordinator coordinator(0);
  // Width and height change places. The bars keep their heights and take the new width, the web
  // view shrinks to 320 - 64 - 54 = 202, and the tab bar moves to 320 - 54 = 266.
  root->viewWillTransitionToSize(ui::Size{568, 320}, coordinator);
  EXPECT_EQ(root->statusView()->frame(), ui::Rect(0, 0, 568, 20));
  EXPECT_EQ(root->navView()->frame(), ui::Rect(0, 20, 568, 44));
  EXPECT_EQ(root->webView()->frame(), ui::Rect(0, 64, 568, 320 - 64 - 54));
  EXPECT_EQ(root->tabBarView()->frame(), ui::Rect(0, 266, 568, 54));
}

// Adds the clean-up for the two process-wide services a launch talks to. The analytics hooks
// capture a test's local list, so they are cleared before another test can trigger them.
class LaunchTest : public WebPageControllerTest {
protected:
  void TearDown() override {
    AppDelegate::analytics() = {};
    SocialServices::setShared(nullptr);
    WebPageControllerTest::TearDown();
  }
};

TEST_F(LaunchTest, RunsTheSetUpInOrderAndShowsTheTabs) {
  // The launch reads its configuration from the bundle, so the file is placed there instead of
  // being set through useConfig.
  screen_.device().addResource("Config.xml", shell_test::readBundleFile("Config.xml"));
  std::vector<std::string> order;
  SocialServices::setShared(std::make_shared<RecordingSocial>(order));
  AppDelegate::analytics().startWithAppkey = [&](const std::string& key, int policy, const std::string& channel) {
    order.push_back("analytics " + key + " " + std::to_string(policy) + " " + channel);
  };
  AppDelegate::analytics().setCrashReportEnabled = [&](bool on) {
    order.push_back(std::string("crash ") + (on ? "on" : "off"));
  };
  // The messaging handlers link the content server's site, not the configuration's base
  // address (the local server's).
  const std::string site = page_scripts::siteAddress();
  page_scripts::setSiteAddress("http://content.test:8710");
  // A delegate of its own, so that the launch starts from an untouched state; the fixture's
  // delegate is put back at the end.
  auto delegate = std::make_shared<AppDelegate>(0);
  ui::Application::sharedApplication()->setDelegate(delegate);
  const bool launched = delegate->didFinishLaunching(*ui::Application::sharedApplication(), ns::Value());
  // Restored before the assertion, since a failed ASSERT leaves the test at once and later tests
  // would see the changed address.
  page_scripts::setSiteAddress(site);
  ASSERT_TRUE(launched);
  // Compares the whole sequence, so an extra, missing or swapped call fails. Both handlers carry
  // the site set above, and the list of hidden platforms comes after them.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "share key 4c2e91b7a05d3f68e1b9c4a2",
                       "analytics 4c2e91b7a05d3f68e1b9c4a2 1 apple",
                       "crash on",
                       "kite kt3d7a0c94b2e1f658 9b41e7c2d05a83f6b1e4c79d2a60f5e8 http://content.test:8710",
                       "pal 1107428619 Tq7LmZ2vRw9XkP4s http://content.test:8710",
                       "hidden pal palspace ktsession kttimeline",
                   }));
  EXPECT_EQ(delegate->vvKey(), "4c2e91b7a05d3f68e1b9c4a2");
  EXPECT_EQ(delegate->ids(), std::nullopt);
  EXPECT_EQ(delegate->webchat(), std::nullopt);
  EXPECT_EQ(delegate->list_click_idx(), 0);
  EXPECT_EQ(delegate->list_click_idx2(), 0);
  ASSERT_NE(delegate->window(), nullptr);
  EXPECT_TRUE(delegate->window()->isKeyWindow());
  EXPECT_EQ(delegate->window()->rootViewController(), delegate->tabBarController());
  EXPECT_EQ(delegate->tabBarController()->viewControllers().size(), 4u);

  // A URL no share waits for is answered with the share SDK's no.
  EXPECT_EQ(delegate->openURL(*ui::Application::sharedApplication(), *ns::URL::URLWithString("kt3d7a0c94b2e1f658://x"),
                              "", ns::Value()),
            false);
  // The address reaches the share service unchanged, and as the last call of all.
  EXPECT_EQ(order.back(), "open kt3d7a0c94b2e1f658://x");
  delegate->didEnterBackground(*ui::Application::sharedApplication());
  delegate->window()->setHidden(true);
  ui::Application::sharedApplication()->setDelegate(screen_.delegate());
}

TEST_F(LaunchTest, AConfigurationWithoutARequiredElementStopsTheLaunchWithAMessage) {
  // Removes one required element and leaves the rest of the configuration as it is.
  screen_.device().addResource("Config.xml", configWith("<user-agent>HybridPicture</user-agent>", ""));
  auto delegate = std::make_shared<AppDelegate>(0);
  std::string message;
  delegate->setLaunchFailureHandler([&](const std::string& m) { message = m; });
  EXPECT_FALSE(delegate->didFinishLaunching(*ui::Application::sharedApplication(), ns::Value()));
  // The message has to name the missing element, so that whoever edits the configuration knows
  // what to add.
  EXPECT_NE(message.find("user-agent"), std::string::npos) << message;
  EXPECT_EQ(delegate->window(), nullptr);
  // Going to the background has to work even after a launch that stopped before there was a
  // window.
  delegate->didEnterBackground(*ui::Application::sharedApplication());
}

}  // namespace
