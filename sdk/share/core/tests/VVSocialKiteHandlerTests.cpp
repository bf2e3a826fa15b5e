/*
 * Tests the Kite handler's set-up, sharing and login against two peers: an installed Kite that
 * records messages and answers by opening a URL, and an open platform that serves the token and
 * profile requests. A share goes from the handler to Kite; the answering URL is parked in a queue
 * until answered() passes it to the SDK, and the outcome then reaches the delegate and perhaps a
 * toast. A login takes the same road back, then trades the code for a token, fetches the profile
 * and stores the account. The handler, registry and configuration are shared instances, so fixture
 * and tests reset them between cases, and one answer must be taken before the next share begins.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ShareCoreTestSupport.h"
#include "cg/ImageContext.h"
#include "device/Device.h"
#include "kite/KTApi.h"
#include "ns/RunLoop.h"
#include "share/core/VVSocialConfig.h"
#include "share/core/VVSocialConfigInternal.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialKiteHandler.h"
#include "share/core/VVSocialSnsPlatformInternal.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/core/VVSocialToast.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/KiteOpenPlatformPeer.h"
#include "testkit/peers/KitePeer.h"
#include "testkit/share/ShareCoreFakes.h"
#include "ui/Alert.h"
#include "ui/Image.h"
#include "ui/Label.h"
#include "ui/Window.h"

namespace {

using share_test::ScopedShareParts;
using testkit::KitePeer;

// Serves both as the id registered with Kite and as the URL scheme the application answers to, so
// Kite's replies can find their way back.
constexpr const char* kKiteAppId = "kt3d7a0c94b2e1f658";
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

// The application must declare the scheme named after its Kite id; the handler's checkUrlSchema()
// is expected to be true with these options.
testkit::TempDevice::Options appOptions() {
  testkit::TempDevice::Options options;
  options.urlSchemes = {kKiteAppId};
  return options;
}

// The application with Kite's peer installed: shares and logins go through the real Kite
// SDK, and Kite's answers come back through the share SDK's URL entry.
class KiteHandlerTest : public ::testing::Test {
protected:
  KiteHandlerTest() {
    // Incoming URLs are only queued here, so a test decides when Kite's answer reaches the SDK and
    // can look at the state in between.
    token_ = device_.device()->registerURLHandler(
        "com.example.app", [this](const std::string& url, const std::string&) { urls_.push_back(url); });
    // The toast helpers search this window, so it has to be the key window before anything is
    // shared.
    window_->makeKeyAndVisible();
    // Several tests read the toast's text, so status tips must not be switched off by an earlier
    // setting.
    VVSocialConfig::shareInstance().setHiddenStatusTip(false);
    VVSocialKiteHandler::setKTAppId(std::string(kKiteAppId), std::string(kSecret), std::string(kSite));
    handler_ = VVSocialKiteHandler::shareInstance();
    // Sends the token and profile requests to the local peer; the destructor sets the address back
    // to nullopt.
    VVSocialKiteHandler::setOpenPlatformAddress(platform_.address());
    service_->setSocialUIDelegate(delegate_);
  }
  // Undoes what was set on shared objects. The URL handler captures this fixture and so must be
  // unregistered before it goes, and the completion and service are cleared so that the shared
  // handler keeps nothing from this test.
  ~KiteHandlerTest() override {
    VVSocialKiteHandler::setOpenPlatformAddress(std::nullopt);
    handler_->setCompletion(nullptr);
    handler_->setSocialControllerService(nullptr);
    if (const auto box = window_->viewWithTag(VVSocialToast::kViewTag)) box->removeFromSuperview();
    window_->setHidden(true);
    device_.device()->unregisterURLHandler(token_);
  }

  // Waits for Kite's next answer and hands it to the share SDK, as the application does.
  bool answered() {
    // Handles one URL per call, the oldest first. False means either that no answer came within 30
    // seconds or that the SDK did not accept the URL, so a caller that needs to know which must
    // look further.
    if (!ns::RunLoop::main().runUntil([&] { return !urls_.empty(); }, std::chrono::seconds(30))) return false;
    const std::string url = urls_.front();
    urls_.pop_front();
    return VVSocialSnsHandler::shareInstance()->handleOpenURL(*ns::URL::URLWithString(url));
  }
  // Shares the content to the platform and waits until Kite has the message.
  KitePeer::Exchange share(const std::string& platform) {
    // The count is taken before the click, so an exchange left from an earlier share is not
    // mistaken for this one. Kite's answer stays in the queue: take it with answered() before
    // sharing again. If nothing arrives, an empty exchange is returned and the failure is
    // recorded.
    const std::size_t before = kite_.exchanges().size();
    handler_->clickHandlerWithSnsName(platform, nullptr, service_);
    EXPECT_TRUE(kite_.waitForExchanges(before + 1));
    const auto all = kite_.exchanges();
    return all.size() > before ? all.back() : KitePeer::Exchange();
  }
  // Returns "-" when no toast is showing, which the tables use as the expected text for that. The
  // label is looked for as the last subview of the tagged box.
  std::string toast() const {
    const auto box = window_->viewWithTag(VVSocialToast::kViewTag);
    if (!box || box->subviews().empty()) return "-";
    const auto label = std::dynamic_pointer_cast<ui::Label>(box->subviews().back());
    return label ? label->text() : "-";
  }
  // Needed between cases, since a toast left from the previous one would be read as the result of
  // the next.
  void clearToast() {
    if (const auto box = window_->viewWithTag(VVSocialToast::kViewTag)) box->removeFromSuperview();
  }
  // The argument is the number of results seen before the answer was handed over; take it first,
  // or a result that arrives at once is missed. Null means that none came in time.
  VVSocialResponseEntityPtr nextResult(std::size_t before) {
    EXPECT_TRUE(
        ns::RunLoop::main().runUntil([&] { return delegate_->results.size() > before; }, std::chrono::seconds(30)));
    return delegate_->results.size() > before ? delegate_->results.back() : nullptr;
  }
  // Any name other than the timeline's and the favourites' falls through to the session's record.
  std::shared_ptr<VVSocialKiteData> record(const std::string& platform) const {
    const auto config = data_->extConfig();
    if (platform == "kttimeline") return config->kiteTimelineData();
    if (platform == "ktfavorite") return config->kiteFavoriteData();
    return config->kiteSessionData();
  }

  testkit::TempDevice device_{appOptions()};
  ScopedShareParts parts_;
  KitePeer kite_;
  testkit::KiteOpenPlatformPeer platform_;
  std::shared_ptr<ui::Window> window_ = std::make_shared<ui::Window>(ui::Rect(0, 0, 320, 480));
  std::shared_ptr<VVSocialKiteHandler> handler_;
  std::shared_ptr<VVSocialData> data_ = std::make_shared<VVSocialData>("kite-item");
  // Built from data_, so it has to stay declared below it.
  std::shared_ptr<VVSocialControllerService> service_ = VVSocialControllerService::create(data_);
  std::shared_ptr<ResultsDelegate> delegate_ = std::make_shared<ResultsDelegate>();
  // Filled by the registered URL handler, and emptied by answered() or, for a login whose answer
  // the test supplies itself, by startLogin().
  std::deque<std::string> urls_;
  std::uint64_t token_ = 0;
};

// Checks where the Kite names land in the platform list, how the three platforms are described,
// and which of them can log in: the favourites have no login through this handler.
TEST_F(KiteHandlerTest, SetUpAddsTheKitePlatformsInOrder) {
  auto& registry = VVSocialSnsPlatformManager::sharedInstance();
  const auto names = [](std::vector<const char*> list) {
    ns::Array array;
    for (const char* name : list) array.emplace_back(name);
    return array;
  };
  struct Case {
    std::vector<const char*> before;
    std::vector<std::string> after;
  };
  // When email and sms close the list, the Kite names go in just before them; when the list has
  // neither, they go to the front.
  const Case cases[] = {
      {{"orbis", "douban", "email", "sms"},
       {"orbis", "douban", "ktsession", "kttimeline", "ktfavorite", "email", "sms"}},
      {{"orbis", "douban"}, {"ktsession", "kttimeline", "ktfavorite", "orbis", "douban"}},
  };
  for (const Case& c : cases) {
    // The list must be set before the id, because setting the id is what inserts the names into
    // it.
    VVSocialConfig::setSnsPlatformNames(names(c.before));
    VVSocialKiteHandler::setKTAppId(std::string(kKiteAppId), std::string(kSecret), std::string(kSite));
    EXPECT_EQ(registry.allSnsValuesArray(), c.after);
  }
  const struct {
    const char* name;
    std::int32_t type;
    const char* display;
    bool login;
  } platforms[] = {
      {"ktsession", 14, "Kite好友", true}, {"kttimeline", 15, "Kite动态", true}, {"ktfavorite", 16, "Kite收藏", false}};
  for (const auto& p : platforms) {
    SCOPED_TRACE(p.name);
    const auto platform = registry.registeredPlatform(p.name);
    ASSERT_NE(platform, nullptr);
    EXPECT_EQ(platform->shareToType(), p.type);
    EXPECT_EQ(platform->displayName(), p.display);
    EXPECT_EQ(platform->platformInternal()->socialLoginDelegate() == handler_, p.login);
    // Kite is installed: nothing is hidden.
    EXPECT_FALSE(platform->platformInternal()->isHidden());
  }
  EXPECT_EQ(KTApi::registeredAppID(), kKiteAppId);
  EXPECT_EQ(handler_->ktUrl(), kSite);
  // One for each time the id has been set so far: once in the fixture's constructor and twice in
  // the loop above. Another call before this line would change the number.
  EXPECT_EQ(parts_.calls("count 45").size(), 3u);
  // A fresh platform record for each Kite name, none for others.
  EXPECT_NE(handler_->getKitePlatform("kttimeline"), nullptr);
  EXPECT_EQ(handler_->getKitePlatform("pal"), nullptr);
  // Without an address the handler shares its default one.
  VVSocialKiteHandler::setKTAppId(std::string(kKiteAppId), std::string(kSecret), std::nullopt);
  EXPECT_EQ(handler_->ktUrl(), VVSocialKiteHandler::defaultShareAddress());
  VVSocialKiteHandler::setKTAppId(std::string(kKiteAppId), std::string(kSecret), std::string(kSite));
}

// Checks which Kite object each kind of content becomes. A kind set on the record decides; with
// kind 0 the content does: a video or music address gives that object, else a picture gives a web
// page and plain text a text request.
TEST_F(KiteHandlerTest, EveryKindReachesKiteAsItsObject) {
  const auto image = picture(640, 480);
  // Despite the name these are JPEG bytes. They are expected to reach Kite unchanged, and they
  // must decode as a picture because this case also checks the thumbnail.
  const auto gifBytes = *ui::imageJPEGRepresentation(picture(20, 20), 0.5);
  // Its own address differs from the site's, so the custom-object case shows that this object was
  // sent and not one built from the shared content.
  auto custom = KTWebpageObject::object();
  custom->setWebpageUrl("http://custom.example/page");
  struct Case {
    const char* name;
    const char* platform;
    std::int32_t kind;  // on the record; 0 leaves it to the content
    ns::Value image;
    // 0 means no media address; in this table 2 goes with the video object and 3 with the music
    // object.
    std::int32_t resourceType;
    const char* command;
    const char* objectType;  // nullptr: a text request
    const char* mediaUrl;
    const char* mediaDataUrl;
  };
  // Two rows show a kind overruled or winning: an application sent to favourites goes out as a web
  // page, object type 5 in place of 7, and kind 1 stays a text request although a picture is
  // present.
  const Case cases[] = {
      {"no kind, a picture: a web page", "ktsession", 0, asValue(image), 0, "1010", "5", kSite, nullptr},
      {"no kind, no picture: text", "ktsession", 0, ns::Value(), 0, "1020", nullptr, nullptr, nullptr},
      {"no kind, a video address", "kttimeline", 0, ns::Value(), 2, "1010", "4", "http://media.example/m", nullptr},
      {"no kind, a music address", "kttimeline", 0, ns::Value(), 3, "1010", "3", "http://media.example/m",
       "http://media.example/m"},
      {"text", "ktsession", 1, asValue(image), 0, "1020", nullptr, nullptr, nullptr},
      {"image", "kttimeline", 2, asValue(image), 0, "1010", "2", nullptr, nullptr},
      {"application", "ktsession", 3, asValue(image), 0, "1010", "7", kSite, nullptr},
      {"application to favourites: a web page", "ktfavorite", 3, asValue(image), 0, "1010", "5", kSite, nullptr},
      {"web page", "ktfavorite", 4, ns::Value(), 0, "1010", "5", kSite, nullptr},
      {"emoticon given as bytes", "ktsession", 7, ns::Value(gifBytes), 0, "1010", "8", nullptr, nullptr},
      {"custom object", "ktsession", 8, asValue(image), 0, "1010", "5", "http://custom.example/page", nullptr},
  };
  data_->extConfig()->setKtMediaObject(ns::Value(std::make_shared<VVSocialKiteMediaObject>(custom)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data_->setShareText(std::string("分享的文字"));
    data_->setShareImage(c.image);
    // An empty resource is set explicitly when the case has none, or the address of an earlier
    // case would still choose the object.
    data_->setUrlResource(c.resourceType
                              ? VVSocialUrlResource::initWithSnsResourceType(c.resourceType, "http://media.example/m")
                              : std::make_shared<VVSocialUrlResource>());
    // The three records belong to the same data object and keep their kind from case to case, so
    // all are cleared before the one under test is set.
    for (const char* name : {"ktsession", "kttimeline", "ktfavorite"}) record(name)->ktMessageType = 0;
    record(c.platform)->ktMessageType = c.kind;

    const auto exchange = share(c.platform);
    EXPECT_EQ(exchange.refusal, "");
    const ns::Value& message = exchange.message;
    EXPECT_EQ(message["command"].stringOr(""), c.command);
    // The scene tells Kite where the message goes: "0" for a session, "1" for the timeline and "2"
    // for favourites.
    const std::string scene = c.platform == std::string("ktsession")    ? "0"
                              : c.platform == std::string("kttimeline") ? "1"
                                                                        : "2";
    if (c.objectType) {
      EXPECT_EQ(message["scene"].stringOr(""), scene);
      EXPECT_EQ(message["objectType"].stringOr(""), c.objectType);
      EXPECT_EQ(message["title"].stringOr(""), "分享的文字");
      EXPECT_EQ(message["description"].stringOr(""), "分享的文字");
      // An address that is not a string is compared as "-", so a missing address and an empty one
      // are not confused.
      EXPECT_EQ(message["mediaUrl"].isString() ? message["mediaUrl"].stringOr("") : "-", c.mediaUrl ? c.mediaUrl : "-");
      if (c.mediaDataUrl) {
        EXPECT_EQ(message["mediaDataUrl"].stringOr(""), c.mediaDataUrl);
      }
      // The thumbnail fits 200 x 200.
      if (!c.image.isNull()) {
        const ns::Data* thumb = message["thumbData"].getData();
        ASSERT_NE(thumb, nullptr);
        const auto decoded = ui::Image::imageWithData(*thumb);
        ASSERT_NE(decoded, nullptr);
        // The 640 x 480 source has to be scaled down to pass this, while the 20 x 20 emoticon
        // already fits; hence an upper bound and not an exact size.
        EXPECT_LE(decoded->CGImage()->width(), 200u);
        EXPECT_LE(decoded->CGImage()->height(), 200u);
      }
    } else {
      // A text request has no media object, so the text is looked for in the title.
      EXPECT_EQ(message["title"].stringOr(""), "分享的文字");
    }
    if (c.kind == 3 && c.platform == std::string("ktsession")) {
      // The record has no file data in this case, and an application message is then expected to
      // carry ten zero bytes.
      EXPECT_EQ(exchange.fileData, ns::Data(std::string(10, '\0')));
    }
    if (c.kind == 2) {
      ASSERT_TRUE(exchange.fileData);
      const auto full = ui::Image::imageWithData(*exchange.fileData);
      ASSERT_NE(full, nullptr);
      // The picture itself keeps its full width; only the thumbnail is reduced.
      EXPECT_EQ(full->CGImage()->width(), 640u);
    }
    if (c.kind == 7) {
      EXPECT_EQ(exchange.fileData, gifBytes);
    }
    const std::size_t before = delegate_->results.size();
    ASSERT_TRUE(answered());
    const auto result = nextResult(before);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->responseCode(), 200);
  }
}

TEST_F(KiteHandlerTest, RecordFieldsWinAndLongTitlesAreCut) {
  std::string text;
  // Each character takes three bytes, so the text is 1800 bytes long. A cut at exactly 512 bytes
  // would leave two bytes of the 171st character, which is not valid UTF-8; the cut has to step
  // back to a whole character, at 510.
  for (int i = 0; i < 600; ++i) text += "标";
  data_->setShareText(text);
  data_->setShareImage(asValue(picture(50, 50)));
  const auto exchange = share("ktsession");
  // 170 three-byte characters fit 512 bytes; the description is the whole text.
  std::string cut;
  for (int i = 0; i < 170; ++i) cut += "标";
  EXPECT_EQ(exchange.message["title"].stringOr(""), cut);
  // The text is 1800 bytes but 600 characters, and it goes through whole: the limit of 1024 on a
  // media message's text is counted in characters.
  EXPECT_EQ(exchange.message["description"].stringOr(""), text);
  // Takes the first share's answer off the queue, so that the later answered() does not meet it.
  ASSERT_TRUE(answered());

  const auto session = record("ktsession");
  // With these set, the record's title, address and file data are expected in place of the shared
  // text, the site's address and the ten zero bytes.
  session->title = "Record title";
  session->url = "http://record.example/";
  session->ktMessageType = 3;
  session->fileData = ns::Data(std::string("abc"));
  session->extInfo = "ext";
  const auto application = share("ktsession");
  EXPECT_EQ(application.message["title"].stringOr(""), "Record title");
  EXPECT_EQ(application.message["mediaUrl"].stringOr(""), "http://record.example/");
  EXPECT_EQ(application.message["extInfo"].stringOr(""), "ext");
  EXPECT_EQ(application.fileData, ns::Data(std::string("abc")));
  ASSERT_TRUE(answered());
}

// Follows Kite's answer code to the result. Success becomes 200 with a toast, cancelling becomes
// 5052 with a message, and other failures such as -3 keep their own code; apart from success, no
// toast is shown.
TEST_F(KiteHandlerTest, KitesAnswerBecomesTheShareResult) {
  data_->setShareText(std::string("hello"));
  data_->setShareImage(asValue(picture(50, 50)));
  struct Case {
    std::int32_t answer;
    std::int32_t code;
    const char* toast;
    const char* message;
  };
  const Case cases[] = {
      {KitePeer::kSuccess, 200, "发送成功", nullptr},
      {KitePeer::kCancel, 5052, "-", "user cancel the operation"},
      {-3, -3, "-", nullptr},
      {KitePeer::kFailure, -1, "-", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    clearToast();
    kite_.setAnswer(c.answer);
    // Counted before the share, because the service is told of it only after Kite's answer: the
    // count must grow by one for code 200 and stay the same otherwise.
    const std::size_t shares = parts_.calls("postSNSWithTypes").size();
    share("kttimeline");
    const std::size_t before = delegate_->results.size();
    ASSERT_TRUE(answered());
    const auto result = nextResult(before);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->responseCode(), c.code);
    EXPECT_EQ(result->responseType(), 5);
    EXPECT_EQ(result->viewControllerType(), 3);
    EXPECT_EQ(result->data(), ns::Value::dictionary({{"kttimeline", ""}}));
    if (c.message) {
      EXPECT_EQ(result->message(), c.message);
    }
    // The SDK's own response object is handed on inside a wrapper, so a caller can still get at
    // what Kite said.
    const auto reply = result->thirdPlatformResponse().getObject<VVSocialKiteResponse>();
    ASSERT_NE(reply, nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<SendMessageToKTResp>(reply->response()), nullptr);
    EXPECT_EQ(toast(), c.toast);
    // Only a confirmed share is recorded with the share service.
    EXPECT_EQ(parts_.calls("postSNSWithTypes").size(), shares + (c.code == 200 ? 1 : 0));
  }
}

// In these cases the share fails before anything is sent: the delegate hears 5051 and the toast
// reports the failure, while Kite's list of exchanges stays empty.
TEST_F(KiteHandlerTest, AShareKiteCannotTakeFailsWithoutReachingKite) {
  struct Case {
    const char* name;
    std::string text;
    bool withImage;
    std::int32_t kind;
  };
  // The first text is one character over the limit and has a picture, which makes it a media
  // message. The last passes an image object where the emoticon needs raw bytes; compare the case
  // with bytes above, which succeeds.
  const Case cases[] = {
      {"a media message whose text is over 1024 characters", std::string(1025, 'x'), true, 0},
      {"an empty text request", std::string(), false, 0},
      {"an emoticon given as a picture, without its bytes", std::string("smile"), true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearToast();
    data_->setShareText(c.text);
    data_->setShareImage(c.withImage ? asValue(picture(50, 50)) : ns::Value());
    record("ktsession")->ktMessageType = c.kind;
    const std::size_t before = delegate_->results.size();
    // Calls the handler directly, since share() would wait for an exchange that is not meant to
    // come.
    handler_->clickHandlerWithSnsName("ktsession", nullptr, service_);
    const auto result = nextResult(before);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->responseCode(), 5051);
    EXPECT_EQ(toast(), "发送失败");
    EXPECT_TRUE(kite_.exchanges().empty());
  }
  // A text request may be long.
  record("ktsession")->ktMessageType = 0;
  // Without a picture and with kind 0 this becomes a text request, command "1020", to which the
  // 1024 limit does not apply.
  data_->setShareText(std::string(5000, 'y'));
  data_->setShareImage(ns::Value());
  EXPECT_EQ(share("ktsession").message["command"].stringOr(""), "1020");
  ASSERT_TRUE(answered());
}

// Without Kite, the platforms the configuration hides are hidden, and a share goes nowhere.
TEST(KiteHandlerWithoutKite, SetUpHidesWhatTheConfigurationHides) {
  // No Kite peer is created in this test, which is what makes Kite count as not installed. The
  // scheme is declared all the same, so checkUrlSchema() still holds.
  testkit::TempDevice device(appOptions());
  ScopedShareParts parts;
  auto& config = VVSocialConfigInternal::shareInstance();
  const auto saved = config.hiddenSnsPlatforms();
  config.setHiddenSnsPlatforms(VVSocialConfigInternal::Names{"kttimeline"});
  auto& registry = VVSocialSnsPlatformManager::sharedInstance();
  // The registered platforms outlive the test, so their hidden flags are cleared both before the
  // set-up, to start from a known state, and after it.
  const auto setHidden = [&](bool hidden) {
    for (const char* name : {"ktsession", "kttimeline", "ktfavorite"})
      if (const auto platform = registry.registeredPlatform(name)) platform->platformInternal()->setIsHidden(hidden);
  };
  setHidden(false);
  VVSocialKiteHandler::setKTAppId(std::string(kKiteAppId), std::string(kSecret), std::string(kSite));
  // Of the three, only the name on the configuration's list is hidden; a missing Kite alone does
  // not hide a platform.
  EXPECT_FALSE(registry.registeredPlatform("ktsession")->platformInternal()->isHidden());
  EXPECT_TRUE(registry.registeredPlatform("kttimeline")->platformInternal()->isHidden());
  EXPECT_FALSE(registry.registeredPlatform("ktfavorite")->platformInternal()->isHidden());
  const auto handler = VVSocialKiteHandler::shareInstance();
  EXPECT_FALSE(handler->isClientInstall("ktsession"));
  EXPECT_TRUE(handler->checkUrlSchema());

  const auto data = std::make_shared<VVSocialData>("no-kite");
  data->setShareText(std::string("hello"));
  const auto service = VVSocialControllerService::create(data);
  const auto delegate = std::make_shared<ResultsDelegate>();
  service->setSocialUIDelegate(delegate);
  handler->clickHandlerWithSnsName("ktsession", nullptr, service);
  const auto alert = ui::visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "温馨提示");
  EXPECT_EQ(alert->message, "您的设备没有安装Kite");
  EXPECT_EQ(alert->buttons, std::vector<std::string>{"好"});
  EXPECT_TRUE(ui::tapAlertButton("好"));
  EXPECT_FALSE(ui::visibleAlert());
  // The user learns of the missing application from the alert, and the delegate gets no result. No
  // current handler is left behind either, so a later URL is not routed to a share that never
  // began.
  EXPECT_TRUE(delegate->results.empty());
  EXPECT_EQ(VVSocialSnsHandler::shareInstance()->currentSnsHandler(), nullptr);

  setHidden(false);
  config.setHiddenSnsPlatforms(saved);
}

// Adds the login steps to the fixture: login() runs one to its end with Kite's real answer, while
// startLogin() stops halfway so that a test can supply the answer itself.
class KiteLoginTest : public KiteHandlerTest {
protected:
  // Delivers Kite's answer, then turns the loop until the completion has run, since the token and
  // profile requests come in between. Null means it never ran, so callers assert the result.
  VVSocialResponseEntityPtr login() {
    VVSocialResponseEntityPtr result;
    handler_->loginWithController(
        nullptr, [&](const VVSocialResponseEntityPtr& r) { result = r; }, "ktsession");
    EXPECT_TRUE(answered());
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return result != nullptr; }, std::chrono::seconds(30)));
    return result;
  }
  // Starts a login whose answer from Kite is left undelivered; the state it asked with.
  std::string startLogin(VVSocialResponseCompletion completion) {
    const std::size_t before = kite_.exchanges().size();
    handler_->loginWithController(nullptr, std::move(completion), "ktsession");
    EXPECT_TRUE(kite_.waitForExchanges(before + 1));
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return !urls_.empty(); }, std::chrono::seconds(30)));
    // Throws away Kite's real answer; otherwise a later answered() would complete the login with
    // it.
    urls_.clear();
    const std::string sent = kite_.exchanges().back().url;
    const std::size_t at = sent.find("&state=");
    // "&state=" is 7 characters long, so the value starts at offset at + 7 and ends at the next
    // "&". If the state comes last, find gives npos, the length becomes very large and substr
    // stops at the end of the text. No state at all gives an empty string.
    return at == std::string::npos ? std::string() : sent.substr(at + 7, sent.find('&', at + 7) - at - 7);
  }
  std::vector<testkit::RecordedRequest> requestsTo(const std::string& path) {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : platform_.peer().requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

// Follows one login through: Kite's code is exchanged for a token, the token fetches the profile,
// and the account is uploaded and stored. The peer builds the token from the code, so the stored
// token also proves that this code was the one exchanged.
TEST_F(KiteLoginTest, TheCodeBecomesAStoredAccount) {
  const auto result = login();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->responseCode(), 200);
  EXPECT_EQ(result->responseType(), 9);
  EXPECT_EQ(result->viewControllerType(), 7);
  const std::string openId = std::string("o") + kKiteAppId + "-user";
  EXPECT_EQ(result->data()["ktsession"]["usid"], ns::Value(openId));
  EXPECT_EQ(result->data()["ktsession"]["username"], ns::Value(testkit::KiteOpenPlatformPeer::kNickname));
  EXPECT_EQ(result->thirdPlatformUserProfile()["openid"], ns::Value(openId));
  const auto reply = result->thirdPlatformResponse().getObject<VVSocialKiteResponse>();
  ASSERT_NE(reply, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<SendAuthResp>(reply->response()), nullptr);

  // What was asked of the open platform.
  const auto token = requestsTo("/sns/oauth2/access_token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].method, "GET");
  // Compared as a whole text, so the order of the parameters counts as well as their values.
  EXPECT_EQ(token[0].query, std::string("appid=") + kKiteAppId + "&secret=" + kSecret + "&code=" + KitePeer::kAuthCode +
                                "&grant_type=authorization_code");
  const auto profile = requestsTo("/sns/userinfo");
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(profile[0].query, std::string("access_token=") + testkit::KiteOpenPlatformPeer::kTokenPrefix +
                                  KitePeer::kAuthCode + "&openid=" + openId + "&lang=zh_CN");

  // The account is uploaded and stored.
  EXPECT_EQ(parts_.calls("requestAddSnsAccount"), std::vector<std::string>{"requestAddSnsAccount ktsession"});
  ASSERT_EQ(parts_.users->accounts.count("ktsession"), 1u);
  const auto account = parts_.users->accounts.at("ktsession");
  EXPECT_EQ(account->accessToken(), std::string(testkit::KiteOpenPlatformPeer::kTokenPrefix) + KitePeer::kAuthCode);
  EXPECT_EQ(account->openId(), openId);
  EXPECT_EQ(account->refreshToken(), std::string("refresh-") + KitePeer::kAuthCode);
  EXPECT_EQ(account->unionId(), std::string("union-") + kKiteAppId);
  EXPECT_EQ(account->userName(), testkit::KiteOpenPlatformPeer::kNickname);
  ASSERT_TRUE(account->expirationDate());
  // Time passes between storing the date and reading it here, so a lower bound is asked for and
  // not an exact number of seconds.
  EXPECT_GT(account->expirationDate()->timeIntervalSinceNow(), 7000);
  EXPECT_EQ(parts_.calls("count 4 "), std::vector<std::string>{"count 4 ktsession"});
}

// A token reply is usable only with status 200 and both a token and an open id. In the other cases
// the login ends with 5051 before the profile is asked for and before anything is stored.
TEST_F(KiteLoginTest, ABadTokenReplyStoresNothing) {
  struct Case {
    const char* name;
    testkit::Reply reply;
  };
  // The last body holds both values, so there the status alone must be enough to reject it.
  const Case cases[] = {
      {"an error object", testkit::Reply::ok(R"({"errcode":40029,"errmsg":"invalid code"})")},
      {"no openid", testkit::Reply::ok(R"({"access_token":"t","expires_in":7200})")},
      {"no access token", testkit::Reply::ok(R"({"openid":"o","expires_in":7200})")},
      {"not JSON", testkit::Reply::ok("<html>")},
      {"a server error", testkit::Reply::status(500).body(R"({"access_token":"t","openid":"o"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.peer().route("/sns/oauth2/access_token", c.reply);
    const auto result = login();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->responseCode(), 5051);
    EXPECT_EQ(result->message(), "post sns info fail!");
  }
  // Checked once after the loop, as the records add up over the cases: a single upload, account or
  // profile request in any of them would show here.
  EXPECT_TRUE(parts_.calls("requestAddSnsAccount").empty());
  EXPECT_TRUE(parts_.users->accounts.empty());
  EXPECT_TRUE(requestsTo("/sns/userinfo").empty());
}

// The refusal comes as an error object with HTTP status 200, so the body has to be examined. The
// token step has succeeded by then, yet no account may be kept; the message tells this failure
// from that of the token step, which has the same code.
TEST_F(KiteLoginTest, AFailedProfileEndsTheLogin) {
  platform_.peer().route("/sns/userinfo", testkit::Reply::ok(R"({"errcode":40001,"errmsg":"invalid credential"})"));
  const auto result = login();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->responseCode(), 5051);
  EXPECT_EQ(result->message(), "get user profile failed.");
  EXPECT_EQ(parts_.users->accounts.count("ktsession"), 0u);
}

TEST_F(KiteLoginTest, EveryAuthorisationAnswerEndsTheLogin) {
  // Kite refuses: the SDK reports the refusal (-4).
  kite_.setAnswer(KitePeer::kDenied);
  const auto denied = login();
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(denied->responseCode(), 5051);
  EXPECT_TRUE(requestsTo("/sns/oauth2/access_token").empty());

  struct Case {
    const char* name;
    std::int32_t errCode;
    std::optional<std::string> code;
    bool secret;
    std::int32_t expected;
    const char* message;
  };
  const Case cases[] = {
      {"cancelled", -2, std::nullopt, true, 5052, "user cancel the operation"},
      {"general failure", -1, std::nullopt, true, 5051, nullptr},
      {"no secret", 0, std::string("c"), false, 5051, "you must set kite app secrete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    VVSocialResponseEntityPtr result;
    // The answer built below must repeat this state, or the handler would not take it as belonging
    // to the waiting login.
    const std::string state = startLogin([&](const VVSocialResponseEntityPtr& r) {
      ++calls;
      result = r;
    });
    // Removed only after the login has started, so the lack of a secret is found when the code
    // arrives. It is set again in the cases that have one, so no case depends on the one before.
    handler_->setKtAppSecrete(c.secret ? std::optional<std::string>(kSecret) : std::nullopt);
    auto response = std::make_shared<SendAuthResp>();
    response->setErrCode(c.errCode);
    response->setCode(c.code);
    response->setState(state);
    handler_->onResp(response);
    // No run loop turns between the answer and this check, so in these cases the completion must
    // be called before onResp() returns.
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(result->responseCode(), c.expected);
    EXPECT_EQ(result->responseType(), 9);
    if (c.message) {
      EXPECT_EQ(result->message(), c.message);
    }
    // The login has ended: a second answer finds no completion.
    handler_->onResp(response);
    EXPECT_EQ(calls, 1);
  }
  // The handler is a shared instance, and the last case left it without a secret.
  handler_->setKtAppSecrete(std::string(kSecret));
}

// Another application opens the application's scheme with a code of its choosing: it is never
// exchanged with the application's secret, nor an account stored, with or without a login
// waiting; the login's own answer still ends it.
TEST_F(KiteLoginTest, AForgedCodeIsNeverExchanged) {
  const std::string app = std::string(kKiteAppId) + "://";
  // No login is waiting here, so the URL must be turned down even though its empty state could
  // seem to match.
  EXPECT_FALSE(
      VVSocialSnsHandler::shareInstance()->handleOpenURL(*ns::URL::URLWithString(app + "oauth?code=forged&state=")));

  VVSocialResponseEntityPtr result;
  const std::string state = startLogin([&](const VVSocialResponseEntityPtr& r) { result = r; });
  // At four bits a character, 32 characters make up the 128 bits.
  ASSERT_EQ(state.size(), 32u) << "a random state of 128 bits";
  // One URL leaves the state out and the other gets it wrong; a check that passes over a missing
  // state would let the first through.
  for (const std::string& forged : {app + "oauth?code=forged", app + "oauth?code=forged&state=guess"}) {
    EXPECT_FALSE(VVSocialSnsHandler::shareInstance()->handleOpenURL(*ns::URL::URLWithString(forged))) << forged;
  }
  // An answer that reaches the handler some other way is not taken either.
  auto stray = std::make_shared<SendAuthResp>();
  stray->setCode(std::string("forged"));
  handler_->onResp(stray);
  // Lets work already posted to the main loop run first, or the checks below could pass merely
  // because nothing had happened yet.
  ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
  EXPECT_FALSE(result);
  EXPECT_TRUE(requestsTo("/sns/oauth2/access_token").empty());
  EXPECT_TRUE(parts_.calls("requestAddSnsAccount").empty());

  // The right state is accepted after the refusals, which shows that they neither ended the login
  // nor used up its state.
  EXPECT_TRUE(VVSocialSnsHandler::shareInstance()->handleOpenURL(
      *ns::URL::URLWithString(app + "oauth?code=" + KitePeer::kAuthCode + "&state=" + state)));
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return result != nullptr; }, std::chrono::seconds(30)));
  EXPECT_EQ(result->responseCode(), 200);
  const auto token = requestsTo("/sns/oauth2/access_token");
  // A single request over the whole test, carrying Kite's own code, confirms that none of the
  // earlier codes was sent to the open platform.
  ASSERT_EQ(token.size(), 1u);
  EXPECT_NE(token[0].query.find(std::string("&code=") + KitePeer::kAuthCode + "&"), std::string::npos);
}

}  // namespace
