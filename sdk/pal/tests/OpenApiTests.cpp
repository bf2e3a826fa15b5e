/*
 * Exercises the exchange between an application and Pal: a request is left on a pasteboard and a
 * URL opened, and Pal replies with an archived answer and a callback URL that the application
 * delegate hands to OpenApi. A peer plays Pal, either answering logins by itself or opening
 * callback URLs for answers the test has prepared. The session delegate and the login object
 * record what they are told. OpenApi keeps its state in statics, so the fixture clears it before
 * and after each test. A prepared answer has to be in place before its callback URL is opened.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ns/KeyedArchiver.h"
#include "ns/RunLoop.h"
#include "pal/OBOError.h"
#include "pal/OpenApi.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/PalPeer.h"
#include "ui/ApplicationDriver.h"
#include "ui/Pasteboard.h"

namespace {

constexpr double kDay = 86400;

// Plays the application's own login object: the setters keep what OpenApi takes from an answer,
// and the getters give it back. The fields stay optional so that a value cleared by an answer can
// be told from an empty one.
class LoginObject : public OpenApiLoginObject {
public:
  // What the login object is told, in order.
  std::vector<std::string> calls;
  std::optional<std::string> openId, token, encryToken;
  std::optional<ns::Date> expiry;
  ns::Dictionary passData;
  // With 1, a token without an open id is enough for a login; with 0 the same answer fails.
  std::int32_t mode = 0;
  std::vector<std::string> handledURLs;

  void orbisDidLogin() override { calls.push_back("orbisDidLogin"); }
  void orbisDidNotLogin(bool cancelled) override { calls.push_back(cancelled ? "cancelled" : "failed"); }
  void orbisDidNotNetWork() override {}
  std::optional<std::string> appId() const override { return "100"; }
  std::optional<std::string> accessToken() const override { return token; }
  std::optional<ns::Date> expirationDate() const override { return expiry; }
  std::int32_t authMode() const override { return mode; }
  void setOpenId(std::optional<std::string> v) override { openId = std::move(v); }
  void setAccessToken(std::optional<std::string> v) override { token = std::move(v); }
  void setExpirationDate(std::optional<ns::Date> v) override { expiry = v; }
  void setEncryToken(std::optional<std::string> v) override { encryToken = std::move(v); }
  void setPassData(ns::Dictionary v) override { passData = std::move(v); }
  // Returns true, so a true answer to a URL outside the exchange shows that it came through here.
  bool handleOpenURL(const ns::URL& url) override {
    handledURLs.push_back(url.absoluteString());
    return true;
  }
  bool oldCanhandleOpenURL(const ns::URL&) override { return false; }
};

// Serves both as the registered session delegate and as the delegate passed with a single login.
// Login outcomes and messages land in one list, so their order can be compared as a whole.
class OpenApiSession : public OrbisSessionDelegate {
public:
  std::vector<std::string> calls;
  // The login outcomes, also where the test can read them after the delegate is gone.
  std::shared_ptr<std::vector<std::string>> outcomes = std::make_shared<std::vector<std::string>>();
  bool hasInvitationMethod = true;
  void orbisDidLogin() override { record("orbisDidLogin"); }
  void orbisDidNotLogin(bool cancelled) override { record(cancelled ? "cancelled" : "failed"); }
  void record(const std::string& outcome) {
    calls.push_back(outcome);
    outcomes->push_back(outcome);
  }
  bool appInvitationResponse(const std::shared_ptr<APIResponse>& response) override {
    // Returning false says that there is no such method here; the response then arrives through
    // responseDidReceived instead.
    if (!hasInvitationMethod) return false;
    calls.push_back("appInvitationResponse:" + response->message.value_or(""));
    return true;
  }
  void responseDidReceived(const std::shared_ptr<APIResponse>& response, const std::string& message) override {
    calls.push_back("responseDidReceived:" + message + ":" + response->message.value_or(""));
  }
};

class OpenApiTest : public ::testing::Test {
protected:
  // Keeps one result for each URL the application is given. The helpers below watch the length of
  // this list to know when a URL has been handled.
  class AppDelegate : public ui::ApplicationDelegate {
  public:
    std::vector<bool> results;
    std::optional<bool> handleOpenURL(ui::Application&, const ns::URL& url) override {
      results.push_back(OpenApi::handleOpenURL(url));
      return results.back();
    }
  };

  static testkit::TempDevice::Options options() {
    testkit::TempDevice::Options o;
    // The callback scheme is "orbis" followed by the registered app id, so it has to match the
    // "100" used in SetUp.
    o.urlSchemes = {"orbis100"};
    return o;
  }

  // Clearing comes first, because an earlier test may have left a registration behind. The
  // registration is made last, once the application is running.
  void SetUp() override {
    OpenApi::clearParam();
    driver_ = ui::ApplicationDriver::create(app_);
    driver_->launch();
    OpenApi::registerApp("100", session_, login_);
  }
  void TearDown() override { OpenApi::clearParam(); }

  // Opens the URL as Pal does and waits until the application has answered it.
  bool answer(testkit::PalPeer& pal, const std::string& url) {
    // Counted before the URL is opened, so the wait ends on this URL's result and not on an older
    // one.
    const std::size_t before = app_->results.size();
    EXPECT_TRUE(pal.application().openURL(url));
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return app_->results.size() > before; }));
    // False means either that the URL was refused or that no result came; the expectation above
    // tells the two apart.
    return app_->results.size() > before && app_->results.back();
  }

  // Starts a login and waits for Pal's answer to be handled.
  bool loginThroughPal(testkit::PalPeer& pal, const std::shared_ptr<OrbisLoginDelegate>& delegate) {
    const std::size_t before = app_->results.size();
    // When the request cannot be made there is no answer to wait for.
    if (!OpenApi::authorizeWithPermission({"get_user_info", "add_share"}, delegate, 1)) return false;
    return ns::RunLoop::main().runUntil([&] { return app_->results.size() > before; }) && app_->results.back();
  }

  // Where the exchange looks for an answer: the last request's pasteboard name (the
  // registration outlives a test), else the general pasteboard type.
  static std::string answerType() {
    // After a request has been made, its pasteboard name takes precedence; an answer stored under
    // the other name would not be found.
    return OpenApi::lastPasteboardName().value_or(OpenApi::getGeneralPastboardNameKey());
  }
  // Archives the answer under the type the exchange will look for. That type depends on the last
  // request, so call this after the request it answers. It returns void because ASSERT_TRUE needs
  // a function without a return value.
  static void leaveOnGeneral(const ns::Value& answer) {
    ASSERT_TRUE(ui::Pasteboard::generalPasteboard()->setData(*ns::KeyedArchiver::archivedData(answer), answerType()));
  }

  // Builds an archive within an archive: the response is archived into data here, and the
  // dictionary that holds it is archived again by leaveOnGeneral.
  static ns::Value responseData(const std::string& message) {
    APIResponse response;
    response.message = message;
    return ns::Value::dictionary({{"response_data", ns::Value(*APIResponse::archivedResponse(response))}});
  }

  // Declared first, so the device exists before the application objects are made and outlasts them
  // when the fixture is destroyed.
  testkit::TempDevice device_{options()};
  std::shared_ptr<AppDelegate> app_ = std::make_shared<AppDelegate>();
  std::shared_ptr<ui::ApplicationDriver> driver_;
  std::shared_ptr<OpenApiSession> session_ = std::make_shared<OpenApiSession>();
  std::shared_ptr<LoginObject> login_ = std::make_shared<LoginObject>();
};

TEST_F(OpenApiTest, LoginRoundTripThroughTheGeneralPasteboard) {
  // Pal counts as installed while a peer exists. The URL schemes the peer declares decide the
  // version that OpenApi finds.
  testkit::PalPeer pal;
  EXPECT_EQ(OpenApi::palVersion(), 6);
  EXPECT_EQ(OpenApi::palspaceVersion(), 5);
  auto delegate = std::make_shared<OpenApiSession>();
  ASSERT_TRUE(loginThroughPal(pal, delegate));

  ASSERT_EQ(pal.logins().size(), 1u);
  const auto login = pal.logins()[0];
  EXPECT_TRUE(login.generalPasteboard);
  EXPECT_EQ(login.callbackScheme, "orbis100");
  // The path carries the callback scheme and the name the answer is to be stored under, and the
  // query says that the general pasteboard is in use.
  EXPECT_NE(login.url.find("mpalOpensdkSSoLogin://SSoLogin/orbis100/com.orbis.orbis100?generalpastboard=1"),
            std::string::npos)
      << login.url;
  // The permissions travel as one string, joined by commas in the order given.
  EXPECT_EQ(login.request["scope"], ns::Value("get_user_info,add_share"));
  EXPECT_EQ(login.request["app_id"], ns::Value("100"));
  EXPECT_EQ(login.request["client_id"], ns::Value("100"));
  EXPECT_EQ(login.request["app_name"], ns::Value("App"));
  EXPECT_EQ(login.request["response_type"], ns::Value("token"));
  EXPECT_EQ(login.request["bundleid"], ns::Value("com.example.app"));
  EXPECT_EQ(login.request["sdkv"], ns::Value("2.9.3"));
  EXPECT_EQ(login.request["sdkp"], ns::Value("i"));
  EXPECT_EQ(OpenApi::lastPasteboardName(), "com.orbis.orbis100");

  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"orbisDidLogin"}));
  EXPECT_TRUE(login_->openId && !login_->openId->empty());
  EXPECT_TRUE(login_->token && !login_->token->empty());
  EXPECT_TRUE(login_->encryToken);
  ASSERT_TRUE(login_->expiry);
  // 7776000 seconds are 90 days; a day's leeway covers the time the test takes.
  EXPECT_NEAR(login_->expiry->timeIntervalSinceNow(), 7776000, kDay);
  // The object keeps no pay token: it stays among the other fields.
  EXPECT_TRUE(login_->passData.contains("pay_token"));
  // The token has gone through its own setter, so it is not repeated among the remaining fields.
  EXPECT_FALSE(login_->passData.contains("access_token"));
  // The answer was taken off the general pasteboard.
  EXPECT_EQ(ui::Pasteboard::generalPasteboard()->dataForPasteboardType("com.orbis.orbis100"), ns::Data());
  EXPECT_EQ(OpenApi::orbisAuhorizeState(), OpenApiAuthorizeIdle);
}

TEST_F(OpenApiTest, OlderSystemsUseAPasteboardOfTheirOwn) {
  // On this system version the request goes to a separately named pasteboard, and the callback
  // says generalpastboard=0.
  device_.setProfileFact("systemVersion", "6.1");
  testkit::PalPeer::Options older;
  // With only these two schemes the version found is 2, against 6 for the default peer.
  older.urlSchemes = {"mpal", "mpalOpensdkSSoLogin"};
  testkit::PalPeer pal(older);
  EXPECT_EQ(OpenApi::palVersion(), 2);
  pal.setLoginAnswer(ns::Value::dictionary({{"user_cancelled", "YES"}}));
  auto delegate = std::make_shared<OpenApiSession>();
  ASSERT_TRUE(loginThroughPal(pal, delegate));
  ASSERT_EQ(pal.logins().size(), 1u);
  EXPECT_FALSE(pal.logins()[0].generalPasteboard);
  EXPECT_TRUE(pal.logins()[0].request.isDictionary());
  EXPECT_NE(OpenApi::lastPasteboardName(), "com.orbis.orbis100");
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"cancelled"}));

  // An answer whose pasteboard is gone counts as a cancellation.
  ui::Pasteboard::removePasteboardWithName(*OpenApi::lastPasteboardName());
  // The URL still counts as handled and ends the login. On the general pasteboard it is different:
  // missing data there is refused and the login stays pending.
  EXPECT_TRUE(answer(pal, "orbis100://psapp/SSoLogin/0?generalpastboard=0"));
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"cancelled", "cancelled"}));
}

TEST_F(OpenApiTest, RequestsThatCannotBeMadeSayWhy) {
  const auto delegate = std::make_shared<OpenApiSession>();
  EXPECT_FALSE(OpenApi::authorizeWithPermission({}, delegate, 1));
  // No peer exists yet, so no installed version can be found.
  EXPECT_EQ(OBOError::getLastOAuthError(), "palversion < kPalVersion4_0");
  {
    testkit::PalPeer::Options older;
    older.urlSchemes = {"mpal", "mpalOpensdkSSoLogin"};
    testkit::PalPeer pal(older);
    // The same two schemes are enough on system 6.1, as the test above shows, but not on this
    // device's default system. The block then ends the older peer before the newer one is created.
    EXPECT_FALSE(OpenApi::authorizeWithPermission({}, delegate, 1));
    EXPECT_EQ(OBOError::getLastOAuthError(), "palversion not suport opensdkapiV2");
  }
  testkit::PalPeer pal;
  // Everything else is in order now; only the last argument, 0, makes the request fail.
  EXPECT_FALSE(OpenApi::authorizeWithPermission({}, delegate, 0));
  EXPECT_EQ(OBOError::getLastOAuthError(), "openPalWithCommand failed");
  // Removes the registration made in SetUp, so the request fails even with a current Pal
  // installed.
  OpenApi::clearParam();
  EXPECT_FALSE(OpenApi::authorizeWithPermission({}, delegate, 1));
  EXPECT_EQ(OBOError::getLastOAuthError(), "authorizeWithPermission failed");
  // A request that had slipped out would reach Pal through the run loop, so the loop has to run
  // dry before the empty list means anything.
  ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
  EXPECT_TRUE(pal.logins().empty());
}

TEST_F(OpenApiTest, AnswersFillTheSessionByTheirRules) {
  testkit::PalPeer pal;
  // Each row is an answer with the outcome and expiry it must lead to. Without expires_in the
  // login lasts 30 days, while zero or text that is not a number gives the distant future. An open
  // id without a token fails.
  const struct {
    const char* what;
    ns::Value answer;
    std::int32_t authMode;
    const char* outcome;
    double expiresIn;  // < 0: the distant future
  } cases[] = {
      {"no expiry: 30 days", ns::Value::dictionary({{"openid", "O"}, {"access_token", "T"}, {"encrytoken", "E"}}), 0,
       "orbisDidLogin", 30 * kDay},
      {"expiry 0: the distant future",
       ns::Value::dictionary({{"openid", "O"}, {"access_token", "T"}, {"expires_in", "0"}}), 0, "orbisDidLogin", -1},
      {"expiry not a number", ns::Value::dictionary({{"openid", "O"}, {"access_token", "T"}, {"expires_in", "x"}}), 0,
       "orbisDidLogin", -1},
      {"token alone", ns::Value::dictionary({{"access_token", "T"}, {"expires_in", "60"}}), 0, "failed", 60},
      {"token alone, code mode", ns::Value::dictionary({{"access_token", "T"}, {"expires_in", "60"}}), 1,
       "orbisDidLogin", 60},
      {"open id without token", ns::Value::dictionary({{"openid", "O"}, {"expires_in", "60"}}), 0, "failed", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    login_->mode = c.authMode;
    login_->calls.clear();
    // No login is under way in this test, so the outcome goes to the registered session delegate.
    OpenApi::registerApp("100", session_, login_);
    session_->calls.clear();
    leaveOnGeneral(c.answer);
    EXPECT_TRUE(answer(pal, "orbis100://psapp/SSoLogin/0?generalpastboard=1"));
    EXPECT_EQ(session_->calls, (std::vector<std::string>{c.outcome}));
    // The expiry is stored even when the login fails: the token alone with "60" ends as failed,
    // yet its expiry replaces the distant future left by the row before.
    ASSERT_TRUE(login_->expiry);
    if (c.expiresIn < 0) {
      EXPECT_EQ(*login_->expiry, ns::Date::distantFuture());
    } else {
      // Ten minutes of leeway absorb the running time, while 60 seconds, 30 days and the distant
      // future stay clearly apart.
      EXPECT_NEAR(login_->expiry->timeIntervalSinceNow(), c.expiresIn, 600);
    }
  }
  // The first row stored "E", so finding nothing here shows that an answer without the field
  // clears the old value.
  EXPECT_EQ(login_->encryToken, std::nullopt);  // the last answer had none
}

TEST_F(OpenApiTest, AnUnreadableAnswerKeepsTheLoginPending) {
  testkit::PalPeer pal;
  // Pal's answer is spoilt before the application reads it.
  pal.setObserver([](const testkit::PeerApplication::ReceivedURL&) {
    // The request has been sent by now, so answerType() gives the name under which the exchange
    // will look for this answer.
    EXPECT_TRUE(ui::Pasteboard::generalPasteboard()->setData(ns::Data::fromString("garbage"), answerType()));
  });
  // Held outside the delegate, so the outcome can still be read after the delegate has been
  // destroyed.
  auto outcomes = std::make_shared<std::vector<std::string>>();
  auto pending = std::make_shared<OpenApiSession>();
  pending->outcomes = outcomes;
  ASSERT_TRUE(OpenApi::authorizeWithPermission({"get_user_info"}, pending, 1));
  // Set by hand to a state other than idle, so the checks below can show that refused answers
  // leave it alone and that the real one resets it.
  OpenApi::setOrbisAuthorizeState(OpenApiAuthorizePalApp);
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return app_->results.size() == 1; }));
  // Refused, and the login goes on waiting: a spoilt answer is not treated as a cancellation.
  EXPECT_FALSE(app_->results[0]);
  // Without this, the callback URLs opened below could have their prepared answers overwritten as
  // well.
  pal.setObserver(nullptr);

  // No data at all, and an archive that is not a dictionary: refused, nothing reported.
  ASSERT_TRUE(ui::Pasteboard::generalPasteboard()->setString("the user's clipboard"));
  // Setting the string replaced the pasteboard's content, so there is no data of the answer's
  // type.
  EXPECT_FALSE(answer(pal, "orbis100://psapp/SSoLogin/0?generalpastboard=1"));
  EXPECT_EQ(ui::Pasteboard::generalPasteboard()->string(), "the user's clipboard");  // left alone
  leaveOnGeneral(ns::Value::array({"not", "a dictionary"}));
  EXPECT_FALSE(answer(pal, "orbis100://psapp/SSoLogin/0?generalpastboard=1"));
  // Nor is an answer larger than any answer is, whatever it holds: it is not read.
  leaveOnGeneral(ns::Value::dictionary(
      {{"openid", "O"}, {"access_token", "T"}, {"padding", std::string(OpenApiAnswerMaxLength, 'p')}}));
  // The padding alone is as long as the limit, so the archive is sure to exceed it. The open id
  // and token in it are complete; only the size causes the refusal.
  EXPECT_FALSE(answer(pal, "orbis100://psapp/SSoLogin/0?generalpastboard=1"));
  EXPECT_TRUE(outcomes->empty());
  EXPECT_EQ(OpenApi::orbisAuhorizeState(), OpenApiAuthorizePalApp);

  // The login delegate, kept alive by the exchange alone, still gets the real answer.
  std::weak_ptr<OpenApiSession> weak = pending;
  // Drops the test's own reference, so from here on just the exchange keeps the delegate alive.
  pending.reset();
  leaveOnGeneral(ns::Value::dictionary({{"openid", "O"}, {"access_token", "T"}}));
  EXPECT_TRUE(answer(pal, "orbis100://psapp/SSoLogin/0?generalpastboard=1"));
  EXPECT_EQ(*outcomes, (std::vector<std::string>{"orbisDidLogin"}));
  EXPECT_EQ(OpenApi::orbisAuhorizeState(), OpenApiAuthorizeIdle);
  EXPECT_FALSE(weak.lock());  // released once answered
}

TEST_F(OpenApiTest, MessagesGoWhereTheirTypeSays) {
  testkit::PalPeer pal;
  leaveOnGeneral(responseData("invited"));
  EXPECT_TRUE(answer(pal, "orbis100://psapp/x/AppInvitation?generalpastboard=1"));
  // The third part of the URL, after the host and one more part, names the type of message and
  // selects the method to call.
  EXPECT_EQ(session_->calls, (std::vector<std::string>{"appInvitationResponse:invited"}));

  // From here the invitation method reports itself as missing, so the next invitation must fall
  // back to the general answer.
  session_->hasInvitationMethod = false;
  leaveOnGeneral(responseData("again"));
  EXPECT_TRUE(answer(pal, "orbis100://psapp/x/AppInvitation?generalpastboard=1"));
  leaveOnGeneral(responseData("story"));
  // A number can stand for a type as well: 1 is passed on under the name SendStory, while 7,
  // below, has no name and causes no call.
  EXPECT_TRUE(answer(pal, "orbis100://psapp/x/1?generalpastboard=1"));
  // A name outside the table never becomes a method call, only the general answer.
  leaveOnGeneral(responseData("other"));
  EXPECT_TRUE(answer(pal, "orbis100://psapp/x/orbisDidLogin?generalpastboard=1"));
  leaveOnGeneral(responseData("integer"));
  EXPECT_TRUE(answer(pal, "orbis100://psapp/x/7?generalpastboard=1"));  // answered, ignored
  // The outer dictionary is readable, but the response inside it is not. The URL is still answered
  // with true, though no delegate hears of it.
  leaveOnGeneral(ns::Value::dictionary({{"response_data", ns::Value(ns::Data::fromString("not an archive"))}}));
  EXPECT_TRUE(answer(pal, "orbis100://psapp/x/AppChallenge?generalpastboard=1"));  // dropped
  // Comparing the whole list also proves the silences: neither the message of type 7 nor the
  // unreadable challenge has left an entry.
  EXPECT_EQ(session_->calls, (std::vector<std::string>{
                                 "appInvitationResponse:invited", "responseDidReceived:AppInvitation:again",
                                 "responseDidReceived:SendStory:story", "responseDidReceived:orbisDidLogin:other"}));
  EXPECT_TRUE(login_->calls.empty());
}

TEST_F(OpenApiTest, OtherURLsGoToTheLoginObject) {
  testkit::PalPeer pal;
  // Too few path parts for an answer, so the URL passes to the login object even though host and
  // query fit. The next one has enough parts but another host.
  EXPECT_TRUE(answer(pal, "orbis100://psapp/two?generalpastboard=1"));
  EXPECT_TRUE(answer(pal, "orbis100://elsewhere/a/b"));
  EXPECT_EQ(login_->handledURLs,
            (std::vector<std::string>{"orbis100://psapp/two?generalpastboard=1", "orbis100://elsewhere/a/b"}));
  EXPECT_TRUE(OpenApi::canHandleOpenURL(*ns::URL::URLWithString("orbis100://psapp/a/0")));
  // The scheme must belong to the registered id: with "100" registered, orbis101 is refused both
  // here and by processMessage.
  EXPECT_FALSE(OpenApi::canHandleOpenURL(*ns::URL::URLWithString("orbis101://psapp/a/0")));
  EXPECT_FALSE(OpenApi::processMessage(*ns::URL::URLWithString("orbis101://psapp/a/0")));
}

TEST_F(OpenApiTest, RegistrationFollowsTheNewestObjectsAndForgetsGoneOnes) {
  auto other = std::make_shared<LoginObject>();
  // An object is removed only if it is the registered one, so an outdated owner cannot undo a
  // newer registration.
  OpenApi::unRegisterApp("100", nullptr, other.get());  // not the registered one: nothing changes
  testkit::PalPeer pal;
  EXPECT_TRUE(answer(pal, "orbis100://psapp/two"));
  EXPECT_EQ(login_->handledURLs.size(), 1u);

  OpenApi::unRegisterApp("100", session_.get(), login_.get());
  // With both objects removed nobody takes the URL: it is refused, and the login object's count
  // stays at one.
  EXPECT_FALSE(answer(pal, "orbis100://psapp/two"));
  EXPECT_EQ(login_->handledURLs.size(), 1u);

  // A session delegate that went away is not called.
  {
    auto gone = std::make_shared<OpenApiSession>();
    // Replaces the session delegate with one that ends with this block, while the login object
    // stays registered.
    OpenApi::registerApp("100", gone, login_);
  }
  leaveOnGeneral(ns::Value::dictionary({{"openid", "O"}, {"access_token", "T"}}));
  EXPECT_TRUE(answer(pal, "orbis100://psapp/x/0?generalpastboard=1"));
  // The answer is still processed in full; only the call to the vanished delegate is left out.
  EXPECT_EQ(login_->token, "T");
}

TEST_F(OpenApiTest, PalSpaceCommandsTravelLikeLogins) {
  // Without a peer Pal is not installed, so the command is refused before anything is sent.
  EXPECT_FALSE(OpenApi::sendCommandToPalSpace("AppInvitation", {}));
  testkit::PalPeer pal;
  EXPECT_TRUE(OpenApi::isPalSpaceInstalled());
  ns::Dictionary params;
  params.set("appid", "100");
  EXPECT_TRUE(OpenApi::sendCommandToPalSpace("AppInvitation", params));
  EXPECT_TRUE(OpenApi::openPalSpace());
  // Both URLs must have arrived before they are read; they are kept in the order they were sent.
  ASSERT_TRUE(pal.application().waitForURLs(2));
  const auto urls = pal.application().receivedURLs();
  // rfind with position 0 matches only at the very start, so a result of 0 means that the URL
  // begins with this text.
  EXPECT_EQ(
      urls[0].url.rfind("mpalspaceopensdkapi://psapp/orbis100/com.orbis.orbis100/AppInvitation?generalpastboard=1", 0),
      0u)
      << urls[0].url;
  EXPECT_EQ(urls[1].url.rfind("mpalspaceopensdk://psapp/orbis100/", 0), 0u) << urls[1].url;
  // The parameters lie under the same pasteboard type as a login request, and opening Pal's space
  // afterwards has not overwritten them.
  auto stored = ns::KeyedUnarchiver::unarchivedObject(
      *ui::Pasteboard::generalPasteboard()->dataForPasteboardType("com.orbis.orbis100"), {});
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["appid"], ns::Value("100"));
}

}  // namespace
