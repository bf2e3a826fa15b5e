/*
 * Looks up facts about one log file on demand and marks that file on disk. The name, the
 * attributes and the two dates are worked out at first use and kept in optionals, a failed lookup
 * included, until reset() clears them. A mark is tried as an extended attribute first; when the
 * file system supports none, it goes into the file name through renameFile(), which changes
 * filePath_ and drops the cached values. A path copied from the info before a mark is set or
 * removed may therefore be out of date afterwards.
 */
#include "logging/LHLogFileInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "ns/Clock.h"
#include "ns/Format.h"

namespace {

// This name passes through systemAttributeName(), which puts "user." in front. The one below goes
// straight to the system calls, so it carries the prefix already.
constexpr const char* kArchivedAttribute = "loghub.log.archived";
constexpr const char* kCreatedAttribute = "user.loghub.log.created";

// Linux keeps user attributes in the "user." name space.
std::string systemAttributeName(const std::string& attrName) { return "user." + attrName; }

// Selects the fallback to the file name. Other errors, such as a missing file, must not lead to a
// rename.
bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// Where the file system has no user attributes, a mark is a dot-separated part of the
// file name: the last part of the attribute's name ("archived").
std::string nameMarker(const std::string& attrName) {
  // Attributes whose names end in the same part share one marker in the file name.
  const auto dot = attrName.rfind('.');
  return dot == std::string::npos ? attrName : attrName.substr(dot + 1);
}

// Empty parts are kept, so join() with the same separator restores the text exactly: "a..b" gives
// "a", "" and "b". There is at least one part even for an empty text, which makes parts.front()
// valid for the callers.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, char separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) text += separator;
    text += parts[i];
  }
  return text;
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // A bare name lies in the working directory, so renaming "a.txt" to "b.txt" yields "./b.txt".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

ns::Date dateOf(const struct statx_timestamp& t) {
  return ns::Date::fromTimeIntervalSince1970(static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9);
}

// Newest first, hence the reversed signs. A missing date counts as 0, the start of 1970, so such a
// file sorts behind those with later dates, and two missing dates compare equal.
int compareDates(const std::optional<ns::Date>& a, const std::optional<ns::Date>& b) {
  const double x = a ? a->timeIntervalSince1970() : 0;
  const double y = b ? b->timeIntervalSince1970() : 0;
  if (x > y) return -1;
  if (x < y) return 1;
  return 0;
}

}  // namespace

std::shared_ptr<LHLogFileInfo> LHLogFileInfo::logFileWithPath(const std::string& filePath) {
  return std::make_shared<LHLogFileInfo>(filePath);
}

LHLogFileInfo::LHLogFileInfo(std::string filePath) : filePath_(std::move(filePath)) {}

const std::string& LHLogFileInfo::fileName() {
  if (!fileName_) {
    const auto slash = filePath_.rfind('/');
    fileName_ = slash == std::string::npos ? filePath_ : filePath_.substr(slash + 1);
  }
  return *fileName_;
}

const ns::Value& LHLogFileInfo::fileAttributes() {
  if (!fileAttributes_) {
    struct stat st {};
    if (::stat(filePath_.c_str(), &st) != 0) {
      // The null value fills the optional, so a failed stat() is not repeated until reset().
      fileAttributes_ = ns::Value();
    } else {
      ns::Value attributes = ns::Value::dictionary();
      attributes.set("NSFileSize", static_cast<std::uint64_t>(st.st_size));
      attributes.set("NSFileModificationDate", ns::Date::fromTimeIntervalSince1970(
                                                   static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9));
      attributes.set("NSFileType", S_ISREG(st.st_mode) ? "NSFileTypeRegular" : "NSFileTypeUnknown");
      // creationDate() makes its own statx() call and does not come back here, so the two cannot
      // recurse.
      if (auto created = creationDate()) attributes.set("NSFileCreationDate", *created);
      fileAttributes_ = std::move(attributes);
    }
  }
  return *fileAttributes_;
}

std::optional<ns::Date> LHLogFileInfo::creationDate() {
  if (!creationDate_) {
    struct statx sx {};
    const int result = ::statx(AT_FDCWD, filePath_.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx);
    if (result != 0) {
      std::fprintf(stderr, "%s\n",
                   ns::format("LHLogFileInfo: creationDate(%@): getattrlist result = %i", fileName(), result).c_str());
      // An outer optional holding an empty inner one means "looked up, no date"; an empty outer
      // one means "not looked up yet".
      creationDate_ = std::optional<ns::Date>();
    } else if (sx.stx_mask & STATX_BTIME) {
      // statx() can succeed without a birth time; the returned mask tells whether the field was
      // filled in.
      creationDate_ = dateOf(sx.stx_btime);
    } else {
      char text[64] = {};
      // getxattr() adds no terminator. The zeroed buffer and the byte held back leave one for
      // sscanf(). A value longer than 63 bytes makes the call fail, and the modification time is
      // used.
      const ssize_t n = ::getxattr(filePath_.c_str(), kCreatedAttribute, text, sizeof text - 1);
      double seconds = 0;
      if (n > 0 && std::sscanf(text, "%lf", &seconds) == 1)
        creationDate_ = ns::Date::fromTimeIntervalSince1970(seconds);
      else
        creationDate_ = dateOf(sx.stx_mtime);
    }
  }
  return *creationDate_;
}

void LHLogFileInfo::recordCreationTime(const std::string& filePath, const ns::Date& date) {
  struct statx sx {};
  // With a real birth time there is nothing to store, as creationDate() prefers it.
  if (::statx(AT_FDCWD, filePath.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) return;
  char text[64];
  // Seconds since 1970 as decimal text, for example "1700000000.250000". The terminator is not
  // stored; if storing fails, creationDate() falls back to the modification time.
  const int n = std::snprintf(text, sizeof text, "%.6f", date.timeIntervalSince1970());
  (void)::setxattr(filePath.c_str(), kCreatedAttribute, text, static_cast<std::size_t>(n), 0);
}

std::optional<ns::Date> LHLogFileInfo::modificationDate() {
  if (!modificationDate_) {
    // The date comes from the cached attributes, so it stays as first read, even while the file is
    // written to, until reset().
    const ns::Date* date = fileAttributes()["NSFileModificationDate"].getDate();
    modificationDate_ = date ? std::optional<ns::Date>(*date) : std::nullopt;
  }
  return *modificationDate_;
}

std::uint64_t LHLogFileInfo::fileSize() {
  if (fileSize_ == 0) fileSize_ = fileAttributes()["NSFileSize"].unsignedValue();
  return fileSize_;
}

double LHLogFileInfo::age() {
  auto created = creationDate();
  if (!created) return 0;
  // The interval from now back to the creation is negative, so it is negated: created at 100, now
  // 160, gives -(100 - 160) = 60. It turns negative if the clock is behind the creation date.
  return -created->timeIntervalSince(ns::clockDate());
}

bool LHLogFileInfo::isArchived() { return hasExtendedAttributeWithName(kArchivedAttribute); }

void LHLogFileInfo::setIsArchived(bool archived) {
  if (archived)
    addExtendedAttributeWithName(kArchivedAttribute);
  else
    removeExtendedAttributeWithName(kArchivedAttribute);
}

void LHLogFileInfo::reset() {
  fileName_.reset();
  fileAttributes_.reset();
  creationDate_.reset();
  modificationDate_.reset();
}

// Takes a bare name, since the present directory is put in front of it. An unchanged name returns
// early and keeps the cached values. rename() replaces a file that already has the new name.
void LHLogFileInfo::renameFile(const std::string& newFileName) {
  if (newFileName == fileName()) return;
  const std::string newPath = directoryOf(filePath_) + "/" + newFileName;
  if (::rename(filePath_.c_str(), newPath.c_str()) != 0) {
    std::fprintf(stderr, "%s\n",
                 ns::format("LHLogFileInfo: Error renaming file (%@): %@", fileName(), std::strerror(errno)).c_str());
  }
  filePath_ = newPath;
  reset();
}

bool LHLogFileInfo::hasExtendedAttributeWithName(const std::string& attrName) {
  // A null buffer of size 0 asks for the value's length alone, so a result of 0 still means the
  // attribute is there.
  const ssize_t result = ::getxattr(filePath_.c_str(), systemAttributeName(attrName).c_str(), nullptr, 0);
  if (result >= 0) return true;
  if (!unsupported(errno)) return false;
  const auto parts = split(fileName(), '.');
  const std::string marker = nameMarker(attrName);
  // Starts at 1 because the first part is the file's own name: "archived.txt" is not archived,
  // "log-3F2A9C.archived.txt" is.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == marker) return true;
  }
  return false;
}

void LHLogFileInfo::addExtendedAttributeWithName(const std::string& attrName) {
  const int result = ::setxattr(filePath_.c_str(), systemAttributeName(attrName).c_str(), "", 0, 0);
  if (result == 0) return;
  if (unsupported(errno)) {
    // Keeps a second call from adding the marker twice.
    if (hasExtendedAttributeWithName(attrName)) return;
    auto parts = split(fileName(), '.');
    // The marker goes before the extension, so "log-3F2A9C.txt" becomes "log-3F2A9C.archived.txt".
    // A name without a dot gets it at the end.
    const auto at = parts.size() > 1 ? parts.end() - 1 : parts.end();
    parts.insert(at, nameMarker(attrName));
    renameFile(join(parts, '.'));
    return;
  }
  std::fprintf(stderr, "%s\n",
               ns::format("LHLogFileInfo: setxattr(%@, %@): error = %i", attrName, fileName(), result).c_str());
}

void LHLogFileInfo::removeExtendedAttributeWithName(const std::string& attrName) {
  const int result = ::removexattr(filePath_.c_str(), systemAttributeName(attrName).c_str());
  // ENODATA means the attribute was not set, which is the state asked for.
  if (result == 0 || errno == ENODATA) return;
  if (unsupported(errno)) {
    auto parts = split(fileName(), '.');
    const std::string marker = nameMarker(attrName);
    // The first part is kept whatever it says, matching the search in
    // hasExtendedAttributeWithName(). If no later part equals the marker, the sizes agree and no
    // rename takes place.
    std::vector<std::string> kept{parts.front()};
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] != marker) kept.push_back(parts[i]);
    }
    if (kept.size() != parts.size()) renameFile(join(kept, '.'));
    return;
  }
  std::fprintf(stderr, "%s\n",
               ns::format("LHLogFileInfo: removexattr(%@, %@): error = %i", attrName, fileName(), result).c_str());
}

int LHLogFileInfo::reverseCompareByCreationDate(LHLogFileInfo& other) {
  return compareDates(creationDate(), other.creationDate());
}

int LHLogFileInfo::reverseCompareByModificationDate(LHLogFileInfo& other) {
  return compareDates(modificationDate(), other.modificationDate());
}

std::string LHLogFileInfo::description() {
  ns::Value d = ns::Value::dictionary();
  d.set("filePath", filePath_);
  d.set("fileName", fileName());
  d.set("fileAttributes", fileAttributes());
  // A missing date is left out of the dictionary. The calls here fill the caches, so describing an
  // info also fixes the values it reports later.
  if (auto c = creationDate()) d.set("creationDate", *c);
  if (auto m = modificationDate()) d.set("modificationDate", *m);
  d.set("fileSize", fileSize());
  d.set("age", age());
  d.set("isArchived", isArchived());
  return d.description();
}
