#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/Device.h"
#include "device/FileLock.h"
#include "device/InboxWatch.h"
#include "device/InstalledApplication.h"
#include "ns/Bundle.h"
#include "ns/ConsoleLog.h"
#include "ns/FileManager.h"
#include "ns/JSON.h"
#include "ns/UserDefaults.h"
#include "testkit/ChildTest.h"
#include "testkit/FileAccessRights.h"

namespace {

using device::Device;
using device::InstalledApplication;

class DeviceTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/device-tests-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    device_ = Device::open(dir_ + "/root");
    ASSERT_TRUE(device_);
  }
  void TearDown() override {
    Device::setCurrent(nullptr);
    ns::setHomeDirectory("");
    ns::UserDefaults::setGlobalDefaults({});
    ns::Bundle::setPreferredLanguages({"en"});
    std::filesystem::remove_all(dir_);
  }
  bool isDir(const std::string& p) {
    bool d = false;
    return ns::FileManager::defaultManager().fileExistsAtPath(p, &d) && d;
  }
  std::string dir_;
  std::shared_ptr<Device> device_;
};

TEST_F(DeviceTest, LayoutAndApplicationContainers) {
  std::string root = dir_ + "/root";
  EXPECT_EQ(device_->rootPath(), root);
  EXPECT_TRUE(isDir(root + "/apps"));
  EXPECT_TRUE(isDir(root + "/pasteboards"));
  EXPECT_EQ(device_->keychainPath(), root + "/keychain.db");
  EXPECT_EQ(device_->appsRegistryPath(), root + "/apps.json");
  EXPECT_EQ(device_->profilePath(), root + "/profile.json");

  ASSERT_TRUE(device::becomeApplication(device_, "com.example.app"));
  std::string container = root + "/apps/com.example.app";
  for (const char* sub : {"Documents", "Library/Caches", "Library/Preferences", "tmp"}) {
    EXPECT_TRUE(isDir(container + "/" + sub)) << sub;
  }
  EXPECT_EQ(ns::homeDirectory(), container);
  EXPECT_EQ(ns::searchPathForDirectory(ns::SearchPathDirectory::Documents), container + "/Documents");
  EXPECT_EQ(Device::current(), device_);
  EXPECT_EQ(ns::UserDefaults::standardUserDefaults()->stringArrayForKey("AppleLanguages"),
            std::vector<std::string>{"en"});

  ns::Error error;
  for (const char* bad : {"", "..", "a/b"}) {
    EXPECT_FALSE(device_->createContainer(bad, &error)) << bad;
  }
}

// A root so long that SQLite would open none of the device's databases is refused before
// anything is made; the longest root allowed is a device like any other.
TEST_F(DeviceTest, ARootTooLongForTheDatabasesIsRefused) {
  const auto rootOf = [&](std::size_t length) {
    std::string root = dir_ + "/r";
    while (root.size() < length) root += root.size() % 100 == 0 ? '/' : 'd';
    return root;
  };
  ASSERT_TRUE(Device::open(rootOf(Device::kMaxRootLength)));
  const std::string tooLong = rootOf(Device::kMaxRootLength + 1);
  ns::Error error;
  EXPECT_FALSE(Device::open(tooLong, &error));
  EXPECT_EQ(ns::plainReason(error),
            tooLong + ": the path is too long for the device's databases (257 bytes; at most 256)");
  EXPECT_FALSE(isDir(tooLong));
}

TEST_F(DeviceTest, ProfileDefaultsAndSingleFactOverrides) {
  auto p = device_->profile();
  EXPECT_EQ(p.systemVersion, "9.3");
  EXPECT_EQ(p.screenWidth, 375);
  EXPECT_EQ(p.screenHeight, 667);
  EXPECT_EQ(p.screenScale, 2.0);
  EXPECT_EQ(p.model, "iPhone");
  EXPECT_EQ(p.languages, std::vector<std::string>{"en"});
  EXPECT_FALSE(p.simulator);

  ASSERT_TRUE(device_->setProfileFact("systemVersion", ns::Value("8.4")));
  ASSERT_TRUE(device_->setProfileFact("languages", ns::Value::array({"zh-Hans", "en"})));
  ASSERT_TRUE(device_->setProfileFact("screenScale", ns::Value(3)));
  ASSERT_TRUE(device_->setProfileFact("screenWidth", ns::Value("wide")));  // wrong kind: ignored when read
  p = device_->profile();
  EXPECT_EQ(p.systemVersion, "8.4");
  EXPECT_EQ(p.languages, (std::vector<std::string>{"zh-Hans", "en"}));
  EXPECT_EQ(p.screenScale, 3.0);
  EXPECT_EQ(p.screenWidth, 375);
  EXPECT_EQ(p.screenHeight, 667);
  // Sizes no screen has (another application writes the profile too) read as the defaults.
  ASSERT_TRUE(device_->setProfileFact("screenWidth", ns::Value(1e9)));
  ASSERT_TRUE(device_->setProfileFact("screenHeight", ns::Value(-667)));
  ASSERT_TRUE(device_->setProfileFact("screenScale", ns::Value(1e6)));
  p = device_->profile();
  EXPECT_EQ(p.screenWidth, 375);
  EXPECT_EQ(p.screenHeight, 667);
  EXPECT_EQ(p.screenScale, 2.0);
  // Another object on the same root sees the same facts; removing an override restores the default.
  Device other(dir_ + "/root");
  EXPECT_EQ(other.profile().systemVersion, "8.4");
  ASSERT_TRUE(device_->setProfileFact("systemVersion", ns::Value()));
  EXPECT_EQ(other.profile().systemVersion, "9.3");
}

TEST_F(DeviceTest, DamagedProfileReadsAsDefaultsAndIsKeptWhenReplaced) {
  const std::string garbage = "{\"systemVersion\": ";
  ASSERT_TRUE(ns::writeFile(device_->profilePath(), ns::Data::fromString(garbage)));
  EXPECT_EQ(device_->profile().systemVersion, "9.3");
  EXPECT_EQ(ns::readFile(device_->profilePath())->toString(), garbage);
  ASSERT_TRUE(device_->setProfileFact("name", ns::Value("Test phone")));
  EXPECT_EQ(device_->profile().name, "Test phone");
  EXPECT_EQ(ns::readFile(device_->profilePath() + ".damaged")->toString(), garbage);
}

// Another process on the device: once its standard input ends, reads the vendor identifier.
TEST(DeviceOtherProcess, DISABLED_ReadsTheVendorIdentifier) {
  const char* root = std::getenv("DEVICE_CHILD_ROOT");
  if (root == nullptr) GTEST_SKIP() << "runs only as a child of DeviceTest.VendorIdentifierIsMadeOnceForTheDevice";
  Device device(root);
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  std::printf("identifier=%s\n", device.identifierForVendor().c_str());
}

// Another process on the device: leaves a URL for an application.
TEST(DeviceOtherProcess, DISABLED_DeliversAURL) {
  const char* root = std::getenv("DEVICE_CHILD_ROOT");
  const char* url = std::getenv("DEVICE_CHILD_URL");
  if (root == nullptr || url == nullptr)
    GTEST_SKIP() << "runs only as a child of DeviceTest.AnInboxWatchSignalsURLsThatAnotherProcessLeaves";
  EXPECT_TRUE(Device(root).deliverURL("com.example.peer", url, "com.example.app"));
}

TEST_F(DeviceTest, VendorIdentifierIsMadeOnceForTheDevice) {
  std::string id = device_->identifierForVendor();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(device_->identifierForVendor(), id);
  EXPECT_EQ(Device(dir_ + "/root").identifierForVendor(), id);
  EXPECT_EQ(device_->profile().identifierForVendor, id);

  // Processes starting on a fresh device at once agree on one identifier.
  auto fresh = Device::open(dir_ + "/fresh");
  std::vector<std::unique_ptr<testkit::ChildTest>> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(
        std::make_unique<testkit::ChildTest>("DeviceOtherProcess.DISABLED_ReadsTheVendorIdentifier",
                                             std::vector<std::string>{"DEVICE_CHILD_ROOT=" + dir_ + "/fresh"}));
  }
  for (auto& child : children) ASSERT_TRUE(child->waitForOutput("ready\n")) << child->output();
  for (auto& child : children) child->closeInput();  // all at once
  std::set<std::string> seen;
  for (auto& child : children) {
    ASSERT_TRUE(child->passed());
    const std::string& output = child->output();
    const std::size_t at = output.find("identifier=");
    ASSERT_NE(at, std::string::npos) << output;
    seen.insert(output.substr(at + 11, output.find('\n', at) - at - 11));
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen.begin(), fresh->identifierForVendor());
}

TEST_F(DeviceTest, InstalledApplicationsAndSchemes) {
  EXPECT_TRUE(device_->installedApplications().empty());
  ASSERT_TRUE(device_->installApplication({"com.example.app", "App", {"exampleapp"}, "/b/App.app", {}}));
  ASSERT_TRUE(device_->installApplication({"com.example.peer", "Peer", {"kite", "wx123"}, "", {}}));
  EXPECT_TRUE(isDir(device_->containerPath("com.example.peer") + "/Documents"));

  EXPECT_EQ(device_->applicationForURLScheme("kite")->bundleIdentifier, "com.example.peer");
  EXPECT_EQ(device_->applicationForURLScheme("KITE")->bundleIdentifier, "com.example.peer");
  EXPECT_EQ(device_->applicationForURLScheme("exampleapp")->bundlePath, "/b/App.app");
  EXPECT_FALSE(device_->applicationForURLScheme("missing"));
  EXPECT_FALSE(device_->applicationForURLScheme(""));

  // Reinstalling replaces the entry.
  ASSERT_TRUE(device_->installApplication({"com.example.peer", "Peer 2", {"mpalapi"}, "", {}}));
  EXPECT_FALSE(device_->applicationForURLScheme("kite"));
  EXPECT_EQ(device_->installedApplications().size(), 2u);
  ASSERT_TRUE(device_->uninstallApplication("com.example.peer"));
  EXPECT_FALSE(device_->applicationForURLScheme("mpalapi"));
  ns::Error error;
  EXPECT_FALSE(device_->uninstallApplication("com.example.peer", &error));
  EXPECT_EQ(error.code(), ns::FileNoSuchFileError);
}

// Each launch installs the application again: the same entry writes nothing, so that a full
// or read-only device still runs it; a changed one is written.
TEST_F(DeviceTest, AnApplicationInstalledAsItIsLeavesTheRegistryUntouched) {
  const device::InstalledApplication app{"com.example.app", "App", {"exampleapp"}, "/b/App.app", {}};
  ASSERT_TRUE(device_->installApplication(app));
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(device_->appsRegistryPath().c_str(), &st), 0);
    return st.st_ino;
  };
  const auto written = inode();
  ASSERT_TRUE(device_->installApplication(app));
  EXPECT_EQ(inode(), written) << "apps.json was written again";
  auto changed = app;
  changed.name = "App 2";
  ASSERT_TRUE(device_->installApplication(changed));
  EXPECT_NE(inode(), written);
  EXPECT_EQ(device_->installedApplications().at(0).name, "App 2");
}

TEST_F(DeviceTest, DamagedRegistryIsReportedAndKeptWhenReplaced) {
  const std::string garbage = "[1, 2";
  ASSERT_TRUE(ns::writeFile(device_->appsRegistryPath(), ns::Data::fromString(garbage)));
  ns::Error error;
  EXPECT_TRUE(device_->installedApplications(&error).empty());
  EXPECT_EQ(error.code(), ns::FileReadCorruptFileError);
  EXPECT_FALSE(device_->applicationForURLScheme("x"));
  ASSERT_TRUE(device_->installApplication({"com.example.app", "App", {"x"}, "", {}}));
  EXPECT_TRUE(device_->applicationForURLScheme("x"));
  EXPECT_EQ(ns::readFile(device_->appsRegistryPath() + ".damaged")->toString(), garbage);
}

// A registry that is there but cannot be read is kept aside when the next install replaces
// it, not overwritten unseen.
TEST_F(DeviceTest, AnUnreadableRegistryIsKeptWhenReplaced) {
  testkit::WithoutFileAccessOverride asAnyUser;
  const std::string registry = device_->appsRegistryPath();
  ASSERT_TRUE(device_->installApplication({"com.example.first", "First", {"first"}, "", {}}));
  ASSERT_EQ(::chmod(registry.c_str(), 0), 0);
  ns::Error error;
  EXPECT_TRUE(device_->installedApplications(&error).empty());
  EXPECT_EQ(error.code(), ns::FileReadNoPermissionError);
  ASSERT_TRUE(device_->installApplication({"com.example.second", "Second", {"second"}, "", {}}));
  EXPECT_TRUE(device_->applicationForURLScheme("second"));
  ASSERT_EQ(::chmod((registry + ".damaged").c_str(), 0600), 0);
  EXPECT_NE(ns::readFile(registry + ".damaged")->toString().find("com.example.first"), std::string::npos);
}

// A device an earlier version made with the desktop modes is private after the next launch:
// its folders, and the application's container with its folders.
TEST_F(DeviceTest, FoldersAnEarlierVersionLeftOpenArePrivateAfterTheNextLaunch) {
  const std::string root = dir_ + "/old";
  const std::string container = root + "/apps/com.example.app";
  for (const std::string folder : {"/pasteboards/general", "/inbox/com.example.app", "/apps/com.example.app/Documents",
                                   "/apps/com.example.app/Library/Caches", "/apps/com.example.app/Library/Preferences",
                                   "/apps/com.example.app/tmp"}) {
    std::filesystem::create_directories(root + folder);
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    ASSERT_EQ(::chmod(entry.path().c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  auto old = Device::open(root);
  ASSERT_TRUE(old);
  ASSERT_TRUE(device::becomeApplication(old, "com.example.app"));
  // Each one's own folders are private; what lies below the device's folders is reached
  // through them.
  const std::string left = testkit::openToOthers(root, {"pasteboards", "inbox"}, nullptr);
  EXPECT_EQ(left, "");
  for (const char* folder : {"", "/pasteboards", "/inbox"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root + folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }

  // A root that is a link is where the person put the device: what it points to keeps its mode.
  const std::string chosen = dir_ + "/chosen";
  ASSERT_TRUE(std::filesystem::create_directory(chosen));
  ASSERT_EQ(::chmod(chosen.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(chosen.c_str(), (dir_ + "/linked").c_str()), 0);
  ASSERT_TRUE(Device::open(dir_ + "/linked"));
  struct stat st {};
  ASSERT_EQ(::stat(chosen.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(InstalledApplicationParsing, AcceptsGoodEntriesAndSkipsBadOnes) {
  struct Case {
    const char* what;
    const char* json;
    bool parses;
    std::vector<std::string> ids;
    size_t skipped;
  };
  const std::vector<Case> cases = {
      {"empty list", R"({"applications": []})", true, {}, 0},
      {"two apps",
       R"({"applications": [{"bundleIdentifier": "a", "urlSchemes": ["x"]}, {"bundleIdentifier": "b"}]})",
       true,
       {"a", "b"},
       0},
      {"bad entries skipped",
       R"({"applications": [1, {"name": "no id"}, {"bundleIdentifier": ""}, {"bundleIdentifier": "ok"}]})",
       true,
       {"ok"},
       3},
      {"duplicate replaced",
       R"({"applications": [{"bundleIdentifier": "a", "name": "1"},
                                                  {"bundleIdentifier": "a", "name": "2"}]})",
       true,
       {"a"},
       0},
      {"not json", "{", false, {}, 0},
      {"not an object", "[]", false, {}, 0},
      {"no list", R"({"apps": []})", false, {}, 0},
      {"list of wrong kind", R"({"applications": {}})", false, {}, 0},
  };
  for (const auto& c : cases) {
    ns::Error error;
    size_t skipped = 0;
    auto apps = device::parseInstalledApplications(ns::Data::fromString(c.json), &error, &skipped);
    ASSERT_EQ(apps.has_value(), c.parses) << c.what;
    if (!apps) {
      EXPECT_EQ(error.code(), ns::FileReadCorruptFileError) << c.what;
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& a : *apps) ids.push_back(a.bundleIdentifier);
    EXPECT_EQ(ids, c.ids) << c.what;
    EXPECT_EQ(skipped, c.skipped) << c.what;
  }
  auto apps = device::parseInstalledApplications(ns::Data::fromString(R"({"applications": [{"bundleIdentifier": "a",
          "urlSchemes": ["good", "1bad", "has space", 7, "ok+x.y-z"]}]})"));
  EXPECT_EQ(apps->front().urlSchemes, (std::vector<std::string>{"good", "ok+x.y-z"}));

  std::vector<InstalledApplication> list{{"a", "A", {"x", "y"}, "/p", {"/bin/a", "--log", "/tmp/a log"}},
                                         {"b", "", {}, "", {}}};
  EXPECT_EQ(device::parseInstalledApplications(device::serializeInstalledApplications(list)), list);
}

TEST_F(DeviceTest, URLsGoToTheRunningReceiverOrWaitInItsInbox) {
  std::vector<std::pair<std::string, std::string>> got;
  uint64_t token = device_->registerURLHandler(
      "com.example.peer", [&](const std::string& url, const std::string& source) { got.emplace_back(url, source); });
  EXPECT_TRUE(device_->deliverURL("com.example.peer", "kite://app/x/sendreq/?", "com.example.app"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "kite://app/x/sendreq/?");
  EXPECT_EQ(got[0].second, "com.example.app");
  device_->unregisterURLHandler(token);

  EXPECT_TRUE(device_->deliverURL("com.example.peer", "kite://one", "com.example.app"));
  EXPECT_TRUE(device_->deliverURL("com.example.peer", "kite://two", "com.example.app"));
  EXPECT_EQ(got.size(), 1u);
  // Another process (a device object of its own) finds them, oldest first, once.
  Device other(dir_ + "/root");
  auto waiting = other.takeInbox("com.example.peer");
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].first, "kite://one");
  EXPECT_EQ(waiting[1].first, "kite://two");
  EXPECT_TRUE(other.takeInbox("com.example.peer").empty());
  EXPECT_FALSE(device_->deliverURL("../escape", "x://", "a"));
}

// Another program may rewrite the registry in place, at the same size, within the clock's
// tick of the last change, so that its stamp looks the same: the next reading sees the new text.
TEST_F(DeviceTest, ARegistryRewrittenInPlaceAtOnceIsReadAgain) {
  ASSERT_TRUE(device_->installApplication({"com.example.app", "App A", {"exampleapp"}, "", {}}));
  EXPECT_EQ(device_->installedApplications().at(0).name, "App A");
  std::string text = ns::readFile(device_->appsRegistryPath())->toString();
  const auto at = text.find("App A");
  ASSERT_NE(at, std::string::npos);
  text[at + 4] = 'B';
  const int fd = ::open(device_->appsRegistryPath().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
  EXPECT_EQ(device_->installedApplications().at(0).name, "App B");
}

// What another process leaves past a record's own cap is refused unread: a grown registry
// reads as damaged, an inbox entry no application would take is dropped and the URL after
// it arrives, and no entry is written that the receiver would drop.
TEST_F(DeviceTest, SharedRecordsPastTheirCapAreRefusedUnread) {
  ASSERT_TRUE(device_->installApplication({"com.example.app", "App", {"exampleapp"}, "", {}}));
  ASSERT_TRUE(device_->applicationForURLScheme("exampleapp"));
  const std::string grown = R"([{"bundleIdentifier":"com.example.app","urlSchemes":["exampleapp"],"name":")" +
                            std::string(device::kRegistryFileMaxLength, 'a') + R"("}])";
  ASSERT_TRUE(ns::writeFileAtomically(device_->appsRegistryPath(), ns::Data::fromString(grown)));
  ns::Error error;
  EXPECT_TRUE(device_->installedApplications(&error).empty());
  EXPECT_EQ(error.code(), ns::FileReadTooLargeError);
  EXPECT_FALSE(device_->applicationForURLScheme("exampleapp"));

  const std::string inbox = device_->inboxPath("com.example.peer");
  std::filesystem::create_directories(inbox);
  std::ofstream(inbox + "/0000-big.json")
      << R"({"url":"kite://)" << std::string(device::kInboxEntryMaxLength, 'a') << R"(","sourceApplication":"x"})";
  EXPECT_FALSE(
      device_->deliverURL("com.example.peer", "kite://" + std::string(device::kInboxEntryMaxLength, 'a'), "x"));
  ASSERT_TRUE(device_->deliverURL("com.example.peer", "kite://after", "com.example.app"));
  std::vector<std::string> taken;
  for (bool more = true; more;) {
    for (const auto& [url, source] : device_->takeInbox("com.example.peer", &more)) taken.push_back(url);
  }
  EXPECT_EQ(taken, std::vector<std::string>{"kite://after"});
  EXPECT_FALSE(std::filesystem::exists(inbox + "/0000-big.json"));
}

// Another process can fill an inbox without end: a take holds a bounded part, by count and
// by bytes read, and the takes after it find the rest, oldest first, with nothing lost.
TEST_F(DeviceTest, AFloodedInboxIsTakenABoundedPartAtATime) {
  struct Case {
    std::size_t count, length;  // entries, and the length of each URL
    std::size_t firstTake;      // entries the first take holds
    bool written;               // left as files by another process (too many to deliver one by one)
  };
  const std::size_t large = std::size_t{1} << 20;  // the longest URL an application takes
  const std::size_t listings = device::kInboxListedNames + device::kInboxListingStep + 7;
  for (const Case& c : {Case{device::kInboxTakeEntries * 2 + 5, 16, device::kInboxTakeEntries, false},
                        Case{device::kInboxTakeBytes / large + 2, large, device::kInboxTakeBytes / large, false},
                        Case{listings, 16, 0, true}}) {
    SCOPED_TRACE(c.count);
    std::vector<std::string> sent;
    const std::string inbox = device_->inboxPath("com.example.peer");
    std::filesystem::create_directories(inbox);
    for (std::size_t i = 0; i < c.count; ++i) {
      std::string url = "kite://" + std::to_string(i) + "/";
      url.resize(std::max(url.size(), c.length), 'a');
      if (c.written) {
        char name[64];
        std::snprintf(name, sizeof name, "/%020zu-1-%zu.json", i + 1, i);
        std::ofstream(inbox + name) << R"({"url":")" << url << R"(","sourceApplication":"x"})";
      } else {
        ASSERT_TRUE(device_->deliverURL("com.example.peer", url, "com.example.app"));
      }
      sent.push_back(std::move(url));
    }
    std::vector<std::string> taken;
    auto waiting = device_->takeInbox("com.example.peer");
    EXPECT_EQ(waiting.size(), c.firstTake);
    for (const auto& [url, source] : waiting) taken.push_back(url);
    for (bool more = true; more;) {
      waiting = device_->takeInbox("com.example.peer", &more);
      EXPECT_LE(waiting.size(), device::kInboxTakeEntries);
      for (const auto& [url, source] : waiting) taken.push_back(url);
      ASSERT_LE(taken.size(), sent.size());
    }
    EXPECT_TRUE(taken == sent) << taken.size() << " of " << sent.size();
  }
}

// The console lines written while it lives.
class LogCapture {
public:
  LogCapture() : file_(::tmpfile()), previous_(ns::setConsoleLogDescriptor(::fileno(file_))) {}
  ~LogCapture() {
    ns::setConsoleLogDescriptor(previous_);
    ::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::pread(::fileno(file_), buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0;)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

private:
  FILE* file_;
  int previous_;
};

// Another application can leave entries in an inbox that no take can read or remove: they
// are moved aside, or remembered where even that fails, and reported once; the URL behind
// them arrives, and the takes after it find nothing and ask for no further turn.
TEST_F(DeviceTest, EntriesThatCannotBeTakenAwayDoNotHoldUpTheNextURL) {
  struct Case {
    const char* what;
    bool readOnlyInbox;  // removing and moving aside fail too
  };
  const std::size_t count = device::kInboxTakeEntries + 6;
  for (const Case& c : {Case{"folders with content", false}, Case{"a read-only inbox", true}}) {
    SCOPED_TRACE(c.what);
    const std::string id = std::string("com.example.") + (c.readOnlyInbox ? "readonly" : "folders");
    const std::string inbox = device_->inboxPath(id);
    std::filesystem::create_directories(inbox);
    for (std::size_t i = 0; i < count; ++i) {
      // Names that sort before every message's.
      const std::string name = inbox + "/0000-" + std::to_string(1000 + i) + ".json";
      if (c.readOnlyInbox) {
        std::ofstream(name) << "{not a message";
      } else {
        std::filesystem::create_directories(name + "/inner");
        std::ofstream(name + "/inner/file") << "x";
      }
    }
    ASSERT_TRUE(device_->deliverURL(id, "kite://after", "com.example.app"));
    LogCapture log;
    std::vector<std::string> taken;
    std::size_t takes = 0;
    {
      std::optional<testkit::WithoutFileAccessOverride> asAnyUser;
      if (c.readOnlyInbox) {
        ASSERT_EQ(::chmod(inbox.c_str(), 0500), 0);
        asAnyUser.emplace();
      }
      for (bool more = true; more && takes < 20; ++takes) {
        for (const auto& [url, source] : device_->takeInbox(id, &more)) taken.push_back(url);
      }
      EXPECT_LT(takes, 20u) << "the takes kept asking for another turn";
      // Nothing left to take, nothing more to say.
      const std::string said = log.text();
      bool more = true;
      EXPECT_TRUE(device_->takeInbox(id, &more).empty());
      EXPECT_FALSE(more);
      EXPECT_EQ(log.text(), said);
    }
    ::chmod(inbox.c_str(), 0700);
    EXPECT_EQ(taken, std::vector<std::string>{"kite://after"});
    const std::string text = log.text();
    std::size_t lines = 0;
    for (std::size_t at = text.find(inbox + ":"); at != std::string::npos; at = text.find(inbox + ":", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << text;
    if (!c.readOnlyInbox) {
      // What stood in the way is kept aside whole, out of the inbox.
      std::vector<std::string> left;
      for (const auto& entry : std::filesystem::directory_iterator(inbox)) left.push_back(entry.path().filename());
      EXPECT_EQ(left, std::vector<std::string>{device::kInboxAsideFolder});
      std::size_t aside = 0;
      for (const auto& entry : std::filesystem::directory_iterator(inbox + "/" + device::kInboxAsideFolder)) {
        EXPECT_TRUE(std::filesystem::exists(entry.path() / "inner" / "file"));
        ++aside;
      }
      EXPECT_EQ(aside, count);
      EXPECT_NE(text.find("moved into"), std::string::npos) << text;
    }
  }
}

// Another application can blockade an inbox with more entries than a listing holds and a
// take remembers, older than a URL: folders with content, an aside folder it made read-only,
// and folders that cannot be moved at all. Each listing goes on past the names the last one
// held, so the URL arrives within a round; the entries that stay are said once, and wake-ups
// after it, with nothing changed, take nothing, say nothing and ask for no further turn.
TEST_F(DeviceTest, EntriesThatCannotBeTakenAwayDoNotBlockadeTheInbox) {
  struct Case {
    const char* what;
    std::size_t folders;
    bool unmovable;  // read-only folders with content: neither removed nor moved
  };
  constexpr std::size_t kListed = 8, kStuck = 4;
  device_->setInboxListingBoundsForTesting(kListed, kStuck);
  for (const Case& c : {Case{"fewer than a listing holds", kListed / 2, true},
                        Case{"more than a listing and the remembered names", 3 * (kListed + kStuck), true},
                        Case{"folders that a new aside folder takes", 3 * (kListed + kStuck), false}}) {
    SCOPED_TRACE(c.what);
    const std::string id = std::string("com.example.blockade") + (c.unmovable ? "u" : "m") + std::to_string(c.folders);
    const std::string inbox = device_->inboxPath(id);
    const std::string aside = inbox + "/" + device::kInboxAsideFolder;
    std::filesystem::create_directories(aside);
    for (std::size_t i = 0; i < c.folders; ++i) {
      const std::string name = inbox + "/0000-" + std::to_string(1000 + i) + ".json";
      std::filesystem::create_directories(name + "/inner");
      std::ofstream(name + "/inner/file") << "x";
      if (c.unmovable) ASSERT_EQ(::chmod(name.c_str(), 0555), 0);
    }
    ASSERT_EQ(::chmod(aside.c_str(), 0500), 0);
    ASSERT_TRUE(device_->deliverURL(id, "kite://after", "com.example.app"));
    LogCapture log;
    std::vector<std::string> taken;
    {
      testkit::WithoutFileAccessOverride asAnyUser;
      std::size_t takes = 0;
      // As the receiver takes: again while a take asks for more.
      for (bool more = true; more && takes < 100; ++takes) {
        for (const auto& [url, source] : device_->takeInbox(id, &more)) taken.push_back(url);
      }
      EXPECT_LT(takes, 100u) << "the takes kept asking for another turn";
      EXPECT_EQ(taken, std::vector<std::string>{"kite://after"});
      // Wake-ups with nothing changed: they take nothing and say nothing; once the folder has
      // settled by the clock (a change within its tick would not show), they look no further.
      const std::string said = log.text();
      struct stat folder {};
      ASSERT_EQ(::stat(inbox.c_str(), &folder), 0);
      const auto settledAt = std::chrono::system_clock::time_point(std::chrono::seconds(folder.st_ctim.tv_sec) +
                                                                   std::chrono::nanoseconds(folder.st_ctim.tv_nsec)) +
                             std::chrono::milliseconds(150);
      while (std::chrono::system_clock::now() < settledAt) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      bool more = true;
      for (takes = 0; more && takes < 100; ++takes) EXPECT_TRUE(device_->takeInbox(id, &more).empty());
      EXPECT_FALSE(more);
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(device_->takeInbox(id, &more).empty());
        EXPECT_FALSE(more);
      }
      EXPECT_EQ(log.text(), said);
      // A later URL still arrives, and what stays is not said again.
      ASSERT_TRUE(device_->deliverURL(id, "kite://later", "com.example.app"));
      taken.clear();
      takes = 0;
      for (bool more = true; more && takes < 100; ++takes) {
        for (const auto& [url, source] : device_->takeInbox(id, &more)) taken.push_back(url);
      }
      EXPECT_EQ(taken, std::vector<std::string>{"kite://later"});
      EXPECT_EQ(log.text(), said);
    }
    const std::string text = log.text();
    std::size_t lines = 0;
    for (std::size_t at = text.find(inbox + ":"); at != std::string::npos; at = text.find(inbox + ":", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << text;
    std::size_t left = 0;
    std::vector<std::string> asides;
    for (const auto& entry : std::filesystem::directory_iterator(inbox)) {
      const std::string name = entry.path().filename();
      if (name[0] == '.') {
        asides.push_back(name);
      } else {
        ++left;
      }
    }
    if (c.unmovable) {
      EXPECT_EQ(left, c.folders);
      // Those past the remembered names are held back, and said to be.
      if (c.folders > kStuck) {
        EXPECT_NE(text.find(std::to_string(c.folders - kStuck) + " could not be taken away and stay"),
                  std::string::npos)
            << text;
      }
      EXPECT_LE(asides.size(), 2u) << "one aside folder made anew at most";
    } else {
      // Moved whole into an aside folder made anew beside the one that could not be written.
      EXPECT_EQ(left, 0u);
      ASSERT_EQ(asides.size(), 2u);
      const std::string fresh = asides[0] == device::kInboxAsideFolder ? asides[1] : asides[0];
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(inbox + "/" + fresh), {}),
                static_cast<std::ptrdiff_t>(c.folders));
      EXPECT_NE(text.find("moved into " + inbox + "/" + fresh), std::string::npos) << text;
    }
    ::system(("chmod -R u+w '" + inbox + "'").c_str());
  }
}

// Another process keeps the inbox full of entries whose names sort before every message's,
// writing each again as soon as it is taken: the message that was there before them is
// still reached, within the listings that follow its arrival.
TEST_F(DeviceTest, AFloodOfNamesSortingFirstDoesNotHideAnOlderURL) {
  const std::string id = "com.example.flooded";
  const std::string inbox = device_->inboxPath(id);
  std::filesystem::create_directories(inbox);
  const std::size_t count = device::kInboxListedNames + 10;
  const auto junk = [&](std::size_t i) { return inbox + "/0000-" + std::to_string(10000 + i); };
  for (std::size_t i = 0; i < count; ++i) std::ofstream(junk(i)) << "{";
  ASSERT_TRUE(device_->deliverURL(id, "kite://after", "com.example.app"));
  std::vector<std::string> taken;
  const std::size_t bound = 3 * (count / device::kInboxTakeExamined + 4);
  for (std::size_t takes = 0; taken.empty() && takes < bound; ++takes) {
    for (const auto& [url, source] : device_->takeInbox(id)) taken.push_back(url);
    for (std::size_t i = 0; i < count; ++i) {
      if (!std::filesystem::exists(junk(i))) std::ofstream(junk(i)) << "{";
    }
  }
  EXPECT_EQ(taken, std::vector<std::string>{"kite://after"});
}

// Another process leaves something else where an inbox's lock belongs: a folder (with
// content or without), a link or a FIFO. It is taken away once, said once, and the lock made
// anew, so that the inbox is not closed for good; a link's target is left as it is.
TEST_F(DeviceTest, WhatStandsWhereTheInboxLockBelongsIsTakenAway) {
  const std::string target = dir_ + "/elsewhere";
  std::ofstream(target) << "kept";
  const struct {
    const char* what;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"an empty folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      {"a folder with content",
       [](const std::string& p) {
         std::filesystem::create_directories(p + "/inner");
         std::ofstream(p + "/inner/file") << "x";
         ASSERT_EQ(::chmod(p.c_str(), 0500), 0);
       }},
      {"a link", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "com.example.lockless" + std::to_string(n++);
    const std::string lock = device_->inboxPath(id) + ".lock";
    std::filesystem::create_directories(device_->inboxPath(id));
    c.plant(lock);
    ASSERT_TRUE(device_->deliverURL(id, "kite://waiting", "com.example.app"));
    LogCapture log;
    std::vector<std::string> taken;
    {
      testkit::WithoutFileAccessOverride asAnyUser;
      for (const auto& [url, source] : device_->takeInbox(id)) taken.push_back(url);
    }
    EXPECT_EQ(taken, std::vector<std::string>{"kite://waiting"});
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(log.text().find(lock), std::string::npos) << log.text();
    // The lock made anew is the one every taker uses.
    const device::FileLock held(lock, device::FileLock::Mode::Exclusive);
    ASSERT_TRUE(held.locked());
    ASSERT_TRUE(device_->deliverURL(id, "kite://while-held", "com.example.app"));
    const device::FileLock::WaitLimit noWait(std::chrono::steady_clock::now());
    EXPECT_TRUE(device_->takeInbox(id).empty());
  }
  EXPECT_EQ(ns::FileManager::defaultManager().contentsAtPath(target)->toString(), "kept");
  ::system(("chmod -R u+w '" + device_->inboxPath("") + "'").c_str());
}

// Another process that lets a lock go for a moment and takes it again does not win back the
// whole deadline at each turn: a lock given up on stays busy for a while even once it has
// been had (each wait of a second held the main thread a second, a reply URL at a time).
// While busy, each attempt tries it once and waits for nothing, however many there are (a
// brief wait each still added up to seconds over an inbox take). Said once for the while.
TEST_F(DeviceTest, ALockLetGoForAMomentStaysBusy) {
  const std::string lock = dir_ + "/cycled.lock";
  LogCapture log;
  std::chrono::nanoseconds waitedOnceGivenUp{};
  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE(turn);
    {
      const device::FileLock held(lock, device::FileLock::Mode::Exclusive);
      ASSERT_TRUE(held.locked());
      const auto waited = device::FileLock::waitedOnThisThread();
      for (int attempt = 0; attempt < 64; ++attempt) {
        const device::FileLock again(lock,
                                     attempt % 2 ? device::FileLock::Mode::Exclusive : device::FileLock::Mode::Shared);
        EXPECT_FALSE(again.locked());
        EXPECT_EQ(again.error(), EWOULDBLOCK);
        // The first attempt of all waits for the holder until the deadline.
        if (turn == 0 && attempt == 0) {
          EXPECT_GT(device::FileLock::waitedOnThisThread(), waited);
          waitedOnceGivenUp = device::FileLock::waitedOnThisThread();
        }
      }
    }
    EXPECT_TRUE(device::FileLock(lock, device::FileLock::Mode::Shared).locked());
  }
  EXPECT_EQ(device::FileLock::waitedOnThisThread(), waitedOnceGivenUp);
  const std::string text = log.text();
  std::size_t said = 0;
  for (auto at = text.find(lock); at != std::string::npos; at = text.find(lock, at + 1)) ++said;
  EXPECT_EQ(said, 1u) << text;
}

TEST_F(DeviceTest, AnInboxWatchSignalsURLsThatAnotherProcessLeaves) {
  std::atomic<int> signals{0};
  auto watch = device::InboxWatch::start(*device_, "com.example.peer", [&] { ++signals; });
  ASSERT_TRUE(watch);
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(
        testkit::ChildTest("DeviceOtherProcess.DISABLED_DeliversAURL",
                           {"DEVICE_CHILD_ROOT=" + dir_ + "/root", "DEVICE_CHILD_URL=kite://" + std::to_string(n)})
            .passed());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (signals < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(signals, n);
    auto waiting = device_->takeInbox("com.example.peer");
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].first, "kite://" + std::to_string(n));
  }
  watch.reset();

  ns::Error error;
  EXPECT_FALSE(device::InboxWatch::start(
      *device_, "../escape", [] {}, &error));
  EXPECT_FALSE(error.localizedDescription().empty());
}

}  // namespace
