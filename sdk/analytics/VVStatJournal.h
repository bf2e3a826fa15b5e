#pragma once

// The process's journal: what a crash must not lose, on disk as it happens, so that the next
// launch (another process) can turn it into records. One file per process in the SDK folder,
// "<token>.journal", held under an exclusive file lock while the process lives: a journal
// that nobody holds was left by a process that ended.
//
// Entries, in the order they happen: the process (its main image's name, header and text
// addresses, build id and CPU, from install), the images mapped into it (to place the
// addresses of a stack), the session each time it begins or ends (id, launch time,
// application version), every record the store accepted and every page view, and, last, the
// crash, which the crash handler writes with async-signal-safe calls only.
//
// When the store saves or drops its records (cache file written, envelope made, records
// discarded), restart() begins a new generation: a fresh file holding the process, images,
// session and what memory still holds unsaved (the temporary container, page views)
// atomically replaces the old one. The cache file names the generation it absorbed
// (VVStatInternal), so records are never read back twice.
//
// Format: "VVSJRNL1", then entries of type (u32), payload length (u32), payload and the
// FNV-1a hash of those three (u32), little-endian. The payloads are property lists, keyed
// archives of records and, for the crash, a packed record. A reader stops at the first entry
// that is short or fails its hash (a process killed mid-write leaves a torn last entry).
// Journals are untrusted input: read() never throws and names what it skipped.
//
// Thread-safety: every member may be called from any thread; writeCrash is
// async-signal-safe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/VVANRecords.h"
#include "dispatch/Mutex.h"
#include "ns/Data.h"
#include "ns/Value.h"

struct VVStatJournalImage {
  std::string name;
  std::uint64_t base = 0;  // the image's header
  std::uint64_t end = 0;   // one past its last mapped byte
};

struct VVStatJournalSession {
  std::string id;
  double launchTime = 0;  // seconds since 1970
  bool open = false;      // begun and not yet ended
  std::string appVersion;
};

struct VVStatJournalCrash {
  int signal = 0;                     // 0: an uncaught exception
  double time = 0;                    // seconds since 1970
  std::string reason;                 // the exception's type and message; empty for a signal
  std::vector<std::uint64_t> frames;  // return addresses, innermost first
};

// What one journal holds.
struct VVStatJournalContents {
  // The generation's token; the main image's "image_name", "image_base_address",
  // "slide_address", "binary_uuid", "cpu_arch"; "pid".
  std::string token;
  ns::Dictionary process;
  std::vector<VVStatJournalImage> images;
  std::optional<VVStatJournalSession> session;
  std::vector<std::shared_ptr<VVANBaseEvent>> records;
  // [page name, seconds] pairs recorded since the session last ended.
  ns::Array pageViews;
  std::optional<VVStatJournalCrash> crash;
  // What was skipped, for the log; empty when the journal read cleanly.
  std::vector<std::string> damage;
};

class VVStatJournal {
public:
  enum Entry : std::uint32_t { Process = 1, Images = 2, Session = 3, Record = 4, PageView = 5, Crash = 6 };
  static constexpr std::size_t kMaxFrames = 128;
  static constexpr std::size_t kMaxReason = 2048;

  static VVStatJournal& shared();

  // Opens this process's journal in the directory, with the main image's information and
  // the session as it stands. Once per process; later calls answer whether it is open.
  [[nodiscard]] bool open(const std::string& directory, const ns::Dictionary& mainImage,
                          const VVStatJournalSession& session);
  bool isOpen() const;
  // The current generation's token (empty before open).
  std::string token() const;
  std::string path() const;

  void recordSession(const VVStatJournalSession& session);
  void recordAccepted(const std::shared_ptr<VVANBaseEvent>& record);
  void recordPageView(const ns::Value& pageView);
  // A new generation holding the process, the images, the last session, then these.
  void restart(const std::vector<std::shared_ptr<VVANBaseEvent>>& unsaved, const ns::Array& pageViews);
  // Appends the images entry when libraries were loaded or unloaded since the last one.
  void refreshImages();

  // Appends the crash entry to this process's journal. Async-signal-safe: a static buffer,
  // write(2), fstat(2), stat(2), nanosleep(2). The reason is cut to kMaxReason bytes and the
  // frames to kMaxFrames.
  static void writeCrash(int signal, const char* reason, std::size_t reasonLength, const std::uintptr_t* frames,
                         std::size_t frameCount) noexcept;

  // The journals in the directory that no living process holds, oldest first.
  static std::vector<std::string> leftovers(const std::string& directory);
  static VVStatJournalContents read(const ns::Data& bytes);
  // The images of this process now.
  static std::vector<VVStatJournalImage> currentImages();

private:
  VVStatJournal() = default;

  bool appendLocked(Entry type, const ns::Data& payload) REQUIRES(mutex_);
  ns::MutableData generationLocked() REQUIRES(mutex_);
  std::string newToken() const;

  mutable dispatch::Mutex mutex_;
  bool open_ GUARDED_BY(mutex_) = false;
  std::string directory_ GUARDED_BY(mutex_);
  std::string path_ GUARDED_BY(mutex_);
  std::string fileId_ GUARDED_BY(mutex_);
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
  ns::Dictionary process_ GUARDED_BY(mutex_);
  std::vector<VVStatJournalImage> images_ GUARDED_BY(mutex_);
  std::uint64_t imagesStamp_ GUARDED_BY(mutex_) = 0;
  VVStatJournalSession session_ GUARDED_BY(mutex_);
};
