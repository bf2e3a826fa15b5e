/*
 * Drives the web authorisation flow through KTApi and the shared WapAuthHandler, with a scripted
 * engine that records loads instead of fetching pages. A test starts a flow with sendAuthReq, runs
 * the main loop until the expected load appears, feeds application-scheme URLs back through
 * handleOpenURL and checks what its Recorder received. The handler is one instance for the whole
 * process, so the fixture ends the flow and lets the loop settle after each test. The uid check
 * needs fresh processes and therefore starts children.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "device/Device.h"
#include "kite/KTApi.h"
#include "kite/WapAuthHandler.h"
#include "kite/tests/KiteFixtures.h"
#include "ns/RunLoop.h"
#include "ns/StringUtils.h"
#include "testkit/ChildTest.h"
#include "testkit/TempDevice.h"
#include "ui/Alert.h"
#include "ui/Bars.h"
#include "ui/NavigationController.h"
#include "ui/Window.h"
#include "wk/ScriptedEngine.h"
#include "wk/WebEngine.h"

namespace {

using kitetest::appOptions;
using kitetest::Recorder;
using kitetest::url;

constexpr const char* kWapAppID = "ktwapa11";

// The web authorisation with Kite absent, on the scripted web engine.
class WapAuthHandlerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("APP_KITE_OPEN_PLATFORM", "http://127.0.0.1:9/", 1);
    wk::ScriptedEngine::install();
    // URLs that leave the web view for the application land in urls_. They do not reach KTApi by
    // themselves; a test passes them on to handleOpenURL.
    token_ = device_.device()->registerURLHandler(
        "com.example.app", [this](const std::string& url, const std::string&) { urls_.push_back(url); });
    ASSERT_TRUE(KTApi::registerApp(kWapAppID));
    root_ = std::make_shared<ui::ViewController>();
    window_ = ui::Window::create();
    window_->setRootViewController(root_);
    window_->makeKeyAndVisible();
    request_ = std::make_shared<SendAuthReq>();
    // The comma, space and ampersand make escaping visible: the first test expects
    // "snsapi_userinfo%2Ca%20b%26c" in the address.
    request_->setScope("snsapi_userinfo,a b&c");
  }
  // The flow ends first, while its window and device still exist, and the loop then finishes
  // pending work such as the dismissal. The URL handler captures this fixture, so it must be
  // unregistered before the fixture is destroyed.
  void TearDown() override {
    handler()->endWapAuth();
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the end of the flow did not settle";
    window_->setHidden(true);
    device_.device()->unregisterURLHandler(token_);
    wk::WebEngine::setFactory({});
    ::unsetenv("APP_KITE_OPEN_PLATFORM");
  }

  static std::shared_ptr<WapAuthHandler> handler() { return WapAuthHandler::shareWapAuthHandlerInstance(); }
  std::shared_ptr<KTUIWebViewControll> controller() { return handler()->webViewController(); }
  // Call this only while a flow runs: controller() is empty once the flow has ended, and it is
  // dereferenced here.
  wk::ScriptedEngine* page() { return wk::ScriptedEngine::of(controller()->webView()->webView()); }
  // Waits until the flow's page has asked for `count` loads; the last one's address.
  std::string loaded(std::size_t count) {
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return page() && page()->loads().size() >= count; }));
    // A failed wait above is not fatal, so an empty address is returned and the caller's own
    // comparison fails instead of reading an empty list.
    if (!page() || page()->loads().empty()) return "";
    return page()->loads().back().request.url()->absoluteString();
  }
  bool presented() { return root_->presentedViewController() != nullptr; }

  // Declared first, so destroyed last: the device outlives the controllers, window and request
  // below.
  testkit::TempDevice device_{appOptions(kWapAppID)};
  std::shared_ptr<ui::ViewController> root_;
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<SendAuthReq> request_;
  std::vector<std::string> urls_;
  uint64_t token_ = 0;
};

TEST_F(WapAuthHandlerTest, TheFlowRunsFromMobileCheckToKitesCode) {
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(KTApi::sendAuthReq(request_, root_, recorder));
  ASSERT_TRUE(handler()->isRunning());
  auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(root_->presentedViewController());
  ASSERT_TRUE(navigation);
  // The page's controller sits inside a navigation controller, whose bar carries the cancel
  // button.
  EXPECT_EQ(navigation->topViewController(), controller());
  EXPECT_EQ(controller()->title(), "Kite登录");
  ASSERT_TRUE(controller()->navigationItem().leftBarButtonItem());
  EXPECT_EQ(controller()->navigationItem().leftBarButtonItem()->title(), "取消");
  EXPECT_EQ(controller()->navigationItem().leftBarButtonItem()->style(), ui::BarButtonItemStyle::Bordered);
  // The mobile-check page comes a moment later.
  EXPECT_TRUE(page()->loads().empty());
  const std::string check = loaded(1);
  EXPECT_TRUE(ns::hasPrefix(check, std::string("http://127.0.0.1:9/connect/mobilecheck?appid=") + kWapAppID + "&uid="))
      << check;

  // Kite's page passes the phone number through the application's scheme.
  EXPECT_FALSE(KTApi::handleOpenURL(url(std::string(kWapAppID) + "://wapoauth?"), recorder));
  // A query with a pair is accepted and leads to the second load; the empty query above is
  // refused.
  EXPECT_TRUE(KTApi::handleOpenURL(url(std::string(kWapAppID) + "://wapoauth?mobile=138"), recorder));
  const std::string sms = loaded(2);
  // "&uid=" is five characters long and the uid ends the address, so the rest of the string is the
  // uid. The second page must carry the same one.
  const std::string uid = check.substr(check.find("&uid=") + 5);
  // The redirect address is the application id followed by "://oauth", escaped to
  // "%3A%2F%2Foauth". A request without a state still sends an empty "state=" field.
  EXPECT_EQ(
      sms, std::string("http://127.0.0.1:9/connect/smsauthorize?appid=") + kWapAppID + "&redirect_uri=" + kWapAppID +
               "%3A%2F%2Foauth&response_type=code&scope=snsapi_userinfo%2Ca%20b%26c&state=&uid=" + uid + "&mobile=138");
  EXPECT_TRUE(recorder->responses.empty());

  // The authorisation URL ends the flow, whoever the dispatch's delegate is.
  auto other = std::make_shared<Recorder>();
  EXPECT_TRUE(KTApi::handleOpenURL(url(std::string(kWapAppID) + "://oauth?code=c1&state="), other));
  EXPECT_FALSE(handler()->isRunning());
  EXPECT_FALSE(controller());
  // The handler lets go of its controller at once, but the dismissal completes on the run loop and
  // has to be waited for.
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return !presented(); }));
  // The response goes to the delegate given to this handleOpenURL, not to the one given to
  // sendAuthReq.
  ASSERT_EQ(other->responses.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<SendAuthResp>(other->responses[0])->code(), "c1");
  EXPECT_TRUE(recorder->responses.empty());
  // Outside a flow the page's URL is no longer the handler's.
  EXPECT_FALSE(KTApi::handleOpenURL(url(std::string(kWapAppID) + "://wapoauth?mobile=138"), recorder));
}

// Presses cancel twice: declining the alert must leave the flow running without an answer, and
// confirming it must answer the delegate of sendAuthReq with -2.
TEST_F(WapAuthHandlerTest, CancellingAsksFirstAndAnswersMinusTwo) {
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(KTApi::sendAuthReq(request_, root_, recorder));
  loaded(1);
  controller()->navigationItem().leftBarButtonItem()->perform();
  auto alert = ui::visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "");
  EXPECT_EQ(alert->message, "取消后将退出本次登录");
  EXPECT_EQ(alert->buttons, (std::vector<std::string>{"继续登录", "退出登录"}));
  ASSERT_TRUE(ui::tapAlertButton("继续登录"));
  EXPECT_TRUE(handler()->isRunning());
  EXPECT_TRUE(recorder->responses.empty());

  controller()->navigationItem().leftBarButtonItem()->perform();
  ASSERT_TRUE(ui::tapAlertButton("退出登录"));
  // There is no wait here: the answer is expected by the time the tap returns.
  ASSERT_EQ(recorder->responses.size(), 1u);
  auto response = std::dynamic_pointer_cast<SendAuthResp>(recorder->responses[0]);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->errCode(), -2);
  EXPECT_FALSE(response->code());
  EXPECT_FALSE(handler()->isRunning());
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return !presented(); }));
}

TEST_F(WapAuthHandlerTest, ASecondFlowReplacesTheFirstSilentlyAndDelegatesAreNotKept) {
  auto first = std::make_shared<Recorder>();
  ASSERT_TRUE(KTApi::sendAuthReq(request_, root_, first));
  loaded(1);
  // Holding the first controller keeps its memory in use, so the second cannot be created at the
  // same address and make the comparison below fail by chance.
  const auto firstController = controller();
  auto second = std::make_shared<Recorder>();
  ASSERT_TRUE(KTApi::sendAuthReq(request_, root_, second));
  EXPECT_NE(controller(), firstController);
  EXPECT_TRUE(first->responses.empty());

  // The flow does not keep its delegate alive; cancelling without one just ends it.
  std::weak_ptr<Recorder> gone = second;
  second.reset();
  EXPECT_TRUE(gone.expired());
  // The second page has to be presented and own a web view before its cancel button is used.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return presented() && controller()->webView(); }));
  controller()->navigationItem().leftBarButtonItem()->perform();
  ASSERT_TRUE(ui::tapAlertButton("退出登录"));
  EXPECT_FALSE(handler()->isRunning());
}

TEST_F(WapAuthHandlerTest, TheApplicationsSchemeLeavesTheWebView) {
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(KTApi::sendAuthReq(request_, root_, recorder));
  loaded(1);
  // A form on Kite's page sends the user back to the application.
  page()->navigate(ns::URLRequest(url(std::string(kWapAppID) + "://oauth?code=c2&state=")),
                   wk::NavigationType::FormSubmitted);
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !urls_.empty(); }));
  EXPECT_EQ(urls_[0], std::string(kWapAppID) + "://oauth?code=c2&state=");
  // The count stays at one: the application's address was handed out, not loaded as a page.
  EXPECT_EQ(page()->loads().size(), 1u);
  EXPECT_TRUE(KTApi::handleOpenURL(url(urls_[0]), recorder));
  EXPECT_EQ(std::dynamic_pointer_cast<SendAuthResp>(recorder->responses.at(0))->code(), "c2");
}

// What Kite's page passes on is appended as pairs, escaped: it cannot end the query, add a
// fragment, or name a field the address sets itself.
TEST_F(WapAuthHandlerTest, ThePassedPairsCannotReshapeTheAddress) {
  ASSERT_TRUE(KTApi::sendAuthReq(request_, root_, std::make_shared<Recorder>()));
  // With nothing passed on, the address ends in "&", so each expected result below is this prefix
  // plus the surviving pairs.
  const std::string address = handler()->getSMSAuthorizeUrl("");
  ASSERT_TRUE(ns::hasSuffix(address, "&")) << address;
  // Reserved names are matched without regard to case, so the third case keeps only "x", split at
  // its first "=" to give "x=a%3Db". Valid escapes such as "%2F" stay as they are, while the "%"
  // of "%zz" becomes "%25". The empty pair in "&&" disappears and a space becomes "%20".
  const struct {
    const char* passed;
    const char* appended;
  } cases[] = {
      {"mobile=138", "mobile=138"},
      {"mobile=138&redirect_uri=evil%3A%2F%2Foauth", "mobile=138"},
      {"REDIRECT_URI=e&State=s&uid=1&appid=x&scope=y&response_type=token&x=a=b", "x=a%3Db"},
      {"mobile=138#https://evil.example/", "mobile=138%23https://evil.example/"},
      {"ticket=a%2Fb+c&flag&&n=1 2", "ticket=a%2Fb+c&flag&n=1%202"},
      {"m=%zz%", "m=%25zz%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passed);
    const std::string sms = handler()->getSMSAuthorizeUrl(c.passed);
    EXPECT_EQ(sms, address + c.appended);
    const auto parsed = ns::URL::URLWithString(sms);
    ASSERT_TRUE(parsed);
    // A "#" that got through unescaped would show up here as a fragment.
    EXPECT_FALSE(parsed->fragment());
  }
}

// The flow's uid is the child's first draw in a fresh process.
TEST(WapAuthUidChild, DISABLED_PrintsItsFirstUid) {
  // The DISABLED_ prefix keeps this out of ordinary runs; the variable also skips it when disabled
  // tests are run directly.
  if (!std::getenv("WAP_UID_CHILD")) GTEST_SKIP() << "runs only as a child of WapAuthUid";
  testkit::TempDevice device(appOptions(kWapAppID));
  ASSERT_TRUE(KTApi::registerApp(kWapAppID));
  const auto handler = WapAuthHandler::shareWapAuthHandlerInstance();
  // Neither a parent controller nor a delegate is needed, since only the address is read.
  ASSERT_TRUE(handler->beginWapAuth(std::make_shared<SendAuthReq>(), nullptr, kWapAppID, nullptr));
  const std::string check = handler->getMobileCheckUrl();
  std::printf("uid=%s;\n", check.substr(check.find("&uid=") + 5).c_str());
  handler->endWapAuth();
}

// Every process draws its own: a page cannot tell the next application's uid in advance.
TEST(WapAuthUid, FreshProcessesDrawDifferentUids) {
  std::vector<std::string> uids;
  for (int i = 0; i < 2; ++i) {
    testkit::ChildTest child("WapAuthUidChild.DISABLED_PrintsItsFirstUid", {"WAP_UID_CHILD=1"});
    ASSERT_TRUE(child.passed());
    const std::string& out = child.output();
    const std::size_t at = out.find("uid=");
    ASSERT_NE(at, std::string::npos) << out;
    // Skips the four characters of "uid=" and stops before ";". For "uid=57;" at position 0 the
    // ";" is at 6, so the length is 6 - 0 - 4 = 2 and the text "57".
    uids.push_back(out.substr(at + 4, out.find(';', at) - at - 4));
    // The upper bound is 2^31 - 1. Text that does not start with a number makes stoull throw,
    // which also fails the test.
    EXPECT_LE(std::stoull(uids.back()), 2147483647ull);
  }
  EXPECT_NE(uids[0], uids[1]);
}

}  // namespace
