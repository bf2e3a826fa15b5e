/*
 * Sends messages between the application and Kite over pasteboards and checks what arrives, what
 * comes back and what is left behind. A request is packed into an AppCommunicateData, stored under
 * the application's ID, and announced by opening a Kite URL; Kite's answer comes back as a URL to
 * the handler the fixture registers, and the reply is then read under the same ID. The order
 * matters: the message must be stored before the URL opens, and reading a parsed message uses it
 * up. The systemVersion fact picks the transport, the general pasteboard at 9.3 and separate data
 * and file pasteboards at 6.1.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/Device.h"
#include "kite/AppCommunicate.h"
#include "kite/KiteApiUtil.h"
#include "kite/tests/KiteFixtures.h"
#include "ns/PropertyList.h"
#include "ns/RunLoop.h"
#include "testkit/ConsoleLogCapture.h"
#include "testkit/Eventually.h"
#include "testkit/PipedChild.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/KitePeer.h"
#include "ui/Application.h"
#include "ui/Pasteboard.h"

namespace {

using kitetest::appOptions;
using kitetest::pageShare;

constexpr const char* kCommunicateAppID = "kt7d3a9e";

// A request the codec refuses records a test failure but does not stop the caller, which still
// gets the message object back.
AppCommunicateData packed(const BaseReq& request) {
  AppCommunicateData message;
  EXPECT_TRUE(message.ReqToData(request));
  return message;
}

// The result of write is dereferenced unchecked, so pass only values that a binary property list
// can hold.
ns::Data plist(const ns::Value& value) { return *ns::PropertyList::write(value, ns::PropertyList::BinaryFormat_v1_0); }

class AppCommunicateTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The handler captures this and appends to urls_, so it must be unregistered in TearDown,
    // before the fixture's members are destroyed.
    token_ = device_.device()->registerURLHandler(
        "com.example.app", [this](const std::string& url, const std::string&) { urls_.push_back(url); });
  }
  void TearDown() override { device_.device()->unregisterURLHandler(token_); }

  std::shared_ptr<ui::Pasteboard> general() { return ui::Pasteboard::generalPasteboard(); }
  // Sends the message to Kite as the application does and waits for Kite's answer.
  std::shared_ptr<AppCommunicateData> exchange(const AppCommunicateData& message) {
    // urls_ keeps the URLs of earlier exchanges, so the wait below looks for growth. On a second
    // exchange before is 1, and the loop runs until a second URL is there.
    const std::size_t before = urls_.size();
    // Stored first, because the URL carries the application ID and the operation but not the
    // message itself.
    EXPECT_TRUE(AppCommunicate::setAppCommunicateData(message, kCommunicateAppID));
    EXPECT_TRUE(
        ui::Application::sharedApplication()->openURL(*KiteApiUtil::getKiteUrl(kCommunicateAppID, 0, "sendreq/?")));
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return urls_.size() > before; }));
    EXPECT_TRUE(KiteApiUtil::isAppOpenUrl(*ns::URL::URLWithString(urls_.back()), kCommunicateAppID));
    // This read takes the reply off the pasteboard, and at 9.3 it is also what brings the user's
    // text back.
    return AppCommunicate::appCommunicateDataForAppID(kCommunicateAppID);
  }

  testkit::TempDevice device_{appOptions(kCommunicateAppID)};
  std::vector<std::string> urls_;
  uint64_t token_ = 0;
};

TEST_F(AppCommunicateTest, KiteAnswersEachShareOnBothTransports) {
  testkit::KitePeer kite;
  // Two versions times four answers make eight exchanges: the first four use the general
  // pasteboard, the last four the separate ones.
  for (const char* version : {"9.3", "6.1"}) {
    device_.setProfileFact("systemVersion", version);
    // 4242 is none of the peer's named answers. It must come back unchanged, which shows that a
    // share's error code is passed on and not mapped to a known set.
    for (std::int32_t answer :
         {testkit::KitePeer::kSuccess, testkit::KitePeer::kCancel, testkit::KitePeer::kFailure, std::int32_t{4242}}) {
      SCOPED_TRACE(std::string("system ") + version + ", answer " + std::to_string(answer));
      ASSERT_TRUE(general()->setString("the user's text"));
      kite.setAnswer(answer);
      const AppCommunicateData sent = packed(*pageShare());
      auto reply = exchange(sent);
      ASSERT_TRUE(reply);
      auto response = std::dynamic_pointer_cast<SendMessageToKTResp>(reply->DataToResp());
      ASSERT_TRUE(response);
      EXPECT_EQ(response->errCode(), answer);
      EXPECT_EQ(response->lang(), "en");
      // At 9.3 the message took the text's place and the read restored it; at 6.1 the general
      // pasteboard was not used for the message at all.
      EXPECT_EQ(general()->string(), "the user's text");

      const auto exchanges = kite.exchanges();
      // seen refers into the local copy above, so that copy has to stay alive as long as seen is
      // used.
      const auto& seen = exchanges.back();
      EXPECT_EQ(seen.appID, kCommunicateAppID);
      EXPECT_EQ(seen.operation, "sendreq");
      EXPECT_EQ(seen.refusal, "");
      EXPECT_EQ(seen.message, ns::Value(*sent.propertList()));
    }
  }
}

TEST_F(AppCommunicateTest, KiteRefusesWhatBreaksItsRulesAndFileDataReachesIt) {
  testkit::KitePeer kite;
  // Written without the codec's checks: Kite holds the limits itself.
  auto internal = KTMediaInternalMessage::message();
  // One character over the longest title that is accepted: KTApiTests sends 512 and has 513
  // refused.
  internal->setTitle(std::string(513, 't'));
  internal->setObjectType(5);
  internal->setMediaUrl("https://example.com/p");
  AppCommunicateData unchecked;
  unchecked.initCommonField(1010);
  ASSERT_TRUE(unchecked.MakeMediaInternalMessage(internal));
  auto reply = exchange(unchecked);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->DataToResp()->errCode(), testkit::KitePeer::kFailure);
  // The failure code alone could have another cause; the refusal text has to name the title.
  EXPECT_NE(kite.exchanges().back().refusal.find("title"), std::string::npos);

  for (const char* version : {"9.3", "6.1"}) {
    device_.setProfileFact("systemVersion", version);
    auto file = KTFileObject::object();
    file->setFileExtension("bin");
    file->setFileData(ns::Data(std::string(100000, 'f')));
    auto request = pageShare();
    request->message()->setMediaObject(file);
    reply = exchange(packed(*request));
    ASSERT_TRUE(reply) << version;
    EXPECT_EQ(reply->DataToResp()->errCode(), testkit::KitePeer::kSuccess) << version;
    // A success answer does not prove that the bytes arrived, so the 100000 bytes Kite saw are
    // compared in full.
    EXPECT_EQ(kite.exchanges().back().fileData, ns::Data(std::string(100000, 'f'))) << version;
  }
}

TEST_F(AppCommunicateTest, AReplyThatDoesNotParseStaysOnThePasteboard) {
  testkit::KitePeer kite;
  kite.setReplyBytes(ns::Data::fromString("damaged reply"));
  // exchange still sees a reply URL here, as its own expectations hold. The null comes from the
  // read after it, which cannot parse what Kite left.
  EXPECT_FALSE(exchange(packed(*pageShare())));
  EXPECT_EQ(general()->dataForPasteboardType("content"), ns::Data::fromString("damaged reply"));
}

// A message that does not parse is read once, not again for every reply URL while the
// pasteboard stays as it was (it may be tens of megabytes); once the pasteboard changes, the
// next message is read.
TEST_F(AppCommunicateTest, AMessageThatDoesNotParseIsReadAgainOnlyOnceThePasteboardChanges) {
  testkit::ConsoleLogCapture log;
  // Counts the messages logged since the capture began, so the expected numbers below add up over
  // the whole test.
  auto logged = [&] {
    const std::string text = log.text();
    std::size_t n = 0;
    for (std::size_t at = text.find("does not parse"); at != std::string::npos;
         at = text.find("does not parse", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(general()->setData(ns::Data(std::string(1 << 20, 'x')), "content"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(AppCommunicate::appCommunicateDataForAppID(kCommunicateAppID));
  // Three reads of the same damaged bytes, one line in the log: the second and third did not parse
  // again.
  EXPECT_EQ(logged(), 1u);
  EXPECT_EQ(general()->pasteboardTypes(), std::vector<std::string>{"content"});  // left in place

  ASSERT_TRUE(general()->setData(ns::Data::fromString("damaged again"), "content"));
  EXPECT_FALSE(AppCommunicate::appCommunicateDataForAppID(kCommunicateAppID));
  // The new bytes are damaged too, so the count going from 1 to 2 is the proof that they were
  // read.
  EXPECT_EQ(logged(), 2u);

  ns::Dictionary all;
  // An empty dictionary under the application's ID is enough for the read to return a message. It
  // also shows that an earlier failure does not block a good message.
  all.set(kCommunicateAppID, ns::Value(ns::Dictionary()));
  ASSERT_TRUE(general()->setData(plist(ns::Value(all)), "content"));
  EXPECT_TRUE(AppCommunicate::appCommunicateDataForAppID(kCommunicateAppID));
}

TEST_F(AppCommunicateTest, TheGeneralPasteboardKeepsTheUsersText) {
  const AppCommunicateData message = packed(*pageShare());
  // Nothing copied: nothing is restored, and an emptied "content" item is left.
  ASSERT_TRUE(general()->setString(""));
  ASSERT_TRUE(AppCommunicate::setAppCommunicateData(message, kCommunicateAppID));
  // old_text is the key under which a send keeps the user's copied text inside the message list.
  // An empty string counts as nothing copied, so the key is absent.
  auto all = ns::PropertyList::read(*general()->dataForPasteboardType("content"));
  EXPECT_FALSE(all->contains("old_text"));
  ASSERT_TRUE(AppCommunicate::appCommunicateDataForAppID(kCommunicateAppID));
  EXPECT_EQ(general()->pasteboardTypes(), std::vector<std::string>{"content"});
  EXPECT_EQ(general()->dataForPasteboardType("content"), ns::Data());

  // Two sends that nobody reads in between keep the text the user had copied.
  ASSERT_TRUE(general()->setString("copied"));
  ASSERT_TRUE(AppCommunicate::setAppCommunicateData(message, kCommunicateAppID));
  // By now the pasteboard holds the first message in place of the text, so the text survives only
  // if this send carries the earlier old_text over.
  ASSERT_TRUE(AppCommunicate::setAppCommunicateData(message, kCommunicateAppID));
  EXPECT_TRUE(AppCommunicate::appCommunicateDataForAppID(kCommunicateAppID));
  EXPECT_EQ(general()->string(), "copied");

  // What a refused read leaves behind. When text is set, it is the string expected back and
  // emptied is not looked at; otherwise emptied tells whether the content item is blank or
  // unchanged.
  struct Case {
    const char* what;
    ns::Data content;
    bool emptied;
    std::optional<std::string> text;
  };
  // A complete, valid message, so that in the case below only its key, "other", keeps it from
  // being read.
  const ns::Value entry(*message.propertList());
  // Bytes that do not parse stay as they were. A list that does parse is used up even though the
  // read returns null, and an old_text in it is given back to the user.
  const std::vector<Case> cases = {
      {"bytes that do not parse", ns::Data::fromString("junk"), false, std::nullopt},
      {"a list that is no dictionary", plist(ns::Value::array({"a"})), true, std::nullopt},
      {"another application's message", plist(ns::Value::dictionary({{"other", entry}, {"old_text", "mine"}})), true,
       "mine"},
      {"an entry that is no dictionary", plist(ns::Value::dictionary({{kCommunicateAppID, "text"}})), true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(general()->setData(c.content, "content")) << c.what;
    EXPECT_FALSE(AppCommunicate::appCommunicateDataForAppID(kCommunicateAppID)) << c.what;
    if (c.text) {
      EXPECT_EQ(general()->string(), c.text) << c.what;
    } else {
      EXPECT_EQ(general()->dataForPasteboardType("content"), c.emptied ? ns::Data() : c.content) << c.what;
    }
  }
}

TEST_F(AppCommunicateTest, BeforeSystem7EachApplicationReadsOnlyItsOwnEntry) {
  device_.setProfileFact("systemVersion", "6.1");
  ASSERT_TRUE(general()->setString("copied"));
  auto file = KTFileObject::object();
  file->setFileExtension("txt");
  file->setFileData(ns::Data::fromString("file"));
  auto request = pageShare();
  request->message()->setMediaObject(file);
  const AppCommunicateData ours = packed(*request);
  const AppCommunicateData theirs = packed(*pageShare("theirs"));
  // Two applications write one after the other. The second write must add its entry to the list
  // and not replace it, which the size of 2 below shows.
  ASSERT_TRUE(AppCommunicate::setAppCommunicateData(theirs, "other"));
  ASSERT_TRUE(AppCommunicate::setAppCommunicateData(ours, kCommunicateAppID));
  auto data = AppCommunicate::getDataPasteboard();
  EXPECT_TRUE(data->isPersistent());
  EXPECT_EQ(AppCommunicate::propertyListForAllApp()->size(), 2u);
  EXPECT_EQ(AppCommunicate::getFilePasteboard()->dataForPasteboardType("content"), ns::Data::fromString("file"));

  auto read = AppCommunicate::appCommunicateDataForAppID(kCommunicateAppID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->fileData(), ns::Data::fromString("file"));
  // The application reads back its own share with no Kite in between, so the message decodes as a
  // request from Kite to show it.
  auto show = std::dynamic_pointer_cast<ShowMessageFromKTReq>(read->DataToReq());
  ASSERT_TRUE(show);
  EXPECT_EQ(std::dynamic_pointer_cast<KTFileObject>(show->message()->mediaObject())->fileData(),
            ns::Data::fromString("file"));
  // The file's bytes lie apart from the message, so the read has to empty both places.
  EXPECT_EQ(AppCommunicate::getFilePasteboard()->dataForPasteboardType("content"), ns::Data());
  // The entry went with the first read; a second one finds nothing for this ID although the other
  // application's entry is still there.
  EXPECT_FALSE(AppCommunicate::appCommunicateDataForAppID(kCommunicateAppID));

  // The other application's message waits for its own reader.
  auto left = AppCommunicate::propertyListForAllApp();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->keys(), std::vector<std::string>{"other"});
  auto their = AppCommunicate::appCommunicateDataForAppID("other");
  ASSERT_TRUE(their);
  EXPECT_EQ(their->mediaMessage()->title(), "theirs");
  EXPECT_EQ(general()->string(), "copied");  // the general pasteboard is not used

  // This parses but is no dictionary, so it is emptied, by the same rule as on the general
  // pasteboard.
  ASSERT_TRUE(data->setData(plist(ns::Value("no dictionary")), "content"));
  EXPECT_FALSE(AppCommunicate::appCommunicateDataForAppID(kCommunicateAppID));
  EXPECT_EQ(data->dataForPasteboardType("content"), ns::Data());
}

#ifdef KITE_PEER_PROGRAM
TEST_F(AppCommunicateTest, TheKitePeerProgramAnswersFromAProcessOfItsOwn) {
  testkit::PipedChild kite({KITE_PEER_PROGRAM, "--answer", "cancel"});
  // Opening the URL needs an installed Kite, so wait until the other process says that it is.
  ASSERT_TRUE(kite.waitForOutput("Kite is installed")) << kite.seen();
  ASSERT_TRUE(general()->setString("copied"));
  ASSERT_TRUE(AppCommunicate::setAppCommunicateData(packed(*pageShare()), kCommunicateAppID));
  ASSERT_TRUE(
      ui::Application::sharedApplication()->openURL(*KiteApiUtil::getKiteUrl(kCommunicateAppID, 0, "sendreq/?")));
  // The URL leaves on the next turn of the main loop.
  bool left = false;
  // This block is queued behind the URL, so once it has run, the URL has left this process.
  ns::RunLoop::main().perform([&] { left = true; });
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return left; }));
  std::vector<std::pair<std::string, std::string>> answered;
  ASSERT_TRUE(testkit::eventually([&] {
    // The reply comes from another process and is fetched from the device's inbox. Taking empties
    // the inbox, so the result is kept outside the lambda for the checks below.
    answered = device_.device()->takeInbox("com.example.app");
    return !answered.empty();
  })) << kite.seen();
  EXPECT_EQ(answered[0].second, testkit::KitePeer::kBundleIdentifier);
  auto reply = AppCommunicate::appCommunicateDataForAppID(kCommunicateAppID);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->DataToResp()->errCode(), testkit::KitePeer::kCancel);
  EXPECT_EQ(general()->string(), "copied");
  // The program prints the code it answered with: cancel on its command line becomes -2.
  EXPECT_TRUE(kite.waitForOutput("answered -2")) << kite.seen();
}
#endif

}  // namespace
