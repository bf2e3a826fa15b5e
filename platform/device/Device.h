#pragma once

// The simulated device: one directory that every application process on the device
// shares.
//
//   <root>/apps/<bundle id>/       an application's container: Documents/, Library/Caches/,
//                                  Library/Preferences/, tmp/
//   <root>/pasteboards/<name>/     a pasteboard's items (ui::Pasteboard)
//   <root>/keychain.db             keychain items of every access group (sec::Keychain)
//   <root>/apps.json               installed applications and their URL schemes
//   <root>/profile.json            the device's facts (device::Profile)
//   <root>/inbox/<bundle id>/      URLs opened on an application that was not running
//   <root>/apps/<bundle id>.lock   held by the process that runs the application
//                                  (device::ApplicationLock)
//
// The root is $DEVICE_ROOT, else "var/device" under the checkout. A process runs as one
// application: becomeApplication() makes its container the home directory of the ns
// layer (ns::homeDirectory()), so ns::FileManager, ns::UserDefaults and friends find
// their files there.
//
// Thread-safety: every member may be called from any thread. Files shared with other
// processes (apps.json, profile.json, the inboxes) are read as device::readSharedFile reads
// them, written under an exclusive file lock taken with a deadline, and replaced atomically;
// a lock that another process keeps makes a write fail with NSCocoaErrorDomain 255.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/InstalledApplication.h"
#include "device/Profile.h"
#include "device/SharedFile.h"
#include "dispatch/Mutex.h"
#include "ns/Error.h"
#include "ns/Value.h"

namespace device {

// What one take of an inbox holds at most (Device::takeInbox). An entry is one URL that
// another application opened; a take runs on the main thread, so a flooded inbox is emptied
// over several turns instead of being read whole at once.
inline constexpr std::size_t kInboxTakeEntries = 64;
inline constexpr std::uint64_t kInboxTakeBytes = std::uint64_t{16} << 20;
// What one take looks at, taken or not: entries that are no message cost a take too.
inline constexpr std::size_t kInboxTakeExamined = 4 * kInboxTakeEntries;
// The oldest names of an inbox kept between takes, so that a flood is listed once per this
// many entries instead of at every take; a listing holds no more names than this.
inline constexpr std::size_t kInboxListedNames = 4096;
// The folder entries one take reads while it lists: a flood's listing goes on over several
// turns of the main thread instead of stalling one.
inline constexpr std::size_t kInboxListingStep = 2048;
// Where a take moves an inbox entry that it can neither read nor remove (a folder with
// content, above all), so that it does not stand in the way of every later take. When this
// folder cannot be written, one is made anew beside it under this name and a suffix.
inline constexpr const char* kInboxAsideFolder = ".aside";
// The largest inbox entry read: the receiving application refuses an opened URL past 1 MiB,
// so an entry holds at most that and its envelope (the source's bundle id, a few escapes).
// A larger one is dropped unread, and deliverURL refuses to write one.
inline constexpr std::uint64_t kInboxEntryMaxLength = (std::uint64_t{1} << 20) + (std::uint64_t{64} << 10);
// The largest apps.json and profile.json read. Both are read on the main thread (every
// canOpenURL reads the registry): an application's entry is a few hundred bytes and the
// profile a handful of facts, so this holds a thousand applications and keeps a file that
// another process grew from stalling the main thread. A larger one counts as damaged.
inline constexpr std::uint64_t kRegistryFileMaxLength = std::uint64_t{256} << 10;
// Entries that could be neither removed nor moved aside, remembered per inbox and not listed
// again; past this many they are looked at again at later rounds (a listing still moves on
// past them: each goes on where the last one ended).
inline constexpr std::size_t kInboxStuckNames = 1024;

class Device {
public:
  // $DEVICE_ROOT, else "<checkout>/var/device".
  static std::string defaultRootPath();

  // The longest root a device may have. SQLite opens no database whose path is longer than
  // 512 bytes, and the deepest of a device's databases (an image cache's, under
  // apps/<bundle id>/Library/Caches/<cache>/) lies up to some 250 bytes below the root: on a
  // longer root the keychain and the statistics would be lost while the rest went on.
  static constexpr std::size_t kMaxRootLength = 256;

  // Opens the device at root, creating its directory layout when missing; nullptr
  // with an error when the root cannot be made or is longer than kMaxRootLength.
  [[nodiscard]] static std::shared_ptr<Device> open(const std::string& rootPath, ns::Error* error = nullptr);

  // The device this process runs on: the one set last, else the default root (opened
  // on first use; a default root that cannot be made throws ns::Exception).
  static std::shared_ptr<Device> current();
  static void setCurrent(std::shared_ptr<Device> device);

  const std::string& rootPath() const { return root_; }
  std::string appsPath() const;
  std::string pasteboardsPath() const;
  std::string keychainPath() const;
  std::string appsRegistryPath() const;
  std::string profilePath() const;
  std::string inboxPath(const std::string& bundleIdentifier) const;

  // An application's container; containerExists / createContainer make the directories.
  std::string containerPath(const std::string& bundleIdentifier) const;
  [[nodiscard]] bool createContainer(const std::string& bundleIdentifier, ns::Error* error = nullptr) const;

  // Profile. Read afresh whenever profile.json changed (another process may have changed
  // it; writes replace the file, so its identity tells); an unreadable file is reported
  // once on stderr and the defaults are answered.
  Profile profile() const;
  // The same, without a copy: the profile read last, kept while the file is unchanged
  // (the same object is answered until then).
  std::shared_ptr<const Profile> sharedProfile() const;
  // Overrides one fact (null removes the override). A damaged profile.json is kept as
  // profile.json.damaged and replaced.
  [[nodiscard]] bool setProfileFact(const std::string& key, const ns::Value& value, ns::Error* error = nullptr);
  // The vendor identifier: made once per device (upper-case UUID text) and kept in the
  // profile.
  std::string identifierForVendor();

  // Installed applications, from apps.json (empty when it is missing; the error form
  // tells a damaged file apart).
  [[nodiscard]] std::vector<InstalledApplication> installedApplications(ns::Error* error = nullptr) const;
  std::optional<InstalledApplication> installedApplication(const std::string& bundleIdentifier) const;
  // The first installed application that declares the scheme (case-insensitive).
  std::optional<InstalledApplication> applicationForURLScheme(const std::string& scheme) const;
  // Adds or replaces the application's entry and creates its container. A damaged
  // apps.json is kept as apps.json.damaged and replaced.
  [[nodiscard]] bool installApplication(const InstalledApplication& application, ns::Error* error = nullptr);
  [[nodiscard]] bool uninstallApplication(const std::string& bundleIdentifier, ns::Error* error = nullptr);

  // URL delivery between applications of this device. A receiver registers a handler
  // for its bundle id; deliverURL calls it on the calling thread when the receiver
  // runs in this process, and otherwise keeps the URL in the receiver's inbox, which
  // the receiver empties with takeInbox() when it starts. Handlers must not throw.
  using URLHandler = std::function<void(const std::string& url, const std::string& sourceApplication)>;
  // Returns a token for unregisterURLHandler. A second registration for the same bundle
  // id replaces the first.
  uint64_t registerURLHandler(const std::string& bundleIdentifier, URLHandler handler);
  void unregisterURLHandler(uint64_t token);
  // False only when the URL could not be handed over or kept.
  [[nodiscard]] bool deliverURL(const std::string& bundleIdentifier, const std::string& url,
                                const std::string& sourceApplication);
  // URLs waiting in the inbox, removed from it (oldest first). Entries that are no readable
  // message (damaged, or not a regular file) are dropped, or moved into kInboxAsideFolder
  // when they cannot be removed, and reported in one line per take; while another process
  // keeps the inbox's lock, nothing is taken. Another process can fill the inbox without
  // end, so one take holds at most kInboxTakeEntries entries, stops once it has read
  // kInboxTakeBytes or looked at kInboxTakeExamined, and reads at most kInboxListingStep
  // entries of the folder (a large inbox's listing goes on over several takes, which hand
  // out nothing meanwhile). A listing holds at most kInboxListedNames names and the next one
  // goes on after the last name it held, so that entries that can never be taken away do not
  // hide a later URL; a round of listings ends at the folder's end, and the entries it could
  // not take away are reported once, not at every take. `more` tells whether the next take
  // would get further (never because of an entry this take could not take away): once a
  // round has found nothing more to take and the folder has not changed since, a take costs
  // one look at the folder.
  std::vector<std::pair<std::string, std::string>> takeInbox(const std::string& bundleIdentifier, bool* more = nullptr);
  // Smaller bounds for a take's listing, so that tests show with a few entries what a flood
  // shows with thousands; the defaults are kInboxListedNames and kInboxStuckNames.
  void setInboxListingBoundsForTesting(std::size_t listedNames, std::size_t stuckNames);

  // Whether the application runs: it receives URLs in this process, a process holds its
  // ApplicationLock, or this process started it (ApplicationLaunch.h) and it has not ended.
  bool isApplicationRunning(const std::string& bundleIdentifier) const;

  explicit Device(std::string rootPath);

private:
  [[nodiscard]] ns::Value readProfileOverrides(ns::Error* error) const;

  std::string root_;
  mutable dispatch::Mutex mutex_;
  mutable bool reportedProfile_ GUARDED_BY(mutex_) = false;
  struct FileStamp {
    bool exists = false;
    unsigned long long inode = 0, size = 0;
    long long mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    // Changed long enough ago that a change after it would show in the stamp: a file
    // replaced twice within the clock's tick can come back with the same inode, size and times.
    bool settled = false;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  mutable std::optional<std::pair<FileStamp, std::shared_ptr<const Profile>>> cachedProfile_ GUARDED_BY(mutex_);
  // apps.json as last read, with the error of that read; read again once its stamp changes.
  struct Applications {
    std::vector<InstalledApplication> list;
    ns::Error error;
  };
  mutable std::optional<std::pair<FileStamp, std::shared_ptr<const Applications>>> cachedApps_ GUARDED_BY(mutex_);
  static FileStamp stampOf(const std::string& path);
  // What takeInbox keeps of an inbox between takes. A round is the listings from the
  // folder's first entry to its end, each going on after the last.
  struct InboxCursor {
    std::unique_ptr<SortedListing> listing;  // a listing under way
    std::deque<std::string> listed;          // the oldest names of the last listing not yet looked at
    // Where the last listing ended when it left names out: the next lists what stands after.
    std::optional<SortedListing::Position> after;
    std::set<std::string, std::less<>> stuck;      // names neither removed nor moved aside
    std::set<std::string, std::less<>> stuckSeen;  // of those, the ones this round found still there
    bool inRound = false;                          // a round's listings go on
    FileStamp listingStamp;                        // the folder when the last listing began
    bool listingWhole = false;                     // that listing began and ended in one take
    std::optional<FileStamp> quiet;                // the folder when a round last ended with nothing more to do
    std::string aside = kInboxAsideFolder;         // where entries that cannot be removed go
    // This round's report, said once at its end.
    std::size_t dropped = 0, setAside = 0, heldBack = 0;
    std::string firstDropped;
    bool saidHeldBack = false;  // said already, until a round holds nothing back
  };
  dispatch::Mutex inboxMutex_;
  std::map<std::string, InboxCursor> inboxCursors_ GUARDED_BY(inboxMutex_);
  std::size_t inboxListedNames_ GUARDED_BY(inboxMutex_) = kInboxListedNames;
  std::size_t inboxStuckNames_ GUARDED_BY(inboxMutex_) = kInboxStuckNames;
};

// Makes this process the application bundleIdentifier on the device: the device
// becomes current, the application's container exists, ns::homeDirectory() is the
// container, the standard user defaults reopen there, and the profile's languages and
// locale become the bundle's preferred languages and the global "AppleLanguages" and
// "AppleLocale" defaults. Returns false with an error when the container cannot be made.
[[nodiscard]] bool becomeApplication(const std::shared_ptr<Device>& device, const std::string& bundleIdentifier,
                                     ns::Error* error = nullptr);

}  // namespace device
