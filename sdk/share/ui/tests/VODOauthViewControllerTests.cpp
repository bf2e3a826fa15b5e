#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ShareUiTestSupport.h"
#include "common/VVSocialUtils.h"
#include "ns/RunLoop.h"
#include "ns/url/HTTPCookie.h"
#include "ns/url/HTTPCookieStorage.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialCryptor.h"
#include "share/core/VVSocialHttpClient.h"
#include "share/core/VVSocialJobFactory.h"
#include "share/core/VVSocialSnsPlatformNames.h"
#include "share/core/VVSocialUIDelegate.h"
#include "share/ui/VODOauthViewController.h"
#include "share/ui/VVMaskView.h"
#include "testkit/OutputCapture.h"
#include "testkit/ShareServicePeer.h"
#include "testkit/TempDevice.h"
#include "testkit/share/ShareCoreFakes.h"
#include "ui/Alert.h"
#include "ui/NavigationController.h"
#include "wk/ScriptedEngine.h"
#include "wk/WebEngine.h"
#include "wk/WebView.h"

namespace {

// What the share SDK's log writes while `run` runs. Failures are reported after the
// capture, which would swallow them.
std::string sdkLogOf(const std::function<void()>& run) {
  VVSocialUtils::setOpenLog(true);
  // Collects standard output for as long as it lives, so the log must be open before run starts
  // and anything run prints ends up in the returned text.
  testkit::StdoutCapture out;
  run();
  // The log switch is shared by the process, so it is turned off again for the tests that follow.
  VVSocialUtils::setOpenLog(false);
  return out.text();
}

// The screen pushed above another one, on the scripted engine, against the stand-in.
class OauthScreenTest : public ::testing::Test {
protected:
  OauthScreenTest() {
    // Installed first, so that the web view made when the screen loads gets the scripted engine.
    wk::ScriptedEngine::install();
    VVSocialHttpClient::setSharedInstance(std::make_shared<VVSocialHttpClient>(service.baseURL()));
    parts.dataManagers->setAppkey(kAppKey);
    VVSocialCryptor::updateAESKey(kAppKey);
    parts.users->uid_ = "u1";
    controllerService->setCurrentSnsPlatformName(std::string("orbis"));
    controllerService->setNextViewController(VVSocialViewControllerTypeNone);
    controllerService->setSocialUIDelegate(results);
    screen->setSocialControllerService(controllerService);
    navigation->pushViewController(screen, false);
    // Comes last because it starts the page request, which is built from the address, key and
    // platform set above.
    screen->loadViewIfNeeded();
  }
  ~OauthScreenTest() override { VVSocialHttpClient::setSharedInstance(nullptr); }

  // Reaches the engine through the screen's web view, so it can be called only once the view is
  // loaded.
  wk::ScriptedEngine& page() { return *wk::ScriptedEngine::of(screen->webView()->webView()); }
  ns::URLRequest callback(const std::string& query) {
    // Builds an address at the service's own callback path. The query goes in as it stands, so a
    // cipher's "+" and "=" stay unescaped, which the reader accepts.
    return ns::URLRequest(ns::URL::URLWithString(service.peer().url("/tenc2/main?" + query)));
  }

  testkit::TempDevice device;
  testkit::ShareServicePeer service;
  share_test::ScopedShareParts parts;
  std::shared_ptr<Results> results = std::make_shared<Results>();
  std::shared_ptr<VVSocialControllerService> controllerService = VVSocialControllerService::create();
  std::shared_ptr<VODOauthViewController> screen = std::make_shared<VODOauthViewController>();
  // The plain root controller lies under the screen, so the stack holds two controllers once the
  // constructor has pushed it.
  std::shared_ptr<ui::NavigationController> navigation =
      std::make_shared<ui::NavigationController>(std::make_shared<ui::ViewController>());
};

TEST_F(OauthScreenTest, LoadsTheServicesPageAndTakesTheEncipheredCallback) {
  ASSERT_EQ(page().loads().size(), 1u);
  // The base text carries the moment of the request, so only the rest is compared.
  const std::string loaded = page().loads()[0].request.url()->absoluteString();
  // Cuts the address before "?ud_get=", leaving the path with the key and "/-1". If that text were
  // missing, find would give npos, substr would keep the whole address, and the comparison would
  // fail.
  EXPECT_EQ(loaded.substr(0, loaded.find("?ud_get=")), service.peer().url("/share/auth/") + kAppKey + "/-1");
  EXPECT_EQ(screen->title(), "授权");
  EXPECT_TRUE(screen->maskView());

  const std::string answer = "uid=1001&access_key=key-1&expires_in=7200";
  // The scripted navigation reaches the screen within this call, so the flag and the stored
  // account can be checked at once, without a run loop.
  page().navigate(callback("ud_get=" + testkit::ShareServicePeer::encipher(kAppKey, answer)));
  EXPECT_TRUE(screen->haveOauth());
  ASSERT_TRUE(parts.users->accounts["orbis"]);
  EXPECT_EQ(parts.users->accounts["orbis"]->usid(), "1001");
  EXPECT_EQ(parts.users->accounts["orbis"]->accessToken(), "key-1");

  // The account list comes back with the platform's account: the result goes to the delegate.
  ASSERT_EQ(parts.users->requests.size(), 1u);
  auto reply = std::make_shared<VVSocialResponseEntity>();
  reply->setResponseCode(200);
  reply->setData(ns::Value::dictionary(
      {{"accounts", ns::Value::dictionary({{"orbis", ns::Value::dictionary({{"usid", "1001"}})}})}}));
  // The fake keeps the request's completion, so the answer arrives only when the test calls it.
  // The delegate gets its result within this call.
  parts.users->requests[0](reply);
  ASSERT_EQ(results->responses.size(), 1u);
  EXPECT_EQ(results->responses[0]->responseCode(), 200);
  EXPECT_EQ(results->responses[0]->viewControllerType(), VVSocialViewControllerTypeOauth);
  // The outer "accounts" level is gone: the reply's {"accounts": {"orbis": {...}}} reaches the
  // delegate as {"orbis": {...}}.
  EXPECT_EQ(results->responses[0]->data(),
            ns::Value::dictionary({{"orbis", ns::Value::dictionary({{"usid", "1001"}})}}));
}

// An authorisation that ends without a user id is reported to the delegate as such.
TEST_F(OauthScreenTest, AnAuthorisationWithoutAUserIdIsReported) {
  // Called directly, without a page. This path asks for no account list, so the delegate's result
  // is there at once and no reply has to be played.
  screen->handleOauth(false);
  EXPECT_FALSE(screen->haveOauth());
  EXPECT_TRUE(parts.users->requests.empty());
  ASSERT_EQ(results->responses.size(), 1u);
  EXPECT_EQ(results->responses[0]->responseCode(), VVSocialResponseCodeNoUid);
  EXPECT_EQ(results->responses[0]->message(), "havent't get uid after oauth");
  EXPECT_EQ(results->responses[0]->viewControllerType(), VVSocialViewControllerTypeOauth);
}

// A next screen that cannot be made for the platform (no edit screen for Twitter) is said in
// the log; nothing is pushed.
TEST_F(OauthScreenTest, ANextScreenThatCannotBeMadeIsLogged) {
  controllerService->setCurrentSnsPlatformName(std::string(VVShareToTwitter));
  controllerService->setNextViewController(VVSocialViewControllerTypeShareEdit);
  auto response = std::make_shared<VVSocialResponseEntity>();
  response->setResponseCode(200);
  const std::string log = sdkLogOf([&] { screen->showNextViewController(response); });
  EXPECT_NE(log.find("show share edit view fail! \n"), std::string::npos) << log;
  // The stack began with the root and this screen, so two is the upper bound. The check allows for
  // the screen having been taken off, but not for a third controller.
  EXPECT_LE(navigation->viewControllers().size(), 2u);
  EXPECT_NE(navigation->topViewController(), nullptr);
}

// Renren reuses an earlier login through its cookies: they go from the shared store and from
// the web engine's before the page loads. The log names them, without their values.
TEST_F(OauthScreenTest, RenrenLoadsItsPageOnceItsCookiesAreGone) {
  const auto store = ns::HTTPCookieStorage::sharedHTTPCookieStorage();
  const auto cookie = [](const std::string& domain) {
    return ns::HTTPCookie::cookieWithProperties(ns::Value::dictionary({{ns::HTTPCookieName, "t"},
                                                                       {ns::HTTPCookieValue, "s3cr3t"},
                                                                       {ns::HTTPCookieDomain, domain},
                                                                       {ns::HTTPCookiePath, "/"}}));
  };
  // One Renren domain has a leading dot and one is a plain host, so both forms must be matched.
  // The unrelated domain shows that other sites keep their cookies.
  for (const char* domain : {".renren.com", "graph.renren.com", "www.example.com"}) store->setCookie(cookie(domain));
  controllerService->setCurrentSnsPlatformName(std::string("renren"));
  // The fixture's screen has already loaded for orbis, so Renren needs a screen of its own, loaded
  // inside the log capture.
  auto renren = std::make_shared<VODOauthViewController>();
  renren->setSocialControllerService(controllerService);
  navigation->pushViewController(renren, false);
  const std::string log = sdkLogOf([&] { renren->loadViewIfNeeded(); });
  EXPECT_NE(log.find("cookies is ("), std::string::npos) << log;
  // The literal stands for domain:\"graph.renren.com\" with the backslashes included, as they are
  // part of the logged text.
  EXPECT_NE(log.find("domain:\\\"graph.renren.com\\\""), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  std::vector<std::string> domains;
  for (const auto& kept : store->cookies()) domains.push_back(kept->domain());
  EXPECT_EQ(domains, std::vector<std::string>{"www.example.com"});
  auto& engine = *wk::ScriptedEngine::of(renren->webView()->webView());
  EXPECT_TRUE(engine.loads().empty()) << "not before the engine's cookies are gone";
  // Removing the engine's cookies finishes on the main run loop, so the page request appears only
  // while the loop runs.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !engine.loads().empty(); }));
  EXPECT_NE(engine.loads()[0].request.url()->absoluteString().find("/share/auth/"), std::string::npos);
  // The cookie store is shared by the process, so the remaining cookie is removed before other
  // tests use it.
  for (const auto& kept : store->cookies()) store->deleteCookie(kept);
}

TEST_F(OauthScreenTest, PartialAndDamagedCallbacksKeepTheStoredAccount) {
  page().navigate(callback("access_key=first"));
  EXPECT_FALSE(screen->haveOauth());
  ASSERT_TRUE(parts.users->accounts["orbis"]);
  // The first callback stored just a token. Setting a user id by hand gives the next callback
  // something it could wrongly clear.
  parts.users->accounts["orbis"]->setUsid(std::string("7"));
  // Without a user id the page goes on; the token is stored, the user id kept.
  page().navigate(callback("access_key=second"));
  EXPECT_EQ(parts.users->accounts["orbis"]->usid(), "7");
  EXPECT_EQ(parts.users->accounts["orbis"]->accessToken(), "second");
  EXPECT_FALSE(screen->haveOauth());
  EXPECT_TRUE(parts.users->requests.empty());
  // A cipher that does not decipher stores nothing.
  page().navigate(callback("ud_get=AAAA"));
  // Unlike the short text before it, this is a complete cipher with both fields inside, so it is
  // the wrong key alone that keeps "9" and "x" out of the account.
  page().navigate(callback("ud_get=" + testkit::ShareServicePeer::encipher("other key", "uid=9&access_key=x")));
  EXPECT_EQ(parts.users->accounts["orbis"]->usid(), "7");
  EXPECT_EQ(parts.users->accounts["orbis"]->accessToken(), "second");
}

// The callback is the service's own address: the same path on another scheme, host or port
// is an ordinary page, whatever account its query names.
TEST_F(OauthScreenTest, OnlyTheServicesOwnCallbackIsTaken) {
  const auto base = ns::URL::URLWithString(service.peer().url("/"));
  ASSERT_TRUE(base && base->port());
  const std::string port = std::to_string(*base->port());
  const std::string query = "/tenc2/main?uid=666&access_key=forged&expires_in=60";
  // The addresses miss the callback by host, port, scheme or path. The wrong port is the neighbour
  // below, so 8080 gives 8079; port 1 gives 2, because 0 is no port to connect to.
  const std::string elsewhere[] = {
      "http://127.0.0.2:" + port + query,
      "http://127.0.0.1:" + std::to_string(*base->port() == 1 ? 2 : *base->port() - 1) + query,
      "https://127.0.0.1:" + port + query,
      "http://evil.example" + query,
      "http://127.0.0.1:" + port + "/x/tenc2/main?uid=666&access_key=forged",
  };
  for (const std::string& address : elsewhere) {
    SCOPED_TRACE(address);
    // True lets the web view load the address as an ordinary page.
    EXPECT_TRUE(screen->shouldStartLoadWithRequest(*screen->webView(), ns::URLRequest(ns::URL::URLWithString(address)),
                                                   wk::UIWebViewNavigationType::Other));
    EXPECT_FALSE(screen->haveOauth());
    // operator[] adds a null entry when there is none, and the check reads that as no account.
    EXPECT_FALSE(parts.users->accounts["orbis"]);
  }
  // The service's address, its host in capitals, is the callback.
  EXPECT_FALSE(screen->shouldStartLoadWithRequest(
      *screen->webView(), ns::URLRequest(ns::URL::URLWithString("HTTP://127.0.0.1:" + port + query)),
      wk::UIWebViewNavigationType::Other));
  // The screen answered false, which keeps the callback page from loading; the fields were taken
  // from the address itself. Its scheme is in capitals, so the comparison must ignore case there.
  EXPECT_TRUE(screen->haveOauth());
  ASSERT_TRUE(parts.users->accounts["orbis"]);
  EXPECT_EQ(parts.users->accounts["orbis"]->usid(), "666");
}

TEST_F(OauthScreenTest, TheBackButtonReportsACancelAndLoadFailuresAlertOnlyWhenReal) {
  // Neither code may raise an alert. long{...} gives both elements the same type, which a braced
  // list needs before a loop can run over it.
  for (long code : {long{ns::URLErrorCancelled}, 102L}) {
    screen->didFailLoadWithError(*screen->webView(), ns::Error(ns::URLErrorDomain, code));
    EXPECT_FALSE(ui::visibleAlert()) << code;
  }
  screen->didFailLoadWithError(*screen->webView(), ns::Error::urlError(ns::URLErrorTimedOut, "http://x/y"));
  const auto alert = ui::visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message, "网络不给力");

  // "sms:" further along in an address is not enough to count as a message link, and neither is
  // another scheme such as tel.
  EXPECT_FALSE(screen->sendSMS("https://example.com/sms:1"));
  EXPECT_FALSE(screen->sendSMS("tel:123"));

  screen->closeDirectly();
  // The single response is the cancel, so the load failures above reported nothing to the
  // delegate.
  ASSERT_EQ(results->responses.size(), 1u);
  EXPECT_EQ(results->responses[0]->responseCode(), VVSocialResponseCodeCancel);
  EXPECT_EQ(results->responses[0]->data(), ns::Value::dictionary({{"orbis", ""}}));
  EXPECT_EQ(results->responses[0]->viewControllerType(), VVSocialViewControllerTypeOauth);
  // Dismisses the alert the timeout raised, so it is no longer visible when another test looks for
  // one.
  EXPECT_TRUE(ui::tapAlertButton("好"));
}

}  // namespace

namespace {

// Once in the real engine: the stand-in's page is shown, its form sent, and the redirect to
// the callback path is caught before it shows.
TEST(OauthScreenWebKit, TheServicesPageLeadsToTheStoredAccount) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  testkit::TempDevice device;
  testkit::ShareServicePeer service;
  share_test::ScopedShareParts parts;
  // The fixture above installs the scripted engine and does not take it away; an empty factory
  // brings back the real one.
  wk::WebEngine::setFactory({});
  VVSocialHttpClient::setSharedInstance(std::make_shared<VVSocialHttpClient>(service.baseURL()));
  parts.dataManagers->setAppkey(kAppKey);
  VVSocialCryptor::updateAESKey(kAppKey);
  parts.users->uid_ = "u1";
  const auto controllerService = VVSocialControllerService::create();
  controllerService->setCurrentSnsPlatformName(std::string("orbis"));
  controllerService->setNextViewController(VVSocialViewControllerTypeNone);
  const auto screen = std::make_shared<VODOauthViewController>();
  screen->setSocialControllerService(controllerService);
  const auto navigation = std::make_shared<ui::NavigationController>(std::make_shared<ui::ViewController>());
  navigation->pushViewController(screen, false);
  screen->loadViewIfNeeded();

  const auto until = [](const std::function<bool()>& done) {
    // Real page loads take an unknown time, so the wait ends as soon as the condition holds and
    // gives up after 60 seconds.
    return ns::RunLoop::main().runUntil(done, std::chrono::seconds(60));
  };
  // The mask stops its activity when the page has loaded, so the form exists before the script
  // below looks for it.
  ASSERT_TRUE(until([&] { return !screen->maskView()->isActivity(); }));
  ASSERT_EQ(service.received().size(), 1u);
  EXPECT_EQ(service.received()[0].action, VVSocialActionOauth);
  // submit() returns undefined, so the closing 'sent' gives the script a plain text as its result.
  // The submission itself goes on after this call, hence the wait that follows.
  screen->webView()->stringByEvaluatingJavaScriptFromString("document.getElementById('authorize').submit(); 'sent'");
  ASSERT_TRUE(until([&] { return screen->haveOauth(); }));
  ASSERT_TRUE(parts.users->accounts["orbis"]);
  EXPECT_EQ(parts.users->accounts["orbis"]->usid(), "u1");
  EXPECT_TRUE(parts.users->accounts["orbis"]->expirationDate());
  ASSERT_TRUE(parts.users->accounts["orbis"]->accessToken());
  // rfind with position 0 matches only at the very start, so this checks the prefix and leaves the
  // rest of the token open.
  EXPECT_EQ(parts.users->accounts["orbis"]->accessToken()->rfind("key-sns-", 0), 0u);
  // Detached before the local objects go, so the real web view makes no further calls into the
  // screen.
  screen->webView()->setDelegate({});
  VVSocialHttpClient::setSharedInstance(nullptr);
}

}  // namespace
