#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ShareUiTestSupport.h"
#include "ns/Date.h"
#include "ns/url/URLConnection.h"
#include "share/core/VODCacheManager.h"
#include "share/core/VODFriendEntity.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialCache.h"
#include "share/core/VVSocialCryptor.h"
#include "share/core/VVSocialHttpClient.h"
#include "share/core/VVSocialJob.h"
#include "share/core/VVSocialJobFactory.h"
#include "share/ui/VODOauthCallback.h"
#include "testkit/ShareServicePeer.h"
#include "testkit/TempDevice.h"
#include "testkit/share/ShareCoreFakes.h"

namespace {

TEST(OauthCallback, PairsAreSplitAndDecoded) {
  struct Case {
    const char* text;
    ns::Dictionary expected;
  };
  const Case cases[] = {
      {"", {}},
      {"uid=42&access_key=abc&expires_in=3600", {{"uid", "42"}, {"access_key", "abc"}, {"expires_in", "3600"}}},
      // A last key without a value is not a pair.
      {"uid=42&access_key", {{"uid", "42"}}},
      {"uid=1&uid=2", {{"uid", "2"}}},
      // A value may hold "=" (Base64 padding) and escapes; a "+" stays a "+".
      {"access_key=ab%2Bc==&name=%E4%B8%AD+x", {{"access_key", "ab+c=="}, {"name", "中+x"}}},
      {"=orphan&&uid=7&", {{"uid", "7"}}},
      {"uid=%ZZ&access_key=ok&bad=%FF", {{"access_key", "ok"}}},
      {"a=&b=1", {{"a", ""}, {"b", "1"}}},
  };
  // Comparing whole dictionaries also shows that nothing extra comes back. "=orphan&&uid=7&" gives
  // just uid, so the empty key, the empty pair and the trailing separator vanish, while "a=&b=1"
  // keeps a with an empty text. A value that cannot be decoded drops its own pair and leaves the
  // others.
  for (const auto& c : cases) EXPECT_EQ(VODOauthCallback::parseUrl(c.text), c.expected) << c.text;
}

class EncipheredCallback : public ::testing::Test {
protected:
  // fieldsOfQuery takes no key, so the shared cryptor must hold it before a test asks for fields.
  EncipheredCallback() { VVSocialCryptor::updateAESKey(kAppKey); }
  ~EncipheredCallback() override { VVSocialCryptor::setSharedInstance(nullptr); }
};

TEST_F(EncipheredCallback, TheUdGetFieldIsDecipheredWhereverItStands) {
  // The token holds "+" and "/", so the deciphered text has to go through the same splitting
  // without the plus turning into a space.
  const std::string cipher = testkit::ShareServicePeer::encipher(kAppKey, "uid=1001&access_key=t+k/1&expires_in=7200");
  const ns::Dictionary expected{{"uid", "1001"}, {"access_key", "t+k/1"}, {"expires_in", "7200"}};
  EXPECT_EQ(VODOauthCallback::fieldsOfQuery("ud_get=" + cipher), expected);
  // Escaped in the address, and behind another field.
  std::string escaped;
  // Percent-escapes the three Base64 characters that are not letters or digits: "a+b=" becomes
  // "a%2Bb%3D". The std::string in the last branch makes the whole conditional a std::string, so
  // the literals convert to it.
  for (char c : cipher) escaped += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  EXPECT_EQ(VODOauthCallback::fieldsOfQuery("from=page&ud_get=" + escaped), expected);
  EXPECT_EQ(VODOauthCallback::fieldsOfQuery("uid=5&access_key=x"), (ns::Dictionary{{"uid", "5"}, {"access_key", "x"}}));
}

TEST_F(EncipheredCallback, ADamagedCipherReadsAsNoFields) {
  const std::string cipher = testkit::ShareServicePeer::encipher(kAppKey, "uid=1001");
  // Covers an empty field, text that is not Base64, a cipher cut short by four characters (one
  // Base64 group), a cipher under another key and a broken escape. The answer is nullopt and not
  // an empty dictionary, so a caller can tell an unreadable answer from one that was read.
  for (const std::string& query : std::vector<std::string>{
           "ud_get=", "ud_get=not-base64!", "ud_get=" + cipher.substr(0, cipher.size() - 4),
           "ud_get=" + testkit::ShareServicePeer::encipher("another key", "uid=1001"), "ud_get=%ZZ"}) {
    EXPECT_EQ(VODOauthCallback::fieldsOfQuery(query), std::nullopt) << query;
  }
  // Not the field itself: a plain query.
  EXPECT_EQ(VODOauthCallback::fieldsOfQuery("xud_get=abc&uid=3"), (ns::Dictionary{{"xud_get", "abc"}, {"uid", "3"}}));
}

}  // namespace

namespace {

using share_test::CallLog;
using share_test::FakeUserManager;

class OauthAccountStore : public ::testing::Test {
protected:
  OauthAccountStore() { VODUserManager::setShareInstance(users); }
  ~OauthAccountStore() override { VODUserManager::setShareInstance(nullptr); }

  VVSocialAccountEntityPtr account() const {
    // Looks the entry up with find, because operator[] would add an empty entry and change the
    // store under test. Null means that nothing is stored for the platform.
    const auto it = users->accounts.find("sina");
    return it == users->accounts.end() ? nullptr : it->second;
  }

  // Declared before users, whose initialiser passes it on; members are built in the order of
  // declaration.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeUserManager> users = std::make_shared<FakeUserManager>(log);
};

TEST_F(OauthAccountStore, ACallbackStoresTheAccountAndAPartialOneClearsNothing) {
  // Rounded down because the expiry is kept in whole seconds. If now is 100.7, a lifetime of 3600
  // may be stored as 3700, which passes against 100 + 3600 but would fail against 100.7 + 3600.
  const double before = std::floor(ns::Date::now().timeIntervalSince1970());
  VODOauthCallback::saveOauthInfoObjects({{"uid", "1001"}, {"access_key", "tok"}, {"expires_in", "3600"}}, "sina");
  ASSERT_TRUE(account());
  EXPECT_EQ(account()->usid(), "1001");
  EXPECT_EQ(account()->accessToken(), "tok");
  ASSERT_TRUE(account()->expirationDate());
  const double expiry = account()->expirationDate()->timeIntervalSince1970();
  EXPECT_EQ(expiry, std::floor(expiry));
  EXPECT_GE(expiry, before + 3600);
  // The extra 60 seconds allow for a slow run between this test's reading of the clock and the one
  // made while saving.
  EXPECT_LE(expiry, before + 3600 + 60);

  // Only a user id: the token and its expiry stay.
  VODOauthCallback::saveOauthInfoObjects({{"uid", "1002"}}, "sina");
  EXPECT_EQ(account()->usid(), "1002");
  EXPECT_EQ(account()->accessToken(), "tok");
  EXPECT_TRUE(account()->expirationDate());

  // A new token without a lifetime has none.
  VODOauthCallback::saveOauthInfoObjects({{"access_key", "tok2"}}, "sina");
  EXPECT_EQ(account()->accessToken(), "tok2");
  EXPECT_EQ(account()->usid(), "1002");
  // The expiry from the first callback was still stored up to this save, so its absence shows that
  // a new token replaces the old expiry even when no lifetime comes with it.
  EXPECT_FALSE(account()->expirationDate());

  // A lifetime past 32 bits stops at their last second.
  VODOauthCallback::saveOauthInfoObjects({{"access_key", "tok3"}, {"expires_in", "99999999999"}}, "sina");
  ASSERT_TRUE(account()->expirationDate());
  // 2147483647 is 2^31 - 1. Now plus 99999999999 seconds is far larger, so the sum is held at that
  // limit instead of wrapping round to an earlier time.
  EXPECT_EQ(account()->expirationDate()->timeIntervalSince1970(), 2147483647.0);
}

TEST_F(OauthAccountStore, FieldsWithoutTokenOrUserIdStoreNothing) {
  VODOauthCallback::saveOauthInfoObjects({}, "sina");
  VODOauthCallback::saveOauthInfoObjects({{"expires_in", "60"}, {"other", "x"}}, "sina");
  EXPECT_FALSE(account());
  // A lifetime alone makes no account, and the empty log shows that the fake user manager recorded
  // no call.
  EXPECT_TRUE(log->empty());
}

// The built-in user manager over a device of its own: friends kept in memory and in the
// variable cache per account.
class OauthFriends : public ::testing::Test {
protected:
  OauthFriends() { reset(); }
  // The destructor's body runs before device_ is destroyed, so the caches are cleared while the
  // temporary device still exists.
  ~OauthFriends() override { reset(); }
  static void reset() {
    // With null set, the next shareInstance() supplies the built-in manager, which the test below
    // depends on.
    VODUserManager::setShareInstance(nullptr);
    VODCacheManager::setShareInstance(nullptr);
    VVSocialCache::currentCache()->clearCache();
  }
  static std::vector<std::string> names(const std::optional<VODFriendDictionary>& friends) {
    std::vector<std::string> out;
    // Nullopt and an empty dictionary both give an empty list here, so a test that must tell them
    // apart compares with nullopt itself. A friend without a name shows as "-".
    if (friends) {
      for (const auto& [usid, person] : *friends) out.push_back(person->name().value_or("-"));
    }
    return out;
  }

  testkit::TempDevice device_;
};

TEST_F(OauthFriends, ANewAuthorisationLeavesThePreviousAccountsFriendsBehind) {
  const auto users = VODUserManager::shareInstance();
  VODOauthCallback::saveOauthInfoObjects({{"uid", "first"}, {"access_key", "t1"}}, "sina");
  auto ann = std::make_shared<VODFriendEntity>();
  ann->setName("Ann");
  ann->setUsid("f1");
  users->setFriendsDictionary({{"f1", ann}}, "sina");
  users->setAtFriendsArray(ns::Array{ns::Value(std::shared_ptr<ns::Object>(ann))}, "sina");
  // Shows that the friends can be read before the user changes, so the nullopt further down must
  // come from the change.
  ASSERT_EQ(names(users->friendsDictionaryWithSnsName("sina")), std::vector<std::string>{"Ann"});

  // Another user authorises: the first user's friends are not offered to them.
  VODOauthCallback::saveOauthInfoObjects({{"uid", "second"}, {"access_key", "t2"}}, "sina");
  EXPECT_EQ(users->friendsDictionaryWithSnsName("sina"), std::nullopt);
  EXPECT_EQ(users->atFriendsDictionaryWithSnsName("sina"), std::nullopt);

  // The first user again: their friends are still kept for them.
  VODOauthCallback::saveOauthInfoObjects({{"uid", "first"}, {"access_key", "t3"}}, "sina");
  EXPECT_EQ(names(users->friendsDictionaryWithSnsName("sina")), std::vector<std::string>{"Ann"});
  const auto mentioned = users->atFriendsDictionaryWithSnsName("sina");
  ASSERT_TRUE(mentioned);
  EXPECT_EQ(mentioned->size(), 1u);
}

}  // namespace

namespace {

ns::SynchronousLoad load(const ns::URLRequest& request) {
  // The lambda writes result through a reference; joining before the return keeps that reference
  // valid and the result complete.
  ns::SynchronousLoad result;
  // The loader's thread does the work; only this helper waits for it.
  std::thread([&] { result = ns::URLConnection::sendSynchronousRequest(request); }).join();
  return result;
}

// The share service's authorisation page: its address is the action-9 job's, and its form
// leads to the platform's callback path with an answer the reader deciphers and stores.
TEST(OauthPage, TheServicesPageLeadsToACallbackTheReaderDecipheres) {
  testkit::TempDevice device;
  testkit::ShareServicePeer service;
  share_test::ScopedShareParts parts;
  VVSocialHttpClient::setSharedInstance(std::make_shared<VVSocialHttpClient>(service.baseURL()));
  parts.dataManagers->setAppkey(kAppKey);
  VVSocialCryptor::updateAESKey(kAppKey);

  const auto job =
      VVSocialJobFactory::sharedInstance().createSocialJob(VVSocialActionOauth, {{"displayName", "orbis"}});
  ASSERT_TRUE(job);
  const auto address = job->encryPathString(VVSocialHttpClient::sharedInstance()->baseURL() + job->pathString());
  ASSERT_TRUE(address);
  const auto page = load(ns::URLRequest(ns::URL::URLWithString(*address)));
  ASSERT_EQ(page.statusCode, 200) << page.body.toString();
  ASSERT_EQ(service.received().size(), 1u);
  EXPECT_EQ(service.received()[0].action, VVSocialActionOauth);

  std::string form;
  const std::string html = page.body.toString();
  // Finds each name directly followed by its value, so name="via" value="orbis" adds "via=orbis"
  // to the form. The "re" delimiter is needed because the pattern itself contains )" , which would
  // end a plain raw string.
  const std::regex hidden(R"re(name="(\w+)" value="([^"]*)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), hidden); it != std::sregex_iterator(); ++it) {
    form += (form.empty() ? "" : "&") + (*it)[1].str() + "=" + (*it)[2].str();
  }
  EXPECT_NE(form.find("via=orbis"), std::string::npos) << html;
  ns::URLRequest post(ns::URL::URLWithString(service.peer().url(testkit::ShareServicePeer::kAuthorizePath)));
  post.setHTTPMethod("POST");
  post.setValue("application/x-www-form-urlencoded", "Content-Type");
  post.setHTTPBody(ns::Data::fromString(form));
  const auto answer = load(post);
  ASSERT_EQ(answer.statusCode, 200) << answer.body.toString();
  ASSERT_TRUE(answer.response);
  // The loader has followed the redirect by now, so the response's address is the callback's and
  // no longer the one the form was posted to.
  const ns::URL callback = answer.response->url();
  EXPECT_EQ(callback.path(), "/tenc2/main");

  const auto fields = VODOauthCallback::fieldsOfQuery(callback.query().value_or(""));
  ASSERT_TRUE(fields);
  EXPECT_TRUE((*fields)["uid"].getString());
  // Fields read from a query are texts even when they look like numbers, so the lifetime is
  // compared as a string.
  EXPECT_EQ((*fields)["expires_in"], ns::Value(std::to_string(testkit::ShareServicePeer::kAccessKeyLifetime)));
  VODOauthCallback::saveOauthInfoObjects(*fields, "orbis");
  ASSERT_TRUE(parts.users->accounts["orbis"]);
  ASSERT_TRUE((*fields)["access_key"].getString());
  // The service makes up the token, so the stored one is compared with the deciphered field and
  // not with a fixed text.
  EXPECT_EQ(parts.users->accounts["orbis"]->accessToken(), *(*fields)["access_key"].getString());
  VVSocialHttpClient::setSharedInstance(nullptr);
}

}  // namespace
