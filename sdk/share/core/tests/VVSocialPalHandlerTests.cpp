/*
 * Drives shares and logins through the Pal handler end to end, against local peers instead of the
 * real Pal. A tap sends a request to the peer, the peer's answer arrives as a URL that the fixture
 * queues, and answered() hands it to the share SDK, which ends the share with a result. Handler,
 * registry and configuration belong to the process, so what a test changes there has to be put
 * back. A share should be answered before the next one begins. Derived fixtures vary the setting:
 * Pal missing, an older Pal with a web share page, and logins.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ShareCoreTestSupport.h"
#include "cg/ImageContext.h"
#include "device/Device.h"
#include "ns/RunLoop.h"
#include "pal/PalWebViewKit.h"
#include "share/core/VVSocialConfig.h"
#include "share/core/VVSocialConfigInternal.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialDataService.h"
#include "share/core/VVSocialExtConfig.h"
#include "share/core/VVSocialPalHandler.h"
#include "share/core/VVSocialSnsPlatformInternal.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/core/VVSocialToast.h"
#include "testkit/HTTPPeer.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/OpenPlatformPeer.h"
#include "testkit/peers/PalPeer.h"
#include "testkit/share/ShareCoreFakes.h"
#include "ui/Alert.h"
#include "ui/HostWindow.h"
#include "ui/Image.h"
#include "ui/Label.h"
#include "ui/Window.h"

namespace {

using share_test::ScopedShareParts;
using testkit::PalPeer;

// Goes into both declared schemes, in decimal after orbis and in hex after Pal: 1107428619 is
// 0x4202050B. A new id needs a matching kScheme.
constexpr const char* kPalAppId = "1107428619";
constexpr const char* kPalAppKey = "Tq5KqK7rMi0SyD4f";
// "Pal" and the application id as eight hex digits: the scheme Pal answers shares on.
constexpr const char* kScheme = "Pal4202050B";

// The orbis scheme is always declared; palScheme governs just the one Pal answers shares on, so a
// test can run an application that has left it out.
testkit::TempDevice::Options appOptions(bool palScheme = true) {
  testkit::TempDevice::Options options;
  options.urlSchemes = {std::string("orbis") + kPalAppId};
  if (palScheme) options.urlSchemes.push_back(kScheme);
  return options;
}

std::string repeated(const std::string& unit, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += unit;
  return out;
}

// A query value the Pal SDK sends in Base64.
std::string decoded(const ns::Value& value) {
  const auto bytes = ns::Data::fromBase64(value.stringOr(""));
  return bytes ? bytes->toString() : "-";
}

// Taps the alerts away and waits until their windows have faded out, so that later tests
// (some on a manual clock) meet only their own windows.
void dismissAlerts() {
  // An alert without that button would otherwise keep this loop spinning.
  while (ui::visibleAlert()) {
    if (!ui::tapAlertButton("好")) {
      ADD_FAILURE() << "an alert without the button 好 is left up";
      break;
    }
  }
  // Dismissed alerts fade, so their windows stay in the list for a while after the tap. Ten
  // seconds bounds the wait, and a timeout is reported without stopping the destructor that calls
  // this.
  EXPECT_TRUE(ns::RunLoop::main().runUntil(
      [] {
        for (const auto& window : ui::Window::allWindows())
          if (window->windowLevel() >= ui::WindowLevelAlert) return false;
        return true;
      },
      std::chrono::seconds(10)))
      << "timed out";
}

// The registry is the process's: the PalSpace platform gets back the click and login handler
// it had before the Pal handler took them.
class SavedPalSpace {
public:
  // Must run before setPalWithAppId, which replaces both handlers; built later, it would save the
  // Pal handler and put that back. PalSpace has to be registered by then.
  SavedPalSpace()
      : platform_(VVSocialSnsPlatformManager::sharedInstance().registeredPlatform("palspace")),
        click_(platform_->snsClickHandler()),
        delegate_(platform_->platformInternal()->socialLoginDelegate()) {}
  ~SavedPalSpace() {
    platform_->setSnsClickHandler(click_);
    platform_->platformInternal()->setSocialLoginDelegate(delegate_);
  }
  SavedPalSpace(const SavedPalSpace&) = delete;
  SavedPalSpace& operator=(const SavedPalSpace&) = delete;

private:
  VVSocialSnsPlatformPtr platform_;
  VVSocialSnsPlatform::SnsClickHandler click_;
  std::shared_ptr<VVSocialSnsHandlerDelegate> delegate_;
};

// The application with Pal's peer installed: shares go through the real Pal SDK, and Pal's
// answers come back through the share SDK's URL entry.
class PalHandlerTest : public ::testing::Test {
protected:
  // With palInstalled false no peer is made and pal_ stays null, so share() cannot be used by such
  // a test. The members are complete before this body runs, so palspace_ has saved PalSpace's
  // handlers when Pal is set up.
  explicit PalHandlerTest(bool palInstalled = true, bool palScheme = true, PalPeer::Options pal = {})
      : device_(appOptions(palScheme)), pal_(palInstalled ? std::make_unique<PalPeer>(std::move(pal)) : nullptr) {
    platform_.pointSDKHere();
    // Answers are queued, not delivered at once, so a test can count results or read the URL
    // before answered() passes it on. The callback holds this, which is why the destructor
    // unregisters it.
    token_ = device_.device()->registerURLHandler(
        "com.example.app", [this](const std::string& url, const std::string&) { urls_.push_back(url); });
    window_->makeKeyAndVisible();
    VVSocialConfig::shareInstance().setHiddenStatusTip(false);
    VVSocialPalHandler::setPalWithAppId(std::string(kPalAppId), std::string(kPalAppKey), std::string(kSite));
    handler_ = VVSocialPalHandler::shareInstance();
    service_->setSocialUIDelegate(delegate_);
    data_->setShareText(std::string("分享的文字"));
  }
  // The handler is one shared instance and outlives the fixture, so its completion, controller and
  // OrbisPal are cleared here; otherwise the next test would start with those of this one.
  ~PalHandlerTest() override {
    handler_->setCompletion(nullptr);
    handler_->setSocialController(nullptr);
    handler_->setOrbisPal(nullptr);
    dismissAlerts();
    clearToast();
    window_->setHidden(true);
    device_.device()->unregisterURLHandler(token_);
  }

  // Waits for Pal's next answer and hands it to the share SDK, as the application does.
  bool answered() {
    // No URL within 30 seconds gives false, as does a URL that the share SDK does not take. One
    // call uses up one URL, oldest first, so a share left unanswered would hand its reply to the
    // next.
    if (!ns::RunLoop::main().runUntil([&] { return !urls_.empty(); }, std::chrono::seconds(30))) return false;
    const std::string url = urls_.front();
    urls_.pop_front();
    return VVSocialSnsHandler::shareInstance()->handleOpenURL(*ns::URL::URLWithString(url));
  }
  // Shares the content to the platform and waits until Pal has it.
  PalPeer::Share share(const std::string& platform) {
    // The peer keeps its earlier shares, so a growing count is what proves that this one arrived.
    // On a timeout the empty Share returned lets the checks fail instead of reading the share
    // before it.
    const std::size_t before = pal_->shares().size();
    handler_->clickHandlerWithSnsName(platform, nullptr, service_);
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return pal_->shares().size() > before; }, std::chrono::seconds(30)));
    const auto all = pal_->shares();
    return all.size() > before ? all.back() : PalPeer::Share();
  }
  // Count the results before answered() and pass that number, because the result may already be
  // delivered inside it; with a later count this would wait for one that never comes. Null means
  // that none came in time.
  VVSocialResponseEntityPtr nextResult(std::size_t before) {
    EXPECT_TRUE(
        ns::RunLoop::main().runUntil([&] { return delegate_->results.size() > before; }, std::chrono::seconds(30)));
    return delegate_->results.size() > before ? delegate_->results.back() : nullptr;
  }
  // A dash stands for no toast, so a case can expect that nothing was shown. The text is read from
  // the box's last child, so another kind of view added after the label would also give a dash.
  std::string toast() const {
    const auto box = window_->viewWithTag(VVSocialToast::kViewTag);
    if (!box || box->subviews().empty()) return "-";
    const auto label = std::dynamic_pointer_cast<ui::Label>(box->subviews().back());
    return label ? label->text() : "-";
  }
  void clearToast() {
    if (const auto box = window_->viewWithTag(VVSocialToast::kViewTag)) box->removeFromSuperview();
  }
  // The Pal settings live inside the shared content, so what a test writes through this pointer is
  // what the handler reads for the next share.
  std::shared_ptr<VVSocialPalData> record() const { return data_->extConfig()->palData(); }

  // Members are built from here down and destroyed upwards: the device comes first and goes last,
  // and palspace_ puts the handlers back after the destructor body has cleared the Pal handler.
  testkit::TempDevice device_;
  ScopedShareParts parts_;
  SavedPalSpace palspace_;
  testkit::OpenPlatformPeer platform_;
  std::unique_ptr<PalPeer> pal_;
  std::shared_ptr<ui::Window> window_ = std::make_shared<ui::Window>(ui::Rect(0, 0, 320, 480));
  std::shared_ptr<VVSocialPalHandler> handler_;
  std::shared_ptr<VVSocialData> data_ = std::make_shared<VVSocialData>("pal-item");
  std::shared_ptr<VVSocialControllerService> service_ = VVSocialControllerService::create(data_);
  std::shared_ptr<ResultsDelegate> delegate_ = std::make_shared<ResultsDelegate>();
  std::deque<std::string> urls_;
  std::uint64_t token_ = 0;
};

TEST_F(PalHandlerTest, SetUpPlacesPalAndTakesPalSpace) {
  auto& registry = VVSocialSnsPlatformManager::sharedInstance();
  const auto saved = VVSocialConfigInternal::shareInstance().snsPlatformNames();
  const auto names = [](std::vector<const char*> list) {
    ns::Array array;
    for (const char* name : list) array.emplace_back(name);
    return array;
  };
  struct Case {
    std::vector<const char*> before;
    std::vector<std::string> after;
  };
  // Counted without pal, the expected place is index 6 among nine names, 3 among four, 1 among two
  // and 0 in an empty list. In the third case the old entry is taken out first, which leaves two.
  const Case cases[] = {
      {{"sina", "orbis", "palspace", "renren", "douban", "email", "sms", "facebook", "twitter"},
       {"sina", "orbis", "palspace", "renren", "douban", "email", "pal", "sms", "facebook", "twitter"}},
      {{"orbis", "douban", "email", "sms"}, {"orbis", "douban", "email", "pal", "sms"}},
      // Set up again: "pal" moves rather than appearing twice.
      {{"pal", "orbis", "douban"}, {"orbis", "pal", "douban"}},
      {{}, {"pal"}},
  };
  for (const Case& c : cases) {
    VVSocialConfig::setSnsPlatformNames(names(c.before));
    VVSocialPalHandler::setPalWithAppId(std::string(kPalAppId), std::string(kPalAppKey), std::string(kSite));
    EXPECT_EQ(registry.allSnsValuesArray(), c.after);
  }
  VVSocialConfig::setSnsPlatformNames(saved);

  const auto pal = registry.registeredPlatform("pal");
  ASSERT_NE(pal, nullptr);
  EXPECT_EQ(pal->shareToType(), 19);
  EXPECT_EQ(pal->displayName(), "Pal");
  EXPECT_EQ(pal->bigImageName(), "VVSocialSDKResourcesNew.bundle/SnsPlatform/VOD_pal_icon");
  EXPECT_EQ(pal->smallImageName(), "VVSocialSDKResourcesNew.bundle/SnsPlatform/VOD_pal_on");
  EXPECT_EQ(pal->smallImageOffName(), "VVSocialSDKResourcesNew.bundle/SnsPlatform/VOD_pal_off");
  for (const char* name : {"pal", "palspace"}) {
    SCOPED_TRACE(name);
    const auto internal = registry.registeredPlatform(name)->platformInternal();
    EXPECT_EQ(internal->socialLoginDelegate(), handler_);
    // Pal is installed: nothing is hidden.
    EXPECT_FALSE(internal->isHidden());
  }
  EXPECT_EQ(handler_->palAppId(), kPalAppId);
  EXPECT_EQ(handler_->palAppKey(), kPalAppKey);
  EXPECT_EQ(handler_->palUrl(), kSite);
  EXPECT_EQ(VVSocialSnsHandler::shareInstance()->getSocialSnsHandler("pal"), handler_);
  EXPECT_TRUE(handler_->checkUrlSchema());
  EXPECT_TRUE(handler_->isClientInstall("pal"));
  EXPECT_FALSE(handler_->needAuthorize());

  // The PalSpace key comes from the share service's application information.
  EXPECT_EQ(handler_->palspaceAppId(), std::nullopt);
  VVSocialSnsHandler::shareInstance()->setAppInfo(
      ns::Dictionary{{"palspace", ns::Value::dictionary({{"key", "space-key"}})}});
  // The same handler went from no key to this one without another set-up, so the key is looked up
  // when asked for.
  EXPECT_EQ(handler_->palspaceAppId(), "space-key");

  // Both platforms' taps are counted and reach Pal (PalSpace through the handler's closure).
  for (const char* name : {"pal", "palspace"}) {
    SCOPED_TRACE(name);
    data_->setShareImage(asValue(picture(40, 40)));
    const std::size_t before = pal_->shares().size();
    // Goes through the registered closure and not clickHandlerWithSnsName, so the wiring made at
    // set-up is tested too.
    registry.registeredPlatform(name)->snsClickHandler()(nullptr, service_, true);
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return pal_->shares().size() > before; }, std::chrono::seconds(30)));
    EXPECT_EQ(handler_->snsName(), name);
    EXPECT_EQ(parts_.calls(std::string("count 3 ") + name).size(), 1u);
    ASSERT_TRUE(answered());
  }
}

TEST_F(PalHandlerTest, EachShareBecomesItsPalObject) {
  const auto image = picture(640, 480);
  const ns::Data jpegBytes = *ui::imageJPEGRepresentation(picture(30, 20), 0.5);
  // What Pal receives depends on the content. With a media address, resource type 3 gives audio
  // and type 2 video, even with a picture present. Without one, a picture goes to Pal as a news
  // link for kind 0 and as the picture itself for kind 1, and text alone becomes a text object.
  struct Case {
    const char* name;
    const char* platform;
    std::int32_t palMessageType;
    ns::Value image;
    std::int32_t resourceType;  // the content's resource
    std::string text;
    const char* fileType;
    const char* url;  // the link the object carries; nullptr: none
    bool preview;
  };
  const Case cases[] = {
      {"a picture, kind 0: a news link to the share address", "pal", 0, asValue(image), 0, "文字", "news", kSite, true},
      {"a picture, kind 1: the picture", "pal", 1, asValue(image), 0, "文字", "img", nullptr, true},
      {"picture bytes, kind 1: the bytes as they are", "pal", 1, ns::Value(jpegBytes), 0, "文字", "img", nullptr, true},
      {"text only: a text object", "pal", 0, ns::Value(), 0, "只有文字", "text", nullptr, false},
      {"a music address", "pal", 0, asValue(image), 3, "歌", "audio", "http://media.example/m", true},
      {"a video address", "pal", 0, asValue(image), 2, "片", "video", "http://media.example/m", true},
      {"PalSpace, a picture: a news link", "palspace", 0, asValue(image), 0, "空间", "news", kSite, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data_->setShareText(c.text);
    data_->setShareImage(c.image);
    // The content keeps one resource: a resource without an address is refused.
    data_->urlResource()->setResourceType(c.resourceType);
    data_->urlResource()->setUrl(c.resourceType ? std::optional<std::string>("http://media.example/m") : std::nullopt);
    // The cases share content and record, so the loop writes text, picture, resource and kind each
    // time; an address left over from the music case would turn the next one into media as well.
    record()->palMessageType = c.palMessageType;

    const auto sent = share(c.platform);
    EXPECT_EQ(sent.fileType, c.fileType);
    // A text object carries its text in Base64 as file_data; the other kinds repeat it as title
    // and description, as the record has no title here.
    if (std::string(c.fileType) == "text") {
      EXPECT_EQ(decoded(sent.query["file_data"]), c.text);
    } else {
      EXPECT_EQ(sent.title, c.text);
      EXPECT_EQ(sent.description, c.text);
    }
    if (c.url) {
      EXPECT_EQ(decoded(sent.query["url"]), c.url);
    }
    // Points into sent, which must outlive it. Null means that no preview was sent, which is
    // expected for text alone.
    const ns::Data* preview = sent.largeData["previewimagedata"].getData();
    EXPECT_EQ(preview != nullptr, c.preview);
    if (preview) {
      // A PNG that fits 150 x 150.
      EXPECT_EQ(preview->toString().substr(1, 3), "PNG");
      const auto small = ui::Image::imageWithData(*preview);
      ASSERT_NE(small, nullptr);
      EXPECT_LE(small->CGImage()->width(), 150u);
      EXPECT_LE(small->CGImage()->height(), 150u);
    }
    if (std::string(c.fileType) == "img") {
      const ns::Data* full = sent.largeData["file_data"].getData();
      ASSERT_NE(full, nullptr);
      // Bytes must arrive unchanged. A picture object is encoded on the way, so its width is
      // compared instead: 640 shows that the full picture went and not the preview.
      if (c.image.getData()) {
        EXPECT_EQ(*full, jpegBytes);
      } else {
        const auto decodedImage = ui::Image::imageWithData(*full);
        ASSERT_NE(decodedImage, nullptr);
        EXPECT_EQ(decodedImage->CGImage()->width(), 640u);
      }
    }
    const std::size_t before = delegate_->results.size();
    ASSERT_TRUE(answered());
    const auto result = nextResult(before);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->responseCode(), 200);
    EXPECT_EQ(result->data(), ns::Value::dictionary({{c.platform, ""}}));
  }
}

TEST_F(PalHandlerTest, TitlesAndTextsAreCutToPalsLimits) {
  data_->setShareImage(asValue(picture(50, 50)));
  // The test for length counts characters but the cut counts bytes. 129 characters of three bytes
  // exceed the title's 128, and 127 bytes hold 42 of them (126 bytes); the 43rd would end at byte
  // 129 and is left out whole, so no character is split.
  struct Case {
    std::string text;
    std::string title;  // sent
    std::string description;
  };
  const std::string chinese128 = repeated("标", 128);
  const std::string ascii513 = std::string(513, 'x');
  const Case cases[] = {
      // 128 characters are sent as they are; the text is within its 512.
      {chinese128, chinese128, chinese128},
      // 129 are cut to 127 bytes: 42 three-byte characters.
      {repeated("标", 129), repeated("标", 42), repeated("标", 129)},
      // A text of 513 is cut to 511 bytes, its title (the text too) to 127.
      {ascii513, std::string(127, 'x'), std::string(511, 'x')},
  };
  for (const Case& c : cases) {
    data_->setShareText(c.text);
    const auto sent = share("pal");
    EXPECT_EQ(sent.title, c.title);
    EXPECT_EQ(sent.description, c.description);
    ASSERT_TRUE(answered());
  }
  // The record's title wins over the text, and its address over the share address.
  data_->setShareText(std::string("text"));
  record()->title = "Record title";
  record()->url = "http://record.example/";
  const auto sent = share("pal");
  EXPECT_EQ(sent.title, "Record title");
  EXPECT_EQ(decoded(sent.query["url"]), "http://record.example/");
  ASSERT_TRUE(answered());
}

TEST_F(PalHandlerTest, PalsAnswerBecomesTheShareResultOnce) {
  data_->setShareImage(asValue(picture(50, 50)));
  // Pal's 0 becomes 200 and its -4 the cancel code 5052, while -1 passes through. An answer of 200
  // is turned into 5051, or it would look like a share that went through.
  struct Case {
    const char* answer;
    std::int32_t code;
    const char* toast;
  };
  const Case cases[] = {
      {"0", 200, "分享成功"},
      {"-4", 5052, "-"},
      {"-1", -1, "-"},
      // A code that would read as success is not passed on as one.
      {"200", 5051, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    clearToast();
    pal_->setShareAnswer(c.answer);
    const std::size_t records = parts_.calls("postSNSWithTypes").size();
    share("pal");
    const std::size_t before = delegate_->results.size();
    ASSERT_TRUE(answered());
    const auto result = nextResult(before);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->responseCode(), c.code);
    EXPECT_EQ(result->responseType(), 5);
    // The raw answer travels along, so the application can still read 200 where the result says
    // 5051.
    const auto reply = result->thirdPlatformResponse().getObject<VVSocialPalResponse>();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->response()->result(), c.answer);
    EXPECT_EQ(toast(), c.toast);
    // Only a confirmed share is recorded with the share service.
    EXPECT_EQ(parts_.calls("postSNSWithTypes").size(), records + (c.code == 200 ? 1 : 0));
    // Lets pending work finish, so that a second result for the same answer would be counted
    // below.
    ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
    EXPECT_EQ(delegate_->results.size(), before + 1);
  }
  // A later URL finds nobody waiting.
  EXPECT_FALSE(VVSocialSnsHandler::shareInstance()->handleOpenURL(
      *ns::URL::URLWithString(std::string(kScheme) + "://response_from_pal?error=0")));
}

TEST_F(PalHandlerTest, APictureByAddressIsSentAfterItsDownload) {
  testkit::HTTPPeer server;
  const ns::Data png = *ui::imagePNGRepresentation(picture(300, 200));
  server.route("/picture.png", testkit::Reply::ok(png.toString()).header("Content-Type", "image/png"));
  data_->setShareImage(ns::Value());
  data_->setUrlResource(VVSocialUrlResource::initWithSnsResourceType(1, server.url("/picture.png")));
  // Kind 1 sends the picture itself, so its width can prove that the download arrived; kind 0
  // would send a link and a preview of at most 150 pixels.
  record()->palMessageType = 1;
  const auto sent = share("pal");
  EXPECT_EQ(sent.fileType, "img");
  const ns::Data* full = sent.largeData["file_data"].getData();
  ASSERT_NE(full, nullptr);
  const auto image = ui::Image::imageWithData(*full);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->CGImage()->width(), 300u);
  EXPECT_EQ(server.requests().size(), 1u);
  ASSERT_TRUE(answered());
}

TEST_F(PalHandlerTest, ALinkMayTakeItsInverseFlowAddress) {
  auto& config = VVSocialConfig::shareInstance();
  // A process-wide setting, switched off again at the end; left on, later shares would wait for a
  // reply that nobody gives.
  config.setIsGetInverseFlowUrl(true);
  data_->setShareImage(asValue(picture(50, 50)));
  struct Case {
    ns::Value reply;
    const char* url;
  };
  // The address is taken from the reply's "new" entry; a reply without it leaves the share address
  // in place.
  const Case cases[] = {
      {ns::Value::dictionary({{"new", "http://flow.example/a"}}), "http://flow.example/a"},
      {ns::Value::dictionary({{"old", "x"}}), kSite},
  };
  for (const Case& c : cases) {
    const std::size_t before = pal_->shares().size();
    // Not share(), which waits for Pal: here the send is held back until the test itself answers
    // the address request.
    handler_->clickHandlerWithSnsName("pal", nullptr, service_);
    auto manager = parts_.dataManagers->manager(parts_.dataManagers->currentDataHash());
    ASSERT_NE(manager, nullptr);
    ASSERT_FALSE(manager->requests.empty());
    EXPECT_EQ(parts_.calls("getInverseFlows").back(), std::string("getInverseFlows pal ") + kSite);
    EXPECT_EQ(pal_->shares().size(), before) << "nothing is sent before the reply";
    manager->requests.back()(share_test::response(200, c.reply));
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return pal_->shares().size() > before; }, std::chrono::seconds(30)));
    EXPECT_EQ(decoded(pal_->shares().back().query["url"]), c.url);
    ASSERT_TRUE(answered());
  }
  config.setIsGetInverseFlowUrl(false);
}

// Text alone goes to Pal as a text object, but to PalSpace as a news link to the share address.
TEST_F(PalHandlerTest, PalSpaceSharesTextAsALinkWithTheIcon) {
  device_.addResource("icon.png", *ui::imagePNGRepresentation(picture(57, 57)));
  data_->setShareImage(ns::Value());
  data_->setShareText(std::string("空间的话"));
  const auto sent = share("palspace");
  EXPECT_EQ(sent.fileType, "news");
  EXPECT_EQ(decoded(sent.query["url"]), kSite);
  // The icon stands in after the preview was made: no preview.
  EXPECT_FALSE(sent.largeData["previewimagedata"].isData());
  ASSERT_TRUE(answered());
}

TEST_F(PalHandlerTest, AShareThatCannotGoShowsWhy) {
  // Nothing to share.
  data_->setShareText(std::string());
  data_->setShareImage(ns::Value());
  handler_->clickHandlerWithSnsName("pal", nullptr, service_);
  auto alert = ui::visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "抱歉");
  EXPECT_EQ(alert->message, "分享内容不能为空");
  dismissAlerts();
  // A share that never started must not stay current, or the next URL would be handed to it.
  EXPECT_EQ(VVSocialSnsHandler::shareInstance()->currentSnsHandler(), nullptr);

  // A picture without a share address goes nowhere.
  data_->setShareImage(asValue(picture(20, 20)));
  // This picture would go as a news link, so without an address there is nothing to link to. The
  // share then stops with neither an alert nor a result.
  handler_->setPalUrl(std::nullopt);
  handler_->clickHandlerWithSnsName("pal", nullptr, service_);
  EXPECT_FALSE(ui::visibleAlert());
  handler_->setPalUrl(std::string(kSite));
  // Gives a late send or result the chance to appear before the checks that there was none.
  ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
  EXPECT_TRUE(pal_->shares().empty());
  EXPECT_TRUE(delegate_->results.empty());
}

// The application declares Pal's answer scheme, but Pal is not installed: its SDK refuses.
class PalHandlerWithoutPalTest : public PalHandlerTest {
protected:
  PalHandlerWithoutPalTest() : PalHandlerTest(false) {}
};

TEST_F(PalHandlerWithoutPalTest, ARefusedSendAlertsAndEndsTheShare) {
  data_->setShareImage(asValue(picture(20, 20)));
  handler_->clickHandlerWithSnsName("pal", nullptr, service_);
  const auto alert = ui::visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "抱歉");
  EXPECT_EQ(alert->message, "分享到Pal失败");
  EXPECT_EQ(alert->buttons, std::vector<std::string>{"好"});
  const auto result = nextResult(0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->responseCode(), 5051);
  EXPECT_EQ(result->data(), ns::Value::dictionary({{"pal", ""}}));
  EXPECT_EQ(delegate_->results.size(), 1u);
  EXPECT_EQ(VVSocialSnsHandler::shareInstance()->currentSnsHandler(), nullptr);
  EXPECT_TRUE(parts_.calls("postSNSWithTypes").empty());
}

// A Pal without PalSpace sharing: a PalSpace link goes to Pal's web share page, in the real
// window on the real web engine, and the page's answer comes back on the application's
// "orbis" scheme to end the share.
class PalWebShareWindowTest : public PalHandlerTest {
protected:
  // Takes one scheme away and keeps the peer's others, so Pal still counts as installed while its
  // PalSpace sharing does not.
  static PalPeer::Options olderPal() {
    PalPeer::Options options;
    std::erase(options.urlSchemes, std::string("mpalopensdkapiV2"));
    return options;
  }
  PalWebShareWindowTest() : PalHandlerTest(true, true, olderPal()) {}
  // A skip here leaves out the test body but not TearDown(), which therefore checks host_ first.
  void SetUp() override {
    host_ = ui::HostWindow::open();
    if (!host_) GTEST_SKIP() << "no display";
  }
  void TearDown() override {
    if (!host_) return;
    // The container belongs to the process, and a failed assertion can leave its page open. It
    // closes at once, ahead of the window that shows it.
    if (kit()->window()) kit()->doCloseWithNotAnimation();
    host_->close();
  }
  static std::shared_ptr<OBWebViewKit> kit() { return PalWebViewKit::instance()->webViewKit(); }
  // Runs a script in the page shown in the container; "" when none is shown.
  static std::string evaluate(const std::string& script) {
    const auto controller = kit()->webViewController();
    return controller && controller->webview ? controller->webview->stringByEvaluatingJavaScriptFromString(script)
                                             : std::string();
  }
  // Waits until the container shows the share page with its two links.
  bool pageShown() {
    // The cancel link is looked for in the page itself, because a container that is open may not
    // have loaded yet.
    const bool shown = ns::RunLoop::main().runUntil(
        [&] { return evaluate("document.getElementById('cancel') ? 'ready' : ''") == "ready"; },
        std::chrono::seconds(60));
    if (const char* dir = std::getenv("UI_SCREENSHOT_DIR")) {
      EXPECT_TRUE(host_->flush()) << "no frame reached the display";
      EXPECT_TRUE(host_->writeScreenshotPNG(dir + std::string("/pal-web-share.png")));
    }
    return shown;
  }

  ui::HostWindow* host_ = nullptr;
};

TEST_F(PalWebShareWindowTest, APalSpaceShareThroughTheWebPageEndsWithThePagesAnswer) {
  // A text for PalSpace goes as a link to the share address, with the application's icon.
  device_.addResource("icon.png", *ui::imagePNGRepresentation(picture(57, 57)));
  data_->setShareImage(ns::Value());
  const auto dataService = std::make_shared<VVSocialDataService>(data_);
  const auto presenter = std::make_shared<ui::ViewController>();
  std::vector<VVSocialResponseEntityPtr> completed;
  struct Case {
    const char* name;
    const char* link;  // nullptr: the user closes the page
    const char* result;
    std::int32_t code;
    const char* toast;
  };
  // Closing the page must end like the page's own cancel link: the same result word in the URL,
  // the same 5052 and no toast.
  const Case cases[] = {
      {"shared", "share", "complete", 200, "分享成功"},
      {"cancelled on the page", "cancel", "cancel", 5052, "-"},
      {"page closed", nullptr, "cancel", 5052, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearToast();
    const std::size_t before = completed.size();
    // As the application's share panel shares.
    dataService->postSNSWithTypes({"palspace"}, "网页分享", ns::Value(), ns::Value(), nullptr, presenter,
                                  [&](const VVSocialResponseEntityPtr& r) { completed.push_back(r); });
    ASSERT_TRUE(pageShown());
    if (c.link) {
      evaluate(std::string("document.getElementById('") + c.link + "').click(); 'clicked'");
    } else {
      // Takes the user's way of closing the page; it too has to produce a URL, or the share would
      // never end.
      kit()->onClickClose();
    }
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !urls_.empty(); }, std::chrono::seconds(60)));
    const std::string reply = urls_.front();
    EXPECT_TRUE(
        reply.starts_with(std::string("orbis") + kPalAppId + "://palconnect/?#action=shareToPal&result=" + c.result))
        << reply;
    ASSERT_TRUE(answered());
    ASSERT_EQ(completed.size(), before + 1);
    EXPECT_EQ(completed.back()->responseCode(), c.code);
    EXPECT_EQ(completed.back()->data(), ns::Value::dictionary({{"palspace", ""}}));
    EXPECT_EQ(toast(), c.toast);
    // The page must be gone before the next case, or pageShown() would find the old one and the
    // click would land there.
    ASSERT_TRUE(ns::RunLoop::main().runUntil([] { return !kit()->window(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
    // One answer per share.
    EXPECT_EQ(completed.size(), before + 1);
    EXPECT_TRUE(urls_.empty());
  }
  // The page was the older PalSpace share page, shown instead of Pal (the web engine may
  // show it again from its cache).
  const auto pages = platform_.requestsTo(PalOldSharePalSpacePath);
  ASSERT_FALSE(pages.empty());
  EXPECT_NE(pages[0].query.find("appId=1107428619"), std::string::npos) << pages[0].query;
  EXPECT_TRUE(pal_->shares().empty());
}

TEST(PalHandlerSetUp, WithoutPalTheConfiguredPlatformsHide) {
  // Neither a Pal peer nor Pal's answer scheme, unlike the fixture, hence a plain TEST with its
  // own device.
  testkit::TempDevice device(appOptions(false));
  ScopedShareParts parts;
  SavedPalSpace palspace;
  auto& config = VVSocialConfigInternal::shareInstance();
  const auto saved = config.hiddenSnsPlatforms();
  auto& registry = VVSocialSnsPlatformManager::sharedInstance();
  // Set-up is what registers pal, so on the first call here it may be absent and is passed over.
  const auto setHidden = [&](bool hidden) {
    for (const char* name : {"pal", "palspace"})
      if (const auto platform = registry.registeredPlatform(name)) platform->platformInternal()->setIsHidden(hidden);
  };
  struct Case {
    std::vector<std::string> hiddenNames;
    bool pal, palspace;
  };
  // The list of names decides: set-up hides just the platforms named in it, so an empty list hides
  // nothing even without Pal.
  const Case cases[] = {{{"pal"}, true, false}, {{"palspace"}, false, true}, {{}, false, false}};
  for (const Case& c : cases) {
    // The hidden flag stays on the platform, so it is cleared first; a pal hidden by the first
    // case must not be taken for the second one's outcome.
    setHidden(false);
    config.setHiddenSnsPlatforms(c.hiddenNames);
    VVSocialPalHandler::setPalWithAppId(std::string(kPalAppId), std::string(kPalAppKey), std::string(kSite));
    EXPECT_EQ(registry.registeredPlatform("pal")->platformInternal()->isHidden(), c.pal);
    EXPECT_EQ(registry.registeredPlatform("palspace")->platformInternal()->isHidden(), c.palspace);
  }
  setHidden(false);
  config.setHiddenSnsPlatforms(saved);

  // Without the answer scheme a share does not start.
  const auto handler = VVSocialPalHandler::shareInstance();
  const auto data = std::make_shared<VVSocialData>("no-pal");
  data->setShareText(std::string("hello"));
  const auto service = VVSocialControllerService::create(data);
  handler->clickHandlerWithSnsName("pal", nullptr, service);
  const auto alert = ui::visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message, "您的设备没有安装Pal客户端");
  dismissAlerts();
  EXPECT_EQ(VVSocialSnsHandler::shareInstance()->currentSnsHandler(), nullptr);
}

// Adds the login round trip to the fixture. Pal's answer comes back by the same URL queue as a
// share's, and after a successful login the profile is asked from the platform peer.
class PalLoginTest : public PalHandlerTest {
protected:
  // Logs in as the platform's login closure does, and hands Pal's answer to the share SDK.
  VVSocialResponseEntityPtr login() {
    VVSocialResponseEntityPtr result;
    int calls = 0;
    // The share SDK passes an incoming URL to its current handler; without this the answer would
    // find nobody.
    VVSocialSnsHandler::shareInstance()->setCurrentSnsHandler(handler_);
    handler_->loginWithController(
        nullptr,
        [&](const VVSocialResponseEntityPtr& r) {
          result = r;
          ++calls;
        },
        "pal");
    EXPECT_TRUE(answered());
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return result != nullptr; }, std::chrono::seconds(30)));
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
    // A repeated completion gives 2. After a timeout 0 is expected, so the one failure is not
    // reported twice.
    EXPECT_EQ(calls, result ? 1 : 0);
    // The closure refers to result and calls, which end with this method.
    handler_->setCompletion(nullptr);
    return result;
  }
};

TEST_F(PalLoginTest, ALoginStoresTheAccountWithItsProfile) {
  platform_.enqueue("/user/get_simple_userinfo",
                    testkit::OpenPlatformPeer::json(ns::Value::dictionary(
                        {{"ret", 0}, {"nickname", "小明"}, {"figureurl_pal_2", "http://icon.example/2.png"}})));
  const auto result = login();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->responseCode(), 200);
  EXPECT_EQ(result->responseType(), 9);
  EXPECT_EQ(result->viewControllerType(), 7);
  EXPECT_EQ(result->message(), "no error");
  EXPECT_EQ(result->thirdPlatformUserProfile()["nickname"], ns::Value("小明"));
  EXPECT_NE(result->thirdPlatformResponse().getObject<VVSocialPalLogin>(), nullptr);

  // The account is stored, with the profile's name and picture, and uploaded.
  ASSERT_EQ(parts_.users->accounts.count("pal"), 1u);
  const auto account = parts_.users->accounts.at("pal");
  ASSERT_TRUE(account->openId());
  EXPECT_EQ(account->usid(), account->openId());
  EXPECT_TRUE(account->accessToken());
  EXPECT_EQ(account->userName(), "小明");
  EXPECT_EQ(account->iconURL(), "http://icon.example/2.png");
  EXPECT_EQ(result->data()["pal"]["usid"], ns::Value(*account->openId()));
  EXPECT_EQ(result->data()["pal"]["username"], ns::Value("小明"));
  EXPECT_EQ(parts_.calls("requestAddSnsAccount"), std::vector<std::string>{"requestAddSnsAccount pal"});
  ASSERT_FALSE(pal_->logins().empty());
}

TEST_F(PalLoginTest, EveryOtherEndOfALoginCompletesOnce) {
  struct Case {
    const char* name;
    ns::Value loginAnswer;  // null: a successful login
    ns::Value profile;      // null: no profile asked
    std::int32_t code;
    const char* message;
  };
  // In the first case the login itself succeeds and the profile request fails, which ends the
  // whole login with 5051 and the server's msg. In the second the user cancels, so no profile
  // answer is needed.
  const Case cases[] = {
      {"Pal's error", ns::Value(), ns::Value::dictionary({{"ret", 100030}, {"msg", "no right"}}), 5051, "no right"},
      {"cancelled", ns::Value::dictionary({{"user_cancelled", "YES"}}), ns::Value(), 5052, "user cancel the operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pal_->setLoginAnswer(c.loginAnswer);
    if (!c.profile.isNull()) platform_.enqueue("/user/get_simple_userinfo", testkit::OpenPlatformPeer::json(c.profile));
    const auto result = login();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->responseCode(), c.code);
    EXPECT_EQ(result->message(), c.message);
    // A cancelled login names the platform it was for.
    if (c.code == 5052) {
      EXPECT_EQ(result->data(), ns::Value::dictionary({{"pal", ""}}));
    }
  }
}

TEST_F(PalLoginTest, ALoginWithoutNetworkCompletes) {
  VVSocialResponseEntityPtr result;
  // No login is started: the completion is set by hand and the missing network reported directly,
  // so nothing has to be waited for.
  handler_->setCompletion([&](const VVSocialResponseEntityPtr& r) { result = r; });
  handler_->orbisDidNotNetWork();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->responseCode(), 5050);
  // Cleared once called, so the same login cannot complete again.
  EXPECT_FALSE(handler_->completion());
  EXPECT_EQ(VVSocialPalHandler::loginPermissions().size(), 22u);
  EXPECT_EQ(VVSocialPalHandler::loginPermissions().front(), "get_user_info");
  EXPECT_EQ(VVSocialPalHandler::loginPermissions().back(), "match_nick_tips_weibo");
}

}  // namespace
