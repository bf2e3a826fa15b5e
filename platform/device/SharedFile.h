#pragma once

// Files and folders of the device that other applications write: pasteboards, inboxes,
// apps.json and profile.json. Whatever another process leaves there is input, and reading it
// must neither hang this process nor exhaust it: a link in a file's place is not followed, a
// FIFO or a device is never read (the open does not wait for a writer), only regular files
// are read, and only up to a cap. A refusal is an error the caller treats as "unavailable";
// it is reported on the console once per file, and the caller goes on without the data.
//
// Thread-safety: every function and const member may be called from any thread.

#include <dirent.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ns/Data.h"
#include "ns/Error.h"

namespace device {

// The largest file read from what other applications write. The largest message the SDKs
// exchange carries 10 MiB of file data (Kite) or a 10 MiB archive (Pal) in an envelope of a
// few kilobytes; the cap stays well above that and keeps a hostile file from costing more.
inline constexpr std::uint64_t kSharedFileMaxLength = std::uint64_t{64} << 20;

// The whole regular file at path. nullopt with NSCocoaErrorDomain 260 when nothing is there,
// 263 when it is larger than the cap, 256 when it is a link, a folder, a FIFO or a device,
// else the error of the failed call.
// A file with a cap of its own (a small record) passes it as maxLength.
[[nodiscard]] std::optional<ns::Data> readSharedFile(const std::string& path, ns::Error* error = nullptr,
                                                     std::uint64_t maxLength = kSharedFileMaxLength);

// One folder that other applications write into, held open: every operation works inside the
// folder that was opened, even when another process puts a link in its place afterwards, so
// a write or a removal never lands elsewhere.
class SharedDirectory {
public:
  // The folder at path, not following a link in its place; with create, made first (with
  // its parents) when missing. nullopt with an error when it cannot be opened.
  [[nodiscard]] static std::optional<SharedDirectory> open(const std::string& path, bool create,
                                                           ns::Error* error = nullptr);

  SharedDirectory(SharedDirectory&& other) noexcept;
  SharedDirectory& operator=(SharedDirectory&& other) noexcept;
  SharedDirectory(const SharedDirectory&) = delete;
  SharedDirectory& operator=(const SharedDirectory&) = delete;
  ~SharedDirectory();

  const std::string& path() const { return path_; }

  // The entry's bytes, as readSharedFile reads them; a file larger than maxLength is refused
  // unread. Without report, a refusal is only the error's to tell.
  [[nodiscard]] std::optional<ns::Data> read(const std::string& name, ns::Error* error = nullptr,
                                             std::uint64_t maxLength = kSharedFileMaxLength, bool report = true) const;
  // Whether anything is there under that name (a link is not followed).
  bool exists(const std::string& name) const;
  // Replaces the entry whole: the bytes go to a private temporary file beside it (named "."
  // + name + ".tmp-" and six characters) that is then renamed over it, so readers see the old
  // file or the new one. With flush, the file and the folder are synced to disk first.
  [[nodiscard]] bool write(const std::string& name, const ns::Data& data, bool flush, ns::Error* error = nullptr) const;
  // Removes the entry (a link itself, never what it points to; an empty folder too).
  [[nodiscard]] bool remove(const std::string& name) const;
  // The names of the entries, sorted; empty when the folder cannot be listed.
  std::vector<std::string> names() const;
  // The folder's descriptor, for a listing of its own.
  int descriptor() const { return fd_; }
  // Moves the entry (whatever it is: a folder with its content too) into the folder `aside`
  // inside this one, made when missing, under a new name; answers that name, or nullopt.
  std::optional<std::string> moveAside(const std::string& name, const std::string& aside) const;

private:
  SharedDirectory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// The first names of a folder in the order they arrived, read a bounded number of entries at
// a time, so that a folder of any size is listed over several calls without holding more
// than `limit` names. The order is the entries' change times, which the kernel sets (a rename
// into the folder sets it), then their names: whoever writes the folder can choose names that
// sort first, but not times older than what waits there already, so a flood cannot keep an
// entry waiting past the listings after it. The listing keeps a descriptor of the folder it
// began on.
class SortedListing {
public:
  // Where an entry stands in the order.
  struct Position {
    std::int64_t changed = 0;  // ns since the epoch
    std::string name;
    bool operator<(const Position& other) const {
      return changed != other.changed ? changed < other.changed : name < other.name;
    }
  };
  // With `after`, only the entries that stand after it are listed: a listing that goes on
  // where the last one ended moves past the names that one held.
  explicit SortedListing(std::size_t limit, std::optional<Position> after = std::nullopt)
      : limit_(limit), after_(std::move(after)) {}
  SortedListing(const SortedListing&) = delete;
  SortedListing& operator=(const SortedListing&) = delete;

  // Reads up to `entries` more entries of dir (of the folder the first call found), keeping
  // the smallest `limit` names that `keep` accepts; true once the folder has been read whole
  // (or cannot be read).
  bool readMore(const SharedDirectory& dir, std::size_t entries, const std::function<bool(std::string_view)>& keep);
  // The names kept, sorted; `truncated` tells whether names were left out, and `last` is
  // where the last name kept stands (for a listing after it). Ends the listing.
  std::vector<std::string> take(bool* truncated, std::optional<Position>* last = nullptr);

private:
  const std::size_t limit_;
  const std::optional<Position> after_;
  std::unique_ptr<DIR, int (*)(DIR*)> stream_{nullptr, ::closedir};
  bool started_ = false;
  std::vector<Position> heap_;  // the last kept entry on top
  bool left_ = false;
};

// Writes one console line about a shared file the first time it is reported in this
// process; later reports of the same file are dropped, so that a hostile file does not flood
// the log.
void reportSharedFileOnce(const std::string& path, const std::string& text);

}  // namespace device
