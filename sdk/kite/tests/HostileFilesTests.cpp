// What another application can leave in the files the application reads from it: a FIFO, a
// link to an endless device, a file above the size any message has, a folder, or a lock it
// keeps. Each read through a pasteboard, the URL inbox, a Kite reply and Kite's presence in
// apps.json comes back without data, and once the other application writes a good message
// again, that message is read as usual.
//
// The application's side runs in a child process, so that a read that hangs fails the test
// at the deadline instead of stopping it; this process plays the other application.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/Device.h"
#include "device/FileLock.h"
#include "device/SharedFile.h"
#include "kite/KTApi.h"
#include "kite/stat/KTStatConfig.h"
#include "kite/tests/KiteFixtures.h"
#include "ns/FileManager.h"
#include "ns/PropertyList.h"
#include "testkit/ChildOnTempDevice.h"
#include "testkit/ChildTest.h"
#include "testkit/TempDevice.h"
#include "ui/Application.h"
#include "ui/Pasteboard.h"

// Named: the test sources of a folder compile together.
namespace hostile_files {

using kitetest::appOptions;
using kitetest::url;

constexpr const char* kApiAppID = "kt51c0ffee";
constexpr const char* kBundleIdentifier = "com.example.app";  // TempDevice's

enum class Hostile { Fifo, LinkToZeroes, OverSize, Folder, HeldLock };
enum class Place { Pasteboard, Inbox, KiteReply, KitePresence };

constexpr const char* kHostileNames[] = {"Fifo", "LinkToZeroes", "OverSize", "Folder", "HeldLock"};
constexpr const char* kPlaceNames[] = {"Pasteboard", "Inbox", "KiteReply", "KitePresence"};

const char* name(Hostile h) { return kHostileNames[static_cast<int>(h)]; }
const char* name(Place p) { return kPlaceNames[static_cast<int>(p)]; }

// The value whose name the environment variable holds.
template <class E, std::size_t N>
std::optional<E> fromEnvironment(const char* variable, const char* const (&names)[N]) {
  const char* text = std::getenv(variable);
  for (std::size_t i = 0; text && i < N; ++i) {
    if (std::string(text) == names[i]) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Puts the hostile file where path is.
void plant(Hostile kind, const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  switch (kind) {
    case Hostile::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Hostile::LinkToZeroes:
      ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
      break;
    case Hostile::OverSize: {
      // Sparse: it costs no disk.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(device::kSharedFileMaxLength + 1)), 0);
      ::close(fd);
      break;
    }
    case Hostile::Folder:
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      break;
    case Hostile::HeldLock:
      break;
  }
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Kite's message for this application on the general pasteboard: a launch request.
void putKiteMessage() {
  ns::Dictionary message{{"command", "2040"}, {"result", "0"}};
  auto bytes = ns::PropertyList::write(ns::Value(ns::Dictionary{{kApiAppID, ns::Value(message)}}),
                                       ns::PropertyList::BinaryFormat_v1_0);
  ASSERT_TRUE(ui::Pasteboard::generalPasteboard()->setData(*bytes, "content"));
}

// The general pasteboard's one data file.
std::string generalDataFile() {
  const std::string folder = ui::Pasteboard::generalPasteboard()->storagePath();
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".bin") return entry.path().string();
  }
  ADD_FAILURE() << "no data file in " << folder;
  return folder + "/missing.bin";
}

// Waits until the parent closes the standard input: the other application has written again.
void waitForTheParent() {
  std::printf("read without data\n");
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
}

// The application's side. Kite's reply goes through KTApi::handleOpenURL, as on the main
// thread of the application.
TEST(HostileFilesApplication, DISABLED_ReadsWithoutDataThenTheNextGoodMessage) {
  const auto kind = fromEnvironment<Hostile>("HOSTILE_KIND", kHostileNames);
  const auto place = fromEnvironment<Place>("HOSTILE_PLACE", kPlaceNames);
  if (!kind || !place || !testkit::joinParentsTempDevice())
    GTEST_SKIP() << "runs only as the child of HostileFiles.ReadWithoutDataThenTheNextGoodMessage";
  auto device = device::Device::current();
  const auto kiteInstalled = [] { return ui::Application::sharedApplication()->canOpenURL(url("kite://")); };
  switch (*place) {
    case Place::Pasteboard:
      EXPECT_FALSE(ui::Pasteboard::generalPasteboard()->string());
      waitForTheParent();
      EXPECT_EQ(ui::Pasteboard::generalPasteboard()->string(), "after");
      break;
    case Place::Inbox: {
      EXPECT_TRUE(device->takeInbox(kBundleIdentifier).empty());
      waitForTheParent();
      std::vector<std::string> urls;
      for (const auto& [u, source] : device->takeInbox(kBundleIdentifier)) urls.push_back(u);
      // What waited behind the lock is taken now.
      std::vector<std::string> expected{"exampleapp://after"};
      if (*kind == Hostile::HeldLock) expected.insert(expected.begin(), "exampleapp://waiting");
      EXPECT_EQ(urls, expected);
      break;
    }
    case Place::KiteReply: {
      // Without statistics: their first report could still be starting while so short a
      // process ends.
      KTStatConfig::getInstance().setStatEnable(false);
      ASSERT_TRUE(KTApi::registerApp(kApiAppID));
      auto recorder = std::make_shared<kitetest::Recorder>();
      const ns::URL reply = url(std::string(kApiAppID) + "://platformId=kite");
      EXPECT_FALSE(KTApi::handleOpenURL(reply, recorder));
      waitForTheParent();
      EXPECT_TRUE(KTApi::handleOpenURL(reply, recorder));
      ASSERT_EQ(recorder->requests.size(), 1u);
      EXPECT_TRUE(std::dynamic_pointer_cast<LaunchFromKTReq>(recorder->requests.back()));
      break;
    }
    case Place::KitePresence:
      // apps.json is replaced whole, so its readers need no lock: a held one changes nothing.
      EXPECT_EQ(kiteInstalled(), *kind == Hostile::HeldLock);
      waitForTheParent();
      EXPECT_TRUE(kiteInstalled());
      break;
  }
}

class HostileFiles : public ::testing::TestWithParam<std::tuple<Hostile, Place>> {};

TEST_P(HostileFiles, ReadWithoutDataThenTheNextGoodMessage) {
  const auto [kind, place] = GetParam();
  testkit::TempDevice device(appOptions(kApiAppID));
  auto dev = device.device();
  // It names a program, so that it counts as installed without running.
  const device::InstalledApplication kite{"com.example.kite", "Kite", {"kite"}, "", {"/bin/true"}};

  // A good message first, then the hostile file where it lies (or the lock that guards it).
  std::string target, lock;
  switch (place) {
    case Place::Pasteboard:
      ASSERT_TRUE(ui::Pasteboard::generalPasteboard()->setString("before"));
      target = generalDataFile();
      lock = dev->pasteboardsPath() + "/general.lock";
      break;
    case Place::Inbox:
      if (kind == Hostile::HeldLock) {
        ASSERT_TRUE(dev->deliverURL(kBundleIdentifier, "exampleapp://waiting", "com.example.kite"));
      }
      ASSERT_TRUE(ns::FileManager::defaultManager().createDirectoryAtPath(dev->inboxPath(kBundleIdentifier), true));
      target = dev->inboxPath(kBundleIdentifier) + "/00000000000000000000-0-0.json";
      lock = dev->inboxPath(kBundleIdentifier) + ".lock";
      break;
    case Place::KiteReply:
      putKiteMessage();
      target = generalDataFile();
      lock = dev->pasteboardsPath() + "/general.lock";
      break;
    case Place::KitePresence:
      ASSERT_TRUE(dev->installApplication(kite));
      target = dev->appsRegistryPath();
      lock = dev->appsRegistryPath() + ".lock";
      break;
  }
  std::optional<device::FileLock> held;
  if (kind == Hostile::HeldLock) {
    held.emplace(lock, device::FileLock::Mode::Exclusive);
    ASSERT_TRUE(held->locked());
  } else {
    plant(kind, target);
  }

  testkit::ChildTest application(
      "HostileFilesApplication.DISABLED_ReadsWithoutDataThenTheNextGoodMessage",
      {std::string("HOSTILE_KIND=") + name(kind), std::string("HOSTILE_PLACE=") + name(place)});
  // Generous for a loaded machine; a read that hangs or reads without end never gets there.
  ASSERT_TRUE(application.waitForOutput("read without data\n", std::chrono::seconds(30))) << application.output();
  // Said once on the console, however often the file was met (apps.json's readers take no
  // lock, so a held one is never met).
  // An inbox entry that is no message is told in the take's one summary line, by its name.
  const std::string said = place == Place::Inbox && kind != Hostile::HeldLock
                               ? "(the first: " + std::filesystem::path(target).filename().string() + ")"
                               : "device: " + (kind == Hostile::HeldLock ? lock : target) + " ";
  const bool met = !(kind == Hostile::HeldLock && place == Place::KitePresence);
  EXPECT_EQ(occurrences(application.output(), said), met ? 1u : 0u) << application.output();

  // The other application removes what it left and writes again.
  held.reset();
  std::error_code ec;
  if (kind != Hostile::HeldLock) std::filesystem::remove_all(target, ec);
  switch (place) {
    case Place::Pasteboard:
      ASSERT_TRUE(ui::Pasteboard::generalPasteboard()->setString("after"));
      break;
    case Place::Inbox:
      ASSERT_TRUE(dev->deliverURL(kBundleIdentifier, "exampleapp://after", "com.example.kite"));
      break;
    case Place::KiteReply:
      putKiteMessage();
      break;
    case Place::KitePresence:
      ASSERT_TRUE(dev->installApplication(kite));
      break;
  }
  application.closeInput();
  EXPECT_TRUE(application.passed());
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileFiles,
    ::testing::Combine(::testing::Values(Hostile::Fifo, Hostile::LinkToZeroes, Hostile::OverSize, Hostile::Folder,
                                         Hostile::HeldLock),
                       ::testing::Values(Place::Pasteboard, Place::Inbox, Place::KiteReply, Place::KitePresence)),
    [](const auto& info) { return std::string(name(std::get<0>(info.param))) + "_" + name(std::get<1>(info.param)); });

}  // namespace hostile_files
