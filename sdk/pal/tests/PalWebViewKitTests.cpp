/*
 * Exercises PalWebViewKit, which shows a share as a web page and reports its end to the
 * application through a callback URL. A scripted engine replaces the browser, so the test plays
 * the page: it opens a share, calls navigate() with the address the page would go to, and looks at
 * loads, scripts, upload requests or callbacks. Callbacks reach a peer registered for the
 * application's own scheme, and replies() turns them back into messages. The engine and the
 * datastore must be set before a share opens. The last two tests call the static parsers without
 * any page.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "PalTestSupport.h"
#include "ns/RunLoop.h"
#include "ns/StringUtils.h"
#include "pal/PalApiDatastore.h"
#include "pal/PalApiMessageAndUrlConverter.h"
#include "pal/PalWebViewKit.h"
#include "testkit/PeerApplication.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/OpenPlatformPeer.h"
#include "wk/ScriptedEngine.h"
#include "wk/WebEngine.h"

namespace {

using testkit::OpenPlatformPeer;

// Preview address and picture data are the two inputs that decide a news share's type and whether
// it needs an upload. Type 7 instead of 5 opens the PalSpace page.
std::shared_ptr<PalApiMessage> newsMessage(PalOptionalURL preview, PalOptionalData data, std::uint64_t type = 5) {
  auto object = PalApiNewsObject::objectWithURL(ns::URL::URLWithString("http://news.example/a"), "Title", "Body",
                                                std::move(data));
  object->setPreviewImageURL(std::move(preview));
  return PalApiMessage::messageWithObject(object, type);
}

// The scheme is "orbis" followed by the application id 1234, and the parameters stand behind "?#",
// inside the fragment.
std::string callback(const std::string& tail) { return "orbis1234://" + PalAuthCallbackHost() + "/?#" + tail; }

class PalWebViewKitTest : public ::testing::Test {
protected:
  void SetUp() override {
    wk::ScriptedEngine::install();
    platform_.pointSDKHere();
    // The datastore is one instance for the whole process, so each value is set anew;
    // ShareParametersFollowTheObject leaves it without an application id.
    auto& store = PalApiDatastore::instance();
    store.setAppId("1234");
    store.setScheme("Pal000004D2");
    store.setOpenId("OPENID");
    store.setWebviewToken("TOKEN");
    store.setAppName(std::nullopt);
    // Has the shape of the Info.plist entry in which an application declares its URL schemes;
    // orbis1234 is also the one self_ listens on.
    device_.setInfo("CFBundleURLTypes",
                    ns::Value::array({ns::Value::dictionary(
                        {{"CFBundleURLSchemes", ns::Value::array({"orbis1234", "Pal000004D2"})}})}));
  }
  void TearDown() override {
    // A test may end with its page open or already closed. Closing without animation needs no
    // further turns of the run loop.
    if (kit_->webViewKit()->window()) kit_->webViewKit()->doCloseWithNotAnimation();
    PalOpenUpload::instance().cancelUpload();
    // Takes the scripted engine out again, so it does not stay behind for other tests in the same
    // process.
    wk::WebEngine::setFactory({});
  }
  // Looked up on each call, so it follows the controller of the share that is open now; a share
  // must have been opened first.
  wk::ScriptedEngine* page() {
    return wk::ScriptedEngine::of(kit_->webViewKit()->webViewController()->webview->webView());
  }
  void navigate(const std::string& url) { page()->navigate(ns::URLRequest::withString(url)); }
  // The callbacks the application received on its "orbis" scheme, read back as replies.
  std::vector<std::string> replies() {
    // Openings still queued on the main loop are delivered first, otherwise a late or doubled
    // callback would be missed.
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
    std::vector<std::string> out;
    for (const auto& received : self_.receivedURLs()) {
      auto message = PalApiMessageAndUrlConverter::messageWithUrl(ns::URL::URLWithString(received.url));
      auto* result = message ? dynamic_cast<PalApiResultObject*>(message->object().get()) : nullptr;
      // Code and description joined by a space, so success without a description reads "0 ". The
      // list covers the whole test, not just what came since the last call.
      out.push_back(result ? result->error().value_or("(none)") + " " + result->errorDescription().value_or("")
                           : "(unreadable) " + received.url);
    }
    return out;
  }

  testkit::TempDevice device_;
  OpenPlatformPeer platform_;
  testkit::PeerApplication self_{"com.example.self", {"orbis1234"}, "Self"};
  std::shared_ptr<PalWebViewKit> kit_ = std::make_shared<PalWebViewKit>();
};

TEST_F(PalWebViewKitTest, ShareParametersFollowTheObject) {
  auto text = [](std::string title) {
    auto object = PalApiTextObject::objectWithText("hello");
    object->setTitle(std::move(title));
    return PalApiMessage::messageWithObject(object, 5);
  };
  ns::Dictionary param;
  // Forty units are kept whole, but 41 are cut to 39, not to 40.
  ASSERT_EQ(kit_->setSDKWebShareParam(*text(std::string(40, 'a')), param), 0);
  EXPECT_EQ(param["title"], ns::Value(std::string(40, 'a')));
  EXPECT_EQ(param["shareType"], ns::Value("6"));
  EXPECT_EQ(param["textData"], ns::Value("hello"));
  EXPECT_EQ(param["appId"], ns::Value("1234"));
  EXPECT_EQ(param["nobar"], ns::Value("1"));
  EXPECT_EQ(param["sdkv"], ns::Value("2.9.3"));
  EXPECT_FALSE(param.contains("uploadid"));
  // The call fills a dictionary the caller owns, so entries of the previous object must go or the
  // checks for absent keys would see them.
  param.clear();
  ASSERT_EQ(kit_->setSDKWebShareParam(*text(std::string(41, 'a')), param), 0);
  EXPECT_EQ(param["title"], ns::Value(std::string(39, 'a')));
  param.clear();
  std::string chinese;
  for (int i = 0; i < 41; ++i) chinese += "题";
  ASSERT_EQ(kit_->setSDKWebShareParam(*text(chinese), param), 0);
  // Each of these characters takes three bytes in UTF-8 but one UTF-16 unit. 41 of them, 123
  // bytes, come down to 39 units, so the title is measured in units and not bytes.
  EXPECT_EQ(ns::utf16Length(param["title"].stringValue()), 39u);

  // The last three fields are read only when the result is 0; refused objects carry a null
  // shareType.
  struct Case {
    const char* name;
    std::shared_ptr<PalApiMessage> message;
    int result;
    const char* shareType;
    bool uploadid;
    bool imageUrl;
  };
  auto audio = PalApiAudioObject::objectWithURL(ns::URL::URLWithString("http://a.example/"), "A", std::nullopt,
                                                PalOptionalData(ns::Data::fromString("img")));
  auto video = PalApiVideoObject::objectWithURL(ns::URL::URLWithString("http://v.example/"), "V", std::nullopt,
                                                PalOptionalData());
  // For news a preview address wins over data: type "3" with imageUrl and no upload. Data alone
  // gives "2" with an upload, and neither gives "3" again. Audio and image data are uploaded too,
  // while the video without data gets no upload identifier.
  const std::vector<Case> cases = {
      {"news with data and URL",
       newsMessage(ns::URL::URLWithString("http://p.example/i.png"), ns::Data::fromString("i")), 0, "3", false, true},
      {"news with data only", newsMessage(std::nullopt, ns::Data::fromString("i")), 0, "2", true, false},
      {"news with nothing", newsMessage(std::nullopt, std::nullopt), 0, "3", false, false},
      {"audio with data", PalApiMessage::messageWithObject(audio, 5), 0, "7", true, false},
      {"video without data", PalApiMessage::messageWithObject(video, 5), 0, "5", false, false},
      {"image",
       PalApiMessage::messageWithObject(
           PalApiImageObject::objectWithData(ns::Data::fromString("i"), std::nullopt, "I", std::nullopt), 5),
       0, "1", true, false},
      {"pay", PalApiMessage::messageWithObject(PalApiPayObject::objectWithOrderNo("1", "2"), 5), 1, nullptr, false,
       false},
      {"link without address",
       PalApiMessage::messageWithObject(PalApiNewsObject::objectWithURL(std::nullopt, "T", "D", PalOptionalData()), 5),
       5, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    param.clear();
    // Peeked afresh for each case, because the page has to be told the number the coming upload
    // will use.
    const std::uint32_t before = PalOpenUpload::instance().peekUploadID();
    ASSERT_EQ(kit_->setSDKWebShareParam(*c.message, param), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(param["shareType"], ns::Value(c.shareType));
    EXPECT_EQ(param.contains("uploadid"), c.uploadid);
    if (c.uploadid) {
      EXPECT_EQ(param["uploadid"], ns::Value(std::to_string(before)));
    }
    EXPECT_EQ(param.contains("imageUrl"), c.imageUrl);
  }

  // Stands last because it leaves the store without an application id; the next SetUp puts it
  // back.
  PalApiDatastore::instance().setAppId(std::nullopt);
  param.clear();
  EXPECT_EQ(kit_->setSDKWebShareParam(*text("t"), param), -1);
  EXPECT_EQ(kit_->openSDKWebPalShare(text("t")), -1);
}

TEST_F(PalWebViewKitTest, ThePageCallbackIsDeliveredOnce) {
  ASSERT_EQ(kit_->openSDKWebPalShare(newsMessage(std::nullopt, std::nullopt, 7)), 0);
  ASSERT_TRUE(kit_->webViewKit()->window());
  // at() throws if the page loaded nothing, where plain indexing would read past the end.
  const std::string opened = page()->loads().at(0).request.url()->absoluteString();
  EXPECT_TRUE(opened.starts_with(platform_.url(PalWebSharePalSpacePath) + "?")) << opened;
  EXPECT_NE(opened.find("access_token=TOKEN"), std::string::npos);

  // Look-alikes of the callback load like any page and send nothing.
  const std::string tail = "action=shareToPal&result=complete&response=%7B%22ret%22%3A0%7D";
  // Scheme and host must both match as a whole. The four addresses add a suffix to the host, move
  // the callback into another host's path, add a digit to the scheme, and use http with the right
  // host.
  for (const std::string& lookAlike : {"orbis1234://" + PalAuthCallbackHost() + ".evil.example/?#" + tail,
                                       "http://evil.example/orbis1234/" + PalAuthCallbackHost() + "/?#" + tail,
                                       "orbis12345://" + PalAuthCallbackHost() + "/?#" + tail,
                                       "http://" + PalAuthCallbackHost() + "/orbis1234?#" + tail}) {
    const std::size_t loads = page()->loads().size();
    navigate(lookAlike);
    EXPECT_EQ(page()->loads().size(), loads + 1) << lookAlike;
  }
  EXPECT_EQ(kit_->isClosed(), 0);

  const std::size_t loads = page()->loads().size();
  navigate(callback(tail));
  // A real callback is handled instead of loaded, so the count of loads stands still.
  EXPECT_EQ(page()->loads().size(), loads);  // refused
  EXPECT_TRUE(kit_->isComplete());
  EXPECT_EQ(kit_->isClosed(), 1);
  navigate(callback("action=shareToPal&result=cancel"));  // a second callback of the same share
  // Neither a second callback nor the closing of the page may send again. The single reply is "0 "
  // from the first callback; had the cancel won, it would start with -4.
  kit_->webViewKitDidFinishedWithError(*kit_->webViewKit(), ns::Error());
  EXPECT_EQ(replies(), (std::vector<std::string>{"0 "}));
}

TEST_F(PalWebViewKitTest, ClosingSendsTheOneCallback) {
  ASSERT_EQ(kit_->openSDKWebPalShare(newsMessage(std::nullopt, std::nullopt)), 0);
  // The page has reported nothing so far, so closing counts as the user giving up and sends -4.
  kit_->webViewKitDidFinishedWithError(*kit_->webViewKit(), ns::Error());
  EXPECT_EQ(replies(), (std::vector<std::string>{"-4 the user give up the current operation"}));
  // The window goes only after further turns of the run loop, and it has to be gone before the
  // same kit opens the next share.
  ASSERT_TRUE(waitFor([&] { return !kit_->webViewKit()->window(); }));

  ASSERT_EQ(kit_->openSDKWebPalShare(newsMessage(std::nullopt, std::nullopt)), 0);
  EXPECT_EQ(kit_->isClosed(), 0);
  // The bridge call only records the result. The reply goes out on closing, now with code 0
  // instead of -4, and the second closing adds nothing.
  navigate("openjsbridge://updateShareResult?ret=0");
  EXPECT_TRUE(kit_->isComplete());
  kit_->webViewKitDidFinishedWithError(*kit_->webViewKit(), ns::Error());
  kit_->webViewKitDidFinishedWithError(*kit_->webViewKit(), ns::Error());
  // Two replies for two shares: the first entry is still the one from above, since the peer's list
  // grows through the test.
  EXPECT_EQ(replies(), (std::vector<std::string>{"-4 the user give up the current operation", "0 "}));
}

TEST_F(PalWebViewKitTest, TheUploadBridgeSendsTheShareImage) {
  // GIF data is not recompressed on the way, so the very same bytes can be searched for in the
  // request body.
  auto image = PalApiImageObject::objectWithData(ns::Data::fromString("GIF89a-image"), std::nullopt, "I", std::nullopt);
  ASSERT_EQ(kit_->openSDKWebPalShare(PalApiMessage::messageWithObject(image, 5)), 0);
  navigate("openjsbridge://uploadImage?openid=OID&access_token=AT&context=c1");
  ASSERT_TRUE(waitFor([&] { return !platform_.requestsTo(OpenPlatformPeer::kShareImageUploadPath).empty(); }));
  const auto body = platform_.requestsTo(OpenPlatformPeer::kShareImageUploadPath)[0].body;
  EXPECT_NE(body.find("GIF89a-image"), std::string::npos);
  // The blank line before and the line break after make this match a whole form value. It is the
  // page's token AT, not the TOKEN held in the datastore.
  EXPECT_NE(body.find("\r\n\r\nAT\r\n"), std::string::npos);
  // The service's answer comes back later than the request is seen, so it needs its own wait. It
  // reaches the page as a script call, and the context c1 ties it to the page's request.
  ASSERT_TRUE(waitFor([&] {
    for (const auto& script : page()->evaluatedScripts()) {
      if (script.starts_with("uploadImageCallback({") && script.find("\"context\":\"c1\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
}

TEST(PalWebViewKitCallback, RepliesReadBack) {
  testkit::TempDevice device;
  // The expected scheme is built from this id, so without it no address below would count as a
  // callback.
  PalApiDatastore::instance().setAppId("1234");
  struct Case {
    std::string url;
    const char* reply;  // nullptr: no message
  };
  // The escaped response of the second case is {"ret":3,"msg":"busy"}, hence "3 busy". An odd
  // result or an unreadable response still gives a message, with -5. No message at all comes from
  // another action, a longer host, or parameters in the query instead of the fragment; the
  // scheme's case does not matter.
  const std::vector<Case> cases = {
      {callback("action=shareToPal&result=cancel"), "-4 the user give up the current operation"},
      {callback("action=share&result=complete&response=%7B%22ret%22%3A3%2C%22msg%22%3A%22busy%22%7D"), "3 busy"},
      {callback("action=shareToPal&result=odd"), "-5 unknown error"},
      {callback("action=shareToPal&result=complete&response=notjson"), "-5 unknown error"},
      {callback("action=login&result=cancel"), nullptr},
      {"ORBIS1234://" + PalAuthCallbackHost() + "/?#action=shareToPal&result=cancel",
       "-4 the user give up the current operation"},
      {"orbis1234://x" + PalAuthCallbackHost() + "/?#action=shareToPal&result=cancel", nullptr},
      {"orbis1234://" + PalAuthCallbackHost() + "/?action=shareToPal&result=cancel", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = ns::URL::URLWithString(c.url);
    ASSERT_TRUE(url);
    auto message = PalWebViewKit::messageWithSafariUrl(*url);
    ASSERT_EQ(message != nullptr, c.reply != nullptr);
    if (!message) continue;
    EXPECT_EQ(message->type(), 6u);
    auto& result = static_cast<PalApiResultObject&>(*message->object());
    EXPECT_EQ(*result.error() + " " + result.errorDescription().value_or(""), c.reply);
  }
}

TEST(PalWebViewKitParsing, PairsWithASecondEquals) {
  // This parser drops a pair with a second "=", with no name or with no "=" at all, and decodes
  // percent escapes: b, the unnamed 4 and d are gone.
  EXPECT_EQ(PalWebViewKit::dictionaryByParseUrlFromSeparator("x://h/?#a=1&b=2=3&=4&c=%E4%B8%AD&d", "?#"),
            (ns::Dictionary{{"a", "1"}, {"c", "中"}}));
  // The separator has to occur as a whole; "?" alone yields nothing.
  EXPECT_EQ(PalWebViewKit::dictionaryByParseUrlFromSeparator("x://h/?a=1", "?#"), ns::Dictionary());
  // The bridge parser treats the same pair differently: b=2=3 keeps the 2 instead of being
  // dropped.
  EXPECT_EQ(PalWebViewKit::parseJSURLParamter(*ns::URL::URLWithString("openjsbridge://c?a=1&b=2=3&d")),
            (ns::Dictionary{{"a", "1"}, {"b", "2"}}));
}

}  // namespace
