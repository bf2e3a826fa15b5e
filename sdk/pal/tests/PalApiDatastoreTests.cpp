/*
 * Exercises the pasteboard-backed store that holds plugin registrations, ad items, one message and
 * large data, together with the array and object wrappers beneath it. The tests write through the
 * store's process-wide instance, then read back through it or by opening the same named pasteboard
 * directly, so both the returned values and the stored form are covered. Several tests read before
 * writing and expect nothing there, so they depend on starting without records from an earlier
 * test. Scheme, app id and open id are kept in memory instead and outlive a test unless it resets
 * them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PalTestSupport.h"
#include "ns/KeyedArchiver.h"
#include "ns/PropertyList.h"
#include "pal/PalApiDatastore.h"
#include "pal/PalDataArray.h"
#include "pal/PalPasteboardMgr.h"
#include "testkit/ConsoleLogCapture.h"
#include "testkit/PeerApplication.h"
#include "testkit/TempDevice.h"
#include "ui/Pasteboard.h"

namespace {

// Fills in the fields that description() prints, so a test can drop or change one and see the
// effect. The icon data "png bytes" is 9 bytes long, which is the iconsize expected in the
// description test.
std::shared_ptr<PalPluginMetadata> metadata(const std::string& bundle, const std::string& scheme) {
  auto record = std::make_shared<PalPluginMetadata>();
  record->setBundleIdentifier(bundle);
  record->setScheme(scheme);
  record->setDisplayName("App " + bundle);
  record->setVersion("1.0");
  record->setIconFiles(ns::Dictionary{{"icon.png", ns::Value(bytes("png bytes"))}});
  return record;
}

// Flattens the registry into strings that a single comparison can check, in stored order. A
// registry that can't be read and an empty one both give an empty vector, so tests that care about
// the difference call registeredMetadata() themselves. A null element means the list holds
// something that is not a registration record.
std::vector<std::string> registeredSchemes() {
  std::vector<std::string> schemes;
  const auto records = PalApiDatastore::instance().registeredMetadata();
  for (const auto& record : records.value_or(std::vector<std::shared_ptr<PalPluginMetadata>>{})) {
    schemes.push_back(record ? record->scheme().value_or("(no scheme)") : "(not a record)");
  }
  return schemes;
}

// Passes false for the create flag, so a lookup cannot bring the board into being: getting one
// back shows that the store made it.
std::shared_ptr<ui::Pasteboard> named(const char* name) { return ui::Pasteboard::pasteboardWithName(name, false); }

// store_ refers to the process-wide instance, while device_ is built anew for each test because
// the framework constructs a new fixture object every time.
class PalApiDatastoreTest : public ::testing::Test {
protected:
  PalApiDatastore& store_ = PalApiDatastore::instance();
  testkit::TempDevice device_;
};

// Another program may fill the plugin registry: one larger than any registry is refused
// unread, and the next registration replaces it with its own record.
TEST_F(PalApiDatastoreTest, AStuffedRegistryIsRefusedUnread) {
  auto stuffed = metadata("com.example.stuffed", "Pal00000009");
  // The icon alone is as long as the limit, so the archive around it is certain to exceed it.
  stuffed->setIconFiles(
      ns::Dictionary{{"icon.png", ns::Value(bytes(std::string(PalApiRegisterAppPluginMaxLength, 'i')))}});
  // Writing the oversized record succeeds; the length limit shows up when the list is read back.
  ASSERT_EQ(store_.registerWithMetadata(stuffed), 0);
  EXPECT_FALSE(store_.registeredMetadata());
  EXPECT_EQ(store_.registerWithMetadata(metadata("com.example.app", "Pal00000001")), 0);
  EXPECT_EQ(registeredSchemes(), (std::vector<std::string>{"Pal00000001"}));
}

TEST_F(PalApiDatastoreTest, RegistrationsAreReplacedByBundleIdentifier) {
  EXPECT_EQ(store_.registerWithMetadata(nullptr), -1);
  EXPECT_EQ(store_.registerWithMetadata(metadata("com.example.app", "Pal00000001")), 0);
  EXPECT_EQ(store_.registerWithMetadata(metadata("com.example.other", "Pal00000002")), 0);
  EXPECT_EQ(store_.registerWithMetadata(metadata("com.example.app", "Pal00000003")), 0);
  // The third registration has the bundle identifier of the first, so it takes over index 0
  // instead of being appended: schemes 1, 2 become 3, 2.
  EXPECT_EQ(registeredSchemes(), (std::vector<std::string>{"Pal00000003", "Pal00000002"}));

  auto records = *store_.registeredMetadata();
  EXPECT_EQ(records[0]->displayName(), "App com.example.app");
  EXPECT_EQ((*records[0]->iconFiles())["icon.png"], ns::Value(bytes("png bytes")));
  auto board = named(PalApiRegisterAppPluginPasteboard);
  ASSERT_TRUE(board);
  EXPECT_TRUE(board->isPersistent());
}

TEST_F(PalApiDatastoreTest, RegistrationLeavesTheUsersClipboardAlone) {
  auto general = ui::Pasteboard::generalPasteboard();
  ASSERT_TRUE(general->setString("the user's own text"));
  // The change count also reveals a write that put the same text back, which comparing the string
  // alone would miss.
  const auto changes = general->changeCount();
  store_.registerWithMetadata(metadata("com.example.app", "Pal00000001"));
  // Registering the same bundle twice covers both paths: the first call adds a record, the second
  // replaces it.
  store_.registerWithMetadata(metadata("com.example.app", "Pal00000001"));
  store_.setAdItemArray({std::make_shared<PalApiAdItem>()});
  store_.clearApiMessage();
  store_.clearApiLargeData();
  EXPECT_EQ(general->string(), "the user's own text");
  EXPECT_EQ(general->changeCount(), changes);
}

TEST_F(PalApiDatastoreTest, TheRegistrationListKeepsItsWireNames) {
  store_.registerWithMetadata(metadata("com.example.app", "Pal00000001"));
  auto item = named(PalApiRegisterAppPluginPasteboard)->dataForPasteboardType(PalApiRegisterAppPluginPasteboard);
  ASSERT_TRUE(item);
  // A keyed archive is a property list whose $objects table includes class descriptions, each
  // naming its class under $classname. Data that is not a property list gives no names, so the
  // helper can be tried on arbitrary data entries.
  auto classNames = [](const ns::Data& archive) {
    std::vector<std::string> names;
    auto plist = ns::PropertyList::read(archive);
    if (!plist) return names;
    for (const auto& entry : *(*plist)["$objects"].getArray()) {
      if (const std::string* name = entry["$classname"].getString()) names.push_back(*name);
    }
    return names;
  };
  auto outer = classNames(*item);
  EXPECT_NE(std::find(outer.begin(), outer.end(), "PalDataArray"), outer.end());
  // The list holds each record as an archive of its own.
  auto list = ns::KeyedUnarchiver::unarchivedObject(*item, PalDataArray::archivedClassNames());
  ASSERT_TRUE(list);
  auto elements = (*list).getObject<PalDataArray>();
  ASSERT_TRUE(elements);
  auto plist = ns::PropertyList::read(*item);
  ASSERT_TRUE(plist);
  bool found = false;
  // The records are data entries in the outer table, so their class name turns up only after each
  // entry is read as an archive in its own right. Renaming either class in the archive would break
  // readers that look it up by name.
  for (const auto& entry : *(*plist)["$objects"].getArray()) {
    if (const ns::Data* element = entry.getData()) {
      auto inner = classNames(*element);
      found = found || std::find(inner.begin(), inner.end(), "PalPluginMetadata") != inner.end();
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(PalApiDatastoreTest, AnUnreadableListIsLoggedAndRewritten) {
  // The pasteboard type is the same string as the board's name, and the store looks for its list
  // under that pair.
  ASSERT_TRUE(ui::Pasteboard::pasteboardWithName(PalApiRegisterAppPluginPasteboard, true)
                  ->setData(bytes("not an archive"), PalApiRegisterAppPluginPasteboard));
  EXPECT_EQ(store_.registeredMetadata(), std::nullopt);
  // Capturing starts after the failed read above, so the text examined comes from the registration
  // that follows.
  testkit::ConsoleLogCapture log;
  EXPECT_EQ(store_.registerWithMetadata(metadata("com.example.app", "Pal00000001")), 0);
  EXPECT_NE(log.text().find("PalArrayPasteboard addobject exception "), std::string::npos) << log.text();
  // Nothing of the unreadable content is kept: the new list starts with this one record.
  EXPECT_EQ(registeredSchemes(), std::vector<std::string>{"Pal00000001"});
}

TEST_F(PalApiDatastoreTest, ElementsOfOtherClassesArePassedOver) {
  auto board = PalPasteboardMgr::instance().getArrayPasteboardByName(PalApiRegisterAppPluginPasteboard);
  ASSERT_TRUE(board->addObject(ns::Value(std::make_shared<PalApiAdItem>())));
  ASSERT_TRUE(board->addObject(ns::Value("a plain text")));
  // The first call appends at index 2, behind the two foreign elements. The second must step over
  // those two, match the bundle identifier at index 2 and replace it there, which leaves three
  // elements and not four.
  store_.registerWithMetadata(metadata("com.example.app", "Pal00000001"));
  store_.registerWithMetadata(metadata("com.example.app", "Pal00000002"));
  EXPECT_EQ(registeredSchemes(), (std::vector<std::string>{"(not a record)", "(not a record)", "Pal00000002"}));
  // The list itself keeps what other readers put there.
  auto all = board->objectArray(PalApiAdItem::archivedClassNames());
  ASSERT_TRUE(all && all->size() == 3);
  EXPECT_TRUE((*all)[0].getObject<PalApiAdItem>());
  EXPECT_EQ((*all)[1], ns::Value("a plain text"));
}

TEST_F(PalApiDatastoreTest, RecordsOfAnOlderVersionKeepOnlyTheirVersion) {
  auto old = metadata("com.example.old", "Pal00000009");
  // Version 0 makes the reader stop after the version field, although the archive was written from
  // a record with every field set.
  old->setApiVersion(0);
  auto board = PalPasteboardMgr::instance().getArrayPasteboardByName(PalApiRegisterAppPluginPasteboard);
  ASSERT_TRUE(board->addObject(ns::Value(old)));
  auto records = *store_.registeredMetadata();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->ApiVersion(), 0);
  EXPECT_FALSE(records[0]->bundleIdentifier());
  EXPECT_FALSE(records[0]->iconFiles());
  // Absent fields print as (null), and a missing icon dictionary prints as an empty pair of
  // braces.
  EXPECT_EQ(records[0]->description(),
            "ApiVersion: 0\nscheme: (null)\ndisplayName: (null)\nbundleIdentifier: (null)\nversion: (null)\n"
            "iconFiles:\n{\n}");
  EXPECT_EQ(metadata("com.example.app", "Pal00000001")->description(),
            "ApiVersion: 1\nscheme: Pal00000001\ndisplayName: App com.example.app\nbundleIdentifier: "
            "com.example.app\nversion: 1.0\niconFiles:\n{\niconname: icon.png\niconsize: 9\n}");
}

TEST_F(PalApiDatastoreTest, ArrayPasteboardEdits) {
  auto board = PalPasteboardMgr::instance().getArrayPasteboardByName("com.example.list");
  // Reads the list afresh on each call, so it shows what is stored and not a cached copy. A
  // missing list comes out as an empty vector.
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& v : board->objectArray({}).value_or(ns::Array{})) out.push_back(v.stringValue());
    return out;
  };
  EXPECT_FALSE(board->objectArray({}));
  EXPECT_FALSE(board->replaceObjectAtIndex(0, ns::Value("x")));  // no stored list
  // A null value is refused and does not create a list as a side effect.
  EXPECT_FALSE(board->addObject(ns::Value()));
  for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(board->addObject(ns::Value(t)));
  // With three elements the valid indexes are 0 to 2, so both 3 and -1 must fail.
  EXPECT_FALSE(board->replaceObjectAtIndex(3, ns::Value("x")));  // index == count
  EXPECT_FALSE(board->replaceObjectAtIndex(-1, ns::Value("x")));
  EXPECT_FALSE(board->replaceObjectAtIndex(0, ns::Value()));
  // None of the refused edits may have altered the stored list.
  EXPECT_EQ(texts(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(board->replaceObjectAtIndex(2, ns::Value("C")));
  EXPECT_FALSE(board->removeObjectAtIndex(3));
  // Removal closes the gap: a, b, C becomes b, C.
  EXPECT_TRUE(board->removeObjectAtIndex(0));
  EXPECT_EQ(texts(), (std::vector<std::string>{"b", "C"}));
}

TEST_F(PalApiDatastoreTest, AdItemsAreReplacedInOrder) {
  auto item = [](const char* title) {
    auto i = std::make_shared<PalApiAdItem>();
    i->setTitle(title);
    return i;
  };
  EXPECT_FALSE(store_.getAdItemArray());
  // The first list is longer than the second, so appending or overwriting index by index would
  // leave "old 4" visible at the end.
  ASSERT_EQ(store_.setAdItemArray({item("old 1"), item("old 2"), item("old 3"), item("old 4")}), 0);
  ASSERT_EQ(store_.setAdItemArray({item("one"), item("two"), item("three")}), 0);
  std::vector<std::string> titles;
  const auto items = store_.getAdItemArray();
  ASSERT_TRUE(items);
  for (const auto& i : *items) titles.push_back(i->title().value_or(""));
  EXPECT_EQ(titles, (std::vector<std::string>{"one", "two", "three"}));
  // Setting an empty array succeeds and reads back as no list at all, not as a list of length
  // zero.
  ASSERT_EQ(store_.setAdItemArray({}), 0);
  EXPECT_FALSE(store_.getAdItemArray());
}

TEST_F(PalApiDatastoreTest, WrappersKeepTheirKind) {
  auto& manager = PalPasteboardMgr::instance();
  auto object = manager.getObjectPasteboardByName("com.example.kind");
  ASSERT_TRUE(object);
  EXPECT_EQ(manager.getObjectPasteboardByName("com.example.kind"), object);
  // A name belongs to the kind of wrapper that first claimed it. Asking for the other kind yields
  // null, while asking for the same kind returns the same object.
  EXPECT_FALSE(manager.getArrayPasteboardByName("com.example.kind"));
  EXPECT_FALSE(manager.getObjectPasteboardByName(""));
  EXPECT_FALSE(manager.getArrayPasteboardByName(""));
}

TEST_F(PalApiDatastoreTest, TheMessageRecord) {
  EXPECT_FALSE(store_.getApiMessage());
  ASSERT_EQ(store_.setApiMessage(PalApiMessage::messageWithObject(PalApiTextObject::objectWithText("hello"))), 0);
  auto message = store_.getApiMessage();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->type(), 5u);
  EXPECT_EQ(std::dynamic_pointer_cast<PalApiTextObject>(message->object())->text(), "hello");
  store_.clearApiMessage();
  EXPECT_FALSE(store_.getApiMessage());
  ASSERT_EQ(store_.setApiMessage(PalApiMessage::messageWithObject(nullptr)), 0);
  // Setting null reports success and leaves no message to read, so it acts as a clear. A message
  // is stored just before so that there is something to remove.
  ASSERT_EQ(store_.setApiMessage(nullptr), 0);
  EXPECT_FALSE(store_.getApiMessage());
}

TEST_F(PalApiDatastoreTest, LargeDataGoesWherePalReadsIt) {
  const ns::Value first = ns::Value::dictionary({{"file_data", bytes("image")}, {"previewimagedata", bytes("pre")}});
  const ns::Value second = ns::Value::dictionary({{"image_data_list", ns::Value::array({bytes("1"), bytes("2")})}});
  // Without a Pal application on the device, large data goes to the named record and the general
  // pasteboard has none to offer.
  EXPECT_FALSE(store_.isPalSupportApiGeneralPastboard());
  ASSERT_EQ(store_.setApiLargeData(first), 0);
  EXPECT_EQ(store_.getApiLargeData(), first);
  EXPECT_TRUE(store_.getApiLargeDataByGeneralPastboard().isNull());

  // A Pal that reads the general pasteboard: the named record stays as it was.
  ASSERT_TRUE(ui::Pasteboard::generalPasteboard()->setString("the user's own text"));
  // Once this peer exists the support check turns true, and the next write changes its
  // destination.
  testkit::PeerApplication pal("com.example.pal", {"mpal", "mpalapi", "mpalopensdkapiV2"}, "Pal");
  EXPECT_TRUE(store_.isPalSupportApiGeneralPastboard());
  ASSERT_EQ(store_.setApiLargeData(second), 0);
  EXPECT_EQ(store_.getApiLargeData(), first);
  EXPECT_EQ(store_.getApiLargeDataByGeneralPastboard(), second);
  // The user's text is gone here: on this route the large data becomes the general pasteboard's
  // sole content.
  EXPECT_EQ(ui::Pasteboard::generalPasteboard()->pasteboardTypes(),
            std::vector<std::string>{PalApiLargeDataPasteboard});

  // Clearing reaches the named record but not the copy on the general pasteboard, which still
  // holds the second value.
  store_.clearApiLargeData();
  EXPECT_TRUE(store_.getApiLargeData().isNull());
  EXPECT_EQ(store_.getApiLargeDataByGeneralPastboard(), second);
  ASSERT_EQ(store_.setApiLargeData(ns::Value()), 0);
  EXPECT_TRUE(store_.getApiLargeData().isNull());
}

TEST_F(PalApiDatastoreTest, StringsLiveInMemory) {
  store_.setScheme("Pal0000ABCD");
  // 43981 is ABCD in hexadecimal, matching the digits at the end of the scheme. The two are still
  // set separately.
  store_.setAppId("43981");
  store_.setOpenId(std::nullopt);
  EXPECT_EQ(store_.scheme(), "Pal0000ABCD");
  EXPECT_EQ(store_.appId(), "43981");
  EXPECT_FALSE(store_.openId());
  // The store outlives this test, so values left here would be seen by later ones.
  store_.setScheme(std::nullopt);
  store_.setAppId(std::nullopt);
}

}  // namespace
