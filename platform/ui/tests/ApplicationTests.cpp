#include <glib-unix.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/ApplicationLock.h"
#include "device/Device.h"
#include "device/FileLock.h"
#include "device/InstalledApplication.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ns/UserDefaults.h"
#include "testkit/ChildTest.h"
#include "testkit/ConsoleLogCapture.h"
#include "testkit/PeerApplication.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TempDevice.h"
#include "ui/Application.h"
#include "ui/ApplicationDriver.h"
#include "ui/Device.h"
#include "ui/Pasteboard.h"
#include "ui/Screen.h"

namespace {

using ui::ApplicationState;

// Records delegate calls and life-cycle notifications in one log, in the order they happen.
class RecordingDelegate : public ui::ApplicationDelegate {
public:
  std::vector<std::string> log;
  std::vector<std::pair<std::string, std::string>> urls;  // url, source
  bool answer = true;

  bool didFinishLaunching(ui::Application&, const ns::Value& options) override {
    log.push_back("didFinishLaunching");
    return true;
  }
  std::optional<bool> openURL(ui::Application& app, const ns::URL& url, const std::string& source,
                              const ns::Value&) override {
    log.push_back("openURL");
    urls.emplace_back(url.absoluteString(), source);
    return answer;
  }
  void willResignActive(ui::Application&) override { log.push_back("willResignActive"); }
  void didEnterBackground(ui::Application&) override { log.push_back("didEnterBackground"); }
  void willEnterForeground(ui::Application&) override { log.push_back("willEnterForeground"); }
  void didBecomeActive(ui::Application&) override { log.push_back("didBecomeActive"); }
  void didReceiveMemoryWarning(ui::Application&) override { log.push_back("didReceiveMemoryWarning"); }
  void willTerminate(ui::Application&) override { log.push_back("willTerminate"); }
};

// Another application's process, which leaves a URL for this one on the device.
TEST(ApplicationOtherProcess, DISABLED_DeliversAURL) {
  const char* root = std::getenv("DEVICE_ROOT");
  const char* url = std::getenv("OTHER_PROCESS_URL");
  if (root == nullptr || url == nullptr) GTEST_SKIP() << "runs only as a child of the tests below";
  device::Device other(root);
  EXPECT_TRUE(other.deliverURL("com.example.app", url, "com.example.pal"));
}

std::unique_ptr<testkit::ChildTest> deliverFromAnotherProcess(const std::string& url) {
  return std::make_unique<testkit::ChildTest>("ApplicationOtherProcess.DISABLED_DeliversAURL",
                                              std::vector<std::string>{"OTHER_PROCESS_URL=" + url});
}

class ApplicationTest : public ::testing::Test {
protected:
  void SetUp() override {
    device_ = std::make_unique<testkit::TempDevice>();
    delegate_ = std::make_shared<RecordingDelegate>();
    driver_ = ui::ApplicationDriver::create(delegate_);
    for (const auto& name :
         {ui::ApplicationDidFinishLaunchingNotification, ui::ApplicationWillResignActiveNotification,
          ui::ApplicationDidEnterBackgroundNotification, ui::ApplicationWillEnterForegroundNotification,
          ui::ApplicationDidBecomeActiveNotification, ui::ApplicationDidReceiveMemoryWarningNotification,
          ui::ApplicationWillTerminateNotification}) {
      observers_.push_back(
          ns::NotificationCenter::defaultCenter().addObserver(name, nullptr, [this](const ns::Notification& n) {
            std::string shortName = n.name().substr(std::string("UIApplication").size());
            delegate_->log.push_back("N:" + shortName.substr(0, shortName.size() - std::string("Notification").size()));
            EXPECT_EQ(n.object(), ui::Application::sharedApplication());
          }));
    }
  }
  void TearDown() override {
    for (auto& o : observers_) ns::NotificationCenter::defaultCenter().removeObserver(o);
    driver_.reset();
    device_.reset();
  }
  std::vector<std::string> takeLog() {
    auto log = delegate_->log;
    delegate_->log.clear();
    return log;
  }
  // Lets queued main-loop work run.
  void drain() {
    bool done = false;
    ns::RunLoop::main().perform([&] { done = true; });
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return done; })) << "timed out";
  }

  std::unique_ptr<testkit::TempDevice> device_;
  std::shared_ptr<RecordingDelegate> delegate_;
  std::shared_ptr<ui::ApplicationDriver> driver_;
  std::vector<std::shared_ptr<ns::NotificationObserver>> observers_;
};

using Log = std::vector<std::string>;

TEST_F(ApplicationTest, LifeCycleOrderAndNotifications) {
  EXPECT_EQ(driver_->state(), ApplicationState::Inactive);
  driver_->resignActive();  // not launched: nothing
  EXPECT_TRUE(takeLog().empty());

  EXPECT_TRUE(driver_->launch());
  EXPECT_EQ(takeLog(), (Log{"didFinishLaunching", "N:DidFinishLaunching", "didBecomeActive", "N:DidBecomeActive"}));
  EXPECT_EQ(driver_->state(), ApplicationState::Active);

  struct Step {
    const char* what;
    void (ui::ApplicationDriver::*event)();
    Log expected;
    ApplicationState state;
  };
  const std::vector<Step> steps = {
      {"background from active",
       &ui::ApplicationDriver::enterBackground,
       {"willResignActive", "N:WillResignActive", "didEnterBackground", "N:DidEnterBackground"},
       ApplicationState::Background},
      {"background again", &ui::ApplicationDriver::enterBackground, {}, ApplicationState::Background},
      {"resign in background", &ui::ApplicationDriver::resignActive, {}, ApplicationState::Background},
      {"foreground",
       &ui::ApplicationDriver::enterForeground,
       {"willEnterForeground", "N:WillEnterForeground", "didBecomeActive", "N:DidBecomeActive"},
       ApplicationState::Active},
      {"resign",
       &ui::ApplicationDriver::resignActive,
       {"willResignActive", "N:WillResignActive"},
       ApplicationState::Inactive},
      {"become active",
       &ui::ApplicationDriver::becomeActive,
       {"didBecomeActive", "N:DidBecomeActive"},
       ApplicationState::Active},
      {"memory warning",
       &ui::ApplicationDriver::memoryWarning,
       {"didReceiveMemoryWarning", "N:DidReceiveMemoryWarning"},
       ApplicationState::Active},
      {"terminate from active",
       &ui::ApplicationDriver::terminate,
       {"willResignActive", "N:WillResignActive", "didEnterBackground", "N:DidEnterBackground", "willTerminate",
        "N:WillTerminate"},
       ApplicationState::Background},
      {"nothing after termination", &ui::ApplicationDriver::enterForeground, {}, ApplicationState::Background},
  };
  for (const auto& s : steps) {
    ((*driver_).*s.event)();
    EXPECT_EQ(takeLog(), s.expected) << s.what;
    EXPECT_EQ(driver_->state(), s.state) << s.what;
    EXPECT_EQ(ui::Application::sharedApplication()->applicationState(), s.state) << s.what;
  }
  EXPECT_TRUE(driver_->isTerminated());
}

TEST_F(ApplicationTest, EventsFromOtherThreadsRunOnTheMainThread) {
  driver_->launch();
  takeLog();
  std::thread([&] { driver_->enterBackground(); }).join();
  EXPECT_TRUE(delegate_->log.empty());  // queued, not run on the calling thread
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return driver_->state() == ApplicationState::Background; }));
  EXPECT_EQ(takeLog(), (Log{"willResignActive", "N:WillResignActive", "didEnterBackground", "N:DidEnterBackground"}));
}

TEST_F(ApplicationTest, TerminationSavesDefaultsAndRemovesTransientPasteboards) {
  driver_->launch();
  ns::UserDefaults::standardUserDefaults()->setObject(ns::Value("kept"), "k");
  ASSERT_TRUE(ui::Pasteboard::pasteboardWithName("transient", true)->setString("t"));
  auto persistent = ui::Pasteboard::pasteboardWithName("kite_register", true);
  persistent->setPersistent(true);
  driver_->terminate();
  std::string prefs = device_->containerPath() + "/Library/Preferences/com.example.app.plist";
  EXPECT_EQ(ns::UserDefaults(prefs).stringForKey("k"), "kept");
  EXPECT_EQ(ui::Pasteboard::pasteboardWithName("transient", false), nullptr);
  EXPECT_TRUE(ui::Pasteboard::pasteboardWithName("kite_register", false));
}

TEST_F(ApplicationTest, OpeningURLsOnInstalledAndMissingSchemes) {
  testkit::PeerApplication peer("com.example.kite", {"kite", "wx1234"});
  driver_->launch();
  auto app = ui::Application::sharedApplication();
  EXPECT_TRUE(app->canOpenURL(*ns::URL::URLWithString("kite://app/wx1234/sendreq/?")));
  EXPECT_TRUE(app->canOpenURL(*ns::URL::URLWithString("KITE://x")));
  EXPECT_TRUE(app->canOpenURL(*ns::URL::URLWithString("exampleapp://self")));
  EXPECT_FALSE(app->canOpenURL(*ns::URL::URLWithString("mpalapi://share/to_fri")));
  EXPECT_FALSE(app->canOpenURL(*ns::URL::URLWithString("relative/path")));

  EXPECT_FALSE(app->openURL(*ns::URL::URLWithString("mpalapi://share/to_fri")));
  ASSERT_TRUE(app->openURL(*ns::URL::URLWithString("kite://app/wx1234/sendreq/?")));
  EXPECT_TRUE(peer.receivedURLs().empty());  // delivered later, on the main run loop
  ASSERT_TRUE(peer.waitForURLs(1));
  EXPECT_EQ(peer.receivedURLs()[0].url, "kite://app/wx1234/sendreq/?");
  EXPECT_EQ(peer.receivedURLs()[0].sourceApplication, "com.example.app");

  // The peer answers while the application is in the background: it comes to the
  // foreground, gets the URL, then becomes active.
  driver_->enterBackground();
  takeLog();
  peer.setURLHandler([&](const testkit::PeerApplication::ReceivedURL&) {});
  ASSERT_TRUE(peer.openURL("exampleapp://response_from_kite?ret=0"));
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !delegate_->urls.empty(); }));
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return driver_->state() == ApplicationState::Active; }));
  EXPECT_EQ(delegate_->urls[0],
            (std::pair<std::string, std::string>{"exampleapp://response_from_kite?ret=0", "com.example.kite"}));
  EXPECT_EQ(takeLog(),
            (Log{"willEnterForeground", "N:WillEnterForeground", "openURL", "didBecomeActive", "N:DidBecomeActive"}));
  EXPECT_FALSE(peer.openURL("nobody://here"));
}

// An installed application in a program of its own (this test executable), as the
// application starts it when a URL is opened on it: it answers every URL, those that waited
// for it first, and runs until the test leaves a file.
TEST(LaunchedPeer, DISABLED_AnswersWhatWaitedForIt) {
  const char* stop = std::getenv("LAUNCHED_PEER_STOP");
  if (!stop) GTEST_SKIP() << "runs only when ApplicationTest.AnApplicationThatDoesNotRunIsStartedByAURL starts it";
  auto lock = device::ApplicationLock::acquire(*device::Device::current(), "com.example.kite");
  ASSERT_TRUE(lock);
  testkit::PeerApplication peer("com.example.kite", {"kite"}, "Kite");
  peer.setURLHandler([&](const testkit::PeerApplication::ReceivedURL& received) {
    peer.openURL("exampleapp://reply?to=" + received.url.substr(received.url.rfind('/') + 1));
  });
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return std::filesystem::exists(stop); }, std::chrono::seconds(120)))
      << "timed out";
}

TEST_F(ApplicationTest, AnApplicationThatDoesNotRunIsStartedByAURL) {
  testkit::ScratchDirectory scratch("launched-peer");
  const std::string stop = scratch.path() + "/stop";
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  // Installed by an earlier run, and not running now.
  device::InstalledApplication kite{
      "com.example.kite",
      "Kite",
      {"kite"},
      "",
      {std::string(self, static_cast<std::size_t>(length)),
       "--gtest_filter=LaunchedPeer.DISABLED_AnswersWhatWaitedForIt", "--gtest_also_run_disabled_tests"}};
  ASSERT_TRUE(device_->device()->installApplication(kite));
  driver_->launch();
  auto app = ui::Application::sharedApplication();
  ASSERT_FALSE(device_->device()->isApplicationRunning("com.example.kite"));
  EXPECT_TRUE(app->canOpenURL(*ns::URL::URLWithString("kite://app/x/sendreq/?")));

  // Two URLs before it runs: it starts and answers both.
  ASSERT_EQ(::setenv("LAUNCHED_PEER_STOP", stop.c_str(), 1), 0);
  ASSERT_TRUE(app->openURL(*ns::URL::URLWithString("kite://app/x/one")));
  ASSERT_TRUE(app->openURL(*ns::URL::URLWithString("kite://app/x/two")));
  const bool answered = ns::RunLoop::main().runUntil(
      [&] {
        driver_->receiveWaitingURLs();
        return delegate_->urls.size() >= 2;
      },
      std::chrono::seconds(120));
  ::unsetenv("LAUNCHED_PEER_STOP");
  ASSERT_TRUE(answered);
  std::set<std::string> answers;
  for (const auto& [url, source] : delegate_->urls) {
    answers.insert(url);
    EXPECT_EQ(source, "com.example.kite");
  }
  EXPECT_EQ(answers, (std::set<std::string>{"exampleapp://reply?to=one", "exampleapp://reply?to=two"}));
  EXPECT_TRUE(device_->device()->isApplicationRunning("com.example.kite"));
  std::ofstream(stop) << "";
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return !device_->device()->isApplicationRunning("com.example.kite"); },
                                           std::chrono::seconds(60)));

  // Its program gone: the entry counts as not installed.
  kite.launchArguments = {scratch.path() + "/gone"};
  ASSERT_TRUE(device_->device()->installApplication(kite));
  EXPECT_FALSE(app->canOpenURL(*ns::URL::URLWithString("kite://app/x/sendreq/?")));
  EXPECT_FALSE(app->openURL(*ns::URL::URLWithString("kite://app/x/three")));
  // An entry that names no program counts while its application runs, and only then.
  kite.launchArguments.clear();
  ASSERT_TRUE(device_->device()->installApplication(kite));
  EXPECT_FALSE(app->canOpenURL(*ns::URL::URLWithString("kite://x")));
  {
    testkit::PeerApplication running("com.example.kite", {"kite"}, "Kite");
    EXPECT_TRUE(app->canOpenURL(*ns::URL::URLWithString("kite://x")));
  }
  EXPECT_FALSE(app->canOpenURL(*ns::URL::URLWithString("kite://x")));
}

// An installed application that does not run in this process gets the URL in its inbox.
// When the inbox cannot be written the URL is lost, and the log says so, naming the
// receiver but not the URL (which may carry a code).
TEST_F(ApplicationTest, AURLThatCannotReachItsReceiverIsReported) {
  ASSERT_TRUE(device_->device()->installApplication({"com.example.absent", "Absent", {"absent"}, "", {"/bin/true"}}));
  const std::string inboxes = device_->device()->rootPath() + "/inbox";
  std::filesystem::remove_all(inboxes);
  std::ofstream(inboxes) << "a file where the inboxes belong";
  driver_->launch();
  testkit::ConsoleLogCapture log;
  ASSERT_TRUE(ui::Application::sharedApplication()->openURL(*ns::URL::URLWithString("absent://reply?code=s3cr3t")));
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return log.text().find("com.example.absent") != std::string::npos; }));
  EXPECT_NE(log.text().find("could not be handed over"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("s3cr3t"), std::string::npos) << log.text();
}

// A web address that no application of the device takes opens in the desktop's browser: the
// configured opener, or xdg-open; with none, opening it fails.
TEST_F(ApplicationTest, WebAddressesGoToTheDesktopsBrowser) {
  driver_->launch();
  auto app = ui::Application::sharedApplication();
  testkit::ScratchDirectory scratch("url-opener");
  const std::string opener = scratch.path() + "/opener", opened = scratch.path() + "/opened";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > " << opened << ".tmp && mv " << opened << ".tmp " << opened
                        << "\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const std::string address = "https://store.example/app/id1?from=app&x=%20";
  ASSERT_EQ(::setenv("APP_URL_OPENER", opener.c_str(), 1), 0);
  EXPECT_TRUE(app->canOpenURL(*ns::URL::URLWithString(address)));
  EXPECT_TRUE(app->canOpenURL(*ns::URL::URLWithString("HTTP://example.org")));
  ASSERT_TRUE(app->openURL(*ns::URL::URLWithString(address)));
  std::string text;
  EXPECT_TRUE(ns::RunLoop::main().runUntil(
      [&] {
        std::ifstream in(opened);
        text.assign(std::istreambuf_iterator<char>(in), {});
        return !text.empty();
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(text, address);

  ASSERT_EQ(::setenv("APP_URL_OPENER", (scratch.path() + "/missing").c_str(), 1), 0);
  EXPECT_FALSE(app->openURL(*ns::URL::URLWithString(address)));
  ::unsetenv("APP_URL_OPENER");
  EXPECT_FALSE(app->canOpenURL(*ns::URL::URLWithString("ftp://example.org/file")));
}

TEST_F(ApplicationTest, PeerRepliesThroughThePasteboard) {
  testkit::PeerApplication peer("com.example.kite", {"kite"});
  peer.setURLHandler([&](const testkit::PeerApplication::ReceivedURL& received) {
    auto general = peer.generalPasteboard();
    auto request = general->dataForPasteboardType("content");
    EXPECT_TRUE(
        general->setData(ns::Data::fromString("reply to " + (request ? request->toString() : "nothing")), "content"));
    peer.openURL("exampleapp://reply");
  });
  driver_->launch();
  ASSERT_TRUE(ui::Pasteboard::generalPasteboard()->setData(ns::Data::fromString("request"), "content"));
  ASSERT_TRUE(ui::Application::sharedApplication()->openURL(*ns::URL::URLWithString("kite://app/x/sendreq/?")));
  driver_->resignActive();  // the other application is in front now
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !delegate_->urls.empty(); }));
  EXPECT_EQ(ui::Pasteboard::generalPasteboard()->dataForPasteboardType("content")->toString(), "reply to request");
  EXPECT_EQ(driver_->state(), ApplicationState::Active);
}

TEST_F(ApplicationTest, URLsBeforeLaunchLaunchTheApplication) {
  // Opened while no driver listened: kept in the inbox and delivered after launch.
  driver_.reset();
  ASSERT_TRUE(device_->device()->deliverURL("com.example.app", "exampleapp://waiting", "com.example.kite"));
  driver_ = ui::ApplicationDriver::create(delegate_);
  driver_->launch();
  EXPECT_EQ(takeLog(),
            (Log{"didFinishLaunching", "N:DidFinishLaunching", "didBecomeActive", "N:DidBecomeActive", "openURL"}));
  EXPECT_EQ(delegate_->urls.at(0).first, "exampleapp://waiting");

  // A running application takes in URLs that another process left in its inbox.
  takeLog();
  driver_->enterBackground();
  takeLog();
  ASSERT_TRUE(deliverFromAnotherProcess("exampleapp://from-another-process")->passed());
  drain();
  EXPECT_TRUE(delegate_->log.empty());  // nothing arrives by itself
  driver_->receiveWaitingURLs();
  EXPECT_EQ(takeLog(),
            (Log{"willEnterForeground", "N:WillEnterForeground", "openURL", "didBecomeActive", "N:DidBecomeActive"}));
  EXPECT_EQ(delegate_->urls.back().second, "com.example.pal");

  // A URL that reaches a driver that has not launched launches it, with the URL in the options.
  auto delegate2 = std::make_shared<RecordingDelegate>();
  driver_.reset();
  driver_ = ui::ApplicationDriver::create(delegate2);
  delegate_ = delegate2;
  EXPECT_TRUE(driver_->openURL(*ns::URL::URLWithString("exampleapp://launch"), "com.example.kite"));
  EXPECT_EQ(takeLog(),
            (Log{"didFinishLaunching", "N:DidFinishLaunching", "openURL", "didBecomeActive", "N:DidBecomeActive"}));
}

// A flooded inbox is not taken in one turn of the main thread: the launch delivers one
// take's worth, and the rest arrives on later turns, in order. The watch's signals meanwhile
// (one per entry another process leaves) start no takes beside the one already under way.
TEST_F(ApplicationTest, AFloodedInboxArrivesOverSeveralTurnsInOrder) {
  driver_.reset();
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < device::kInboxTakeEntries * 2 + 5; ++i) {
    sent.push_back("exampleapp://waiting/" + std::to_string(i));
    ASSERT_TRUE(device_->device()->deliverURL("com.example.app", sent.back(), "com.example.kite"));
  }
  driver_ = ui::ApplicationDriver::create(delegate_);
  driver_->launch();
  for (int signal = 0; signal < 3; ++signal) driver_->receiveWaitingURLs();
  EXPECT_EQ(delegate_->urls.size(), device::kInboxTakeEntries);
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return delegate_->urls.size() >= sent.size(); }));
  drain();
  std::vector<std::string> arrived;
  for (const auto& [url, source] : delegate_->urls) arrived.push_back(url);
  EXPECT_EQ(arrived, sent);
}

// Another process keeps the inbox's lock and signals the watch again and again: the main
// thread waits for the lock at none of the signals (each wait froze the window), and a URL
// left meanwhile arrives at the first signal once the lock is free.
TEST_F(ApplicationTest, SignalsWhileAnotherProcessKeepsTheInboxLockHoldNoTurn) {
  driver_->launch();
  drain();
  {
    const device::FileLock held(device_->device()->inboxPath("com.example.app") + ".lock",
                                device::FileLock::Mode::Exclusive);
    ASSERT_TRUE(held.locked());
    // Left in the inbox as another process leaves it (this one would hand it over).
    const std::string inbox = device_->device()->inboxPath("com.example.app");
    std::filesystem::create_directories(inbox);
    std::ofstream(inbox + "/.entry") << R"({"url": "exampleapp://while-held", "sourceApplication": "x"})";
    std::filesystem::rename(inbox + "/.entry", inbox + "/00000000000000000001-1-0.json");
    const auto waited = device::FileLock::waitedOnThisThread();
    std::thread signals([&] {
      for (int i = 0; i < 100; ++i) driver_->receiveWaitingURLs();
    });
    signals.join();
    drain();
    EXPECT_EQ(device::FileLock::waitedOnThisThread(), waited);
    EXPECT_TRUE(delegate_->urls.empty());
  }
  std::thread([&] { driver_->receiveWaitingURLs(); }).join();
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !delegate_->urls.empty(); }));
  EXPECT_EQ(delegate_->urls.at(0).first, "exampleapp://while-held");
}

// URLs in the inbox that do not parse are told once a take, their secrets hidden, however
// many there are; the good one among them arrives.
TEST_F(ApplicationTest, URLsThatDoNotParseAreToldOnceATakeWithoutTheirSecrets) {
  driver_.reset();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(device_->device()->deliverURL(
        "com.example.app", "exampleapp://reply#a#b?code=S3CR3T&access_token=T0KEN" + std::to_string(i), "x"));
  }
  ASSERT_TRUE(device_->device()->deliverURL("com.example.app", "exampleapp://good", "com.example.kite"));
  testkit::ConsoleLogCapture log;
  driver_ = ui::ApplicationDriver::create(delegate_);
  driver_->launch();
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !delegate_->urls.empty(); }));
  EXPECT_EQ(delegate_->urls.at(0).first, "exampleapp://good");
  const std::string text = log.text();
  EXPECT_EQ(text.find("S3CR3T"), std::string::npos) << text;
  EXPECT_EQ(text.find("T0KEN"), std::string::npos) << text;
  const std::size_t first = text.find("do not parse");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("do not parse", first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("ignoring 5 URL(s)"), std::string::npos) << text;
}

// A URL past the length the application takes is refused before anything parses it, from
// a running peer and from the inbox alike; the next one arrives as usual.
TEST_F(ApplicationTest, OverlongURLsAreRefusedAndTheNextArrives) {
  const std::string overlong = "exampleapp://reply?" + std::string(ui::kMaxOpenedURLLength, '&');
  testkit::PeerApplication peer("com.example.kite", {"kite"});
  // Waiting in the inbox until the launch.
  driver_.reset();
  ASSERT_TRUE(device_->device()->deliverURL("com.example.app", overlong, "com.example.kite"));
  ASSERT_TRUE(device_->device()->deliverURL("com.example.app", "exampleapp://after-inbox", "com.example.kite"));
  driver_ = ui::ApplicationDriver::create(delegate_);
  driver_->launch();
  // Handed over while the application runs.
  ASSERT_TRUE(peer.openURL(overlong));
  ASSERT_TRUE(peer.openURL("exampleapp://after-live"));
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return delegate_->urls.size() >= 2; }));
  drain();
  // Nor does one the application is given already parsed get through.
  EXPECT_FALSE(driver_->openURL(*ns::URL::URLWithString(overlong)));
  std::vector<std::string> arrived;  // (a failure shows the start of an overlong one)
  for (const auto& [url, source] : delegate_->urls) arrived.push_back(url.substr(0, 40));
  EXPECT_EQ(arrived, (std::vector<std::string>{"exampleapp://after-inbox", "exampleapp://after-live"}));
}

TEST_F(ApplicationTest, SigtermBecomesAnOrderlyTermination) {
  ns::RunLoop::main().perform([] { ::kill(::getpid(), SIGTERM); });
  EXPECT_EQ(driver_->run(), 0);
  EXPECT_TRUE(driver_->isTerminated());
  auto log = takeLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.front(), "didFinishLaunching");
  EXPECT_EQ(log.back(), "N:WillTerminate");
}

TEST_F(ApplicationTest, WhileItRunsURLsFromAnotherProcessArrive) {
  struct EndingDelegate : RecordingDelegate {
    std::function<void()> ended;
    std::optional<bool> openURL(ui::Application& app, const ns::URL& url, const std::string& source,
                                const ns::Value& annotation) override {
      auto answer = RecordingDelegate::openURL(app, url, source, annotation);
      ns::RunLoop::main().perform(ended);
      return answer;
    }
  };
  auto delegate = std::make_shared<EndingDelegate>();
  driver_.reset();
  driver_ = ui::ApplicationDriver::create(delegate);
  delegate_ = delegate;
  delegate->ended = [this] { driver_->terminate(); };
  // Sent once the application runs, so only the watch of its inbox can bring it in.
  std::unique_ptr<testkit::ChildTest> child;
  ns::RunLoop::main().perform([&] { child = deliverFromAnotherProcess("exampleapp://while-running"); });
  // Should it never arrive, the test ends instead of hanging.
  const guint limit = g_timeout_add_seconds(
      60,
      [](gpointer driver) -> gboolean {
        static_cast<ui::ApplicationDriver*>(driver)->terminate();
        return G_SOURCE_REMOVE;
      },
      driver_.get());
  EXPECT_EQ(driver_->run(), 0);
  if (!delegate->urls.empty()) g_source_remove(limit);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->passed());
  ASSERT_EQ(delegate->urls.size(), 1u);
  EXPECT_EQ(delegate->urls[0], (std::pair<std::string, std::string>{"exampleapp://while-running", "com.example.pal"}));
}

TEST_F(ApplicationTest, SignalHandlersRunOnTheMainRunLoopWhileTheDriverLives) {
  EXPECT_FALSE(driver_->addSignalHandler(SIGKILL, [] {}));
  EXPECT_FALSE(driver_->addSignalHandler(SIGTERM, [] {}));  // run()'s own
  int calls = 0;
  bool onMain = false;
  ASSERT_TRUE(driver_->addSignalHandler(SIGUSR2, [&] {
    ++calls;
    onMain = ns::Thread::isMainThread();
  }));
  for (int n = 1; n <= 2; ++n) {
    ::kill(::getpid(), SIGUSR2);
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return calls == n; }, std::chrono::seconds(30)));
  }
  EXPECT_TRUE(onMain);

  // A watcher of the test's own keeps the signal from ending the process once the driver's
  // handler is gone.
  bool seen = false;
  const guint own = g_unix_signal_add(
      SIGUSR2,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_CONTINUE;
      },
      &seen);
  driver_.reset();
  ::kill(::getpid(), SIGUSR2);
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return seen; }, std::chrono::seconds(30)));
  EXPECT_EQ(calls, 2);
  g_source_remove(own);
}

TEST(DeviceAndScreen, FactsComeFromTheDeviceProfile) {
  testkit::TempDevice device;
  auto current = ui::Device::currentDevice();
  EXPECT_EQ(current->systemVersion(), "9.3");
  EXPECT_EQ(current->model(), "iPhone");
  EXPECT_EQ(current->userInterfaceIdiom(), ui::UserInterfaceIdiom::Phone);
  auto vendor = current->identifierForVendor();
  ASSERT_TRUE(vendor);
  EXPECT_EQ(current->identifierForVendor(), vendor);
  EXPECT_EQ(ui::Screen::mainScreen()->bounds(), (ui::Screen::Rect{0, 0, 375, 667}));
  EXPECT_EQ(ui::Screen::mainScreen()->scale(), 2.0);
  EXPECT_EQ(ui::Screen::mainScreen()->nativeBounds(), (ui::Screen::Rect{0, 0, 750, 1334}));

  device.setProfileFact("systemVersion", ns::Value("7.1"));
  device.setProfileFact("screenScale", ns::Value(3.0));
  device.setProfileFact("userInterfaceIdiom", ns::Value("pad"));
  EXPECT_EQ(current->systemVersion(), "7.1");
  EXPECT_EQ(ui::Screen::mainScreen()->scale(), 3.0);
  EXPECT_EQ(current->userInterfaceIdiom(), ui::UserInterfaceIdiom::Pad);
}

}  // namespace
