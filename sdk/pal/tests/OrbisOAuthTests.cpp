#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ns/RunLoop.h"
#include "ns/StringUtils.h"
#include "pal/ConfigManager.h"
#include "pal/OrbisOAuth.h"
#include "pal/PalApi.h"
#include "pal/PalApiDatastore.h"
#include "pal/PalApiMessage.h"
#include "pal/PalApiObject.h"
#include "pal/PalServiceAddresses.h"
#include "pal/TXAppidConvert.h"
#include "pal/TcApiTool.h"
#include "sc/NetworkMonitor.h"
#include "testkit/ConsoleLogCapture.h"
#include "testkit/HTTPPeer.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/OpenPlatformPeer.h"
#include "testkit/peers/PalPeer.h"
#include "ui/Alert.h"
#include "ui/ApplicationDriver.h"
#include "ui/Window.h"
#include "wk/ScriptedEngine.h"

namespace {

// Writes the login events down as short texts, so that a test compares the whole sequence and
// notices an extra or repeated call. Replies are kept apart from them with the name of their
// operation. The optional members are the delegate's answers to questions, and nullopt stands for
// a delegate that gives none.
class OAuthSession : public OrbisSessionDelegate {
public:
  std::vector<std::string> calls;
  void orbisDidLogin() override { calls.push_back("login"); }
  void orbisDidNotLogin(bool cancelled) override { calls.push_back(cancelled ? "cancelled" : "failed"); }
  void orbisDidNotNetWork() override { calls.push_back("no network"); }
  void orbisDidLogout() override { calls.push_back("logout"); }
  std::vector<std::pair<std::string, std::shared_ptr<APIResponse>>> replies;
  void getUserInfoResponse(const std::shared_ptr<APIResponse>& r) override { replies.emplace_back("userInfo", r); }
  void getListAlbumResponse(const std::shared_ptr<APIResponse>& r) override { replies.emplace_back("listAlbum", r); }
  void addShareResponse(const std::shared_ptr<APIResponse>& r) override { replies.emplace_back("addShare", r); }
  void getVipInfoResponse(const std::shared_ptr<APIResponse>& r) override { replies.emplace_back("vipInfo", r); }

  // False stands for a delegate without orbisDidUpdate. It is then not asked about permissions
  // either, and the reply goes straight to it.
  bool handles = true;
  // What the delegate says when the server demands a permission: with false the reply is held
  // back, with true it is delivered.
  std::optional<bool> performIncrAuth;
  std::vector<std::string> asked;
  bool handlesUpdates() const override { return handles; }
  void orbisDidUpdate(OrbisOAuth&) override { calls.push_back("updated"); }
  void orbisFailedUpdate(int reason) override { calls.push_back("update failed " + std::to_string(reason)); }
  std::optional<bool> orbisNeedPerformIncrAuth(OrbisOAuth&, const std::vector<std::string>& permissions) override {
    asked.insert(asked.end(), permissions.begin(), permissions.end());
    return performIncrAuth;
  }

  std::optional<bool> rotates, rotatesToPortraitOnly;
  std::optional<unsigned> orientations;
  std::optional<bool> orbisWebViewShouldAutorotateToInterfaceOrientation(int orientation) override {
    // There are three settings: unset gives no answer, true allows orientation 1 alone, and false
    // allows them all.
    if (!rotatesToPortraitOnly) return std::nullopt;
    return *rotatesToPortraitOnly ? orientation == 1 : true;
  }
  std::optional<unsigned> orbisWebViewSupportedInterfaceOrientationsWithWebkit() override { return orientations; }
  std::optional<bool> orbisWebViewShouldAutorotateWithWebkit() override { return rotates; }
};

// The title of the alert in front, or "" when none shows.
std::string frontAlertTitle() {
  auto alert = ui::visibleAlert();
  return alert ? alert->title : std::string();
}

class OrbisOAuthTest : public ::testing::Test {
protected:
  // Hands incoming URLs to the login object, which is how answers from Pal and from the browser
  // get in. The count goes up first, so a URL is counted whatever the handler returns.
  class AppDelegate : public ui::ApplicationDelegate {
  public:
    int handled = 0;
    std::optional<bool> handleOpenURL(ui::Application&, const ns::URL& url) override {
      ++handled;
      return OrbisOAuth::HandleOpenURL(url);
    }
  };
  static testkit::TempDevice::Options options() {
    testkit::TempDevice::Options o;
    o.urlSchemes = {"orbis100"};
    return o;
  }
  void SetUp() override {
    OpenApi::clearParam();
    wk::ScriptedEngine::install();
    platform_.pointSDKHere();
    driver_ = ui::ApplicationDriver::create(app_);
    driver_->launch();
  }
  void TearDown() override {
    // The object goes before the loop runs dry, so its remaining work ends while the scripted
    // engine is still installed.
    oauth_.reset();
    // Alerts left up would be drawn in every later test of this process.
    for (const auto& w : ui::Window::visibleWindows()) w->setHidden(true);
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
    wk::WebEngine::setFactory({});
    // Some tests inject an offline state into the shared monitor. Left there, it would make the
    // logins of later tests end at once with "no network".
    sc::NetworkMonitor::shared().inject(std::nullopt);
    OpenApi::clearParam();
  }
  bool waitForCalls(std::size_t n) {
    // Waits for n entries in total and not for n new ones. A test with several logins in a row
    // counts on, or clears `calls` in between.
    return ns::RunLoop::main().runUntil([&] { return session_->calls.size() >= n; });
  }
  // Starts a web login (no Pal installed) and lets the page go to the redirect.
  void webLoginTo(const std::string& redirect) {
    // A failed ASSERT leaves this helper but not the test that called it, so the caller still has
    // to wait for the outcome itself.
    ASSERT_TRUE(oauth_->authorize({"get_user_info"}));
    ASSERT_EQ(OrbisOAuth::authorizeState(), OpenApiAuthorizeWeb);
    ASSERT_TRUE(oauth_->loginKit());
    // The redirect is given straight to the login kit. False means that the kit took it as the
    // answer and the page does not load it.
    EXPECT_FALSE(oauth_->loginKit()->shouldStartLoad(redirect));
  }

  testkit::TempDevice device_{options()};
  testkit::OpenPlatformPeer platform_;
  std::shared_ptr<AppDelegate> app_ = std::make_shared<AppDelegate>();
  std::shared_ptr<ui::ApplicationDriver> driver_;
  std::shared_ptr<OAuthSession> session_ = std::make_shared<OAuthSession>();
  std::shared_ptr<OrbisOAuth> oauth_;
};

TEST_F(OrbisOAuthTest, CreationNormalisesTheAppIdAndRegisters) {
  // A leading zero is dropped, and an empty id becomes "0". Eleven digits, a letter or no id at
  // all leave the object without an app id and without a delegate.
  const struct {
    std::optional<std::string> given;
    std::optional<std::string> appId;
  } cases[] = {{"100", "100"},
               {"0100", "100"},
               {"", "0"},
               {"12345678901", std::nullopt},
               {"12a", std::nullopt},
               {std::nullopt, std::nullopt}};
  std::string scheme = OpenApi::registeredScheme();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("(nil)"));
    OpenApi::clearParam();
    auto oauth = OrbisOAuth::create(c.given, session_);
    EXPECT_EQ(oauth->appId(), c.appId);
    EXPECT_EQ(oauth->sessionDelegate() != nullptr, c.appId.has_value());
    // An unconfigured object registers nothing.
    if (c.appId) scheme = "orbis" + *c.appId;
    // clearParam() does not remove the registered scheme. The empty id registers "orbis0", and the
    // three refused ids after it must leave exactly that in place.
    EXPECT_EQ(OpenApi::registeredScheme(), scheme);
  }

  oauth_ = OrbisOAuth::create("100", session_);
  TXAppidConvert convert;
  // The expected scheme is worked out with the converter itself, so the check is that creation
  // stored this id's result.
  ASSERT_TRUE(convert.InitWithAppId("100"));
  EXPECT_EQ(PalApiDatastore::instance().scheme(), convert.GetMPalAppId());
  EXPECT_EQ(PalApiDatastore::instance().appId(), "100");
  // Only the scheme decides here: both URLs have the same host and path, and the one with another
  // app id is turned away.
  EXPECT_TRUE(OrbisOAuth::CanHandleOpenURL(*ns::URL::URLWithString("orbis100://psapp/anything")));
  EXPECT_FALSE(OrbisOAuth::CanHandleOpenURL(*ns::URL::URLWithString("orbis101://psapp/anything")));
  EXPECT_EQ(oauth_->getOwnBaseUrl(), "orbis100://www.pal.example");
  EXPECT_EQ(OrbisOAuth::sdkVersion(), "2.9.3");
  // The configuration fetches reach the stand-in.
  EXPECT_TRUE(ns::RunLoop::main().runUntil(
      [&] { return !platform_.requestsTo("/palconnectopen/openapi/policy_conf").empty(); }));

  // A nil delegate registers nothing with the exchange.
  OpenApi::clearParam();
  auto silent = OrbisOAuth::create("100", nullptr);
  EXPECT_EQ(silent->appId(), "100");
  EXPECT_FALSE(silent->sessionDelegate());
}

TEST_F(OrbisOAuthTest, SessionValidityAndTheSaltedToken) {
  oauth_ = OrbisOAuth::create("100", session_);
  EXPECT_FALSE(oauth_->isSessionValid());
  EXPECT_FALSE(oauth_->isOpenIdValid());
  oauth_->setAccessToken("T");
  // One second in the past is enough: a token alone does not make a session, its date has to lie
  // ahead.
  oauth_->setExpirationDate(ns::Date::fromTimeIntervalSinceNow(-1));
  EXPECT_FALSE(oauth_->isSessionValid());
  oauth_->setExpirationDate(ns::Date::distantFuture());
  EXPECT_TRUE(oauth_->isSessionValid());
  oauth_->setOpenId("O");
  EXPECT_TRUE(oauth_->isOpenIdValid());
  // The open id is also handed to the shared datastore, where the messaging side finds it.
  EXPECT_EQ(PalApiDatastore::instance().openId(), "O");
  // The token "T", the app id "100" and the open id "O" stand side by side in the hashed text, so
  // the result depends on all three.
  EXPECT_EQ(oauth_->localEncrytedToken(), TcApiTool::md5("wimbrel&kit&yhnbg###60283%%T100Oplume7.2"));

  auto skeyOnly = OrbisOAuth::create("100", session_);
  // A uin with an skey is a second form of session. It counts as valid with no token, open id or
  // expiry date set.
  skeyOnly->setUin("10001");
  skeyOnly->setSkey("S");
  EXPECT_TRUE(skeyOnly->isSessionValid());
  EXPECT_TRUE(skeyOnly->isOpenIdValid());
}

TEST_F(OrbisOAuthTest, LogoutClearsTheSessionAndTellsWhoListens) {
  oauth_ = OrbisOAuth::create("100", session_);
  oauth_->setAccessToken("T");
  oauth_->setOpenId("O");
  oauth_->setExpirationDate(ns::Date::distantFuture());
  auto other = std::make_shared<OAuthSession>();
  // The session delegate comes before the argument: while it exists, `other` hears nothing.
  oauth_->logout(other);
  EXPECT_FALSE(oauth_->accessToken());
  EXPECT_FALSE(oauth_->openId());
  EXPECT_FALSE(oauth_->isSessionValid());
  EXPECT_EQ(session_->calls, (std::vector<std::string>{"logout"}));
  EXPECT_TRUE(other->calls.empty());

  // Without a session delegate the argument hears it.
  session_.reset();
  oauth_->logout(other);
  EXPECT_EQ(other->calls, (std::vector<std::string>{"logout"}));
}

TEST_F(OrbisOAuthTest, LoginThroughPal) {
  // While this peer exists Pal counts as installed, so authorize() goes to it and opens no page.
  testkit::PalPeer pal;
  oauth_ = OrbisOAuth::create("100", session_);
  EXPECT_TRUE(OrbisOAuth::iphonePalInstalled());
  EXPECT_TRUE(OrbisOAuth::iphonePalSupportSSOLogin());
  ASSERT_TRUE(oauth_->authorize({"get_user_info"}));
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(session_->calls, (std::vector<std::string>{"login"}));
  EXPECT_FALSE(oauth_->loginKit());  // no page opened
  EXPECT_TRUE(oauth_->isSessionValid());
  EXPECT_TRUE(oauth_->openId() && !oauth_->openId()->empty());
  EXPECT_EQ(PalApiDatastore::instance().openId(), oauth_->openId());
  EXPECT_EQ(OrbisOAuth::authorizeState(), OpenApiAuthorizeIdle);

  // The user cancels in Pal.
  pal.setLoginAnswer(ns::Value::dictionary({{"user_cancelled", "YES"}}));
  ASSERT_TRUE(oauth_->authorize({"get_user_info"}));
  // Two, because the "login" of the first attempt is still in the list.
  ASSERT_TRUE(waitForCalls(2));
  EXPECT_EQ(session_->calls.back(), "cancelled");
}

TEST_F(OrbisOAuthTest, ThePendingPalLoginEndsWhenTheAppComesBack) {
  testkit::PalPeer pal;
  oauth_ = OrbisOAuth::create("100", session_);
  ASSERT_TRUE(oauth_->authorize({"get_user_info"}));
  EXPECT_EQ(OrbisOAuth::authorizeState(), OpenApiAuthorizePalApp);
  // Posted by hand to stand for the user's return to the application. It ends the waiting state
  // even though Pal has not answered yet.
  ns::NotificationCenter::defaultCenter().post(ui::ApplicationDidBecomeActiveNotification);
  EXPECT_EQ(OrbisOAuth::authorizeState(), OpenApiAuthorizeIdle);
  // The late answer still completes the login.
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(session_->calls, (std::vector<std::string>{"login"}));
}

TEST_F(OrbisOAuthTest, WebLoginFetchesTheOpenId) {
  // The open id may come bare or inside "callback( ... );". A reply without one, one too short to
  // hold the wrapper, and one with broken JSON must each end the login as failed and not leave it
  // hanging.
  const struct {
    const char* what;
    std::string reply;
    const char* outcome;
    std::optional<std::string> openId;
  } cases[] = {
      {"JSONP", "callback( {\"client_id\":\"100\",\"openid\":\"OPENX\"} );", "login", "OPENX"},
      {"plain JSON", "{\"openid\":\"OPENY\"}", "login", "OPENY"},
      {"no open id", "{\"client_id\":\"100\"}", "failed", std::nullopt},
      {"short wrapper", "callback(", "failed", std::nullopt},
      {"malformed", "callback( {\"openid\": );", "failed", std::nullopt},
  };
  oauth_ = OrbisOAuth::create("100", session_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session_->calls.clear();
    // A stand-in per case: the m_me call asks again after a reply that is not JSON.
    testkit::OpenPlatformPeer platform;
    platform.pointSDKHere();
    // Four equal replies are queued so that a repeated request gets the same bad text and not a
    // default one.
    for (int i = 0; i < 4; ++i) platform.enqueue("/oauth2.0/m_me", testkit::Reply::ok(c.reply));
    // The redirect has a token but no open id, which is what makes the object ask for it.
    webLoginTo("auth://www.pal.example#access_token=T&expires_in=600");
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_EQ(session_->calls, (std::vector<std::string>{c.outcome}));
    if (c.openId) {
      EXPECT_EQ(oauth_->openId(), c.openId);
    }
    const auto requests = platform.requestsTo("/oauth2.0/m_me");
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests[0].query.find("access_token=T"), std::string::npos);
    // The login is taken off the pending list whether it succeeded or failed.
    EXPECT_EQ(oauth_->pendingWebLogins(), 0u);
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return oauth_->pendingAPIRequests() == 0; })) << "timed out";
  }
}

TEST_F(OrbisOAuthTest, WebLoginWithTheOpenIdOrAFailure) {
  oauth_ = OrbisOAuth::create("100", session_);
  // This redirect already names the open id, so the login ends without another request, as the
  // check on "m_me" confirms.
  webLoginTo("auth://www.pal.example#access_token=T&openid=O&expires_in=600&encrytoken=E");
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(session_->calls, (std::vector<std::string>{"login"}));
  EXPECT_EQ(oauth_->openId(), "O");
  EXPECT_EQ(oauth_->encryToken(), "E");
  EXPECT_TRUE(platform_.requestsTo("/oauth2.0/m_me").empty());
  // The kit reports a success again when its window closes after an answer by URL, and a
  // late failure may follow: the login ended with its first answer.
  const std::string first = *oauth_->loginKit()->serial;
  oauth_->loginViewKitDidSucceedLogin(*oauth_->loginKit(), first);
  oauth_->loginViewKitDidFailuredWithError(*oauth_->loginKit(), std::nullopt, first);
  EXPECT_EQ(session_->calls, (std::vector<std::string>{"login"}));
  EXPECT_EQ(oauth_->pendingWebLogins(), 0u);

  // The user cancels on the page.
  webLoginTo("auth://www.pal.example#error=access_denied");
  // The count of two also shows that the repeated answers above added nothing. "access_denied" is
  // taken as the user's own cancellation.
  ASSERT_TRUE(waitForCalls(2));
  EXPECT_EQ(session_->calls.back(), "cancelled");

  // Answers for a serial that is not pending, or from another kit, reach nobody.
  OBLoginViewKit& kit = *oauth_->loginKit();
  oauth_->loginViewKitDidSucceedLogin(kit, "999999");
  oauth_->loginViewKitDidFailuredWithError(kit, ns::Error("NSURLErrorDomain", -1009), "999999");
  auto stranger = OBLoginViewKit::create();
  // A new login makes a serial pending. The stranger then uses that valid serial, so it can only
  // be turned away for being another kit.
  ASSERT_TRUE(oauth_->authorize({"get_user_info"}));
  const std::string serial = *oauth_->loginKit()->serial;
  oauth_->loginViewKitDidSucceedLogin(*stranger, serial);
  EXPECT_EQ(session_->calls.size(), 2u);
  // No network on the page.
  oauth_->loginViewKitDidFailuredWithError(*oauth_->loginKit(), ns::Error("NSURLErrorDomain", -1009), serial);
  EXPECT_EQ(session_->calls.back(), "no network");
  const auto alert = ui::visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "网络错误");
  EXPECT_EQ(alert->message, "网络连接不可用。");
  EXPECT_EQ(alert->buttons, (std::vector<std::string>{"我知道啦"}));
  EXPECT_TRUE(ui::tapAlertButton("我知道啦"));
  EXPECT_FALSE(oauth_->timer());  // the watch ended with the page
}

// Both logins bring a token into the application: through Pal on the pasteboard, and from the
// browser on the application's scheme. Neither reaches the log.
TEST_F(OrbisOAuthTest, NeitherLoginLeavesItsTokenInTheLog) {
  // Starts before the first login, so the text covers both of them.
  testkit::ConsoleLogCapture log;
  std::vector<std::string> secrets;
  // Without Pal the login page sends the browser to the platform, which comes back on the
  // application's scheme with the token enciphered under the login's key.
  oauth_ = OrbisOAuth::create("100", session_);
  ASSERT_TRUE(oauth_->authorize({"get_user_info"}));
  ASSERT_EQ(OrbisOAuth::authorizeState(), OpenApiAuthorizeWeb);
  OBLoginViewKit& kit = *oauth_->loginKit();
  kit.openWithSafari();
  // Opening the browser stores an entry under the serial, and its "token_key" is what the returned
  // token must be enciphered with.
  ASSERT_TRUE(kit.serial && kit.loginDict && kit.loginDict->contains(*kit.serial));
  const std::string serial = *kit.serial;
  const std::string key = (*kit.loginDict)[serial]["token_key"].stringOr("");
  // The test does the platform's part and enciphers the token with the login's own key. The plain
  // and the enciphered form are both searched for in the log.
  const auto enciphered = TcApiTool::encryAccessToken(std::string("WEBTOKEN"), key);
  ASSERT_TRUE(enciphered);
  secrets.push_back("WEBTOKEN");
  secrets.push_back(*enciphered);
  // The login kit takes it (the SDK then answers NO, as it is specified).
  driver_->openURL(*ns::URL::URLWithString("orbis100://palconnect/#access_token=" + *enciphered +
                                           "&openid=O&expires_in=600&serial=" + serial));
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(session_->calls.back(), "login");
  // The token was deciphered with the key stored under the serial in the URL.
  EXPECT_EQ(oauth_->accessToken(), "WEBTOKEN");

  // Through Pal, the answer on the pasteboard.
  testkit::PalPeer pal;
  ASSERT_TRUE(oauth_->authorize({"get_user_info"}));
  ASSERT_TRUE(waitForCalls(2));
  ASSERT_EQ(session_->calls.back(), "login");
  for (const auto& secret : {oauth_->accessToken(), oauth_->encryToken()}) {
    ASSERT_TRUE(secret && !secret->empty());
    secrets.push_back(*secret);
  }

  const std::string text = log.text();
  // These two checks prove that the URL and the answer were logged at all. Without them, the
  // search for secrets would also pass on an empty log.
  EXPECT_NE(text.find("handleOpenURL:url=orbis100://palconnect/#access_token=<hidden>&openid=O"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"access_token\" = \"<hidden>\""), std::string::npos) << text;
  for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
}

TEST_F(OrbisOAuthTest, AnUndeclaredSchemeShowsTheConfigurationAlert) {
  oauth_ = OrbisOAuth::create("101", session_);  // the application declares only "orbis100"
  // The answer is true although no login begins: the alert is the only sign of the wrong
  // configuration.
  EXPECT_TRUE(oauth_->authorize({"get_user_info"}));
  const auto alert = ui::visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "配置错误");
  EXPECT_EQ(alert->message, "应用工程配置错误，scheme(orbis101)没有配置，请检查appid并参考SDK使用文档");
  EXPECT_EQ(alert->buttons, (std::vector<std::string>{"我知道啦"}));
  EXPECT_TRUE(ui::tapAlertButton("我知道啦"));
  // No page, no watch, and the delegate hears nothing.
  EXPECT_FALSE(oauth_->loginKit());
  EXPECT_FALSE(oauth_->timer());
  EXPECT_NE(OrbisOAuth::authorizeState(), OpenApiAuthorizeWeb);
  // The loop is run dry first, so a late call to the delegate would be seen.
  ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
  EXPECT_TRUE(session_->calls.empty());
}

TEST_F(OrbisOAuthTest, TheNetworkWatchAlertsWhileTheHostIsAway) {
  oauth_ = OrbisOAuth::create("100", session_);
  ASSERT_TRUE(oauth_->authorize({"get_user_info"}));
  // authorize() starts the watch along with the page. From here the test calls onTimer() itself
  // and so does not depend on real seconds.
  ASSERT_TRUE(oauth_->timer());
  EXPECT_TRUE(oauth_->timer()->isValid());
  EXPECT_EQ(oauth_->timer()->timeInterval(), 1.0);
  ASSERT_TRUE(oauth_->reachHost());
  oauth_->onTimer();
  EXPECT_EQ(frontAlertTitle(), "");  // reachable: nothing to say

  // A state left at its defaults means that there is no connection.
  sc::NetworkState offline;
  sc::NetworkMonitor::shared().inject(offline);
  oauth_->onTimer();
  EXPECT_EQ(frontAlertTitle(), "网络错误");
  // Ticks while it shows add no second alert; once put away, the next tick brings it back.
  oauth_->onTimer();
  EXPECT_TRUE(ui::tapAlertButton("我知道啦"));
  // One tap cleared the screen after two ticks, so the second tick added no alert behind the
  // first.
  EXPECT_EQ(frontAlertTitle(), "");
  oauth_->onTimer();
  EXPECT_TRUE(ui::tapAlertButton("我知道啦"));

  // The change notification ends the watch with one alert.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !oauth_->timer(); }));
  EXPECT_FALSE(oauth_->reachHost());
  EXPECT_EQ(frontAlertTitle(), "网络错误");
  EXPECT_TRUE(ui::tapAlertButton("我知道啦"));
  EXPECT_EQ(frontAlertTitle(), "");
}

TEST_F(OrbisOAuthTest, ThePageAsksTheSessionDelegateAboutRotation) {
  oauth_ = OrbisOAuth::create("100", session_);
  ASSERT_TRUE(oauth_->authorize({"get_user_info"}));
  ASSERT_TRUE(oauth_->loginKit() && oauth_->loginKit()->webViewController());
  const auto page = oauth_->loginKit()->webViewController();
  // The page sits inside a navigation controller, which must give the same answers.
  const auto navigation = oauth_->loginKit()->window()->rootViewController();
  ASSERT_TRUE(navigation);
  // Defaults: every orientation.
  EXPECT_EQ(page->supportedInterfaceOrientations(), 30u);
  EXPECT_EQ(navigation->supportedInterfaceOrientations(), 30u);
  EXPECT_TRUE(page->shouldAutorotate());
  EXPECT_TRUE(page->shouldAutorotateToInterfaceOrientation(3));
  // The session delegate's answers.
  session_->orientations = ui::InterfaceOrientationMaskPortrait;
  session_->rotates = false;
  session_->rotatesToPortraitOnly = true;
  EXPECT_EQ(page->supportedInterfaceOrientations(), ui::InterfaceOrientationMaskPortrait);
  EXPECT_EQ(navigation->supportedInterfaceOrientations(), ui::InterfaceOrientationMaskPortrait);
  EXPECT_FALSE(page->shouldAutorotate());
  EXPECT_FALSE(navigation->shouldAutorotate());
  // Orientation 1 is portrait and 3 a landscape one, so the delegate allows the first and refuses
  // the second.
  EXPECT_TRUE(page->shouldAutorotateToInterfaceOrientation(1));
  EXPECT_FALSE(page->shouldAutorotateToInterfaceOrientation(3));
  // Without a session delegate the defaults hold again.
  session_.reset();
  EXPECT_EQ(page->supportedInterfaceOrientations(), 30u);
  EXPECT_TRUE(page->shouldAutorotate());
}

TEST_F(OrbisOAuthTest, SmallRelays) {
  auto config = ConfigManager::GetInstance();
  const auto before = config->sdkWebViewConfigEnable();
  OrbisOAuth::openSDKWebViewPalShareEnable();
  EXPECT_EQ(config->sdkWebViewConfigEnable(), 1);
  // The configuration is one object for the whole process, so the old value is put back for later
  // tests.
  config->setSdkWebViewConfigEnable(before);
  // The code is widened as a signed number and only then made unsigned, so a negative code would
  // keep its upper bits set.
  EXPECT_EQ(OrbisOAuth::sendRespMessageToOrbisApp(nullptr),
            static_cast<std::uint64_t>(static_cast<std::int64_t>(OrbisApiSendNoResponse)));
}

TEST_F(OrbisOAuthTest, NoNetworkNoPage) {
  sc::NetworkState offline;
  sc::NetworkMonitor::shared().inject(offline);
  oauth_ = OrbisOAuth::create("100", session_);
  EXPECT_TRUE(oauth_->authorize({"get_user_info"}));
  // Heard without a run of the loop: the missing network is reported inside authorize(), which
  // still answers true.
  EXPECT_EQ(session_->calls, (std::vector<std::string>{"no network"}));
  EXPECT_FALSE(oauth_->loginKit());
}

TEST_F(OrbisOAuthTest, AGoneSessionDelegateHearsNothing) {
  testkit::PalPeer pal;
  oauth_ = OrbisOAuth::create("100", session_);
  std::weak_ptr<OAuthSession> weak = session_;
  // Drops the only lasting reference. That the weak pointer is empty at the end shows that the
  // login object does not keep its delegate alive.
  session_.reset();
  EXPECT_TRUE(oauth_->authorize({"get_user_info"}));
  // There is no delegate left to wait for, so the application's count of opened URLs marks the end
  // of the login. The session is stored all the same.
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return app_->handled > 0; }));
  EXPECT_TRUE(oauth_->isSessionValid());
  EXPECT_FALSE(weak.lock());
}

class OrbisOAuthApiTest : public OrbisOAuthTest {
protected:
  void SetUp() override {
    OrbisOAuthTest::SetUp();
    oauth_ = OrbisOAuth::create("100", session_);
    oauth_->setAccessToken("T");
    oauth_->setOpenId("O");
    oauth_->setExpirationDate(ns::Date::distantFuture());
  }
  bool waitForReplies(std::size_t n) {
    return ns::RunLoop::main().runUntil([&] { return session_->replies.size() >= n; });
  }
  // Takes a query or a form body, as both have the same shape. A piece without '=' is left out,
  // and a value that cannot be decoded becomes "".
  static ns::Dictionary queryOf(const std::string& query) {
    ns::Dictionary pairs;
    for (const auto& piece : ns::componentsSeparatedByString(query, "&")) {
      const auto equals = piece.find('=');
      if (equals != std::string::npos)
        pairs.set(piece.substr(0, equals), ns::replacingPercentEscapes(piece.substr(equals + 1)).value_or(""));
    }
    return pairs;
  }
};

TEST_F(OrbisOAuthApiTest, OperationsNeedASession) {
  auto fresh = OrbisOAuth::create("100", session_);
  EXPECT_FALSE(fresh->getUserInfo());
  EXPECT_FALSE(fresh->addShareWithParams({}));
  ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
  EXPECT_TRUE(session_->replies.empty());
}

TEST_F(OrbisOAuthApiTest, RequestShapesAtTheStandIn) {
  // One signature serves all the operations, and those without parameters ignore the dictionary.
  // The method decides where the parameters are looked for: in the query for GET, in the body for
  // POST.
  const struct {
    std::function<bool(OrbisOAuth&, const ns::Dictionary&)> call;
    const char* path;
    const char* method;
  } cases[] = {
      {[](OrbisOAuth& o, const ns::Dictionary&) { return o.getUserInfo(); }, "/user/get_simple_userinfo", "GET"},
      {[](OrbisOAuth& o, const ns::Dictionary& p) { return o.getListPhotoWithParams(p); }, "/photo/list_photo", "GET"},
      {[](OrbisOAuth& o, const ns::Dictionary& p) { return o.addShareWithParams(p); }, "/share/add_share", "POST"},
      {[](OrbisOAuth& o, const ns::Dictionary& p) { return o.addTopicWithParams(p); }, "/shuoshuo/add_topic", "POST"},
      {[](OrbisOAuth& o, const ns::Dictionary&) { return o.getVipRichInfo(); }, "/user/get_vip_rich_info", "GET"},
      {[](OrbisOAuth& o, const ns::Dictionary& p) { return o.getIntimateFriends(p); },
       "/friends/get_intimate_friends_weibo", "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ns::Dictionary params;
    params.set("title", "a b");
    const ns::Dictionary before = params;
    ASSERT_TRUE(c.call(*oauth_, params));
    EXPECT_EQ(params, before);  // the caller's dictionary is left as it was
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !platform_.requestsTo(c.path).empty(); }));
    const auto request = platform_.requestsTo(c.path)[0];
    EXPECT_EQ(request.method, c.method);
    const ns::Dictionary sent = queryOf(request.method == "GET" ? request.query : request.body);
    EXPECT_EQ(sent["access_token"], ns::Value("T"));
    EXPECT_EQ(sent["openid"], ns::Value("O"));
    EXPECT_EQ(sent["oauth_consumer_key"], ns::Value("100"));
    EXPECT_EQ(sent["format"], ns::Value("json"));
  }
  // All requests must be finished before the session changes its form below.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return oauth_->pendingAPIRequests() == 0; })) << "timed out";

  // The skey form: "/api/" with skey and uin.
  oauth_->setUin("10001");
  oauth_->setSkey("S");
  ASSERT_TRUE(oauth_->getListAlbum());
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !platform_.requestsTo("/api/photo/list_album").empty(); }));
  const ns::Dictionary sent = queryOf(platform_.requestsTo("/api/photo/list_album")[0].query);
  EXPECT_FALSE(sent.contains("access_token"));
  EXPECT_TRUE(waitForReplies(1));
}

TEST_F(OrbisOAuthApiTest, RepliesGoToTheirOperationAndTheNicknameIsDecoded) {
  // Replies are queued by path, so each of the two operations gets its own, whichever request
  // arrives first.
  platform_.enqueue("/user/get_simple_userinfo",
                    testkit::OpenPlatformPeer::json(ns::Value::dictionary(
                        {{"ret", 0}, {"nickname", "a&lt;b&gt; &quot;c&quot; &#39;d&#39; &#92;n\\n"}})));
  platform_.enqueue("/user/get_vip_info", testkit::OpenPlatformPeer::json(ns::Value::dictionary({{"ret", 1002}})));
  ASSERT_TRUE(oauth_->getUserInfo());
  ASSERT_TRUE(oauth_->getVipInfo());
  // Both requests are open until the loop runs, and a request leaves the count when its reply is
  // delivered.
  EXPECT_EQ(oauth_->pendingAPIRequests(), 2u);
  ASSERT_TRUE(waitForReplies(2));
  EXPECT_EQ(oauth_->pendingAPIRequests(), 0u);
  // The order of the two replies is not fixed, so they are looked up by name.
  std::map<std::string, std::shared_ptr<APIResponse>> byName(session_->replies.begin(), session_->replies.end());
  ASSERT_TRUE(byName.count("userInfo") && byName.count("vipInfo"));
  EXPECT_EQ(byName["userInfo"]->retCode, 0);
  // A backslash and "n" in the reply become a line break, while "&#92;n" becomes a visible
  // backslash and "n". The backslash that comes from an entity must therefore not be read as the
  // start of an escape.
  EXPECT_EQ(oauth_->userNick(), "a<b> \"c\" 'd' \\n\n");
  // Only the converted operations carry the detail code.
  EXPECT_NE(byName["vipInfo"]->detailRetCode, 0);
  EXPECT_EQ(byName["userInfo"]->detailRetCode, 0);
  EXPECT_EQ(OrbisOAuth::replacingHtmlEscapes(std::nullopt), std::nullopt);
}

TEST_F(OrbisOAuthApiTest, Cancels) {
  // Stalled replies keep both requests open, so the counts below do not depend on timing.
  platform_.enqueue("/share/add_share", testkit::Reply::stall());
  platform_.enqueue("/share/add_share", testkit::Reply::stall());
  ns::Dictionary mine;
  mine.set("userData", "tag");
  ASSERT_TRUE(oauth_->addShareWithParams(mine));
  ASSERT_TRUE(oauth_->addShareWithParams(mine));
  EXPECT_EQ(oauth_->pendingAPIRequests(), 2u);
  // Both requests carry the same userData, and one call removes just one of them: the count goes
  // from 2 to 1. A value that no request carries gives false.
  EXPECT_TRUE(oauth_->cancel(ns::Value("tag")));
  EXPECT_EQ(oauth_->pendingAPIRequests(), 1u);
  EXPECT_FALSE(oauth_->cancel(ns::Value("other")));
  oauth_->cancelAllAPIRequest();
  EXPECT_EQ(oauth_->pendingAPIRequests(), 1u);
  ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
  EXPECT_TRUE(session_->replies.empty());
}

TEST_F(OrbisOAuthApiTest, IncrementalAuthorisationThroughPal) {
  EXPECT_FALSE(oauth_->incrAuthWithPermissions({}));
  testkit::PalPeer pal;
  ASSERT_TRUE(oauth_->incrAuthWithPermissions({"add_topic"}));
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(session_->calls, (std::vector<std::string>{"updated"}));
  ASSERT_EQ(pal.logins().size(), 1u);
  // The permission asked for travels to Pal as the scope.
  EXPECT_EQ(pal.logins()[0].request["scope"], ns::Value("add_topic"));

  // The user cancels in Pal: an update failure, not a failed login.
  pal.setLoginAnswer(ns::Value::dictionary({{"user_cancelled", "YES"}}));
  ASSERT_TRUE(oauth_->reauthorizeWithPermissions({"get_user_info"}));
  ASSERT_TRUE(waitForCalls(2));
  // The 2 is the reason given for a cancellation.
  EXPECT_EQ(session_->calls.back(), "update failed 2");

  // Permissions can only be added to an existing login, so an object without a token refuses.
  auto noToken = OrbisOAuth::create("100", session_);
  EXPECT_FALSE(noToken->incrAuthWithPermissions({"add_topic"}));
}

TEST_F(OrbisOAuthApiTest, AServerDemandForAPermission) {
  // The delegate is asked only if it handles updates. A "no" holds the reply back, whereas a "yes"
  // or not being asked lets it through. The permission it is asked about has the name of the
  // operation.
  const struct {
    const char* what;
    bool handles;
    std::optional<bool> answer;
    bool delivered;
  } cases[] = {
      {"delegate declines", true, false, false},
      {"delegate lets it through", true, true, true},
      {"no orbisDidUpdate: not asked", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session_->replies.clear();
    session_->asked.clear();
    session_->handles = c.handles;
    session_->performIncrAuth = c.answer;
    platform_.enqueue("/user/get_simple_userinfo",
                      testkit::OpenPlatformPeer::json(ns::Value::dictionary({{"ret", 100030}})));
    ASSERT_TRUE(oauth_->getUserInfo());
    // One case delivers nothing, so the wait is for the request to end and not for a reply.
    // Running the loop dry then gives a late reply its chance to show.
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return oauth_->pendingAPIRequests() == 0; }));
    ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
    EXPECT_EQ(session_->replies.size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(session_->asked,
              c.handles ? std::vector<std::string>{"get_simple_userinfo"} : std::vector<std::string>{});
  }
}

TEST_F(OrbisOAuthTest, EndToEndLoginUserInfoAndShare) {
  testkit::PalPeer pal;
  oauth_ = OrbisOAuth::create("100", session_);
  ASSERT_TRUE(oauth_->authorize({"get_user_info"}));
  ASSERT_TRUE(waitForCalls(1));
  ASSERT_EQ(session_->calls, (std::vector<std::string>{"login"}));
  // Queued after the login and before the call, so that the nickname comes from this reply.
  platform_.enqueue("/user/get_simple_userinfo",
                    testkit::OpenPlatformPeer::json(ns::Value::dictionary({{"ret", 0}, {"nickname", "Nick"}})));
  ASSERT_TRUE(oauth_->getUserInfo());
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !session_->replies.empty(); }));
  EXPECT_EQ(oauth_->userNick(), "Nick");
  const auto request = platform_.requestsTo("/user/get_simple_userinfo").at(0);
  EXPECT_NE(request.query.find("openid=" + *oauth_->openId()), std::string::npos);
  // The login object registered the callback scheme: the share goes to Pal.
  EXPECT_EQ(PalApi::sendMessage(PalApiMessage::messageWithObject(PalApiTextObject::objectWithText("hello"), 5)), 0);
}

// Collects results and failures of the generic requests, each result with the URL it was loaded
// from.
class Requests : public OrbisRequestDelegate {
public:
  std::vector<std::pair<std::string, ns::Value>> loads;
  std::vector<ns::Error> failures;
  void requestDidLoad(const RequestPtr& request, const ns::Value& result, const ns::Data&) override {
    loads.emplace_back(request->url(), result);
  }
  void requestDidFailWithError(const RequestPtr&, const ns::Error& error) override { failures.push_back(error); }
};

TEST_F(OrbisOAuthApiTest, GenericRequests) {
  auto requests = std::make_shared<Requests>();
  // The "method" entry names the path, so without it there is nothing to request.
  EXPECT_FALSE(oauth_->requestWithParams(ns::Dictionary(), requests));

  ns::Dictionary params;
  // Becomes the path "/user/get_info" and is taken out of the parameters sent, but only in a copy:
  // the caller's dictionary keeps it.
  params.set("method", "user/get_info");
  params.set("title", "a b");
  const auto request = oauth_->requestWithParams(params, requests);
  ASSERT_TRUE(request);
  EXPECT_EQ(oauth_->request(), request);
  // A graph path is placed below "/oauth2.0/", and the POST carries its parameters in the body.
  ASSERT_TRUE(oauth_->requestWithGraphPath("token_info", ns::Dictionary(), "POST", requests));
  // The two requests may finish in either order, so both must be in before the results are read.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return requests->loads.size() >= 2; }));
  EXPECT_EQ(requests->loads[0].second["msg"], ns::Value("ok"));

  const auto get = platform_.requestsTo("/user/get_info").at(0);
  EXPECT_EQ(get.method, "GET");
  const ns::Dictionary sent = queryOf(get.query);
  EXPECT_EQ(sent["title"], ns::Value("a b"));
  EXPECT_EQ(sent["access_token"], ns::Value("T"));
  EXPECT_EQ(sent["openid"], ns::Value("O"));
  EXPECT_EQ(sent["oauth_consumer_key"], ns::Value("100"));
  EXPECT_EQ(sent["format"], ns::Value("json"));
  EXPECT_FALSE(sent.contains("method"));
  EXPECT_TRUE(params.contains("method"));  // the caller's dictionary is left as it was
  const auto post = platform_.requestsTo("/oauth2.0/token_info").at(0);
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(queryOf(post.body)["access_token"], ns::Value("T"));

  // Without a session only the application is named.
  auto fresh = OrbisOAuth::create("100", session_);
  // The short form has neither parameters nor a method. Its parameters are found in the query, so
  // it goes out as a GET.
  ASSERT_TRUE(fresh->requestWithGraphPath("m_me", requests));
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return requests->loads.size() >= 3; }));
  const ns::Dictionary bare = queryOf(platform_.requestsTo("/oauth2.0/m_me").at(0).query);
  EXPECT_FALSE(bare.contains("access_token"));
  EXPECT_FALSE(bare.contains("openid"));
  EXPECT_EQ(bare["oauth_consumer_key"], ns::Value("100"));
}

TEST_F(OrbisOAuthTest, TokenLogin) {
  const struct {
    const char* what;
    testkit::Reply reply;
    const char* outcome;
    std::optional<std::string> openId;
  } cases[] = {
      {"JSONP", testkit::Reply::ok("callback( {\"client_id\":\"100\",\"openid\":\"OPENX\"} );"), "login", "OPENX"},
      {"plain JSON", testkit::OpenPlatformPeer::json(ns::Value::dictionary({{"openid", "OPENY"}})), "login", "OPENY"},
      {"no open id", testkit::OpenPlatformPeer::json(ns::Value::dictionary({{"client_id", "100"}})), "failed",
       std::nullopt},
      {"not JSON", testkit::Reply::ok("callback( {\"openid\": );"), "failed", std::nullopt},
      {"an error reply", testkit::OpenPlatformPeer::json(ns::Value::dictionary({{"error", 100016}})), "failed",
       std::nullopt},
  };
  oauth_ = OrbisOAuth::create("100", session_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session_->calls.clear();
    platform_.enqueue("/oauth2.0/m_me", c.reply);
    const std::size_t before = platform_.requestsTo("/oauth2.0/m_me").size();
    oauth_->orbisDialogLogin("TOK", ns::Date::fromTimeIntervalSinceNow(600));
    // The token is stored at once, and the session is valid before the open id is known.
    EXPECT_EQ(oauth_->accessToken(), "TOK");
    EXPECT_TRUE(oauth_->isSessionValid());
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_EQ(session_->calls, (std::vector<std::string>{c.outcome}));
    EXPECT_EQ(oauth_->openId(), c.openId);
    const auto requests = platform_.requestsTo("/oauth2.0/m_me");
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_NE(requests.back().query.find("access_token=TOK"), std::string::npos);
    EXPECT_NE(requests.back().query.find("oauth_consumer_key=100"), std::string::npos);
    // Removes the open id, so that a case that should end without one cannot pass or fail because
    // of the case before.
    oauth_->setOpenId(std::nullopt);
  }
  // The caller waits for the login's end: a request that fails in transport ends it too.
  session_->calls.clear();
  std::string closed;
  {
    // The peer lives just long enough to lend its address. After the block nobody listens there,
    // so the connection fails.
    testkit::HTTPPeer gone;
    closed = gone.url("");
  }
  PalSetServiceAddress(PalService::OpenApi, closed);
  oauth_->orbisDialogLogin("TOK", ns::Date::fromTimeIntervalSinceNow(600));
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(session_->calls, (std::vector<std::string>{"failed"}));
  EXPECT_EQ(oauth_->openId(), std::nullopt);
  // The closed address is shared by the process and has to be replaced.
  platform_.pointSDKHere();
}

class CgiCallback : public OBAPIRequestDelegate {
public:
  std::vector<std::shared_ptr<APIResponse>> answers;
  void cgiRequestDidResponse(OBAPIRequest&, const std::shared_ptr<APIResponse>& response) override {
    answers.push_back(response);
  }
};

TEST_F(OrbisOAuthApiTest, CgiRequests) {
  auto callback = std::make_shared<CgiCallback>();
  const auto url = ns::URL::URLWithString(platform_.url("/cgi-bin/app/do.cgi"));
  ns::Dictionary params;
  params.set("a", "1");
  params.set("userData", "mine");
  // Without a session nothing is created, and the result is empty.
  EXPECT_FALSE(OrbisOAuth::create("100", session_)->cgiRequestWithURL(url, "POST", params, callback));

  platform_.enqueue("/cgi-bin/app/do.cgi", testkit::OpenPlatformPeer::json(ns::Value::dictionary({{"ret", 1002}})));
  // The method is given in small letters and must arrive as "POST".
  const auto request = oauth_->cgiRequestWithURL(url, "post", params, callback);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->state(), OBAPIRequest::Loading);
  EXPECT_EQ(oauth_->pendingAPIRequests(), 1u);
  ASSERT_TRUE(request->requestKey());
  // The pointer is cast to the base type that the request stores, so both sides compare the same
  // address.
  EXPECT_EQ(request->orbisOAuth().get(), static_cast<OBAPIRequestSender*>(oauth_.get()));
  // A request goes out once.
  EXPECT_FALSE(oauth_->sendAPIRequest(request, callback));
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !callback->answers.empty(); }));
  const auto answer = callback->answers[0];
  // An error code from the server leaves retCode at 0 and shows up in the detail code.
  EXPECT_EQ(answer->retCode, 0);
  EXPECT_NE(answer->detailRetCode, 0);  // converted
  // userData returns with the answer but is not sent to the server, as the check on the body
  // shows.
  EXPECT_EQ(answer->userData, ns::Value("mine"));
  EXPECT_EQ(request->state(), OBAPIRequest::Answered);
  EXPECT_EQ(request->response(), answer);
  // Once answered, the request gives up its key and its link to the login object.
  EXPECT_FALSE(request->requestKey());
  EXPECT_FALSE(request->orbisOAuth());
  EXPECT_EQ(oauth_->pendingAPIRequests(), 0u);
  const auto sent = platform_.requestsTo("/cgi-bin/app/do.cgi").at(0);
  EXPECT_EQ(sent.method, "POST");
  const ns::Dictionary body = queryOf(sent.body);
  EXPECT_EQ(body["a"], ns::Value("1"));
  EXPECT_EQ(body["access_token"], ns::Value("T"));
  EXPECT_FALSE(body.contains("userData"));

  // Requests that cannot be sent stay new.
  for (const auto& [what, bad] : {std::pair{"PUT", std::make_shared<OBAPIRequest>(url, "PUT")},
                                  std::pair{"no URL", std::make_shared<OBAPIRequest>(std::nullopt, "GET")}}) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(oauth_->sendAPIRequest(bad, callback));
    EXPECT_EQ(bad->state(), OBAPIRequest::New);
  }

  // Cancelled by the application: the call goes, nothing is answered.
  platform_.enqueue("/cgi-bin/app/do.cgi", testkit::Reply::stall());
  const auto stalled = oauth_->cgiRequestWithURL(url, "GET", ns::Dictionary(), callback);
  ASSERT_TRUE(stalled);
  // Cancelling on the request itself also takes it off the login object's list, and the callback
  // keeps the single answer from before.
  stalled->cancel();
  EXPECT_EQ(stalled->state(), OBAPIRequest::Cancelled);
  EXPECT_EQ(oauth_->pendingAPIRequests(), 0u);
  ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
  EXPECT_EQ(callback->answers.size(), 1u);
}

}  // namespace
