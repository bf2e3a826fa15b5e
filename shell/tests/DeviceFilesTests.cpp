// What the device keeps for the application is the user's alone: every writer under the device
// root (user defaults, the image kit's key-value store, pasteboards, a share account, the
// SDKs' statistics stores and logs, the logging framework's files, the outbox, the inbox,
// the device's own files) leaves nothing that the group or others can read. Only the photo
// album, which is the person's, keeps the usual desktop modes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "analytics/VVStatUtility.h"
#include "cg/Context.h"
#include "device/Device.h"
#include "imagekit/cache/IKKVStorage.h"
#include "kite/stat/KTStatLog.h"
#include "kite/stat/KTStatStore.h"
#include "logging/LHLogFileManagerDefault.h"
#include "ns/FileManager.h"
#include "ns/OutputStream.h"
#include "ns/UserDefaults.h"
#include "pal/PalApiLog.h"
#include "share/core/VVSocialAccountManager.h"
#include "share/core/VVSocialMailMessage.h"
#include "testkit/FileAccessRights.h"
#include "testkit/TempDevice.h"
#include "ui/Image.h"
#include "ui/Pasteboard.h"
#include "ui/PhotoAlbum.h"

namespace {

TEST(DeviceFiles, WhatTheApplicationKeepsIsItsUsersAlone) {
  testkit::TempDevice device;
  const auto& dev = device.device();
  const std::string caches = ns::searchPathForDirectory(ns::SearchPathDirectory::Caches);
  const std::string documents = device.documentsPath();
  // Kept open until the files are looked at: SQLite's write-ahead log and shared memory are
  // there only while a connection is.
  std::unique_ptr<IKKVStorage> keyValues;
  std::shared_ptr<KTStatStore> statistics;

  const struct {
    const char* name;
    std::function<bool()> write;
  } writers[] = {
      {"user defaults",
       [] {
         auto defaults = ns::UserDefaults::standardUserDefaults();
         defaults->setObject(ns::Value("value"), "key");
         return defaults->synchronize();
       }},
      {"key-value store",
       [&] {
         keyValues = IKKVStorage::create(caches + "/kv", IKKVStorageTypeMixed);
         return keyValues && keyValues->saveItemWithKey("inline", ns::Data::fromString("small")) &&
                keyValues->saveItemWithKey("file", ns::Data::fromString("large"), std::string("file"), std::nullopt);
       }},
      {"pasteboards",
       [] {
         auto named = ui::Pasteboard::pasteboardWithName("kite_register", true);
         return ui::Pasteboard::generalPasteboard()->setString("copied") && named && named->setString("registered");
       }},
      {"share account",
       [] {
         auto account = std::make_shared<VVSocialAccountEntity>("orbis");
         account->setUsid("u-1");
         account->setAccessToken("token");
         VVSocialAccountManager::setSnsAccount(account);
         return VVSocialAccountManager::isOauthWithPlatform("orbis");
       }},
      {"statistics store",
       [&] {
         statistics = KTStatStore::create(caches + "/stat");
         statistics->getStoredEventsNum();
         return ns::FileManager::defaultManager().fileExistsAtPath(statistics->databasePath());
       }},
      {"statistics log",
       [&] {
         KTStatLogLine("written");
         return ns::FileManager::defaultManager().fileExistsAtPath(documents + "/.statLog");
       }},
      {"Pal log", [] { return PalApiLogMessage("DeviceFilesTests.cpp", 1, "written") == 0; }},
      {"log files", [] { return !LHLogFileManagerDefault().createNewLogFile().empty(); }},
      {"analytics",
       [&] {
         return ns::FileManager::defaultManager().createDirectoryAtPath(documents + "/.vuved", true) &&
                VVStatUtility::saveData(ns::Data::fromString("record"), documents + "/.vuved/record");
       }},
      {"output stream",
       [&] {
         auto stream = ns::OutputStream::outputStreamToFileAtPath(documents + "/stream", false);
         stream->open();
         const bool written = stream->write(reinterpret_cast<const std::uint8_t*>("x"), 1) == 1;
         stream->close();
         return written;
       }},
      {"outbox",
       [&] {
         VVSocialMailMessage message;
         message.subject = "subject";
         message.htmlBody = "body";
         return message.writeToOutbox(dev->rootPath() + "/outbox", nullptr).has_value();
       }},
      {"device",
       [&] {
         return dev->deliverURL("com.example.other", "other://x", device.bundleIdentifier()) &&
                dev->installApplication({"com.example.other", "Other", {"other"}, "", {}}) &&
                dev->setProfileFact("locale", ns::Value("en_GB")) && !dev->identifierForVendor().empty();
       }},
  };
  for (const auto& writer : writers) EXPECT_TRUE(writer.write()) << writer.name;

  std::size_t looked = 0;
  EXPECT_EQ(testkit::openToOthers(dev->rootPath(), {"DCIM"}, &looked), "");
  EXPECT_GT(looked, 30u);
}

// The photo album is the person's: its folder and its photos have the usual desktop modes,
// even in a process whose umask would make them private.
TEST(DeviceFiles, ThePhotoAlbumKeepsTheUsualDesktopMode) {
  testkit::TempDevice device;
  auto ctx = cg::Context::createBitmap(nullptr, 4, 4, 8, 0, cg::BitmapLayoutBGRAPremultiplied);
  auto png = ui::imagePNGRepresentation(ui::Image::imageWithCGImage(ctx->makeImage()));
  ASSERT_TRUE(png);
  const mode_t before = ::umask(077);
  const auto saved = ui::PhotoAlbum::writeImageData(*png);
  ::umask(before);
  ASSERT_TRUE(saved);
  struct stat st {};
  ASSERT_EQ(::stat(ui::PhotoAlbum::albumPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_TRUE(saved->path());
  ASSERT_EQ(::lstat(saved->path()->c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
