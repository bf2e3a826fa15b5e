/*
 * Runs the web login on a scripted engine, which records what the page loads and lets a test send
 * it to an address or make it fail. Addresses reach the kit's filter directly through
 * shouldStartLoad or by way of the engine, and a redirect or cancel address ends the login. Its
 * outcome reaches the recorder only once the main run loop has closed the window, so the tests run
 * the loop before they check. Browser mode is tested as a second path: the kit keeps a key in
 * loginDict under the login's serial, and handleOpenURL looks up that serial when the answer comes
 * back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ns/JSON.h"
#include "ns/RunLoop.h"
#include "ns/StringUtils.h"
#include "pal/OBLoginViewKit.h"
#include "pal/PalServiceAddresses.h"
#include "pal/TcApiTool.h"
#include "testkit/TempDevice.h"
#include "wk/ScriptedEngine.h"
#include "wk/WebEngine.h"

namespace {

// One delegate call. A cancel and a success both leave the error empty, so only the flag tells
// them apart.
struct Outcome {
  bool succeeded = false;
  std::optional<ns::Error> error;
  std::optional<std::string> serial;
};

// Keeps the calls in order of arrival, so a test can check how often the login was reported as
// well as what was reported.
class LoginRecorder : public OBLoginViewDelegate {
public:
  std::vector<Outcome> outcomes;
  void loginViewKitDidSucceedLogin(OBLoginViewKit&, const std::optional<std::string>& serial) override {
    outcomes.push_back({true, std::nullopt, serial});
  }
  void loginViewKitDidFailuredWithError(OBLoginViewKit&, const std::optional<ns::Error>& error,
                                        const std::optional<std::string>& serial) override {
    outcomes.push_back({false, error, serial});
  }
};

// The pairs of a page address's query.
ns::Dictionary queryOf(const ns::URL& url) {
  ns::Dictionary pairs;
  // An address without a query splits into one empty piece, which has no "=" and is skipped, so
  // the result is an empty dictionary.
  for (const auto& piece : ns::componentsSeparatedByString(url.query().value_or(""), "&")) {
    // Only the first "=" divides the pair: "a=b=c" gives "b=c" for "a".
    const auto equals = piece.find('=');
    if (equals == std::string::npos) continue;
    // Unescaping comes after the splitting, so an escaped "&" or "=" stays inside its value. A
    // value that cannot be unescaped reads as empty.
    pairs.set(piece.substr(0, equals), ns::replacingPercentEscapes(piece.substr(equals + 1)).value_or(""));
  }
  return pairs;
}

class OBLoginViewKitTest : public ::testing::Test {
protected:
  // Static because the initialiser of device_ calls it while the fixture is still being built. The
  // scheme ends in the application id that SetUp gives the kit, and browser mode does not open
  // without it.
  static testkit::TempDevice::Options options() {
    testkit::TempDevice::Options o;
    o.urlSchemes = {"orbis100"};
    return o;
  }
  void SetUp() override {
    // The engine has to be in place before a test opens a page, since page() looks for a scripted
    // engine behind the web view.
    wk::ScriptedEngine::install();
    kit_ = OBLoginViewKit::create("100", std::nullopt, {"get_user_info", "add_share"}, recorder_);
    // The serial comes back in each outcome and is the key of this login's entry in loginDict.
    kit_->serial = "7";
  }
  void TearDown() override {
    // The kit goes first, then the loop runs dry while the scripted engine is still installed, and
    // only then is the factory cleared for the tests that follow.
    kit_.reset();
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
    wk::WebEngine::setFactory({});
  }

  // Asked anew on each call, because browser mode and a new opening can put another page in place.
  // It needs an open page, as nothing here checks for null.
  wk::ScriptedEngine* page() { return wk::ScriptedEngine::of(kit_->webViewController()->webview->webView()); }
  // Needs at least one recorded load, since back() on an empty list is undefined.
  ns::URL lastLoad() { return *page()->loads().back().request.url(); }
  bool waitUntilClosed() {
    return ns::RunLoop::main().runUntil([&] { return !kit_->window(); });
  }
  // Opens the page and sends it to the address; the filter's answer.
  bool navigate(const std::string& url) {
    // Opens only when no window is up, so several calls in a row work on the same page. An answer
    // of false means the kit took the address itself and the page must not load it.
    if (!kit_->window()) EXPECT_TRUE(kit_->openWithExtraParams({}));
    return kit_->shouldStartLoad(url);
  }

  // Declared first so that the device exists before the recorder and the kit and is destroyed
  // after them.
  testkit::TempDevice device_{options()};
  std::shared_ptr<LoginRecorder> recorder_ = std::make_shared<LoginRecorder>();
  std::shared_ptr<OBLoginViewKit> kit_;
};

TEST_F(OBLoginViewKitTest, AsksTheAuthorisationPageWithItsParameters) {
  ns::Dictionary extra;
  extra.set("state", "mine");
  // The space shows that extra values are escaped on the way into the address and survive the
  // round trip.
  extra.set("x", "a b");
  ASSERT_TRUE(kit_->openWithExtraParams(extra));
  ASSERT_EQ(page()->loads().size(), 1u);
  const ns::URL url = lastLoad();
  // rfind with position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(url.absoluteString().rfind(PalServiceAddress(PalService::OpenApi) + "/oauth2.0/m_authorize?", 0), 0u);
  const ns::Dictionary query = queryOf(url);
  EXPECT_EQ(query["response_type"], ns::Value("token"));
  EXPECT_EQ(query["client_id"], ns::Value("100"));
  EXPECT_EQ(query["redirect_uri"], ns::Value("auth://www.pal.example"));
  EXPECT_EQ(query["display"], ns::Value("mobile"));
  EXPECT_EQ(query["state"], ns::Value("mine"));  // the extra pair replaces "test"
  EXPECT_EQ(query["switch"], ns::Value("1"));
  EXPECT_EQ(query["x"], ns::Value("a b"));
  EXPECT_EQ(query["scope"], ns::Value("get_user_info,add_share"));
  EXPECT_EQ(query["sdkv"], ns::Value("2.9.3"));
  EXPECT_FALSE(query.contains("browser_error"));

  // Without an application id the opening is refused and no window is left behind.
  auto noApp = OBLoginViewKit::create();
  EXPECT_FALSE(noApp->openWithExtraParams({}));
  EXPECT_FALSE(noApp->window());

  // A redirect given with a scheme keeps only what follows "://".
  kit_->redirectURI = "https://portal.example/cb";
  ASSERT_TRUE(kit_->openWithExtraParams({}));
  EXPECT_EQ(queryOf(lastLoad())["redirect_uri"], ns::Value("auth://portal.example/cb"));
}

// Each row is one redirect address and the login it should produce. The pairs may follow "#" or
// "?".
TEST_F(OBLoginViewKitTest, TheRedirectCarriesTheToken) {
  const struct {
    const char* what;
    std::string url;
    bool succeeds;
    // Seconds from now, compared with a tolerance of 60, which still tells 600 from 0.
    double expiresIn;
  } cases[] = {
      {"pairs after #",
       "auth://www.pal.example#access_token=T&openid=O&expires_in=600&pay_token=P&encrytoken=E&extra=1&state=test&"
       "page_type=x",
       true, 600},
      {"pairs after ?", "auth://www.pal.example/?access_token=T&openid=O&expires_in=600&pay_token=P&extra=1", true,
       600},
      {"no expiry: now", "auth://www.pal.example#access_token=T&openid=O", true, 0},
      {"no token: a cancel", "auth://www.pal.example#error=access_denied", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_->outcomes.clear();
    // The filter refuses the redirect in the cancel row too, because the address is a message to
    // the kit and not a page.
    EXPECT_FALSE(navigate(c.url));
    EXPECT_TRUE(recorder_->outcomes.empty());  // reported once the page has closed
    ASSERT_TRUE(waitUntilClosed());
    ASSERT_EQ(recorder_->outcomes.size(), 1u);
    const auto& outcome = recorder_->outcomes[0];
    EXPECT_EQ(outcome.succeeded, c.succeeds);
    EXPECT_EQ(outcome.serial, "7");
    // A redirect without a token counts as a cancel: the failure call comes with no error, even
    // though the address says "error=access_denied".
    if (!c.succeeds) {
      EXPECT_FALSE(outcome.error);
      continue;
    }
    EXPECT_EQ(kit_->accessToken(), "T");
    EXPECT_EQ(kit_->openId(), "O");
    ASSERT_TRUE(kit_->expirationDate());
    EXPECT_NEAR(kit_->expirationDate()->timeIntervalSinceNow(), c.expiresIn, 60);
    // The row without an expiry carries no pay_token or extra pair either, so these checks apply
    // only to the full rows.
    if (c.expiresIn > 0) {
      EXPECT_EQ(kit_->payToken(), "P");
      EXPECT_EQ((*kit_->passData())["pay_token"], ns::Value("P"));
      EXPECT_EQ((*kit_->passData())["extra"], ns::Value("1"));
      // The token and the page's own pairs are left out of passData, while unknown pairs such as
      // "extra" are kept.
      EXPECT_FALSE(kit_->passData()->contains("state"));
      EXPECT_FALSE(kit_->passData()->contains("page_type"));
      EXPECT_FALSE(kit_->passData()->contains("access_token"));
    }
    // The rows share one kit, so the login is cleared before the next one.
    kit_->cleanUp();
  }
}

// Goes through the engine instead of calling the filter, which shows that the web view really asks
// the kit before it loads.
TEST_F(OBLoginViewKitTest, ThePagesNavigationsPassTheFilter) {
  ASSERT_TRUE(kit_->openWithExtraParams({}));
  // Opening has already loaded the authorisation page, so later loads are counted from here.
  const std::size_t loads = page()->loads().size();
  page()->navigate(ns::URLRequest::withString("http://pages.example/next.html"));
  EXPECT_EQ(page()->loads().size(), loads + 1);  // an ordinary page loads
  page()->navigate(ns::URLRequest::withString("auth://www.pal.example#access_token=T&openid=O&expires_in=60"));
  EXPECT_EQ(page()->loads().size(), loads + 1);  // the redirect does not
  ASSERT_TRUE(waitUntilClosed());
  ASSERT_EQ(recorder_->outcomes.size(), 1u);
  EXPECT_TRUE(recorder_->outcomes[0].succeeded);
  EXPECT_EQ(kit_->accessToken(), "T");
}

// The redirect must match by its whole scheme and host. The rows lengthen the host, add a trailing
// dot or a port, lengthen the scheme, or place the redirect inside the path or query of another
// address, and each of them has to pass as an ordinary page.
TEST_F(OBLoginViewKitTest, LookAlikeRedirectsAreOrdinaryPages) {
  const char* lookAlikes[] = {
      "auth://www.pal.example.evil.example#access_token=X&expires_in=60",
      "https://evil.example/?next=auth://www.pal.example#access_token=X&expires_in=60",
      "auth://evil.example/www.pal.example#access_token=X&expires_in=60",
      "authx://www.pal.example#access_token=X&expires_in=60",
      "auth://www.pal.example.#access_token=X",
      "https://evil.example/auth://browser?fall_to_wv=1",
      "orbis100x://palconnect/#access_token=X&serial=7",
      "https://evil.example/orbis100://cancel",
      "auth://www.pal.example:8443#access_token=X&expires_in=60",
  };
  for (const char* url : lookAlikes) {
    EXPECT_TRUE(navigate(url)) << url;
  }
  // Outcomes and browser mode arrive through the run loop, so it has to go idle before their
  // absence means anything.
  ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
  EXPECT_FALSE(kit_->accessToken());
  EXPECT_FALSE(kit_->loginDict);
  EXPECT_TRUE(kit_->window());
  EXPECT_TRUE(recorder_->outcomes.empty());
  // A missing address is refused, while the kit's own request address passes.
  EXPECT_FALSE(kit_->shouldStartLoad(std::nullopt));
  EXPECT_TRUE(kit_->shouldStartLoad(kit_->requestUrl));
  // The scheme and host compare without case, as addresses do.
  EXPECT_FALSE(navigate("AUTH://WWW.PAL.EXAMPLE#access_token=T&expires_in=60"));
}

TEST_F(OBLoginViewKitTest, TheCancelAddressEndsInACancel) {
  EXPECT_FALSE(navigate("orbis100://cancel"));
  ASSERT_TRUE(waitUntilClosed());
  ASSERT_EQ(recorder_->outcomes.size(), 1u);
  EXPECT_FALSE(recorder_->outcomes[0].succeeded);
  EXPECT_FALSE(recorder_->outcomes[0].error);

  // A page that fails to load reports its error, and again when it closes.
  ASSERT_TRUE(kit_->openWithExtraParams({}));
  ASSERT_TRUE(page()->failNavigation(ns::Error::urlError(ns::URLErrorCannotConnectToHost)));
  // Reported at once with the window still up, unlike a redirect, which waits for the page to
  // close.
  ASSERT_EQ(recorder_->outcomes.size(), 2u);
  ASSERT_TRUE(recorder_->outcomes[1].error);
  EXPECT_EQ(recorder_->outcomes[1].error->code(), ns::URLErrorCannotConnectToHost);
  // Closing repeats the stored error, so the count goes from 2 to 3 and the last outcome is not a
  // plain cancel.
  kit_->onClickClose();
  ASSERT_TRUE(waitUntilClosed());
  ASSERT_EQ(recorder_->outcomes.size(), 3u);
  ASSERT_TRUE(recorder_->outcomes[2].error);
}

TEST_F(OBLoginViewKitTest, BrowserRequestsStartBrowserMode) {
  // Without "fall_to_wv" and "redir" the page goes on, after the browser-mode page started.
  EXPECT_TRUE(navigate("auth://browser?x=1"));
  // The browser-mode page starts from the run loop after the filter has answered, and the entry
  // for serial 7 shows that it has.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return kit_->loginDict && kit_->loginDict->contains("7"); }));
  const ns::Dictionary browser = queryOf(lastLoad());
  EXPECT_EQ(browser["browser"], ns::Value("1"));
  EXPECT_EQ(browser["serial"], ns::Value("7"));
  EXPECT_EQ(browser["redirect_uri"], ns::Value("orbis100://www.pal.example"));
  // The key sent with the page is the one kept for the serial, and the callback's token is decoded
  // with it.
  EXPECT_EQ(browser["token_key"], (*kit_->loginDict)["7"]["token_key"]);
  // A missing b_time reads as "0" and fails the bound.
  EXPECT_GT(ns::integerValue(browser["b_time"].stringOr("0")), 1600000000000);
  // The page it replaced reports no end of the login.
  EXPECT_TRUE(recorder_->outcomes.empty());

  // "fall_to_wv": browser mode, then the web-view page asked with "browser_error" once.
  EXPECT_FALSE(navigate("auth://browser?fall_to_wv=1"));
  // The browser-mode page loads first and the web-view page replaces it later, so the wait looks
  // for the mark in the newest load.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return queryOf(lastLoad()).contains("browser_error"); }));
  EXPECT_EQ(queryOf(lastLoad())["redirect_uri"], ns::Value("auth://www.pal.example"));
  ASSERT_TRUE(kit_->openWithExtraParams({}));
  // The mark lasts for one opening only; the next one asks without it.
  EXPECT_FALSE(queryOf(lastLoad()).contains("browser_error"));

  // "redir" names the error page, shown in the container when it is a web address.
  EXPECT_FALSE(navigate("auth://browser?redir=http%3A%2F%2Fpages.example%2Ferr.html"));
  ASSERT_TRUE(
      ns::RunLoop::main().runUntil([&] { return lastLoad().absoluteString() == "http://pages.example/err.html"; }));
  EXPECT_FALSE(navigate("auth://browser?redir=file%3A%2F%2F%2Fetc%2Fpasswd"));
  ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
  EXPECT_NE(lastLoad().absoluteString(), "file:///etc/passwd");

  // Without the application's scheme the browser-mode page does not open.
  device_.setInfo("CFBundleURLTypes", ns::Value::array({}));
  ASSERT_TRUE(kit_->openWithExtraParams({}));
  // Counted after the opening, so that equality below proves the refused call loaded nothing.
  const std::size_t loads = page()->loads().size();
  EXPECT_FALSE(kit_->openWithSafari());
  EXPECT_EQ(page()->loads().size(), loads);
}

// Starts each test with browser mode already waiting for its answer, so a test only has to send
// the callback address.
class BrowserCallbackTest : public OBLoginViewKitTest {
protected:
  void SetUp() override {
    OBLoginViewKitTest::SetUp();
    ASSERT_TRUE(kit_->openWithExtraParams({}));
    kit_->openWithSafari();  // its answer comes later, through the browser
    // The entry exists as soon as openWithSafari returns, so no run of the loop is needed before
    // reading the key.
    key_ = (*kit_->loginDict)["7"]["token_key"].stringOr("");
    ASSERT_FALSE(key_.empty());
    // Set on the browser-mode page, since that is the page whose script function the callback
    // calls. Each script is recorded and answered with an empty value.
    page()->setEvaluator([this](const std::string& script) {
      scripts_.push_back(script);
      return wk::ScriptedEngine::Answer(ns::Value());
    });
    // The browser-mode page took the first one's place without ending the login.
    EXPECT_TRUE(recorder_->outcomes.empty());
  }
  // Encrypts as the browser's answer would, with the key of this login, so that the kit can decode
  // the token.
  std::string token(const std::string& plain) { return *TcApiTool::encryAccessToken(plain, key_); }
  // Passes the pairs after "#" and returns whether the kit accepted the address.
  bool callback(const std::string& pairs) {
    return kit_->handleOpenURL(*ns::URL::URLWithString("orbis100://palconnect/#" + pairs));
  }

  std::string key_;
  std::vector<std::string> scripts_;
};

TEST_F(BrowserCallbackTest, TheCallbackDecodesTheTokenAndCallsThePage) {
  // Two hosts are accepted under the application's scheme, "palconnect" and the redirect's host,
  // and both must match in full.
  EXPECT_TRUE(kit_->canHandleOpenURL(*ns::URL::URLWithString("orbis100://palconnect/x")));
  EXPECT_TRUE(kit_->canHandleOpenURL(*ns::URL::URLWithString("orbis100://www.pal.example?x=1")));
  EXPECT_FALSE(kit_->canHandleOpenURL(*ns::URL::URLWithString("orbis100://palconnectx/")));
  EXPECT_FALSE(kit_->canHandleOpenURL(*ns::URL::URLWithString("orbis100://www.pal.example.evil/")));

  // The address carries the encrypted token, so reading "SECRET" back below proves that the stored
  // key was used.
  EXPECT_TRUE(
      callback("access_token=" + token("SECRET") + "&openid=O&expires_in=600&serial=7&cb=window.palLogin.done"));
  ASSERT_EQ(recorder_->outcomes.size(), 1u);
  EXPECT_TRUE(recorder_->outcomes[0].succeeded);
  EXPECT_EQ(recorder_->outcomes[0].serial, "7");
  EXPECT_EQ(kit_->accessToken(), "SECRET");
  EXPECT_EQ(kit_->openId(), "O");
  // The entry is removed with the answer, which is why the same serial is refused at the end of
  // the test.
  EXPECT_FALSE(kit_->loginDict->contains("7"));
  // The page's callback runs with every pair, then the page closes.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !scripts_.empty(); }));
  ASSERT_EQ(scripts_[0].rfind("window.palLogin.done(", 0), 0u) << scripts_[0];
  // "window.palLogin.done(" has 21 characters. Dropping them and the closing parenthesis, 22 in
  // all, leaves the JSON argument.
  auto json = ns::JSON::read(scripts_[0].substr(21, scripts_[0].size() - 22));
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["openid"], ns::Value("O"));
  EXPECT_TRUE(waitUntilClosed());

  // A serial answered once is not answered again.
  EXPECT_FALSE(callback("access_token=" + token("SECRET") + "&expires_in=600&serial=7"));
}

// The name is put into a script, so only identifiers joined by single dots may run. Names are
// judged after unescaping: "a%20b" becomes "a b" and is refused.
TEST_F(BrowserCallbackTest, CallbackNamesMustBeScriptIdentifiers) {
  const char* names[] = {
      "alert(1);x",      "a%20b",  "1abc", "a..b", ".a", "a.", "x%3Balert(document.cookie)%2F%2F",
      "%3C%2Fscript%3E", "$$.y_1",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    scripts_.clear();
    // The previous round used up the entry for serial 7, so it is put back with the same key.
    kit_->loginDict->set("7", ns::Value::dictionary({{"token_key", key_}}));
    // An accepted callback closes the page, so a new round may need another one.
    if (!kit_->window()) EXPECT_TRUE(kit_->openWithExtraParams({}));
    // A refused name does not spoil the login: the callback is still handled, and only the script
    // is left out.
    EXPECT_TRUE(callback("access_token=" + token("T") + "&expires_in=600&serial=7&cb=" + name));
    // The script runs from the loop, so the loop must go idle before an empty list proves
    // anything.
    ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
    if (std::string(name) == "$$.y_1") {
      ASSERT_EQ(scripts_.size(), 1u);
      EXPECT_EQ(scripts_[0].rfind("$$.y_1(", 0), 0u);
    } else {
      // The message is evaluated only when the check fails, and then the list is not empty, so
      // front() is valid.
      EXPECT_TRUE(scripts_.empty()) << scripts_.front();
    }
  }
  EXPECT_TRUE(OBLoginViewKit::isScriptIdentifier("cb"));
  EXPECT_FALSE(OBLoginViewKit::isScriptIdentifier(""));
  // Letters outside ASCII are refused.
  EXPECT_FALSE(OBLoginViewKit::isScriptIdentifier("ä"));
}

// "access_denied" alone, or no error at all, counts as a cancel. With an error_code, or with
// another error name, the delegate gets an error object that is itself empty.
TEST_F(BrowserCallbackTest, AnswersWithoutATokenReportTheirError) {
  const struct {
    std::string pairs;
    bool handled;
    std::optional<bool> emptyError;  // nullopt: nothing reported; false: a cancel (no error)
  } cases[] = {
      {"error=access_denied&serial=7", true, false},
      {"serial=7", true, false},
      {"error_code=100&error=access_denied&serial=7", true, true},
      {"error=server_error&serial=7", true, true},
      {"error=server_error&serial=8", false, std::nullopt},                                  // no such login
      {"access_token=" + std::string("00") + "&expires_in=0&serial=7", true, std::nullopt},  // no expiry: no report
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pairs);
    recorder_->outcomes.clear();
    // Put back for each row, since an answered serial loses its entry.
    kit_->loginDict->set("7", ns::Value::dictionary({{"token_key", key_}}));
    EXPECT_EQ(callback(c.pairs), c.handled);
    // Two rows report nothing for different reasons: serial 8 is unknown and is not handled, while
    // a token that has already expired is handled silently.
    if (!c.emptyError) {
      EXPECT_TRUE(recorder_->outcomes.empty());
      continue;
    }
    ASSERT_EQ(recorder_->outcomes.size(), 1u);
    EXPECT_FALSE(recorder_->outcomes[0].succeeded);
    EXPECT_EQ(recorder_->outcomes[0].error.has_value(), *c.emptyError);
    if (*c.emptyError) {
      EXPECT_TRUE(recorder_->outcomes[0].error->empty());
    }
  }
  EXPECT_FALSE(kit_->handleOpenURL(*ns::URL::URLWithString("orbis100://palconnect/")));  // no pairs
}

TEST(OBLoginViewKitStrings, QueryBuilderAndPairReader) {
  // No dictionary leaves the address alone, but an empty one still adds the "?".
  EXPECT_EQ(OBLoginViewKit::generateUrlString("http://h/p", std::nullopt), "http://h/p");
  EXPECT_EQ(OBLoginViewKit::generateUrlString("http://h/p", ns::Dictionary()), "http://h/p?");
  ns::Dictionary params;
  // "b" is set before "a" and comes out first, so pairs keep the order in which they were set.
  params.set("b", "x y&z");
  // An escaped value is unescaped before it is escaped again: "%41" becomes "A" and not "%2541".
  params.set("a", "%41");
  EXPECT_EQ(OBLoginViewKit::generateUrlString("http://h/p", params), "http://h/p?b=x%20y%26z&a=A");

  // No text gives no dictionary, and empty text gives an empty one. A piece without "=" is
  // dropped, and anything after a second "=" is lost, so "d=x=y" gives "x".
  const struct {
    std::optional<std::string> text;
    std::optional<ns::Dictionary> pairs;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"a=1&b=%E4%B8%AD&c&d=x=y", ns::Dictionary{{"a", ns::Value("1")}, {"b", ns::Value("中")}, {"d", ns::Value("x")}}},
      {"", ns::Dictionary()},
  };
  for (const auto& c : cases) EXPECT_EQ(OBLoginViewKit::parseURLParams(c.text), c.pairs) << c.text.value_or("(nil)");
}

}  // namespace
