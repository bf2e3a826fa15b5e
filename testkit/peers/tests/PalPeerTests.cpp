/*
 * Tests the Pal peer from the side of an application that shares to it and logs in through it. The
 * PalPeerTest cases run both in one process: a test opens a URL, the main run loop carries it to
 * the peer, and the answer comes back as a URL that URLRecorder collects. The PalPeerProgram cases
 * start the peer as a separate process and take its answers from the device's inbox. Image data
 * and login requests travel on a pasteboard, which has to be filled before the URL is opened.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "device/ApplicationLock.h"
#include "device/Device.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/RunLoop.h"
#include "pal/PalApiDatastore.h"
#include "pal/PalOpenApiUtility.h"
#include "testkit/PipedChild.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/PalPeer.h"
#include "ui/ApplicationDriver.h"
#include "ui/Pasteboard.h"

namespace {

std::shared_ptr<PalPluginMetadata> registration(const std::string& bundle, const std::string& scheme) {
  auto record = std::make_shared<PalPluginMetadata>();
  record->setBundleIdentifier(bundle);
  record->setScheme(scheme);
  record->setDisplayName(bundle);
  return record;
}

// Another application's side: runs only when a test below starts this executable as that
// application of the device.
TEST(PalPeerOtherApplication, DISABLED_Register) {
  // Both come from the environment of the process that started this one. Without them the test
  // skips, so running the disabled tests by hand does nothing here.
  const char* root = std::getenv("DEVICE_ROOT");
  const char* bundle = std::getenv("PAL_OTHER_BUNDLE");
  if (!root || !bundle) GTEST_SKIP();
  auto device = device::Device::open(root);
  ASSERT_TRUE(device && device::becomeApplication(device, bundle));
  ASSERT_EQ(PalApiDatastore::instance().registerWithMetadata(registration(bundle, "Pal000000FF")), 0);
  // The parent waits for this line. A failed assertion above returns first, so the line appears
  // only after the registration succeeded.
  std::printf("registered %s\n", bundle);
}

// Gives a null value both when the pasteboard has nothing under the type and when its data cannot
// be unarchived.
ns::Value unarchived(const std::shared_ptr<ui::Pasteboard>& board) {
  auto data = board->dataForPasteboardType("psappDataType");
  return data ? ns::KeyedUnarchiver::unarchivedObject(*data, {}).value_or(ns::Value()) : ns::Value();
}

// Keeps the answers in the order they arrive, so urls[n] is the answer to the test's request n as
// long as the test waits between requests.
class URLRecorder : public ui::ApplicationDelegate {
public:
  std::vector<std::string> urls;
  std::optional<bool> openURL(ui::Application&, const ns::URL& url, const std::string&, const ns::Value&) override {
    urls.push_back(url.absoluteString());
    return true;
  }
};

class PalPeerTest : public ::testing::Test {
protected:
  static testkit::TempDevice::Options appOptions() {
    testkit::TempDevice::Options options;
    // The peer's answers come back on these: shares on Pal0000ABCD, logins on orbis123.
    options.urlSchemes = {"exampleapp", "orbis123", "Pal0000ABCD"};
    return options;
  }

  void SetUp() override { driver_->launch(); }

  // Runs the main loop until the application has been opened `count` times.
  bool waitForAnswers(std::size_t count) {
    // Counts from the start of the test, not from the last call: after waitForAnswers(1), the next
    // answer is awaited with waitForAnswers(2).
    return ns::RunLoop::main().runUntil([&] { return recorder_->urls.size() >= count; }, std::chrono::seconds(30));
  }

  // Members are built in this order and destroyed in reverse, so the device exists before the
  // driver and the peer and outlives both.
  testkit::TempDevice device_{appOptions()};
  std::shared_ptr<URLRecorder> recorder_ = std::make_shared<URLRecorder>();
  std::shared_ptr<ui::ApplicationDriver> driver_ = ui::ApplicationDriver::create(recorder_);
  testkit::PalPeer pal_;
};

TEST_F(PalPeerTest, ReadsEveryApplicationsRegistration) {
  // Set before the child starts so that the child inherits it, and removed before the first
  // assertion so that a failure cannot leave it behind for later tests.
  setenv("PAL_OTHER_BUNDLE", "com.example.other", 1);
  testkit::PipedChild other(
      {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=PalPeerOtherApplication.DISABLED_Register"},
      testkit::PipedChild::StandardError::Discarded);
  unsetenv("PAL_OTHER_BUNDLE");
  ASSERT_TRUE(other.waitForOutput("registered com.example.other")) << other.seen();

  // The comparison below depends on order. Waiting for the child's line first puts its
  // registration ahead of this one.
  ASSERT_EQ(PalApiDatastore::instance().registerWithMetadata(registration("com.example.app", "Pal0000ABCD")), 0);
  std::vector<std::string> seen;
  for (const auto& record : pal_.registrations()) {
    seen.push_back(record->bundleIdentifier().value_or("") + " " + record->scheme().value_or(""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"com.example.other Pal000000FF", "com.example.app Pal0000ABCD"}));
}

// A peer run as a program for hours answers every share and keeps none of them.
TEST_F(PalPeerTest, APeerThatKeepsNoRecordsStillAnswersEveryShare) {
  pal_.application().setKeepsRecords(false);
  std::size_t observed = 0;
  // The observer is the only count of received URLs in this test, since the peer's own lists stay
  // empty.
  pal_.setObserver([&](const testkit::PeerApplication::ReceivedURL&) { ++observed; });
  ASSERT_EQ(
      PalApiDatastore::instance().setApiLargeData(ns::Value::dictionary({{"file_data", ns::Value::data("image")}})), 0);
  // All three are opened before the loop runs again, so the wait below covers three answers at
  // once.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(PalOpenApiUtility::openURL(*ns::URL::URLWithString(
        "mpalapi://share/"
        "to_fri?file_type=img&callback_name=Pal0000ABCD&objectlocation=pasteboard&generalpastboard=1")));
  }
  ASSERT_TRUE(waitForAnswers(3));
  EXPECT_EQ(recorder_->urls, std::vector<std::string>(3, "Pal0000ABCD://response_from_pal?error=0"));
  EXPECT_EQ(observed, 3u);
  EXPECT_TRUE(pal_.shares().empty());
  EXPECT_TRUE(pal_.application().receivedURLs().empty());
}

TEST_F(PalPeerTest, AnswersAShareOnTheCallbackScheme) {
  ASSERT_EQ(PalApiDatastore::instance().setApiLargeData(ns::Value::dictionary(
                {{"file_data", ns::Value::data("image bytes")}, {"previewimagedata", ns::Value::data("preview")}})),
            0);
  // The title holds a slash and non-ASCII characters, which Base64 keeps from being read as part
  // of the URL. The peer's record has it decoded again.
  const std::string title = PalOpenApiUtility::base64EncodedStringWithUTF8String("分享 a/b");
  ASSERT_TRUE(PalOpenApiUtility::openURL(*ns::URL::URLWithString(
      "mpalapi://share/to_fri?src_type=app&file_type=img&callback_type=scheme&callback_name=Pal0000ABCD&title=" +
      title + "&objectlocation=pasteboard&generalpastboard=1&shareType=0")));
  ASSERT_TRUE(waitForAnswers(1));
  EXPECT_EQ(recorder_->urls, std::vector<std::string>{"Pal0000ABCD://response_from_pal?error=0"});
  auto shares = pal_.shares();
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].fileType, "img");
  EXPECT_EQ(shares[0].title, "分享 a/b");
  EXPECT_FALSE(shares[0].description);
  // The URL above carries no sdkv; it has been added by the time the peer records the share.
  EXPECT_EQ(shares[0].query["sdkv"], ns::Value("2.9.3"));
  // This Pal reads the general pasteboard, so the large data went there, and the share said so.
  EXPECT_EQ(shares[0].largeData["file_data"], ns::Value::data("image bytes"));

  // Changes the answer to the shares that follow. The description travels in Base64, and the
  // successful answer above had none.
  pal_.setShareAnswer("-4", "用户取消");
  // Unlike the first share, this URL has no generalpastboard=1, so the image bytes put on the
  // general pasteboard earlier must not show up.
  ASSERT_TRUE(PalOpenApiUtility::openURL(*ns::URL::URLWithString(
      "mpalapi://share/to_fri?file_type=img&callback_name=Pal0000ABCD&objectlocation=pasteboard")));
  ASSERT_TRUE(waitForAnswers(2));
  EXPECT_EQ(recorder_->urls[1], "Pal0000ABCD://response_from_pal?error=-4&error_description=" +
                                    PalOpenApiUtility::base64EncodedStringWithUTF8String("用户取消"));
  // Pal reads where the URL points: the named pasteboard holds nothing.
  EXPECT_TRUE(pal_.shares()[1].largeData.isNull());

  // Without a callback scheme Pal has nobody to answer.
  ASSERT_TRUE(PalOpenApiUtility::openURL(*ns::URL::URLWithString("mpalapi://share/to_fri?file_type=text")));
  // No answer will come to wait for, so this waits for the peer to have received its third URL
  // instead.
  ASSERT_TRUE(pal_.application().waitForURLs(3));
  EXPECT_EQ(pal_.shares().size(), 3u);
  EXPECT_EQ(recorder_->urls.size(), 2u);
}

TEST_F(PalPeerTest, AnswersLoginsOnTheirPasteboard) {
  const ns::Value request = ns::Value::dictionary({{"app_id", "123"}, {"response_type", "token"}});
  // On the general pasteboard, under the type the URL names.
  auto general = ui::Pasteboard::generalPasteboard();
  // The type here has to match the last path component of the URL below, which is where the peer
  // looks for the request.
  ASSERT_TRUE(general->setData(*ns::KeyedArchiver::archivedData(request), "com.orbis.orbis123"));
  ASSERT_TRUE(PalOpenApiUtility::openURL(
      *ns::URL::URLWithString("mpalOpensdkSSoLogin://SSoLogin/orbis123/com.orbis.orbis123?generalpastboard=1")));
  ASSERT_TRUE(waitForAnswers(1));
  // The callback scheme is the first path component of the request, orbis123, and the
  // generalpastboard flag is repeated from it.
  EXPECT_EQ(recorder_->urls[0], "orbis123://psapp/SSoLogin/0?generalpastboard=1");
  ASSERT_EQ(pal_.logins().size(), 1u);
  EXPECT_EQ(pal_.logins()[0].request, request);
  // The answer replaces the request under the same type, so the request itself can only be checked
  // through logins().
  auto answer = ns::KeyedUnarchiver::unarchivedObject(*general->dataForPasteboardType("com.orbis.orbis123"), {});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["expires_in"], ns::Value("7776000"));
  // Only the length is compared, as the test sets no identifier of its own.
  EXPECT_EQ((*answer)["openid"].stringValue().size(), 32u);
  EXPECT_FALSE((*answer)["access_token"].stringValue().empty());

  // On a pasteboard of its own, under "psappDataType"; the answer the test chose.
  auto own = ui::Pasteboard::pasteboardWithUniqueName();
  ASSERT_TRUE(own->setData(*ns::KeyedArchiver::archivedData(request), "psappDataType"));
  pal_.setLoginAnswer(ns::Value::dictionary({{"user_cancelled", "YES"}}));
  // With generalpastboard=0 the last path component is the name of a pasteboard, not a type on the
  // general one.
  ASSERT_TRUE(PalOpenApiUtility::openURL(
      *ns::URL::URLWithString("mpalOpensdkSSoLogin://SSoLogin/orbis123/" + own->name() + "?generalpastboard=0")));
  ASSERT_TRUE(waitForAnswers(2));
  EXPECT_EQ(recorder_->urls[1], "orbis123://psapp/SSoLogin/0?generalpastboard=0");
  EXPECT_EQ(unarchived(own), ns::Value::dictionary({{"user_cancelled", "YES"}}));

  // A request Pal cannot read is answered as cancelled.
  pal_.setLoginAnswer(ns::Value());
  // Also overwrites the previous answer. If the peer left the pasteboard alone, unarchived would
  // read the junk as null and the check below would fail.
  ASSERT_TRUE(own->setData(ns::Data::fromString("junk"), "psappDataType"));
  ASSERT_TRUE(PalOpenApiUtility::openURL(
      *ns::URL::URLWithString("mpalOpensdkSSoLogin://SSoLogin/orbis123/" + own->name() + "?generalpastboard=0")));
  ASSERT_TRUE(waitForAnswers(3));
  // The login is still recorded, as the third, with a null request.
  EXPECT_TRUE(pal_.logins()[2].request.isNull());
  EXPECT_EQ(unarchived(own), ns::Value::dictionary({{"user_cancelled", "YES"}}));
}

TEST(PalPeerProgram, AnswersAnotherProcess) {
  testkit::TempDevice device;
  testkit::PipedChild peer({PAL_PEER_PROGRAM});
  // Only once this line is out is Pal known to be installed; a URL opened earlier could find no
  // application for its scheme.
  ASSERT_TRUE(peer.waitForOutput("installed")) << peer.seen();
  EXPECT_TRUE(PalOpenApiUtility::canOpenURL(ns::URL::URLWithString("mpalspaceopensdkapiV2://psapp")));

  // The program runs Pal, so the URL waits in Pal's inbox until the program takes it in,
  // and the answer waits in ours.
  ASSERT_TRUE(PalOpenApiUtility::openURL(
      *ns::URL::URLWithString("mpalapi://share/to_fri?file_type=text&callback_name=exampleapp")));
  // No ApplicationDriver runs here, so the test empties its own inbox on each pass of the loop.
  // Each entry is the URL and the bundle identifier of its sender.
  std::vector<std::pair<std::string, std::string>> answers;
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] {
    for (auto& answer : device.device()->takeInbox(device.bundleIdentifier())) answers.push_back(answer);
    return !answers.empty();
  }));
  EXPECT_EQ(answers[0].first, "exampleapp://response_from_pal?error=0");
  EXPECT_EQ(answers[0].second, "com.orbis.pal");
  EXPECT_TRUE(peer.waitForOutput("mpalapi://share/to_fri?file_type=text&callback_name=exampleapp&sdkv=2.9.3"));
}

// The program runs Pal once per device, names in apps.json how to start it again (its log
// too), and is started again by a URL opened on Pal after it stopped; once its program is gone,
// Pal counts as not installed.
TEST(PalPeerProgram, RunsOnceAndIsStartedAgainUntilItsProgramIsGone) {
  testkit::TempDevice device;
  testkit::ScratchDirectory scratch("pal-peer-program");
  const std::string program = scratch.path() + "/pal_peer", log = scratch.path() + "/pal_peer.log";
  // A copy, because the test deletes the program later and the built one has to remain for other
  // tests.
  std::filesystem::copy_file(PAL_PEER_PROGRAM, program);
  // Reads the whole file anew on each pass and accepts a match anywhere in it. Lines of an earlier
  // run count too, so each search needs text that only the awaited step writes.
  auto logSays = [&](const std::string& what) {
    return ns::RunLoop::main().runUntil(
        [&] {
          std::ifstream in(log);
          return std::string(std::istreambuf_iterator<char>(in), {}).find(what) != std::string::npos;
        },
        std::chrono::seconds(60));
  };
  // Held by pointer so that the child can be let go in the middle of the test.
  auto first = std::make_unique<testkit::PipedChild>(std::vector<std::string>{program, "--log", log});
  ASSERT_TRUE(logSays("installed on"));
  {
    // Started without --log, so its complaint stays on the pipe, where seen() finds it.
    testkit::PipedChild second({program});
    const auto status = second.waitForExit();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(second.seen().find("pal_peer: com.orbis.pal already runs on the device " + device.device()->rootPath() +
                                 ", as process " + std::to_string(first->pid())),
              std::string::npos)
        << second.seen();
  }
  ::kill(first->pid(), SIGKILL);
  // SIGKILL leaves the program no chance to tidy up. The exit is awaited so that the share below
  // finds Pal stopped.
  ASSERT_TRUE(first->waitForExit());
  first.reset();

  // Stopped, and still offered: a share starts it, and its answer comes back.
  EXPECT_TRUE(PalOpenApiUtility::canOpenURL(ns::URL::URLWithString("mpalapi://")));
  ASSERT_TRUE(PalOpenApiUtility::openURL(
      *ns::URL::URLWithString("mpalapi://share/to_fri?file_type=text&callback_name=exampleapp")));
  std::vector<std::pair<std::string, std::string>> answers;
  ASSERT_TRUE(ns::RunLoop::main().runUntil(
      [&] {
        for (auto& answer : device.device()->takeInbox(device.bundleIdentifier())) answers.push_back(answer);
        return !answers.empty();
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(answers[0].first, "exampleapp://response_from_pal?error=0");
  // The restarted program writes to the same log, which shows that it was started with the
  // recorded --log argument.
  EXPECT_TRUE(logSays("mpalapi://share/to_fri?file_type=text&callback_name=exampleapp"));

  // Its program gone: once it has stopped, Pal is not offered.
  std::filesystem::remove(program);
  // This process was started by opening the URL, so the test has no PipedChild for it and asks the
  // lock for its number. The check for a positive number matters: kill with 0 or a negative number
  // signals whole groups of processes.
  const auto running = device::ApplicationLock::holder(*device.device(), "com.orbis.pal");
  ASSERT_TRUE(running && *running > 0);
  // While it runs, Pal is still offered although its file is gone.
  EXPECT_TRUE(PalOpenApiUtility::canOpenURL(ns::URL::URLWithString("mpalapi://")));
  ::kill(*running, SIGTERM);
  // The test polls the device, having no child object to wait on.
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return !device.device()->isApplicationRunning("com.orbis.pal"); },
                                           std::chrono::seconds(60)));
  EXPECT_FALSE(PalOpenApiUtility::canOpenURL(ns::URL::URLWithString("mpalapi://")));
  EXPECT_FALSE(PalOpenApiUtility::openURL(*ns::URL::URLWithString("mpalapi://share/to_fri?file_type=text")));
}

}  // namespace
