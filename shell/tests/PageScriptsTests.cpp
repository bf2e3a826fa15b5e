// The content-server actions and the page scripts against the content server's loopback
// stand-in: the request each page load sends (method, letter case, fields, the device
// identifier), what the page is given, the script files, the restricted-mode switch and
// filter, and the failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ShellScreenFixture.h"
#include "ns/FileManager.h"
#include "ns/JSON.h"
#include "ns/RunLoop.h"
#include "sec/Keychain.h"
#include "shell/AppDelegate.h"
#include "shell/CWCInfo.h"
#include "shell/CustomWkWebViewController.h"
#include "shell/PageScripts.h"
#include "testkit/ContentServerPeer.h"
#include "testkit/FormBody.h"
#include "ui/Alert.h"
#include "ui/NavigationController.h"
#include "ui/Window.h"
#include "wk/ScriptedEngine.h"

namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  return ns::RunLoop::main().runUntil(done, limit);
}

class PageScriptsTest : public ::testing::Test {
protected:
  void SetUp() override {
    wk::ScriptedEngine::install();
    page_scripts::setSiteAddress(server_.siteAddress());
    page_scripts::setRestrictedHostAddress(restricted_.siteAddress());
  }
  void TearDown() override {
    if (window_) window_->setHidden(true);
    CustomWkWebViewController::pageHooks() = {};
    wk::WebEngine::setFactory({});
  }

  // A page whose load has finished and whose page scripts ran.
  std::shared_ptr<CustomWkWebViewController> open(const std::string& url, std::int64_t level = 0,
                                                  ns::Value body = ns::Value()) {
    page_scripts::install();
    CustomWkWebViewController::pageHooks().appleCheck = nullptr;
    auto info = std::make_shared<CWCInfo>();
    if (body.isDictionary()) info->setBody(body);
    info->setUrlStr(url);
    info->setLevel(level);
    auto controller = CustomWkWebViewController::create(info);
    nav_ = std::make_shared<ui::NavigationController>(controller);
    if (window_) window_->setHidden(true);
    window_ = ui::Window::create();
    window_->setRootViewController(nav_);
    window_->makeKeyAndVisible();
    controller->loadViewIfNeeded();
    EXPECT_TRUE(engine(*controller).finishNavigation());
    return controller;
  }
  static wk::ScriptedEngine& engine(CustomWkWebViewController& c) { return *wk::ScriptedEngine::of(*c.webView()); }
  static bool evaluated(CustomWkWebViewController& c, const std::string& script) {
    const auto& s = engine(c).evaluatedScripts();
    return std::find(s.begin(), s.end(), script) != s.end();
  }
  std::string documentsFile(const std::string& name) {
    auto data = ns::FileManager::defaultManager().contentsAtPath(screen_.device().documentsPath() + "/" + name);
    return data ? data->toString() : std::string();
  }
  std::shared_ptr<ui::AlertController> alert() const {
    return std::dynamic_pointer_cast<ui::AlertController>(nav_->presentedViewController());
  }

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
    const std::size_t before = server_.peer().requestCount();
    auto page = open(c.page);
    ASSERT_TRUE(server_.peer().waitForRequests(before + c.targets.size())) << c.page;
    auto all = server_.peer().requests();
    std::vector<std::string> got;
    for (std::size_t i = before; i < all.size(); ++i) {
      got.push_back(all[i].target);
      EXPECT_EQ(all[i].method, c.method) << c.page;
      const std::string expected = std::string(c.method) == "POST" ? "mime=" + uuid : "";
      EXPECT_EQ(all[i].body, expected) << c.page;
    }
    std::sort(got.begin(), got.end());
    auto want = c.targets;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.page;
  }
  // The identifier: 32 upper-case hexadecimal digits, the same at every call.
  EXPECT_EQ(uuid.size(), 32u);
  EXPECT_TRUE(std::all_of(uuid.begin(), uuid.end(), [](char ch) { return std::isxdigit(ch) && !std::islower(ch); }));
  EXPECT_EQ(CustomWkWebViewController::GetUUID(), uuid);
  ns::Value stored;
  ASSERT_EQ(sec::itemCopyMatching(ns::Value::dictionary({{sec::kSecClass, sec::kSecClassGenericPassword},
                                                         {sec::kSecAttrService, "uuid"},
                                                         {sec::kSecAttrAccount, "uuid"},
                                                         {sec::kSecReturnData, true}}),
                                  &stored),
            sec::errSecSuccess);
  std::string withDashes = stored.getData()->toString();
  EXPECT_EQ(withDashes.size(), 36u);
  withDashes.erase(std::remove(withDashes.begin(), withDashes.end(), '-'), withDashes.end());
  EXPECT_EQ(withDashes, uuid);
}

TEST_F(PageScriptsTest, TheHomePageGetsTheTemplatesAndDataJsHoldsThem) {
  auto page = open("index.html");
  ASSERT_TRUE(waitFor([&] { return evaluated(*page, "init([]);topSwiper();"); }));
  const auto& scripts = engine(*page).evaluatedScripts();
  auto data = std::find_if(scripts.begin(), scripts.end(),
                           [](const std::string& s) { return s.rfind("window.data = ", 0) == 0; });
  ASSERT_NE(data, scripts.end());
  const std::string text = data->substr(std::string("window.data = ").size());
  auto reply = ns::JSON::read(text);
  ASSERT_TRUE(reply);
  EXPECT_EQ(page_scripts::status(*reply), 1);
  EXPECT_EQ((*reply)["data"].size(), 6u);
  EXPECT_TRUE(waitFor([&] { return documentsFile("data.js") == "var data=" + text + ";"; }));
  // No favourites yet: mycollect answers null and the ids stay unset.
  EXPECT_FALSE(screen_.delegate()->ids());
}

TEST_F(PageScriptsTest, CollectedIdsArePatchedIntoTheHomePageAndTheFavourites) {
  testkit::HTTPPeer collected;
  collected.route("/kavo/index.php", [](const testkit::RecordedRequest& r) {
    std::string body = r.query.find("a=mycollect") != std::string::npos
                           ? R"({"status":1,"data":[{"id":"4","title":"a"},{"id":"9"},{"id":"12"}]})"
                           : R"({"status":0,"data":null})";
    return testkit::Reply::ok(body).header("Content-Type", "application/json");
  });
  page_scripts::setSiteAddress(collected.url("/").substr(0, collected.url("/").size() - 1));
  auto home = open("index.html");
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
  EXPECT_TRUE(waitFor([&] { return evaluated(*keep, "init([], []);"); }));
  auto my = open("my.html");
  EXPECT_TRUE(waitFor([&] { return evaluated(*my, "setUserName('小明');"); }));
  auto search = open("search.html");
  EXPECT_TRUE(evaluated(*search, "init()"));
  EXPECT_TRUE(waitFor([&] { return documentsFile("searchdata.js").rfind("var searchdata={", 0) == 0; }));
  EXPECT_NE(documentsFile("searchdata.js").find("生日快乐"), std::string::npos);
}

TEST_F(PageScriptsTest, PagesStartWithTheirBodyAndTheListTitleFollowsRestrictedMode) {
  auto body = ns::Value::dictionary({{"title", "微信"}, {"id", "3"}, {"text", "it's </script>"}});
  auto make = open("make.html", 1, body);
  EXPECT_TRUE(
      evaluated(*make, "template(" + CustomWkWebViewController::bv_jsonStringWithPrettyPrint(false, body) + ")"));
  auto made = open("made.html", 2, body);
  EXPECT_TRUE(evaluated(*made, "init(" + CustomWkWebViewController::bv_jsonStringWithPrettyPrint(false, body) + ")"));

  // Every page's load starts its list again at the top.
  auto off = open("list.html", 1, body);
  EXPECT_TRUE(evaluated(*off, R"(init(null, 0, {"title":"微信"}))"));
  screen_.delegate()->setWebchat("表白");
  auto on = open("list.html", 1, body);
  EXPECT_TRUE(evaluated(*on, R"(init(null, 0, {"title":"表白"}))"));
  screen_.delegate()->setList_click_idx(5);
  screen_.delegate()->setIds("[1,2]");
  auto root = open("list.html", 0, body);
  EXPECT_TRUE(evaluated(*root, "init([1,2], 5)"));
}

TEST_F(PageScriptsTest, TheRestrictedFilterKeepsTheExceptions) {
  auto reply = *ns::JSON::read(
      R"({"status":1,"data":[{"title":"证件照"},{"title":"宾利证书"},{"title":"微信头像"},{"title":"箱子里的钱"},)"
      R"({"title":"零钱"},{"title":"生日"},{"id":"7"}]})");
  auto filtered = page_scripts::restrictedFilter(reply);
  EXPECT_EQ(ns::JSON::write(filtered["data"]).value(),
            R"([{"title":"宾利证书"},{"title":"箱子里的钱"},{"title":"生日"},{"id":"7"}])");
  EXPECT_EQ(filtered["status"].integerValue(), 1);
  EXPECT_EQ(reply["data"].size(), 7u);  // the reply itself is untouched

  struct Case {
    const char* json;
    std::optional<std::int64_t> status;
  } cases[] = {{R"({"status":1})", 1},
               {R"({"status":"1"})", 1},
               {R"({"status":"0"})", 0},
               {R"({"status":"x1"})", std::nullopt},
               {R"({"status":null})", std::nullopt},
               {R"({})", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(page_scripts::status(*ns::JSON::read(c.json)), c.status) << c.json;
}

TEST_F(PageScriptsTest, TheRestrictedSwitchIsOnOnceTheHostAnswers) {
  auto page = open("about.html");
  EXPECT_FALSE(screen_.delegate()->webchat());
  page->appleCheck();
  EXPECT_TRUE(waitFor([&] { return screen_.delegate()->webchat() == std::optional<std::string>("表白"); }));
  ASSERT_EQ(restricted_.peer().requests("/apple.json").size(), 1u);
  EXPECT_EQ(restricted_.peer().requests("/apple.json")[0].method, "GET");

  testkit::HTTPPeer gone;
  gone.route("/apple.json", testkit::Reply::status(500));
  page_scripts::setRestrictedHostAddress(gone.url("/").substr(0, gone.url("/").size() - 1));
  page->appleCheck();
  EXPECT_TRUE(waitFor([&] { return !screen_.delegate()->webchat(); }));
}

TEST_F(PageScriptsTest, AStalledServerGivesTheAlertAfterTheTimeOutButTheHomePageOnlyHidesTheHud) {
  testkit::HTTPPeer stalled;
  stalled.setDefault([](const testkit::RecordedRequest&) { return testkit::Reply::stall(); });
  page_scripts::setSiteAddress(stalled.url("/").substr(0, stalled.url("/").size() - 1));
  const auto start = std::chrono::steady_clock::now();
  auto my = open("my.html");
  my->setMsg("");
  ASSERT_TRUE(waitFor([&] { return alert() != nullptr; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
  EXPECT_EQ(alert()->title(), "网络不给力");
  EXPECT_FALSE(my->hud());

  auto home = open("index.html");
  ASSERT_TRUE(stalled.waitForRequests(3));
  home->setMsg("");
  EXPECT_TRUE(waitFor([&] { return !home->hud(); }));
  EXPECT_FALSE(alert());
}

}  // namespace
