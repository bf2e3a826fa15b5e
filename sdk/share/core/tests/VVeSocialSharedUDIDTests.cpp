/*
 * Checks how applications on one device agree on a shared identifier, kept in each application's
 * user defaults and copied into numbered pasteboard slots. Helpers read and plant slot records
 * directly, so a test can stage agreement, conflict, unreadable data or locked slots before asking
 * for the value. The first request in a process computes and caches the answer, so tests drop that
 * cache to imitate a new launch. Further applications are played by child processes running a
 * disabled test from this same executable, which report their result through printed output.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/Device.h"
#include "device/FileLock.h"
#include "ns/Format.h"
#include "ns/KeyedArchiver.h"
#include "ns/UserDefaults.h"
#include "share/core/VVeSocialSharedUDID.h"
#include "testkit/ChildTest.h"
#include "testkit/ConsoleLogCapture.h"
#include "testkit/PeerApplication.h"
#include "testkit/TempDevice.h"
#include "ui/Pasteboard.h"

namespace {

using ui::Pasteboard;

std::string slot(int n) { return ns::format("org.SharedUDID.slot.%d", n); }

// Looks slots up without creating them, so checking does not change what is being checked. The
// result is in ascending order, which lets tests compare it with a literal list.
std::vector<int> existingSlots() {
  std::vector<int> out;
  for (int i = 0; i < VVSharedUDIDSlotCount; ++i) {
    if (Pasteboard::pasteboardWithName(slot(i), false)) out.push_back(i);
  }
  return out;
}

// A missing slot and one whose content cannot be read both come back as an empty dictionary.
ns::Dictionary slotRecord(int n) {
  auto board = Pasteboard::pasteboardWithName(slot(n), false);
  return board ? VVeSocialSharedUDID::_getDictFromPasteboard(*board) : ns::Dictionary();
}

// Plants a record as another application would have left it, creating the slot if needed. A failed
// assertion here leaves only this helper, not the calling test.
void putSlot(int n, const std::string& identifier, const std::string& appUID) {
  auto board = Pasteboard::pasteboardWithName(slot(n), true);
  board->setPersistent(true);
  ASSERT_TRUE(VVeSocialSharedUDID::_setDict(
      ns::Dictionary{{"SharedUDID", ns::Value(identifier)}, {"SharedUDID_appUID", ns::Value(appUID)}}, *board));
}

// Forty equal characters: the length of a real identifier, and easy to tell from a generated one.
std::string id40(char c) { return std::string(40, c); }

std::string describe(const ns::Error& e) { return e.userInfo()["description"].stringValue(); }

// The cached answer belongs to the process and not to the temporary device, so it is dropped on
// both sides of each test; otherwise one test would read the identifier of the one before.
class SharedUDIDTest : public ::testing::Test {
protected:
  void SetUp() override { VVeSocialSharedUDID::_resetProcessCache(); }
  void TearDown() override { VVeSocialSharedUDID::_resetProcessCache(); }
  testkit::TempDevice device_;
};

TEST_F(SharedUDIDTest, FirstRunMakesAndPublishesTheIdentifier) {
  ns::Error error;
  const std::string value = VVeSocialSharedUDID::valueWithError(&error);
  EXPECT_TRUE(std::regex_match(value, std::regex("[0-9a-f]{40}"))) << value;
  EXPECT_EQ(error.domain(), "org.SharedUDID");
  // The error object is filled in on success too: code 0 with a describing text, so callers must
  // look at the code and not at its presence.
  EXPECT_EQ(error.code(), 0);
  EXPECT_EQ(describe(error), "SharedUDID succesfully retrieved");

  auto record = ns::UserDefaults::standardUserDefaults()->dictionaryForKey("SharedUDID");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["SharedUDID"].stringValue(), value);
  EXPECT_EQ((*record)["SharedUDID_slot"].stringValue(), "org.SharedUDID.slot.0");
  EXPECT_TRUE((*record)["SharedUDID_createdTS"].isDate());
  EXPECT_FALSE((*record)["SharedUDID_appUID"].stringValue().empty());

  EXPECT_EQ(existingSlots(), std::vector<int>{0});
  EXPECT_TRUE(Pasteboard::pasteboardWithName(slot(0), false)->isPersistent());
  // The slot holds the whole record as stored in the defaults, including the slot name and
  // creation date, not just the identifier.
  EXPECT_EQ(slotRecord(0), *record);

  // The second call answers from the process without touching the pasteboards.
  Pasteboard::removePasteboardWithName(slot(0));
  // With the only slot gone, a fresh scan would have published again; the empty slot list below
  // shows that none took place.
  EXPECT_EQ(VVeSocialSharedUDID::valueWithError(&error), value);
  EXPECT_EQ(describe(error), "SharedUDID in cache from first call");
  EXPECT_TRUE(existingSlots().empty());
}

TEST_F(SharedUDIDTest, AdoptsTheIdentifierMostSlotsCarry) {
  putSlot(0, id40('a'), "other-1");
  // A slot that cannot be read counts as free and is the first one claimed.
  ASSERT_TRUE(
      Pasteboard::pasteboardWithName(slot(1), true)->setData(ns::Data::fromString("not an archive"), "org.SharedUDID"));
  // Together with slot 3 this gives two votes for b against one for a, so b wins although a sits
  // in the first slot.
  putSlot(2, id40('b'), "other-2");
  putSlot(3, id40('b'), "other-3");

  ns::Error error;
  EXPECT_EQ(VVeSocialSharedUDID::valueWithError(&error), id40('b'));
  EXPECT_EQ(error.code(), 0);
  EXPECT_EQ(slotRecord(1)["SharedUDID"].stringValue(), id40('b'));
  EXPECT_EQ(slotRecord(1)["SharedUDID_slot"].stringValue(), slot(1));
  // The unreadable slot 1 was reused, so no slot 4 was opened.
  EXPECT_EQ(existingSlots(), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(SharedUDIDTest, OwnIdentifierWinsOverDisagreeingSlots) {
  auto defaults = ns::UserDefaults::standardUserDefaults();
  // The application already has a stored record before its first request in this process, as after
  // a relaunch.
  defaults->setObject(ns::Value::dictionary({{"SharedUDID", ns::Value(id40('c'))}, {"SharedUDID_appUID", "mine"}}),
                      "SharedUDID");
  putSlot(0, id40('b'), "other-1");
  putSlot(1, id40('b'), "other-2");

  ns::Error error;
  EXPECT_EQ(VVeSocialSharedUDID::valueWithError(&error), id40('c'));
  // Code 2 reports the disagreement, yet a value is still returned: the stored c, against two
  // slots carrying b.
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(describe(error),
            "Found a discrepancy between stored SharedUDID (reliable) and redundant copies; one of the apps on the "
            "device is most likely corrupting the SharedUDID protocol");
  // Nothing is repaired; the application still takes a slot of its own.
  EXPECT_EQ(slotRecord(0)["SharedUDID"].stringValue(), id40('b'));
  // Slots 0 and 1 are taken, so 2 is the first free one; the record written there keeps the stored
  // application id.
  EXPECT_EQ(slotRecord(2)["SharedUDID"].stringValue(), id40('c'));
  EXPECT_EQ(slotRecord(2)["SharedUDID_appUID"].stringValue(), "mine");
}

TEST_F(SharedUDIDTest, OptOutReadsZerosUntilWithdrawn) {
  // Read before opting out, so there is a known identifier to compare with once the opt-out is
  // withdrawn.
  const std::string value = VVeSocialSharedUDID::value();
  VVeSocialSharedUDID::setOptOut(true);
  ns::Error error;
  EXPECT_EQ(VVeSocialSharedUDID::valueWithError(&error), id40('0'));
  EXPECT_EQ(error.code(), 1);
  const std::string appUID = ns::UserDefaults::standardUserDefaults()
                                 ->dictionaryForKey("SharedUDID")
                                 ->
                                 operator[]("SharedUDID_appUID")
                                 .stringValue();
  // The message must name this application's own id; of the date only the four-digit year and its
  // dash are matched.
  EXPECT_TRUE(std::regex_match(describe(error), std::regex("Application with unique id " + appUID +
                                                           " is opted-out from SharedUDID as of \\d{4}-.*")))
      << describe(error);
  // The zeros are what the process keeps.
  EXPECT_EQ(VVeSocialSharedUDID::value(), id40('0'));

  VVeSocialSharedUDID::setOptOut(false);
  // The original identifier comes back, so opting out hides it without discarding it. No cache
  // reset is made here, so setOptOut() itself must make the change take effect.
  EXPECT_EQ(VVeSocialSharedUDID::valueWithError(&error), value);
  EXPECT_EQ(error.code(), 0);
  EXPECT_EQ(existingSlots(), std::vector<int>{0});
}

TEST_F(SharedUDIDTest, RelaunchesKeepTheirSlot) {
  const std::string value = VVeSocialSharedUDID::value();
  for (int launch = 0; launch < 5; ++launch) {
    // Both the cached answer and the loaded defaults object are dropped, so each round has to find
    // its slot again from stored data.
    VVeSocialSharedUDID::_resetProcessCache();
    ns::UserDefaults::resetStandardUserDefaults();
    EXPECT_EQ(VVeSocialSharedUDID::value(), value);
  }
  EXPECT_EQ(existingSlots(), std::vector<int>{0});
}

// Any application can fill the slots: an item past a record's size is not read and counts
// as a free slot, which the computation claims with its own record; a record of a usual
// size is read as before.
TEST_F(SharedUDIDTest, SlotItemsLargerThanARecordAreNotRead) {
  const auto putPadded = [](int n, std::size_t padding) -> std::size_t {
    auto board = Pasteboard::pasteboardWithName(slot(n), true);
    board->setPersistent(true);
    auto archive = ns::KeyedArchiver::archivedData(ns::Value(ns::Dictionary{
        {"SharedUDID", ns::Value(id40('b'))}, {"SharedUDID_appUID", "other"}, {"padding", std::string(padding, 'p')}}));
    if (!archive || !board->setData(*archive, "org.SharedUDID")) {
      // A lambda that returns a value cannot use the ASSERT macros, so the failure is recorded and
      // 0 returned.
      ADD_FAILURE() << "slot " << n << " not written";
      return 0;
    }
    return archive->length();
  };
  const std::size_t usual = putPadded(0, 100);
  EXPECT_LE(usual, VVSharedUDIDRecordMaxLength);
  EXPECT_EQ(slotRecord(0)["SharedUDID"].stringValue(), id40('b'));
  // One mebibyte of padding per slot, also replacing the readable record just checked in slot 0.
  for (int n = 0; n < 3; ++n) putPadded(n, 1 << 20);
  EXPECT_TRUE(slotRecord(0).empty());

  const std::string value = VVeSocialSharedUDID::value();
  // All three slots carry b, so adopting it would mean that an oversized item had been read.
  EXPECT_NE(value, id40('b'));
  EXPECT_EQ(slotRecord(0)["SharedUDID"].stringValue(), value);
  // Only the first free slot is claimed; slot 1 keeps its oversized item and still reads as empty.
  EXPECT_TRUE(slotRecord(1).empty());
}

// Other applications can keep every slot locked: the computation still answers, from a scan
// cut short, and claims no slot it may already own elsewhere. A held slot costs what is left
// of the scan's half second, not a lock's whole deadline (after which the lock would be
// reported as held).
TEST_F(SharedUDIDTest, AScanOfLockedSlotsIsCutShort) {
  for (int n = 0; n < VVSharedUDIDSlotCount; ++n) putSlot(n, id40('b'), "other-" + std::to_string(n));
  std::vector<std::unique_ptr<device::FileLock>> held;
  for (int n = 0; n < VVSharedUDIDSlotCount; ++n) {
    // Each lock is held by its object, so the vector keeps all of them until it is cleared. The
    // lock file's path is the slot's storage path with a suffix.
    held.push_back(std::make_unique<device::FileLock>(
        Pasteboard::pasteboardWithName(slot(n), false)->storagePath() + ".lock", device::FileLock::Mode::Exclusive));
    ASSERT_TRUE(held.back()->locked());
  }
  testkit::ConsoleLogCapture log;
  const std::string value = VVeSocialSharedUDID::value();
  // The message would appear if a lock had been waited for until its own deadline.
  EXPECT_EQ(log.text().find("is held by another process"), std::string::npos) << log.text();
  EXPECT_TRUE(std::regex_match(value, std::regex("[0-9a-f]{40}"))) << value;
  auto record = ns::UserDefaults::standardUserDefaults()->dictionaryForKey("SharedUDID");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["SharedUDID"].stringValue(), value);
  // The new identifier is stored in the defaults, but with no slot name, as none was claimed.
  EXPECT_TRUE((*record)["SharedUDID_slot"].isNull());
  held.clear();
  // Once the slots can be read, the next computation sees them.
  VVeSocialSharedUDID::_resetProcessCache();
  ns::Error error;
  EXPECT_EQ(VVeSocialSharedUDID::valueWithError(&error), value);
  // The slots now read as b while the stored identifier differs, so the stored one is kept and the
  // conflict reported.
  EXPECT_EQ(error.code(), 2);
}

// The peer application's side: runs only when the tests below start this executable as
// another application of the device.
TEST(SharedUDIDPeerProcess, DISABLED_Run) {
  const char* root = std::getenv("DEVICE_ROOT");
  const char* bundle = std::getenv("SHAREDUDID_PEER_BUNDLE");
  if (!root || !bundle) GTEST_SKIP();
  auto device = device::Device::open(root);
  ASSERT_TRUE(device);
  // The process must take on the peer's identity before the first identifier call, so that the
  // peer's defaults are used.
  ASSERT_TRUE(device::becomeApplication(device, bundle));
  // An unset variable leaves the stored opt-out state alone, which lets a later run show that it
  // persists.
  if (const char* optOut = std::getenv("SHAREDUDID_PEER_OPT_OUT")) VVeSocialSharedUDID::setOptOut(*optOut == '1');
  ns::Error error;
  const std::string value = VVeSocialSharedUDID::valueWithError(&error);
  // PeerRun::wait() parses this line, so its prefix and the order of the two fields must match
  // there.
  std::printf("peer result: %s %ld\n", value.c_str(), static_cast<long>(error.code()));
}

// Code -1 with an empty value means that the child printed no result.
struct PeerResult {
  std::string value;
  int code = -1;
};

class PeerRun {
public:
  PeerRun(const std::string& bundle, const char* optOut)
      : child_("SharedUDIDPeerProcess.DISABLED_Run", environment(bundle, optOut)) {}
  PeerResult wait() {
    PeerResult result;
    EXPECT_TRUE(child_.passed());
    const std::string& output = child_.output();
    const std::size_t at = output.find("peer result: ");
    if (at == std::string::npos) return result;
    // Skips the 13 characters of the marker; the value contains no spaces, so extraction splits it
    // from the code.
    std::istringstream(output.substr(at + 13)) >> result.value >> result.code;
    return result;
  }

private:
  static std::vector<std::string> environment(const std::string& bundle, const char* optOut) {
    std::vector<std::string> vars{"SHAREDUDID_PEER_BUNDLE=" + bundle};
    if (optOut) vars.push_back(std::string("SHAREDUDID_PEER_OPT_OUT=") + optOut);
    return vars;
  }
  testkit::ChildTest child_;
};

TEST_F(SharedUDIDTest, SharedWithAPeerProcess) {
  testkit::PeerApplication peer("com.example.peer", {"examplepeer"});
  const std::string mine = VVeSocialSharedUDID::value();

  // The peer has no record of its own, so it adopts the identifier found in slot 0 and claims slot
  // 1.
  PeerResult first = PeerRun(peer.bundleIdentifier(), nullptr).wait();
  EXPECT_EQ(first.value, mine);
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(existingSlots(), (std::vector<int>{0, 1}));
  EXPECT_EQ(slotRecord(1)["SharedUDID"].stringValue(), mine);

  // The peer opts out; it reads zeros in this launch and the next, and keeps its slot.
  PeerResult optedOut = PeerRun(peer.bundleIdentifier(), "1").wait();
  EXPECT_EQ(optedOut.value, id40('0'));
  EXPECT_EQ(optedOut.code, 1);
  // No opt-out variable this time: the zeros must come from the state the previous run stored.
  PeerResult relaunched = PeerRun(peer.bundleIdentifier(), nullptr).wait();
  EXPECT_EQ(relaunched.value, id40('0'));
  EXPECT_TRUE(slotRecord(1)["SharedUDID_optOutTS"].isDate());

  // This application is not opted out and still reads the shared identifier.
  VVeSocialSharedUDID::_resetProcessCache();
  // The cache was dropped, so this is a new computation made while slot 1 carries the peer's
  // opt-out date.
  EXPECT_EQ(VVeSocialSharedUDID::value(), mine);
  EXPECT_EQ(existingSlots(), (std::vector<int>{0, 1}));
}

TEST_F(SharedUDIDTest, SimultaneousFirstRunsAgreeAndClaimDistinctSlots) {
  std::vector<std::unique_ptr<PeerRun>> runs;
  // Every child object is made before any is waited for, so one run is not held back until another
  // has finished.
  for (int i = 0; i < 3; ++i) {
    runs.push_back(std::make_unique<PeerRun>("com.example.peer" + std::to_string(i), nullptr));
  }
  std::set<std::string> values;
  for (auto& run : runs) values.insert(run->wait().value);
  ASSERT_EQ(values.size(), 1u);
  // Three children without a result would also agree, on an empty string; the length check rules
  // that out.
  EXPECT_EQ(values.begin()->size(), 40u);
  EXPECT_EQ(existingSlots(), (std::vector<int>{0, 1, 2}));
  std::set<std::string> owners;
  for (int i = 0; i < 3; ++i) owners.insert(slotRecord(i)["SharedUDID_appUID"].stringValue());
  // Three different owners show that no child overwrote a slot another had claimed.
  EXPECT_EQ(owners.size(), 3u);
}

class SharedUDIDConcurrency : public SharedUDIDTest {};

TEST_F(SharedUDIDConcurrency, FirstCallsFromThreads) {
  std::vector<std::string> values(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector that is already full size, and the values are
  // read only after the joins, so the test adds no race of its own.
  for (std::size_t i = 0; i < values.size(); ++i)
    threads.emplace_back([&, i] { values[i] = VVeSocialSharedUDID::value(); });
  for (auto& t : threads) t.join();
  for (const auto& v : values) EXPECT_EQ(v, values[0]);
  // Eight first calls at once must still lead to a single claimed slot.
  EXPECT_EQ(existingSlots(), std::vector<int>{0});
}

}  // namespace
