#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logging/LHLogFileInfo.h"

// Names, creates, lists and deletes the log files of a file logger.
class LHLogFileManager {
public:
  virtual ~LHLogFileManager() = default;

  virtual std::string logsDirectory() = 0;
  // In the order the file system gives them.
  virtual std::vector<std::string> unsortedLogFilePaths() = 0;
  virtual std::vector<std::string> unsortedLogFileNames() = 0;
  virtual std::vector<std::shared_ptr<LHLogFileInfo>> unsortedLogFileInfos() = 0;
  // Newest first.
  virtual std::vector<std::string> sortedLogFilePaths() = 0;
  virtual std::vector<std::string> sortedLogFileNames() = 0;
  virtual std::vector<std::shared_ptr<LHLogFileInfo>> sortedLogFileInfos() = 0;
  // Makes a new empty log file and returns its path.
  virtual std::string createNewLogFile() = 0;
  // How many archived files stay on disk; 0 means no limit.
  virtual std::uint64_t maximumNumberOfLogFiles() = 0;
  virtual void setMaximumNumberOfLogFiles(std::uint64_t maximum) = 0;

  // Called with the path of a file that was archived when the logger found it too big or
  // too old, or that it rolled away from.
  virtual void didArchiveLogFile(const std::string& logFilePath) {}
  virtual void didRollAndArchiveLogFile(const std::string& logFilePath) {}
};
