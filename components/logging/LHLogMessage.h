#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ns/Date.h"
#include "ns/Value.h"

// Severity flags: every message carries exactly one.
inline constexpr int LHLogFlagError = 1;
inline constexpr int LHLogFlagWarn = 2;
inline constexpr int LHLogFlagInfo = 4;
inline constexpr int LHLogFlagDetail = 8;

// Level masks: the OR of the flags a calling file lets through.
inline constexpr int LHLogLevelOff = 0;
inline constexpr int LHLogLevelError = LHLogFlagError;
inline constexpr int LHLogLevelWarn = LHLogLevelError | LHLogFlagWarn;
inline constexpr int LHLogLevelInfo = LHLogLevelWarn | LHLogFlagInfo;
inline constexpr int LHLogLevelDetail = LHLogLevelInfo | LHLogFlagDetail;

// Message options: the message keeps its own copy of the file path / function name
// instead of the caller's pointer.
inline constexpr int LHLogMessageCopyFile = 1;
inline constexpr int LHLogMessageCopyFunction = 2;

// A message text shared by every logger that receives it. Formatters hand back either
// the message's own text object (the line keeps the logger's own layout), a new text, or
// null (the logger writes nothing).
using LHLogText = std::shared_ptr<const std::string>;

// One log call with its circumstances: time, thread, queue and source position. Made on
// the caller's thread, then only read, by any number of loggers at once.
class LHLogMessage : public std::enable_shared_from_this<LHLogMessage> {
public:
  // Captures the time, thread number, thread name and current queue label of the calling
  // thread. Without the copy options `file` and `function` must stay valid for the life of
  // the message (callers pass literals).
  LHLogMessage(LHLogText logMsg, int level, int flag, int context, const char* file, const char* function,
               int lineNumber, ns::Value tag = {}, int options = 0);
  LHLogMessage(std::string logMsg, int level, int flag, int context, const char* file, const char* function,
               int lineNumber, ns::Value tag = {}, int options = 0);

  LHLogMessage(const LHLogMessage&) = delete;
  LHLogMessage& operator=(const LHLogMessage&) = delete;

  int logLevel() const { return logLevel_; }
  int logFlag() const { return logFlag_; }
  int logContext() const { return logContext_; }
  const std::string& logMsg() const { return logMsg_; }
  // The text as a shared object (sharing the message's life); formatters return it to leave
  // a line unformatted.
  LHLogText logMsgText() const;
  const ns::Date& timestamp() const { return timestamp_; }
  const char* file() const { return file_; }
  const char* function() const { return function_; }
  int lineNumber() const { return lineNumber_; }
  std::uint32_t machThreadID() const { return machThreadID_; }
  // Null when the call ran on no dispatch queue.
  const char* queueLabel() const { return hasQueueLabel_ ? queueLabel_.c_str() : nullptr; }
  // Empty for unnamed threads.
  const std::string& threadName() const { return threadName_; }
  const ns::Value& tag() const { return tag_; }
  int options() const { return options_; }

  // machThreadID in lower-case hexadecimal.
  std::string threadID() const;
  // The base name of file(), sharing the message's bytes; nullopt without a file.
  std::optional<std::string_view> fileName() const;
  // nullopt without a function.
  std::optional<std::string> methodName() const;

private:
  friend class LHLogMessagePool;
  // Makes a message that no one holds any more the message of a new log call (options 0),
  // keeping the storage of its texts; the pool writes the text into logMsg_.
  void reuse(int level, int flag, int context, const char* file, const char* function, int lineNumber,
             const ns::Value& tag);
  void capture();

  int logLevel_;
  int logFlag_;
  int logContext_;
  std::string logMsg_;
  ns::Date timestamp_;
  const char* file_;
  const char* function_;
  int lineNumber_;
  std::uint32_t machThreadID_ = 0;
  std::string queueLabel_;
  bool hasQueueLabel_ = false;
  std::string threadName_;
  ns::Value tag_;
  int options_;
  std::unique_ptr<char[]> ownedFile_;
  std::unique_ptr<char[]> ownedFunction_;
};

// A copy of a NUL-terminated string with its NUL; null for null.
std::unique_ptr<char[]> LHCopyCString(const char* text);

// The file name of a path without its directory and without its last extension:
// "/a/b/HTTPServer.m" -> "HTTPServer", "archive.tar.gz" -> "archive.tar", "/dir/" -> "".
// nullopt for a null path. The view shares the path's bytes; callers that need the name
// beyond the path's life copy it into a std::string.
std::optional<std::string_view> LHFileBaseName(const char* path);
