#pragma once

// Files and directories of the application: its container's directories, items,
// attributes, extended attributes and atomic writes.
//
// Paths are file-system paths (UTF-8). Every operation works directly on the file
// system and keeps no state, so a FileManager may be used from any thread at once;
// what one thread sees of another's changes is what the file system guarantees.
// Failures return false / nullopt and fill the optional ns::Error: domain
// "NSCocoaErrorDomain" with the platform's file codes (4 no such file, 260 read
// no such file, 513 write no permission, 516 file exists, 640 out of space, ...),
// user information "NSFilePath" and the POSIX failure under "NSUnderlyingError".
//
// What this layer creates is the user's alone: new files 0600 (the umask may take more
// away) and new folders 0700, unless a caller asks for other permissions. Everything the
// device keeps for an application (preferences, stores, caches, logs) is made here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/Date.h"
#include "ns/Error.h"
#include "ns/PathUtils.h"
#include "ns/URL.h"
#include "ns/Value.h"

namespace ns {

// Permissions of what the file layer creates.
inline constexpr std::uint32_t PrivateFilePermissions = 0600;
inline constexpr std::uint32_t PrivateDirectoryPermissions = 0700;

// The container's directories (the platform's search-path directories in the user domain).
enum class SearchPathDirectory {
  Documents,           // <home>/Documents
  Library,             // <home>/Library
  Caches,              // <home>/Library/Caches
  ApplicationSupport,  // <home>/Library/Application Support
  Preferences,         // <home>/Library/Preferences
};

// The path of a container directory (no trailing "/"). expandTilde false gives
// "~/Documents" and so on, as the platform's path search does.
std::string searchPathForDirectory(SearchPathDirectory directory, bool expandTilde = true);
// The same as a directory file URL ("file:///.../Documents/").
URL URLForDirectory(SearchPathDirectory directory);

// Attribute keys of the dictionary form, as the platform names them.
inline constexpr const char* FileSize = "NSFileSize";
inline constexpr const char* FileModificationDate = "NSFileModificationDate";
inline constexpr const char* FileCreationDate = "NSFileCreationDate";
inline constexpr const char* FileType = "NSFileType";
inline constexpr const char* FilePosixPermissions = "NSFilePosixPermissions";
inline constexpr const char* FileReferenceCount = "NSFileReferenceCount";
inline constexpr const char* FileSystemNumber = "NSFileSystemNumber";
inline constexpr const char* FileSystemFileNumber = "NSFileSystemFileNumber";
inline constexpr const char* FileOwnerAccountID = "NSFileOwnerAccountID";
inline constexpr const char* FileSystemSize = "NSFileSystemSize";
inline constexpr const char* FileSystemFreeSize = "NSFileSystemFreeSize";
// Values of FileType.
inline constexpr const char* FileTypeRegular = "NSFileTypeRegular";
inline constexpr const char* FileTypeDirectory = "NSFileTypeDirectory";
inline constexpr const char* FileTypeSymbolicLink = "NSFileTypeSymbolicLink";
inline constexpr const char* FileTypeSocket = "NSFileTypeSocket";
inline constexpr const char* FileTypeCharacterSpecial = "NSFileTypeCharacterSpecial";
inline constexpr const char* FileTypeBlockSpecial = "NSFileTypeBlockSpecial";
inline constexpr const char* FileTypeUnknown = "NSFileTypeUnknown";

struct FileAttributes {
  std::string type = FileTypeUnknown;  // one of the FileType values
  std::uint64_t size = 0;
  Date modificationDate;
  // The file system's birth time (statx). Where the file system records none, the
  // earlier of the modification and status-change times stands in, and
  // creationDateIsBirthTime is false.
  Date creationDate;
  bool creationDateIsBirthTime = false;
  std::uint32_t posixPermissions = 0;
  std::uint64_t referenceCount = 0;
  std::uint64_t systemNumber = 0;
  std::uint64_t fileNumber = 0;
  std::uint32_t ownerAccountID = 0;

  // The platform's dictionary form, keyed by the constants above.
  Value dictionary() const;
};

struct FileSystemAttributes {
  std::uint64_t size = 0;
  std::uint64_t freeSize = 0;  // available to this user
  Value dictionary() const;
};

class FileManager {
public:
  // The shared manager; a FileManager holds no state, so new instances behave the same.
  static FileManager& defaultManager();

  // Existence does not follow a final symbolic link that dangles.
  bool fileExistsAtPath(const std::string& path, bool* isDirectory = nullptr) const;
  bool isReadableFileAtPath(const std::string& path) const;
  bool isWritableFileAtPath(const std::string& path) const;
  bool isExecutableFileAtPath(const std::string& path) const;
  // The parent directory is writable (the item can be removed).
  bool isDeletableFileAtPath(const std::string& path) const;

  // Without intermediates the parent must exist. An existing directory is success
  // with intermediates and error 516 without, as on the platform. The folders made get
  // exactly posixPermissions (the umask does not apply); existing ones keep theirs.
  [[nodiscard]] bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                                           Error* error = nullptr,
                                           std::uint32_t posixPermissions = PrivateDirectoryPermissions) const;
  // Writes the contents atomically (replacing any file there).
  [[nodiscard]] bool createFileAtPath(const std::string& path, const Data& contents, Error* error = nullptr) const;
  [[nodiscard]] std::optional<Data> contentsAtPath(const std::string& path, Error* error = nullptr) const;
  bool contentsEqualAtPath(const std::string& path1, const std::string& path2) const;

  // Removes a file, a link or a whole directory tree.
  [[nodiscard]] bool removeItemAtPath(const std::string& path, Error* error = nullptr) const;
  // The destination must not exist (error 516). Moves across file systems by copying.
  [[nodiscard]] bool moveItemAtPath(const std::string& source, const std::string& destination,
                                    Error* error = nullptr) const;
  // Copies files, directories (recursively) and symbolic links (as links); the
  // destination must not exist (error 516).
  [[nodiscard]] bool copyItemAtPath(const std::string& source, const std::string& destination,
                                    Error* error = nullptr) const;
  [[nodiscard]] bool createSymbolicLinkAtPath(const std::string& path, const std::string& destination,
                                              Error* error = nullptr) const;
  [[nodiscard]] std::optional<std::string> destinationOfSymbolicLinkAtPath(const std::string& path,
                                                                           Error* error = nullptr) const;

  // Names of the entries (no "." and ".."), sorted.
  [[nodiscard]] std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path,
                                                                                  Error* error = nullptr) const;
  // Relative paths of everything below the directory, depth first, sorted per level.
  [[nodiscard]] std::optional<std::vector<std::string>> subpathsOfDirectoryAtPath(const std::string& path,
                                                                                  Error* error = nullptr) const;

  // Attributes of the item itself (a symbolic link is not followed).
  [[nodiscard]] std::optional<FileAttributes> attributesOfItemAtPath(const std::string& path,
                                                                     Error* error = nullptr) const;
  [[nodiscard]] std::optional<FileSystemAttributes> attributesOfFileSystemForPath(const std::string& path,
                                                                                  Error* error = nullptr) const;
  [[nodiscard]] bool setModificationDate(const std::string& path, const Date& date, Error* error = nullptr) const;
  [[nodiscard]] bool setPosixPermissions(const std::string& path, std::uint32_t permissions,
                                         Error* error = nullptr) const;

  // Extended attributes. Names without a name-space prefix ("loghub.log.archived")
  // live in the Linux "user." name space; names that already carry "user.",
  // "trusted.", "security." or "system." are used as given. Reading a missing
  // attribute fails with the POSIX code ENODATA in the underlying error.
  [[nodiscard]] bool setExtendedAttribute(const std::string& path, const std::string& name, const Data& value,
                                          Error* error = nullptr) const;
  [[nodiscard]] std::optional<Data> extendedAttribute(const std::string& path, const std::string& name,
                                                      Error* error = nullptr) const;
  [[nodiscard]] bool removeExtendedAttribute(const std::string& path, const std::string& name,
                                             Error* error = nullptr) const;
  // Names as the caller gave them: the "user." prefix is removed again.
  [[nodiscard]] std::optional<std::vector<std::string>> extendedAttributeNames(const std::string& path,
                                                                               Error* error = nullptr) const;

  std::string currentDirectoryPath() const;
  [[nodiscard]] bool changeCurrentDirectoryPath(const std::string& path) const;
  std::string temporaryDirectory() const { return ns::temporaryDirectory(); }
};

// Writes the bytes so that a reader (or a crash) sees either the old file or the
// new one whole: a temporary file beside the target, written, flushed to disk with
// fsync, renamed over the target, and the directory synced. An existing target
// keeps its permissions; a new one is private (0600). The directory must exist.
[[nodiscard]] bool writeFileAtomically(const std::string& path, const Data& data, Error* error = nullptr);
// The same without flushing to disk: readers see the old file or the new one whole, but
// after a crash of the system (not of the process) the file may hold neither. For files
// that are an exchange between processes rather than storage.
[[nodiscard]] bool replaceFileContents(const std::string& path, const Data& data, Error* error = nullptr);
// Writes in place (truncate and write), for callers that ask for a plain write. A new file
// is private (0600).
[[nodiscard]] bool writeFile(const std::string& path, const Data& data, Error* error = nullptr);
// Makes an empty private file (0600) when nothing is at path, not following a link there;
// true when a regular file is there afterwards. For files another library creates and fills
// with its own default permissions, such as a SQLite database (whose journal and WAL files
// take the database file's permissions).
[[nodiscard]] bool createPrivateFile(const std::string& path, Error* error = nullptr);
// Makes the folder at path (with its parents) when missing, and makes it private (0700) when
// it is there with other permissions: for the folders an application keeps, which earlier
// versions made with the desktop modes. A link in the folder's place is left as it is, and so
// is what it points to.
[[nodiscard]] bool createPrivateDirectory(const std::string& path, Error* error = nullptr);
// How many changes this process has made through the calls above (writes, moves, removals,
// copies, links, folders) since it started: a reader that keeps what it learnt of files may
// trust it only while the count stays as it was.
std::uint64_t fileChangeCount();
// The whole file; nullopt with error 260 when missing, 257 when unreadable.
[[nodiscard]] std::optional<Data> readFile(const std::string& path, Error* error = nullptr);

// The error the file operations report for a failed POSIX call: NSCocoaErrorDomain with
// the platform's code for errno (reading or writing), NSFilePath and the POSIX error
// underneath.
Error fileError(int posixErrno, const std::string& path, bool writing);

}  // namespace ns
