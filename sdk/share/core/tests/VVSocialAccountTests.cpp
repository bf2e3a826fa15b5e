/*
 * Checks how social accounts, user ids, friend lists and usage counters are kept, reloaded and
 * sent. The fixture swaps the process-wide parts for new ones and points the HTTP client at a
 * local peer. Tests store through the managers and then call restart(), which drops the objects
 * but keeps the files, so that what is read afterwards comes from disk. Requests finish on the
 * main run loop, so a test has to run that loop, through await() or runUntil, before it looks at
 * what the peer received. Requests are picked out of the peer's record by action number.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ShareCoreTestSupport.h"
#include "ns/JSON.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/PropertyList.h"
#include "ns/RunLoop.h"
#include "ns/UserDefaults.h"
#include "share/core/VODCacheManager.h"
#include "share/core/VODDataManagerSet.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialAccountManager.h"
#include "share/core/VVSocialCache.h"
#include "share/core/VVSocialCryptor.h"
#include "share/core/VVSocialHttpClient.h"
#include "share/core/VVSocialOpAnalytics.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "testkit/ShareServicePeer.h"
#include "testkit/TempDevice.h"

namespace {

using testkit::ShareServicePeer;

// The same keys with the same values, in any order.
::testing::AssertionResult sameEntries(const ns::Dictionary& actual, const ns::Dictionary& expected) {
  // Equal sizes plus each expected key found with its value is enough for equality. Without the
  // size check, an extra key in the actual table would go unnoticed, and an empty expected table
  // would match anything.
  bool same = actual.size() == expected.size();
  for (const auto& [key, value] : expected) {
    const ns::Value* found = actual.find(key);
    same = same && found && *found == value;
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ns::Value(actual).description() << " is not "
                                       << ns::Value(expected).description();
}

// Seconds since 1970, as the expiry dates in the validity test are. It sits at file level so that
// the plain function below, which captures nothing, can read it.
double g_now = 0;
double manualNow() { return g_now; }

// Gives each text field its own value, so that two swapped fields show up in a comparison. The
// refresh date has half a second in it to show that fractions survive archiving. dePermissions is
// set to an empty list instead of being left unset, because the two must stay distinguishable
// after decoding. The usid "u-1" reappears in the friend-list cache keys and in the comment-share
// table.
VVSocialAccountEntityPtr fullAccount(const std::string& platform) {
  auto account = std::make_shared<VVSocialAccountEntity>(platform);
  account->setUserName("名字");
  account->setUsid("u-1");
  account->setIconURL("http://example.com/i.png");
  account->setAccessToken("token");
  account->setAccessSecret("secret");
  account->setProfileURL("http://example.com/p");
  account->setOpenId("open");
  account->setExpirationDate(ns::Date::fromTimeIntervalSince1970(2000000000));
  account->setRefreshDate(ns::Date::fromTimeIntervalSince1970(1500000000.5));
  account->setRefreshToken("refresh");
  account->setUnionId("union");
  account->setAppId("app");
  account->setPermissions(std::vector<std::string>{"read", "write"});
  account->setDePermissions(std::vector<std::string>{});
  return account;
}

// Each test: a fresh device (user defaults), fresh built-in parts over fresh files, and the
// share service's stand-in.
class AccountTest : public ::testing::Test {
protected:
  // The members below are already built when this body runs, so the peer's base URL is available.
  // reset() goes first so that parts left by an earlier test are gone before the new client and
  // keys are put in. The data manager and the cryptor get the same application key.
  AccountTest() {
    reset();
    // The registry first, so that making it counts nothing in a test.
    VVSocialSnsPlatformManager::sharedInstance();
    VVSocialHttpClient::setSharedInstance(std::make_shared<VVSocialHttpClient>(service_.baseURL()));
    VODDataManagerSet::shareInstance()->setAppkey(kAppKey);
    VVSocialCryptor::updateAESKey(kAppKey);
  }
  // Runs even when an ASSERT has left the test early, which is why the clock is put back here and
  // not in the test that replaced it. The device still exists during this body, so reset() clears
  // the cache on the test's own files.
  ~AccountTest() override {
    VVSocialHttpClient::setSharedInstance(nullptr);
    ns::Date::setNowSource(nullptr);
    reset();
  }
  // Setting a part to null makes its next use start with a new object. The cache is cleared before
  // it is dropped, since the clearing acts on whichever cache is current.
  static void reset() {
    VODDataManagerSet::setShareInstance(nullptr);
    VODUserManager::setShareInstance(nullptr);
    VVSocialOpAnalytics::setShareInstance(nullptr);
    VODCacheManager::setShareInstance(nullptr);
    VVSocialCache::currentCache()->clearCache();
    VVSocialCache::setCurrentCache(nullptr);
  }
  // A new process's view: the same files, new objects.
  static void restart() {
    // The managers go before the cache, and the cache is flushed before it is dropped, so nothing
    // that was stored is lost. The application key and the cryptor are not touched, so stored
    // values are read back under the same key.
    VODUserManager::setShareInstance(nullptr);
    VVSocialOpAnalytics::setShareInstance(nullptr);
    VODCacheManager::setShareInstance(nullptr);
    // File writes are queued, so they have to finish before the object that owns the queue is let
    // go.
    VVSocialCache::currentCache()->flushDiskOperations();
    // A store only schedules the index write for later. Opening a cache deletes the files its
    // index does not list, so without this save the entries just stored would vanish at the
    // restart.
    VVSocialCache::currentCache()->saveCacheDictionaryNow();
    VVSocialCache::setCurrentCache(nullptr);
    ns::UserDefaults::resetStandardUserDefaults();
  }
  // Starts the request and runs the main loop until the completion hands over a reply, for at most
  // 30 seconds. A null reply looks the same as no reply, so it also ends in the timeout, with a
  // failed expectation and a null result.
  VVSocialResponseEntityPtr await(const std::function<void(VVSocialResponseCompletion)>& request) {
    VVSocialResponseEntityPtr result;
    request([&](const VVSocialResponseEntityPtr& r) { result = r; });
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return result != nullptr; }, std::chrono::seconds(30)));
    return result;
  }
  // The requests of the action the service read.
  std::vector<ShareServicePeer::Received> receivedFor(int action) const {
    // Keeps the order of the peer's record, so index 0 is the earliest request with that action.
    std::vector<ShareServicePeer::Received> out;
    for (auto& r : service_.received())
      if (r.action == action) out.push_back(r);
    return out;
  }

  // The order of these two matters: the device is built before the peer and destroyed after it.
  testkit::TempDevice device_;
  ShareServicePeer service_;
};

TEST_F(AccountTest, AnAccountArchivesItsThirteenKeysAndDecodesWithoutTheRest) {
  VVSocialAccountEntity::registerArchivedClass();
  const auto archive = ns::KeyedArchiver::archivedData(ns::Value(fullAccount("orbis")));
  ASSERT_TRUE(archive);

  // The object's keys, in the order written.
  const auto plist = ns::PropertyList::read(*archive);
  ASSERT_TRUE(plist);
  std::vector<std::string> keys;
  // A keyed archive holds its objects in one flat table, with plain values and dictionaries side
  // by side. The account is the dictionary that has a platformName key. Its "$class" entry is the
  // archiver's own reference to the class record and not a field of the account, so it is left
  // out.
  for (const auto& object : *(*plist)["$objects"].getArray()) {
    const ns::Dictionary* fields = object.getDictionary();
    if (!fields || !fields->find("platformName")) continue;
    for (const auto& [key, value] : *fields)
      if (key != "$class") keys.push_back(key);
  }
  // The vector comparison also fixes the order of the keys. openId and unionId were set on the
  // source account but are not in this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"platformName", "userName", "usid", "iconURL", "accessToken",
                                            "accessSecret", "profileURL", "expirationDate", "refreshDate",
                                            "refreshToken", "appId", "permissions", "dePermissions"}));

  const auto decoded = ns::KeyedUnarchiver::unarchivedObject(*archive, {"VVSocialAccountEntity"});
  ASSERT_TRUE(decoded);
  const auto account = decoded->getObject<VVSocialAccountEntity>();
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->platformName(), "orbis");
  EXPECT_EQ(account->userName(), "名字");
  EXPECT_EQ(account->usid(), "u-1");
  EXPECT_EQ(account->iconURL(), "http://example.com/i.png");
  EXPECT_EQ(account->accessToken(), "token");
  EXPECT_EQ(account->accessSecret(), "secret");
  EXPECT_EQ(account->profileURL(), "http://example.com/p");
  EXPECT_EQ(account->expirationDate(), ns::Date::fromTimeIntervalSince1970(2000000000));
  EXPECT_EQ(account->refreshDate(), ns::Date::fromTimeIntervalSince1970(1500000000.5));
  EXPECT_EQ(account->refreshToken(), "refresh");
  EXPECT_EQ(account->appId(), "app");
  EXPECT_EQ(account->permissions(), (std::vector<std::string>{"read", "write"}));
  // An empty list was stored and an empty list comes back, not an unset one.
  EXPECT_EQ(account->dePermissions(), std::vector<std::string>{});
  // Both ids had values before archiving, so their absence here shows that they live only in
  // memory and are gone after a reload.
  EXPECT_FALSE(account->openId());
  EXPECT_FALSE(account->unionId());
  EXPECT_FALSE(account->isFirstOauth());

  // An account that never had the optional fields comes back without them.
  const auto bare = std::make_shared<VVSocialAccountEntity>("douban");
  // Only the platform name is set here. After decoding, the usid is an empty string, while the
  // expiry and the permissions stay unset, so a reader can tell "no expiry" from a date and "no
  // permissions" from an empty list.
  const auto again = ns::KeyedUnarchiver::unarchivedObject(*ns::KeyedArchiver::archivedData(ns::Value(bare)),
                                                           {"VVSocialAccountEntity"});
  const auto restored = again->getObject<VVSocialAccountEntity>();
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->usid(), "");
  EXPECT_FALSE(restored->expirationDate());
  EXPECT_FALSE(restored->permissions());
}

TEST_F(AccountTest, AccountsPersistAcrossRestartsInPrivateFiles) {
  // Both accounts carry the usid "u-1", so they can only be told apart by platform, which is the
  // key of the dictionary read back below.
  VVSocialAccountManager::setSnsAccount(fullAccount("orbis"));
  VVSocialAccountManager::setSnsAccount(fullAccount("douban"));
  VODUserManager::shareInstance()->setCommentShareAccountDic({{"orbis", "u-1"}});
  restart();

  const auto accounts = VVSocialAccountManager::socialAccountDictionary();
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts.at("orbis")->accessToken(), "token");
  EXPECT_FALSE(accounts.at("orbis")->isFirstOauth());
  // Sync is decided per platform by the comment-share table: orbis has an entry there and douban
  // has none, although both have stored accounts.
  EXPECT_TRUE(VODUserManager::shareInstance()->isSyncWithPlatform("orbis"));
  EXPECT_FALSE(VODUserManager::shareInstance()->isSyncWithPlatform("douban"));

  // The stored token is readable by this user only.
  const std::filesystem::path file = VVSocialCache::currentCache()->pathForKey("VVSocialAccountEntity");
  ASSERT_TRUE(std::filesystem::exists(file));
  const auto rights = std::filesystem::status(file).permissions();
  // The mask covers the six group and other bits, and any one of them fails the test. Mode 0600
  // leaves 0 after masking, while 0644 leaves 044.
  EXPECT_EQ(rights & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

TEST_F(AccountTest, TokenValidityCountsTheExpirySecondAsValid) {
  ns::Date::setNowSource(manualNow);
  g_now = 1000;
  struct Case {
    // One row of the table: usid is read only when stored is true, so it may be null otherwise. An
    // expiry of nullopt leaves the date unset. Both times are seconds since 1970.
    const char* name;
    bool stored;
    const char* usid;
    std::optional<double> expiry;
    double now;
    bool oauth, valid;
  };
  // The rows fit a comparison of whole seconds. Expiry 1000 at time 1000.9 compares 1000 with 1000
  // and is still valid. Expiry 999.5 at 1000.2 compares 999 with 1000 and has expired, although
  // only 0.7 seconds have passed, so this is not a grace period of one second.
  const Case cases[] = {
      {"no account", false, nullptr, std::nullopt, 1000, false, false},
      {"account without usid", true, "", 2000, 1000, false, false},
      {"no expiry", true, "u", std::nullopt, 1000, true, true},
      {"expires this second", true, "u", 1000, 1000.9, true, true},
      {"expired a second ago", true, "u", 999, 1000, true, false},
      {"expires next second", true, "u", 1001, 1000.5, true, true},
      {"expired within the last second", true, "u", 999.5, 1000.2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the account of the row before, which would otherwise make "no account" depend on the
    // order of the rows.
    VODUserManager::shareInstance()->setSnsAccountDictionary({});
    if (c.stored) {
      auto account = std::make_shared<VVSocialAccountEntity>("orbis");
      account->setUsid(std::string(c.usid));
      if (c.expiry) account->setExpirationDate(ns::Date::fromTimeIntervalSince1970(*c.expiry));
      VVSocialAccountManager::setSnsAccount(account);
    }
    g_now = c.now;
    // Authorisation needs a stored account with a non-empty usid and ignores the expiry, so an
    // expired account is still authorised. The second check adds the expiry, and an account
    // without one does not expire.
    EXPECT_EQ(VVSocialAccountManager::isOauthWithPlatform("orbis"), c.oauth);
    EXPECT_EQ(VVSocialAccountManager::isOauthAndTokenNotExpired("orbis"), c.valid);
  }
}

TEST_F(AccountTest, LoginStateAndTheUserIdFallbacks) {
  // isLogin() holds for an anonymous login as well as for a stored login account. The anonymous
  // flag is switched off before the account is stored, so the second half does not rest on the
  // first.
  EXPECT_FALSE(VVSocialAccountManager::isLogin());
  VVSocialAccountManager::setIsLoginWithAnonymous(true);
  EXPECT_TRUE(VVSocialAccountManager::isLoginWithAnonymous());
  EXPECT_TRUE(VVSocialAccountManager::isLogin());
  VVSocialAccountManager::setIsLoginWithAnonymous(false);
  // The login account is kept like a platform's account, under the name "loginAccount".
  VVSocialAccountManager::setSnsAccount(fullAccount("loginAccount"));
  EXPECT_TRUE(VVSocialAccountManager::isLoginWithSnsAccount());

  // The word "null" in any letter case makes an id unusable, even with other text before it, and
  // so does an empty or absent id. "nul1" ends in the digit one and therefore passes.
  for (const char* text : {"null", "NuLl", "abcNULL", ""}) EXPECT_FALSE(VODUserManager::isUidAvailable(text)) << text;
  EXPECT_FALSE(VODUserManager::isUidAvailable(std::nullopt));
  EXPECT_TRUE(VODUserManager::isUidAvailable("nul1"));

  const auto users = VODUserManager::shareInstance();
  EXPECT_FALSE(users->uid());
  // The settings file's id for this application key is the last resort.
  VODCacheManager::shareInstance()->setValueInDocument("doc-uid", std::string("uid-") + kAppKey);
  // The same object gave no id a moment ago, so the earlier miss was not remembered and the
  // fallbacks are searched again.
  EXPECT_EQ(users->uid(), "doc-uid");
  // The setter writes the text through to the user defaults as it is; the test for usable ids is
  // not applied at this point.
  users->setUid("NULL-ish");
  EXPECT_EQ(ns::UserDefaults::standardUserDefaults()->stringForKey("VVSocial_uid"), "NULL-ish");
  // Written past the manager on purpose. uid() on the same object returns this value, although
  // another one was set through the manager and "doc-uid" is still in the settings file, so the
  // stored default ranks above that file.
  ns::UserDefaults::standardUserDefaults()->setObject(ns::Value("stored"), "VVSocial_uid");
  EXPECT_EQ(users->uid(), "stored");

  users->setUserName("名");
  restart();
  EXPECT_EQ(VODUserManager::shareInstance()->userName(), "名");
  EXPECT_EQ(VODUserManager::shareInstance()->uid(), "stored");
  // Nothing in this test sets the location choice, so true is its starting value. The user
  // defaults hold it too, since a missing key would read as false there.
  EXPECT_TRUE(VODUserManager::shareInstance()->useLocation());
  EXPECT_TRUE(ns::UserDefaults::standardUserDefaults()->boolForKey("userUseLocationSetting"));
}

TEST_F(AccountTest, FriendListsAreKeptPerPlatformAndAccount) {
  const auto users = VODUserManager::shareInstance();
  // The account has to be stored before the friends, because its usid becomes part of the keys
  // under which the lists are cached.
  VVSocialAccountManager::setSnsAccount(fullAccount("orbis"));
  auto person = std::make_shared<VODFriendEntity>();
  person->setName("Ann");
  person->setUsid("f1");
  users->setFriendsDictionary({{"f1", person}}, "orbis");
  // Goes in as an array and is read back below as a dictionary.
  users->setAtFriendsArray(ns::Array{ns::Value(person)}, "orbis");
  // The key is built from the entity name, the platform and the account's usid, here "orbis" and
  // "u-1". The mentioned friends get the same key with "-at" added, so the two lists do not
  // overwrite each other.
  EXPECT_TRUE(VVSocialCache::currentCache()->hasCacheForKey("VODFriendEntity-orbis-u-1"));
  EXPECT_TRUE(VVSocialCache::currentCache()->hasCacheForKey("VODFriendEntity-orbis-u-1-at"));
  restart();
  const auto friends = VODUserManager::shareInstance()->friendsDictionaryWithSnsName("orbis");
  ASSERT_TRUE(friends);
  ASSERT_EQ(friends->count("f1"), 1u);
  EXPECT_EQ(friends->at("f1")->name(), "Ann");
  const auto mentioned = VODUserManager::shareInstance()->atFriendsDictionaryWithSnsName("orbis");
  ASSERT_TRUE(mentioned);
  EXPECT_EQ(mentioned->size(), 1u);
  // No douban account or list was stored, and the answer is an absent dictionary, not an empty
  // one.
  EXPECT_FALSE(VODUserManager::shareInstance()->friendsDictionaryWithSnsName("douban"));
}

TEST_F(AccountTest, TokenValidationJoinsThePlatformsWithCommas) {
  const auto users = VODUserManager::shareInstance();
  users->setUid("user-1");
  // The empty list is a case of its own: it still sends a request, with an empty platforms field.
  const std::vector<std::vector<std::string>> lists{{"orbis", "douban"}, {"orbis"}, {}};
  for (const auto& names : lists) {
    // Each reply is awaited before the next request starts, so the peer's record has the same
    // order as the lists and can be checked by index below.
    const auto reply = await([&](VVSocialResponseCompletion done) { users->requestIsTokenValid(names, done); });
    ASSERT_NE(reply, nullptr);
  }
  const auto requests = receivedFor(17);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].fields.find("platforms")->stringValue(), "orbis,douban");
  EXPECT_EQ(requests[1].fields.find("platforms")->stringValue(), "orbis");
  EXPECT_EQ(requests[2].fields.find("platforms")->stringValue(), "");
}

TEST_F(AccountTest, RequestsThatCannotBeMadeStillComplete) {
  const auto users = VODUserManager::shareInstance();
  // "sina" is no platform of this registry, "email" cannot do account actions.
  for (const char* name : {"sina", "email"}) {
    SCOPED_TRACE(name);
    // A request that cannot be made must still call its completion, here with code 510. If it
    // returned silently, await() would run into its timeout.
    EXPECT_EQ(await([&](auto done) { users->requestGetFriends(name, done); })->responseCode(), 510);
    EXPECT_EQ(await([&](auto done) { users->requestSnsInformation(name, done); })->responseCode(), 510);
    EXPECT_EQ(await([&](auto done) { users->requestAddFollow(name, {"a", "b"}, done); })->responseCode(), 510);
  }
  // Without a user id the bar request comes first; a failed one ends the request.
  service_.scriptStatus(3, 5050);
  // The scripted status 5050 serves one reply to action 3: this call ends with it, and the same
  // call further down succeeds without new scripting. No id has been set in this test, so the bar
  // request is needed at all.
  const auto failed = await([&](auto done) { users->requestSnsAccount(done); });
  EXPECT_EQ(failed->responseCode(), 5050);
  // Action 10 is the account request. None has arrived, so the failed first step really stopped
  // the chain.
  EXPECT_EQ(receivedFor(10).size(), 0u);
  // A good bar reply gives the id, and the accounts follow.
  const auto fetched = await([&](auto done) { users->requestSnsAccount(done); });
  EXPECT_EQ(fetched->responseCode(), 200);
  EXPECT_TRUE(users->uid());
  EXPECT_EQ(receivedFor(10).size(), 1u);
}

TEST_F(AccountTest, CancellingAnAuthorisationForgetsTheAccountBeforeTheServiceAnswers) {
  // Pal's platform comes with its handler; here it is registered alone.
  auto& registry = VVSocialSnsPlatformManager::sharedInstance();
  // The registry belongs to the process and the fixture does not reset it, so an earlier test may
  // already have registered this platform.
  if (!registry.registeredPlatform("pal"))
    ASSERT_TRUE(registry.registerSnsPlatform(VVSocialSnsPlatformManager::makeSnsPlatform("pal")));
  ASSERT_EQ(VVSocialSnsPlatformManagerInternal::getSnsPlatformType("pal"), 19);
  const auto users = VODUserManager::shareInstance();
  users->setUid("user-1");
  VVSocialAccountManager::setSnsAccount(fullAccount("pal"));
  VVSocialAccountManager::setSnsAccount(fullAccount("orbis"));
  std::vector<std::int32_t> codes;
  // The codes are collected in a list and not in a single variable, so that a completion called
  // twice would show.
  users->requestUnOauthToPlatform("pal",
                                  [&](const VVSocialResponseEntityPtr& r) { codes.push_back(r->responseCode()); });
  // Checked before the run loop has had a turn: the completion has already run with 200 and the
  // account is already gone, so neither waits for the service.
  EXPECT_EQ(codes, std::vector<std::int32_t>{200});
  EXPECT_EQ(users->snsAccountDictionary().count("pal"), 0u);
  EXPECT_EQ(users->snsAccountDictionary().count("orbis"), 1u);
  // The request itself goes out only now, while the loop runs. It is action 8, with the platform
  // name in its "via" field.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !receivedFor(8).empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(receivedFor(8).at(0).fields.find("via")->stringValue(), "pal");
  // Shows that the removal reached the disk as well and the account does not come back with new
  // objects.
  restart();
  EXPECT_EQ(VODUserManager::shareInstance()->snsAccountDictionary().count("pal"), 0u);
}

TEST_F(AccountTest, TheSixthCountedEventReportsTheTableAndStartsAgain) {
  // The table key is the event type, a dash and the platform's number, so three orbis posts of
  // type 3 make "3-11" with the text value "3", and douban gives "3-13". With a source type the
  // key becomes type, plus sign, source: "4+28-13".
  for (int i = 0; i < 3; ++i) VVSocialOpAnalytics::postSocialAnalytics("3", std::string("orbis"));
  VVSocialOpAnalytics::postSocialAnalytics("3", std::string("douban"));
  VVSocialOpAnalytics::postSocialAnalyticsFromSourceOpType("28", std::string("4"), std::string("douban"));
  // Five events: stored, nothing sent.
  const ns::Dictionary five{{"3-11", "3"}, {"3-13", "1"}, {"4+28-13", "1"}};
  EXPECT_EQ(ns::UserDefaults::standardUserDefaults()->integerForKey("VVSocialOpCount"), 5);
  EXPECT_TRUE(sameEntries(*ns::UserDefaults::standardUserDefaults()->dictionaryForKey("VVSocialOpDictioanry"), five));
  restart();
  // The count and the table are stored under separate defaults keys, so both are checked after the
  // restart.
  EXPECT_EQ(VVSocialOpAnalytics::shareInstance()->opCount(), 5);
  EXPECT_TRUE(sameEntries(VVSocialOpAnalytics::shareInstance()->opDictionary(), five));

  // The sixth event has no platform, so its key is the bare "45". It brings the count to the
  // limit: the stored count and table are emptied at once, before the reply to the report.
  VVSocialOpAnalytics::postSocialAnalytics("45");
  const auto defaults = ns::UserDefaults::standardUserDefaults();
  EXPECT_EQ(defaults->integerForKey("VVSocialOpCount"), 0);
  EXPECT_TRUE(sameEntries(*defaults->dictionaryForKey("VVSocialOpDictioanry"), {}));
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !receivedFor(18).empty(); }, std::chrono::seconds(30)));
  const auto sent = ns::JSON::read(receivedFor(18).at(0).fields.find("param")->stringValue());
  ASSERT_TRUE(sent && sent->isDictionary());
  // The report includes the event that set it off. The counts add up to 3 + 1 + 1 + 1 = 6.
  ns::Dictionary six = five;
  six.set("45", "1");
  EXPECT_TRUE(sameEntries(*sent->getDictionary(), six));
}

TEST_F(AccountTest, StoredCountersLoadWithoutACountEntry) {
  const auto defaults = ns::UserDefaults::standardUserDefaults();
  // "count" is an ordinary key of the stored table here and must be left out on loading. The
  // number of events has its own defaults key, which is not set in this test, so opCount starts at
  // 0 although the table already holds 2.
  defaults->setObject(ns::Value(ns::Dictionary{{"3-11", "2"}, {"count", "9"}}), "VVSocialOpDictioanry");
  // The defaults are synchronised before restart() resets them, so that the table written by hand
  // is there for the next reader.
  ASSERT_TRUE(defaults->synchronize());
  restart();
  const auto counters = VVSocialOpAnalytics::shareInstance();
  EXPECT_EQ(counters->opCount(), 0);
  EXPECT_TRUE(sameEntries(counters->opDictionary(), {{"3-11", "2"}}));
  // The loaded "2" goes on to "3", while opCount counts only the new event and becomes 1.
  VVSocialOpAnalytics::postSocialAnalytics("3", std::string("orbis"));
  EXPECT_TRUE(sameEntries(counters->opDictionary(), {{"3-11", "3"}}));
  EXPECT_EQ(counters->opCount(), 1);
}

}  // namespace
