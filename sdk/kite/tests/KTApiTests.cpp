/*
 * Drives the SDK's public calls against a Kite peer on a temporary device and checks both
 * directions. Outgoing requests become a Kite URL, with a share's message on the pasteboard beside
 * it; incoming URLs go through handleOpenURL, which builds a response or request from the URL or
 * from the waiting pasteboard message and hands it to the delegate. The registered application ID,
 * the content flag, the waiting authorisation request and the conversation account are state of
 * the process, so tests set or reset what they rely on. The Recorder keeps what was delivered, and
 * the counts of its entries show that nothing extra came through.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/Device.h"
#include "kite/AppCommunicate.h"
#include "kite/KTApi.h"
#include "kite/KiteApiUtil.h"
#include "kite/MMApiRegister.h"
#include "kite/WapAuthHandler.h"
#include "kite/tests/KiteFixtures.h"
#include "ns/PropertyList.h"
#include "ns/RunLoop.h"
#include "ns/StringUtils.h"
#include "testkit/MainThreadOnly.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/KitePeer.h"
#include "ui/Application.h"
#include "ui/Pasteboard.h"

namespace {

using kitetest::appOptions;
using kitetest::pageShare;
using kitetest::Recorder;
using kitetest::url;

constexpr const char* kApiAppID = "kt51c0ffee";

// An omitted ext stays missing, which is not the same as an empty one: the card package test and
// the refusal test both depend on the difference.
std::shared_ptr<KTCardItem> card(std::optional<std::string> id, std::optional<std::string> ext = std::nullopt) {
  auto item = std::make_shared<KTCardItem>();
  item->setCardId(std::move(id));
  item->setExtMsg(std::move(ext));
  return item;
}

// Registers the application and collects the URLs sent to it. They are not passed to the SDK on
// arrival; a test does that with answered(), one at a time and in order, or calls handleOpenURL
// with a URL of its own.
class KTApiTest : public ::testing::Test {
protected:
  void SetUp() override {
    token_ = device_.device()->registerURLHandler(
        "com.example.app", [this](const std::string& url, const std::string&) { urls_.push_back(url); });
    // The flag outlives a test, and one that is not 0 would add a parameter to the URLs the tests
    // compare, so it is cleared here and again in TearDown.
    KTApi::registerAppSupportContentFlag(0);
    ASSERT_TRUE(KTApi::registerApp(kApiAppID));
  }
  void TearDown() override {
    KTApi::registerAppSupportContentFlag(0);
    // The handler captures this, so it must be gone before the fixture is.
    device_.device()->unregisterURLHandler(token_);
  }

  // Waits for Kite's next reply URL and hands it to the SDK.
  bool answered(const std::shared_ptr<KTApiDelegate>& delegate) {
    // handled_ is the index of the next URL to hand over. With two already handled, this waits for
    // a third and takes urls_[2]; a URL that arrived earlier is used at once.
    const std::size_t before = handled_;
    if (!ns::RunLoop::main().runUntil([&] { return urls_.size() > before; })) return false;
    // Counted before the call, so a URL that the SDK refuses is not offered again. The result is
    // false both for a timeout and for a refusal.
    ++handled_;
    return KTApi::handleOpenURL(url(urls_.at(before)), delegate);
  }
  // The URL Kite received last, after waiting for it.
  std::string lastKiteURL(testkit::KitePeer& kite, std::size_t count) {
    // count is the total since the peer was made, not the number of new exchanges, so callers keep
    // a running count.
    EXPECT_TRUE(kite.waitForExchanges(count));
    // If nothing arrived, the empty string makes the caller's comparison fail instead of reading
    // the end of an empty list.
    return kite.exchanges().empty() ? std::string() : kite.exchanges().back().url;
  }
  // Plays Kite without a peer: the message lies under the application's ID in the general
  // pasteboard's content item, and a test then hands handleOpenURL the URL that makes the SDK read
  // it.
  void putMessage(const ns::Dictionary& message) {
    auto bytes = ns::PropertyList::write(ns::Value(ns::Dictionary{{kApiAppID, ns::Value(message)}}),
                                         ns::PropertyList::BinaryFormat_v1_0);
    ASSERT_TRUE(ui::Pasteboard::generalPasteboard()->setData(*bytes, "content"));
  }

  testkit::TempDevice device_{appOptions(kApiAppID)};
  std::vector<std::string> urls_;
  // How many of urls_ answered() has passed on; URLs that a test hands to handleOpenURL directly
  // are not counted.
  std::size_t handled_ = 0;
  uint64_t token_ = 0;
};

TEST_F(KTApiTest, ProbesFollowKitesPresence) {
  EXPECT_EQ(KTApi::getApiVersion(), "1.6.3");
  // The beginning and the end are compared, so the host in between is not pinned down by this
  // test.
  EXPECT_TRUE(ns::hasSuffix(KTApi::getKTAppInstallUrl(), "/cn/app/id414478124?mt=8"));
  EXPECT_TRUE(ns::hasPrefix(KTApi::getKTAppInstallUrl(), "https://"));
  EXPECT_FALSE(KTApi::isKTAppInstalled());
  EXPECT_FALSE(KTApi::isKTAppSupportApi());
  EXPECT_FALSE(KTApi::openKTApp());
  EXPECT_FALSE(KTApi::sendReq(pageShare()));
  {
    // Making the peer is what installs Kite on the device: the same probes returned false just
    // above.
    testkit::KitePeer kite;
    EXPECT_TRUE(KTApi::isKTAppInstalled());
    EXPECT_TRUE(KTApi::isKTAppSupportApi());
    EXPECT_TRUE(KTApi::openKTApp());
    EXPECT_EQ(lastKiteURL(kite, 1), std::string("kite://app/") + kApiAppID + "/");
  }
  // A missing request, response or delegate gives false and no crash, also for a registered
  // application.
  EXPECT_FALSE(KTApi::sendReq(nullptr));
  EXPECT_FALSE(KTApi::sendResp(nullptr));
  EXPECT_FALSE(KTApi::handleOpenURL(url(std::string(kApiAppID) + "://oauth?code=c"), nullptr));
}

// The app id is process state, so the unregistered SDK is seen in a fresh process.
TEST(KTApiUnregistered, NothingGoesToKiteBeforeRegistration) {
  // The threadsafe style starts the test program anew for the child. A plain fork would inherit
  // the application ID that an earlier test registered in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::TempDevice device(appOptions(kApiAppID));
  testkit::KitePeer kite;
  // Kite is present here, so the missing registration is what makes these calls fail.
  // isKTAppSupportApi is the exception and must be true without it. One exit code covers the whole
  // chain, so a failure does not tell which call was to blame.
  EXPECT_EXIT(
      {
        const bool refused =
            !KTApi::registeredAppID() && !KTApi::isKTAppInstalled() && !KTApi::openKTApp() &&
            !KTApi::sendReq(pageShare()) && !KTApi::sendReq(std::make_shared<OpenRankListReq>()) &&
            !KTApi::handleOpenURL(url(std::string(kApiAppID) + "://oauth?code=c"), std::make_shared<Recorder>());
        std::_Exit(refused && KTApi::isKTAppSupportApi() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(KTApiTest, AShareReachesKiteAndItsAnswerTheDelegate) {
  testkit::KitePeer kite;
  auto recorder = std::make_shared<Recorder>();
  // Runs on over both versions, up to 8, because waitForExchanges and the recorder's list both
  // count from the start of the test.
  std::size_t exchanges = 0;
  for (const char* version : {"9.3", "6.1"}) {
    device_.setProfileFact("systemVersion", version);
    for (std::int32_t answer :
         {testkit::KitePeer::kSuccess, testkit::KitePeer::kCancel, testkit::KitePeer::kFailure, std::int32_t{4242}}) {
      SCOPED_TRACE(std::string("system ") + version + ", answer " + std::to_string(answer));
      ASSERT_TRUE(ui::Pasteboard::generalPasteboard()->setString("copied"));
      kite.setAnswer(answer);
      ASSERT_TRUE(KTApi::sendReq(pageShare()));
      ASSERT_TRUE(kite.waitForExchanges(++exchanges));
      // The URL names the operation and nothing else; the share itself travels on the pasteboard.
      EXPECT_EQ(kite.exchanges().back().url, std::string("kite://app/") + kApiAppID + "/sendreq/?");
      EXPECT_EQ(kite.exchanges().back().refusal, "");
      // The reply is handled before the next round sends, so back() below is the response to this
      // round's answer.
      ASSERT_TRUE(answered(recorder));
      // One response for each exchange so far: a reply delivered twice or dropped would show up
      // here.
      ASSERT_EQ(recorder->responses.size(), exchanges);
      auto response = std::dynamic_pointer_cast<SendMessageToKTResp>(recorder->responses.back());
      ASSERT_TRUE(response);
      EXPECT_EQ(response->errCode(), answer);
      EXPECT_EQ(ui::Pasteboard::generalPasteboard()->string(), "copied");
    }
  }
  EXPECT_TRUE(recorder->requests.empty());
}

TEST_F(KTApiTest, AShareThatBreaksALimitIsRefusedBeforeAnythingIsWritten) {
  testkit::KitePeer kite;
  ASSERT_TRUE(ui::Pasteboard::generalPasteboard()->setString("copied"));
  EXPECT_FALSE(KTApi::sendReq(pageShare(std::string(513, 't'))));
  // A message written to the pasteboard would have taken the place of the text, so reading it back
  // shows that the check came first.
  EXPECT_EQ(ui::Pasteboard::generalPasteboard()->string(), "copied");
  // 512 characters are still accepted, which puts the limit exactly between this title and the
  // refused one of 513.
  EXPECT_TRUE(KTApi::sendReq(pageShare(std::string(512, 't'))));
  EXPECT_TRUE(kite.waitForExchanges(1));
  // The one exchange belongs to the accepted share; the refused one left no URL behind.
  EXPECT_EQ(kite.exchanges().size(), 1u);
}

TEST_F(KTApiTest, CommandsAreWrittenIntoKitesURL) {
  testkit::KitePeer kite;
  const std::string base = std::string("kite://app/") + kApiAppID + "/";
  struct Case {
    // Builds the request when its turn comes in the loop; operation is the part of the URL
    // expected after the application ID.
    std::function<std::shared_ptr<BaseReq>()> make;
    std::string operation;
  };
  // The whole URL is compared, so the order of the parameters, their spelling and the escaping are
  // all fixed by this table. A change in one of them breaks what Kite is expected to receive.
  const std::vector<Case> cases = {
      {[] {
         // The comma between scopes is escaped as %2C, and a state that was never set still
         // appears as an empty parameter.
         auto r = std::make_shared<SendAuthReq>();
         r->setScope("snsapi_message,snsapi_userinfo");
         return r;
       },
       "auth/?scope=snsapi_message%2Csnsapi_userinfo&state="},
      {[] {
         // The space, the ampersand and the slash are escaped; a bare ampersand in the scope would
         // end the parameter early.
         auto r = std::make_shared<SendAuthReq>();
         r->setScope("a b&c");
         r->setState("s/1");
         return r;
       },
       "auth/?scope=a%20b%26c&state=s%2F1"},
      {[] {
         // The equals signs inside nonceStr and package become %3D, so they cannot be taken for
         // separators. signType=SHA1 is written although the request does not set it.
         auto r = std::make_shared<PayReq>();
         r->setPartnerId("p1");
         r->setPrepayId("pp");
         r->setNonceStr("n=1");
         r->setTimeStamp(1700000000);
         r->setPackage("Sign=KT");
         r->setSign("s");
         return r;
       },
       "pay/?nonceStr=n%3D1&package=Sign%3DKT&partnerId=p1&prepayId=pp&timeStamp=1700000000&sign=s&signType=SHA1"},
      {[] {
         auto r = std::make_shared<HBReq>();
         r->setNonceStr("n");
         r->setTimeStamp(7);
         r->setPackage("k");
         r->setSign("s");
         return r;
       },
       "hb/?nonceStr=n&package=k&timeStamp=7&sign=s&signType=SHA1"},
      {[] {
         auto r = std::make_shared<JumpToBizProfileReq>();
         r->setUsername("gh_1");
         r->setProfileType(1);
         r->setExtMsg("x");
         return r;
       },
       "openprofile/?username=gh_1&profiletype=1&extmsg=x"},
      {[] {
         // The web type was not set and is written as 0. The refusal test sends the same kind of
         // request with type 1 and has it turned down.
         auto r = std::make_shared<JumpToBizWebviewReq>();
         r->setTousrname("gh_2");
         return r;
       },
       "jumptobizwebview/?webtype=0&tousername=gh_2"},
      {[] {
         // Escaped more loosely than an authorisation state: the space becomes %20 but the slash
         // stays, while the state s/1 above turns into s%2F1.
         auto r = std::make_shared<OpenTempSessionReq>();
         r->setUsername("u1");
         r->setSessionFrom("a b/c");
         return r;
       },
       "opentempsession/?username=u1&sessionFrom=a%20b/c"},
      // Missing values are written as nothing, never as a null text.
      {[] { return std::make_shared<OpenTempSessionReq>(); }, "opentempsession/?username=&sessionFrom="},
      {[] {
         // The page's own question mark and equals sign are escaped, so its query stays inside the
         // url parameter.
         auto r = std::make_shared<OpenWebviewReq>();
         r->setUrl("https://example.com/a?b=c");
         return r;
       },
       "openwebview/?url=https%3A%2F%2Fexample.com%2Fa%3Fb%3Dc"},
      {[] { return std::make_shared<OpenRankListReq>(); }, "openranklist/"},
      {[] {
         auto r = std::make_shared<CreateChatRoomReq>();
         r->setGroupId("g1");
         r->setChatRoomName("room 1");
         r->setExtMsg("e");
         return r;
       },
       "createchatroom/?groupid=g1&chatroomname=room%201&extmsg=e"},
      {[] {
         auto r = std::make_shared<JoinChatRoomReq>();
         r->setGroupId("g1");
         r->setChatRoomNickName("me&you");
         return r;
       },
       "joinchatroom/?groupid=g1&chatroomnickname=me%26you"},
      {[] {
         // Here the query is one JSON text and not a list of parameters. Decoded, it is an object
         // with id0 set to c1 and ext0 set to an empty string, so a missing extMsg is written as
         // empty. The line breaks and spaces of the JSON are part of the expected URL.
         auto r = std::make_shared<AddCardToKTCardPackageReq>();
         r->setCardAry({card("c1")});
         return r;
       },
       "cardpackage/?%7B%0A%20%20%22id0%22%20:%20%22c1%22,%0A%20%20%22ext0%22%20:%20%22%22%0A%7D"},
  };
  std::size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_TRUE(KTApi::sendReq(c.make()));
    // Each accepted request makes exactly one exchange, so the count rises by one and the last URL
    // belongs to this case.
    EXPECT_EQ(lastKiteURL(kite, ++count), base + c.operation);
  }
  // A content flag joins the query, or starts one.
  KTApi::registerAppSupportContentFlag(5);
  // openranklist/ has no query of its own, so the flag starts one with a question mark.
  EXPECT_TRUE(KTApi::sendReq(std::make_shared<OpenRankListReq>()));
  EXPECT_EQ(lastKiteURL(kite, ++count), base + "openranklist/?supportcontentfromkt=5");
  // sendreq/? already has a question mark, so the flag is joined with an ampersand although
  // nothing stands before it.
  EXPECT_TRUE(KTApi::sendReq(pageShare()));
  EXPECT_EQ(lastKiteURL(kite, ++count), base + "sendreq/?&supportcontentfromkt=5");
}

TEST_F(KTApiTest, RefusedCommandsOpenNothing) {
  testkit::KitePeer kite;
  auto cards = [](std::vector<std::shared_ptr<KTCardItem>> items) {
    auto r = std::make_shared<AddCardToKTCardPackageReq>();
    r->setCardAry(std::move(items));
    return r;
  };
  std::vector<std::shared_ptr<KTCardItem>> many;
  // 41 different cards, each acceptable alone, so that their number is the one thing to refuse.
  for (int i = 0; i < 41; ++i) many.push_back(card("c" + std::to_string(i)));
  auto untouched = card("c1");  // its missing extMsg must stay missing
  // Lacks the time stamp and the package; the other fields are those of the payment request that
  // the URL test sends with success.
  auto payWithout = std::make_shared<PayReq>();
  payWithout->setPartnerId("p");
  payWithout->setPrepayId("pp");
  payWithout->setNonceStr("n");
  payWithout->setSign("s");
  // Differs from the accepted request in the URL test by its type, 1 in place of the default 0.
  auto bizWebview = std::make_shared<JumpToBizWebviewReq>();
  bizWebview->setWebType(1);
  bizWebview->setTousrname("gh");
  // A space in the user name is refused here, not escaped as it would be in a scope or a room
  // name.
  auto spaced = std::make_shared<JumpToBizProfileReq>();
  spaced->setUsername("a b");
  auto longName = std::make_shared<CreateChatRoomReq>();
  longName->setGroupId("g");
  // The group ID is present, so the name of 513 characters is what the request fails on.
  longName->setChatRoomName(std::string(513, 'n'));
  // Missing fields come as bare requests, broken limits as otherwise complete ones. A failure
  // prints the index in this list.
  const std::vector<std::shared_ptr<BaseReq>> refused = {
      std::make_shared<SendAuthReq>(),
      payWithout,
      std::make_shared<HBReq>(),
      std::make_shared<JumpToBizProfileReq>(),
      spaced,
      bizWebview,
      cards({}),
      cards(many),
      cards({untouched, card("")}),
      cards({card(std::string(1025, 'c'))}),
      std::make_shared<CreateChatRoomReq>(),
      longName,
      std::make_shared<JoinChatRoomReq>(),
  };
  for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_FALSE(KTApi::sendReq(refused[i])) << "case " << i;
  // The card is valid and shares its list with one whose ID is empty. The missing extMsg may be
  // written out as an empty string, but the caller's own item must not be changed for that.
  EXPECT_FALSE(untouched->extMsg().has_value());
  // Nothing reached Kite: the next command is its first.
  EXPECT_TRUE(KTApi::sendReq(std::make_shared<OpenRankListReq>()));
  ASSERT_TRUE(kite.waitForExchanges(1));
  EXPECT_EQ(kite.exchanges().size(), 1u);
  EXPECT_EQ(kite.exchanges().front().operation, "openranklist");
}

TEST_F(KTApiTest, ReplyURLsBecomeResponses) {
  auto recorder = std::make_shared<Recorder>();
  const std::string app = std::string(kApiAppID) + "://";
  // check gets the newest response and looks at its type and fields.
  struct Case {
    std::string url;
    std::function<void(const std::shared_ptr<BaseResp>&)> check;
  };
  // Unlike authorisation answers, these are accepted without a request that waits. A card list
  // that does not parse, as in the last case, still gives a response, with no cards in it.
  const std::vector<Case> cases = {
      {app + "pay/?ret=-2&returnKey=k&notifyStr=n",
       [](const auto& r) {
         // ret becomes errCode and notifyStr becomes errStr; returnKey keeps its name.
         auto p = std::dynamic_pointer_cast<PayResp>(r);
         ASSERT_TRUE(p);
         EXPECT_EQ(p->errCode(), -2);
         EXPECT_EQ(p->returnKey(), "k");
         EXPECT_EQ(p->errStr(), "n");
       }},
      {app + "hb/?ret=3", [](const auto& r) { EXPECT_EQ(std::dynamic_pointer_cast<HBResp>(r)->errCode(), 3); }},
      {app + "opentempsession/?ret=1&notifyStr=x",
       [](const auto& r) {
         auto o = std::dynamic_pointer_cast<OpenTempSessionResp>(r);
         ASSERT_TRUE(o);
         EXPECT_EQ(o->errCode(), 1);
         EXPECT_EQ(o->errStr(), "x");
       }},
      {app + "openwebview/?x", [](const auto& r) { EXPECT_TRUE(std::dynamic_pointer_cast<OpenWebviewResp>(r)); }},
      {app + "openranklist/?ret=0", [](const auto& r) { EXPECT_TRUE(std::dynamic_pointer_cast<OpenRankListResp>(r)); }},
      {app + "cardPackage/?errCode=0&addCardInfo=" +
           ns::addingPercentEscapes(
               R"([{"card_id":"c1","card_ext":"e1","is_succ":1},{"card_id":"","is_succ":1},7,{"card_id":"c2"}])", {},
               "&=?"),
       [](const auto& r) {
         auto a = std::dynamic_pointer_cast<AddCardToKTCardPackageResp>(r);
         ASSERT_TRUE(a);
         // Four entries went in and two come out: the one with an empty card_id and the bare 7 are
         // skipped, while c2 is kept although it has neither card_ext nor is_succ. The JSON is
         // escaped with &, = and ? included, so it stays one parameter.
         ASSERT_EQ(a->cardAry().size(), 2u);
         EXPECT_EQ(a->cardAry()[0]->cardId(), "c1");
         EXPECT_EQ(a->cardAry()[0]->extMsg(), "e1");
         // cardState is taken from is_succ, 1 in this entry.
         EXPECT_EQ(a->cardAry()[0]->cardState(), 1u);
         EXPECT_EQ(a->cardAry()[1]->cardId(), "c2");
       }},
      {app + "choosecard/?errCode=-1&chooseCardInfo=" +
           ns::addingPercentEscapes(R"([{"card_id":"c9","encrypt_code":"x","app_id":"a"}])", {}, "&=?"),
       [](const auto& r) {
         auto c = std::dynamic_pointer_cast<KTChooseCardResp>(r);
         ASSERT_TRUE(c);
         EXPECT_EQ(c->errCode(), -1);
         ASSERT_EQ(c->cardAry().size(), 1u);
         EXPECT_EQ(c->cardAry()[0]->encryptCode(), "x");
         EXPECT_EQ(c->cardAry()[0]->appID(), "a");
       }},
      {app + "choosecard/?chooseCardInfo=%7Bnot",
       [](const auto& r) { EXPECT_TRUE(std::dynamic_pointer_cast<KTChooseCardResp>(r)->cardAry().empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t before = recorder->responses.size();
    EXPECT_TRUE(KTApi::handleOpenURL(url(c.url), recorder));
    // Exactly one delivery per URL, which also makes back() the response to this case.
    ASSERT_EQ(recorder->responses.size(), before + 1);
    c.check(recorder->responses.back());
  }
  // Not replies: another scheme, a bare "pay/" (which falls through to the pasteboard, where
  // there is no message), the application's scheme without a message.
  for (const std::string& text : {std::string("other://oauth?code=c"), app + "pay/", app + "x", app}) {
    EXPECT_FALSE(KTApi::handleOpenURL(url(text), recorder)) << text;
  }
  // The refused URLs must not have delivered anything either, so the total is still one per case.
  EXPECT_EQ(recorder->responses.size(), cases.size());
}

// Another application can open any URL on the application's scheme: an authorisation answer
// is taken only while the application's own request waits, with that request's state, once.
TEST_F(KTApiTest, AuthorisationAnswersAreTakenOnlyForTheRequestThatWaits) {
  // Needed so that sendReq succeeds and leaves a request waiting. The peer's own answers are not
  // passed on, because this test never calls answered(); it hands over URLs it makes itself.
  testkit::KitePeer kite;
  auto recorder = std::make_shared<Recorder>();
  const std::string app = std::string(kApiAppID) + "://";
  // Leaves one authorisation request waiting. The assertion inside ends the lambda, not the test.
  const auto ask = [&](std::optional<std::string> state) {
    auto request = std::make_shared<SendAuthReq>();
    request->setScope("snsapi_userinfo");
    request->setState(std::move(state));
    ASSERT_TRUE(KTApi::sendReq(request));
  };
  // Null if the last response is of another type. Call it once something has been delivered, since
  // it reads the end of the list.
  const auto auth = [&] { return std::dynamic_pointer_cast<SendAuthResp>(recorder->responses.back()); };

  // Nothing asked: a code is refused, and the dispatch goes no further.
  EXPECT_FALSE(KTApi::handleOpenURL(url(app + "oauth?code=forged&state="), recorder));
  // The same bare answer is accepted further down, when a request without a state is waiting.
  EXPECT_FALSE(KTApi::handleOpenURL(url(app + "oauth"), recorder));
  EXPECT_TRUE(recorder->responses.empty());

  ask("st");
  // No state, an empty one and a different one are refused, and none of them uses up the waiting
  // request: the matching answer below is still accepted.
  for (const char* forged : {"oauth?code=forged", "oauth?code=forged&state=", "oauth?code=forged&state=other"}) {
    EXPECT_FALSE(KTApi::handleOpenURL(url(app + forged), recorder)) << forged;
  }
  EXPECT_TRUE(recorder->responses.empty());
  EXPECT_TRUE(KTApi::handleOpenURL(url(app + "oauth?code=c0de&state=st&lang=zh_CN&country=CN"), recorder));
  ASSERT_EQ(recorder->responses.size(), 1u);
  EXPECT_EQ(auth()->errCode(), 0);
  EXPECT_EQ(auth()->code(), "c0de");
  EXPECT_EQ(auth()->state(), "st");
  EXPECT_EQ(auth()->lang(), "zh_CN");
  EXPECT_EQ(auth()->country(), "CN");
  // Answered once.
  EXPECT_FALSE(KTApi::handleOpenURL(url(app + "oauth?code=again&state=st"), recorder));

  // The word authdeny in place of a code means the user declined: it becomes error -4, and no code
  // is passed on.
  const struct {
    std::optional<std::string> state;
    std::string answer;
    std::int32_t errCode;
    std::optional<std::string> code;
  } cases[] = {
      {"s", "oauth?code=authdeny&state=s&reason=no", -4, std::nullopt},
      // A request without a state is answered without one; the bare answer is a failure.
      {std::nullopt, "oauth", -1, std::nullopt},
      // The state as the pages escaped it; the prefix is matched loosely, nothing decoded.
      {"s 1", "oauthx?code=a%20b&state=s%201", 0, "a%20b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // An accepted answer uses up the request, so each case has to ask again.
    ask(c.state);
    const std::size_t before = recorder->responses.size();
    EXPECT_TRUE(KTApi::handleOpenURL(url(app + c.answer), recorder));
    ASSERT_EQ(recorder->responses.size(), before + 1);
    EXPECT_EQ(auth()->errCode(), c.errCode);
    EXPECT_EQ(auth()->code(), c.code);
  }
}

TEST_F(KTApiTest, PasteboardMessagesAreDeliveredByCommand) {
  auto recorder = std::make_shared<Recorder>();
  // Names none of the operations that are read from the URL itself, so handleOpenURL turns to the
  // message on the pasteboard.
  const ns::URL reply = url(std::string(kApiAppID) + "://platformId=kite");
  // A null delegate reads nothing.
  putMessage({{"command", "2030"}, {"result", "-4"}, {"code", "abc"}, {"account", "friend"}});
  EXPECT_FALSE(KTApi::handleOpenURL(reply, nullptr));
  // The message must still be there, because the next call delivers this same one.
  EXPECT_TRUE(ui::Pasteboard::generalPasteboard()->dataForPasteboardType("content")->length() > 0);

  EXPECT_TRUE(KTApi::handleOpenURL(reply, recorder));
  ASSERT_EQ(recorder->responses.size(), 1u);
  auto auth = std::dynamic_pointer_cast<SendAuthResp>(recorder->responses.back());
  ASSERT_TRUE(auth);
  // The code reaches the application only through the reply URL.
  EXPECT_EQ(auth->errCode(), -4);
  EXPECT_FALSE(auth->code());
  // The account in a message is kept as the current conversation until another message or a send
  // changes it.
  EXPECT_EQ(KTApi::conversationAccount(), "friend");

  // An unknown command is Kite's and handled, with nothing delivered.
  putMessage({{"command", "1030"}, {"result", "0"}});
  // True although the list of responses does not grow: the return value says that the URL was
  // Kite's, not that something was delivered.
  EXPECT_TRUE(KTApi::handleOpenURL(reply, recorder));
  EXPECT_EQ(recorder->responses.size(), 1u);
  // This message had no account, so the one from the message before is cleared and not kept.
  EXPECT_FALSE(KTApi::conversationAccount());

  // A show request without its media message cannot be rebuilt; a launch request can be.
  putMessage({{"command", "1010"}, {"result", "0"}});
  EXPECT_FALSE(KTApi::handleOpenURL(reply, recorder));
  putMessage({{"command", "2040"}, {"result", "0"}});
  EXPECT_TRUE(KTApi::handleOpenURL(reply, recorder));
  // One request, the launch: the show message that could not be rebuilt delivered nothing.
  ASSERT_EQ(recorder->requests.size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<LaunchFromKTReq>(recorder->requests.back()));
  putMessage({{"command", "2000"}, {"result", "0"}, {"language", "en"}, {"account", "again"}});
  // This message's account, "again", is the one that the response sent below must carry.
  EXPECT_TRUE(KTApi::handleOpenURL(reply, recorder));
  ASSERT_EQ(recorder->requests.size(), 2u);
  EXPECT_TRUE(std::dynamic_pointer_cast<GetMessageFromKTReq>(recorder->requests.back()));

  // The conversation account travels in the next message and is then forgotten.
  testkit::KitePeer kite;
  auto answer = std::make_shared<GetMessageFromKTResp>();
  answer->setBText(true);
  answer->setText("hello");
  answer->setErrCode(0);
  // The call returns before Kite has the message, hence the wait that follows.
  EXPECT_TRUE(KTApi::sendResp(answer));
  ASSERT_TRUE(kite.waitForExchanges(1));
  const auto sent = kite.exchanges().back();
  EXPECT_EQ(sent.operation, "sendresp");
  // The account was never set on the answer; the SDK adds it from the conversation. Values in the
  // message are texts, so error code 0 is expected as "0", and a missing key reads as empty and
  // fails the comparison.
  EXPECT_EQ(sent.message["account"].stringOr(""), "again");
  EXPECT_EQ(sent.message["returnFromApp"].stringOr(""), "1");
  EXPECT_EQ(sent.message["result"].stringOr(""), "0");
  // Sending used the account up, so a later message does not carry it into another conversation.
  EXPECT_FALSE(KTApi::conversationAccount());
}

TEST_F(KTApiTest, AuthorisationThroughKite) {
  testkit::KitePeer kite;
  auto recorder = std::make_shared<Recorder>();
  auto request = std::make_shared<SendAuthReq>();
  request->setScope("snsapi_message,snsapi_userinfo,snsapi_friend,snsapi_contact");
  request->setState("xyz");
  for (std::int32_t answer : {testkit::KitePeer::kSuccess, testkit::KitePeer::kCancel, testkit::KitePeer::kFailure}) {
    kite.setAnswer(answer);
    // The same request object is sent three times, and each answer is handled before the next
    // send, so one request waits at a time.
    EXPECT_TRUE(KTApi::sendAuthReq(request, nullptr, recorder));
    ASSERT_TRUE(answered(recorder));
    auto response = std::dynamic_pointer_cast<SendAuthResp>(recorder->responses.back());
    ASSERT_TRUE(response);
    // The state has to come back as it was sent, or handleOpenURL would have refused the answer.
    EXPECT_EQ(response->state(), "xyz");
    if (answer == testkit::KitePeer::kSuccess) {
      EXPECT_EQ(response->errCode(), 0);
      EXPECT_EQ(response->code(), testkit::KitePeer::kAuthCode);
    } else {
      // Shares report the peer's code as it is, but an authorisation maps it: a cancel becomes -4
      // and any other failure -1.
      EXPECT_EQ(response->errCode(), answer == testkit::KitePeer::kCancel ? -4 : -1);
      EXPECT_FALSE(response->code());
    }
  }
  // Before system 7 the request travels as a message, which Kite does not share.
  device_.setProfileFact("systemVersion", "6.1");
  EXPECT_TRUE(KTApi::sendReq(request));
  // Three exchanges came from the loop above; this one is the fourth.
  ASSERT_TRUE(kite.waitForExchanges(4));
  EXPECT_EQ(kite.exchanges().back().operation, "sendreq");
  // The scope and state are now inside a pasteboard message with command 1030, and the URL says
  // sendreq where it would otherwise say auth.
  EXPECT_EQ(kite.exchanges().back().message["command"].stringOr(""), "1030");
  EXPECT_EQ(kite.exchanges().back().message["state"].stringOr(""), "xyz");
}

// The SDK's state has no lock: every public call belongs to the main thread.
TEST_F(KTApiTest, CallsFromAnotherThreadAreRefused) {
  auto delegate = std::make_shared<Recorder>();
  auto request = std::make_shared<SendAuthReq>();
  // Pairs each call with the name of its entry point. registerApp stands twice because KTApi and
  // MMApiRegister each have one and both must refuse. The results are dropped: the thread is what
  // is tested here, not the outcome.
  testkit::expectMainThreadOnly({
      {"registerApp", [] { (void)KTApi::registerApp(kApiAppID); }},
      {"sendReq", [&] { (void)KTApi::sendReq(request); }},
      {"registerApp", [] { (void)MMApiRegister::registerApp(kApiAppID, 0); }},
      {"handleOpenURL", [&] { (void)KTApi::handleOpenURL(url(std::string(kApiAppID) + "://oauth?code=1"), delegate); }},
      {"shareWapAuthHandlerInstance", [] { WapAuthHandler::shareWapAuthHandlerInstance(); }},
  });
}

}  // namespace
