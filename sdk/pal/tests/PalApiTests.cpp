/*
 * Drives sending, answer handling and registration in PalApi against two peers: one plays the
 * installed Pal application, the other the platform's server. A test picks the URL schemes Pal
 * offers and the message to send, then checks the result code, what the peers received or what the
 * share log holds. Much of the work finishes on the main loop, so results beyond the return code
 * need the loop to run first. The datastore, task slot, windows and web engine factory are shared
 * by the whole process, which is why the fixture sets them up and clears them around every test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "PalTestSupport.h"
#include "cg/ColorSpace.h"
#include "cg/DataProvider.h"
#include "cg/Image.h"
#include "ns/RunLoop.h"
#include "pal/PalApi.h"
#include "pal/PalApiDatastore.h"
#include "pal/PalApiTask.h"
#include "pal/PalOpenApiUtility.h"
#include "pal/PalWebViewKit.h"
#include "testkit/PeerApplication.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/OpenPlatformPeer.h"
#include "testkit/peers/PalPeer.h"
#include "ui/Image.h"
#include "ui/Window.h"
#include "wk/ScriptedEngine.h"
#include "wk/WebEngine.h"

namespace {

// Takes the list by value, so the caller's copy keeps its schemes. Names that are not in the list
// are ignored.
std::vector<std::string> without(std::vector<std::string> schemes, const std::vector<std::string>& gone) {
  std::erase_if(schemes, [&](const std::string& s) { return std::find(gone.begin(), gone.end(), s) != gone.end(); });
  return schemes;
}

std::shared_ptr<PalApiObject> text(std::uint64_t cflag = 0) {
  auto object = PalApiTextObject::objectWithText("hello");
  object->setCflag(cflag);
  return object;
}

// Carries preview bytes, not an address, so sending needs no fetch and can give its final result
// at once.
std::shared_ptr<PalApiNewsObject> news(std::string title = "News") {
  return PalApiNewsObject::objectWithURL(ns::URL::URLWithString("http://news.example/a"), std::move(title), "Body",
                                         PalOptionalData(ns::Data::fromString("preview")));
}

class PalApiTest : public ::testing::Test {
protected:
  void SetUp() override {
    wk::ScriptedEngine::install();
    platform_.pointSDKHere();
    // The datastore is a single instance that outlives a test, so values an earlier test stored,
    // such as the application name, have to be overwritten here.
    auto& store = PalApiDatastore::instance();
    store.setScheme(kScheme);
    store.setAppId("1234");
    store.setOpenId(std::nullopt);
    store.setUin(std::nullopt);
    store.setAppName(std::nullopt);
  }
  void TearDown() override {
    // A task still running would go on using the peer and device after the fixture has destroyed
    // them, so this wait comes first.
    EXPECT_TRUE(ns::RunLoop::main().runUntil([] { return PalApiTask::runningTask() == nullptr; },
                                             std::chrono::steady_clock::now() + std::chrono::seconds(30)))
        << "timed out";
    PalApiTask::setShareSender(nullptr);
    // A page window left up would be drawn in every later test of this process.
    for (const auto& w : ui::Window::visibleWindows()) w->setHidden(true);
    wk::WebEngine::setFactory({});
  }

  // What the share log holds so far.
  std::string readLog() const {
    // A log that does not exist yet reads as an empty string. Lines add up over a test, so a
    // search also finds what earlier sends wrote.
    std::ifstream in(device_.documentsPath() + "/PalApi.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The device is built first and destroyed last, so the platform peer lives entirely within its
  // lifetime.
  testkit::TempDevice device_;
  testkit::OpenPlatformPeer platform_;
};

// Checks the order in which sendMessage looks for reasons to refuse, one row per situation. A chat
// succeeds with mpalwpa as the only scheme, while a text with only mpal gives 1 and with no Pal at
// all gives 2, so the required schemes depend on the kind of object.
TEST_F(PalApiTest, TheFirstCheckThatFiresDecides) {
  const auto all = testkit::PalPeer::allSchemes();
  auto wpa = PalApiWPAObject::objectWithUin("20002");
  auto tribeLink = news("abc");
  struct Case {
    const char* name;
    std::vector<std::string> schemes;  // of the installed Pal; empty: no Pal
    bool registered;
    std::shared_ptr<PalApiMessage> message;
    int result;
  };
  // Rows come in near pairs to pin a boundary: a title of 128 characters passes and 129 gives 5.
  // The link titled "abc" is refused with 5 when sent as type 8, although its length is far below
  // that upper limit.
  const std::vector<Case> cases = {
      {"favourite without the data line", without(all, {"mpalopensdkdataline"}), true, message(text(8)), 8},
      {"chat without Pal's app scheme", {"mpalwpa"}, true, message(wpa), 0},
      {"chat without the chat scheme", without(all, {"mpalwpa"}), true, message(wpa), 2},
      {"game binding without its scheme", without(all, {"mpalgamebindinggroup"}), true,
       message(PalApiGameConsortiumBindingGroupObject::objectWithGameConsortium("s", "u", "z", "G")), 2},
      {"no Pal", {}, true, message(text()), 2},
      {"pay without the wallet", without(all, {"mpalapiwallet"}), true,
       message(PalApiPayObject::objectWithOrderNo("1", "2")), 2},
      {"add friend without its scheme", without(all, {"mpalopensdkfriend"}), true,
       message(PalApiAddFriendObject::objecWithOpenID("F")), 2},
      {"Pal without the share API", {"mpal"}, true, message(text()), 1},
      {"not registered", all, false, message(text()), 6},
      {"a reply type", all, true, message(text(), 6), 3},
      {"no object", all, true, message(nullptr), 4},
      {"PalSpace text", all, true, message(text(), 7), 10000},
      {"PalSpace image", all, true,
       message(PalApiImageObject::objectWithData(ns::Data::fromString("i"), std::nullopt, std::nullopt, std::nullopt),
               7),
       10001},
      {"PalSpace extend", all, true,
       message(PalApiExtendObject::objectWithData(ns::Data::fromString("i"), std::nullopt, std::nullopt, std::nullopt),
               7),
       2},
      {"group tribe without its scheme", without(all, {"mpalopensdkgrouptribeshare"}), true, message(text(), 8), 2},
      {"web image", all, true,
       message(PalApiWebImageObject::objectWithPreviewImageURL(ns::URL::URLWithString("http://i.example/a.png"), "T",
                                                               std::nullopt)),
       5},
      {"link title 129", all, true, message(news(std::string(129, 't'))), 5},
      {"link title 128", all, true, message(news(std::string(128, 't'))), 0},
      {"group tribe link with a short title", all, true, message(tribeLink, 8), 5},
      {"text", all, true, message(text()), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for every row, because the row that is not registered clears the scheme in the
    // shared datastore.
    PalApiDatastore::instance().setScheme(c.registered ? std::optional<std::string>(kScheme) : std::nullopt);
    // A device of its own: an installed application stays on its device.
    testkit::TempDevice device;
    // Declared after the device, so Pal is destroyed before the device it is installed on. It
    // stays null when the row lists no schemes.
    std::unique_ptr<testkit::PalPeer> pal;
    if (!c.schemes.empty()) {
      testkit::PalPeer::Options options;
      options.urlSchemes = c.schemes;
      pal = std::make_unique<testkit::PalPeer>(options);
    }
    EXPECT_EQ(PalApi::sendMessage(c.message), c.result);
    // Work a row leaves on the main loop must finish while its own device and Pal still exist, or
    // it would run against those of the next row.
    ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
  }
}

TEST_F(PalApiTest, AShareReachesPalAndItsAnswerReadsBack) {
  // The test's own application has to be installed under kScheme, or Pal's answer would have no
  // application to open.
  testkit::PeerApplication self("com.example.self", {kScheme}, "Self");
  testkit::PalPeer pal;
  pal.setShareAnswer("-4", "取消");
  auto image = PalApiImageObject::objectWithData(ns::Data::fromString("image bytes"), ns::Data::fromString("prev"),
                                                 "Pic", std::nullopt);
  ASSERT_EQ(PalApi::sendMessage(message(image)), 0);
  // Waits for both halves of the trip: Pal holding the share, and the answering URL arriving back
  // at this application.
  ASSERT_TRUE(waitFor([&] { return !pal.shares().empty() && !self.receivedURLs().empty(); }));
  const auto share = pal.shares().at(0);
  EXPECT_EQ(share.fileType, "img");
  EXPECT_EQ(share.title, "Pic");
  // The callback name is the registered scheme, which is how Pal knows where to send its answer.
  EXPECT_EQ(share.query["callback_name"], ns::Value(kScheme));
  EXPECT_EQ(share.query["cflag"], ns::Value("0"));
  EXPECT_EQ(share.largeData["file_data"], ns::Value(ns::Data::fromString("image bytes")));
  EXPECT_EQ(share.largeData["previewimagedata"], ns::Value(ns::Data::fromString("prev")));

  auto reply = PalApi::handleOpenURL(ns::URL::URLWithString(self.receivedURLs().at(0).url));
  ASSERT_TRUE(reply);
  // Type 6 marks a reply. The same type is refused with 3 when an application tries to send it.
  EXPECT_EQ(reply->type(), 6u);
  auto* result = dynamic_cast<PalApiResultObject*>(reply->object().get());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), "-4");
  // The description is not ASCII, so this also shows that the text survives being carried in a
  // URL.
  EXPECT_EQ(result->errorDescription(), "取消");
  // The share was reported.
  ASSERT_TRUE(waitFor([&] { return !platform_.requestsTo("/cgi-bin/appstage/mstats_report").empty(); }));
}

TEST_F(PalApiTest, ALinkWithOnlyAPreviewAddressIsSentAfterTheFetch) {
  testkit::PalPeer pal;
  // 4 x 4 pixels of 4 bytes, all 200. Colour never exceeds alpha, so the pixels are valid in
  // premultiplied form.
  const std::vector<std::uint8_t> pixels(4 * 4 * 4, 200);
  auto bitmap = cg::Image::create(4, 4, 8, 32, 16, cg::ColorSpace::createDeviceRGB(), cg::BitmapLayoutBGRAPremultiplied,
                                  cg::DataProvider::create(ns::Data(pixels.data(), pixels.size())));
  const ns::Data png = *ui::imagePNGRepresentation(ui::Image::imageWithCGImage(bitmap));
  platform_.enqueue("/p.png", testkit::Reply::ok(png.toString()));
  auto object = PalApiNewsObject::objectWithURL(ns::URL::URLWithString("http://news.example/a"), "News", "Body",
                                                ns::URL::URLWithString(platform_.url("/p.png")));
  // 7 is not a refusal here: the message has been put off until its preview is fetched, and Pal
  // receives it later without a second call.
  EXPECT_EQ(PalApi::sendMessage(message(object)), 7);
  ASSERT_TRUE(waitFor([&] { return !pal.shares().empty(); }));
  EXPECT_EQ(pal.shares()[0].fileType, "news");
  // The fetched bytes are stored in the caller's own object and also reach Pal as data, not as an
  // address.
  EXPECT_TRUE(object->previewImageData());
  EXPECT_TRUE(pal.shares()[0].largeData["previewimagedata"].isData());
}

// Every link here has a preview address that would start a download. The limits must be checked
// before that, since a link that is put off returns 7 and the caller would not learn at once that
// it is invalid.
TEST_F(PalApiTest, ALinkBreakingALimitIsRefusedBeforeItsPreviewIsFetched) {
  testkit::PalPeer pal;
  const auto preview = ns::URL::URLWithString(platform_.url("/p.png"));
  const auto link = [&](PalOptionalURL address, std::string title, std::string description) {
    return PalApiNewsObject::objectWithURL(std::move(address), std::move(title), std::move(description), preview);
  };
  const auto site = ns::URL::URLWithString("http://news.example/a");
  struct Case {
    const char* name;
    std::shared_ptr<PalApiObject> object;
    const char* line;
  };
  const Case cases[] = {
      {"only a preview address", link(std::nullopt, "News", "Body"), "param error: url is nil"},
      {"title 129", link(site, std::string(129, 't'), "Body"), "param error: title is too long"},
      {"description 513", link(site, "News", std::string(513, 'd')), "param error: description is too long"},
      {"no title", link(site, "", "Body"), "param error: title is nil"},
      {"address 1025", link(ns::URL::URLWithString("http://news.example/" + std::string(1005, 'a')), "News", "Body"),
       "param error: url is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PalApi::sendMessage(message(c.object)), 5);
    // The rows expect different lines, so an entry left by an earlier row cannot satisfy a later
    // one.
    EXPECT_NE(readLog().find(c.line), std::string::npos);
  }
  // Gives a download that was started wrongly the chance to show itself before the checks for no
  // task, no request and no share.
  ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
  EXPECT_EQ(PalApiTask::runningTask(), nullptr);
  EXPECT_TRUE(platform_.requestsTo("/p.png").empty());
  EXPECT_TRUE(pal.shares().empty());
}

// Pal is installed but lacks mpalopensdkapiV2, so a type 7 link opens a page inside this
// application. The result is still 0, though Pal itself receives nothing.
TEST_F(PalApiTest, AnOldPalSharesPalSpaceLinksThroughTheWebPage) {
  testkit::PalPeer::Options options;
  options.urlSchemes = without(testkit::PalPeer::allSchemes(), {"mpalopensdkapiV2"});
  testkit::PalPeer pal(options);
  // Declares the application's own URL schemes. The digits in orbis1234 match the app id that
  // SetUp stores.
  device_.setInfo(
      "CFBundleURLTypes",
      ns::Value::array({ns::Value::dictionary({{"CFBundleURLSchemes", ns::Value::array({"orbis1234", kScheme})}})}));
  auto kit = PalWebViewKit::instance()->webViewKit();
  EXPECT_EQ(PalApi::sendMessage(message(news(), 7)), 0);
  ASSERT_TRUE(kit->window());
  EXPECT_TRUE(pal.shares().empty());
  // Closes the page at once, with no animation left to run into the teardown.
  kit->doCloseWithNotAnimation();
}

TEST_F(PalApiTest, RegistrationPutsTheApplicationOnThePasteboard) {
  device_.setInfo("CFBundleDisplayName", ns::Value("Temp App"));
  device_.setInfo("CFBundleVersion", ns::Value("7.1"));
  // The list mixes usable and unusable names: one has no extension and missing.png has no resource
  // behind it. Of the three that remain, only a.png and b.png are expected in the record, so c.png
  // shows that the icons stop at two.
  device_.setInfo("CFBundleIconFiles", ns::Value::array({"noextension", "a.png", "missing.png", "b.png", "c.png"}));
  device_.addResource("a.png", std::string("A"));
  device_.addResource("b.png", std::string("B"));
  device_.addResource("c.png", std::string("C"));
  // Cleared so that the check below proves registration stored the scheme, not SetUp. The
  // application name is already empty for the same purpose.
  PalApiDatastore::instance().setScheme(std::nullopt);
  PalApi::registerPluginWithId(kScheme);
  EXPECT_EQ(PalApiDatastore::instance().scheme(), kScheme);
  EXPECT_EQ(PalApiDatastore::instance().appName(), "Temp App");
  // Pal is created only after registration, so it must find the record on the pasteboard without
  // having been there when it was written.
  testkit::PalPeer pal;
  const auto records = pal.registrations();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->scheme(), kScheme);
  EXPECT_EQ(records[0]->version(), "7.1");
  EXPECT_EQ(records[0]->bundleIdentifier(), device_.bundleIdentifier());
  EXPECT_EQ(records[0]->iconFiles(), (ns::Dictionary{{"a.png", ns::Value(ns::Data::fromString("A"))},
                                                     {"b.png", ns::Value(ns::Data::fromString("B"))}}));
}

}  // namespace
