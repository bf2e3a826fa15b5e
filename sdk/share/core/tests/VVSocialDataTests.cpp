/*
 * Exercises the data side of sharing: what content accepts, how content with one identifier is
 * shared, when the service is asked for counters and accounts, and how setting the app key starts
 * the SDK. Many tests put a ScopedShareParts in place first. It supplies fake parts that append
 * their calls to a log and hold request callbacks in lists, so a test answers a request by calling
 * the stored callback with a made-up response. The parts must exist before the content object or
 * the setAppKey call under test, because both already make requests. One test leaves the fakes out
 * and uses the built-in parts against a loopback port with no listener.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cg/ImageContext.h"
#include "common/VVSocialUtils.h"
#include "ns/RunLoop.h"
#include "share/core/VODProtocol.h"
#include "share/core/VVSocialData.h"
#include "testkit/Loopback.h"
#include "testkit/TempDevice.h"
#include "testkit/share/ShareCoreFakes.h"
#include "ui/Image.h"

namespace {

using share_test::loggedBy;
using share_test::response;
using share_test::ScopedShareParts;

// Takes a real 2 by 2 image from a drawing context. The picture must be fetched between begin and
// end, while the context is still current. The cast drops const so that the pointer fits into a
// Value.
ns::Value anImage() {
  cg::beginImageContext(cg::Size{2, 2}, true, 1);
  auto image = ui::imageFromCurrentImageContext();
  cg::endImageContext();
  return ns::Value(std::const_pointer_cast<ui::Image>(image));
}

// Goes through the setter, so a resource with a type but no address can be made, which one of the
// refusal cases below needs.
VVSocialUrlResourcePtr resource(std::int32_t type, std::optional<std::string> url) {
  auto r = std::make_shared<VVSocialUrlResource>();
  r->setResourceType(type, std::move(url));
  return r;
}

// Tells apart two outcomes that both log a message. A value of the wrong kind, or a resource with
// no address, is refused and the earlier value stays. An image and an address set together
// conflict, yet the later one is stored and the log only warns.
TEST(VVSocialData, SettersRefuseWhatCannotBeSharedAndSayWhy) {
  ScopedShareParts parts;
  struct Case {
    const char* name;
    // Puts the earlier state in place; null when the case starts from untouched content.
    std::function<void(VVSocialData&)> before;
    std::function<void(VVSocialData&)> set;
    // Tells whether the content now holds what it should, which for a refusal is the earlier
    // value.
    std::function<bool(const VVSocialData&)> stored;
    const char* log;  // nullptr: nothing logged
  };
  // Stored before a refused call, so a refusal shows as this value surviving and a null image
  // shows as its disappearance. The lambdas capture it by reference, so it has to outlive the case
  // table.
  const ns::Value oldImage = ns::Value::data("old");
  const Case cases[] = {
      {"text instead of an image", [&](VVSocialData& d) { d.setShareImage(oldImage); },
       [](VVSocialData& d) { d.setShareImage("picture.png"); },
       [&](const VVSocialData& d) { return d.shareImage() == oldImage; },
       "You pass the wrong shareImage object type, you must set UIImage or NSData!"},
      {"another object instead of an image", [&](VVSocialData& d) { d.setShareImage(oldImage); },
       [](VVSocialData& d) { d.setShareImage(ns::Value(std::make_shared<ns::Error>("d", 1))); },
       [&](const VVSocialData& d) { return d.shareImage() == oldImage; }, "You pass the wrong shareImage"},
      {"image bytes", nullptr, [](VVSocialData& d) { d.setShareImage(ns::Value::data("jpeg")); },
       [](const VVSocialData& d) { return d.shareImage() == ns::Value::data("jpeg"); }, nullptr},
      {"no image", [&](VVSocialData& d) { d.setShareImage(oldImage); },
       [](VVSocialData& d) { d.setShareImage(ns::Value()); },
       [](const VVSocialData& d) { return d.shareImage().isNull(); }, nullptr},
      {"an image while a picture address is set", [](VVSocialData& d) { d.setUrlResource(resource(1, "http://p")); },
       [](VVSocialData& d) { d.setShareImage(anImage()); },
       [](const VVSocialData& d) { return d.shareImage().getObject<ui::Image>() != nullptr; },
       "You set the shareImage will be invalid, for you have set the urlResource image!"},
      {"no resource", nullptr, [](VVSocialData& d) { d.setUrlResource(nullptr); },
       [](const VVSocialData& d) { return d.urlResource() && d.urlResource()->resourceType() == 0; }, nullptr},
      {"a resource without an address", [](VVSocialData& d) { d.setUrlResource(resource(3, "http://m")); },
       [](VVSocialData& d) { d.setUrlResource(resource(2, std::nullopt)); },
       [](const VVSocialData& d) { return d.urlResource()->resourceType() == 3; },
       "your urlResource's url can't be nil!!"},
      {"a resource while an image is set", [](VVSocialData& d) { d.setShareImage(ns::Value::data("jpeg")); },
       [](VVSocialData& d) { d.setUrlResource(resource(2, "http://v")); },
       [](const VVSocialData& d) { return d.urlResource()->url() == "http://v"; },
       "you have set shareImage, which will be invalid, for you set the urlResource!"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Content is shared by identifier, so a name per case (setters-0, setters-1 and so on) keeps
    // one case's image or resource from turning up in the next.
    VVSocialData data("setters-" + std::to_string(n++));
    if (c.before) c.before(data);
    // Only the call under test runs inside the capture. Messages from the preparation step would
    // otherwise be taken for its own.
    const std::string log = loggedBy([&] { c.set(data); });
    EXPECT_TRUE(c.stored(data));
    // The expected text is matched as a part of the log, while a silent case demands that the log
    // be entirely empty.
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

// Types 0, 1 and 4 are stored as given and log nothing; 5, 7 and -1 are stored as 0 and log a
// message. Type 0 is thus a legal value as well as the fallback, and only the log tells the two
// apart.
TEST(VVSocialUrlResource, TypesOutsideTheKnownOnesBecomeNone) {
  struct Case {
    std::int32_t type;
    std::int32_t stored;
    bool logs;
  };
  for (const Case& c : {Case{0, 0, false}, Case{1, 1, false}, Case{4, 4, false}, Case{5, 0, true}, Case{7, 0, true},
                        Case{-1, 0, true}}) {
    SCOPED_TRACE(c.type);
    VVSocialUrlResource r;
    // Starting from type 2 makes the fall to 0 a visible change. On a new resource it could not be
    // told from a call that did nothing.
    r.setResourceType(2);
    const std::string log = loggedBy([&] { r.setResourceType(c.type, "http://x"); });
    EXPECT_EQ(r.resourceType(), c.stored);
    // The address is taken only with a type.
    EXPECT_EQ(r.url().has_value(), c.stored != 0);
    // Compares presence with the flag, so both a missing message and an unwanted one fail.
    EXPECT_EQ(log.find("you must set the resourceType in") != std::string::npos, c.logs) << log;
  }
  // The factory gives null for type 0 even though an address is passed, so its callers have to
  // check the result.
  EXPECT_EQ(VVSocialUrlResource::initWithSnsResourceType(0, "http://x"), nullptr);
  const auto video = VVSocialUrlResource::initWithSnsResourceType(2, "http://v");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->resourceType(), 2);
  EXPECT_EQ(video->url(), "http://v");
}

// Content objects act as views on state kept per identifier: what is written through one is read
// through another with the same identifier.
TEST(VVSocialData, ContentWithOneIdentifierIsOneContent) {
  ScopedShareParts parts;
  EXPECT_EQ(VVSocialData::defaultData(), VVSocialData::defaultData());
  EXPECT_EQ(VVSocialData::defaultData()->identifier(), "VVSocialDefault");

  // The title given to the constructor lands in the data manager filed under the identifier, which
  // is where the next line reads it.
  VVSocialData first("item", "A title");
  EXPECT_EQ(parts.dataManagers->manager("item")->title(), "A title");
  VVSocialData second("item");
  // Written through the second object and read through the first, which was made earlier and never
  // touched in between.
  second.setShareText("shared text");
  second.setCommentText("comment");
  EXPECT_EQ(first.shareText(), "shared text");
  EXPECT_EQ(first.commentText(), "comment");
  // Making the second one gave the identifier a fresh ext config; both see that one.
  EXPECT_EQ(first.extConfig(), second.extConfig());
  EXPECT_EQ(first.urlResource()->resourceType(), 0);

  // A record reached by property is the one reached by name.
  const auto config = first.extConfig();
  // Writes through the typed accessor and reads through the dictionary entry "pal". The 1 can only
  // arrive if both lead to the same record and neither hands out a copy.
  config->palData()->palMessageType = 1;
  const auto pal = std::dynamic_pointer_cast<VVSocialPalData>(config->snsDataDictionary().at("pal"));
  ASSERT_NE(pal, nullptr);
  EXPECT_EQ(pal->palMessageType, 1);
  EXPECT_EQ(config->snsData("ktfavorite")->snsName(), "ktfavorate");
  // Pins the number of platform records, so adding or removing a platform means changing this
  // figure.
  EXPECT_EQ(config->snsDataDictionary().size(), 20u);
  // An unknown name gives null and not a newly made record.
  EXPECT_EQ(config->snsData("whatsapp"), nullptr);
}

// The content object keeps no counters of its own here: the numbers are set on the bar entity of
// the manager with the same identifier and read back through the content.
TEST(VVSocialData, CountsComeFromTheItemsBarEntity) {
  ScopedShareParts parts;
  VVSocialData data("counted");
  const auto bar = parts.dataManagers->manager("counted")->barEntity();
  bar->setLikeCount(3);
  bar->setShareCount(5);
  bar->setCommentCount(7);
  bar->setEntityKey("ek-1");
  bar->setIsLike(true);
  // Kind 0 is likes, 1 shares and 2 comments. The three counts differ, so a mix-up of kinds would
  // show, and kinds outside that range (3 and -1) give 0 and do not fail.
  const std::pair<std::int32_t, std::int64_t> numbers[] = {{0, 3}, {1, 5}, {2, 7}, {3, 0}, {-1, 0}};
  for (const auto& [kind, count] : numbers) EXPECT_EQ(data.getNumber(kind), count) << kind;
  EXPECT_EQ(data.hashIdentifier(), "ek-1");
  EXPECT_TRUE(data.isLike());
}

// Making the content asks for counters when the item has no entity key or the user has no id. An
// accounts request goes with it only if no accounts are known yet. For example, a new item with a
// known user asks for both, but for counters alone once a "pal" account is present.
TEST(VVSocialData, AnItemUnknownToTheServiceAsksForItsCounters) {
  struct Case {
    const char* name;
    const char* entityKey;
    const char* uid;
    bool accounts;
    bool asksCounters;
    bool asksAccounts;
  };
  const Case cases[] = {
      {"known item and user", "ek", "u1", false, false, false},
      {"known item, no user id", "ek", nullptr, false, true, true},
      {"new item", nullptr, "u1", false, true, true},
      {"new item, accounts known", nullptr, "u1", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedShareParts parts;
    // The manager and the user state are prepared before the content is made, because the
    // constructor is what decides whether to ask.
    parts.dataManagers->setDataManagerWithHash("item");
    if (c.entityKey) parts.dataManagers->manager("item")->barEntity()->setEntityKey(c.entityKey);
    if (c.uid) parts.users->uid_ = c.uid;
    if (c.accounts) parts.users->accounts["pal"] = std::make_shared<VVSocialAccountEntity>("pal");

    VVSocialData data("item");
    const auto manager = parts.dataManagers->manager("item");
    // The count is asserted and not merely expected, since front() on an empty list in the next
    // step would be undefined.
    ASSERT_EQ(manager->barRequests.size(), c.asksCounters ? 1u : 0u);
    // Answers the held counters request by hand. The accounts requests are counted only after this
    // reply.
    if (c.asksCounters) manager->barRequests.front()(response(200));
    EXPECT_EQ(parts.calls("requestSnsAccount").size(), c.asksAccounts ? 1u : 0u);

    // refresh asks again only while the service has not given the item a key.
    parts.log->clear();
    // Refreshing looks at the entity key alone. The known item without a user id asked for
    // counters when it was made, but does not ask again here.
    data.refresh();
    EXPECT_EQ(parts.calls("requestBarInfo").size(), c.entityKey ? 0u : 1u);
  }
}

// The order of the start is part of the contract: the key goes to the parts first, then the app
// info is requested, then the SDK type and version are reported.
TEST(VVSocialData, SetAppKeyStartsTheSdkInOrder) {
  ScopedShareParts parts;
  // Has to come before setAppKey, which sends the report as its last step.
  VVSocialData::setSdkType("cocos2d-x", "3.2");
  VVSocialData::setAppKey("6eeecfbc5fece4aa689c255a");
  EXPECT_EQ(VVSocialData::appKey(), "6eeecfbc5fece4aa689c255a");
  const std::vector<std::string> expected = {"setAppkey 6eeecfbc5fece4aa689c255a",
                                             "updateAESKey 6eeecfbc5fece4aa689c255a", "requestAppInfo",
                                             "postOpAnalytics {\n    \"cocos2d-x\" = \"3.2\";\n}"};
  // Compares the whole log, so an extra call or a changed order fails as well as a missing one.
  EXPECT_EQ(*parts.log, expected);
  EXPECT_EQ(parts.hub->appkey(), "6eeecfbc5fece4aa689c255a");

  // Without both markers the counters entry is not sent.
  ScopedShareParts fresh;
  VVSocialData::setAppKey("k2");
  EXPECT_TRUE(fresh.calls("postOpAnalytics").empty());
}

// Remote entries replace local ones platform by platform, except that a sina key that is present
// and not empty stays. With local sina "local" and palspace "p1", a reply of "remote" and "p2"
// leaves "local" and "p2".
TEST(VVSocialData, FetchedPlatformKeysMergeOverTheLocalOnesExceptALocalSinaKey) {
  // A null pointer leaves the platform out, while an empty string makes an entry with an empty
  // key. The merge treats an empty sina key as replaceable.
  const auto info = [](const char* sina, const char* pal) {
    ns::Dictionary d;
    if (sina) d.set("sina", ns::Value::dictionary({{"key", sina}}));
    if (pal) d.set("palspace", ns::Value::dictionary({{"key", pal}}));
    return d;
  };
  struct Case {
    const char* name;
    ns::Dictionary local;
    VVSocialResponseEntityPtr reply;
    ns::Dictionary merged;
  };
  // The failing reply carries usable looking keys as well as the error, so the case shows that
  // they are ignored and not merely absent.
  auto failed = response(5050, ns::Value(info("remote", "p2")));
  failed->setError(ns::Error("NSURLErrorDomain", -1004));
  const Case cases[] = {
      {"local sina key kept", info("local", "p1"), response(200, ns::Value(info("remote", "p2"))), info("local", "p2")},
      {"empty local sina key replaced", info("", nullptr), response(200, ns::Value(info("remote", "p2"))),
       info("remote", "p2")},
      {"no local entries", info(nullptr, nullptr), response(200, ns::Value(info("remote", nullptr))),
       info("remote", nullptr)},
      {"network failure", info("local", "p1"), failed, info("local", "p1")},
      {"service refusal", info(nullptr, "p1"), response(5000, ns::Value(info("remote", "p2"))), info(nullptr, "p1")},
      {"data not a dictionary", info(nullptr, "p1"), response(200, ns::Value::array({1})), info(nullptr, "p1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedShareParts parts;
    // The local keys have to be in the hub before the start, since the reply is merged over what
    // the hub holds.
    parts.hub->setAppInfo(c.local);
    VVSocialData::setAppKey("key");
    ASSERT_EQ(parts.users->appInfoRequests.size(), 1u);
    // Delivers the reply by hand, so the merge has run by the time the hub is read.
    parts.users->appInfoRequests.front()(c.reply);
    EXPECT_EQ(parts.hub->appInfo(), c.merged);
  }
}

// With nobody to answer, the start must not throw or block. The key is kept, the platform info
// stays empty, and a request still gets a reply that carries the error.
TEST(VVSocialData, WithoutAShareServiceTheStartFailsQuietly) {
  testkit::TempDevice device;
  // The built-in parts: no service to reach. Not the stand-in's fixed port, where one started
  // by hand may be listening, but one that nothing holds.
  struct BaseURLScope {
    // Read when the scope object is made, before the address changes below. The destructor puts it
    // back even when an ASSERT leaves the test early, so later tests do not inherit the dead port.
    std::string saved = VODProtocol::sharedInstance().baseURL();
    ~BaseURLScope() { VODProtocol::sharedInstance().setBaseURL(saved); }
  } scope;
  VODProtocol::sharedInstance().setBaseURL("http://127.0.0.1:" + std::to_string(testkit::freeLoopbackPort()));
  VVSocialData::setAppKey("offline-key");
  VVSocialResponseEntityPtr bar;
  VODDataManager::currentDataManager()->requestBarInfo([&](const VVSocialResponseEntityPtr& r) { bar = r; });
  // The reply arrives through the main run loop, so the loop has to be turned while waiting. The
  // assertion stops the test before the null entity would be dereferenced.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return bar != nullptr; }, std::chrono::seconds(30)));
  EXPECT_EQ(bar->responseCode(), VVSocialResponseCodeNetworkError);
  EXPECT_EQ(bar->message(), "network error, you can get details in error");
  EXPECT_TRUE(bar->error());
  EXPECT_TRUE(VVSocialSnsHandler::shareInstance()->appInfo().empty());
  EXPECT_EQ(VVSocialSnsHandler::shareInstance()->appkey(), "offline-key");
}

// Looks for single fragments and not the full text, so the order of the fields is left open. An
// empty string inside the data still counts as set and prints as a pair of quotes.
TEST(VVSocialResponseEntity, DescriptionListsWhatIsSet) {
  VVSocialResponseEntity entity;
  entity.setResponseCode(200);
  entity.setViewControllerType(3);
  entity.setData(ns::Value::dictionary({{"pal", ""}}));
  entity.setMessage("no error");
  const std::string text = entity.description();
  for (const char* part : {"responseCode = 200;", "viewControllerType = 3;", "message = \"no error\";", "pal = \"\";"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  // Zero numbers and missing objects stay out.
  for (const char* absent : {"responseType", "error =", "thirdPlatform"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in " << text;
}

}  // namespace
