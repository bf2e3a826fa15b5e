/*
 * Drives single API calls against a local HTTP peer and checks both what they send and what comes
 * back. A network test sets a route on the peer, creates a call with make(), opens it, and runs
 * the main run loop until Target has recorded something to compare. Target is the state shared by
 * a test's calls: its selector stores responses, and its overrides store the permissions asked for
 * and the sequence numbers to forget. Tests that loop over cases clear those records first,
 * because the waits look only at whether a record is there. The remaining tests need no peer and
 * cover sequence numbers, permission parsing and the archive form of a response.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ns/RunLoop.h"
#include "pal/APIBase.h"
#include "pal/OBAPIRequest.h"
#include "testkit/FormBody.h"
#include "testkit/HTTPPeer.h"

namespace {

using testkit::Reply;

// Upper limit for each wait on the run loop; a reply that never comes then fails the assertion
// instead of hanging the test.
constexpr auto kLimit = std::chrono::seconds(30);

// Decodes a query or form body into a map. Text that doesn't parse gives an empty map, and when a
// key is repeated the last value wins, so a test can't see duplicates through it.
std::map<std::string, std::string> form(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto& [key, value] : testkit::parseForm(text).value_or(std::vector<std::pair<std::string, std::string>>{})) {
    out[key] = value;
  }
  return out;
}

// Stands in for the login object (or any other owner) of calls.
class Target : public APIBaseTarget {
public:
  bool loginObject = false;
  // What the target answers when asked about a missing permission. True lets the response through
  // to the selector; false holds it back and the call asks for its request to be forgotten.
  bool deliverMissingPermission = true;
  std::vector<std::shared_ptr<APIResponse>> responses;
  std::vector<std::vector<std::string>> permissionsAsked;
  std::vector<std::string> forgotten;

  bool isLoginObject() const override { return loginObject; }
  bool orbisNeedPerformIncrAuth(const ns::Value&, const std::vector<std::string>& permissions) override {
    permissionsAsked.push_back(permissions);
    return deliverMissingPermission;
  }
  void deleteAPIRequestBySeq(const std::string& seq) override { forgotten.push_back(seq); }

  // The cast holds only because make() pairs this selector with a Target; a call created for
  // another kind of owner must not use it.
  static APIBase::Selector selector() {
    return [](APIBaseTarget& target, const std::shared_ptr<APIResponse>& response) {
      static_cast<Target&>(target).responses.push_back(response);
    };
  }
};

class APIBaseTest : public ::testing::Test {
protected:
  std::shared_ptr<APIBase> make(std::string method = "GET") {
    return APIBase::create(target_, Target::selector(), std::move(method));
  }
  // Returns as soon as one response is recorded, so a leftover from an earlier case would end the
  // wait at once. On a timeout ASSERT_TRUE leaves only this helper and the test body goes on,
  // which is why callers check the size or use at() where an empty list is possible.
  void waitForResponse() {
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !target_->responses.empty(); },
                                             std::chrono::steady_clock::now() + kLimit));
  }
  std::vector<testkit::RecordedRequest> requestsTo(const std::string& path) {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : peer_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  testkit::HTTPPeer peer_;
  std::shared_ptr<Target> target_ = std::make_shared<Target>();
};

TEST(APIBaseSequence, IsUniqueAcrossThreads) {
  // Taken before the threads start, so it is a lower bound for every number they draw.
  const std::int32_t first = APIBase::getApiBaseSeq();
  EXPECT_GE(first, 1001);
  // Each thread appends to its own inner vector and the outer one is not resized while they run,
  // so the numbers are gathered without a lock that could hide a race in the counter.
  std::vector<std::vector<std::int32_t>> taken(8);
  std::vector<std::thread> threads;
  for (auto& mine : taken) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < 500; ++i) mine.push_back(APIBase::getApiBaseSeq());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::int32_t> all;
  for (const auto& mine : taken) all.insert(mine.begin(), mine.end());
  // Eight threads draw 500 numbers each, and the set drops repeats: one number handed out twice
  // would leave 3999.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_GT(*all.begin(), first);
}

TEST_F(APIBaseTest, SendsTheCommonParametersAndAnswersWithTheReply) {
  peer_.route("/user/get_user_info", Reply::ok("{\"ret\":0,\"nickname\":\"Ann\"}"));
  auto call = make();
  // The caller's "format" is overridden with json on the wire, while "a" passes through unchanged.
  // "userData" is meant for the response only, so openUrl takes it out of this dictionary, which
  // is passed by reference.
  ns::Dictionary params{{"userData", "tag"}, {"format", "xml"}, {"a", "1"}};
  call->openUrl(peer_.url("/user/get_user_info"), "TOKEN", "OPENID", "100393032", params);
  EXPECT_FALSE(params.contains("userData"));
  waitForResponse();

  const auto sent = requestsTo("/user/get_user_info");
  ASSERT_EQ(sent.size(), 1u);
  const auto query = form(sent[0].query);
  EXPECT_EQ(query.at("format"), "json");
  EXPECT_EQ(query.at("a"), "1");
  EXPECT_EQ(query.at("access_token"), "TOKEN");
  EXPECT_EQ(query.at("openid"), "OPENID");
  EXPECT_EQ(query.at("oauth_consumer_key"), "100393032");
  EXPECT_EQ(query.at("sdkv"), "2.9.3");
  EXPECT_EQ(query.at("sdkp"), "i");
  EXPECT_FALSE(query.contains("userData"));
  EXPECT_FALSE(sent[0].header("Cookie"));

  const auto& response = *target_->responses.at(0);
  EXPECT_EQ(response.retCode, 0);
  EXPECT_EQ(response.seq, call->seq());
  // The tag never went over the network; the call kept it and attached it to the response.
  EXPECT_EQ(response.userData, ns::Value("tag"));
  EXPECT_EQ(response.jsonResponse->find("nickname")->stringValue(), "Ann");
  EXPECT_EQ(response.message, "{\"ret\":0,\"nickname\":\"Ann\"}");
  EXPECT_FALSE(response.errorMsg);
}

TEST_F(APIBaseTest, TheSkeyFormSendsACookie) {
  peer_.route("/api/check", Reply::ok("{\"ret\":0}"));
  auto call = make("POST");
  ns::Dictionary params;
  // The missing application id must leave oauth_consumer_key out altogether, not send it empty.
  call->openUrlBySkey(peer_.url("/api/check"), "@sk", "o42", std::nullopt, params);
  waitForResponse();
  const auto sent = requestsTo("/api/check");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as whole text, so the order of the four parts and the closing semicolon are fixed
  // too. The skey goes out twice, here and in the body.
  EXPECT_EQ(sent[0].header("Cookie"), "_uin=o42;_oskey=@sk;uin=o42;skey=@sk;");
  const auto body = form(sent[0].body);
  EXPECT_EQ(body.at("skey"), "@sk");
  EXPECT_FALSE(body.contains("oauth_consumer_key"));
}

// Each row scripts the replies and the number of tries asked for. Connection failures, bodies that
// aren't JSON and JSON that isn't a dictionary use up a try, as does {"error":1}, which has no
// "ret". An empty dictionary ends the call on the first send although three tries were allowed.
TEST_F(APIBaseTest, RetriesWhileTriesRemain) {
  const struct {
    std::string name;
    std::vector<Reply> replies;  // in order; the last repeats
    // Asked for, not necessarily granted: the first row asks for 5 and expects 3 sends, since the
    // call caps the count at 3.
    std::int32_t tries;
    std::size_t sends;
    std::int32_t retCode;
    std::optional<std::string> errorMsg;
  } cases[] = {
      {"not json three times", {Reply::ok("<html>")}, 5, 3, 1, "服务器返回内容不正确"},
      {"fails twice, then answers",
       {Reply::reset(), Reply::ok("{\"error\":1}"), Reply::ok("{\"ret\":0}")},
       3,
       3,
       0,
       std::nullopt},
      {"an array uses a try", {Reply::ok("[1]"), Reply::ok("{\"ret\":0}")}, 2, 2, 0, std::nullopt},
      {"empty dictionary ends at once", {Reply::ok("{}")}, 3, 1, 1, "服务器返回内容不正确"},
      {"one try by default", {Reply::reset()}, 1, 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new peer per case, so its request count is the number of sends of this case alone.
    testkit::HTTPPeer peer;
    // The handler holds shared ownership of the script and the counter, so neither depends on the
    // locals of this loop.
    auto replies = std::make_shared<std::vector<Reply>>(c.replies);
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    peer.route("/api/x", [replies, count](const testkit::RecordedRequest&) {
      const std::size_t i = count->fetch_add(1);
      // The index stops at the last reply. With one scripted reply and three sends, i is 0, 1, 2
      // and each picks entry 0; with three replies each send gets its own.
      return (*replies)[std::min(i, replies->size() - 1)];
    });
    target_->responses.clear();
    auto call = make();
    call->setNeedTriedCounts(c.tries);
    EXPECT_LE(call->needTriedCounts(), 3);
    ns::Dictionary params;
    call->openUrl(peer.url("/api/x"), std::nullopt, std::nullopt, std::nullopt, params);
    waitForResponse();
    EXPECT_EQ(peer.requests().size(), c.sends) << c.name;
    EXPECT_EQ(call->hasTriedCounts(), static_cast<std::int32_t>(c.sends)) << c.name;
    // However many tries were used, the target hears of the call once.
    ASSERT_EQ(target_->responses.size(), 1u) << c.name;
    EXPECT_EQ(target_->responses[0]->retCode, c.retCode) << c.name;
    // A row without a text doesn't compare it, since a connection failure has wording of its own;
    // the next check still demands that a failed call has some message.
    if (c.errorMsg) {
      EXPECT_EQ(target_->responses[0]->errorMsg, c.errorMsg) << c.name;
    }
    if (c.retCode == 1) {
      EXPECT_TRUE(target_->responses[0]->errorMsg) << c.name;
    }
  }
}

// A reply with ret 100030 makes a call owned by the login object ask its target for the permission
// before anything is delivered. Both answers of the target are played through with the same reply.
TEST_F(APIBaseTest, MissingPermissionGoesToIncrementalAuthorisation) {
  peer_.route("/photo/upload_pic", Reply::ok("{\"ret\":100030}"));
  target_->loginObject = true;
  for (bool deliver : {false, true}) {
    target_->responses.clear();
    target_->permissionsAsked.clear();
    target_->forgotten.clear();
    target_->deliverMissingPermission = deliver;
    auto call = make("POST");
    ns::Dictionary params;
    call->openUrl(peer_.url("/photo/upload_pic"), "t", "o", "1", params);
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !target_->permissionsAsked.empty(); },
                                             std::chrono::steady_clock::now() + kLimit));
    // The permission is the last component of the request's path, here "upload_pic" from
    // /photo/upload_pic.
    EXPECT_EQ(target_->permissionsAsked.at(0), std::vector<std::string>{"upload_pic"});
    if (deliver) {
      waitForResponse();
      // The call counts as completed: retCode stays 0 and the server's 100030 does not turn it
      // into a failure.
      EXPECT_EQ(target_->responses[0]->retCode, 0);
      EXPECT_TRUE(target_->forgotten.empty());
    } else {
      ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !target_->forgotten.empty(); },
                                               std::chrono::steady_clock::now() + kLimit));
      // The request is named by its sequence number written as decimal text, the same form the
      // cancel test uses for a request key.
      EXPECT_EQ(target_->forgotten.at(0), std::to_string(call->seq()));
      EXPECT_TRUE(target_->responses.empty());
    }
  }
}

TEST_F(APIBaseTest, CancelStopsTheCallbackAndResetsTheCgiRequest) {
  auto gate = std::make_shared<testkit::Gate>();
  peer_.route("/api/slow", Reply::ok().wait(gate).piece("{\"ret\":0}"));
  auto call = make();
  auto cgi = std::make_shared<OBAPIRequest>(std::nullopt, "GET");
  cgi->setRequestKey(std::to_string(call->seq()));
  call->setCgiRequest(cgi);
  ns::Dictionary params;
  call->openUrl(peer_.url("/api/slow"), std::nullopt, std::nullopt, std::nullopt, params);
  // Waits until the peer holds the request at the gate. Cancelling earlier might hit a call that
  // was never sent, and the late reply would go untested.
  ASSERT_TRUE(
      ns::RunLoop::main().runUntil([&] { return gate->waiting() == 1; }, std::chrono::steady_clock::now() + kLimit));
  call->cancel();
  // Cancelling works on both sides of the link: the request loses its key, and the call lets go of
  // the request.
  EXPECT_FALSE(cgi->requestKey());
  EXPECT_FALSE(call->cgiRequest());
  gate->open();
  // A later call's answer comes after anything the cancelled one could still deliver.
  peer_.route("/api/next", Reply::ok("{\"ret\":1}"));
  auto next = make();
  next->openUrl(peer_.url("/api/next"), std::nullopt, std::nullopt, std::nullopt, params);
  waitForResponse();
  // One response, and it belongs to the later call, so the cancelled one delivered nothing even
  // after its reply was released.
  ASSERT_EQ(target_->responses.size(), 1u);
  EXPECT_EQ(target_->responses[0]->seq, next->seq());
}

// Surrounding white space and a trailing slash are ignored. Something must still stand before the
// last component, so "a/b" gives "b" but "upload_pic" and "/a/" give none.
TEST(APIBasePermission, IsTheLastPathComponent) {
  const struct {
    std::string url;
    std::optional<std::string> permission;
  } cases[] = {
      {"https://h/photo/upload_pic", "upload_pic"},
      {" https://h/user/get_info/ \n", "get_info"},
      {"upload_pic", std::nullopt},
      {"///", std::nullopt},
      {"", std::nullopt},
      {"/a/", std::nullopt},
      {"a/b", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(APIBase::parsePermissionFromURL(c.url), c.permission) << c.url;
}

// A round trip through bytes must return every field with its value and type, nested lists
// included. userData belongs to the running caller and comes back null.
TEST(APIResponseArchive, KeepsEveryFieldButUserData) {
  APIResponse response;
  response.retCode = 1;
  response.detailRetCode = 100044;
  response.seq = 1234;
  response.errorMsg = "bad";
  response.jsonResponse = ns::Dictionary{{"ret", 0}, {"list", ns::Value::array({"a", 2})}};
  response.message = "{\"ret\":0}";
  response.userData = "mine";
  auto bytes = APIResponse::archivedResponse(response);
  ASSERT_TRUE(bytes);
  ns::Error error;
  auto back = APIResponse::unarchivedResponse(*bytes, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->retCode, 1);
  EXPECT_EQ(back->detailRetCode, 100044);
  EXPECT_EQ(back->seq, 1234);
  EXPECT_EQ(back->errorMsg, "bad");
  EXPECT_EQ(back->jsonResponse, response.jsonResponse);
  EXPECT_EQ(back->message, response.message);
  EXPECT_TRUE(back->userData.isNull());

  // Fields that were never set must come back unset, not as empty strings or dictionaries.
  APIResponse empty;
  back = APIResponse::unarchivedResponse(*APIResponse::archivedResponse(empty));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->errorMsg || back->jsonResponse || back->message);
}

TEST(APIResponseArchive, RefusesFieldsOfTheWrongKind) {
  // An archive whose "jsonResponse" is text, as a peer could send.
  class Forged : public ns::Object, public ns::Coding {
  public:
    // Claims the real class name, so the archive differs from a genuine one in the kind of a field
    // rather than in its class.
    std::string className() const override { return "APIResponse"; }
    void encodeWithCoder(ns::KeyedArchiver& coder) const override {
      coder.encodeInt32(0, "retCode");
      coder.encodeObject("text", "jsonResponse");
    }
  };
  auto bytes = ns::KeyedArchiver::archivedData(ns::Value(std::make_shared<Forged>()));
  ASSERT_TRUE(bytes);
  ns::Error error;
  EXPECT_FALSE(APIResponse::unarchivedResponse(*bytes, &error));
  EXPECT_EQ(error.code(), ns::CoderReadCorruptError);
  EXPECT_FALSE(APIResponse::unarchivedResponse(ns::Data::fromString("not an archive"), &error));
  EXPECT_EQ(error.code(), ns::CoderReadCorruptError);
}

}  // namespace
