// A journal left by a process that ended: any bytes give what precedes the first damage and
// a list of what was skipped, never a crash; what was read turns into records as a
// relaunch would turn it.
#include <cstdlib>

#include "analytics/VVStatCrash.h"
#include "analytics/VVStatJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const VVStatJournalContents journal = VVStatJournal::read(ns::Data(data, size));
  if (journal.crash) {
    if (journal.crash->frames.size() > VVStatJournal::kMaxFrames) std::abort();
    if (journal.crash->reason.size() > VVStatJournal::kMaxReason) std::abort();
  }
  const auto records = VVStatCrash::recordsOf(journal, false);
  const std::size_t count =
      records.terminates.size() + records.events.size() + records.ekv.size() + records.errors.size();
  // Each record read, plus at most the crash's session end and crash record.
  if (count > journal.records.size() + 2) std::abort();
  return 0;
}
