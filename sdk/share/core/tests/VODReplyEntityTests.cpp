/*
 * Checks how service replies become entities and which of their fields last. Plain tests cover a
 * comment's age text and a trip of three entity types through the keyed archiver. The fixture
 * tests pass payloads to the shared entity factory, which is first set to an action and then
 * stores the result in the current data manager or the user manager. Those are process-wide
 * instances, so the fixture drops them before and after each test.
 */
#include <gtest/gtest.h>

#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "share/core/VODBarEntity.h"
#include "share/core/VODCacheManager.h"
#include "share/core/VODCommentEntity.h"
#include "share/core/VODDataManagerSet.h"
#include "share/core/VODEntityFactory.h"
#include "share/core/VODFriendEntity.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialCache.h"
#include "testkit/TempDevice.h"

namespace {

TEST(CommentEntityTest, AgeTexts) {
  // A fixed present makes the limits exact, and dateString takes it as an argument in seconds,
  // while the comment's own time is in milliseconds.
  constexpr std::int64_t now = 2'000'000'000;
  // Each unit runs one step past its round limit. Minutes last to 3659 s, which gives 60, and 3660
  // s turns to 1 hour; hours last to 89999 s, which gives 24, and 90000 s turns to 1 day. Division
  // rounds down, so 5,000,000,000 s / 86400 gives 57870 days. A negative age is a time in the
  // future and reads as 0 seconds.
  const struct {
    std::int64_t age;
    const char* text;
  } cases[] = {
      {0, "0 秒前"},
      {59, "59 秒前"},
      {60, "1 分钟前"},
      {3659, "60 分钟前"},
      {3660, "1 小时前"},
      {89999, "24 小时前"},
      {90000, "1 天前"},
      {-30, "0 秒前"},
      {-90, "0 秒前"},
      {-100000, "0 秒前"},
      // Beyond 32-bit seconds.
      {5'000'000'000, "57870 天前"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VODCommentEntity::dateString((now - c.age) * 1000, now), c.text) << c.age;
  }
  // This form reads the real clock, so the check looks for the seconds unit alone: the number
  // depends on how long the test takes to get here.
  VODCommentEntity fresh;
  fresh.setDateInterval(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_NE(fresh.getDateString().find("秒前"), std::string::npos);
}

TEST(ReplyEntityArchiveTest, ArchivedFieldsSurviveAndTheRestDoesNot) {
  // The unarchiver below is given class names as strings, so the classes have to be registered
  // before it can rebuild the objects.
  VODEntityFactory::registerArchivedClasses();
  auto bar = std::make_shared<VODBarEntity>();
  bar->setLikeCount(3);
  // A negative count shows that the sign survives; the archive does not clamp it to 0.
  bar->setCommentCount(-4);
  bar->setShareCount(5);
  bar->setIsLike(true);
  bar->setEntityKey("ek");
  bar->setViewCount(12);
  bar->setShareText("text");
  auto comment = std::make_shared<VODCommentEntity>();
  comment->setContent("hello");
  comment->setNickName("nick");
  comment->setLocation(VVSocialLocation{30.5, 120.25});
  // Milliseconds of this size do not fit in 32 bits, so a narrower archived field would lose the
  // value.
  comment->setDateInterval(1'700'000'000'123);
  auto person = std::make_shared<VODFriendEntity>();
  person->setName("name");
  person->setUsid("u1");

  const auto archive = ns::KeyedArchiver::archivedData(ns::Value::array({bar, comment, person}));
  ASSERT_TRUE(archive);
  // The list names the classes expected in the archive, one for each kind of object in the array.
  const auto value =
      ns::KeyedUnarchiver::unarchivedObject(*archive, {"VODBarEntity", "VODCommentEntity", "VODFriendEntity"});
  ASSERT_TRUE(value && value->isArray());
  const auto& items = *value->getArray();
  ASSERT_EQ(items.size(), 3u);
  const auto bar2 = items[0].getObject<VODBarEntity>();
  ASSERT_TRUE(bar2);
  EXPECT_EQ(bar2->likeCount(), 3);
  EXPECT_EQ(bar2->commentCount(), -4);
  EXPECT_EQ(bar2->shareCount(), 5);
  EXPECT_TRUE(bar2->isLike());
  EXPECT_EQ(bar2->entityKey(), "ek");
  // Fields that were not set stay absent and do not turn into empty strings. The view count and
  // share text were set but are not archived, so they return to 0 and absent.
  EXPECT_FALSE(bar2->sessionId());
  EXPECT_EQ(bar2->viewCount(), 0);
  EXPECT_FALSE(bar2->shareText());
  const auto comment2 = items[1].getObject<VODCommentEntity>();
  ASSERT_TRUE(comment2);
  EXPECT_EQ(comment2->content(), "hello");
  EXPECT_EQ(comment2->nickName(), "nick");
  EXPECT_FALSE(comment2->uid());
  ASSERT_TRUE(comment2->location());
  EXPECT_EQ(comment2->location()->longitude, 120.25);
  EXPECT_EQ(comment2->dateInterval(), 1'700'000'000'123);
  const auto person2 = items[2].getObject<VODFriendEntity>();
  ASSERT_TRUE(person2);
  EXPECT_EQ(person2->name(), "name");
  EXPECT_EQ(person2->usid(), "u1");
  EXPECT_FALSE(person2->pinyin());
}

// Replies saved by the factory into the built-in managers.
class EntityFactoryTest : public ::testing::Test {
protected:
  testkit::TempDevice device_;  // made first, gone last: the SDK's files stay inside it
  EntityFactoryTest() { reset(); }
  ~EntityFactoryTest() override { reset(); }
  // Clears the cache while it is still the current one and drops it afterwards, so the next test
  // starts without stored bar entities.
  static void reset() {
    VODDataManagerSet::setShareInstance(nullptr);
    VODUserManager::setShareInstance(nullptr);
    VODCacheManager::setShareInstance(nullptr);
    VVSocialCache::currentCache()->clearCache();
    VVSocialCache::setCurrentCache(nullptr);
  }
  // The factory is shared and keeps the action it was last set to, so setConfig has to come before
  // every saveObjects. Here action 3 is a bar reply, 10 an account reply and 12 a friend reply.
  static void save(std::int32_t action, const ns::Value& payload, const ns::Dictionary& parameters = {}) {
    auto& factory = VODEntityFactory::sharedInstance();
    factory.setConfig(action);
    factory.saveObjects(payload, parameters);
  }
  static VVSocialAccountEntityPtr account(const std::string& platform, const std::string& usid) {
    auto entity = std::make_shared<VVSocialAccountEntity>(platform);
    entity->setUsid(usid);
    return entity;
  }
};

TEST_F(EntityFactoryTest, BarRepliesReadValuesByTypeAndKeepTheShareContent) {
  const auto manager = VODDataManager::currentDataManager();
  manager->barEntity()->setShareText("share me");
  // Values are converted by what they hold: "12" reads as 12, 3.0 as 3 and the number 77 as the
  // text "77". An array where a count belongs gives 0, 1e12 is capped at the 32-bit maximum
  // 2147483647, and a null flag reads as false.
  save(3, ns::Value::dictionary({{"cm", "12"},
                                 {"lk", 3.0},
                                 {"pv", ns::Value::array({})},
                                 {"sn", 1e12},
                                 {"sid", "S"},
                                 {"uid", "U"},
                                 {"fr", nullptr},
                                 {"ek", 77}}));
  const auto bar = manager->barEntity();
  EXPECT_EQ(bar->commentCount(), 12);
  EXPECT_EQ(bar->likeCount(), 3);
  EXPECT_EQ(bar->viewCount(), 0);
  EXPECT_EQ(bar->shareCount(), 2147483647);
  EXPECT_FALSE(bar->isLike());
  EXPECT_EQ(bar->entityKey(), "77");
  EXPECT_EQ(bar->sessionId(), "S");
  EXPECT_EQ(bar->shareText(), "share me");
  // The user id in a bar reply goes to the user manager, not to the bar entity.
  EXPECT_EQ(VODUserManager::shareInstance()->uid(), "U");

  save(3, ns::Value::dictionary({{"fr", true}, {"ek", "E2"}}));
  EXPECT_TRUE(manager->barEntity()->isLike());
  // A payload that is not a dictionary changes nothing.
  save(3, ns::Value("oops"));
  EXPECT_EQ(manager->barEntity()->entityKey(), "E2");
}

TEST_F(EntityFactoryTest, AccountRepliesUpdateListedAccountsAndDropTheRest) {
  const auto users = VODUserManager::shareInstance();
  // Three listed accounts for three outcomes: sina is in the reply and gets updated, renren is not
  // and is dropped, and facebook is not either but stays.
  users->setSnsAccountDictionary(
      {{"sina", account("sina", "old")}, {"renren", account("renren", "r")}, {"facebook", account("facebook", "f")}});
  // A null payload leaves the list as it was; it does not count as a reply with no accounts.
  save(10, ns::Value());
  EXPECT_EQ(users->snsAccountDictionary().size(), 3u);

  const ns::Value entry = ns::Value::dictionary(
      {{"username", "Ann"}, {"icon", "http://i/a.png"}, {"usid", "S1"}, {"profile_url", "http://p/a"}});
  // douban is in the reply but was not listed, so it is not added. The "default" text becomes the
  // user name of a defaultAccount entry, and "loginaccount" becomes loginAccount, with its
  // platform name taken from the inner key, "orbis".
  save(10, ns::Value::dictionary({{"accounts", ns::Value::dictionary({{"sina", entry}, {"douban", entry}})},
                                  {"default", "Default Name"},
                                  {"loginaccount", ns::Value::dictionary({{"orbis", entry}})},
                                  {"username", "Ann"}}));
  const auto accounts = users->snsAccountDictionary();
  std::vector<std::string> names;
  for (const auto& [name, _] : accounts) names.push_back(name);
  // Compares names in the order the dictionary yields them, which is sorted by key, so a missing
  // or extra account fails here too.
  EXPECT_EQ(names, (std::vector<std::string>{"defaultAccount", "facebook", "loginAccount", "sina"}));
  EXPECT_EQ(accounts.at("sina")->userName(), "Ann");
  EXPECT_EQ(accounts.at("sina")->usid(), "S1");
  EXPECT_EQ(accounts.at("sina")->profileURL(), "http://p/a");
  EXPECT_EQ(accounts.at("defaultAccount")->userName(), "Default Name");
  EXPECT_EQ(accounts.at("loginAccount")->platformName(), "orbis");
  EXPECT_EQ(accounts.at("loginAccount")->iconURL(), "http://i/a.png");
  // Maps platform to usid, and after this reply holds sina alone: facebook, though still listed,
  // is not in it.
  EXPECT_EQ(users->commentShareAccountDic(), (ns::Dictionary{{"sina", "S1"}}));
}

TEST_F(EntityFactoryTest, FriendRepliesGoToTheRequestedPlatform) {
  // Records what the factory hands over in setFriendsDictionary. The other overrides do nothing or
  // return empty values, and the request methods do not call their completions.
  class Users : public VODUserManager {
  public:
    std::optional<std::string> uid() override { return std::nullopt; }
    VVSocialAccountDictionary snsAccountDictionary() override { return {}; }
    void setSnsAccountDictionary(const VVSocialAccountDictionary&) override {}
    void setFriendsDictionary(const VODFriendDictionary& dictionary, const std::string& name) override {
      friends = dictionary;
      platform = name;
    }
    void requestAddSnsAccount(const VVSocialAccountEntityPtr&, VVSocialResponseCompletion) override {}
    void requestIsTokenValid(const std::vector<std::string>&, VVSocialResponseCompletion) override {}
    void requestSnsInformation(const std::string&, VVSocialResponseCompletion) override {}
    void requestBindingSNSWithTye(const std::string&, VVSocialResponseCompletion) override {}
    void requestUnBindingSNS(VVSocialResponseCompletion) override {}
    void requestUnOauthToPlatform(const std::string&, VVSocialResponseCompletion) override {}
    void requestGetFriends(const std::string&, VVSocialResponseCompletion) override {}
    void requestAddFollow(const std::string&, const std::vector<std::string>&, VVSocialResponseCompletion) override {}
    VODFriendDictionary friends;
    std::string platform;
  };
  auto users = std::make_shared<Users>();
  // Must be installed before save, because the factory hands the friends to the shared user
  // manager.
  VODUserManager::setShareInstance(users);
  // The platform comes from the request's displayName parameter, since the payload does not name
  // one. Each friend's usid is its key in the payload: "u1" has no usid field of its own. "u2"
  // holds a string instead of a dictionary and is skipped, which leaves one friend.
  save(12,
       ns::Value::dictionary(
           {{"u1", ns::Value::dictionary(
                       {{"name", "One"}, {"link_name", "one"}, {"profile_image_url", "http://i/1"}, {"pinyin", "yi"}})},
            {"u2", "not an entry"}}),
       {{"displayName", "sina"}});
  EXPECT_EQ(users->platform, "sina");
  ASSERT_EQ(users->friends.size(), 1u);
  const auto& one = users->friends.at("u1");
  EXPECT_EQ(one->usid(), "u1");
  EXPECT_EQ(one->name(), "One");
  EXPECT_EQ(one->linkName(), "one");
  EXPECT_EQ(one->imageURL(), "http://i/1");
  EXPECT_EQ(one->pinyin(), "yi");
}

}  // namespace
