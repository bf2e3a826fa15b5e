#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/Device.h"
#include "device/FileLock.h"
#include "ns/FileManager.h"
#include "ns/PropertyList.h"
#include "testkit/ChildOnTempDevice.h"
#include "testkit/ChildTest.h"
#include "testkit/FileSizeLimit.h"
#include "testkit/TempDevice.h"
#include "ui/Pasteboard.h"
#include "ui/PasteboardStore.h"

namespace {

using ui::Pasteboard;

ns::Data bytes(const std::string& s) { return ns::Data::fromString(s); }

TEST(Pasteboard, GeneralAndNamedPasteboards) {
  testkit::TempDevice device;
  auto general = Pasteboard::generalPasteboard();
  ASSERT_TRUE(general);
  EXPECT_EQ(general->name(), ui::PasteboardNameGeneral);
  EXPECT_TRUE(general->isPersistent());
  EXPECT_FALSE(general->string());

  EXPECT_EQ(Pasteboard::pasteboardWithName("kite_register", false), nullptr);
  EXPECT_EQ(Pasteboard::pasteboardWithName("", true), nullptr);
  auto named = Pasteboard::pasteboardWithName("kite_register", true);
  ASSERT_TRUE(named);
  EXPECT_FALSE(named->isPersistent());
  named->setPersistent(true);
  EXPECT_TRUE(Pasteboard::pasteboardWithName("kite_register", false)->isPersistent());

  auto u1 = Pasteboard::pasteboardWithUniqueName();
  auto u2 = Pasteboard::pasteboardWithUniqueName();
  EXPECT_NE(u1->name(), u2->name());
  EXPECT_TRUE(Pasteboard::pasteboardWithName(u1->name(), false));

  // Names are not paths.
  auto odd = Pasteboard::pasteboardWithName("../../outside/x", true);
  ASSERT_TRUE(odd);
  ASSERT_TRUE(odd->setString("inside"));
  EXPECT_EQ(odd->storagePath().rfind(device.device()->pasteboardsPath() + "/", 0), 0u);
  EXPECT_EQ(Pasteboard::pasteboardWithName("../../outside/x", false)->string(), "inside");

  Pasteboard::removePasteboardWithName("kite_register");
  EXPECT_EQ(Pasteboard::pasteboardWithName("kite_register", false), nullptr);
}

TEST(Pasteboard, SettingATypeReplacesTheWholePasteboard) {
  testkit::TempDevice device;
  auto board = Pasteboard::generalPasteboard();
  int64_t start = board->changeCount();
  ASSERT_TRUE(board->setItems({{{"public.utf8-plain-text", bytes("copied")}, {"public.html", bytes("<b>c</b>")}},
                               {{"public.png", bytes("PNG")}}}));
  EXPECT_EQ(board->numberOfItems(), 2u);
  EXPECT_EQ(board->pasteboardTypes(), (std::vector<std::string>{"public.utf8-plain-text", "public.html"}));
  EXPECT_TRUE(board->containsPasteboardTypes({"x", "public.html"}));
  EXPECT_EQ(board->string(), "copied");
  EXPECT_EQ(board->changeCount(), start + 1);

  ASSERT_TRUE(board->setData(bytes("bplist-bytes"), "content"));
  EXPECT_EQ(board->numberOfItems(), 1u);
  EXPECT_EQ(board->pasteboardTypes(), std::vector<std::string>{"content"});
  EXPECT_FALSE(board->string());
  EXPECT_EQ(board->dataForPasteboardType("content")->toString(), "bplist-bytes");
  EXPECT_FALSE(board->dataForPasteboardType("public.png"));
  EXPECT_EQ(board->changeCount(), start + 2);
  // Old data files are gone from the store.
  auto files = ns::FileManager::defaultManager().contentsOfDirectoryAtPath(board->storagePath()).value();
  EXPECT_EQ(files.size(), 2u);  // the index and one data file

  ASSERT_TRUE(board->addItems({{{"public.utf8-plain-text", bytes("second")}}}));
  EXPECT_EQ(board->numberOfItems(), 2u);
  EXPECT_EQ(board->items()[1][0].second.toString(), "second");
}

// A write the file system refuses for want of room (a file-size limit here, as a full disk
// refuses it) fails, keeps what the pasteboard held, and says why in one line.
TEST(Pasteboard, AWriteWithoutRoomFailsWholeAndSaysWhy) {
  testkit::TempDevice device;
  auto board = Pasteboard::generalPasteboard();
  ASSERT_TRUE(board->setString("kept"));
  testing::internal::CaptureStderr();
  testkit::FileSizeLimit limit(1024);
  ASSERT_TRUE(limit.ok());
  const bool written = board->setData(ns::Data(std::vector<std::uint8_t>(4096, 'x')), "public.png");
  limit.lift();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(written);
  EXPECT_EQ(board->string(), "kept");
  EXPECT_NE(said.find("pasteboard: cannot write "), std::string::npos) << said;
  EXPECT_NE(said.find(std::strerror(EFBIG)), std::string::npos) << said;
}

TEST(Pasteboard, ValuesByType) {
  testkit::TempDevice device;
  auto board = Pasteboard::pasteboardWithName("org.SharedUDID.slot.0", true);
  ASSERT_TRUE(board);
  ASSERT_TRUE(board->setValue(ns::Value("0123abc"), "pushDeviceToken"));
  EXPECT_EQ(board->dataForPasteboardType("pushDeviceToken")->toString(), "0123abc");
  ns::Value record = ns::Value::dictionary({{"SharedUDID", "0123"}, {"SharedUDID_slot", "org.SharedUDID.slot.0"}});
  ASSERT_TRUE(board->setValue(record, "org.SharedUDID"));
  EXPECT_EQ(board->valueForPasteboardType("org.SharedUDID"), record);
  auto raw = board->dataForPasteboardType("org.SharedUDID");
  EXPECT_EQ(raw->view().substr(0, 8), "bplist00");
  ASSERT_TRUE(board->setValue(ns::Value::data("\x01\x02"), "raw"));
  EXPECT_EQ(board->valueForPasteboardType("raw"), ns::Value::data("\x01\x02"));
  EXPECT_TRUE(board->valueForPasteboardType("missing").isNull());
  ASSERT_TRUE(board->setString("text"));
  EXPECT_EQ(board->valueForPasteboardType(ui::PasteboardTypeUTF8PlainText), ns::Value("text"));
  // What cannot be stored changes nothing.
  EXPECT_FALSE(board->setValue(ns::Value(), "x"));
  EXPECT_EQ(board->string(), "text");
}

// The other process of the test below: reads the general pasteboard and writes a named one.
// Another process keeping a pasteboard's lock: the first operation waits for it until the
// deadline and finds the pasteboard unavailable; the many after it (each URL of an inbox take
// may read the general pasteboard) try the lock once each and wait for nothing. Let go, it
// is had again at once.
TEST(Pasteboard, OperationsOnAPasteboardAnotherProcessKeepsLockedWaitOnce) {
  testkit::TempDevice device;
  auto general = Pasteboard::generalPasteboard();
  ASSERT_TRUE(general->setString("before"));
  {
    const device::FileLock held(device.device()->pasteboardsPath() + "/general.lock",
                                device::FileLock::Mode::Exclusive);
    ASSERT_TRUE(held.locked());
    const auto before = device::FileLock::waitedOnThisThread();
    EXPECT_FALSE(general->string());
    const auto waited = device::FileLock::waitedOnThisThread();
    EXPECT_GT(waited, before);
    for (int i = 0; i < 64; ++i) {
      EXPECT_FALSE(general->string());
      EXPECT_FALSE(general->setString("while held"));
      EXPECT_EQ(general->numberOfItems(), 0u);
    }
    EXPECT_EQ(device::FileLock::waitedOnThisThread(), waited);
  }
  EXPECT_EQ(general->string(), "before");
  ASSERT_TRUE(general->setString("after"));
  EXPECT_EQ(general->string(), "after");
}

TEST(PasteboardOtherProcess, DISABLED_ReadsAndWrites) {
  if (!testkit::joinParentsTempDevice())
    GTEST_SKIP() << "runs only as the child of Pasteboard.WritesAreSeenByAnotherProcess";
  EXPECT_EQ(Pasteboard::generalPasteboard()->string(), "from parent");
  auto named = Pasteboard::pasteboardWithName("com.orbis.mpal.api.apiLargeData", true);
  ASSERT_TRUE(named);
  named->setPersistent(true);
  EXPECT_TRUE(named->setData(ns::Data::fromString("large"), "com.orbis.mpal.api.apiLargeData"));
}

TEST(Pasteboard, WritesAreSeenByAnotherProcess) {
  testkit::TempDevice device;
  ASSERT_TRUE(Pasteboard::generalPasteboard()->setString("from parent"));
  EXPECT_TRUE(testkit::ChildTest("PasteboardOtherProcess.DISABLED_ReadsAndWrites").passed());
  auto named = Pasteboard::pasteboardWithName("com.orbis.mpal.api.apiLargeData", false);
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->isPersistent());
  EXPECT_EQ(named->dataForPasteboardType("com.orbis.mpal.api.apiLargeData")->toString(), "large");
}

TEST(Pasteboard, DamagedIndexReadsEmptyUntilTheNextWrite) {
  testkit::TempDevice device;
  auto board = Pasteboard::pasteboardWithName("kite_data", true);
  const std::string grown =
      R"({"changeCount":1,"generation":1,"items":[[")" + std::string(ui::pasteboard::kMaxIndexLength, 'a') + R"("]]})";
  for (const std::string& damaged : {std::string("{\"items\": [[\"x\""), grown}) {
    SCOPED_TRACE(damaged.size());
    ASSERT_TRUE(board->setString("before"));
    ASSERT_TRUE(ns::writeFile(board->storagePath() + "/index.json", ns::Data::fromString(damaged)));
    EXPECT_FALSE(board->string());
    EXPECT_EQ(board->numberOfItems(), 0u);
    ASSERT_TRUE(board->setString("after"));
    EXPECT_EQ(board->string(), "after");
  }
  // An index no reader would take is not written, and what was there stays.
  Pasteboard::Item many;
  const std::string longName(ui::pasteboard::kMaxIndexLength / 128, 't');
  for (int t = 0; t < 130; ++t) many.emplace_back(longName + std::to_string(t), bytes("x"));
  EXPECT_FALSE(board->setItems({many}));
  EXPECT_EQ(board->string(), "after");
}

// Another process may put a link to any folder in a pasteboard's place: writing the
// pasteboard then neither leaves its files there nor sweeps away what is there.
TEST(Pasteboard, AFolderReplacedByALinkIsNeitherWrittenNorSwept) {
  testkit::TempDevice device;
  auto board = Pasteboard::pasteboardWithName("kite_data", true);
  ASSERT_TRUE(board->setString("before"));
  const std::string documents = device.documentsPath();
  ASSERT_TRUE(ns::writeFile(documents + "/keep.txt", bytes("kept")));
  ASSERT_TRUE(ns::FileManager::defaultManager().removeItemAtPath(board->storagePath()));
  ASSERT_TRUE(ns::FileManager::defaultManager().createSymbolicLinkAtPath(board->storagePath(), documents));

  EXPECT_FALSE(board->setString("after"));
  EXPECT_FALSE(board->string());
  EXPECT_EQ(ns::FileManager::defaultManager().contentsOfDirectoryAtPath(documents).value(),
            std::vector<std::string>{"keep.txt"});
  // Once the link is gone, the pasteboard works again.
  ASSERT_TRUE(ns::FileManager::defaultManager().removeItemAtPath(board->storagePath()));
  EXPECT_TRUE(board->setString("again"));
  EXPECT_EQ(board->string(), "again");
}

TEST(Pasteboard, TransientPasteboardsGoAwayPersistentOnesStay) {
  testkit::TempDevice device;
  ASSERT_TRUE(Pasteboard::pasteboardWithName("transient", true)->setString("t"));
  auto kept = Pasteboard::pasteboardWithName("kept", true);
  kept->setPersistent(true);
  ASSERT_TRUE(kept->setString("k"));
  Pasteboard::removeTransientPasteboards();
  EXPECT_EQ(Pasteboard::pasteboardWithName("transient", false), nullptr);
  EXPECT_EQ(Pasteboard::pasteboardWithName("kept", false)->string(), "k");
}

std::vector<Pasteboard::Item> twoItemsTagged(const std::string& tag) {
  return {{{"a", ns::Data::fromString(tag + "-a")}, {"b", ns::Data::fromString(tag + "-b")}},
          {{"c", ns::Data::fromString(tag + "-c")}}};
}

// The writer of the test below.
TEST(PasteboardConcurrencyWriter, DISABLED_ReplacesTheItems) {
  if (!testkit::joinParentsTempDevice())
    GTEST_SKIP() << "runs only as the child of PasteboardConcurrency.ReadersSeeWholeReplacements";
  auto mine = Pasteboard::generalPasteboard();
  std::printf("writing\n");
  std::fflush(stdout);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(mine->setItems(twoItemsTagged(i % 2 ? "one" : "two")));
}

// A reader in one process never sees a mix of two writes made by another.
TEST(PasteboardConcurrency, ReadersSeeWholeReplacements) {
  testkit::TempDevice device;
  auto board = Pasteboard::generalPasteboard();
  ASSERT_TRUE(board->setItems(twoItemsTagged("one")));
  testkit::ChildTest writer("PasteboardConcurrencyWriter.DISABLED_ReplacesTheItems");
  ASSERT_TRUE(writer.waitForOutput("writing\n")) << writer.output();
  // Read while it writes, and at least as often as it writes. A read that finds the lock
  // held past its deadline answers nothing (on a crowded machine a writer that writes without
  // pause can keep it that long): that is no mix.
  const auto whole = [](const std::vector<Pasteboard::Item>& items) {
    if (items.size() != 2 || items[0].size() != 2 || items[1].size() != 1) return false;
    const std::string tag = items[0][0].second.toString().substr(0, 3);
    return items[0][1].second.toString() == tag + "-b" && items[1][0].second.toString() == tag + "-c";
  };
  int mixed = 0, unavailable = 0, reads = 0;
  while (reads < 60 || writer.running()) {
    auto items = board->items();
    ++reads;
    if (items.empty()) {
      ++unavailable;
    } else if (!whole(items)) {
      ++mixed;
    }
  }
  EXPECT_TRUE(writer.passed());
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads (" << unavailable << " found the pasteboard busy)";
  // Once the writer is done the pasteboard reads whole.
  EXPECT_TRUE(whole(board->items()));
}

}  // namespace
