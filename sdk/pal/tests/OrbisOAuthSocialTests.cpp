// The login object's social requests (PalSpace or the SDK's local page), the page answers,
// and the head picture from the editor to the "user/set_user_face" upload on the stand-in.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cg/BitmapInfo.h"
#include "cg/ColorSpace.h"
#include "cg/DataProvider.h"
#include "cg/Image.h"
#include "cg/ImageContext.h"
#include "ns/Clock.h"
#include "ns/KeyedArchiver.h"
#include "ns/RunLoop.h"
#include "ns/StringUtils.h"
#include "pal/OpenApi.h"
#include "pal/OrbisOAuth.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/OpenPlatformPeer.h"
#include "testkit/peers/PalPeer.h"
#include "ui/Alert.h"
#include "ui/ApplicationDriver.h"
#include "ui/Pasteboard.h"
#include "wk/ScriptedEngine.h"

namespace {

// Both scales are 1, so the picture has as many points as pixels. Nothing is drawn into it, which
// keeps its PNG small. The image is taken before the context ends, because afterwards this context
// is no longer the current one.
ui::ImagePtr plain(double w, double h) {
  cg::beginImageContext(cg::Size{w, h}, true, 1);
  auto image = ui::Image::imageWithCGImage(cg::imageFromCurrentImageContext(), 1);
  cg::endImageContext();
  return image;
}

// Noise does not compress: its PNG is far above 100 KB.
ui::ImagePtr noise(std::size_t side) {
  // Four bytes a pixel, so a side of 300 needs 300 * 300 * 4 = 360000 bytes.
  std::vector<std::uint8_t> bytes(side * side * 4);
  // The fixed seed yields the same bytes on every run, so the size of the encoded picture does not
  // vary.
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  // These numbers must match the buffer: 8 bits a component, 32 bits a pixel, side * 4 bytes a row
  // with no padding. The fourth byte of a pixel is skipped, so the random value in it does not act
  // as transparency.
  auto image = cg::Image::create(side, side, 8, 32, side * 4, cg::ColorSpace::createDeviceRGB(),
                                 cg::ImageAlphaNoneSkipLast, cg::DataProvider::create(ns::Data(std::move(bytes))));
  return ui::Image::imageWithCGImage(image, 1);
}

// Records the answers in the order they come, each with a label. "story", "headpic" and "userInfo"
// are fixed labels, while a general answer is filed under the message it arrived with. Entries
// pile up, so tests that loop over cases clear `heard` first.
class SocialSession : public OrbisSessionDelegate {
public:
  // False makes the delegate say that it does not take responses. The page answers then go
  // nowhere, the story's included, although sendStoryResponse is still there.
  bool both = true;
  std::vector<std::pair<std::string, std::shared_ptr<APIResponse>>> heard;
  int closedEditors = 0;
  bool handlesResponses() const override { return both; }
  bool sendStoryResponse(const std::shared_ptr<APIResponse>& r) override {
    heard.emplace_back("story", r);
    return true;
  }
  void responseDidReceived(const std::shared_ptr<APIResponse>& r, const std::string& message) override {
    heard.emplace_back(message, r);
  }
  void setUserHeadpicResponse(const std::shared_ptr<APIResponse>& r) override { heard.emplace_back("headpic", r); }
  void getUserInfoResponse(const std::shared_ptr<APIResponse>& r) override { heard.emplace_back("userInfo", r); }
  void orbisOAuthDoCloseViewController(OrbisOAuth&, const std::shared_ptr<ui::ViewController>& c) override {
    // The cast gives null for another kind of controller, so only closings of the head picture
    // editor are counted.
    if (std::dynamic_pointer_cast<SetHeadImageViewController>(c)) ++closedEditors;
  }
};

// The query of a URL as a dictionary of decoded values.
std::map<std::string, std::string> queryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  const auto at = url.find('?');
  // A URL without a query gives an empty map, which differs from the expected parameters and so
  // fails the comparison without a crash.
  if (at == std::string::npos) return out;
  for (const auto& pair : ns::componentsSeparatedByString(url.substr(at + 1), "&")) {
    const auto eq = pair.find('=');
    // The split is at the first '=', so later ones stay in the value. A value that cannot be
    // decoded becomes "?", which shows up in the failed comparison. If a name comes twice, the
    // last value wins.
    out[pair.substr(0, eq)] = ns::removingPercentEncoding(pair.substr(eq + 1)).value_or("?");
  }
  return out;
}

// Joins title, message and button titles with '|', so one comparison covers the whole alert:
// "分享失败|标题不能为空|我知道啦" is a title, a message and a single button. With no alert in front the result
// is "".
std::string alertText() {
  auto alert = ui::visibleAlert();
  if (!alert) return "";
  std::string text = alert->title + "|" + alert->message;
  for (const auto& b : alert->buttons) text += "|" + b;
  return text;
}

class OrbisOAuthSocialTest : public ::testing::Test {
protected:
  static testkit::TempDevice::Options options() {
    testkit::TempDevice::Options o;
    // The scheme is "orbis" followed by the app id "100" used in SetUp. The page answers come back
    // on it.
    o.urlSchemes = {"orbis100"};
    return o;
  }
  void SetUp() override {
    OpenApi::clearParam();
    wk::ScriptedEngine::install();
    platform_.pointSDKHere();
    driver_ = ui::ApplicationDriver::create(std::make_shared<ui::ApplicationDelegate>());
    driver_->launch();
    oauth_ = OrbisOAuth::create("100", session_);
    oauth_->setAccessToken("T");
    oauth_->setOpenId("O");
    // The date is far ahead, so the session cannot expire while a test waits or moves the clock.
    oauth_->setExpirationDate(ns::Date::distantFuture());
  }
  void TearDown() override {
    // A tap that misses would leave the alert up and this loop spinning.
    while (ui::visibleAlert()) ASSERT_TRUE(ui::tapAlertButton(ui::visibleAlert()->buttons.front()));
    oauth_.reset();
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
    for (auto& window : ui::Application::sharedApplication()->windows()) window->setHidden(true);
    wk::WebEngine::setFactory({});
    OpenApi::clearParam();
  }
  // The page can be this bare because the tests read the URL it is opened with and feed its
  // answers in by hand. A test that leaves this call out checks what happens without the page.
  void addLocalPage() { device_.addResource("OrbisOpenApi_IOS_Bundle.bundle/local.html", "<html></html>"); }
  // The page the web container was asked to show, and its title.
  std::string pageURL() const {
    // Gives "" both before the login object has a web container and when nothing was requested, so
    // an empty result means that no page was asked for.
    return oauth_->uiKit() && oauth_->uiKit()->webViewKit() ? oauth_->uiKit()->webViewKit()->requestUrl : "";
  }
  // Call it only after a page was shown: unlike pageURL() it follows the pointers without a check.
  std::string pageTitle() const { return oauth_->uiKit()->webViewKit()->webTitle.value_or("(nil)"); }
  // The page navigates to `url`: whether the container may load it.
  bool pageGoesTo(const std::string& url) {
    // The container's delegate is asked directly, as if the engine were about to navigate, so the
    // answer is known when the call returns. False means the URL is not loaded, which is also the
    // result for the application's own scheme. A page must be open.
    auto kit = oauth_->uiKit()->webViewKit();
    auto delegate = kit->delegate.lock();
    return delegate->webViewKitShouldStartLoadWithRequest(*kit, ns::URLRequest::withString(url),
                                                          wk::UIWebViewNavigationType::Other);
  }
  void advance(double seconds) {
    ns::Clock::advance(seconds);
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
  }

  testkit::TempDevice device_{options()};
  testkit::OpenPlatformPeer platform_;
  std::shared_ptr<ui::ApplicationDriver> driver_;
  std::shared_ptr<SocialSession> session_ = std::make_shared<SocialSession>();
  std::shared_ptr<OrbisOAuth> oauth_;
};

TEST_F(OrbisOAuthSocialTest, NothingWithoutASession) {
  addLocalPage();
  // The new object has only its app id. The arguments below are otherwise acceptable and the page
  // is installed, so each refusal comes from the missing session.
  auto fresh = OrbisOAuth::create("100", session_);
  ns::Dictionary story;
  story.set("title", "T");
  EXPECT_FALSE(fresh->sendStory(story, {}));
  EXPECT_FALSE(fresh->sendAppInvitationWithDescription("d", "p", "s"));
  EXPECT_FALSE(fresh->sendChallenge("r", "pk", "p", "m", "s"));
  EXPECT_FALSE(fresh->sendGiftRequest("r", "", "", false, "request", "t", "m", "p", "s"));
  EXPECT_FALSE(fresh->setUserHeadpic(plain(10, 10), std::nullopt));
  EXPECT_FALSE(fresh->uiKit());
  // A missing session is refused silently, while bad parameters with a session show an alert.
  EXPECT_EQ(alertText(), "");
}

TEST_F(OrbisOAuthSocialTest, StoryOnTheLocalPage) {
  ns::Dictionary blank;
  // A title of blanks and line breaks is trimmed to nothing and counts as empty.
  blank.set("title", "  \n");
  EXPECT_FALSE(oauth_->sendStory(blank, {}));
  EXPECT_EQ(alertText(), "分享失败|标题不能为空|我知道啦");
  EXPECT_TRUE(ui::tapAlertButton("我知道啦"));

  // Without the page nothing shows, and the answer is still YES.
  ns::Dictionary params;
  // The title and the summary are expected without their outer white space, and the userData entry
  // must not turn up in the page's URL. The address contains '?' and '=', so it comes back whole
  // only if it was escaped.
  params.set("title", " 标题 ");
  params.set("summary", "\tS\n");
  params.set("userData", "private");
  params.set("url", "http://example.com/a?b=c");
  EXPECT_TRUE(oauth_->sendStory(params, {}));
  EXPECT_EQ(pageURL(), "");

  addLocalPage();
  // The 3 is not a string and is dropped from the friend list, so the receiver becomes "F1,F2".
  EXPECT_TRUE(oauth_->sendStory(params, ns::Array{ns::Value("F1"), ns::Value(3), ns::Value("F2")}));
  const std::string url = pageURL();
  EXPECT_EQ(url.rfind("file://localhost/", 0), 0u) << url;
  EXPECT_NE(url.find("OrbisOpenApi_IOS_Bundle.bundle/local.html?"), std::string::npos) << url;
  EXPECT_EQ(pageTitle(), "分享");
  // The whole map is compared, so an additional parameter fails the test as well. The story
  // carries no "encrytoken", unlike the requests in the next test.
  EXPECT_EQ(queryOf(url), (std::map<std::string, std::string>{{"title", "标题"},
                                                              {"summary", "S"},
                                                              {"url", "http://example.com/a?b=c"},
                                                              {"source", "4"},
                                                              {"iface", "SendStory"},
                                                              {"platform", "iosps"},
                                                              {"access_token", "T"},
                                                              {"keytype", "21"},
                                                              {"openid", "O"},
                                                              {"oauth_consumer_key", "100"},
                                                              {"receiver", "F1,F2"}}));
  // A friend list is counted.
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] {
    // Reports go out separately from the page, so the loop runs until one with this value arrives.
    // Other reports may use the same path, hence the search through them all.
    for (const auto& r : platform_.requestsTo("/report/report"))
      if (r.query.find("nValue=10784") != std::string::npos) return true;
    return false;
  }));
}

TEST_F(OrbisOAuthSocialTest, RequestsOnTheLocalPage) {
  addLocalPage();
  // The salted token is read from the object once. The session stays as it is through the cases,
  // so one value holds for them all.
  const std::string token = *oauth_->localEncrytedToken();
  using Params = std::map<std::string, std::string>;
  const Params common = {{"platform", "iosps"},
                         {"oauth_consumer_key", "100"},
                         {"openid", "O"},
                         {"access_token", "T"},
                         {"encrytoken", token}};
  const auto with = [&](Params extra) {
    Params all = common;
    // insert() keeps the entry that is already there, so a case can add parameters but cannot
    // replace a common one.
    all.insert(extra.begin(), extra.end());
    return all;
  };
  // An absent argument is expected as an empty value and not as a missing name: "brag" passes
  // nullopt three times and still has img, msg and source. Texts are trimmed, as in " 来玩\n" to
  // "来玩", and the flag is sent as "1" or "0".
  const struct {
    std::string name;
    std::function<bool()> send;
    std::string title;
    Params params;
  } cases[] = {
      {"invitation",
       [&] { return oauth_->sendAppInvitationWithDescription(" 来玩\n", "http://p/i.png", std::nullopt); }, "应用邀请",
       with({{"iface", "AppInvitation"}, {"desc", "来玩"}, {"picurl", "http://p/i.png"}, {"source", ""}})},
      {"pk", [&] { return oauth_->sendChallenge("R1", "pk", "http://p/i.png", " 来 ", "src"); }, "发送挑战",
       with({{"iface", "AppChallenge"},
             {"receiver", "R1"},
             {"type", "pk"},
             {"img", "http://p/i.png"},
             {"msg", "来"},
             {"source", "src"}})},
      {"brag", [&] { return oauth_->sendChallenge("R1", "brag", std::nullopt, std::nullopt, std::nullopt); },
       "向TA炫耀",
       with({{"iface", "AppChallenge"},
             {"receiver", "R1"},
             {"type", "brag"},
             {"img", ""},
             {"msg", ""},
             {"source", ""}})},
      {"gift", [&] { return oauth_->sendGiftRequest("R", "X", "S", true, "request", "礼", "m", "i", "s"); }, "请求礼物",
       with({{"iface", "AppGiftRequest"},
             {"receiver", "R"},
             {"type", "request"},
             {"title", "礼"},
             {"img", "i"},
             {"msg", "m"},
             {"source", "s"},
             {"exclude", "X"},
             {"specified", "S"},
             {"only", "1"}})},
      {"free gift", [&] { return oauth_->sendGiftRequest("", "", "", false, "freegift", "", "", "", ""); }, "赠送礼物",
       with({{"iface", "AppGiftRequest"},
             {"receiver", ""},
             {"type", "freegift"},
             {"title", ""},
             {"img", ""},
             {"msg", ""},
             {"source", ""},
             {"exclude", ""},
             {"specified", ""},
             {"only", "0"}})},
  };
  // The page of the previous case is not closed, so a new request also has to replace the URL and
  // title of a page that is already open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.send());
    EXPECT_EQ(pageTitle(), c.title);
    EXPECT_EQ(queryOf(pageURL()), c.params);
  }
}

TEST_F(OrbisOAuthSocialTest, BadParametersShowAnAlert) {
  addLocalPage();
  // Each case breaks one condition. The first has a valid type but no receiver, the second a
  // receiver but an unknown type. For gifts the alert names only the type, and an empty receiver
  // is accepted in the test above.
  const struct {
    std::function<bool()> send;
    std::string alert;
  } cases[] = {
      {[&] { return oauth_->sendChallenge("", "pk", "", "", ""); },
       "挑战炫耀|参数错误: (receiver.length > 0 && ([type isEqualToString:@\"pk\"] || "
       "[type isEqualToString:@\"brag\"]))|OK"},
      {[&] { return oauth_->sendChallenge("R", "duel", "", "", ""); },
       "挑战炫耀|参数错误: (receiver.length > 0 && ([type isEqualToString:@\"pk\"] || "
       "[type isEqualToString:@\"brag\"]))|OK"},
      {[&] { return oauth_->sendGiftRequest("R", "", "", false, "loan", "", "", "", ""); },
       "请求/赠送礼物|参数错误: (([type isEqualToString:@\"request\"] || "
       "[type isEqualToString:@\"freegift\"]))|OK"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.send());
    EXPECT_EQ(alertText(), c.alert);
    // The alert has to go before the next case, or alertText() could read the old one.
    EXPECT_TRUE(ui::tapAlertButton("OK"));
  }
  EXPECT_EQ(pageURL(), "");
}

TEST_F(OrbisOAuthSocialTest, PalSpaceTakesTheRequestsFromVersionFour) {
  addLocalPage();
  testkit::PalPeer pal;
  // The peer must present itself as version 4 or later, or the requests below would not take the
  // route under test.
  ASSERT_GE(OpenApi::palspaceVersion(), 4);
  // Reads the pasteboard afresh at each call. The next request puts its own data under the same
  // type, so the content is read right after each send.
  const auto stored = [] {
    auto data = ui::Pasteboard::generalPasteboard()->dataForPasteboardType("com.orbis.orbis100");
    return data ? ns::KeyedUnarchiver::unarchivedObject(*data, {}) : std::nullopt;
  };
  ASSERT_TRUE(oauth_->sendChallenge("R1", "pk", "http://p/i.png", " hi ", "src"));
  auto sent = stored();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, ns::Value::dictionary({{"appid", "100"},
                                          {"hopenid", "O"},
                                          {"keytype", "0x80"},
                                          {"keystr", "T"},
                                          {"platform", "iosps"},
                                          {"receiver", "R1"},
                                          {"typeid", "53"},
                                          {"picurl", "http://p/i.png"},
                                          {"sendmsg", "hi"},
                                          {"app_custom", "src"}}));
  EXPECT_EQ(pageURL(), "");  // no page

  ASSERT_TRUE(oauth_->sendGiftRequest("R", "X", "S", true, "freegift", "t", "m", "i", "s"));
  sent = stored();
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["typeid"], ns::Value("1"));
  EXPECT_EQ((*sent)["only"], ns::Value("1"));
  EXPECT_EQ((*sent)["exclude"], ns::Value("X"));
  ASSERT_TRUE(oauth_->sendAppInvitationWithDescription("d", "p", "s"));
  sent = stored();
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["app_custom"], ns::Value("s"));
  // The URLs reach the peer through the run loop. Once three have arrived, their order is that of
  // the sends, which the indexes below rely on.
  ASSERT_TRUE(pal.application().waitForURLs(3));
  const auto urls = pal.application().receivedURLs();
  EXPECT_NE(urls[0].url.find("/AppChallenge?"), std::string::npos) << urls[0].url;
  EXPECT_NE(urls[1].url.find("/AppGiftRequest?"), std::string::npos) << urls[1].url;
  EXPECT_NE(urls[2].url.find("/AppInvitation?"), std::string::npos) << urls[2].url;
  EXPECT_EQ(pageURL(), "");

  // The story always shows the page.
  ns::Dictionary story;
  story.set("title", "T");
  ASSERT_TRUE(oauth_->sendStory(story, {}));
  EXPECT_NE(pageURL(), "");
}

TEST_F(OrbisOAuthSocialTest, PageAnswersReachTheSessionDelegate) {
  addLocalPage();
  // A page has to be open for its delegate to exist. It belongs to a challenge throughout, so the
  // answers below are told apart by their URL and not by the page that is showing.
  ASSERT_TRUE(oauth_->sendChallenge("R", "pk", "", "", ""));
  EXPECT_TRUE(pageGoesTo("http://pages.example/next.html"));
  EXPECT_TRUE(session_->heard.empty());

  // The host names the request and the path its outcome: "success" gives 0 and 0, "cancel" 1 and
  // 2, "fail" 0 and 12. SendStory goes to its own delegate method, the others to the general one
  // with the host as message.
  const struct {
    std::string url;
    std::string message;
    std::int32_t retCode, detail;
  } cases[] = {
      {"orbis100://SendStory/cancel?a=1&b=%E4%B8%AD&c&d=1=2", "story", 1, 2},
      {"orbis100://AppChallenge/success?a=1&b=%E4%B8%AD", "AppChallenge", 0, 0},
      {"orbis100://AppGiftRequest/fail?a=1&b=%E4%B8%AD", "AppGiftRequest", 0, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    session_->heard.clear();
    EXPECT_FALSE(pageGoesTo(c.url));
    ASSERT_EQ(session_->heard.size(), 1u);
    EXPECT_EQ(session_->heard[0].first, c.message);
    const auto& r = session_->heard[0].second;
    EXPECT_EQ(r->retCode, c.retCode);
    EXPECT_EQ(r->detailRetCode, c.detail);
    // Just "a" and "b" are left in the first case: "c" has no '=' and "d=1=2" has two, so both
    // pieces are dropped.
    EXPECT_EQ(ns::Value(*r->jsonResponse), ns::Value::dictionary({{"a", "1"}, {"b", "中"}}));
  }
  // Another path, no host, or a delegate without the general answer: nothing.
  session_->heard.clear();
  // The application's scheme is still not loaded when nobody can be told about the answer.
  EXPECT_FALSE(pageGoesTo("orbis100://AppChallenge/other"));
  EXPECT_FALSE(pageGoesTo("orbis100:///success"));
  session_->both = false;
  EXPECT_FALSE(pageGoesTo("orbis100://SendStory/cancel"));
  EXPECT_TRUE(session_->heard.empty());
}

TEST_F(OrbisOAuthSocialTest, OversizedHeadPictureIsRefusedAtOnce) {
  // Points count: a picture of 1632 x 1225 pixels at scale 0.5 is 3264 x 2450 points.
  const struct {
    ui::Size pixels;
    // The limit is 3264 * 2448 = 7990272 points. 1632 * 1224 pixels at scale 0.5 are 1997568 * 4,
    // exactly that number, and pass. One more column gives 1998792 * 4 = 7995168, and the picture
    // is refused.
    bool refused;
  } cases[] = {{{1632, 1224}, false}, {{1633, 1224}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pixels.width);
    session_->heard.clear();
    cg::beginImageContext(c.pixels, true, 1);
    // At scale 0.5 a pixel covers two points each way, so a bitmap with a quarter of the pixels
    // reaches the limit.
    auto big = ui::Image::imageWithCGImage(cg::imageFromCurrentImageContext(), 0.5);
    cg::endImageContext();
    ASSERT_EQ(big->size().width * big->size().height, c.pixels.width * c.pixels.height * 4);
    EXPECT_TRUE(oauth_->setUserHeadpic(big, std::nullopt));
    if (c.refused) {
      // The refusal is heard before the call returns, without a run of the loop, and the call
      // itself still answers true.
      ASSERT_EQ(session_->heard.size(), 1u);
      const auto& r = session_->heard[0].second;
      EXPECT_EQ(r->retCode, 1);
      EXPECT_EQ(r->detailRetCode, 65536);
      EXPECT_EQ(r->errorMsg, "设置头像图片过大, 需要小于(3264 * 2448)");
    } else {
      EXPECT_TRUE(session_->heard.empty());
      ASSERT_TRUE(oauth_->uiKit() && oauth_->uiKit()->window());
      // An accepted picture opens the editor. It is closed so that the next case starts without a
      // window.
      oauth_->uiKit()->doClose();
    }
  }
  session_->heard.clear();
  // No picture at all is answered like one that is too large, with the same detail code.
  EXPECT_TRUE(oauth_->setUserHeadpic(nullptr, std::nullopt));
  ASSERT_EQ(session_->heard.size(), 1u);
  EXPECT_EQ(session_->heard[0].second->detailRetCode, 65536);
}

TEST_F(OrbisOAuthSocialTest, UploadIsPNGOrJPEGBySize) {
  // The image format is recognised by its first bytes in the body. The blank picture stays a PNG,
  // while the noise, too large as a PNG, is sent as a JPEG.
  const struct {
    ui::ImagePtr image;
    std::string magic;
  } cases[] = {{plain(200, 200), "\x89PNG"}, {noise(300), "\xFF\xD8\xFF"}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    // The first picture goes without a name, and its body is then expected to carry "palPic".
    const std::int32_t seq = oauth_->didFinishedSetUserLocalPic(c.image, n == 0 ? std::optional<std::string>() : "me");
    ASSERT_GT(seq, 0);
    ++n;
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return platform_.requestsTo("/user/set_user_face").size() >= n; }));
    const auto request = platform_.requestsTo("/user/set_user_face").back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_NE(request.body.find("name=\"picture\""), std::string::npos);
    EXPECT_NE(request.body.find(c.magic), std::string::npos);
    EXPECT_NE(request.body.find(n == 1 ? "palPic" : "me"), std::string::npos);
  }
  EXPECT_EQ(oauth_->didFinishedSetUserLocalPic(nullptr, std::nullopt), -1);
}

TEST_F(OrbisOAuthSocialTest, HeadPictureEndToEnd) {
  // Queued before the editor opens, because opening it is what fetches the nickname. The escaped
  // "&lt;" must reach both the editor and the login object as "<".
  platform_.enqueue("/user/get_simple_userinfo",
                    testkit::OpenPlatformPeer::json(ns::Value::dictionary({{"ret", 0}, {"nickname", "小&lt;明"}})));
  ASSERT_TRUE(oauth_->setUserHeadpic(plain(640, 480), "face"));
  auto kit = oauth_->uiKit();
  ASSERT_TRUE(kit && kit->window());
  auto editor = std::dynamic_pointer_cast<SetHeadImageViewController>(kit->window()->rootViewController());
  ASSERT_TRUE(editor);
  // The nickname is fetched for the editor alone.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return editor->nick().has_value(); }));
  EXPECT_EQ(editor->nick(), "小<明");
  EXPECT_EQ(oauth_->userNick(), "小<明");
  EXPECT_TRUE(session_->heard.empty());
  // The picture reaches the editor later than its window, so the button is pressed only once it is
  // there.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return editor->image() != nullptr; }));

  // The button starts the upload. Its answer comes through the run loop and is heard as "headpic".
  editor->selectBtnClick();
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !session_->heard.empty(); }));
  EXPECT_EQ(session_->heard[0].first, "headpic");
  EXPECT_EQ(session_->heard[0].second->retCode, 0);
  const auto upload = platform_.requestsTo("/user/set_user_face");
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_NE(upload[0].body.find("face"), std::string::npos);
  ASSERT_TRUE(editor->notify());
  EXPECT_EQ(editor->notify()->text(), "设置成功");
  // The notice goes, the editor asks to close, and the window closes 0.1 s later.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !kit->window(); }));
  EXPECT_EQ(session_->closedEditors, 1);
}

}  // namespace
