#include "udid/SharedUDID.h"

#include <time.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "device/Device.h"
#include "device/FileLock.h"
#include "dispatch/Mutex.h"
#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/PathUtils.h"
#include "ns/UUID.h"
#include "ns/UserDefaults.h"
#include "sec/Digest.h"
#include "sec/Random.h"
#include "ui/Pasteboard.h"

namespace {

struct ProcessState {
  dispatch::Mutex mutex;
  std::optional<std::string> cache GUARDED_BY(mutex);
};

// Reached from any thread until exit.
ProcessState& state() {
  static auto* s = new ProcessState;
  return *s;
}

// Excludes every other computation on the device, in this process and in others.
class StoreLock {
public:
  StoreLock()
      : lock_(ns::path::appendingPathComponent(pasteboardsPath(), "org.SharedUDID.lock"),
              device::FileLock::Mode::Exclusive) {}

private:
  static std::string pasteboardsPath() {
    try {
      return device::Device::current()->pasteboardsPath();
    } catch (const ns::Exception&) {
      return ns::temporaryDirectory();
    }
  }
  device::FileLock lock_;
};

ns::Error makeError(std::int64_t code, std::string text) {
  return ns::Error(VVSharedUDIDErrorDomain, code, ns::Value::dictionary({{"description", ns::Value(std::move(text))}}));
}

std::string slotName(int slot) { return ns::format("%@%d", VVSharedUDIDSlotPrefix, slot); }

std::string stringEntry(const ns::Dictionary& record, const char* key) {
  const std::string* s = record[key].getString();
  return s ? *s : std::string();
}

std::uint32_t random32() {
  std::uint32_t r = 0;
  // Fails only on a kernel without the generator: zeros then, after the UUID's digest that
  // keeps the identifier unique.
  (void)sec::randomCopyBytes(sizeof r, &r);
  return r;
}

// Saved at once: the record's unique id is what finds this application's slot again.
void saveRecord(const ns::Dictionary& record) {
  auto defaults = ns::UserDefaults::standardUserDefaults();
  defaults->setObject(ns::Value(record), VVSharedUDIDDefaultsKey);
  // A failed write keeps the record for the application's next save, which reports it.
  (void)defaults->synchronize();
}

// Writes the record into the slot it names when that slot is still this application's.
void refreshOwnSlot(const ns::Dictionary& record) {
  const std::string slot = stringEntry(record, VVSharedUDIDSlotKey);
  const std::string appUID = stringEntry(record, VVSharedUDIDAppUIDKey);
  if (slot.rfind(VVSharedUDIDSlotPrefix, 0) != 0 || appUID.empty()) return;
  auto board = ui::Pasteboard::pasteboardWithName(slot, false);
  if (!board) return;
  if (stringEntry(SharedUDID::_getDictFromPasteboard(*board), VVSharedUDIDAppUIDKey) != appUID) return;
  // A slot that cannot be written keeps the older copy, which names the same identifier.
  (void)SharedUDID::_setDict(record, *board);
}

}  // namespace

ns::Dictionary SharedUDID::_getDictFromPasteboard(const ui::Pasteboard& pasteboard) {
  auto data = pasteboard.dataForPasteboardType(VVSharedUDIDPasteboardType, VVSharedUDIDRecordMaxLength);
  if (!data) return {};
  auto value = ns::KeyedUnarchiver::unarchivedObject(*data, {});
  if (!value || !value->isDictionary()) return {};
  return *value->getDictionary();
}

bool SharedUDID::_setDict(const ns::Dictionary& record, ui::Pasteboard& pasteboard) {
  auto archive = ns::KeyedArchiver::archivedData(ns::Value(record));
  return archive && pasteboard.setData(*archive, VVSharedUDIDPasteboardType);
}

std::string SharedUDID::_generateFreshSharedUDID() {
  const auto digest = sec::md5(ns::UUID().UUIDString());
  std::string out;
  out.reserve(40);
  for (std::uint8_t b : digest) out += ns::format("%02x", static_cast<unsigned>(b));
  out += ns::format("%08lx", static_cast<unsigned long>(random32()));
  return out;
}

std::string SharedUDID::valueWithError(ns::Error* error, VVSharedUDIDAppUIDSource source) {
  ProcessState& process = state();
  dispatch::MutexLock guard(process.mutex);
  if (process.cache) {
    ns::setError(error, makeError(VVSharedUDIDRetrieved, "SharedUDID in cache from first call"));
    return *process.cache;
  }
  StoreLock storeLock;
  auto defaults = ns::UserDefaults::standardUserDefaults();

  std::optional<ns::Dictionary> local = defaults->dictionaryForKey(VVSharedUDIDDefaultsKey);
  // The unique id comes from the record when no top-level one is set, so that a relaunched
  // application recognises its own slot instead of claiming another.
  std::string appUID = defaults->stringForKey(VVSharedUDIDAppUIDKey).value_or("");
  if (appUID.empty() && local && source == VVSharedUDIDAppUIDSource::TopLevelThenRecord)
    appUID = stringEntry(*local, VVSharedUDIDAppUIDKey);
  if (appUID.empty()) appUID = ns::UUID().UUIDString();

  std::string identifier = local ? stringEntry(*local, VVSharedUDIDKey) : std::string();
  std::optional<ns::Date> optOutDate;
  if (local) {
    if (const ns::Date* d = (*local)[VVSharedUDIDOptOutTSKey].getDate()) optOutDate = *d;
  }
  bool optedOut = optOutDate.has_value();

  std::optional<std::string> freeSlot;
  std::optional<std::string> mySlot;
  std::map<std::string, int> counts;
  std::vector<std::string> firstSeen;  // identifiers in the order the slots show them
  // Other applications can hold the slots' locks or fill them: the scan stops at its
  // deadline, and the slots it did not reach count for nothing this time.
  // What counts is what the scan costs this thread (its processor time and its waits for
  // others' locks), not the time it waits for a core on a crowded machine.
  const auto threadTime = [] {
    struct timespec ts {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec) +
           device::FileLock::waitedOnThisThread();
  };
  const auto scanStart = threadTime();
  bool scannedAll = true;
  for (int slot = 0; slot < VVSharedUDIDSlotCount; ++slot) {
    const auto spent = threadTime() - scanStart;
    if (spent >= VVSharedUDIDScanDeadline) {
      scannedAll = false;
      break;
    }
    // A slot another process keeps locked costs what is left of the scan's time, not a
    // lock's whole deadline.
    const device::FileLock::WaitLimit waitLimit(
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(VVSharedUDIDScanDeadline - spent));
    const std::string name = slotName(slot);
    auto board = ui::Pasteboard::pasteboardWithName(name, false);
    if (!board) {
      if (!freeSlot) freeSlot = name;
      continue;
    }
    const ns::Dictionary record = _getDictFromPasteboard(*board);
    const std::string slotIdentifier = stringEntry(record, VVSharedUDIDKey);
    if (slotIdentifier.empty()) {
      if (!freeSlot) freeSlot = name;
    } else if (counts[slotIdentifier]++ == 0) {
      firstSeen.push_back(slotIdentifier);
    }
    if (stringEntry(record, VVSharedUDIDAppUIDKey) == appUID) {
      mySlot = name;
      if (optedOut) {
        if (const ns::Date* d = record[VVSharedUDIDOptOutTSKey].getDate()) {
          optOutDate = *d;
        } else {
          optedOut = false;
        }
      }
    }
  }
  // The identifier most slots carry; among equals, the one met first.
  std::string mostReliable;
  int best = 0;
  for (const auto& id : firstSeen) {
    if (counts[id] > best) {
      best = counts[id];
      mostReliable = id;
    }
  }

  bool compromised = false;
  bool save = false;
  if (identifier.empty()) {
    identifier = mostReliable.empty() ? _generateFreshSharedUDID() : mostReliable;
    if (!local) {
      local = ns::Dictionary{{VVSharedUDIDKey, ns::Value(identifier)},
                             {VVSharedUDIDAppUIDKey, ns::Value(appUID)},
                             {VVSharedUDIDCreatedTSKey, ns::Value(ns::Date::now())}};
    } else {
      // A record without its identifier is repaired rather than left to lose it again.
      local->set(VVSharedUDIDKey, ns::Value(identifier));
      if (stringEntry(*local, VVSharedUDIDAppUIDKey).empty()) local->set(VVSharedUDIDAppUIDKey, ns::Value(appUID));
    }
    save = true;
  } else if (!mostReliable.empty() && mostReliable != identifier) {
    compromised = true;
  }

  // A scan cut short may have missed this application's slot: it claims none.
  if (freeSlot && (!mySlot || *mySlot == *freeSlot) && (scannedAll || mySlot)) {
    if (auto board = ui::Pasteboard::pasteboardWithName(*freeSlot, true)) {
      board->setPersistent(true);
      ns::Dictionary claimed = *local;
      claimed.set(VVSharedUDIDSlotKey, ns::Value(*freeSlot));
      // The record names the slot only once the slot holds it, so that a write that failed
      // leaves no claim on a slot that is not ours.
      if (_setDict(claimed, *board)) {
        *local = std::move(claimed);
        save = true;
      }
    }
  }
  if (save) saveRecord(*local);

  if (optedOut) {
    process.cache = ns::format("%040x", 0u);
    ns::setError(error, makeError(VVSharedUDIDOptedOut,
                                  ns::format("Application with unique id %@ is opted-out from SharedUDID as of %@",
                                             appUID, optOutDate->description())));
    return *process.cache;
  }
  process.cache = identifier;
  if (compromised) {
    ns::setError(error, makeError(VVSharedUDIDCompromised,
                                  "Found a discrepancy between stored SharedUDID (reliable) and redundant copies; one "
                                  "of the apps on the device is most likely corrupting the SharedUDID protocol"));
  } else {
    ns::setError(error, makeError(VVSharedUDIDRetrieved, "SharedUDID succesfully retrieved"));
  }
  return identifier;
}

void SharedUDID::setOptOut(bool optOut) {
  value();
  ProcessState& process = state();
  dispatch::MutexLock guard(process.mutex);
  StoreLock storeLock;
  auto defaults = ns::UserDefaults::standardUserDefaults();
  ns::Dictionary record = defaults->dictionaryForKey(VVSharedUDIDDefaultsKey).value_or(ns::Dictionary());
  if (optOut) {
    record.set(VVSharedUDIDOptOutTSKey, ns::Value(ns::Date::now()));
  } else {
    record.remove(VVSharedUDIDOptOutTSKey);
  }
  saveRecord(record);
  // The slot carries the opt-out too: it is what the next computation checks it against.
  refreshOwnSlot(record);
  process.cache.reset();
}

void SharedUDID::_resetProcessCache() {
  dispatch::MutexLock guard(state().mutex);
  state().cache.reset();
}
