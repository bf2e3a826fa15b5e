/*
 * Finds log files by their name pattern in one directory, orders them by creation date and prunes
 * the oldest. The listings build on one another: names become paths, paths become LHLogFileInfo
 * objects, and the sorted forms order those objects. Every listing reads the directory afresh, so
 * no list of files is shared between calls. Creating a file prunes on the calling thread, while a
 * changed maximum prunes on the logging queue.
 */
#include "logging/LHLogFileManagerDefault.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logging/LHLog.h"
#include "ns/Clock.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/PathUtils.h"
#include "ns/UUID.h"

// The directory is merely noted here; logsDirectory() creates it when first asked.
LHLogFileManagerDefault::LHLogFileManagerDefault(std::optional<std::string> logsDirectory)
    : logsDirectory_(logsDirectory ? std::move(*logsDirectory) : defaultLogsDirectory()) {}

std::string LHLogFileManagerDefault::defaultLogsDirectory() {
  return ns::path::appendingPathComponent(ns::path::appendingPathComponent(ns::homeDirectory(), "Library/Caches"),
                                          "Logs");
}

std::string LHLogFileManagerDefault::logsDirectory() {
  struct stat st {};
  // Checked on each call, so a directory removed while the program runs is made again. The path is
  // returned even when that fails, and the caller's own open then reports the trouble.
  if (::stat(logsDirectory_.c_str(), &st) != 0) {
    ns::Error error;
    if (!ns::FileManager::defaultManager().createDirectoryAtPath(logsDirectory_, true, &error)) {
      std::fprintf(stderr, "%s\n",
                   ns::format("LHFileLogManagerDefault: Error creating logsDirectory: %@", error.localizedDescription())
                       .c_str());
    }
  }
  return logsDirectory_;
}

bool LHLogFileManagerDefault::isLogFile(const std::string& fileName) const {
  if (fileName.size() < 10 || fileName.compare(0, 4, "log-") != 0) return false;
  for (std::size_t i = 4; i < 10; ++i) {
    // strchr() also matches the terminating NUL of the digit string, so a NUL in the name has to
    // be ruled out separately. "log-3F2A9C.archived.txt" passes, "log-3f2a9c.txt" does not.
    if (std::strchr("0123456789ABCDEF", fileName[i]) == nullptr || fileName[i] == '\0') return false;
  }
  return true;
}

std::vector<std::string> LHLogFileManagerDefault::unsortedLogFileNames() {
  std::vector<std::string> names;
  const std::string directory = logsDirectory();
  DIR* dir = ::opendir(directory.c_str());
  // An unreadable directory counts as empty, so pruning then deletes nothing.
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (isLogFile(name)) names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

std::vector<std::string> LHLogFileManagerDefault::unsortedLogFilePaths() {
  const std::string directory = logsDirectory();
  std::vector<std::string> paths;
  for (const auto& name : unsortedLogFileNames()) paths.push_back(ns::path::appendingPathComponent(directory, name));
  return paths;
}

std::vector<std::shared_ptr<LHLogFileInfo>> LHLogFileManagerDefault::unsortedLogFileInfos() {
  std::vector<std::shared_ptr<LHLogFileInfo>> infos;
  for (const auto& path : unsortedLogFilePaths()) infos.push_back(LHLogFileInfo::logFileWithPath(path));
  return infos;
}

std::vector<std::shared_ptr<LHLogFileInfo>> LHLogFileManagerDefault::sortedLogFileInfos() {
  auto infos = unsortedLogFileInfos();
  // Each info caches its creation date, so the order cannot shift during the sort. Files with
  // equal dates keep their directory order.
  std::stable_sort(infos.begin(), infos.end(),
                   [](const auto& a, const auto& b) { return a->reverseCompareByCreationDate(*b) < 0; });
  return infos;
}

std::vector<std::string> LHLogFileManagerDefault::sortedLogFilePaths() {
  std::vector<std::string> paths;
  for (const auto& info : sortedLogFileInfos()) paths.push_back(info->filePath());
  return paths;
}

std::vector<std::string> LHLogFileManagerDefault::sortedLogFileNames() {
  std::vector<std::string> names;
  for (const auto& info : sortedLogFileInfos()) names.push_back(info->fileName());
  return names;
}

// Six hexadecimal characters allow 16^6 = 16,777,216 names, so a clash is possible;
// createNewLogFile() then draws again.
std::string LHLogFileManagerDefault::generateShortUUID() const { return ns::UUID().UUIDString().substr(0, 6); }

std::string LHLogFileManagerDefault::createNewLogFile() {
  const std::string directory = logsDirectory();
  std::string path;
  while (true) {
    path = ns::path::appendingPathComponent(directory, "log-" + generateShortUUID() + ".txt");
    // O_EXCL: a name taken between the check and the creation is not reused.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ns::PrivateFilePermissions);
    if (fd >= 0) {
      ::close(fd);
      // The file must exist by now, as the time may be stored as an attribute on it.
      LHLogFileInfo::recordCreationTime(path, ns::clockDate());
      break;
    }
    if (errno != EEXIST) break;  // the directory is unusable; the caller's open fails and retries later
  }
  // Runs after the creation, so that the new file is in the listing and counts as the one being
  // written.
  deleteOldLogFiles();
  return path;
}

void LHLogFileManagerDefault::deleteOldLogFiles() {
  const std::uint64_t maximum = maximumNumberOfLogFiles();
  if (maximum == 0) return;
  auto infos = sortedLogFileInfos();
  std::size_t first = 0;
  if (!infos.empty() && !infos.front()->isArchived()) first = 1;  // the file being written
  // With a maximum of 5 and 8 files, the newest unarchived, deletion starts at 1 + 5 = 6 and
  // removes the last two. Had the newest been archived, it would start at 5 and remove three. A
  // file that cannot be deleted is tried again at the next pruning.
  for (std::size_t i = first + maximum; i < infos.size(); ++i) (void)::unlink(infos[i]->filePath().c_str());
}

void LHLogFileManagerDefault::setMaximumNumberOfLogFiles(std::uint64_t maximum) {
  const std::uint64_t old = maximumNumberOfLogFiles_.exchange(maximum);
  if (old == maximum) return;
  // The queued block does not keep the manager alive; if the manager is gone by then, nothing is
  // pruned. For an object not owned by a shared_ptr the weak pointer is empty, with the same
  // result.
  std::weak_ptr<LHLogFileManagerDefault> weak = weak_from_this();
  LHLog::queueOnLoggingQueue([weak] {
    if (auto self = weak.lock()) self->deleteOldLogFiles();
  });
}
