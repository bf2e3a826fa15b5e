/*
 * Turns messages into lines in a pending buffer and writes that buffer to the current file, which
 * is opened only when a line needs it. The write offset counts buffered bytes too, so the size
 * check after each line can roll before the buffer is written; closing the file writes the buffer
 * out first. Rolling archives the file and forgets it, and the next line then finds or creates
 * another. Opening a file also arms the one-shot age timer.
 */
#include "logging/LHFileLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <typeinfo>

#include "logging/LHLogFileFormatterDefault.h"
#include "logging/LHLogFileManagerDefault.h"
#include "ns/Clock.h"

LHFileLogger::LHFileLogger() : LHFileLogger(std::make_shared<LHLogFileManagerDefault>()) {}

LHFileLogger::LHFileLogger(std::shared_ptr<LHLogFileManager> logFileManager)
    : logFileManager_(std::move(logFileManager)) {
  // Assigned directly because setLogFormatter() needs a shared_ptr owner, which does not exist yet
  // during construction.
  formatter_ = std::make_shared<LHLogFileFormatterDefault>();
}

LHFileLogger::~LHFileLogger() {
  if (rollingTimer_) rollingTimer_.cancel();
  // Closes without archiving, so a later logger can go on with the same file if it is still small
  // and young enough.
  closeFile();
}

std::uint64_t LHFileLogger::maximumFileSize() {
  return readSetting([this] { return maximumFileSize_; });
}

void LHFileLogger::setMaximumFileSize(std::uint64_t maximumFileSize) {
  changeSetting(
      [this, maximumFileSize] {
        maximumFileSize_ = maximumFileSize;
        maybeRollLogFileDueToSize();
      },
      false);
}

double LHFileLogger::rollingFrequency() {
  return readSetting([this] { return rollingFrequency_; });
}

void LHFileLogger::setRollingFrequency(double rollingFrequency) {
  changeSetting(
      [this, rollingFrequency] {
        rollingFrequency_ = rollingFrequency;
        maybeRollLogFileDueToAge();
      },
      false);
}

void LHFileLogger::rollLogFile() {
  changeSetting([this] { rollLogFileNow(); });
}

std::shared_ptr<LHLogFileInfo> LHFileLogger::currentLogFile() {
  return readSetting([this] { return currentLogFileHandle_ >= 0 ? currentLogFileInfo_ : nullptr; });
}

void LHFileLogger::willRemoveLogger() { rollLogFileNow(); }

void LHFileLogger::logMessage(const std::shared_ptr<const LHLogMessage>& logMessage) {
  // The line is in the file before the next message is taken: a crash loses nothing that
  // reached the logger.
  if (!appendLine(*logMessage)) return;
  writePending();
  maybeRollLogFileDueToSize();
}

void LHFileLogger::logMessages(std::span<const std::shared_ptr<const LHLogMessage>> logMessages) {
  // One write for the run; a roll in between writes what belongs in the old file first.
  for (const auto& message : logMessages) {
    // With a limit of 1000 and an offset of 900, two lines of 60 bytes bring it to 960 and then
    // 1020: the roll puts both in the old file, and a third line opens a new one.
    if (appendLine(*message)) maybeRollLogFileDueToSize();
  }
  writePending();
}

bool LHFileLogger::appendLine(const LHLogMessage& logMessage) {
  const std::size_t before = pending_.size();
  const LHLogFormatter* formatter = formatter_.get();
  // The default layout (not a subclass of it) goes straight into the buffer.
  if (formatter && typeid(*formatter) == typeid(LHLogFileFormatterDefault)) {
    // Opening sets writeOffset_ from the file's length, so it must come before this line's bytes
    // are added.
    if (currentLogFileHandle() < 0) return false;
    static_cast<const LHLogFileFormatterDefault*>(formatter)->appendLogMessage(pending_, logMessage);
  } else {
    LHLogText text = textForMessage(logMessage);
    // Checked before the file is opened, so a message the formatter suppresses does not create
    // one.
    if (!text) return false;
    if (currentLogFileHandle() < 0) return false;
    pending_.append(*text);
  }
  // The size comparison catches an empty text: back() would otherwise read an empty buffer or take
  // the previous line's newline for this one's.
  if (pending_.size() == before || pending_.back() != '\n') pending_.push_back('\n');
  writeOffset_ += pending_.size() - before;
  return true;
}

void LHFileLogger::writePending() {
  std::size_t done = 0;
  // A write may take only part of the buffer, so the loop goes on from the first byte not yet
  // written.
  while (done < pending_.size() && currentLogFileHandle_ >= 0) {
    const ssize_t written = ::write(currentLogFileHandle_, pending_.data() + done, pending_.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      break;  // write errors are not reported; what could not be written is dropped
    }
    done += static_cast<std::size_t>(written);
  }
  pending_.clear();
}

std::shared_ptr<LHLogFileInfo> LHFileLogger::currentLogFileInfo() {
  if (!currentLogFileInfo_) {
    auto infos = logFileManager_->sortedLogFileInfos();
    // Only the first listed file is considered for reuse. One exactly at the limit, 1048576 bytes
    // by default, already counts as too big and is archived.
    if (!infos.empty() && !infos.front()->isArchived()) {
      auto newest = infos.front();
      const bool tooBig = maximumFileSize_ > 0 && newest->fileSize() >= maximumFileSize_;
      const bool tooOld = !tooBig && rollingFrequency_ > 0 && newest->age() >= rollingFrequency_;
      if (!tooBig && !tooOld) {
        currentLogFileInfo_ = newest;
      } else {
        newest->setIsArchived(true);
        logFileManager_->didArchiveLogFile(newest->filePath());
      }
    }
    if (!currentLogFileInfo_) currentLogFileInfo_ = LHLogFileInfo::logFileWithPath(logFileManager_->createNewLogFile());
  }
  return currentLogFileInfo_;
}

int LHFileLogger::currentLogFileHandle() {
  if (currentLogFileHandle_ < 0) {
    auto info = currentLogFileInfo();
    // There is no O_CREAT: the manager creates files, and a path that has vanished must fail here
    // so that it is forgotten below.
    const int fd = ::open(info->filePath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      currentLogFileHandle_ = fd;
      const off_t end = ::lseek(fd, 0, SEEK_END);
      writeOffset_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
      scheduleTimerToRollLogFileDueToAge();
    } else {
      // Forget a file that went away, so that the next message finds or makes another.
      currentLogFileInfo_.reset();
    }
  }
  return currentLogFileHandle_;
}

void LHFileLogger::closeFile() {
  if (currentLogFileHandle_ < 0) return;
  writePending();
  ::fsync(currentLogFileHandle_);
  ::close(currentLogFileHandle_);
  currentLogFileHandle_ = -1;
}

void LHFileLogger::rollLogFileNow() {
  // With no file open there is nothing to roll, so repeated calls neither create nor archive
  // anything.
  if (currentLogFileHandle_ < 0) return;
  closeFile();
  auto info = currentLogFileInfo_;
  // Must be marked before the next lookup; a file rolled early, still small and young, would
  // otherwise be picked up again.
  info->setIsArchived(true);
  logFileManager_->didRollAndArchiveLogFile(info->filePath());
  currentLogFileInfo_.reset();
  if (rollingTimer_) {
    rollingTimer_.cancel();
    rollingTimer_ = dispatch::Source();
  }
}

void LHFileLogger::maybeRollLogFileDueToSize() {
  if (maximumFileSize_ > 0 && currentLogFileHandle_ >= 0 && writeOffset_ >= maximumFileSize_) rollLogFileNow();
}

void LHFileLogger::maybeRollLogFileDueToAge() {
  // The timer fires at creation + frequency; a rounding error must not re-arm it forever.
  constexpr double kTolerance = 1e-3;
  // With a frequency of 86400 seconds, an age of 86399.9995 already rolls.
  if (rollingFrequency_ > 0 && currentLogFileInfo_ && currentLogFileInfo_->age() >= rollingFrequency_ - kTolerance) {
    rollLogFileNow();
  } else {
    scheduleTimerToRollLogFileDueToAge();
  }
}

void LHFileLogger::scheduleTimerToRollLogFileDueToAge() {
  // The old timer goes first, so that switching the frequency off also ends a roll already
  // scheduled.
  if (rollingTimer_) {
    rollingTimer_.cancel();
    rollingTimer_ = dispatch::Source();
  }
  if (!currentLogFileInfo_ || rollingFrequency_ <= 0) return;
  auto created = currentLogFileInfo_->creationDate();
  const double createdAt = created ? created->timeIntervalSince1970() : ns::clockDate().timeIntervalSince1970();
  // Wall time from the file's creation, so a restart does not extend its life: a file 20 hours old
  // with a frequency of 24 hours rolls in 4.
  const auto fireAt =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(createdAt + rollingFrequency_)));
  rollingTimer_ = dispatch::Source::timer(loggerQueue());
  std::weak_ptr<LHAbstractLogger> weak = weak_from_this();
  rollingTimer_.setEventHandler([weak] {
    if (auto self = std::static_pointer_cast<LHFileLogger>(weak.lock())) self->maybeRollLogFileDueToAge();
  });
  rollingTimer_.setTimer(dispatch::Time::wall(fireAt), dispatch::Source::kNoRepeat, std::chrono::nanoseconds(1));
  rollingTimer_.resume();
}
