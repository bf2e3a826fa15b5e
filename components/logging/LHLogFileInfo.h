#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Date.h"
#include "ns/Value.h"

// One log file on disk. The name, attributes, dates and size are read once and cached;
// reset() forgets them (except the size). Not thread-safe: a file logger uses its infos on
// its own queue.
//
// Marks are extended attributes in the "user." name space ("user.loghub.log.archived").
// On file systems without user extended attributes the mark is kept in the file name
// instead, as an extra dot-separated part before the extension ("log-3F2A9C.archived.txt").
//
// The creation date is the file system's birth time. Where the file system records none,
// the time stored at creation in "user.loghub.log.created" stands in, and failing that the
// modification time.
class LHLogFileInfo {
public:
  static std::shared_ptr<LHLogFileInfo> logFileWithPath(const std::string& filePath);
  explicit LHLogFileInfo(std::string filePath);

  const std::string& filePath() const { return filePath_; }
  const std::string& fileName();
  // "NSFileSize", "NSFileModificationDate", "NSFileCreationDate", "NSFileType"; null when
  // the file cannot be read.
  const ns::Value& fileAttributes();
  std::optional<ns::Date> creationDate();
  std::optional<ns::Date> modificationDate();
  // 0 also when not read yet: an empty file is read again each time.
  std::uint64_t fileSize();
  // Seconds since the creation date on the process clock; 0 without a creation date.
  double age();

  bool isArchived();
  void setIsArchived(bool archived);

  void reset();
  // Moves the file to a new name in the same directory; the info follows it.
  void renameFile(const std::string& newFileName);

  bool hasExtendedAttributeWithName(const std::string& attrName);
  void addExtendedAttributeWithName(const std::string& attrName);
  void removeExtendedAttributeWithName(const std::string& attrName);

  bool isEqual(const LHLogFileInfo& other) const { return filePath_ == other.filePath_; }
  // -1 when this file is newer (sorts first), 1 when older, 0 when equal.
  int reverseCompareByCreationDate(LHLogFileInfo& other);
  int reverseCompareByModificationDate(LHLogFileInfo& other);

  std::string description();

  // Records the creation time where the file system keeps none; called when a log file is made.
  static void recordCreationTime(const std::string& filePath, const ns::Date& date);

private:
  std::string filePath_;
  std::optional<std::string> fileName_;
  std::optional<ns::Value> fileAttributes_;
  std::optional<std::optional<ns::Date>> creationDate_;
  std::optional<std::optional<ns::Date>> modificationDate_;
  std::uint64_t fileSize_ = 0;
};
