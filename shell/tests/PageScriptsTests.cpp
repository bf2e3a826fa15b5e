// The content-server actions, the page scripts and the bridge operations against the content
// server's loopback stand-in: the request each page load or operation sends (method, letter
// case, fields, the device identifier), what the page is given, the script files, the
// restricted-mode switch and filter, the pages pushed, the album and the failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ShellScreenFixture.h"
#include "ShellTestSupport.h"
#include "imagekit/cache/IKDiskCache.h"
#include "imagekit/cache/IKImageCache.h"
#include "imagekit/webimage/IKWebImageManager.h"
#include "ns/ConsoleLog.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/JSON.h"
#include "ns/RunLoop.h"
#include "overlays/OVProgressHUD.h"
#include "overlays/PopupViewController.h"
#include "sec/Keychain.h"
#include "shell/AppDelegate.h"
#include "shell/CWCInfo.h"
#include "shell/CustomWkWebViewController.h"
#include "shell/JSBridge.h"
#include "shell/PageScripts.h"
#include "shell/ScanImageViewController.h"
#include "shell/ShareViewController.h"
#include "shell/SocialServices.h"
#include "shell/Test.h"
#include "shell/tests/ShellScreenFixture.h"
#include "testkit/ConsoleLogCapture.h"
#include "testkit/ContentServerPeer.h"
#include "testkit/FormBody.h"
#include "testkit/MainThreadOnly.h"
#include "testkit/PeerApplication.h"
#include "ui/Alert.h"
#include "ui/NavigationController.h"
#include "ui/PhotoAlbum.h"
#include "ui/Window.h"
#include "wk/ScriptedEngine.h"

namespace {

using namespace std::chrono_literals;

// Runs page controllers on a scripted web engine against local HTTP peers and reads the outcome
// from the recorded requests, the evaluated scripts, the app delegate's state and the alerts.
// PageScriptsTest points page_scripts at the peers; open() puts a page in a window and finishes
// its load, which runs the page scripts. BridgeTest adds the bridge class and a picture cache, and
// perform() calls the operations. Replies arrive later, so tests poll with waitFor. formOf keeps
// the first value of a repeated field and gives an empty map for text that cannot be parsed.
std::map<std::string, std::string> formOf(std::string_view text) {
  std::map<std::string, std::string> out;
  if (auto parsed = testkit::parseForm(text)) {
    for (auto& [k, v] : *parsed) out.emplace(k, v);
  }
  return out;
}

// Gives back the result of an operation name the bridge does not have. perform() cannot serve
// here, because it expects the operation to succeed.
bool perform_unknown(const std::shared_ptr<CustomWkWebViewController>& owner) {
  return makeJSBridge("Test")->performOperation("scan_nothing:", std::make_shared<ExtendJSParam>(owner, ns::Value()));
}

class PageScriptsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The engine has to be in place before a controller makes its web view, since engine() looks
    // up the scripted engine behind that view.
    wk::ScriptedEngine::install();
    page_scripts::setSiteAddress(server_.siteAddress());
    page_scripts::setRestrictedHostAddress(restricted_.siteAddress());
  }
  void TearDown() override {
    // The page hooks and the engine factory are static and outlive the fixture, so they are reset
    // here; otherwise the next test would start with this one's.
    if (window_) window_->setHidden(true);
    CustomWkWebViewController::pageHooks() = {};
    wk::WebEngine::setFactory({});
  }

  // A page whose load has finished and whose page scripts ran.
  std::shared_ptr<CustomWkWebViewController> open(const std::string& url, std::int64_t level = 0,
                                                  ns::Value body = ns::Value(),
                                                  std::shared_ptr<CustomWkWebViewController> controller = nullptr) {
    page_scripts::install();
    // Must come after install(), which sets the hooks. Without the automatic check a page load
    // does not touch the restricted switch, so tests can set it themselves or call appleCheck()
    // and count one request.
    CustomWkWebViewController::pageHooks().appleCheck = nullptr;
    auto info = std::make_shared<CWCInfo>();
    // With the default empty value no body is set, so the page starts as one opened without any
    // data.
    if (body.isDictionary()) info->setBody(body);
    info->setUrlStr(url);
    info->setLevel(level);
    if (controller) {
      // A controller made by the caller, such as a HudTextsPage, gets its info before its view
      // loads, as one made by create() does.
      controller->setCwcInfo(info);
    } else {
      controller = CustomWkWebViewController::create(info);
    }
    nav_ = std::make_shared<ui::NavigationController>(controller);
    // A test may open several pages in a row. The earlier window is hidden before the pointer to
    // it is replaced.
    if (window_) window_->setHidden(true);
    window_ = ui::Window::create();
    window_->setRootViewController(nav_);
    window_->makeKeyAndVisible();
    controller->loadViewIfNeeded();
    // Finishing the navigation is what runs the page's scripts, so a script that needs no reply
    // has been evaluated when open() returns.
    EXPECT_TRUE(engine(*controller).finishNavigation());
    return controller;
  }
  static wk::ScriptedEngine& engine(CustomWkWebViewController& c) { return *wk::ScriptedEngine::of(*c.webView()); }
  // Compares whole script texts, so a difference in one space or in the quoting counts as not
  // evaluated.
  static bool evaluated(CustomWkWebViewController& c, const std::string& script) {
    const auto& s = engine(c).evaluatedScripts();
    return std::find(s.begin(), s.end(), script) != s.end();
  }
  // A file that does not exist yet reads as an empty string, which lets waitFor poll for its
  // contents.
  std::string documentsFile(const std::string& name) {
    auto data = ns::FileManager::defaultManager().contentsAtPath(screen_.device().documentsPath() + "/" + name);
    return data ? data->toString() : std::string();
  }
  // Looks at what the navigation controller of the page opened last presents; null when there is
  // nothing or when it is not an alert. Opening another page therefore also changes where this
  // looks.
  std::shared_ptr<ui::AlertController> alert() const {
    return std::dynamic_pointer_cast<ui::AlertController>(nav_->presentedViewController());
  }

  // Comes first so that the device and the app delegate are there before the servers, the
  // navigation controller and the window, and are destroyed after them.
  shell_test::ShellScreen screen_{320, 568};
  testkit::ContentServerPeer server_;
  testkit::RestrictedHostPeer restricted_;
  std::shared_ptr<ui::NavigationController> nav_;
  std::shared_ptr<ui::Window> window_;
};

TEST_F(PageScriptsTest, EachPageSendsItsActionsInTheirLetterCaseWithTheDeviceIdentifier) {
  struct Case {
    const char* page;
    std::vector<std::string> targets;  // in any order
    const char* method;
  } cases[] = {
      {"index.html", {"/kavo/index.php?m=home&c=index&a=test", "/kavo/index.php?m=home&c=index&a=mycollect"}, "POST"},
      {"my.html", {"/kavo/index.php?m=Home&c=Index&a=getUserInfo"}, "POST"},
      {"mykeep.html", {"/kavo/index.php?m=Home&c=Index&a=mycollect"}, "POST"},
      {"search.html", {"/kavo/index.php?m=Home&c=Index&a=hot"}, "GET"},
  };
  const std::string uuid = CustomWkWebViewController::GetUUID();
  for (const auto& c : cases) {
    // The server keeps its requests over the whole test, so each page is judged only by those that
    // came after this count.
    const std::size_t before = server_.peer().requestCount();
    auto page = open(c.page);
    ASSERT_TRUE(server_.peer().waitForRequests(before + c.targets.size())) << c.page;
    auto all = server_.peer().requests();
    std::vector<std::string> got;
    for (std::size_t i = before; i < all.size(); ++i) {
      got.push_back(all[i].target);
      EXPECT_EQ(all[i].method, c.method) << c.page;
      // A POST carries the device identifier as its only field; the GET of the search page has an
      // empty body.
      const std::string expected = std::string(c.method) == "POST" ? "mime=" + uuid : "";
      EXPECT_EQ(all[i].body, expected) << c.page;
    }
    // The home page sends two requests that may arrive in either order, so both lists are sorted
    // before they are compared. Letter case still counts: m=home and m=Home are different targets.
    std::sort(got.begin(), got.end());
    auto want = c.targets;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.page;
  }
  // The identifier: 32 upper-case hexadecimal digits, the same at every call.
  EXPECT_EQ(uuid.size(), 32u);
  // isxdigit also accepts a to f, so lower-case letters are ruled out separately.
  EXPECT_TRUE(std::all_of(uuid.begin(), uuid.end(), [](char ch) { return std::isxdigit(ch) && !std::islower(ch); }));
  EXPECT_EQ(CustomWkWebViewController::GetUUID(), uuid);
  ns::Value stored;
  // Reads the stored identifier straight from the keychain, to show that GetUUID returns what is
  // kept there and not a value made up for this run.
  ASSERT_EQ(sec::itemCopyMatching(ns::Value::dictionary({{sec::kSecClass, sec::kSecClassGenericPassword},
                                                         {sec::kSecAttrService, "uuid"},
                                                         {sec::kSecAttrAccount, "uuid"},
                                                         {sec::kSecReturnData, true}}),
                                  &stored),
            sec::errSecSuccess);
  std::string withDashes = stored.getData()->toString();
  // The keychain holds the form with dashes: 32 digits and 4 dashes make 36 characters. Without
  // the dashes it has to equal the identifier that is sent.
  EXPECT_EQ(withDashes.size(), 36u);
  withDashes.erase(std::remove(withDashes.begin(), withDashes.end(), '-'), withDashes.end());
  EXPECT_EQ(withDashes, uuid);
}

TEST_F(PageScriptsTest, TheHomePageGetsTheTemplatesAndDataJsHoldsThem) {
  auto page = open("index.html");
  // The home page is started with an empty list here because no favourites were collected; the
  // templates come in a separate window.data script, looked for below.
  ASSERT_TRUE(waitFor([&] { return evaluated(*page, "init([]);topSwiper();"); }));
  const auto& scripts = engine(*page).evaluatedScripts();
  auto data = std::find_if(scripts.begin(), scripts.end(),
                           [](const std::string& s) { return s.rfind("window.data = ", 0) == 0; });
  ASSERT_NE(data, scripts.end());
  // What follows the prefix has to be plain JSON with no closing semicolon. It is parsed here and
  // compared again below, where data.js must hold the same text between "var data=" and ";".
  const std::string text = data->substr(std::string("window.data = ").size());
  auto reply = ns::JSON::read(text);
  ASSERT_TRUE(reply);
  EXPECT_EQ(page_scripts::status(*reply), 1);
  EXPECT_EQ((*reply)["data"].size(), 12u);
  EXPECT_TRUE(waitFor([&] { return documentsFile("data.js") == "var data=" + text + ";"; }));
  // No favourites yet: mycollect answers null and the ids stay unset.
  EXPECT_FALSE(screen_.delegate()->ids());
}

TEST_F(PageScriptsTest, CollectedIdsArePatchedIntoTheHomePageAndTheFavourites) {
  testkit::HTTPPeer collected;
  collected.route("/kavo/index.php", [](const testkit::RecordedRequest& r) {
    // One route answers both home page requests: the favourites get three entries, anything else
    // gets status 0 and no data.
    std::string body = r.query.find("a=mycollect") != std::string::npos
                           ? R"({"status":1,"data":[{"id":"4","title":"a"},{"id":"9"},{"id":"12"}]})"
                           : R"({"status":0,"data":null})";
    return testkit::Reply::ok(body).header("Content-Type", "application/json");
  });
  // The address ends in a slash and the action paths begin with one, so the last character is cut
  // off.
  page_scripts::setSiteAddress(collected.url("/").substr(0, collected.url("/").size() - 1));
  auto home = open("index.html");
  // The reply has the ids as texts, "4", "9" and "12", and the page gets them as numbers in the
  // same order.
  ASSERT_TRUE(waitFor([&] { return evaluated(*home, "patchSCStyls(_datas, [4,9,12])"); }));
  EXPECT_EQ(screen_.delegate()->ids(), "[4,9,12]");
  auto keep = open("mykeep.html");
  EXPECT_TRUE(
      waitFor([&] { return evaluated(*keep, R"(init([{"id":"4","title":"a"},{"id":"9"},{"id":"12"}], [4,9,12]);)"); }));
  // A status other than 1 leaves the home page without data.
  EXPECT_FALSE(std::any_of(engine(*home).evaluatedScripts().begin(), engine(*home).evaluatedScripts().end(),
                           [](const std::string& s) { return s.rfind("window.data", 0) == 0; }));
}

TEST_F(PageScriptsTest, FavouritesUserNameAndSearchWords) {
  auto keep = open("mykeep.html");
  // Here the server answered and there are no favourites, so both lists are empty. A fetch that
  // fails gives null for both instead, as the next test shows.
  EXPECT_TRUE(waitFor([&] { return evaluated(*keep, "init([], []);"); }));
  auto my = open("my.html");
  EXPECT_TRUE(waitFor([&] { return evaluated(*my, "setUserName('小明');"); }));
  auto search = open("search.html");
  // Checked without waiting: the page is started during its load, and the search words reach it
  // separately through searchdata.js.
  EXPECT_TRUE(evaluated(*search, "init()"));
  EXPECT_TRUE(waitFor([&] { return documentsFile("searchdata.js").rfind("var searchdata={", 0) == 0; }));
  EXPECT_NE(documentsFile("searchdata.js").find("生日"), std::string::npos);
}

// Favourites that cannot be fetched: the alert, and the page told that no list came (null),
// so that it says so instead of showing an empty list or loading for ever.
TEST_F(PageScriptsTest, FavouritesThatCannotBeFetchedAreNotShownAsAnEmptyList) {
  testkit::HTTPPeer failing;
  failing.setDefault([](const testkit::RecordedRequest&) { return testkit::Reply::status(500); });
  page_scripts::setSiteAddress(failing.url("/").substr(0, failing.url("/").size() - 1));
  auto keep = open("mykeep.html");
  ASSERT_TRUE(waitFor([&] { return evaluated(*keep, "init(null, null);"); }));
  ASSERT_TRUE(alert());
  EXPECT_EQ(alert()->title(), "网络不给力");
  EXPECT_FALSE(keep->hud());
  // The empty lists would tell the page that nothing was collected, so that script must not have
  // run either before or after the alert.
  EXPECT_FALSE(evaluated(*keep, "init([], []);"));
}

TEST_F(PageScriptsTest, PagesStartWithTheirBodyAndTheListTitleFollowsRestrictedMode) {
  // The text has an apostrophe and a closing script tag, characters that could end a string or a
  // script early. The expected calls use the page controller's own JSON writer for the body.
  auto body = ns::Value::dictionary({{"title", "Kite"}, {"id", "3"}, {"text", "it's </script>"}});
  auto make = open("make.html", 1, body);
  EXPECT_TRUE(
      evaluated(*make, "template(" + CustomWkWebViewController::bv_jsonStringWithPrettyPrint(false, body) + ")"));
  auto made = open("made.html", 2, body);
  EXPECT_TRUE(evaluated(*made, "init(" + CustomWkWebViewController::bv_jsonStringWithPrettyPrint(false, body) + ")"));

  // Every page's load starts its list again at the top.
  auto off = open("list.html", 1, body);
  // At level 1 the list gets no ids, position 0 and the title from the body. Only the title is
  // passed on; the id and the text of the body are not.
  EXPECT_TRUE(evaluated(*off, R"(init(null, 0, {"title":"Kite"}))"));
  // With the restricted switch on, its text takes the place of the page's own title.
  screen_.delegate()->setWebchat("表白");
  auto on = open("list.html", 1, body);
  EXPECT_TRUE(evaluated(*on, R"(init(null, 0, {"title":"表白"}))"));
  // A list at level 0 is different: it is started with the remembered ids and the remembered
  // position, and gets no title.
  screen_.delegate()->setList_click_idx(5);
  screen_.delegate()->setIds("[1,2]");
  auto root = open("list.html", 0, body);
  EXPECT_TRUE(evaluated(*root, "init([1,2], 5)"));
}

TEST_F(PageScriptsTest, TheRestrictedFilterKeepsTheExceptions) {
  auto reply = *ns::JSON::read(
      R"({"status":1,"data":[{"title":"证件照"},{"title":"宾利证书"},{"title":"Kite头像"},{"title":"箱子里的钱"},)"
      R"({"title":"零钱"},{"title":"生日"},{"id":"7"}]})");
  // Three of the seven entries go. An exception wins over the word it contains: "零钱" is dropped
  // but "箱子里的钱" stays. An entry without a title stays as well.
  auto filtered = page_scripts::restrictedFilter(reply);
  EXPECT_EQ(ns::JSON::write(filtered["data"]).value(),
            R"([{"title":"宾利证书"},{"title":"箱子里的钱"},{"title":"生日"},{"id":"7"}])");
  EXPECT_EQ(filtered["status"].integerValue(), 1);
  EXPECT_EQ(reply["data"].size(), 7u);  // the reply itself is untouched

  struct Case {
    const char* json;
    // No value means that the reply has no usable status, which is not the same as a status of 0.
    std::optional<std::int64_t> status;
  } cases[] = {{R"({"status":1})", 1},
               {R"({"status":"1"})", 1},
               {R"({"status":"0"})", 0},
               {R"({"status":"1.0"})", 1},
               {R"({"status":" 1 "})", 1},
               {R"({"status":"-2.5"})", -2},
               {R"({"status":1.9})", 1},
               {R"({"status":1e300})", std::nullopt},
               {R"({"status":"1e3"})", std::nullopt},
               {R"({"status":"1.0x"})", std::nullopt},
               {R"({"status":"."})", std::nullopt},
               {R"({"status":"99999999999999999999"})", std::nullopt},
               {R"({"status":"x1"})", std::nullopt},
               {R"({"status":null})", std::nullopt},
               {R"({})", std::nullopt}};
  // Numbers and texts are both read. Spaces around a text are ignored and a fraction is cut
  // towards zero, so "-2.5" gives -2 and 1.9 gives 1. Exponents in a text, stray characters, a
  // lone point and values too large for the integer give no status.
  for (const auto& c : cases) EXPECT_EQ(page_scripts::status(*ns::JSON::read(c.json)), c.status) << c.json;
}

TEST_F(PageScriptsTest, TheRestrictedSwitchIsOnOnceTheHostAnswers) {
  auto page = open("about.html");
  EXPECT_FALSE(screen_.delegate()->webchat());
  // Called by hand, because open() has removed the hook that would run it with the page load.
  page->appleCheck();
  EXPECT_TRUE(waitFor([&] { return screen_.delegate()->webchat() == std::optional<std::string>("表白"); }));
  ASSERT_EQ(restricted_.peer().requests("/apple.json").size(), 1u);
  EXPECT_EQ(restricted_.peer().requests("/apple.json")[0].method, "GET");

  testkit::HTTPPeer gone;
  gone.route("/apple.json", testkit::Reply::status(500));
  page_scripts::setRestrictedHostAddress(gone.url("/").substr(0, gone.url("/").size() - 1));
  page->appleCheck();
  // A host that answers with an error turns the switch off again; the value from the first check
  // is not kept.
  EXPECT_TRUE(waitFor([&] { return !screen_.delegate()->webchat(); }));
}

TEST_F(PageScriptsTest, AStalledServerGivesTheAlertAfterTheTimeOutButTheHomePageOnlyHidesTheHud) {
  testkit::HTTPPeer stalled;
  stalled.setDefault([](const testkit::RecordedRequest&) { return testkit::Reply::stall(); });
  page_scripts::setSiteAddress(stalled.url("/").substr(0, stalled.url("/").size() - 1));
  // Taken before the page opens, so the measured time includes the whole wait for the request that
  // never gets an answer.
  const auto start = std::chrono::steady_clock::now();
  auto my = open("my.html");
  // Puts up a HUD with an empty text, so that the check below can see the time-out take it away.
  my->setMsg("");
  ASSERT_TRUE(waitFor([&] { return alert() != nullptr; }));
  // A lower bound only: the alert must come from the time-out and not from a request that failed
  // at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
  EXPECT_EQ(alert()->title(), "网络不给力");
  EXPECT_FALSE(my->hud());

  auto home = open("index.html");
  // One request from my.html and two from index.html, so both requests of the home page are under
  // way before its HUD is put up.
  ASSERT_TRUE(stalled.waitForRequests(3));
  home->setMsg("");
  EXPECT_TRUE(waitFor([&] { return !home->hud(); }));
  // alert() now looks at the home page's navigation controller, so the alert of my.html is not
  // seen here.
  EXPECT_FALSE(alert());
}

// --- Bridge operations ---

void perform(const std::string& operation, const std::shared_ptr<CustomWkWebViewController>& owner,
             ns::Value body = ns::Value::dictionary()) {
  auto bridge = makeJSBridge("Test");
  // A failed assertion leaves only this function, not the test that called it; the test goes on
  // after marking the failure.
  ASSERT_TRUE(bridge);
  EXPECT_TRUE(bridge->performOperation(operation, std::make_shared<ExtendJSParam>(owner, std::move(body))))
      << operation;
}

// A page that notes every text its HUDs were shown with, even a HUD hidden within the same
// call.
class HudTextsPage : public CustomWkWebViewController {
public:
  void setMsg(const std::string& text) override {
    // Noted before the base class shows the text, so a HUD that is hidden again in the same call
    // still leaves its entry.
    texts.push_back(text);
    CustomWkWebViewController::setMsg(text);
  }
  std::vector<std::string> texts;
};

class BridgeTest : public PageScriptsTest {
protected:
  void SetUp() override {
    PageScriptsTest::SetUp();
    ::Test::registerClass();
    // The shared picture cache, on this test's device: the process-wide one was made on the
    // device of the test that first asked for it, which is gone by now.
    previousCache_ = IKWebImageManager::sharedManager()->cache();
    IKWebImageManager::sharedManager()->setCache(
        IKImageCache::create(ns::searchPathForDirectory(ns::SearchPathDirectory::Documents)));
  }
  void TearDown() override {
    // The process-wide cache goes back first and the bridge class is removed by registering null,
    // both before the base class takes down the page hooks and the engine.
    IKWebImageManager::sharedManager()->setCache(previousCache_);
    registerJSBridgeClass("Test", nullptr);
    PageScriptsTest::TearDown();
  }
  std::shared_ptr<IKImageCache> previousCache_;
  // Null when the page on top is not a web page controller.
  std::shared_ptr<CustomWkWebViewController> top() const {
    return std::dynamic_pointer_cast<CustomWkWebViewController>(nav_->topViewController());
  }
  // Other saves may already have left files in the album, so tests compare this with a count taken
  // earlier.
  static std::size_t albumCount() { return shell_test::albumFileCount(ui::PhotoAlbum::albumPath()); }
  // The address of a made picture of that size that the content server now serves.
  std::string servePicture(const std::string& name, int width, int height) {
    server_.peer().route("/made/" + name, testkit::Reply::ok(testkit::ContentServerPeer::renderPicture(
                                                                 "新年快乐", "万事如意", "", 0, width, height))
                                              .header("Content-Type", "image/jpeg"));
    return server_.siteAddress() + "/made/" + name;
  }
};

// The registry of bridge classes, the operations and the page scripts' settings belong to the
// main thread.
TEST(JSBridge, CallsFromAnotherThreadAreRefused) {
  ::Test::registerClass();
  auto bridge = makeJSBridge("Test");
  // There is no owner: the call is meant to be refused for its thread before the parameter is
  // looked at.
  auto param = std::make_shared<ExtendJSParam>(nullptr, ns::Value::dictionary({{"urlStr", "list.html"}}));
  testkit::expectMainThreadOnly({
      {"registerJSBridgeClass", [] { ::Test::registerClass(); }},
      {"makeJSBridge", [] { makeJSBridge("Test"); }},
      {"performOperation", [&] { (void)bridge->performOperation("open:", param); }},
      {"setSiteAddress", [] { page_scripts::setSiteAddress("http://127.0.0.1:1"); }},
      {"actionURL", [] { page_scripts::actionURL("list", false); }},
      {"idsText", [] { page_scripts::idsText(); }},
      {"install", [] { page_scripts::install(); }},
      {"shared", [] { SocialServices::shared(); }},
  });
  // A plain test without the BridgeTest fixture, so it has to remove the class it registered by
  // itself.
  registerJSBridgeClass("Test", nullptr);
}

TEST_F(BridgeTest, PostGeneratesThePictureAndPushesTheResultPageOneLevelDeeper) {
  auto make = open("make.html", 1);
  perform("post:", make,
          ns::Value::dictionary({{"id", "2"}, {"title", "新年祝福"}, {"urlStr", "made.html"}, {"text1", "万事如意"}}));
  // Read straight after the call, before a reply can be handled: the HUD goes up together with the
  // request.
  ASSERT_TRUE(make->hud());
  EXPECT_EQ(make->hud()->labelText(), "生成中...");
  ASSERT_TRUE(waitFor([&] { return top() != make; }));
  EXPECT_FALSE(make->hud());
  auto made = top();
  EXPECT_EQ(made->level(), 2);
  EXPECT_EQ(made->cwcInfo()->urlStr(), "made.html");
  const ns::Value& body = made->cwcInfo()->body();
  EXPECT_EQ(body["text1"].stringValue(), "万事如意");
  // The result page's body is the one handed to "post:" with two additions, the device identifier
  // and, checked below, the address of the made picture.
  EXPECT_EQ(body["mime"].stringValue(), CustomWkWebViewController::GetUUID());
  ASSERT_EQ(server_.madeCount(), 1u);
  EXPECT_EQ(body["imgUrl"].stringValue(), server_.madeAddresses().front());
  // Cuts the server's own address off the front, since the peer looks up its requests by path.
  const std::string picturePath = body["imgUrl"].stringValue().substr(server_.siteAddress().size());
  auto request = server_.peer().requests("/kavo/index.php").back();
  EXPECT_EQ(request.target, "/kavo/index.php?m=home&c=index&a=start_qx");
  EXPECT_EQ(request.method, "POST");

  // Saving downloads the picture once into the shared cache and the album; a second save
  // finds it in the cache.
  const std::size_t before = albumCount();
  perform("save:", made, ns::Value::dictionary({{"imgUrl", body["imgUrl"]}}));
  ASSERT_TRUE(made->hud());
  EXPECT_EQ(made->hud()->labelText(), "正在保存...");
  // The alert comes after the download and the write to the album, so the file count below is
  // already final.
  ASSERT_TRUE(waitFor([&] { return alert() != nullptr; }));
  EXPECT_EQ(alert()->title(), "已保存到相册");
  EXPECT_EQ(albumCount(), before + 1);
  // The cache stores it decoded, off the main thread.
  EXPECT_TRUE(waitFor([&] {
    return IKWebImageManager::sharedManager()->cache()->getImageForKey(body["imgUrl"].stringValue()) != nullptr;
  }));
  // Counted only after the picture has reached the cache. Taken earlier, the second save could
  // still miss it there and download again.
  const std::size_t downloads = server_.peer().requests(picturePath).size();
  alert()->dismissViewControllerAnimated(false);
  ASSERT_TRUE(waitFor([&] { return alert() == nullptr; }));
  perform("save:", made, ns::Value::dictionary({{"imgUrl", body["imgUrl"]}}));
  // No HUD and no waiting this time: the cached picture is written to the album within the call,
  // which makes two files from one download.
  EXPECT_FALSE(made->hud());
  EXPECT_EQ(albumCount(), before + 2);
  EXPECT_EQ(server_.peer().requests(picturePath).size(), downloads);
}

// A failed album save says why: a full disk as such, any other reason the system gave as
// it is, and the text about access where access was refused or nothing more is known.
TEST_F(BridgeTest, AFailedAlbumSaveSaysWhy) {
  const auto failed = [](std::optional<int> posix) {
    ns::Value info = ns::Value::dictionary({{ns::LocalizedDescriptionKey, "The album cannot be written."}});
    // The system's reason travels as the underlying error. Without a number the error carries only
    // its general description, the case where nothing more is known.
    if (posix) info.set(ns::UnderlyingErrorKey, ns::Value(std::make_shared<ns::Error>(ns::Error::posix(*posix))));
    return ns::Error(ui::AssetsLibraryErrorDomain, ui::AssetsLibraryWriteFailedError, info);
  };
  const std::string refused = "保存失败,请在设置中允许应用访问相册";
  const struct {
    std::optional<int> posix;
    std::string said;
  } cases[] = {
      {ENOSPC, "保存失败,磁盘空间不足"},
      {EDQUOT, "保存失败,磁盘空间不足"},
      {EROFS, std::string("保存失败: ") + std::strerror(EROFS)},
      {EACCES, refused},
      {std::nullopt, refused},
  };
  auto page = open("made.html", 2);
  for (const auto& c : cases) {
    // Hands the error straight to the completion method, so no album has to fail for real.
    page->imageDidFinishSaving(failed(c.posix));
    ASSERT_TRUE(waitFor([&] { return alert() != nullptr; }));
    EXPECT_EQ(alert()->title(), c.said) << (c.posix ? *c.posix : 0);
    alert()->dismissViewControllerAnimated(false);
    // The old alert has to be gone before the next case, or the wait there would end at once and
    // read its title again.
    ASSERT_TRUE(waitFor([&] { return alert() == nullptr; }));
  }
}

TEST_F(BridgeTest, OpenPushesOneLevelDeeperAndSearchListsAtTheSearchLevel) {
  struct Case {
    const char* urlStr;
    std::int64_t level;
  } cases[] = {{"list.html", 4}, {"search_list.html", CustomWkWebViewController::kSearchLevel}};
  // Both cases start at level 3. An ordinary page opens at 3 + 1 = 4, while search_list.html gets
  // the fixed search level whatever the page below it has.
  for (const auto& c : cases) {
    auto page = open("about.html", 3);
    perform("open:", page, ns::Value::dictionary({{"urlStr", c.urlStr}, {"title", "t"}}));
    ASSERT_NE(top(), page) << c.urlStr;
    EXPECT_EQ(top()->level(), c.level) << c.urlStr;
    EXPECT_EQ(top()->cwcInfo()->title(), "t");
  }
}

// A page may hand over a huge text; its log line stays short and says how long it was,
// while the page it opens still gets the whole text.
TEST_F(BridgeTest, PageTextInTheLogIsCutToABoundedLength) {
  auto page = open("about.html", 3);
  // 20 << 20 is 20971520 bytes.
  const std::string huge(20 << 20, 'z');
  std::string logged;
  {
    testkit::ConsoleLogCapture log;
    perform("open:", page, ns::Value::dictionary({{"urlStr", "list.html"}, {"title", huge}}));
    // Read while the capture is still active, and kept in a string that outlives the block.
    logged = log.text();
  }
  const auto at = logged.find("-rec-");
  ASSERT_NE(at, std::string::npos) << logged.substr(0, 200);
  const std::string line = logged.substr(at, logged.find('\n', at) - at);
  // The 64 bytes beyond the limit leave room for the marker in front and the note about the length
  // at the end.
  EXPECT_LE(line.size(), ns::kLogTextLimit + 64);
  // The pattern allows 20970000 to 20979999 bytes: the title alone has 20971520, and the rest of
  // the logged body adds a little to that.
  EXPECT_TRUE(std::regex_search(line, std::regex(R"( … \(2097\d{4} bytes\)$)"))) << line.substr(line.size() - 80);
  ASSERT_NE(top(), page);
  EXPECT_EQ(top()->cwcInfo()->title(), huge);
}

TEST_F(BridgeTest, ListStateIdsAndTheirPatchScripts) {
  auto page = open("about.html");
  // The page may send the position as a text, as here, or as a number, as in the next call; both
  // are stored as numbers.
  perform("setListClickIdx:", page, ns::Value::dictionary({{"list_click_idx", "7"}}));
  EXPECT_EQ(screen_.delegate()->list_click_idx(), 7);
  perform("setListClickIdx2:", page, ns::Value::dictionary({{"list_click_idx2", 3}}));
  EXPECT_EQ(screen_.delegate()->list_click_idx2(), 3);
  perform("setIds:", page, ns::Value::dictionary({{"ids", "[1,5]"}}));
  EXPECT_EQ(screen_.delegate()->ids(), "[1,5]");
  perform("patchSCStyls_ios:", page, ns::Value::dictionary({{"type", 1}}));
  perform("patchSCStyls_ios:", page, ns::Value::dictionary({{"type", "0"}}));
  const auto& scripts = engine(*page).evaluatedScripts();
  // The page's load has evaluated scripts too, so only the last two are compared. Type 1 patches
  // _data and type "0" patches _datas.
  EXPECT_EQ(std::vector<std::string>(scripts.end() - 2, scripts.end()),
            (std::vector<std::string>{"patchSCStyls(_data,[1,5])", "patchSCStyls(_datas, [1,5])"}));
  // Text that is no list never reaches a script.
  perform("setIds:", page, ns::Value::dictionary({{"ids", "1);alert(1"}}));
  perform("patchSCStyls_ios:", page);
  // The stored text would have closed the call and started another one, so null goes out in its
  // place. The body has no type here, which picks _datas as type 0 does.
  EXPECT_EQ(engine(*page).evaluatedScripts().back(), "patchSCStyls(_datas, null)");
  EXPECT_FALSE(perform_unknown(page));
}

TEST_F(BridgeTest, CacheSizesAndClearing) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  } cases[] = {{5242880, "5.0M"}, {0, "0.0M"}, {-1, "0.0M"}, {1048576 + 104858, "1.1M"}};
  // One megabyte is 1048576 bytes, shown with one decimal: 1048576 + 104858 gives 1.1M. A negative
  // size counts as nothing stored.
  for (const auto& c : cases) EXPECT_EQ(::Test::cacheText(c.bytes), c.text) << c.bytes;
  auto page = std::make_shared<HudTextsPage>();
  open("my.html", 0, ns::Value(), page);
  const auto cache = IKWebImageManager::sharedManager()->cache();
  // Drops the texts noted while the page loaded, so the comparison below sees only what
  // "clearCache:" showed.
  page->texts.clear();
  perform("clearCache:", page);
  EXPECT_EQ(page->texts, std::vector<std::string>{"清理中..."});
  EXPECT_FALSE(page->hud());
  EXPECT_EQ(engine(*page).evaluatedScripts().back(), "setCache('0.0M')");
  EXPECT_EQ(alert()->title(), "清理成功");
  EXPECT_EQ(cache->diskCache()->totalCost(), 0);

  // The size the page is told is the disk cache's own: three and a half megabytes stored.
  cache->setImage(nullptr, ns::Data(std::string(3 * 1048576 + 524288, 'p')), "cache-size-probe", IKImageCacheTypeDisk);
  ASSERT_EQ(cache->diskCache()->totalCost(), 3 * 1048576 + 524288);
  perform("cache:", page);
  EXPECT_EQ(engine(*page).evaluatedScripts().back(), "setCache('3.5M')");
  alert()->dismissViewControllerAnimated(false);
  ASSERT_TRUE(waitFor([&] { return alert() == nullptr; }));
  perform("clearCache:", page);
  perform("cache:", page);
  EXPECT_EQ(engine(*page).evaluatedScripts().back(), "setCache('0.0M')");
  // Looks in the cache itself as well, since the text shown to the page could say 0.0M while the
  // entry was still there.
  EXPECT_FALSE(cache->diskCache()->containsObjectForKey("cache-size-probe"));
}

TEST_F(BridgeTest, ShareOffersThePictureOnceAMessagingApplicationIsThere) {
  auto made = open("made.html", 2);
  const std::string address = servePicture("share.jpg", 120, 90);
  const ns::Value body = ns::Value::dictionary({{"imgUrl", address}, {"title", "新年祝福"}});

  // Neither application: the alert, and nothing is downloaded.
  perform("share:", made, body);
  ASSERT_TRUE(alert());
  EXPECT_EQ(alert()->title(), "请安装Pal或Kite");
  EXPECT_FALSE(made->hud());
  alert()->dismissViewControllerAnimated(false);
  ASSERT_TRUE(waitFor([&] { return alert() == nullptr; }));

  // With Pal: the picture is downloaded under an empty HUD and offered in the share panel,
  // shared as a picture to either application.
  testkit::PeerApplication pal("com.example.pal", {"mpal"});
  perform("share:", made, body);
  ASSERT_TRUE(made->hud());
  EXPECT_EQ(made->hud()->labelText(), "");
  ASSERT_TRUE(waitFor([&] { return made->shareVC() != nullptr; }));
  EXPECT_FALSE(made->hud());
  // Kept to the end of the test, so the second panel cannot reuse its address and the comparison
  // of the two is reliable.
  const auto panel = made->shareVC();
  EXPECT_EQ(panel->content(), "新年祝福");
  ASSERT_TRUE(panel->image());
  // The width in pixels of the picture as served, which shows that the panel has the full picture
  // and not a reduced one.
  EXPECT_EQ(panel->image()->CGImage()->width(), 120u);
  EXPECT_EQ(panel->viewController(), made);
  EXPECT_EQ(lewPopupView(nav_), panel->view());
  EXPECT_EQ(SocialServices::shared()->palMessageType(), 1);
  EXPECT_EQ(SocialServices::shared()->ktMessageType(), 2);
  EXPECT_EQ(server_.peer().requests("/made/share.jpg").size(), 1u);

  // Once in the shared cache the picture is offered at once, without a download.
  ASSERT_TRUE(waitFor([&] { return IKWebImageManager::sharedManager()->cache()->getImageForKey(address) != nullptr; }));
  // The first panel must be off the screen before the second share, or the popup found below could
  // still be the old one.
  popup_dismissPopupView(nav_);
  ASSERT_TRUE(waitFor([&] { return lewPopupView(nav_) == nullptr; }));
  perform("share:", made, body);
  // Checked without waiting: with the picture in the cache the panel is there when the call
  // returns, and no HUD is shown.
  EXPECT_FALSE(made->hud());
  EXPECT_NE(made->shareVC(), panel);
  EXPECT_EQ(lewPopupView(nav_), made->shareVC()->view());
  EXPECT_EQ(server_.peer().requests("/made/share.jpg").size(), 1u);
}

TEST_F(BridgeTest, UserNameFavouritesAndTheVersionCheck) {
  auto page = open("my.html");
  ASSERT_TRUE(waitFor([&] { return evaluated(*page, "setUserName('小明');"); }));
  perform("edit_userName:", page, ns::Value::dictionary({{"username", "阿'强"}}));
  // The apostrophe in the name reaches the script with a backslash before it, so it does not end
  // the quoted text; the server gets the name unchanged.
  EXPECT_TRUE(waitFor([&] { return evaluated(*page, "close('阿\\'强')"); }));
  EXPECT_EQ(server_.userName(), "阿'强");

  // A name the server does not take (refused, or no answer) is not shown as saved: the editor
  // stays, and the person is told why.
  struct Refusal {
    const char* name;
    // An empty message is a refusal without a reason, for which the page has its own text. No
    // value means that the server refuses nothing, used where it cannot be reached at all.
    std::optional<std::string> message;
    bool reachable;
    const char* told;
  };
  const Refusal refusals[] = {
      {"占用的名字", "昵称已被占用", true, "昵称已被占用"},
      {"不说理由", "", true, "昵称修改失败"},
      {"没有回答", std::nullopt, false, "网络不给力"},
  };
  for (const auto& r : refusals) {
    server_.setNameRefusal(r.message);
    if (!r.reachable) page_scripts::setSiteAddress("http://127.0.0.1:1");
    perform("edit_userName:", page, ns::Value::dictionary({{"username", r.name}}));
    ASSERT_TRUE(waitFor([&] { return alert() != nullptr; })) << r.name;
    EXPECT_EQ(alert()->title(), r.told);
    EXPECT_FALSE(page->hud());
    EXPECT_FALSE(evaluated(*page, ns::format("close(%@)", JSStringLiteral(r.name)))) << r.name;
    // The name from the first, accepted change; a refused one must leave the server's copy alone.
    EXPECT_EQ(server_.userName(), "阿'强");
    alert()->dismissViewControllerAnimated(false);
    ASSERT_TRUE(waitFor([&] { return alert() == nullptr; }));
  }
  server_.setNameRefusal(std::nullopt);
  // The last case pointed the site at an address where no answer comes, so the content server is
  // put back before the next steps.
  page_scripts::setSiteAddress(server_.siteAddress());

  // A reply that says nothing of its status took the name.
  server_.setNameReplyCarriesStatus(false);
  perform("edit_userName:", page, ns::Value::dictionary({{"username", "小强"}}));
  EXPECT_TRUE(waitFor([&] { return evaluated(*page, "close('小强')"); }));
  EXPECT_EQ(server_.userName(), "小强");
  EXPECT_EQ(alert(), nullptr);
  server_.setNameReplyCarriesStatus(true);

  perform("keep:", page, ns::Value::dictionary({{"id", "3"}}));
  // The id is sent as the text "3" and comes back to the page as a number, without quotes.
  EXPECT_TRUE(waitFor([&] { return evaluated(*page, "addKeep(3)"); }));
  EXPECT_EQ(server_.collected(), std::vector<std::string>{"3"});

  // The bundle's version is "1.0": only the same text is current.
  server_.setVersion("1.0");
  perform("checkVersion:", page);
  ASSERT_TRUE(waitFor([&] { return alert() != nullptr; }));
  EXPECT_EQ(alert()->title(), "当前已是最新版本");
  EXPECT_EQ(formOf(server_.peer().requests().back().body)["channel"], "ios");
  alert()->dismissViewControllerAnimated(false);
  ASSERT_TRUE(waitFor([&] { return alert() == nullptr; }));
  // Equal in meaning to "1.0" but not in its text, so it is offered as a new version. The versions
  // are compared as texts and not by their parts.
  server_.setVersion("1.0.0");
  perform("checkVersion:", page);
  ASSERT_TRUE(waitFor([&] { return alert() != nullptr; }));
  EXPECT_EQ(alert()->title(), "新版本1.0.0: 更多模板");
}

TEST_F(BridgeTest, ContributeUploadsThePickedPictureOrAsksForOne) {
  auto page = open("contribute.html");
  perform("contribute:", page, ns::Value::dictionary({{"connect", "qq 123"}, {"description", "d"}}));
  // There without waiting: a missing picture is noticed before anything is sent.
  ASSERT_TRUE(alert());
  EXPECT_EQ(alert()->title(), "请先选择一张图片");
  EXPECT_FALSE(page->hud());
  alert()->dismissViewControllerAnimated(false);
  ASSERT_TRUE(waitFor([&] { return alert() == nullptr; }));

  // Takes the place of the picture picker by giving the page a picture directly.
  page->setImage(ui::Image::imageWithData(
      ns::Data::fromString(testkit::ContentServerPeer::renderPicture("t", "x", "", 0, 40, 30))));
  ASSERT_TRUE(page->image());
  perform("contribute:", page, ns::Value::dictionary({{"connect", "qq 123"}, {"description", "投稿"}}));
  ASSERT_TRUE(page->hud());
  EXPECT_EQ(page->hud()->labelText(), "上传中...");
  ASSERT_TRUE(waitFor([&] { return alert() != nullptr; }));
  EXPECT_EQ(alert()->title(), "投稿成功，感谢您的参与");
  // After a successful upload the page lets go of the picture and its form is cleared, so sending
  // again would ask for a new one.
  EXPECT_FALSE(page->image());
  EXPECT_FALSE(page->hud());
  EXPECT_TRUE(evaluated(*page, "clear();"));
  auto uploads = server_.contributions();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].connect, "qq 123");
  EXPECT_EQ(uploads[0].description, "投稿");
  EXPECT_EQ(uploads[0].mime, CustomWkWebViewController::GetUUID());
  EXPECT_EQ(uploads[0].fileName, "img.jpg");
  EXPECT_EQ(uploads[0].contentType, "image/jpeg");
  // These three bytes begin a JPEG file, so the uploaded content agrees with the type it was
  // declared as.
  EXPECT_EQ(uploads[0].image.substr(0, 3), "\xFF\xD8\xFF");
}

TEST_F(BridgeTest, ScanImageShowsTheDownloadedPictureOnBlackAndThenFromTheCache) {
  auto made = open("made.html", 2);
  const std::string address = servePicture("viewer.jpg", 300, 400);
  // Asks the navigation controller anew at each call, so the same helper finds the first viewer,
  // its absence and the second one.
  auto viewerOf = [&] { return std::dynamic_pointer_cast<ScanImageViewController>(nav_->presentedViewController()); };
  perform("scan_image:", made, ns::Value::dictionary({{"imgUrl", address}, {"title", "预览"}}));
  auto viewer = viewerOf();
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->modalTransitionStyle(), ui::ModalTransitionStyle::CrossDissolve);
  EXPECT_TRUE(viewer->prefersStatusBarHidden());
  // Loading the view is what starts the download, so the HUD is there right after it.
  viewer->loadViewIfNeeded();
  EXPECT_TRUE(viewer->hud());
  ASSERT_TRUE(waitFor([&] { return viewer->cropperView()->image() != nullptr; }));
  EXPECT_FALSE(viewer->hud());
  // The bar has its title but starts fully transparent, leaving the picture alone on the screen.
  EXPECT_EQ(viewer->navView()->alpha(), 0);
  EXPECT_EQ(viewer->navView()->titleLbl()->text(), "预览");
  // The cross-dissolve has to be over before the picture is taken; a half-faded view would not
  // give pure black in the corner.
  ASSERT_TRUE(waitFor([&] { return !viewer->isBeingPresented(); }, 5s));
  shell_test::settle();

  // Black around the picture, the picture's own colours inside it.
  auto shot = shell_test::render(*viewer->view());
  shell_test::keepPicture(*viewer->view(), "scan_image");
  EXPECT_TRUE(shell_test::near(shell_test::pixelAt(shot, 2, 2), {0, 0, 0, 255}, 8));
  // The area from (10, 100) to (310, 460) lies in the middle of the 320 by 568 screen. A blank or
  // black view would have no ink here.
  EXPECT_GT(shell_test::inkIn(shot, 10, 100, 300, 360, {0, 0, 0, 255}), 10000);

  // A second viewer for the same address finds the picture in the shared cache: no HUD.
  viewer->close();
  ASSERT_TRUE(waitFor([&] { return viewerOf() == nullptr; }));
  const std::size_t requests = server_.peer().requests("/made/viewer.jpg").size();
  perform("scan_image:", made, ns::Value::dictionary({{"imgUrl", address}}));
  auto second = viewerOf();
  ASSERT_TRUE(second);
  second->loadViewIfNeeded();
  EXPECT_FALSE(second->hud());
  // Read without waiting, because a cached picture is set while the view loads.
  EXPECT_TRUE(second->cropperView()->image());
  EXPECT_EQ(server_.peer().requests("/made/viewer.jpg").size(), requests);
  second->close();
  ASSERT_TRUE(waitFor([&] { return viewerOf() == nullptr; }));
}

TEST_F(BridgeTest, ScanImageWithoutAnAddressOrWithAFailedDownloadShowsTheAlert) {
  auto made = open("made.html", 2);
  // The empty text stands for a body without any address; the other address is one for which the
  // server was given no picture.
  for (const std::string& address : {std::string(), server_.siteAddress() + "/made/missing.jpg"}) {
    ns::Value body = ns::Value::dictionary();
    if (!address.empty()) body.set("imgUrl", address);
    perform("scan_image:", made, body);
    auto viewer = std::dynamic_pointer_cast<ScanImageViewController>(nav_->presentedViewController());
    ASSERT_TRUE(viewer) << address;
    viewer->loadViewIfNeeded();
    // The alert is presented by the viewer and not by the navigation controller, so the fixture's
    // alert() would find the viewer in its place and return null.
    ASSERT_TRUE(waitFor([&] { return viewer->presentedViewController() != nullptr; })) << address;
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(viewer->presentedViewController());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "网络不给力");
    EXPECT_FALSE(viewer->hud());
    EXPECT_FALSE(viewer->cropperView()->image());
    // Dismissing from the viewer takes away only the alert above it. The viewer itself is closed
    // afterwards, so the next round starts with nothing presented.
    viewer->dismissViewControllerAnimated(false);
    ASSERT_TRUE(waitFor([&] { return viewer->presentedViewController() == nullptr; }));
    viewer->close();
    ASSERT_TRUE(waitFor([&] { return nav_->presentedViewController() == nullptr; }));
  }
}

}  // namespace
