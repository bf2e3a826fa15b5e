#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "logging/LHLogFileManager.h"

// Log files named "log-XXXXXX.txt" (six upper-case hexadecimal characters) in one
// directory, by default "Logs" in the per-user caches directory. Only the newest
// maximumNumberOfLogFiles() archived files are kept, besides the file being written.
// Entries that are not log files are never touched.
//
// Made with std::make_shared.
class LHLogFileManagerDefault : public LHLogFileManager, public std::enable_shared_from_this<LHLogFileManagerDefault> {
public:
  LHLogFileManagerDefault() : LHLogFileManagerDefault(std::nullopt) {}
  // nullopt: the default directory.
  explicit LHLogFileManagerDefault(std::optional<std::string> logsDirectory);

  static std::string defaultLogsDirectory();
  // Creates the directory, with missing parents, when it does not exist.
  std::string logsDirectory() override;
  // "log-" followed by six characters of "0123456789ABCDEF"; the rest is not looked at.
  bool isLogFile(const std::string& fileName) const;

  std::vector<std::string> unsortedLogFilePaths() override;
  std::vector<std::string> unsortedLogFileNames() override;
  std::vector<std::shared_ptr<LHLogFileInfo>> unsortedLogFileInfos() override;
  std::vector<std::string> sortedLogFilePaths() override;
  std::vector<std::string> sortedLogFileNames() override;
  std::vector<std::shared_ptr<LHLogFileInfo>> sortedLogFileInfos() override;

  // The first six characters of a new UUID.
  std::string generateShortUUID() const;
  std::string createNewLogFile() override;
  // Deletes the archived files beyond the maximum, oldest first.
  void deleteOldLogFiles();

  std::uint64_t maximumNumberOfLogFiles() override { return maximumNumberOfLogFiles_.load(); }
  // A changed maximum prunes at once, on the logging queue.
  void setMaximumNumberOfLogFiles(std::uint64_t maximum) override;

private:
  std::atomic<std::uint64_t> maximumNumberOfLogFiles_{5};
  std::string logsDirectory_;
};
