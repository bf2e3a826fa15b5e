/*
 * Runs the data managers, their settings and their request queue on a temporary device, with a
 * local peer in place of the service. The managers, settings and disk cache are process-wide
 * instances, so the fixture drops them around each test, and a test can drop them midway to see
 * what the files alone bring back. The hash chosen in the set decides which manager is current,
 * and that manager's identifier keys its cached bar entity. Network tests install a client for the
 * peer and set both keys before the first request, then pump the main run loop until the
 * completions have run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ShareCoreTestSupport.h"
#include "ns/FileManager.h"
#include "ns/JSON.h"
#include "ns/PathUtils.h"
#include "ns/PropertyList.h"
#include "ns/RunLoop.h"
#include "share/core/VODCacheManager.h"
#include "share/core/VODDataManagerSet.h"
#include "share/core/VODEntityFactory.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialCache.h"
#include "share/core/VVSocialCryptor.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialDataService.h"
#include "share/core/VVSocialHttpClient.h"
#include "share/core/VVSocialJobFactory.h"
#include "testkit/Parking.h"
#include "testkit/ShareServicePeer.h"
#include "testkit/TempDevice.h"

namespace {

using testkit::ShareServicePeer;

// Looks the directory up on each call instead of keeping it, since every test runs on a device of
// its own.
std::string library(const std::string& name) {
  return ns::path::appendingPathComponent(ns::searchPathForDirectory(ns::SearchPathDirectory::Library), name);
}
std::string documents(const std::string& name) {
  return ns::path::appendingPathComponent(ns::searchPathForDirectory(ns::SearchPathDirectory::Documents), name);
}

// Returns void because ASSERT_TRUE needs that. A failed write ends this helper but not the calling
// test, which goes on without the file.
void writePlist(const std::string& path, const ns::Dictionary& entries) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const auto bytes = ns::PropertyList::write(ns::Value(entries), ns::PropertyList::XMLFormat_v1_0);
  ASSERT_TRUE(bytes && ns::writeFileAtomically(path, *bytes));
}

// A missing, unreadable or non-dictionary file reads as an empty dictionary, so the caller's key
// comparisons fail instead of the helper.
ns::Dictionary readPlist(const std::string& path) {
  const auto bytes = ns::FileManager::defaultManager().contentsAtPath(path);
  const auto plist = bytes ? ns::PropertyList::read(*bytes) : std::nullopt;
  return plist && plist->isDictionary() ? *plist->getDictionary() : ns::Dictionary();
}

// Fresh built-in parts over fresh files for each test.
class DataManagerTest : public ::testing::Test {
protected:
  testkit::TempDevice device_;  // made first, gone last: the SDK's files stay inside it
  DataManagerTest() { reset(); }
  // The client goes first, since it still points at a peer that ended with the test body. This
  // body runs before device_ is destroyed, so the cache is cleared while its files still exist.
  ~DataManagerTest() override {
    VVSocialHttpClient::setSharedInstance(nullptr);
    reset();
  }
  static void reset() {
    VODDataManagerSet::setShareInstance(nullptr);
    VODUserManager::setShareInstance(nullptr);
    VODCacheManager::setShareInstance(nullptr);
    // The clear has to come before the instance is dropped: afterwards currentCache() would no
    // longer give the cache this test wrote to.
    VVSocialCache::currentCache()->clearCache();
    VVSocialCache::setCurrentCache(nullptr);
    // Removing a file that does not exist is no error, so tests that write no settings pass here
    // too.
    std::filesystem::remove(library(".VVSocialData.plist"));
  }
  // A new process's view: the same files, new objects.
  static void restart() {
    VODDataManagerSet::setShareInstance(nullptr);
    VODCacheManager::setShareInstance(nullptr);
    // Pending writes and the cache's dictionary must be on disk before the instance goes, or the
    // next cache would open without the entries just stored.
    VVSocialCache::currentCache()->flushDiskOperations();
    VVSocialCache::currentCache()->saveCacheDictionaryNow();
    VVSocialCache::setCurrentCache(nullptr);
  }
};

TEST_F(DataManagerTest, CurrentManagerFallsBackToTheDefaultIdentifier) {
  const auto set = VODDataManagerSet::shareInstance();
  EXPECT_EQ(set->currentDataHash(), "");
  EXPECT_EQ(VODDataManager::currentDataManager()->identifier(), "VVSocialDefault");
  // Asking for an unknown hash returns null, yet still makes it the current hash. The current
  // manager then falls back to the default one, as it does for the empty hash.
  EXPECT_EQ(VODDataManager::getDataManager("unknown"), nullptr);
  EXPECT_EQ(set->currentDataHash(), "unknown");
  EXPECT_EQ(VODDataManager::currentDataManager()->identifier(), "VVSocialDefault");
  // Setting the hash this way does create the manager, so the same lookup that gave null for
  // "unknown" now finds "item".
  set->setDataManagerWithHash("item");
  EXPECT_EQ(VODDataManager::getDataManager("item")->identifier(), "item");
}

TEST_F(DataManagerTest, BarEntitiesPersistUnderTheOwningManagersKey) {
  const auto set = VODDataManagerSet::shareInstance();
  set->setDataManagerWithHash("first");
  const auto first = set->dataManager();
  set->setDataManagerWithHash("second");
  // Set before ever being read, while another manager is current.
  auto entity = std::make_shared<VODBarEntity>();
  entity->setLikeCount(7);
  entity->setIsLike(true);
  entity->setEntityKey("EK");
  entity->setSessionId("SID");
  entity->setViewCount(99);
  entity->setShareText("not archived");
  first->setBarEntity(entity);
  EXPECT_EQ(first->barEntity(), entity);
  // The key is "VODBarEntity-" plus the identifier of the manager that was written to. A key built
  // from the current hash would have stored this entity under "second".
  EXPECT_TRUE(VVSocialCache::currentCache()->hasCacheForKey("VODBarEntity-first"));
  EXPECT_FALSE(VVSocialCache::currentCache()->hasCacheForKey("VODBarEntity-second"));

  restart();
  const auto again = VODDataManagerSet::shareInstance();
  again->setDataManagerWithHash("first");
  const auto restored = again->dataManager()->barEntity();
  EXPECT_EQ(restored->likeCount(), 7);
  EXPECT_TRUE(restored->isLike());
  EXPECT_EQ(restored->entityKey(), "EK");
  EXPECT_EQ(restored->sessionId(), "SID");
  // The view count and share text are not archived: 99 comes back as 0 and the text as absent,
  // while the like count of 7 survives.
  EXPECT_EQ(restored->viewCount(), 0);
  EXPECT_FALSE(restored->shareText());
  // This manager had no entity stored, so it hands out a blank one instead of null or the first
  // manager's.
  again->setDataManagerWithHash("second");
  EXPECT_FALSE(again->dataManager()->barEntity()->entityKey());
}

TEST_F(DataManagerTest, SettingsKeepTheAppKeyAndMigrateLegacyFilesOnce) {
  // Both files hold userName and the Library value wins. The Documents file only fills in what is
  // missing, here uid-x, and is deleted once merged.
  writePlist(library(".VVSocialData.plist"), {{"appkey", "library-key"}, {"userName", "newer"}});
  writePlist(documents("VVSocialData.plist"), {{"userName", "older"}, {"uid-x", "42"}});
  const auto cache = VODCacheManager::shareInstance();
  EXPECT_EQ(cache->getValueFromDocument("userName"), "newer");
  EXPECT_EQ(cache->getValueFromDocument("uid-x"), "42");
  EXPECT_FALSE(std::filesystem::exists(documents("VVSocialData.plist")));

  // A later write keeps what the migration brought.
  const auto set = VODDataManagerSet::shareInstance();
  // The set does not pick up "library-key" from the settings file; its key is empty until
  // setAppkey, which also writes the new key through to that file.
  EXPECT_EQ(set->appkey(), "");
  set->setAppkey(kAppKey);
  EXPECT_EQ(set->appkey(), kAppKey);
  // Read from disk rather than through the cache manager, to show that the write reached the file
  // and replaced appkey alone.
  const auto settings = readPlist(library(".VVSocialData.plist"));
  EXPECT_EQ(settings["appkey"], ns::Value(kAppKey));
  EXPECT_EQ(settings["uid-x"], ns::Value("42"));
  EXPECT_EQ(settings["userName"], ns::Value("newer"));
  EXPECT_FALSE(cache->getValueFromDocument("missing"));
}

// With no Library file in place, the value can only come from the hidden file in Documents, which
// is gone after the first read.
TEST_F(DataManagerTest, TheHiddenDocumentsFileMovesToLibrary) {
  writePlist(documents(".VVSocialData.plist"), {{"appkey", "moved"}});
  EXPECT_EQ(VODCacheManager::shareInstance()->getValueFromDocument("appkey"), "moved");
  EXPECT_FALSE(std::filesystem::exists(documents(".VVSocialData.plist")));
  std::filesystem::remove(documents(".VVSocialData.plist"));
}

TEST_F(DataManagerTest, RequestsReachTheServiceAndTheBarReplyIsKept) {
  testkit::TempDevice device;
  ShareServicePeer service;
  VVSocialHttpClient::setSharedInstance(std::make_shared<VVSocialHttpClient>(service.baseURL()));
  VODDataManagerSet::shareInstance()->setAppkey(kAppKey);
  // The peer enciphers its replies under the application key, so the cryptor needs the same one
  // before the first request.
  VVSocialCryptor::updateAESKey(kAppKey);
  VODDataManagerSet::shareInstance()->setDataManagerWithHash("http://example.com/item?a=1");
  const auto manager = VODDataManager::currentDataManager();
  manager->barEntity()->setShareText("default text");

  // The like first asks for the entity key (action 3), then likes.
  VVSocialResponseEntityPtr liked;
  manager->requestAddlikeOrDislike(true, [&](const VVSocialResponseEntityPtr& r) { liked = r; });
  // Completions arrive through the main run loop, so the test has to pump it; a plain wait would
  // block the reply it waits for.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return liked != nullptr; }, std::chrono::seconds(30)));
  EXPECT_EQ(liked->responseCode(), 200);
  // Fetched again after the reply, so the checks see the entity the manager keeps now. The share
  // text was set locally and must outlive the reply's values.
  const auto bar = manager->barEntity();
  ASSERT_TRUE(bar->entityKey());
  EXPECT_FALSE(bar->entityKey()->empty());
  EXPECT_EQ(bar->shareText(), "default text");
  EXPECT_TRUE(VODUserManager::shareInstance()->uid());
  EXPECT_TRUE(VVSocialCache::currentCache()->hasCacheForKey("VODBarEntity-http://example.com/item?a=1"));

  // A comment to a platform that cannot take one completes with a refusal instead of never.
  VVSocialResponseEntityPtr refused;
  manager->postCommentWithContent("hi", {}, std::nullopt, {}, {{"weibo-ish", "1"}},
                                  [&](const VVSocialResponseEntityPtr& r) { refused = r; });
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return refused != nullptr; }, std::chrono::seconds(30)));
  EXPECT_EQ(refused->responseCode(), 510);

  VVSocialResponseEntityPtr listed;
  manager->requestCommentList(0, [&](const VVSocialResponseEntityPtr& r) { listed = r; });
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return listed != nullptr; }, std::chrono::seconds(30)));
  EXPECT_EQ(listed->responseCode(), 200);
}

TEST_F(DataManagerTest, CancellingDropsTheWaitingRequestsAndLetsTheOneInFlightFinish) {
  ShareServicePeer service;
  VVSocialHttpClient::setSharedInstance(std::make_shared<VVSocialHttpClient>(service.baseURL()));
  VODDataManagerSet::shareInstance()->setAppkey(kAppKey);
  VVSocialCryptor::updateAESKey(kAppKey);
  // Creating the service for this data makes "item" the current manager, which the assertion below
  // confirms before its queue is used.
  auto data = std::make_shared<VVSocialData>("item");
  VVSocialDataService dataService(data);
  const auto manager = VODDataManager::currentDataManager();
  ASSERT_EQ(manager->identifier(), "item");
  // The new item's bar request goes first.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return manager->actionArray().empty(); }, std::chrono::seconds(30)));
  // Counted once the queue is empty, so the item's own bar request is in the number and the checks
  // at the end can start from this index.
  const std::size_t before = service.received().size();

  // The first request's reply waits until the gate opens.
  auto gate = std::make_shared<testkit::Gate>();
  const std::string json =
      ns::JSON::write(ns::Value::dictionary({{"st", 200}, {"data", ns::Value::dictionary({})}})).value();
  service.scriptReply(VVSocialActionGetAppKeys,
                      testkit::Reply::ok().wait(gate).piece(ShareServicePeer::encipher(kAppKey, json)));
  std::vector<VVSocialResponseEntityPtr> first, waiting, later;
  // Tells the exit wait whether a third completion is due. Without it, a test that ends early
  // would wait for a request it had not made.
  bool laterAsked = false;
  // The completions write to this frame: all heard before it goes, however the test ends.
  testkit::ReleaseOnExit settle(
      [&] { gate->open(); },
      [&] {
        return ns::RunLoop::main().runUntil(
            [&] { return !first.empty() && !waiting.empty() && (!laterAsked || !later.empty()); },
            std::chrono::seconds(1));
      });
  // The returned callback refers to the caller's vector, not a copy, so that vector must outlive
  // the request. That is why settle is declared after the three vectors and destroyed before them.
  const auto into = [](std::vector<VVSocialResponseEntityPtr>& results) {
    return [&results](const VVSocialResponseEntityPtr& r) { results.push_back(r); };
  };
  manager->doActionWithType(VVSocialActionGetAppKeys, {}, into(first));
  manager->doActionWithType(VVSocialActionValidateToken, {{"platforms", "renren"}}, into(waiting));
  // One waiter at the gate means the first request has reached the peer and is in flight, with the
  // second still queued behind it. Cancelling sooner could catch both in the queue.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return gate->waiting() == 1; }, std::chrono::seconds(30)));

  // As closing an edit screen does.
  dataService.cancelAllRequestInQueueInternal();
  // Waits for either completion, so a first request that was wrongly cut short shows up in the
  // next check instead of as a timeout.
  ASSERT_TRUE(
      ns::RunLoop::main().runUntil([&] { return !waiting.empty() || !first.empty(); }, std::chrono::seconds(30)));
  // The one in flight is not cut short; the one behind it hears of its cancel.
  EXPECT_TRUE(first.empty());
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]->responseCode(), 5052);
  EXPECT_EQ(waiting[0]->responseType(), VVSocialActionValidateToken);
  // A request made now waits for the reply in flight.
  laterAsked = true;
  manager->doActionWithType(VVSocialActionValidateToken, {{"platforms", "douban"}}, into(later));
  // The two are the request in flight and the new one; the cancelled request has already left the
  // queue.
  EXPECT_EQ(manager->actionArray().size(), 2u);

  gate->open();
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !first.empty() && !later.empty(); }, std::chrono::seconds(30)));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->responseCode(), 200) << first[0]->message().value_or("");
  EXPECT_EQ(later[0]->responseCode(), 200);
  EXPECT_EQ(waiting.size(), 1u);
  const auto received = service.received();
  // Three requests were made but two were sent: the one in flight and the "douban" one. The
  // cancelled "renren" request did not reach the peer.
  ASSERT_EQ(received.size(), before + 2);
  EXPECT_EQ(received[before].action, VVSocialActionGetAppKeys);
  EXPECT_EQ(received[before + 1].action, VVSocialActionValidateToken);
  EXPECT_EQ(received[before + 1].fields["platforms"], ns::Value("douban"));
  EXPECT_TRUE(manager->actionArray().empty());
}

}  // namespace
