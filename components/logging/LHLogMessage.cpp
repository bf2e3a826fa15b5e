#include "logging/LHLogMessage.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dispatch/Queue.h"
#include "ns/Clock.h"
#include "ns/Thread.h"

namespace {

// The calling thread's name as last read, for the messages of its log calls. Messages
// made while the thread ends, after the cache is gone, read the name itself.
struct ThreadNameCache {
  std::string name;
  std::uint64_t seen = 0;
  ~ThreadNameCache();
};
thread_local bool threadNameCacheGone = false;
ThreadNameCache::~ThreadNameCache() { threadNameCacheGone = true; }

std::uint32_t currentThreadNumber() {
  thread_local const std::uint32_t tid = static_cast<std::uint32_t>(::gettid());
  return tid;
}

}  // namespace

LHLogMessage::LHLogMessage(LHLogText logMsg, int level, int flag, int context, const char* file, const char* function,
                           int lineNumber, ns::Value tag, int options)
    : LHLogMessage(logMsg ? *logMsg : std::string(), level, flag, context, file, function, lineNumber, std::move(tag),
                   options) {}

LHLogMessage::LHLogMessage(std::string logMsg, int level, int flag, int context, const char* file, const char* function,
                           int lineNumber, ns::Value tag, int options)
    : logLevel_(level),
      logFlag_(flag),
      logContext_(context),
      logMsg_(std::move(logMsg)),
      file_(file),
      function_(function),
      lineNumber_(lineNumber),
      tag_(std::move(tag)),
      options_(options) {
  if (options & LHLogMessageCopyFile) {
    ownedFile_ = LHCopyCString(file);
    file_ = ownedFile_.get();
  }
  if (options & LHLogMessageCopyFunction) {
    ownedFunction_ = LHCopyCString(function);
    function_ = ownedFunction_.get();
  }
  capture();
}

LHLogText LHLogMessage::logMsgText() const {
  // A message made outside a shared_ptr hands out a text that lives as long as it does.
  return LHLogText(weak_from_this().lock(), &logMsg_);
}

void LHLogMessage::reuse(int level, int flag, int context, const char* file, const char* function, int lineNumber,
                         const ns::Value& tag) {
  logLevel_ = level;
  logFlag_ = flag;
  logContext_ = context;
  file_ = file;
  function_ = function;
  lineNumber_ = lineNumber;
  // The fields past the text and time are written only when they change: the envelope's
  // last lines then stay shared with the hub that read them, and a steady stream of calls
  // writes fewer lines per message.
  if (!tag.isNull() || !tag_.isNull()) tag_ = tag;
  if (options_ != 0) options_ = 0;
  if (ownedFile_) ownedFile_.reset();
  if (ownedFunction_) ownedFunction_.reset();
  capture();
}

void LHLogMessage::capture() {
  timestamp_ = ns::clockDate();
  machThreadID_ = currentThreadNumber();
  if (dispatch::Queue queue = dispatch::Queue::current()) {
    queueLabel_ = queue.label();
    hasQueueLabel_ = true;
  } else if (hasQueueLabel_) {
    hasQueueLabel_ = false;
  }
  // The calling thread's object lives as long as the thread; its name is read again only
  // when it changed.
  thread_local ns::Thread* const thread = ns::Thread::current().get();
  if (threadNameCacheGone) {
    threadName_ = thread->name();
    return;
  }
  thread_local ThreadNameCache cache;
  thread->copyNameIfChanged(cache.name, cache.seen);
  if (threadName_ != cache.name) threadName_ = cache.name;
}

std::string LHLogMessage::threadID() const {
  char buffer[9];
  std::snprintf(buffer, sizeof buffer, "%x", machThreadID_);
  return buffer;
}

std::optional<std::string_view> LHLogMessage::fileName() const { return LHFileBaseName(file_); }

std::optional<std::string> LHLogMessage::methodName() const {
  if (function_ == nullptr) return std::nullopt;
  return std::string(function_);
}

std::unique_ptr<char[]> LHCopyCString(const char* text) {
  if (text == nullptr) return nullptr;
  const std::size_t length = std::strlen(text);
  auto copy = std::make_unique<char[]>(length + 1);
  std::memcpy(copy.get(), text, length + 1);
  return copy;
}

std::optional<std::string_view> LHFileBaseName(const char* path) {
  if (path == nullptr) return std::nullopt;
  const char* lastSlash = nullptr;
  const char* lastDot = nullptr;
  const char* p = path;
  for (; *p != '\0'; ++p) {
    if (*p == '/') {
      lastSlash = p;
      lastDot = nullptr;
    } else if (*p == '.') {
      lastDot = p;
    }
  }
  const char* begin = lastSlash ? lastSlash + 1 : path;
  const char* end = lastDot ? lastDot : p;
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}
