#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Queue.h"
#include "ns/Clock.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "share/core/VVSocialClassRegistry.h"
#include "share/core/VVSocialConfig.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialDataService.h"
#include "share/core/VVSocialSnsPlatformInternal.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/core/VVSocialToast.h"
#include "testkit/share/ShareCoreFakes.h"
#include "ui/Label.h"
#include "ui/Window.h"

namespace {

using share_test::FakeLoginHandler;
using share_test::response;
using share_test::ScopedShareParts;
using Names = std::vector<std::string>;
using Registry = VVSocialClassRegistry<VVSocialSnsHandlerDelegate>;

// Answers the last request of the list; the answer may add requests to the same list.
void reply(const std::vector<VVSocialResponseCompletion>& requests, VVSocialResponseEntityPtr result) {
  ASSERT_FALSE(requests.empty());
  // A copy and not a reference: a request added during the call can make the vector move its
  // elements, which would destroy the completion while it runs.
  const auto completion = requests.back();
  completion(std::move(result));
}

// The main queue runs its blocks in order, so once this one has run, the blocks queued before it
// have run too. Blocks which those have queued in turn may still be waiting.
void drainMain() {
  bool drained = false;
  dispatch::Queue::main().async([&] { drained = true; });
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return drained; }, std::chrono::seconds(30)));
}

// The share SDK with its stand-ins, one content object and its data service, the mail
// handler (the client shares go to "email" and "sms") and a login handler for orbis.
class DataServiceTest : public ::testing::Test {
public:
  // The text set last is the baseline: tests that replace it during a share expect exactly this
  // text to come back.
  DataServiceTest() {
    Registry::registerClass("VVSocialMailHandler", mail_);
    // The platforms' records of the default content, on its (stand-in) data manager.
    VVSocialData::defaultData()->setExtConfig(std::make_shared<VVSocialExtConfig>());
    orbis()->setSocialLoginDelegate(login_);
    data_->setShareText("the application's text");
  }
  // The handlers and the switch are set on objects that outlive the fixture; left in place, they
  // would carry over into the next test. The body runs before parts_ is destroyed, so orbis can
  // still be looked up.
  ~DataServiceTest() override {
    Registry::registerClass("VVSocialMailHandler", nullptr);
    orbis()->setSocialLoginDelegate(nullptr);
    orbis()->setSocialUIDelegate(nullptr);
    VVSocialConfig::shareInstance().setIsGetInverseFlowUrl(false);
  }

  // The lookup's result is used unchecked, so orbis must be registered. The constructor and the
  // destructor both call this while parts_ is alive.
  static std::shared_ptr<VVSocialSnsPlatformInternal> orbis() {
    return VVSocialSnsPlatformManager::sharedInstance().registeredPlatform("orbis")->platformInternal();
  }
  void signIn(const char* platform) {
    auto account = std::make_shared<VVSocialAccountEntity>(platform);
    account->setUsid("user-1");
    parts_.users->accounts[platform] = account;
  }
  // Looks the manager up by the identifier of this fixture's content, so the answer does not
  // depend on which content is current.
  std::shared_ptr<share_test::FakeDataManager> manager() const {
    return parts_.dataManagers->manager(data_->identifier());
  }
  // A completion that records the codes it is given.
  VVSocialResponseCompletion recorder(std::vector<std::int32_t>& codes) {
    // The list is captured by reference and must outlive late answers, which is why tests declare
    // it before they post. A null result is recorded as -1, so that it still counts as a call.
    return [&codes](const VVSocialResponseEntityPtr& r) { codes.push_back(r ? r->responseCode() : -1); };
  }
  // Answers the share the mail handler was clicked for (the n-th click).
  void answerClick(std::size_t n, std::int32_t code) {
    // Clicks and services are parallel lists: entry n of one belongs to entry n of the other. The
    // answer goes to whatever delegate that service has now, not to the one it had when clicked,
    // so a late or repeated answer takes the same path as a first one.
    const auto service = mail_->services.at(n);
    parts_.hub->handleUIDelegate(service->socialUIDelegate(), mail_->clicks.at(n), code, std::nullopt, std::nullopt,
                                 ns::Value());
  }

  ScopedShareParts parts_;
  std::shared_ptr<FakeLoginHandler> mail_ = std::make_shared<FakeLoginHandler>();
  std::shared_ptr<FakeLoginHandler> login_ = std::make_shared<FakeLoginHandler>();
  VVSocialDataPtr data_ = std::make_shared<VVSocialData>("data-service-test");
  std::shared_ptr<VVSocialDataService> service_ = std::make_shared<VVSocialDataService>(data_);
  ui::ViewControllerPtr controller_ = std::make_shared<ui::ViewController>();
};

TEST_F(DataServiceTest, AClientShareSendsThePlatformsRecordAndPutsTheContentBack) {
  // Three texts compete here: the application's own, the one given to the call and the one in the
  // platform's record. The record's is sent, and the application's returns afterwards.
  VVSocialData::defaultData()->extConfig()->snsData("email")->setShareText("the record's text");
  data_->urlResource()->setResourceType(1, "http://pictures.test/a.png");
  std::vector<std::int32_t> codes;
  service_->postSNSWithTypes({"email"}, "the given text", ns::Value(), ns::Value(), nullptr, controller_,
                             recorder(codes));
  // Nothing is drained before this check: the handler must have been clicked by the time the post
  // returns.
  ASSERT_EQ(mail_->clicks, Names{"email"});
  // While the share runs the content carries what is sent.
  const auto controllerService = mail_->services.front();
  EXPECT_EQ(controllerService->socialData(), data_);
  EXPECT_EQ(data_->shareText(), "the record's text");
  // No resource was passed with the share, so the picture the application had set is put aside as
  // well and must come back with its type and address.
  EXPECT_EQ(data_->urlResource()->resourceType(), 0);
  EXPECT_EQ(parts_.calls("count 3 "), Names{"count 3 email"});

  answerClick(0, 200);
  EXPECT_EQ(codes, std::vector<std::int32_t>{200});
  EXPECT_EQ(data_->shareText(), "the application's text");
  EXPECT_EQ(data_->urlResource()->resourceType(), 1);
  EXPECT_EQ(data_->urlResource()->url(), "http://pictures.test/a.png");

  // The same result again, or one through the service's own delegate operation, goes nowhere.
  answerClick(0, 200);
  // This enters through the service itself and not through a click's delegate. With no share
  // pending, it must neither call the completion nor touch the content.
  service_->didFinishGetVVSocialDataInViewController(response(200));
  drainMain();
  EXPECT_EQ(codes.size(), 1u);
}

// Every road a share can take ends in exactly one call of its completion.
TEST_F(DataServiceTest, EveryShareCompletesExactlyOnce) {
  struct Case {
    const char* name;
    Names names;
    bool signedIn;
    bool controller;
    bool inverseFlow;  // the inverse-flow switch, with a web page to share
    // Plays whatever the share is waiting for; nullptr marks the rows in which the service has to
    // complete without being answered.
    std::function<void(DataServiceTest&)> answer;
    std::int32_t code;
  };
  // Makes an answer that gives the code to the latest request of the content's data manager. The
  // manager is looked up when the answer runs, not when the table is built.
  const auto shareReply = [](std::int32_t code) {
    return [code](DataServiceTest& t) { reply(t.manager()->requests, response(code)); };
  };
  // The login is asked for only in rows with a single platform, no account and a controller. Two
  // platforms go to the data manager without it, and so does orbis when there is no controller to
  // show a login on.
  const Case cases[] = {
      {"unregistered platform", {"sina"}, false, true, false, nullptr, 510},
      {"no platform", {}, false, true, false, nullptr, 510},
      {"two platforms", {"orbis", "renren"}, false, true, false, shareReply(200), 200},
      {"client share", {"email"}, false, true, false, [](DataServiceTest& t) { t.answerClick(0, 200); }, 200},
      {"client share cancelled", {"sms"}, false, true, false, [](DataServiceTest& t) { t.answerClick(0, 5052); }, 5052},
      {"authorised", {"orbis"}, true, true, false, shareReply(5050), 5050},
      {"login refused",
       {"orbis"},
       false,
       true,
       false,
       [](DataServiceTest& t) { reply(t.login_->completions, response(5052)); },
       5052},
      {"login, then the share",
       {"orbis"},
       false,
       true,
       false,
       [](DataServiceTest& t) {
         // A successful login is not the share's result. It makes the service send the share, and
         // that adds the request answered on the next line, so the two replies cannot change
         // places.
         reply(t.login_->completions, response(200));
         reply(t.manager()->requests, response(200));
       },
       200},
      {"not authorised, no controller", {"orbis"}, false, false, false, shareReply(200), 200},
      {"inverse flow fails",
       {"orbis"},
       true,
       true,
       true,
       [](DataServiceTest& t) { reply(t.manager()->requests, response(5050)); },
       5050},
      {"inverse flow answers",
       {"orbis"},
       true,
       true,
       true,
       [](DataServiceTest& t) {
         // The first request is the lookup of the address. Its reply, with the address under
         // "new", sets off the share itself as a second request, which then gets the result.
         reply(t.manager()->requests, response(200, ns::Value::dictionary({{"new", "http://s.test/1"}})));
         reply(t.manager()->requests, response(200));
       },
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parts_.users->accounts.clear();
    if (c.signedIn) signIn("orbis");
    VVSocialConfig::shareInstance().setIsGetInverseFlowUrl(c.inverseFlow);
    const auto page = c.inverseFlow ? VVSocialUrlResource::initWithSnsResourceType(4, "http://page.test/") : nullptr;
    // Cleared together to keep the two lists parallel, and so that index 0 in answerClick means
    // this row's click. The manager's requests may pile up, because reply takes the last one.
    mail_->clicks.clear();
    mail_->services.clear();
    std::vector<std::int32_t> codes;
    service_->postSNSWithTypes(c.names, "text", ns::Value(), ns::Value(), page, c.controller ? controller_ : nullptr,
                               recorder(codes));
    if (c.answer) c.answer(*this);
    // Gives a completion queued on the main queue the time to arrive, and a surplus second call
    // the chance to show up before the codes are compared.
    drainMain();
    EXPECT_EQ(codes, std::vector<std::int32_t>{c.code});
  }
  // The address the inverse flow answered is what was shared.
  EXPECT_EQ(parts_.calls("postSNSWithTypes").back(), "postSNSWithTypes orbis text - http://s.test/1 nil");
}

TEST_F(DataServiceTest, ASecondClientShareEndsTheFirstOneWithoutTakingItsResult) {
  VVSocialData::defaultData()->extConfig()->snsData("email")->setShareText("first record");
  VVSocialData::defaultData()->extConfig()->snsData("sms")->setShareText("second record");
  std::vector<std::int32_t> first, second;
  service_->postSNSWithTypes({"email"}, "one", ns::Value(), ns::Value(), nullptr, controller_, recorder(first));
  // This share starts while the content still carries "first record". Starting it ends the email
  // share with 5052, the code of a cancelled share, although nobody answered the first click.
  service_->postSNSWithTypes({"sms"}, "two", ns::Value(), ns::Value(), nullptr, controller_, recorder(second));
  drainMain();
  EXPECT_EQ(first, std::vector<std::int32_t>{5052});
  EXPECT_EQ(data_->shareText(), "second record");

  // The first platform answering late reaches nobody.
  answerClick(0, 200);
  drainMain();
  EXPECT_EQ(first.size(), 1u);
  // Still waiting: the late answer must not be taken for the result of the share now running.
  EXPECT_TRUE(second.empty());

  // Index 1 is the sms click, the second one the mail handler received.
  answerClick(1, 200);
  EXPECT_EQ(second, std::vector<std::int32_t>{200});
  // The content the application set comes back, not the first share's record.
  EXPECT_EQ(data_->shareText(), "the application's text");
}

TEST_F(DataServiceTest, AReplyAfterAnotherContentBecameCurrentGoesToItsOwnShare) {
  std::vector<std::int32_t> client, direct;
  service_->postSNSWithTypes({"email"}, "shared", ns::Value(), ns::Value(), nullptr, controller_, recorder(client));
  signIn("orbis");
  service_->postSNSWithTypes({"orbis"}, "direct", ns::Value(), ns::Value(), nullptr, controller_, recorder(direct));
  // The email share goes through the mail handler, so the direct share to orbis is the one that
  // leaves its request and completion with this manager.
  const auto own = manager();
  EXPECT_TRUE(own->completion()) << "kept by the content's own data manager";

  // Another content becomes the current one before the replies come.
  const auto other = std::make_shared<VVSocialData>("another-content");
  other->setShareText("other text");
  // Switching the current content must not carry pending completions along: the new content's
  // manager starts without one.
  VODDataManagerSet::shareInstance()->setDataManagerWithHash(other->identifier());
  EXPECT_FALSE(parts_.dataManagers->manager(other->identifier())->completion());

  answerClick(0, 200);
  reply(own->requests, response(200));
  EXPECT_EQ(client, std::vector<std::int32_t>{200});
  EXPECT_EQ(direct, std::vector<std::int32_t>{200});
  EXPECT_EQ(data_->shareText(), "the application's text");
  // The email share puts its saved text back on its own content. Writing to the current content
  // instead would overwrite this text.
  EXPECT_EQ(other->shareText(), "other text");
}

TEST_F(DataServiceTest, WithTheInverseFlowOffAWebPageIsSharedAsItIs) {
  signIn("renren");
  // Called with neither controller nor completion, which the service has to accept.
  service_->postSNSWithTypes({"renren"}, "page", ns::Value(), ns::Value(),
                             VVSocialUrlResource::initWithSnsResourceType(4, "http://page.test/"), nullptr, nullptr);
  EXPECT_EQ(parts_.calls("postSNSWithTypes"), Names{"postSNSWithTypes renren page - http://page.test/ nil"});
  EXPECT_TRUE(parts_.calls("getInverseFlows").empty());

  // The lookup on its own answers the address under both keys.
  ns::Value answered;
  // No reply is played: with the switch off the lookup gives back the address it was handed, and
  // does so before the call returns, since the answer is compared right after it.
  service_->getInverseFlowsWithPlatForm("renren", "http://page.test/",
                                        [&](const VVSocialResponseEntityPtr& r) { answered = r->data(); });
  EXPECT_EQ(answered, ns::Value::dictionary({{"new", "http://page.test/"}, {"url", "http://page.test/"}}));
}

TEST_F(DataServiceTest, RequestsGoToTheirManagersAndAreCounted) {
  struct Case {
    const char* call;     // what the manager is asked
    const char* counter;  // nullptr: none
    // Whether the content's manager still holds a completion after the request. Nobody replies in
    // this test, so a completion that was stored there stays.
    bool keepsCompletion;
    std::function<void(VVSocialDataService&, VVSocialResponseCompletion)> run;
  };
  const Case cases[] = {
      {"requestBarInfo data-service-test", "15", true,
       [](VVSocialDataService& s, auto c) { s.requestSocialDataWithCompletion(c); }},
      {"requestAddlikeOrDislike 1", "16", true,
       [](VVSocialDataService& s, auto c) { s.postAddLikeOrCancelWithCompletion(c); }},
      {"postCommentForDeveloper nice", "17", true,
       [](VVSocialDataService& s, auto c) { s.postCommentWithContent("nice", c); }},
      {"postComment nice tpl 1", "18", true,
       [](VVSocialDataService& s, auto c) {
         s.postCommentWithContent("nice", ns::Value(), "tpl", ns::Value(), ns::Dictionary{{"orbis", "u1"}}, c);
       }},
      {"requestCommentList 1700000000000", "19", true,
       [](VVSocialDataService& s, auto c) { s.requestCommentList(1700000000000, c); }},
      {"requestSnsAccount", "20", true,
       [](VVSocialDataService& s, auto c) { s.requestSocialAccountWithCompletion(c); }},
      {"requestUnOauthToPlatform orbis", "21", true,
       [](VVSocialDataService& s, auto c) { s.requestUnOauthWithType("orbis", c); }},
      {"requestBindingSNSWithTye renren", "22", true,
       [](VVSocialDataService& s, auto c) { s.requestBindToSnsWithType("renren", c); }},
      {"requestUnBindingSNS", "23", false,
       [](VVSocialDataService& s, auto c) { s.requestUnBindToSnsWithCompletion(c); }},
      {"requestSnsInformation douban", "24", true,
       [](VVSocialDataService& s, auto c) { s.requestSnsInformation("douban", c); }},
      {"requestGetFriends orbis", "25", true, [](VVSocialDataService& s, auto c) { s.requestSnsFriends("orbis", c); }},
      {"requestAddFollow orbis 2", "26", true,
       [](VVSocialDataService& s, auto c) {
         s.requestAddFollow("orbis", {"a", "b"}, c);
       }},
      {"requestIsTokenValid 2", nullptr, false,
       [](VVSocialDataService& s, auto c) {
         s.requestIsTokenValid({"orbis", "renren"}, c);
       }},
  };
  // The content is current, as it is after it was made.
  VODDataManagerSet::shareInstance()->setDataManagerWithHash(data_->identifier());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Emptied for each row so that the first entry is this row's request. Checking the front also
    // fixes the order: the request is logged before its count.
    parts_.log->clear();
    // A completion left by the previous row would otherwise make a row that stores none look as if
    // it did.
    manager()->setCompletion(nullptr);
    int calls = 0;
    c.run(*service_, [&](const VVSocialResponseEntityPtr&) { ++calls; });
    ASSERT_FALSE(parts_.log->empty());
    EXPECT_EQ(parts_.log->front(), c.call);
    EXPECT_EQ(parts_.calls("count"), c.counter ? Names{std::string("count ") + c.counter} : Names{});
    EXPECT_EQ(static_cast<bool>(manager()->completion()), c.keepsCompletion);
  }
  // The like request asks for the opposite of the current state.
  manager()->barEntity()->setIsLike(true);
  // In the table the content was not liked and the entry ended in 1; with the state set to liked
  // it has to end in 0. The call also shows that a missing completion is accepted.
  service_->postAddLikeOrCancelWithCompletion(nullptr);
  EXPECT_EQ(parts_.calls("requestAddlikeOrDislike").back(), "requestAddlikeOrDislike 0");
}

// The dictionary share tells the user how it went.
class DictionaryShareTest : public DataServiceTest {
protected:
  // The window is made key because the toast is looked for in it, and the status tip is switched
  // on because the test is about what it shows.
  DictionaryShareTest() {
    window_->makeKeyAndVisible();
    VVSocialConfig::shareInstance().setHiddenStatusTip(false);
  }
  // Runs before the base class's destructor and while clock_ is alive. The toast is taken off
  // explicitly, since the clock is never moved on here to let it time out.
  ~DictionaryShareTest() override {
    if (const auto box = window_->viewWithTag(VVSocialToast::kViewTag)) box->removeFromSuperview();
    window_->setHidden(true);
  }
  // The toast's text, or "-".
  std::string toast() const {
    // Answers "-" both when there is no box and when the box has no label, so a row expecting "-"
    // asks for no visible text. The label is taken to be the box's last subview.
    const auto box = window_->viewWithTag(VVSocialToast::kViewTag);
    if (!box || box->subviews().empty()) return "-";
    const auto label = std::dynamic_pointer_cast<ui::Label>(box->subviews().back());
    return label ? label->text() : "-";
  }

  // Nothing in these tests advances this clock, so a toast cannot run out between being shown and
  // being read.
  ns::Clock::ManualScope clock_;
  std::shared_ptr<ui::Window> window_ = std::make_shared<ui::Window>(ui::Rect(0, 0, 320, 480));
};

TEST_F(DictionaryShareTest, TheResultShowsItsToast) {
  struct Case {
    const char* name;
    std::int32_t code;
    std::int32_t st;  // of a 510 answer
    const char* toast;
  };
  // For a 510 the platform's st picks the text: 5016 gives the one for repeated text, while 1
  // matches no special case and gives the plain failure. For the other codes the code alone
  // decides, and a cancelled share stays silent.
  const Case cases[] = {
      {"cancelled", 5052, 0, "-"},
      {"network", 5050, 0, "网络异常，分享失败"},
      {"barred", 510, 505, "对不起，因为违反了用户协议您已被禁言"},
      {"empty", 510, 5007, "消息为空，分享失败"},
      {"repeated", 510, 5016, "由于文字重复，分享失败"},
      {"expired", 510, 5027, "由于授权过期，分享失败"},
      {"not authorised", 510, 99999, "用户没有授权，分享失败"},
      {"other", 510, 1, "分享失败"},
      {"sent", 200, 0, "发送成功"},
  };
  int updates = 0;
  const auto observer = ns::NotificationCenter::defaultCenter().addObserver(
      "UpdateSocialBar", nullptr, [&](const ns::Notification&) { ++updates; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes off the previous row's toast, which would otherwise be read as this row's.
    if (const auto box = window_->viewWithTag(VVSocialToast::kViewTag)) box->removeFromSuperview();
    // Repeated in each row because the expired row removes the account, and without one the rows
    // after it would send nothing to reply to.
    signIn("orbis");
    std::vector<std::int32_t> codes;
    VVSocialShareParameters share;
    share.snsType = "orbis";
    share.content = "text";
    share.completion = recorder(codes);
    service_->postSnsWithDictionary(share);
    reply(manager()->requests,
          response(c.code, ns::Value::dictionary({{"orbis", ns::Value::dictionary({{"st", c.st}})}})));
    if (c.code == 200) {
      // The counts are asked again first; the toast follows their answer.
      EXPECT_EQ(toast(), "-");
      reply(std::static_pointer_cast<share_test::FakeDataManager>(VODDataManager::currentDataManager())->barRequests,
            response(200));
      // The counter runs over all rows, and the successful one comes last, so 1 also proves that
      // no failed share posted the notification.
      EXPECT_EQ(updates, 1);
    }
    EXPECT_EQ(toast(), c.toast);
    EXPECT_EQ(codes, std::vector<std::int32_t>{c.code});
    // An expired authorisation forgets the account.
    EXPECT_EQ(parts_.users->accounts.count("orbis"), c.st == 5027 ? 0u : 1u);
  }
  // The observer's block refers to a local counter, so it has to be removed before the test
  // returns.
  ns::NotificationCenter::defaultCenter().removeObserver(observer);

  // Without an authorisation and without a controller nothing is sent; the caller hears so.
  parts_.users->accounts.clear();
  parts_.log->clear();
  std::vector<std::int32_t> codes;
  VVSocialShareParameters share;
  share.snsType = "orbis";
  share.completion = recorder(codes);
  // Unlike postSNSWithTypes, which sends the share in this same situation, the dictionary share
  // refuses and completes with 510.
  service_->postSnsWithDictionary(share);
  drainMain();
  EXPECT_TRUE(parts_.calls("postSNSWithTypes").empty());
  EXPECT_EQ(codes, std::vector<std::int32_t>{510});
}

}  // namespace
