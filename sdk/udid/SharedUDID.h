#pragma once

// One device identifier (40 lower-case hexadecimal digits) shared by every application of
// the device that takes part, so that it survives the removal of any one of them.
//
// Applications meet through 100 persistent named pasteboards, "org.SharedUDID.slot.0" to
// "org.SharedUDID.slot.99", each holding under the type "org.SharedUDID" a keyed archive
// of one application's record; an application keeps its own record in its user defaults
// under "SharedUDID". The first application to run makes the identifier; the others adopt
// the one most slots carry. The user may opt an application out: it then reads 40 zeros.
//
// An application finds its slot again by the unique id in its record, so it claims one
// slot for good, not one per launch. A computation (scanning, claiming a slot, saving the
// record) runs whole under a file lock of the device's pasteboard store, so that two
// processes or threads never claim one slot twice.
//
// Every operation may be called from any thread; the first result is kept for the rest of
// the process (until setOptOut).

#include <chrono>
#include <cstdint>
#include <string>

#include "ns/Error.h"
#include "ns/Value.h"

namespace ui {
class Pasteboard;
}

inline constexpr const char* VVSharedUDIDErrorDomain = "org.SharedUDID";
inline constexpr const char* VVSharedUDIDDefaultsKey = "SharedUDID";
inline constexpr const char* VVSharedUDIDKey = "SharedUDID";
inline constexpr const char* VVSharedUDIDAppUIDKey = "SharedUDID_appUID";
inline constexpr const char* VVSharedUDIDCreatedTSKey = "SharedUDID_createdTS";
inline constexpr const char* VVSharedUDIDSlotKey = "SharedUDID_slot";
inline constexpr const char* VVSharedUDIDOptOutTSKey = "SharedUDID_optOutTS";
inline constexpr const char* VVSharedUDIDSlotPrefix = "org.SharedUDID.slot.";
inline constexpr const char* VVSharedUDIDPasteboardType = "org.SharedUDID";
inline constexpr int VVSharedUDIDSlotCount = 100;
// The largest slot record read. A record is a keyed archive of a few short entries (the
// identifier, the unique id, the slot's name, two dates): some hundred bytes. Any application
// can fill a slot, and every computation reads all of them, so what is larger is no record
// and is not read.
inline constexpr std::uint64_t VVSharedUDIDRecordMaxLength = 4096;
// How long a computation looks at the slots, which other applications can keep locked or
// slow: a scan stops once it has spent this much of its thread's processor time and waits
// for others' locks (after the slot it reads then, whose lock is waited for at most
// device::kLockDeadline), and the slots it did not reach count for nothing. Time spent
// waiting for a core does not count, so a crowded machine does not cut a scan short.
inline constexpr std::chrono::milliseconds VVSharedUDIDScanDeadline{500};

// Where a computation takes this application's unique id from, besides the top-level
// "SharedUDID_appUID" default (which nothing writes): the record, so that a relaunch finds
// its own slot again, or nowhere (a new id per computation, as the Kite statistics have it).
enum class VVSharedUDIDAppUIDSource { TopLevelThenRecord, TopLevelOnly };

enum VVSharedUDIDErrorCode : std::int64_t {
  VVSharedUDIDRetrieved = 0,
  VVSharedUDIDOptedOut = 1,
  VVSharedUDIDCompromised = 2,
};

class SharedUDID {
public:
  static std::string value() { return valueWithError(nullptr); }
  // The identifier; the error (domain "org.SharedUDID", text under "description") tells
  // how it was found: 0 retrieved or cached, 1 opted out (the value is 40 zeros), 2 the
  // slots disagree with this application's record (which wins).
  [[nodiscard]] static std::string valueWithError(
      ns::Error* error, VVSharedUDIDAppUIDSource source = VVSharedUDIDAppUIDSource::TopLevelThenRecord);
  // Records (YES) or removes (NO) the opt-out of this application.
  static void setOptOut(bool optOut);
  // Forgets the value kept for the process, for a process that moves to another device or
  // application (tests do).
  static void _resetProcessCache();

  // A slot's record; an empty dictionary when it holds nothing usable.
  static ns::Dictionary _getDictFromPasteboard(const ui::Pasteboard& pasteboard);
  // Writes the record's keyed archive as the slot's "org.SharedUDID" data.
  [[nodiscard]] static bool _setDict(const ns::Dictionary& record, ui::Pasteboard& pasteboard);
  static std::string _generateFreshSharedUDID();
};
