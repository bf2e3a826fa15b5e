/*
 * Carries out file system work with POSIX calls and std::filesystem: looking up, creating, moving,
 * copying and removing items, reading and setting attributes, and reading and writing whole files.
 * A failure passes its errno through fail and fileError, which make a Cocoa error with the POSIX
 * one nested inside. Functions that hold a NoteChange raise a process-wide counter as they return,
 * which callers can compare to learn that something may have changed. Whole-file replacement goes
 * through a temporary file and a rename, so readers meet either the old contents or the new.
 */
#include "ns/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

namespace ns {

namespace fs = std::filesystem;

namespace {

// Shared by all threads and raised by NoteChange. Its value has meaning only in comparison with an
// earlier one.
std::atomic<std::uint64_t> changeCount{0};

// Counts a change once the call that makes it has returned, whatever its result.
struct NoteChange {
  // Counting happens in the destructor, so a function declares its NoteChange first and each
  // return path is covered. Calls that nest count more than once: a move between file systems adds
  // one for itself, one for the copy and one for the removal.
  NoteChange() = default;
  NoteChange(const NoteChange&) = delete;
  NoteChange& operator=(const NoteChange&) = delete;
  ~NoteChange() { changeCount.fetch_add(1, std::memory_order_release); }
};

}  // namespace

// The acquire load pairs with the release in NoteChange, so a thread that sees a new count also
// sees what the changing thread did before it. Changes made by other processes do not show here.
std::uint64_t fileChangeCount() { return changeCount.load(std::memory_order_acquire); }

namespace {

// The same errno maps to different codes for reading and writing: ENOENT gives 4 when writing and
// 260 when reading. An existing item or a full disk has one code for both, and an errno without a
// case becomes the unknown error of its direction.
int cocoaCode(int e, bool writing) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return writing ? FileNoSuchFileError : FileReadNoSuchFileError;
    case EACCES:
    case EPERM:
    case EROFS:
      return writing ? FileWriteNoPermissionError : FileReadNoPermissionError;
    case EEXIST:
    case ENOTEMPTY:
      return FileWriteFileExistsError;
    case ENOSPC:
    case EDQUOT:
      return FileWriteOutOfSpaceError;
    case ENAMETOOLONG:
      return writing ? FileWriteInvalidFileNameError : FileReadInvalidFileNameError;
    case EFBIG:
      return writing ? FileWriteOutOfSpaceError : FileReadTooLargeError;
    default:
      return writing ? FileWriteUnknownError : FileReadUnknownError;
  }
}

// Returns false so that a bool function can report and leave in one statement. Callers that return
// an optional ignore the result and return nullopt themselves. An errno that later calls could
// overwrite must be saved before it is passed here.
bool fail(Error* error, int e, const std::string& path, bool writing) {
  setError(error, fileError(e, path, writing));
  return false;
}

Date dateOf(int64_t sec, int64_t nsec) {
  return Date::fromTimeIntervalSince1970(static_cast<double>(sec) + static_cast<double>(nsec) / 1e9);
}

// Linux requires a namespace in front of an attribute name. A bare "note" becomes "user.note",
// while a name that already starts with one of the four namespaces is kept.
std::string xattrName(const std::string& name) {
  for (const char* ns : {"user.", "trusted.", "security.", "system."}) {
    if (name.rfind(ns, 0) == 0) return name;
  }
  return "user." + name;
}

// Leaves errno as the failing write set it, for the caller to report. A short write is continued
// from the first byte not yet taken.
bool writeAll(int fd, const Data& data) {
  const uint8_t* p = data.bytes();
  size_t left = data.length();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// A rename is recorded in the directory, so the directory needs its own fsync for the new name to
// survive a power failure. This is a best effort: the file is already in place, and a failure here
// is not reported.
void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

const char* typeName(mode_t mode) {
  if (S_ISREG(mode)) return FileTypeRegular;
  if (S_ISDIR(mode)) return FileTypeDirectory;
  if (S_ISLNK(mode)) return FileTypeSymbolicLink;
  if (S_ISSOCK(mode)) return FileTypeSocket;
  if (S_ISCHR(mode)) return FileTypeCharacterSpecial;
  if (S_ISBLK(mode)) return FileTypeBlockSpecial;
  // A named pipe has no test above and ends up here.
  return FileTypeUnknown;
}

// Adds each item before what lies below it, with paths relative to root. The walk recurses once
// per directory level, and a directory that cannot be listed contributes its own name and nothing
// more.
void collectSubpaths(const std::string& root, const std::string& prefix, std::vector<std::string>& out) {
  auto names = FileManager::defaultManager().contentsOfDirectoryAtPath(path::appendingPathComponent(root, prefix));
  if (!names) return;
  for (const auto& name : *names) {
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    out.push_back(rel);
    struct stat st {};
    // lstat does not follow links, so a link to a directory is listed but not entered. This keeps
    // a link that points back up the tree from causing endless recursion.
    if (::lstat(path::appendingPathComponent(root, rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      collectSubpaths(root, rel, out);
    }
  }
}

}  // namespace

// The outer error has the broad Cocoa code, and the nested one keeps the exact errno that
// plainReason turns into the system's words. An empty path is left out of the user information.
Error fileError(int posixErrno, const std::string& path, bool writing) {
  Dictionary info;
  if (!path.empty()) info.set(FilePathErrorKey, Value(path));
  info.set(UnderlyingErrorKey, Value(std::make_shared<Error>(Error::posix(posixErrno, path))));
  return Error(CocoaErrorDomain, cocoaCode(posixErrno, writing), Value(std::move(info)));
}

std::string searchPathForDirectory(SearchPathDirectory directory, bool expandTilde) {
  // Without expansion the result begins with a literal "~", which system calls do not expand.
  std::string home = expandTilde ? homeDirectory() : std::string("~");
  switch (directory) {
    case SearchPathDirectory::Documents:
      return path::appendingPathComponent(home, "Documents");
    case SearchPathDirectory::Library:
      return path::appendingPathComponent(home, "Library");
    case SearchPathDirectory::Caches:
      return path::appendingPathComponent(home, "Library/Caches");
    case SearchPathDirectory::ApplicationSupport:
      return path::appendingPathComponent(home, "Library/Application Support");
    case SearchPathDirectory::Preferences:
      return path::appendingPathComponent(home, "Library/Preferences");
  }
  return home;
}

URL URLForDirectory(SearchPathDirectory directory) {
  return URL::fileURLWithPath(searchPathForDirectory(directory), true);
}

Value FileAttributes::dictionary() const {
  Dictionary d;
  d.set(FileType, Value(type));
  d.set(FileSize, Value(size));
  d.set(FileModificationDate, Value(modificationDate));
  d.set(FileCreationDate, Value(creationDate));
  d.set(FilePosixPermissions, Value(posixPermissions));
  d.set(FileReferenceCount, Value(referenceCount));
  d.set(FileSystemNumber, Value(systemNumber));
  d.set(FileSystemFileNumber, Value(fileNumber));
  d.set(FileOwnerAccountID, Value(ownerAccountID));
  return Value(std::move(d));
}

Value FileSystemAttributes::dictionary() const {
  Dictionary d;
  d.set(FileSystemSize, Value(size));
  d.set(FileSystemFreeSize, Value(freeSize));
  return Value(std::move(d));
}

FileManager& FileManager::defaultManager() {
  static auto* manager = new FileManager;  // never destroyed: worker threads outlive statics
  return *manager;
}

// Follows links, so a link whose target is missing counts as absent. isDirectory is written on
// failure too, and callers need not set it beforehand.
bool FileManager::fileExistsAtPath(const std::string& path, bool* isDirectory) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (isDirectory) *isDirectory = false;
    return false;
  }
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return true;
}

bool FileManager::isReadableFileAtPath(const std::string& path) const { return ::access(path.c_str(), R_OK) == 0; }
bool FileManager::isWritableFileAtPath(const std::string& path) const { return ::access(path.c_str(), W_OK) == 0; }
bool FileManager::isExecutableFileAtPath(const std::string& path) const { return ::access(path.c_str(), X_OK) == 0; }
// Removing an item changes its parent directory, so it is the parent that must allow writing and
// searching; the item's own permissions are not looked at. lstat lets a link with a missing target
// qualify.
bool FileManager::isDeletableFileAtPath(const std::string& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  std::string parent = path::deletingLastPathComponent(path);
  // A bare file name has no parent part, and its parent is then the current directory.
  return ::access(parent.empty() ? "." : parent.c_str(), W_OK | X_OK) == 0;
}

// Without intermediates, an existing folder is an error. With them, folders already there are
// accepted and keep their permissions, and each one made on the way gets the permissions asked
// for.
bool FileManager::createDirectoryAtPath(const std::string& path, bool withIntermediates, Error* error,
                                        std::uint32_t permissions) const {
  const NoteChange note;
  if (path.empty()) return fail(error, ENOENT, path, true);
  // A folder made here gets exactly the permissions asked for, whatever the umask.
  auto make = [permissions](const std::string& dir) {
    // mkdir masks its mode with the umask, which is why a chmod follows.
    if (::mkdir(dir.c_str(), permissions) != 0) return false;
    ::chmod(dir.c_str(), permissions);
    return true;
  };
  if (!withIntermediates) {
    if (!make(path)) return fail(error, errno, path, true);
    return true;
  }
  std::string clean = path::standardizingPath(path);
  std::string partial = path::isAbsolutePath(clean) ? "/" : "";
  // Builds the path one component at a time: "a/b/c" tries "a", then "a/b", then "a/b/c". The root
  // is skipped because partial already starts with it.
  for (const auto& component : path::pathComponents(clean)) {
    if (component == "/") continue;
    partial = partial.empty() ? component : path::appendingPathComponent(partial, component);
    if (make(partial)) continue;
    // Saved now, because the check below makes a system call that can change errno.
    int e = errno;
    bool isDir = false;
    // Trying mkdir first and looking afterwards means that a folder made by another process in
    // between is accepted. The check follows links, so a link to a folder will do. Anything else
    // with that name is reported as ENOTDIR.
    if (e == EEXIST && fileExistsAtPath(partial, &isDir) && isDir) continue;
    return fail(error, e == EEXIST ? ENOTDIR : e, path, true);
  }
  return true;
}

bool FileManager::createFileAtPath(const std::string& path, const Data& contents, Error* error) const {
  return writeFileAtomically(path, contents, error);
}

std::optional<Data> FileManager::contentsAtPath(const std::string& path, Error* error) const {
  return readFile(path, error);
}

bool FileManager::contentsEqualAtPath(const std::string& path1, const std::string& path2) const {
  auto a = readFile(path1);
  auto b = readFile(path2);
  // An item that cannot be read, a directory included, makes the answer false, even when both
  // paths are the same.
  return a && b && *a == *b;
}

bool FileManager::removeItemAtPath(const std::string& path, Error* error) const {
  const NoteChange note;
  struct stat st {};
  // remove_all treats a missing path as success, so absence has to be found here. lstat also finds
  // a link whose target is gone, and the link itself is removed, not its target.
  if (::lstat(path.c_str(), &st) != 0) return fail(error, errno, path, true);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(error, ec.value(), path, true);
  return true;
}

bool FileManager::moveItemAtPath(const std::string& source, const std::string& destination, Error* error) const {
  const NoteChange note;
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return fail(error, errno, source, true);
  // RENAME_NOREPLACE has the kernel refuse an existing destination as part of the rename itself,
  // where a plain rename would replace a file silently.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return true;
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // File systems without no-replace renames.
    if (::lstat(destination.c_str(), &st) == 0) return fail(error, EEXIST, destination, true);
    if (::rename(source.c_str(), destination.c_str()) == 0) return true;
    e = errno;
  }
  // A rename cannot cross file systems, and EXDEV leads on to copying. Other failures end here,
  // and EEXIST names the destination since that is the item in the way.
  if (e != EXDEV) return fail(error, e, e == EEXIST ? destination : source, true);
  if (!copyItemAtPath(source, destination, error)) return false;
  // The source is removed only after the copy has succeeded.
  return removeItemAtPath(source, error);
}

bool FileManager::copyItemAtPath(const std::string& source, const std::string& destination, Error* error) const {
  const NoteChange note;
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return fail(error, errno, source, false);
  // Refuses any existing destination, even a link with a missing target, so that a copy does not
  // merge into a folder or overwrite a file.
  if (::lstat(destination.c_str(), &st) == 0) return fail(error, EEXIST, destination, true);
  std::error_code ec;
  // Links are copied as links, so the copy does not pull in what they point to.
  fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return fail(error, ec.value(), destination, true);
  return true;
}

bool FileManager::createSymbolicLinkAtPath(const std::string& path, const std::string& destination,
                                           Error* error) const {
  const NoteChange note;
  // The destination is stored as text and need not exist.
  if (::symlink(destination.c_str(), path.c_str()) != 0) return fail(error, errno, path, true);
  return true;
}

std::optional<std::string> FileManager::destinationOfSymbolicLinkAtPath(const std::string& path, Error* error) const {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
  if (n < 0) {
    fail(error, errno, path, false);
    return std::nullopt;
  }
  // readlink writes no terminating zero, so the length has to come from its result.
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::optional<std::vector<std::string>> FileManager::contentsOfDirectoryAtPath(const std::string& path,
                                                                               Error* error) const {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) {
    fail(error, errno, path, false);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  // readdir gives names in no defined order. Sorting by bytes makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::vector<std::string>> FileManager::subpathsOfDirectoryAtPath(const std::string& path,
                                                                               Error* error) const {
  bool isDir = false;
  if (!fileExistsAtPath(path, &isDir) || !isDir) {
    // Tells a path that exists but is no directory (ENOTDIR) from one that does not exist
    // (ENOENT).
    fail(error, isDir ? ENOENT : (fileExistsAtPath(path) ? ENOTDIR : ENOENT), path, false);
    return std::nullopt;
  }
  std::vector<std::string> out;
  collectSubpaths(path, "", out);
  return out;
}

std::optional<FileAttributes> FileManager::attributesOfItemAtPath(const std::string& path, Error* error) const {
  struct statx stx {};
  // Describes a link itself and not its target. statx is used because plain stat has no birth
  // time.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
    fail(error, errno, path, false);
    return std::nullopt;
  }
  FileAttributes a;
  a.type = typeName(stx.stx_mode);
  a.size = stx.stx_size;
  // Drops the file type bits and keeps the permissions with the set-id and sticky bits: 0100644
  // becomes 0644.
  a.posixPermissions = stx.stx_mode & 07777;
  a.referenceCount = stx.stx_nlink;
  // Packs both device numbers into one value, the major in the upper 32 bits: major 8 and minor 1
  // give 34359738369.
  a.systemNumber = (static_cast<uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  a.fileNumber = stx.stx_ino;
  a.ownerAccountID = stx.stx_uid;
  a.modificationDate = dateOf(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
  // The kernel sets this bit in the mask only when the file system supplied a birth time. Without
  // it the earlier of the modification and change times stands in, and creationDateIsBirthTime is
  // not set.
  if (stx.stx_mask & STATX_BTIME) {
    a.creationDate = dateOf(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
    a.creationDateIsBirthTime = true;
  } else {
    Date changed = dateOf(stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec);
    a.creationDate = std::min(a.modificationDate, changed);
  }
  return a;
}

std::optional<FileSystemAttributes> FileManager::attributesOfFileSystemForPath(const std::string& path,
                                                                               Error* error) const {
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0) {
    fail(error, errno, path, false);
    return std::nullopt;
  }
  FileSystemAttributes a;
  a.size = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
  // f_bavail counts the blocks open to ordinary users, leaving out those reserved for root. Block
  // counts are in units of f_frsize, and the cast makes the product 64 bits wide.
  a.freeSize = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
  return a;
}

bool FileManager::setModificationDate(const std::string& path, const Date& date, Error* error) const {
  double t = date.timeIntervalSince1970();
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time untouched.
  times[0].tv_nsec = UTIME_OMIT;
  // floor, unlike a cast, rounds down before 1970 as well, since the nanoseconds must not be
  // negative. A time of -1.25 becomes -2 seconds and 750000000 nanoseconds.
  double whole = std::floor(t);
  times[1].tv_sec = static_cast<time_t>(whole);
  times[1].tv_nsec = static_cast<long>((t - whole) * 1e9);
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return fail(error, errno, path, true);
  return true;
}

bool FileManager::setPosixPermissions(const std::string& path, std::uint32_t permissions, Error* error) const {
  if (::chmod(path.c_str(), permissions) != 0) return fail(error, errno, path, true);
  return true;
}

bool FileManager::setExtendedAttribute(const std::string& path, const std::string& name, const Data& value,
                                       Error* error) const {
  // Flags of 0 create the attribute or replace its value.
  if (::setxattr(path.c_str(), xattrName(name).c_str(), value.bytes(), value.length(), 0) != 0) {
    return fail(error, errno, path, true);
  }
  return true;
}

std::optional<Data> FileManager::extendedAttribute(const std::string& path, const std::string& name,
                                                   Error* error) const {
  std::string full = xattrName(name);
  // The first call asks for the size and the second fetches the value. If the value grows between
  // them the second fails with ERANGE and both are repeated, at most four times in all.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = ::getxattr(path.c_str(), full.c_str(), nullptr, 0);
    if (size < 0) break;
    std::vector<uint8_t> buf(static_cast<size_t>(size));
    ssize_t n = ::getxattr(path.c_str(), full.c_str(), buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return Data(std::move(buf));
    }
    if (errno != ERANGE) break;  // grew in between: ask again
  }
  fail(error, errno, path, false);
  return std::nullopt;
}

bool FileManager::removeExtendedAttribute(const std::string& path, const std::string& name, Error* error) const {
  if (::removexattr(path.c_str(), xattrName(name).c_str()) != 0) return fail(error, errno, path, true);
  return true;
}

std::optional<std::vector<std::string>> FileManager::extendedAttributeNames(const std::string& path,
                                                                            Error* error) const {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size < 0) break;
    // The extra byte keeps the buffer from being empty, because a size of 0 would make listxattr
    // report the size again instead of filling the buffer.
    std::vector<char> buf(static_cast<size_t>(size) + 1);
    ssize_t n = ::listxattr(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == ERANGE) continue;
      break;
    }
    std::vector<std::string> names;
    // The names come one after another, each ended by a zero byte. For "user.a" and "security.b" n
    // is 18, and i goes from 0 to 7 to 18.
    for (size_t i = 0; i < static_cast<size_t>(n);) {
      std::string name(&buf[i]);
      i += name.size() + 1;
      // Undoes the prefix that xattrName adds; names in other namespaces stay whole, so they can
      // be passed back as they are.
      if (name.rfind("user.", 0) == 0) name = name.substr(5);
      if (!name.empty()) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  fail(error, errno, path, false);
  return std::nullopt;
}

std::string FileManager::currentDirectoryPath() const {
  std::vector<char> buf(PATH_MAX + 1);
  if (::getcwd(buf.data(), buf.size())) return buf.data();
  // An empty string means that the directory could not be determined.
  return std::string();
}

bool FileManager::changeCurrentDirectoryPath(const std::string& path) const { return ::chdir(path.c_str()) == 0; }

namespace {

// Writes a temporary file beside the target and renames it over the target, so a failure before
// the rename leaves the old file untouched. With flush, the data reaches the disk before the
// rename and the directory after it. Without flush, readers still see whole contents, but a power
// failure may lose the change.
bool replaceFile(const std::string& path, const Data& data, bool flush, Error* error) {
  const NoteChange note;
  std::string dir = path::deletingLastPathComponent(path);
  std::string name = path::lastPathComponent(path);
  if (name.empty() || name == "/") return fail(error, EISDIR, path, true);
  // The same directory means the same file system, which rename requires. For "data/a.json" the
  // template is "data/.a.json.tmp-XXXXXX".
  std::string tmpl = path::appendingPathComponent(dir, "." + name + ".tmp-XXXXXX");
  if (dir.empty()) tmpl = "." + name + ".tmp-XXXXXX";
  // mkostemp overwrites the X characters in place, so it needs a writable buffer with a
  // terminating zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return fail(error, errno, path, true);
  std::string tmp(buf.data());
  struct stat existing {};
  // A replaced file passes its permissions on to the new one.
  mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : PrivateFilePermissions;
  // The permissions are set before the rename, so the file does not appear under its final name
  // with the temporary file's mode. The chain stops at the first failure, which keeps that step's
  // errno for the next line.
  bool ok = writeAll(fd, data) && ::fchmod(fd, mode) == 0 && (!flush || ::fsync(fd) == 0);
  int e = errno;
  // close can report a delayed write error, which counts only if nothing failed earlier; the first
  // error is the one reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(error, e, path, true);
  }
  if (flush) syncDirectory(dir);
  return true;
}

}  // namespace

bool writeFileAtomically(const std::string& path, const Data& data, Error* error) {
  return replaceFile(path, data, true, error);
}

bool replaceFileContents(const std::string& path, const Data& data, Error* error) {
  return replaceFile(path, data, false, error);
}

// Writes into the existing file instead of replacing it, so hard links and open descriptors see
// the new bytes, and a reader may meet a half-written file. The permissions given apply only when
// the file is created.
bool writeFile(const std::string& path, const Data& data, Error* error) {
  const NoteChange note;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, PrivateFilePermissions);
  if (fd < 0) return fail(error, errno, path, true);
  bool ok = writeAll(fd, data);
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) return fail(error, e, path, true);
  return true;
}

bool createPrivateFile(const std::string& path, Error* error) {
  // O_CREAT without O_TRUNC leaves the contents of an existing file alone. O_NOFOLLOW refuses a
  // link as the last component, and O_NONBLOCK keeps the open from waiting for a writer on a named
  // pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, PrivateFilePermissions);
  if (fd < 0) return fail(error, errno, path, true);
  struct stat st {};
  // Asks about the opened descriptor and not the path, so the answer concerns the very item that
  // was opened.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return fail(error, EINVAL, path, true);
  return true;
}

bool createPrivateDirectory(const std::string& path, Error* error) {
  if (!FileManager::defaultManager().createDirectoryAtPath(path, true, error)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A link is someone's choice of where the folder lies (another disk): it and what it points
  // to are left as they are.
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    // Opening a link with these flags fails with ELOOP or ENOTDIR, but ENOTDIR has other causes
    // too, so lstat confirms that it is a link.
    if ((e == ELOOP || e == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    return fail(error, e, path, true);
  }
  // Also tightens a folder that was there before. Working on the descriptor means that the folder
  // changed is the one just opened.
  const bool ok = ::fchmod(fd, PrivateDirectoryPermissions) == 0;
  const int e = errno;
  ::close(fd);
  if (!ok) return fail(error, e, path, true);
  return true;
}

std::optional<Data> readFile(const std::string& path, Error* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail(error, errno, path, false);
    return std::nullopt;
  }
  struct stat st {};
  // open accepts a directory for reading, so it is turned away here with EISDIR.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    fail(error, EISDIR, path, false);
    return std::nullopt;
  }
  // Read straight into the buffer (the kernel's copy is the only one); a file that grows
  // meanwhile, or reports no size (/proc), is read on in steps.
  // The buffer is not zeroed first: read() fills what is kept.
  size_t capacity = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
  // For a file of 100 bytes the buffer holds 101: the first read fills 100, and the next has room
  // to return 0 and end the loop without doubling the buffer.
  std::shared_ptr<uint8_t[]> bytes(new uint8_t[capacity]);
  size_t filled = 0;
  for (;;) {
    if (filled == capacity) {
      std::shared_ptr<uint8_t[]> larger(new uint8_t[capacity * 2]);
      std::memcpy(larger.get(), bytes.get(), filled);
      bytes = std::move(larger);
      capacity *= 2;
    }
    ssize_t n = ::read(fd, bytes.get() + filled, capacity - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      fail(error, e, path, false);
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  // Taken before the move below empties bytes. The owner passed to Data shares the buffer's
  // reference count, which keeps the memory alive without another copy.
  const uint8_t* start = bytes.get();
  return Data::withOwner(start, filled, std::shared_ptr<const void>(std::move(bytes), start));
}

}  // namespace ns
