#pragma once

// Appends log messages to files in a logs directory and rolls to a new file when the
// current one reaches maximumFileSize() bytes or rollingFrequency() seconds of age. The
// log-file manager names, creates, lists and prunes the files; finished files are marked
// archived. After a restart the newest unarchived file is written on when it is neither too
// big nor too old.
//
// All file work runs on the logger's queue: writing, rolling and the age timer (which
// follows the process clock, so a test can drive it with the manual clock). Each message's
// line is written to the file before logMessage() returns, and a run handed over together
// is written (in one write) before logMessages() returns, so nothing that reached the
// logger waits in memory once it takes more work; the logger has no flush of its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/Source.h"
#include "logging/LHAbstractLogger.h"
#include "logging/LHLogFileInfo.h"
#include "logging/LHLogFileManager.h"

class LHFileLogger : public LHAbstractLogger {
public:
  // A default manager on the default logs directory.
  LHFileLogger();
  explicit LHFileLogger(std::shared_ptr<LHLogFileManager> logFileManager);
  ~LHFileLogger() override;

  // Bytes; 0 never rolls by size. 1 MiB by default. The getters wait on both queues; the
  // setters return at once and then check the current file.
  std::uint64_t maximumFileSize();
  void setMaximumFileSize(std::uint64_t maximumFileSize);
  // Seconds; 0 or less never rolls by age. 24 hours by default.
  double rollingFrequency();
  void setRollingFrequency(double rollingFrequency);

  // Archives the current file; the next message opens a new one.
  void rollLogFile();

  const std::shared_ptr<LHLogFileManager>& logFileManager() const { return logFileManager_; }

  // The file being written (null when none is open). Waits on both queues.
  std::shared_ptr<LHLogFileInfo> currentLogFile();

  void logMessage(const std::shared_ptr<const LHLogMessage>& logMessage) override;
  bool takesMessageRuns() const override { return true; }
  void logMessages(std::span<const std::shared_ptr<const LHLogMessage>> logMessages) override;
  void willRemoveLogger() override;
  std::optional<std::string> loggerName() override { return std::string("log.hub.fileLogger"); }

protected:
  // Steps on the logger's queue.
  void rollLogFileNow();
  void maybeRollLogFileDueToAge();
  void maybeRollLogFileDueToSize();
  void scheduleTimerToRollLogFileDueToAge();
  std::shared_ptr<LHLogFileInfo> currentLogFileInfo();
  // The open descriptor of the current file; -1 when it cannot be opened.
  int currentLogFileHandle();

private:
  void closeFile();
  // Adds the message's line to the pending output; false when there is none.
  bool appendLine(const LHLogMessage& logMessage);
  void writePending();

  std::shared_ptr<LHLogFileManager> logFileManager_;
  std::shared_ptr<LHLogFileInfo> currentLogFileInfo_;
  int currentLogFileHandle_ = -1;
  std::uint64_t writeOffset_ = 0;
  std::string pending_;  // the lines being written (kept to spare an allocation per line)
  dispatch::Source rollingTimer_;
  std::uint64_t maximumFileSize_ = 1024 * 1024;
  double rollingFrequency_ = 60 * 60 * 24;
};
