/*
 * Runs the share SDK's job queue end to end: an action handed to the data manager becomes a
 * request over HTTP, a local peer deciphers and records it, and the reply comes back to the caller
 * as a response entity. The fixture points the shared HTTP client at the peer and gives the data
 * managers and the cryptor the same application key, so both ends can read each other. Most tests
 * use perform(), which runs one action to its result; those about order or failure queue two
 * actions themselves and look at both the queue and what the peer received. The client, the
 * protocol, the configuration and the platform handlers are process-wide, so what a test changes
 * there has to be put back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ShareCoreTestSupport.h"
#include "ns/Clock.h"
#include "ns/JSON.h"
#include "ns/RunLoop.h"
#include "ns/url/ReplyLimits.h"
#include "share/core/VODDataManager.h"
#include "share/core/VODProtocol.h"
#include "share/core/VVSocialConfig.h"
#include "share/core/VVSocialCryptor.h"
#include "share/core/VVSocialCustomAccount.h"
#include "share/core/VVSocialHttpClient.h"
#include "share/core/VVSocialJob.h"
#include "share/core/VVSocialJobFactory.h"
#include "share/core/VVSocialKiteHandler.h"
#include "share/core/VVSocialPalHandler.h"
#include "testkit/Parking.h"
#include "testkit/ShareServicePeer.h"
#include "testkit/TempDevice.h"
#include "testkit/share/ShareCoreFakes.h"
#include "ui/Image.h"

namespace {

using share_test::ScopedShareParts;
using testkit::ShareServicePeer;

// Turns the main run loop while waiting, so work posted to that loop gets its chance to run; a
// plain sleep would hold it up. It gives up after 30 seconds and returns whether the condition
// came true, so a caller has to check the answer.
bool waitFor(const std::function<bool()>& condition) {
  return ns::RunLoop::main().runUntil(condition, std::chrono::seconds(30));
}

// The token is derived from the usid ("r1" gets "token-r1"), so two accounts made here differ in
// both.
VVSocialAccountEntityPtr account(const std::string& platform, const std::string& usid) {
  auto entity = std::make_shared<VVSocialAccountEntity>(platform);
  entity->setUsid(usid);
  entity->setAccessToken("token-" + usid);
  return entity;
}

// The SDK with the test's parts, speaking to a stand-in of the share service.
class ShareServiceTest : public ::testing::Test {
protected:
  // The body runs after the members are built, which it relies on: the client needs the peer's
  // base URL. The data managers and the cryptor must get the same key, because the scripted
  // replies are enciphered with kAppKey and would otherwise be unreadable.
  ShareServiceTest() {
    VVSocialHttpClient::setSharedInstance(std::make_shared<VVSocialHttpClient>(service_.baseURL()));
    parts_.dataManagers->setAppkey(kAppKey);
    VVSocialCryptor::updateAESKey(kAppKey);
    manager_ = VODDataManager::currentDataManager();
  }
  // Runs before the members are destroyed, so the shared client is dropped while the peer it
  // points at still exists.
  ~ShareServiceTest() override { VVSocialHttpClient::setSharedInstance(nullptr); }

  // Sends the action through the manager's queue and waits for its result.
  VVSocialResponseEntityPtr perform(std::int32_t action, const ns::Dictionary& parameters = {}) {
    // The completion writes to this local by reference, which is why the method waits here and
    // does not return at once. A timeout is recorded as a test failure and yields null, so callers
    // that go on to use the result assert it first.
    VVSocialResponseEntityPtr result;
    manager_->doActionWithType(action, parameters, [&](const VVSocialResponseEntityPtr& r) { result = r; });
    EXPECT_TRUE(waitFor([&] { return result != nullptr; })) << "action " << action;
    return result;
  }

  // A reply enciphered for the application, with a body that waits at the gate.
  static testkit::Reply gatedReply(const std::shared_ptr<testkit::Gate>& gate, int status) {
    // The "st" member is what the caller later sees as the response code: a status of 200 here is
    // heard as 200. The gate holds back the body, so the job stays in flight until the test opens
    // it.
    const std::string json =
        ns::JSON::write(ns::Value::dictionary({{"st", status}, {"data", ns::Value::dictionary({})}})).value();
    return testkit::Reply::ok().wait(gate).piece(ShareServicePeer::encipher(kAppKey, json));
  }

  // Declaration order matters: the device is built before the service and the parts, and destroyed
  // after them.
  testkit::TempDevice device_;
  ShareServicePeer service_;
  ScopedShareParts parts_;
  VODDataManagerPtr manager_;
};

// First asks for the bar to learn its ids, then runs a table of actions through the queue and
// compares the peer's view of each request with the table: path values, fields and the picture's
// file name. A new action needs its row here, with expectations worked out from the setup.
TEST_F(ShareServiceTest, EveryActionReachesTheServiceAsItExpects) {
  // The item the bar request makes known, and who the user is.
  const std::string descriptor = "item one/α&b+c";
  // The descriptor mixes a space, a slash, a non-ASCII letter, an ampersand and a plus, characters
  // that a query either escapes or gives a meaning to. A missed escape would show up as a
  // different "dc" or "name" in the GetBar case below.
  const auto bar = perform(VVSocialActionGetBar, {{"descriptor", descriptor}, {"title", "A & B"}});
  ASSERT_EQ(bar->responseCode(), 200) << bar->message().value_or("");
  // Later requests are built from these ids: ek is the path value for comments, likes and shares,
  // and uid is a path value for the profile and a field elsewhere. Without them such requests
  // would be refused before they are sent.
  const std::string ek = *bar->data()["ek"].getString();
  manager_->barEntity()->setEntityKey(ek);
  manager_->barEntity()->setSessionId(*bar->data()["sid"].getString());
  const std::string uid = *bar->data()["uid"].getString();
  parts_.users->uid_ = uid;
  parts_.users->accounts = {{"renren", account("renren", "r1")}, {"ktsession", account("ktsession", "kt1")}};
  // This selection is what the AddComment case expects back in "sns", as renren mapped to "r1".
  parts_.users->commentShare = {{"renren", ns::Value("r1")}};

  auto comment = std::make_shared<VODCommentEntity>();
  comment->setContent("nice one");
  // The location is given as 39.9 then 116.4, while the "lc" field is expected as
  // "(116.400000,39.900000)": the order is swapped and six decimals are printed.
  comment->setLocation(VVSocialLocation{39.9, 116.4});
  manager_->setCurrentComment(comment);
  manager_->barEntity()->setCommentText("template");
  // An image object is expected to go out under the name "pic.jpg", unlike the raw bytes used for
  // the shares below.
  manager_->barEntity()->setCommentImage(ns::Value(
      std::const_pointer_cast<ui::Image>(ui::Image::imageWithContentsOfFile(APP_BUNDLE_SOURCE_DIR "/back@2x.png"))));
  auto share = std::make_shared<VVSSNSEntity>();
  share->setShareText("shared text");
  // These bytes begin with the GIF signature, and the two share cases expect the picture part to
  // be called "pic.gif".
  share->setShareImage(ns::Value::data("GIF89a"));
  share->setIsSendImage(true);
  manager_->setSnsEntity(share);
  manager_->barEntity()->setShareImage(ns::Value::data("GIF89a"));
  auto custom = std::make_shared<VVSocialCustomAccount>("Ann");
  // Expected on the wire as gender "0" in the CustomAccount case.
  custom->setGender("female");
  auto pal = std::make_shared<VVSocialAccountEntity>("pal");
  pal->setAccessToken("pal-token");
  // No usid is set on this account, and the Token case expects both "openid" and "usid" to read
  // "o1".
  pal->setOpenId("o1");
  pal->setExpirationDate(ns::Date::fromTimeIntervalSinceNow(3600));

  struct Case {
    std::int32_t action;
    ns::Dictionary parameters;
    // The ids taken from the request's path, in order; empty for an action whose path holds none.
    std::vector<std::string> pathValues;
    // Fields and their texts; a JSON text is compared as what it describes.
    std::vector<std::pair<std::string, ns::Value>> fields;
    std::optional<std::string> picture;  // the picture part's file name
  };
  // Parameter names and field names differ, so read the rows as a mapping: "like" arrives as "st",
  // "lastCommentTime" as "lct", "displayName" as "sns", "via" or "to" depending on the action. In
  // the multi-share row renren carries its usid "r1" while ktsession is sent with an empty text,
  // although its stored account has the usid "kt1".
  const std::vector<Case> cases = {
      {VVSocialActionAddComment,
       {},
       {ek},
       {{"ct", ns::Value("nice one")},
        {"lc", ns::Value("(116.400000,39.900000)")},
        {"tpt", ns::Value("template")},
        {"sns", ns::Value::dictionary({{"renren", "r1"}})}},
       "pic.jpg"},
      {VVSocialActionLike, {{"like", "1"}}, {ek}, {{"st", ns::Value("1")}, {"uid", ns::Value(uid)}}, std::nullopt},
      {VVSocialActionGetComments, {{"lastCommentTime", "1500"}}, {ek}, {{"lct", ns::Value("1500")}}, std::nullopt},
      {VVSocialActionGetBar,
       {{"descriptor", descriptor}, {"title", "A & B"}},
       {},
       {{"dc", ns::Value(descriptor)}, {"name", ns::Value("A & B")}, {"ni", ns::Value("0")}},
       std::nullopt},
      {VVSocialActionShare,
       {{"snsType", "renren"}},
       {ek},
       {{"to", ns::Value("renren")}, {"usid", ns::Value("r1")}, {"ct", ns::Value("shared text")}},
       "pic.gif"},
      {VVSocialActionMultiShare,
       {{"snsNames", ns::Value::array({"ktsession", "renren"})}},
       {ek},
       {{"sns", ns::Value::dictionary({{"ktsession", ""}, {"renren", "r1"}})},
        {"tp", ns::Value("1")},
        {"type", ns::Value("common")}},
       "pic.gif"},
      {VVSocialActionBinding, {{"displayName", "renren"}}, {}, {{"sns", ns::Value("renren")}}, std::nullopt},
      {VVSocialActionUnbinding, {}, {}, {{"uid", ns::Value(uid)}}, std::nullopt},
      {VVSocialActionDeleteAuth, {{"displayName", "renren"}}, {}, {{"via", ns::Value("renren")}}, std::nullopt},
      {VVSocialActionProfile, {}, {uid}, {}, std::nullopt},
      {VVSocialActionUserInfo, {{"displayName", "renren"}}, {"r1"}, {{"sns", ns::Value("renren")}}, std::nullopt},
      {VVSocialActionFriends, {{"displayName", "renren"}}, {"r1"}, {{"to", ns::Value("renren")}}, std::nullopt},
      {VVSocialActionFollow,
       {{"displayName", "renren"}, {"fusid", "f1,f2"}},
       {"r1"},
       {{"fusid", ns::Value("f1,f2")}, {"to", ns::Value("renren")}},
       std::nullopt},
      {VVSocialActionCustomAccount,
       {{"customAccount", ns::Value(std::shared_ptr<ns::Object>(custom))}},
       {uid},
       {{"username", ns::Value("Ann")}, {"gender", ns::Value("0")}},
       std::nullopt},
      {VVSocialActionToken,
       {{"snsAccount", ns::Value(std::shared_ptr<ns::Object>(pal))}},
       {},
       {{"to", ns::Value("pal")},
        {"openid", ns::Value("o1")},
        {"usid", ns::Value("o1")},
        {"access_token", ns::Value("pal-token")}},
       std::nullopt},
      {VVSocialActionGetAppKeys, {}, {}, {{"use_coco2dx", ns::Value("0")}}, std::nullopt},
      {VVSocialActionValidateToken,
       {{"platforms", "renren,ktsession"}},
       {},
       {{"platforms", ns::Value("renren,ktsession")}},
       std::nullopt},
      {VVSocialActionOpAnalytics,
       {{"opDic", ns::Value::dictionary({{"3", "2"}})}},
       {},
       {{"param", ns::Value::dictionary({{"3", "2"}})}, {"uid", ns::Value(uid)}},
       std::nullopt},
      {VVSocialActionPostAppKeys,
       {{"appInfo", ns::Value::dictionary({{"renren", ns::Value::dictionary({{"key", "k1"}})}})}},
       {},
       {{"renren", ns::Value::dictionary({{"key", "k1"}})}},
       std::nullopt},
      {VVSocialActionLink,
       {{"opDic", ns::Value::dictionary({{"to", "renren"}, {"url", "http://example.com/a?b=c"}})}},
       {},
       {{"to", ns::Value("renren")}, {"url", ns::Value("http://example.com/a?b=c")}},
       std::nullopt},
  };
  // Collected over the whole table, because a single cipher text may happen to contain no "+".
  bool sawPlus = false;
  for (const auto& c : cases) {
    SCOPED_TRACE("action " + std::to_string(c.action));
    // The accounts reply replaces the stored accounts; every request here starts from the same ones.
    parts_.users->accounts = {{"renren", account("renren", "r1")}, {"ktsession", account("ktsession", "kt1")}};
    // Counting from here shows that one action causes exactly one request, and makes back() below
    // the request of this case and not of an earlier one.
    const std::size_t before = service_.received().size();
    const auto result = perform(c.action, c.parameters);
    ASSERT_TRUE(result);
    ASSERT_EQ(service_.received().size(), before + 1);
    const auto got = service_.received().back();
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.action, c.action);
    EXPECT_EQ(result->responseCode(), 200) << result->message().value_or("");
    EXPECT_EQ(result->responseType(), c.action);
    EXPECT_EQ(got.pathValues, c.pathValues);
    for (const auto& [key, expected] : c.fields) {
      const ns::Value& value = got.fields[key];
      // A dictionary such as "sns" travels as JSON text, so when the table expects something other
      // than a string the received text is parsed first. Expected strings are compared as they
      // are, so a text that happens to look like JSON is not reinterpreted.
      const auto json = value.getString() && !expected.isString() ? ns::JSON::read(*value.getString()) : std::nullopt;
      const bool same = value.isIdentical(expected) || (json && json->isIdentical(expected));
      EXPECT_TRUE(same) << key << " is " << value.description();
    }
    EXPECT_EQ(got.pictureFileName, c.picture);
    // No placeholder for a missing value.
    for (const auto& [key, value] : got.fields) EXPECT_NE(value.description(), "(null)") << key;
    if (got.request.method == "GET") sawPlus |= got.request.query.find('+') != std::string::npos;
  }
  // A GET's query is the raw Base64 text: a "+" in it reached the service as a "+".
  EXPECT_TRUE(sawPlus);
  // The counters carry no device values: only "param" and the user id.
  for (const auto& got : service_.received()) {
    if (got.action == VVSocialActionOpAnalytics) {
      EXPECT_EQ(got.fields.size(), 2u);
    }
  }
}

// The upload picks app_id and app_secret by the account's platform name: ktsession takes those of
// the Kite handler, pal and palspace share those of the Pal handler, and other names send neither
// field.
TEST_F(ShareServiceTest, ATokenUploadCarriesTheApplicationsIdAndSecretOnThePlatform) {
  const auto kite = VVSocialKiteHandler::shareInstance();
  const auto pal = VVSocialPalHandler::shareInstance();
  // Both handlers are shared instances that outlive this test, so their present values are kept
  // here and put back after the loop.
  const auto saved = std::make_tuple(kite->ktAppId(), kite->ktAppSecrete(), pal->palAppId(), pal->palAppKey());
  kite->setKtAppId("kite-app");
  kite->setKtAppSecrete("kite-secret");
  pal->setPalAppId("1107428619");
  pal->setPalAppKey("pal-key");
  struct Case {
    const char* platform;
    std::optional<std::string> id, secret;
  };
  const Case cases[] = {
      {"ktsession", "kite-app", "kite-secret"},
      {"pal", "1107428619", "pal-key"},
      {"palspace", "1107428619", "pal-key"},
      // Moments log in as friends do; other platforms have no handler holding theirs.
      {"kttimeline", std::nullopt, std::nullopt},
      {"renren", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    auto login = std::make_shared<VVSocialAccountEntity>(c.platform);
    login->setAccessToken("token");
    login->setOpenId("open-1");
    const auto result = perform(VVSocialActionToken, {{"snsAccount", ns::Value(std::shared_ptr<ns::Object>(login))}});
    ASSERT_TRUE(result);
    const auto got = service_.received().back();
    EXPECT_EQ(got.action, VVSocialActionToken);
    EXPECT_EQ(got.fields["to"], ns::Value(c.platform));
    // Turns a field that is absent, or is not a string, into nullopt, so the comparison tells a
    // missing field from an empty one.
    const auto text = [&](const char* key) -> std::optional<std::string> {
      const std::string* value = got.fields[key].getString();
      return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    EXPECT_EQ(text("app_id"), c.id);
    EXPECT_EQ(text("app_secret"), c.secret);
  }
  kite->setKtAppId(std::get<0>(saved));
  kite->setKtAppSecrete(std::get<1>(saved));
  pal->setPalAppId(std::get<2>(saved));
  pal->setPalAppKey(std::get<3>(saved));
}

// The gate freezes the first job at a known point, which makes the queue's length predictable: two
// while the first is in flight, one when its completion runs, none after the second has answered.
TEST_F(ShareServiceTest, JobsGoOneAtATimeAndTheNextStartsBeforeTheCallerHears) {
  auto gate = std::make_shared<testkit::Gate>();
  // The reply has to be scripted before the action is queued, since the request may leave at once.
  service_.scriptReply(VVSocialActionGetAppKeys, gatedReply(gate, 200));
  // These locals are declared before the release guard and therefore outlive it: on any exit the
  // guard opens the gate and waits for the second completion while there is still something for it
  // to write to.
  std::vector<std::string> events;
  std::size_t queuedAtFirstCompletion = 0;
  VVSocialResponseEntityPtr second;
  // The completions write to this frame: both heard before it goes, however the test ends.
  testkit::ReleaseOnExit settle([&] { gate->open(); }, [&] { return waitFor([&] { return second != nullptr; }); });
  manager_->doActionWithType(VVSocialActionGetAppKeys, {}, [&](const VVSocialResponseEntityPtr& r) {
    events.push_back("first " + std::to_string(r->responseCode()));
    queuedAtFirstCompletion = manager_->actionArray().size();
  });
  manager_->doActionWithType(VVSocialActionValidateToken, {{"platforms", "renren"}},
                             [&](const VVSocialResponseEntityPtr& r) {
                               events.push_back("second " + std::to_string(r->responseCode()));
                               second = r;
                             });
  ASSERT_TRUE(service_.waitForRequests(1));
  // The second waits behind the first, unsent.
  ASSERT_TRUE(waitFor([&] { return gate->waiting() == 1; }));
  // A job stays in the array while it is in flight, so this counts the running one as well as the
  // one waiting.
  EXPECT_EQ(manager_->actionArray().size(), 2u);
  EXPECT_EQ(service_.received().size(), 1u);
  gate->open();
  ASSERT_TRUE(waitFor([&] { return second != nullptr; }));
  EXPECT_EQ(events, (std::vector<std::string>{"first 200", "second 200"}));
  // When the first's caller heard of it, the second was already in flight.
  EXPECT_EQ(queuedAtFirstCompletion, 1u);
  const auto got = service_.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].action, VVSocialActionGetAppKeys);
  EXPECT_EQ(got[1].action, VVSocialActionValidateToken);
  EXPECT_TRUE(manager_->actionArray().empty());
}

// Two kinds of failure are told apart. An HTTP error gives the network error code with a message
// and an error object, while a 200 whose body cannot be read gives code 0, no message and null
// data. In both, the caller is answered and the next job still runs.
TEST_F(ShareServiceTest, FailuresAndUnreadableRepliesStillAnswerAndTheQueueAdvances) {
  struct Case {
    const char* name;
    testkit::Reply reply;
    std::int32_t code;
  };
  std::vector<Case> cases;
  cases.push_back({"server error", testkit::Reply::status(500), VVSocialResponseCodeNetworkError});
  cases.push_back({"not found", testkit::Reply::status(404), VVSocialResponseCodeNetworkError});
  // These three arrive with status 200 and are spoiled at different layers: the Base64 text, the
  // key it was enciphered with, and the JSON inside a correctly enciphered body.
  cases.push_back({"not Base64", testkit::Reply::ok("not a cipher text!"), 0});
  cases.push_back({"another key", testkit::Reply::ok(ShareServicePeer::encipher("other", R"({"st":200})")), 0});
  cases.push_back({"not JSON", testkit::Reply::ok(ShareServicePeer::encipher(kAppKey, "st=200")), 0});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The follow-up is a different action from the scripted one, so the bad reply cannot be served
    // to it by mistake.
    service_.scriptReply(VVSocialActionGetAppKeys, c.reply);
    VVSocialResponseEntityPtr failed, next;
    manager_->doActionWithType(VVSocialActionGetAppKeys, {}, [&](const VVSocialResponseEntityPtr& r) { failed = r; });
    manager_->doActionWithType(VVSocialActionValidateToken, {{"platforms", "renren"}},
                               [&](const VVSocialResponseEntityPtr& r) { next = r; });
    ASSERT_TRUE(waitFor([&] { return failed && next; }));
    EXPECT_EQ(failed->responseCode(), c.code);
    EXPECT_EQ(failed->responseType(), VVSocialActionGetAppKeys);
    if (c.code == VVSocialResponseCodeNetworkError) {
      EXPECT_EQ(failed->message(), "network error, you can get details in error");
      EXPECT_TRUE(failed->error());
    } else {
      EXPECT_FALSE(failed->message());
      EXPECT_TRUE(failed->data().isNull());
    }
    EXPECT_EQ(next->responseCode(), 200);
    EXPECT_TRUE(manager_->actionArray().empty());
  }
}

// A reply that never ends, flooding or trickling, fails the job as the transport would,
// past the length a reply may have or the time a request may take.
TEST_F(ShareServiceTest, AReplyWithoutEndFailsTheJobAndTheQueueAdvances) {
  // With the clock moved by hand, the request's deadline passes when the test says so and not
  // after real waiting.
  ns::Clock::ManualScope manual;
  struct Case {
    const char* name;
    testkit::Reply reply;
    bool trickled;
    long error;
  };
  std::vector<Case> cases;
  // Each case runs into one limit. Pieces of 64 KiB soon exceed the permitted length, while a
  // single byte every 20 ms is about 50 bytes a second, so there the deadline comes first.
  cases.push_back({"flooding", testkit::Reply::ok().chunked().endless(std::string(64 * 1024, 'A')), false,
                   ns::URLErrorDataLengthExceedsMaximum});
  cases.push_back({"trickling", testkit::Reply::ok().chunked().endless("A", std::chrono::milliseconds(20)), true,
                   ns::URLErrorTimedOut});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t sent = service_.received().size();
    service_.scriptReply(VVSocialActionGetAppKeys, c.reply);
    VVSocialResponseEntityPtr failed, next;
    manager_->doActionWithType(VVSocialActionGetAppKeys, {}, [&](const VVSocialResponseEntityPtr& r) { failed = r; });
    manager_->doActionWithType(VVSocialActionValidateToken, {{"platforms", "renren"}},
                               [&](const VVSocialResponseEntityPtr& r) { next = r; });
    if (c.trickled) {
      // Time may only be moved once the request is under way; moved earlier, it would not count
      // against this request. The peer's count runs on over the cases: the first case leaves two
      // requests behind, so the second waits for the third.
      ASSERT_TRUE(service_.waitForRequests(sent + 1));
      ns::Clock::advance(ns::ReplyLimits::standard().deadline + 1);
    }
    ASSERT_TRUE(waitFor([&] { return failed && next; }));
    EXPECT_EQ(failed->responseCode(), VVSocialResponseCodeNetworkError);
    ASSERT_TRUE(failed->error());
    EXPECT_EQ(failed->error()->code(), c.error);
    EXPECT_EQ(next->responseCode(), 200);
  }
}

TEST_F(ShareServiceTest, ARequestMissingAnIdIsRefusedUnsent) {
  // No user id yet: the profile's path would need one.
  VVSocialResponseEntityPtr refused, next;
  manager_->doActionWithType(VVSocialActionProfile, {}, [&](const VVSocialResponseEntityPtr& r) { refused = r; });
  // This test stores no account, and the friends request has the account's usid in its path, so it
  // is refused like the profile.
  manager_->doActionWithType(VVSocialActionFriends, {{"displayName", "renren"}},
                             [&](const VVSocialResponseEntityPtr& r) { next = r; });
  // Queued without a completion, so the empty queue is the sign that it has finished. Its request
  // reaching the peer shows that the two refusals did not block the queue.
  manager_->doActionWithType(VVSocialActionGetAppKeys, {}, {});
  ASSERT_TRUE(waitFor([&] { return refused && next && manager_->actionArray().empty(); }));
  EXPECT_EQ(refused->responseCode(), VVSocialResponseCodeFailed);
  EXPECT_EQ(next->responseCode(), VVSocialResponseCodeFailed);
  EXPECT_EQ(refused->responseType(), VVSocialActionProfile);
  ASSERT_TRUE(service_.waitForRequests(1));
  for (const auto& got : service_.received()) EXPECT_EQ(got.action, VVSocialActionGetAppKeys);

  // An unknown action and the address-only one are never queued for good.
  for (std::int32_t action : {std::int32_t{VVSocialActionOauth}, std::int32_t{42}}) {
    VVSocialResponseEntityPtr result;
    manager_->doActionWithType(action, {{"displayName", "renren"}},
                               [&](const VVSocialResponseEntityPtr& r) { result = r; });
    ASSERT_TRUE(waitFor([&] { return result != nullptr; })) << action;
    EXPECT_EQ(result->responseCode(), VVSocialResponseCodeFailed);
    EXPECT_TRUE(manager_->actionArray().empty());
  }
}

TEST_F(ShareServiceTest, ALikeTogglesTheStoredFlagAndCountWithoutACompletion) {
  const auto bar = perform(VVSocialActionGetBar, {{"descriptor", "item"}});
  manager_->barEntity()->setEntityKey(*bar->data()["ek"].getString());
  manager_->barEntity()->setSessionId(*bar->data()["sid"].getString());
  // The count goes from 4 to 5 with the like, back to 4 when it is withdrawn, and stays at 4 when
  // the service answers 505.
  manager_->barEntity()->setLikeCount(4);
  // Anything else queued after the like is answered after it: its result is then stored.
  manager_->doActionWithType(VVSocialActionLike, {{"like", "1"}});
  // Relies on jobs running one at a time: once this later action has answered, the like's reply
  // has been handled.
  ASSERT_EQ(perform(VVSocialActionGetAppKeys)->responseCode(), 200);
  EXPECT_TRUE(manager_->barEntity()->isLike());
  EXPECT_EQ(manager_->barEntity()->likeCount(), 5);
  EXPECT_EQ(perform(VVSocialActionLike, {{"like", "0"}})->responseCode(), 200);
  EXPECT_FALSE(manager_->barEntity()->isLike());
  EXPECT_EQ(manager_->barEntity()->likeCount(), 4);
  // A refused like changes nothing.
  service_.scriptStatus(VVSocialActionLike, 505);
  EXPECT_EQ(perform(VVSocialActionLike, {{"like", "1"}})->responseCode(), 505);
  EXPECT_FALSE(manager_->barEntity()->isLike());
  EXPECT_EQ(manager_->barEntity()->likeCount(), 4);
}

TEST_F(ShareServiceTest, BaseParametersAndQueries) {
  VODProtocol& protocol = VODProtocol::sharedInstance();
  // Before the counters are read the item is "-1"; no user id is sent before there is one.
  protocol.setCuid("c&1");
  // Kept in a variable because reading the string uses up the cuid; a second call would no longer
  // contain it. The "&" in "c&1" must appear as "%26", or it would start a new parameter.
  const std::string q = protocol.baseString();
  for (const char* key : {"&tp=0", "&ak=", "&ek=-1", "&sdkv=5.2", "pcv=2.0", "&os=iOS", "&cuid=c%261"})
    EXPECT_NE(q.find(key), std::string::npos) << key << " in " << q;
  EXPECT_EQ(q.find("&uid="), std::string::npos);
  EXPECT_EQ(q.find("(null)"), std::string::npos);
  // The extras are one-shot.
  EXPECT_EQ(protocol.baseString().find("cuid"), std::string::npos);
  protocol.setWid("w1");
  EXPECT_EQ(protocol.baseDictionary()["wid"], ns::Value("w1"));
  EXPECT_FALSE(protocol.baseDictionary().contains("wid"));
  parts_.users->uid_ = "u 1";
  // The dictionary holds the raw "u 1", and escaping to "u%201" happens when the string form is
  // built. Escaping the dictionary's values too would encode them twice.
  const ns::Dictionary base = protocol.baseDictionary();
  EXPECT_EQ(base["uid"], ns::Value("u 1"));
  EXPECT_EQ(base["ek"], ns::Value("-1"));
  EXPECT_EQ(base["ak"], ns::Value(kAppKey));
  EXPECT_NE(protocol.baseString().find("&uid=u%201"), std::string::npos);
  // Once the user has an id the first use is over for good.
  EXPECT_EQ(protocol.firstUse(), "0");
  // Taking the id away again shows that the answer is remembered and not worked out from the
  // current user.
  parts_.users->uid_.reset();
  EXPECT_EQ(protocol.firstUse(), "0");

  // The keys request says whether the application runs on cocos2d-x.
  VVSocialConfig::shareInstance().setForCocos2dx(true);
  perform(VVSocialActionGetAppKeys);
  // The configuration is a shared instance, so the flag is cleared at once to keep it from later
  // tests.
  VVSocialConfig::shareInstance().setForCocos2dx(false);
  EXPECT_EQ(service_.received().back().fields["use_coco2dx"], ns::Value("1"));

  // Only what follows the "?" is enciphered. A path without a query, or with an empty one, comes
  // back unchanged.
  VVSocialJob job;
  EXPECT_EQ(job.encryPathString("bar/get/k/"), "bar/get/k/");
  EXPECT_EQ(job.encryPathString("bar/get/k/?"), "bar/get/k/?");
  const auto enciphered = job.encryPathString("a/?x=1&y=2");
  ASSERT_TRUE(enciphered);
  // The prefix "a/?ud_get=" is 10 characters long, so the cipher text starts at offset 10.
  ASSERT_EQ(enciphered->rfind("a/?ud_get=", 0), 0u);
  EXPECT_EQ(ShareServicePeer::decipher(kAppKey, enciphered->substr(10)), "x=1&y=2");
}

// An empty key makes the factory return no job, yet the manager must still answer the caller with
// a failure, send nothing and leave the queue empty.
TEST_F(ShareServiceTest, WithoutAnApplicationKeyNoJobIsMade) {
  parts_.dataManagers->setAppkey("");
  VVSocialResponseEntityPtr refused;
  EXPECT_FALSE(VVSocialJobFactory::sharedInstance().createSocialJob(VVSocialActionGetAppKeys, {}));
  manager_->doActionWithType(VVSocialActionGetAppKeys, {}, [&](const VVSocialResponseEntityPtr& r) { refused = r; });
  ASSERT_TRUE(waitFor([&] { return refused != nullptr; }));
  EXPECT_EQ(refused->responseCode(), VVSocialResponseCodeFailed);
  EXPECT_TRUE(service_.received().empty());
  EXPECT_TRUE(manager_->actionArray().empty());
}

}  // namespace
