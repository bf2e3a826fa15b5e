#pragma once

// The logging hub. Every log line of the process passes through it: a log call formats
// its text once, wraps it in an LHLogMessage and hands it to every registered logger, each
// on its own serial queue.
//
// Guarantees:
//  - Deliveries, registration changes and flushes run on the serial queue "log.hub" in the
//    order they were queued, so every logger sees messages in the order of the log calls,
//    and no logger receives a message before every logger has returned from the previous
//    one. A logger added after a log call does not receive that call's message; a logger
//    removed after a log call still does.
//  - At most 1000 messages are inside the hub at once (from the log call until every logger
//    has returned). The next caller waits until a delivery ends (each delivery gives its
//    slot back at once; callers asleep at the bound are woken together once a group of
//    slots is free or the hub runs dry, and look again by themselves within milliseconds);
//    nothing is dropped and nothing times out.
//  - A synchronous log call returns after every logger's logMessage() has returned for its
//    message; an asynchronous one returns at once.
//  - Code running on "log.hub" or on a registered logger's queue must not wait for the hub.
//    The hub notices such calls by their queue markers: there a log call becomes
//    asynchronous and does not wait for a slot, and flushLog() flushes the calling logger in
//    place instead of waiting on the others.
//
// Every member may be called from any thread.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dispatch/Queue.h"
#include "logging/LHLogMessage.h"
#include "logging/LHLogger.h"
#include "ns/Format.h"

class LHLog {
public:
  LHLog() = delete;

  // The log call. A null format logs nothing and waits for nothing.
  template <class... Args>
  static void log(bool asynchronous, int level, int flag, int context, const char* file, const char* function, int line,
                  const ns::Value& tag, const char* format, const Args&... args) {
    if (format == nullptr) return;
    if constexpr (sizeof...(Args) == 0) {
      log(asynchronous, level, flag, context, file, function, line, tag, format, std::span<const ns::FormatArg>());
    } else {
      const ns::FormatArg list[] = {ns::FormatArg(args)...};
      log(asynchronous, level, flag, context, file, function, line, tag, format,
          std::span<const ns::FormatArg>(list, sizeof...(Args)));
    }
  }
  // The same with a prepared argument list.
  static void log(bool asynchronous, int level, int flag, int context, const char* file, const char* function, int line,
                  const ns::Value& tag, const char* format, std::span<const ns::FormatArg> args);

  // Admits one message (waiting while 1000 are inside) and queues its delivery.
  static void queueLogMessage(std::shared_ptr<const LHLogMessage> logMessage, bool asynchronously);

  // Queues work on "log.hub" in order with the log calls: it runs after every message
  // logged before and before every message logged after this returns.
  static void queueOnLoggingQueue(std::function<void()> work);
  // Runs work on "log.hub" after everything queued before; returns when it has run.
  static void syncOnLoggingQueue(const std::function<void()>& work);

  // Registration; a null logger is ignored. Both return at once.
  static void addLogger(std::shared_ptr<LHLogger> logger);
  static void removeLogger(const std::shared_ptr<LHLogger>& logger);
  static void removeAllLoggers();

  // Returns when every message logged before the call is delivered and every logger has
  // run flush().
  static void flushLog();

  static dispatch::Queue loggingQueue();
  // Whether the calling code runs on "log.hub" (or inside one of its items).
  static bool isOnGlobalLoggingQueue();
  // Whether the calling code runs on "log.hub", on a registered logger's queue or inside a
  // logger step of the hub: code that must not wait for the hub.
  static bool isOnLoggingQueues();

  // The handler of the platform's will-terminate notice; also run at orderly exit.
  static void applicationWillTerminate();

  // Classes whose level can be changed at run time. A class registers both operations; one
  // registered without a getter or without a setter does not count as registered.
  static void registerClass(const std::string& className, std::function<int()> lhLogLevel,
                            std::function<void(int)> lhSetLogLevel);
  static void unregisterClass(const std::string& className);
  static bool isRegisteredClass(const std::string& className);
  static std::vector<std::string> registeredClassNames();
  // -1 for a class that is not registered.
  static int logLevelForClass(const std::string& className);
  static int logLevelForClassWithName(const std::string& className) { return logLevelForClass(className); }
  // Does nothing for a class that is not registered.
  static void setLogLevel(int level, const std::string& className);
  static void setLogLevelForClassWithName(int level, const std::string& className) { setLogLevel(level, className); }
};

// Log statements. `level` is the calling file's constant level mask: a statement whose
// flag is not in it makes no call at all. Error statements wait until every logger has
// written the line; the others return at once.
#define LH_LOG_MAYBE(async, lvl, flg, ctx, tag, fnct, frmt, ...)                                        \
  do {                                                                                                  \
    if ((lvl) & (flg))                                                                                  \
      LHLog::log(async, lvl, flg, ctx, __FILE__, fnct, __LINE__, tag, frmt __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

#define LHLogError(lvl, ctx, frmt, ...) \
  LH_LOG_MAYBE(false, lvl, LHLogFlagError, ctx, ns::Value(), __func__, frmt __VA_OPT__(, ) __VA_ARGS__)
#define LHLogWarn(lvl, ctx, frmt, ...) \
  LH_LOG_MAYBE(true, lvl, LHLogFlagWarn, ctx, ns::Value(), __func__, frmt __VA_OPT__(, ) __VA_ARGS__)
#define LHLogInfo(lvl, ctx, frmt, ...) \
  LH_LOG_MAYBE(true, lvl, LHLogFlagInfo, ctx, ns::Value(), __func__, frmt __VA_OPT__(, ) __VA_ARGS__)
#define LHLogDetail(lvl, ctx, frmt, ...) \
  LH_LOG_MAYBE(true, lvl, LHLogFlagDetail, ctx, ns::Value(), __func__, frmt __VA_OPT__(, ) __VA_ARGS__)
