#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ShareCoreTestSupport.h"
#include "cg/ImageContext.h"
#include "dispatch/Queue.h"
#include "ns/RunLoop.h"
#include "share/core/VODCacheManager.h"
#include "share/core/VVSocialClassRegistry.h"
#include "share/core/VVSocialFacebookSnsHandler.h"
#include "share/core/VVSocialMailHandler.h"
#include "share/core/VVSocialSnsHandler.h"
#include "share/core/VVSocialSnsService.h"
#include "testkit/ChildTest.h"
#include "testkit/ConsoleLogCapture.h"
#include "testkit/HTTPPeer.h"
#include "testkit/TempDevice.h"
#include "testkit/share/ShareCoreFakes.h"
#include "ui/Alert.h"
#include "ui/Image.h"

namespace {

using share_test::FakeLoginHandler;
using share_test::ScopedShareParts;

// Runs the main loop until everything queued on it so far has run.
void drainMain() {
  // The marker goes in behind the blocks already waiting on the main queue, which run in order, so
  // once it has run they have run too.
  bool drained = false;
  dispatch::Queue::main().async([&] { drained = true; });
  // ASSERT_TRUE returns from this helper only, so after a timeout the calling test carries on with
  // a failure recorded. The 30 seconds are an upper limit, not a fixed wait.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return drained; }, std::chrono::seconds(30)));
}

// One factor serves both sides, the smaller of the two ratios of target to picture, so proportions
// hold and neither side passes the target.
TEST(VVSocialSnsHandler, ScalingReducesToFitAndNeverEnlarges) {
  struct Case {
    const char* name;
    double width, height, scale;
    ui::Size target;
    std::size_t pixelsWide, pixelsHigh;
    // True when the very same image object must come back, not merely one of equal size.
    bool unchanged;
  };
  // For 100 x 300 into 200 x 200 the ratios are 2 and 0.667; the smaller gives 66.7 x 200, rounded
  // to 67 x 200. The strip shrinks by 0.2 to 200 x 2. A picture with one side exactly at the
  // target keeps its size but is still drawn anew, while one below it on both sides is returned as
  // it is. In the last row the image scale of 2 does not enlarge the 150 target.
  const Case cases[] = {
      {"tall picture", 100, 300, 1, {200, 200}, 67, 200, false},
      {"small picture", 100, 100, 1, {200, 200}, 100, 100, true},
      {"one side at the target", 200, 100, 1, {200, 200}, 200, 100, false},
      {"large square", 400, 400, 1, {200, 200}, 200, 200, false},
      {"wide strip", 1000, 10, 1, {200, 200}, 200, 2, false},
      {"measured in pixels", 300, 300, 2, {150, 150}, 150, 150, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = picture(c.width, c.height, c.scale);
    const auto scaled = VVSocialSnsHandler::scaleImage(image, c.target);
    ASSERT_NE(scaled, nullptr);
    // Compares the pointers, which is how a redrawn picture of the same size is told from an
    // untouched one.
    EXPECT_EQ(scaled == image, c.unchanged);
    EXPECT_EQ(scaled->CGImage()->width(), c.pixelsWide);
    EXPECT_EQ(scaled->CGImage()->height(), c.pixelsHigh);

    // The thumbnail form is a JPEG of the same pixels.
    const auto jpeg = VVSocialSnsHandler::scaleAndComplessImage(image, c.target);
    ASSERT_TRUE(jpeg);
    // Every JPEG stream begins with the bytes FF D8, so this proves the format before the decoder
    // is asked.
    EXPECT_EQ(jpeg->toString().substr(0, 2), "\xFF\xD8");
    const auto decoded = ui::Image::imageWithData(*jpeg);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->CGImage()->width(), c.pixelsWide);
  }
  // A missing picture gives a missing result instead of an empty image.
  EXPECT_EQ(VVSocialSnsHandler::scaleImage(nullptr, {200, 200}), nullptr);
}

// The budget counts bytes, yet the cut falls between characters: one that does not fit whole is
// dropped, so the result may be shorter than the budget.
TEST(VVSocialSnsHandler, TheByteCutKeepsWholeCharacters) {
  using Text = std::optional<std::string>;
  struct Case {
    const char* name;
    Text text;
    std::uint64_t encoding;
    // In bytes; 0 means no limit.
    std::size_t budget;
    Text cut;
  };
  const std::uint64_t utf8 = VVSocialSnsHandlerUTF8Encoding;
  // Each of the Chinese characters takes three bytes in UTF-8, so a budget of 5 holds one (3
  // bytes) and 6 holds both. Empty and missing text both answer with no value, not with an empty
  // string. The literals with the four-byte character are split before "b" because a hex escape
  // would otherwise swallow that letter as another digit.
  const Case cases[] = {
      {"cut inside the second character", "分享", utf8, 5, "分"},
      {"exactly the budget", "分享", utf8, 6, "分享"},
      {"no budget", "分享", utf8, 0, "分享"},
      {"empty text", "", utf8, 5, std::nullopt},
      {"no text", std::nullopt, utf8, 5, std::nullopt},
      {"ASCII then Chinese", "abc分", utf8, 4, "abc"},
      {"four-byte character left out",
       "a\xF0\x9F\x98\x80"
       "b",
       utf8, 4, "a"},
      {"four-byte character kept",
       "a\xF0\x9F\x98\x80"
       "b",
       utf8, 5, "a\xF0\x9F\x98\x80"},
      {"bytes that are not UTF-8 count one each", "\xFF\xFE\xFD", utf8, 2, "\xFF\xFE"},
      {"another encoding leaves the text", "分享", 1, 3, "分享"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VVSocialSnsHandler::subString(c.text, c.encoding, c.budget), c.cut);
  }
  // A long title at Kite's budget ends up within it.
  std::string title;
  for (int i = 0; i < 300; ++i) title += "标";
  // The title is 300 x 3 = 900 bytes. 512 bytes hold 170 whole characters, and 170 x 3 = 510.
  EXPECT_EQ(VVSocialSnsHandler::subString(title, utf8, 512)->size(), 510u);
}

// The lookup reads the application's own property list, so the test writes CFBundleURLTypes into a
// temporary device and asks by scheme prefix and by URL name.
TEST(VVSocialSnsHandler, SchemesAreFoundInTheApplicationsURLTypes) {
  testkit::TempDevice device;
  ScopedShareParts parts;
  // Builds one entry of CFBundleURLTypes: a name and the list of schemes that belong to it.
  const auto type = [](const char* name, std::vector<const char*> schemes) {
    ns::Array list;
    for (const char* scheme : schemes) list.emplace_back(scheme);
    return ns::Value::dictionary({{"CFBundleURLName", name}, {"CFBundleURLSchemes", ns::Value(std::move(list))}});
  };
  device.setInfo("CFBundleURLTypes",
                 ns::Value::array({type("kite", {"kt3d7a0c94b2e1f658", "ktspare"}),
                                   type("pal", {"Pal00001", "orbis1107428619"}), type("later", {"ktlast"})}));
  struct Case {
    const char* prefix;
    std::optional<std::string> scheme;
  };
  // The second scheme of the "pal" entry must be found too, which shows that the search goes past
  // the first scheme of an entry. For "kt" three schemes match and the one in the last entry wins.
  const Case cases[] = {
      {"kt", "ktlast://"},  // a later URL type replaces an earlier match
      {"Pal", "Pal00001://"},
      {"pal", std::nullopt},  // case matters
      {"orbis", "orbis1107428619://"},
      {"weibo", std::nullopt},
  };
  const std::string notice = "注意，使用zu社会化组件的微博SSO功能，需要按照文档要求在xcode设置url scheme！";
  const std::string dashes(42, '-');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    // A new capture for each case, so that a notice written for an earlier prefix cannot count for
    // this one.
    testkit::ConsoleLogCapture console;
    EXPECT_EQ(parts.hub->getUrlSchemeWithPrefix(c.prefix), c.scheme);
    EXPECT_EQ(parts.hub->searchForURLSchemeWithPrefix(c.prefix), c.scheme.has_value());
    // The missing scheme is written whatever the SDK's log switch says.
    const bool noticed = console.text().find(dashes + "\n" + dashes + "\n" + notice + "\n" + dashes + "\n" + dashes) !=
                         std::string::npos;
    // The notice must stand between two rows of dashes above and two below, and must be absent
    // when a scheme was found.
    EXPECT_EQ(noticed, !c.scheme.has_value()) << console.text();
  }
  // This lookup compares with CFBundleURLName, not with the schemes: "pal" is found here although
  // no scheme starts with it in lower case.
  EXPECT_TRUE(parts.hub->searchForURLSchemeWithURLName("pal"));
  EXPECT_FALSE(parts.hub->searchForURLSchemeWithURLName("weibo"));

  // Without URL types, or with malformed ones, nothing is found.
  for (const ns::Value& types : {ns::Value(), ns::Value("kt3d7a0c94b2e1f658"),
                                 ns::Value::array({ns::Value::dictionary({{"CFBundleURLSchemes", "kt1"}})})}) {
    // The three shapes are no value, a plain string where a list belongs, and an entry whose
    // schemes are a string. The last holds "kt1", which has the prefix, so it would match if a
    // string were taken for a list.
    device.setInfo("CFBundleURLTypes", types);
    testkit::ConsoleLogCapture console;
    EXPECT_EQ(parts.hub->getUrlSchemeWithPrefix("kt"), std::nullopt);
    EXPECT_NE(console.text().find(notice), std::string::npos);
  }
}

// The hub holds one waiting handler and lets go of it when a URL is delivered; without one the URL
// is refused with false.
TEST(VVSocialSnsHandler, AnOpenedURLReachesTheWaitingHandlerOnce) {
  testkit::TempDevice device;
  ScopedShareParts parts;
  const auto url = *ns::URL::URLWithString("kt3d7a0c94b2e1f658://platformId=kite");
  EXPECT_FALSE(VVSocialSnsService::handleOpenURL(url)) << "no handler waits";

  const auto handler = std::make_shared<FakeLoginHandler>();
  parts.hub->setCurrentSnsHandler(handler);
  EXPECT_TRUE(VVSocialSnsService::handleOpenURL(url));
  // The first delivery emptied the slot, so the same URL now finds nobody.
  EXPECT_FALSE(VVSocialSnsService::handleOpenURL(url));
  EXPECT_EQ(handler->urls, std::vector<std::string>{url.absoluteString()});
  EXPECT_EQ(parts.hub->currentSnsHandler(), nullptr);

  // A handler that must see more answers sets itself again.
  struct Persistent : FakeLoginHandler {
    bool handleOpenURL(const ns::URL& u) override {
      // Setting itself again from inside the call works because the hub clears its slot before it
      // calls the handler. If it cleared the slot afterwards, this registration would be lost and
      // the second URL refused.
      VVSocialSnsHandler::shareInstance()->setCurrentSnsHandler(self.lock());
      return FakeLoginHandler::handleOpenURL(u);
    }
    // Weak, because a shared pointer to itself would keep the object alive for good.
    std::weak_ptr<Persistent> self;
  };
  const auto persistent = std::make_shared<Persistent>();
  persistent->self = persistent;
  parts.hub->setCurrentSnsHandler(persistent);
  EXPECT_TRUE(VVSocialSnsService::handleOpenURL(url));
  EXPECT_TRUE(VVSocialSnsService::handleOpenURL(url));
  EXPECT_EQ(persistent->urls.size(), 2u);

  // The hub does not keep a handler alive.
  parts.hub->setCurrentSnsHandler(std::make_shared<FakeLoginHandler>());
  // The temporary argument was the sole owner, so the handler was gone at the end of that
  // statement.
  EXPECT_FALSE(VVSocialSnsService::handleOpenURL(url));
}

// A platform name leads to a class name and the registry turns that into a handler, so several
// platforms can share one handler.
TEST(VVSocialSnsHandler, PlatformsFindTheirHandlersByClassName) {
  ScopedShareParts parts;
  using Registry = VVSocialClassRegistry<VVSocialSnsHandlerDelegate>;
  const char* classes[] = {"VVSocialKiteHandler", "VVSocialPalHandler", "VVSocialMailHandler",
                           "VVSocialFacebookSnsHandler"};
  std::map<std::string, std::shared_ptr<FakeLoginHandler>> handlers;
  // The assignment inside the argument stores the fake in the map and passes the same object to
  // the registry.
  for (const char* name : classes) Registry::registerClass(name, handlers[name] = std::make_shared<FakeLoginHandler>());
  struct Case {
    const char* platform;
    const char* handler;  // nullptr: none
  };
  // A related name is not enough: "ktfavorite" and "palspace" have no handler here although the
  // other Kite platforms and "pal" do.
  const Case cases[] = {
      {"ktsession", "VVSocialKiteHandler"},
      {"kttimeline", "VVSocialKiteHandler"},
      {"ktfavorite", nullptr},
      {"pal", "VVSocialPalHandler"},
      {"palspace", nullptr},
      {"email", "VVSocialMailHandler"},
      {"sms", "VVSocialMailHandler"},
      {"facebook", "VVSocialFacebookSnsHandler"},
      {"twitter", "VVSocialFacebookSnsHandler"},
      {"sina", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    const auto found = parts.hub->getSocialSnsHandler(c.platform);
    EXPECT_EQ(found, c.handler ? handlers[c.handler] : nullptr);
    // A forwarded click reaches that handler, or nobody.
    parts.hub->clickHandlerWithSnsName(c.platform, nullptr, nullptr);
    if (c.handler) {
      // The last click is compared because fakes are shared: the mail one sees "email" and then
      // "sms". For platforms without a handler it is enough that the forwarded click returns.
      ASSERT_FALSE(handlers[c.handler]->clicks.empty());
      EXPECT_EQ(handlers[c.handler]->clicks.back(), c.platform);
    }
  }
  // Registering null removes an entry. The registry outlives the test, so the fakes must not stay
  // in it.
  for (const char* name : classes) Registry::registerClass(name, nullptr);
  EXPECT_EQ(parts.hub->getSocialSnsHandler("pal"), nullptr) << "without its class, no handler";
}

// Run in a fresh process, so that the stand-ins come before any use of the built-in handlers.
TEST(VVSocialSnsHandlerBuiltIns, DISABLED_ComeBackWhenTheirStandInsGo) {
  ScopedShareParts parts;
  using Registry = VVSocialClassRegistry<VVSocialSnsHandlerDelegate>;
  const auto mail = std::make_shared<FakeLoginHandler>();
  const auto facebook = std::make_shared<FakeLoginHandler>();
  Registry::registerClass("VVSocialMailHandler", mail);
  Registry::registerClass("VVSocialFacebookSnsHandler", facebook);
  EXPECT_EQ(parts.hub->getSocialSnsHandler("sms"), mail);
  EXPECT_EQ(parts.hub->getSocialSnsHandler("twitter"), facebook);
  Registry::registerClass("VVSocialMailHandler", nullptr);
  Registry::registerClass("VVSocialFacebookSnsHandler", nullptr);
  EXPECT_EQ(parts.hub->getSocialSnsHandler("sms"), VVSocialMailHandler::shareInstance());
  EXPECT_EQ(parts.hub->getSocialSnsHandler("email"), VVSocialMailHandler::shareInstance());
  EXPECT_EQ(parts.hub->getSocialSnsHandler("twitter"), VVSocialFacebookSnsHandler::shareInstance());
  EXPECT_EQ(parts.hub->getSocialSnsHandler("facebook"), VVSocialFacebookSnsHandler::shareInstance());
}

TEST(VVSocialSnsHandler, BuiltInHandlersAreNotLostToAStandInThatCameFirst) {
  // The string must match the suite and test name above exactly, so rename them together.
  testkit::ChildTest child("VVSocialSnsHandlerBuiltIns.DISABLED_ComeBackWhenTheirStandInsGo");
  EXPECT_TRUE(child.passed()) << child.output();
}

// Loose values from a platform are packed into one response entity, and failures in the
// application's delegate stay inside the hub.
TEST(VVSocialSnsHandler, APlatformsResultReachesTheDelegateAsAShareResult) {
  ScopedShareParts parts;
  struct Delegate : VVSocialUIDelegate {
    void didFinishGetVVSocialDataInViewController(const VVSocialResponseEntityPtr& r) override {
      // Recorded before the throw, so a failing delegate still shows what it received.
      results.push_back(r);
      if (fail) throw std::runtime_error("the application's delegate failed");
    }
    std::vector<VVSocialResponseEntityPtr> results;
    bool fail = false;
  };
  const auto delegate = std::make_shared<Delegate>();
  parts.hub->handleUIDelegate(delegate, "ktsession", 5052, "user cancel the operation",
                              ns::Error("NSURLErrorDomain", -1), ns::Value("raw reply"));
  ASSERT_EQ(delegate->results.size(), 1u);
  const auto& result = *delegate->results.front();
  EXPECT_EQ(result.responseCode(), 5052);
  EXPECT_EQ(result.responseType(), 5);
  EXPECT_EQ(result.viewControllerType(), 3);
  EXPECT_EQ(result.message(), "user cancel the operation");
  // The data names the platform as its single key.
  EXPECT_EQ(result.data(), ns::Value::dictionary({{"ktsession", ""}}));
  EXPECT_EQ(result.error()->code(), -1);
  EXPECT_EQ(result.thirdPlatformResponse(), ns::Value("raw reply"));

  // A delegate that throws is logged and does not stop the SDK; none at all is no error.
  delegate->fail = true;
  const std::string log = share_test::loggedBy(
      [&] { parts.hub->handleUIDelegate(delegate, "pal", 200, std::nullopt, std::nullopt, ns::Value()); });
  EXPECT_NE(log.find("handle UIDelegate error"), std::string::npos);
  // Passes by returning; there is no delegate to inspect.
  parts.hub->handleUIDelegate(nullptr, "pal", 200, std::nullopt, std::nullopt, ns::Value());
}

// The fake user service holds each request until the test answers it, so the order of upload,
// storing, second request and completion can be checked step by step.
TEST(VVSocialSnsHandler, AnUploadedAccountIsStoredAndReported) {
  ScopedShareParts parts;
  // Makes a fresh entity for each upload, so that no part of the test sees changes made in an
  // earlier one.
  const auto account = [] {
    auto a = std::make_shared<VVSocialAccountEntity>("pal");
    a->setUsid("open-1");
    a->setAccessToken("token-1");
    a->setUserName("小明");
    return a;
  };

  // Without a completion: stored, nothing else asked.
  parts.hub->upLoadSnsAccount(account(), nullptr);
  EXPECT_EQ(parts.calls("count 4+28"), std::vector<std::string>{"count 4+28 pal"});
  ASSERT_EQ(parts.users->requests.size(), 1u);
  parts.users->requests.front()(share_test::response(200));
  EXPECT_EQ(parts.users->accounts.count("pal"), 1u);
  // Without a completion nobody waits for the account, so the second request is left out.
  EXPECT_TRUE(parts.calls("requestSnsAccount").empty());

  // With one: the accounts are fetched again, then the completion gets the account.
  parts.users->accounts.clear();
  parts.users->requests.clear();
  std::vector<VVSocialResponseEntityPtr> results;
  parts.hub->upLoadSnsAccount(account(), [&](const VVSocialResponseEntityPtr& r) { results.push_back(r); });
  // Answering the upload makes the hub send the account request, which then stands at index 1.
  parts.users->requests.at(0)(share_test::response(200));
  ASSERT_EQ(parts.users->requests.size(), 2u) << "the account request";
  // The completion must wait for the second answer, not for the upload alone.
  EXPECT_TRUE(results.empty());
  parts.users->requests.at(1)(share_test::response(200));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->responseCode(), 200);
  EXPECT_EQ(results[0]->message(), "no error");
  EXPECT_EQ(results[0]->responseType(), 9);
  EXPECT_EQ(results[0]->viewControllerType(), 7);
  // The data is keyed by platform name, with the account's fields one level below.
  EXPECT_EQ(
      results[0]->data(),
      ns::Value::dictionary(
          {{"pal", ns::Value::dictionary({{"usid", "open-1"}, {"accessToken", "token-1"}, {"username", "小明"}})}}));

  // A refused upload: an alert, code 5051, nothing stored.
  parts.users->accounts.clear();
  parts.users->requests.clear();
  results.clear();
  parts.hub->upLoadSnsAccount(account(), [&](const VVSocialResponseEntityPtr& r) { results.push_back(r); });
  parts.users->requests.at(0)(share_test::response(5050));
  ASSERT_EQ(results.size(), 1u);
  // The server said 5050, but the completion gets the SDK's own 5051.
  EXPECT_EQ(results[0]->responseCode(), 5051);
  EXPECT_EQ(results[0]->message(), "post sns info fail!");
  EXPECT_TRUE(parts.users->accounts.empty());
  const auto alert = ui::visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "授权失败");
  EXPECT_EQ(alert->message, "服务器繁忙，授权失败，请稍后再试");
  EXPECT_TRUE(ui::tapAlertButton("好"));
}

TEST(VVSocialSnsHandler, ApplicationInformationIsKeptInTheVariableCache) {
  ScopedShareParts parts;
  EXPECT_TRUE(parts.hub->appInfo().empty());
  const ns::Dictionary info{{"palspace", ns::Value::dictionary({{"key", "100424468"}})}};
  parts.hub->setAppInfo(info);
  // Written through to the cache at once, under the key "appInfo".
  EXPECT_EQ(VODCacheManager::shareInstance()->cacheData("appInfo"), ns::Value(info));
  // A hub made later (the next launch) reads it back.
  EXPECT_EQ(VVSocialSnsHandler().appInfo(), info);
}

// The picture given by address comes from the network; the pictures given directly stand in
// when it fails, and a record's own picture wins without a load.
TEST(VVSocialSnsHandler, TheShareImageIsLoadedOffTheMainThread) {
  ScopedShareParts parts;
  testkit::HTTPPeer peer;
  // The three pictures are 40, 7 and 9 pixels wide, so the width of the answer tells which one was
  // chosen.
  const auto png = ui::imagePNGRepresentation(picture(40, 30));
  ASSERT_TRUE(png);
  peer.route("/picture.png", testkit::Reply::ok(png->toString()).header("Content-Type", "image/png"));
  peer.route("/garbage.png", testkit::Reply::ok("not a picture"));
  peer.route("/missing.png", testkit::Reply::status(404));
  const auto recordImage = asValue(picture(7, 7));
  const auto dataImage = asValue(picture(9, 9));

  struct Case {
    const char* name;
    const char* recordAddress;  // nullptr: the record has no address
    const char* dataAddress;
    bool recordPicture;
    int pixelsWide;  // of the answer
    std::size_t loads;
  };
  // In the third row the record's picture (7) beats the content's address, and no request may be
  // made. In the fourth the server answers well but the bytes are no picture, so one load is
  // counted and the answer is still 7.
  const Case cases[] = {
      {"record address", "/picture.png", nullptr, true, 40, 1},
      {"content address", nullptr, "/picture.png", false, 40, 1},
      {"record picture without a record address", nullptr, "/picture.png", true, 7, 0},
      {"garbage falls back to the record picture", "/garbage.png", nullptr, true, 7, 1},
      {"missing falls back to the content picture", "/missing.png", nullptr, false, 9, 1},
      {"no address", nullptr, nullptr, false, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer's request list grows over all the cases, so each case counts from here.
    const std::size_t before = peer.requests().size();
    auto data = std::make_shared<VVSocialData>(std::string("image-") + c.name);
    data->setShareImage(dataImage);
    if (c.dataAddress) data->setUrlResource(VVSocialUrlResource::initWithSnsResourceType(1, peer.url(c.dataAddress)));
    // The record belongs to the data object: what is set on it below is seen by getShareImage,
    // which receives only the data and the platform name.
    const auto record = data->extConfig()->snsData("ktsession");
    if (c.recordPicture) record->setShareImage(recordImage);
    if (c.recordAddress) record->urlResource()->setResourceType(1, peer.url(c.recordAddress));

    std::optional<ns::Value> answer;
    VVSocialSnsHandler::getShareImage(data, "ktsession", [&](const ns::Value& image) { answer = image; });
    // Holds even when nothing has to be loaded, so a caller can rely on the answer coming after
    // the call has returned.
    EXPECT_FALSE(answer) << "never within the call";
    // The callback writes to a local of this iteration, so the loop must not go on before it has
    // run.
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return answer.has_value(); }, std::chrono::seconds(30)));
    const auto image = answer->getObject<ui::Image>();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->CGImage()->width(), static_cast<std::size_t>(c.pixelsWide));
    EXPECT_EQ(peer.requests().size() - before, c.loads);
  }
  // Lets blocks still queued on the main queue run while the peer and the share parts exist.
  drainMain();
}

}  // namespace
