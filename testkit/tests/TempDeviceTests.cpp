/*
 * Checks that a temporary device turns the test process into an installed application and undoes
 * this when it is destroyed, and that applications on such a device can open each other's URLs.
 * The device works through process-wide state, namely environment variables, the home directory,
 * the main bundle and the current device, so the tests look at it both inside and after the
 * device's scope.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "device/Device.h"
#include "ns/Bundle.h"
#include "ns/FileManager.h"
#include "ns/RunLoop.h"
#include "testkit/PeerApplication.h"
#include "testkit/TempDevice.h"

namespace {

// The marker tells a variable that is not set from one set to an empty string.
std::string env(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "<unset>";
}

TEST(TempDevice, MakesTheProcessTheApplicationAndPutsEverythingBack) {
  ::setenv("DEVICE_ROOT", "/previous/root", 1);
  ::unsetenv("APP_BUNDLE");
  // Declared outside the block because the path is still needed once the device is gone.
  std::string root;
  {
    testkit::TempDevice::Options options;
    options.bundleIdentifier = "com.example.shell";
    options.urlSchemes = {"shell1", "shell2"};
    options.info = ns::Value::dictionary({{"CFBundleShortVersionString", "2.5"}});
    testkit::TempDevice device(options);
    root = device.rootPath();
    EXPECT_EQ(env("DEVICE_ROOT"), device.device()->rootPath());
    EXPECT_EQ(env("APP_BUNDLE"), device.bundlePath());
    EXPECT_EQ(ns::homeDirectory(), device.containerPath());
    EXPECT_EQ(ns::searchPathForDirectory(ns::SearchPathDirectory::Documents), device.documentsPath());
    EXPECT_EQ(device::Device::current(), device.device());

    auto bundle = ns::Bundle::mainBundle();
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundleIdentifier(), "com.example.shell");
    EXPECT_EQ(bundle->infoDictionary()["CFBundleShortVersionString"], ns::Value("2.5"));
    // Both schemes sit in one URL type entry, so the second is at index 1 of entry 0.
    EXPECT_EQ(bundle->infoDictionary()["CFBundleURLTypes"][0]["CFBundleURLSchemes"][1], ns::Value("shell2"));
    EXPECT_EQ(device.device()->applicationForURLScheme("shell2")->bundleIdentifier, "com.example.shell");

    device.addResource("mobile/index.html", "<html/>");
    EXPECT_EQ(ns::Bundle::mainBundle()->pathForResource("index", "html", "mobile"),
              device.bundlePath() + "/mobile/index.html");
    device.setInfo("CFBundleShortVersionString", ns::Value("3.0"));
    // The main bundle is asked for again, so the new value is read through a fresh lookup and not
    // through the bundle held above.
    EXPECT_EQ(ns::Bundle::mainBundle()->infoDictionary()["CFBundleShortVersionString"], ns::Value("3.0"));
  }
  // One variable had a value before and the other had none, so both ways of putting things back
  // are covered.
  EXPECT_EQ(env("DEVICE_ROOT"), "/previous/root");
  EXPECT_EQ(env("APP_BUNDLE"), "<unset>");
  // rfind with position 0 returns 0 only when the home directory starts with the removed root.
  EXPECT_NE(ns::homeDirectory().rfind(root, 0), 0u);
  EXPECT_FALSE(ns::FileManager::defaultManager().fileExistsAtPath(root));
  ::unsetenv("DEVICE_ROOT");
}

TEST(PeerApplication, GetsURLsOpenedBeforeItRanAndAnswersOnTheApplicationsScheme) {
  testkit::TempDevice device;
  // The application is installed and sent a URL while nothing runs under its identifier, so the
  // URL has to wait on the device.
  ASSERT_TRUE(device.device()->installApplication({"com.example.pal", "Pal", {"mpalapi"}, "", {}}));
  ASSERT_TRUE(device.device()->deliverURL("com.example.pal", "mpalapi://share/to_fri?x=1", "com.example.app"));

  testkit::PeerApplication pal("com.example.pal", {"mpalapi"}, "Pal");
  // The waiting URL is there as soon as the object is built, without a call to waitForURLs.
  ASSERT_EQ(pal.receivedURLs().size(), 1u);
  EXPECT_EQ(pal.receivedURLs()[0].url, "mpalapi://share/to_fri?x=1");

  testkit::PeerApplication other("com.example.other", {"other"});
  std::string answered;
  other.setURLHandler([&](const testkit::PeerApplication::ReceivedURL& received) { answered = received.url; });
  ASSERT_TRUE(pal.openURL("other://from-pal"));
  ASSERT_TRUE(other.waitForURLs(1));
  EXPECT_EQ(other.receivedURLs()[0].sourceApplication, "com.example.pal");
  EXPECT_EQ(answered, "other://from-pal");
  // Opening fails in two ways: the first text is no URL, and the second has a scheme that no
  // application here has claimed.
  EXPECT_FALSE(pal.openURL("not a url"));
  EXPECT_FALSE(pal.openURL("unknown://x"));
}

}  // namespace
