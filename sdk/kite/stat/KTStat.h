#pragma once

// The statistics facade: started with the application's statistics key, it makes the
// store, loads the stored online configuration and the user, sends what earlier processes
// left (strategy 3), and follows the application's life cycle (sessions, the open page,
// the store's close and the event index's save at termination). Its event API builds one
// event per call and hands it to the report path (KTStatSession.h). Every method of the
// API is silent towards its caller: refusals only go to the statistics debug log.
//
// Thread-safety: any thread. The facade object is made once and never released; its page
// fields and timing tables sit behind locks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "kite/stat/KTStatAppMonitorStat.h"
#include "ns/Exception.h"
#include "ns/NotificationCenter.h"
#include "ns/Value.h"

class KTStat {
public:
  using Text = std::optional<std::string>;
  using Args = std::optional<std::vector<std::string>>;

  // Makes the facade on first call.
  static KTStat& getInstance();
  // Null until the facade has been made.
  static KTStat* instanceIfMade();
  const dispatch::Queue& getTaskQueue() const { return taskQueue_; }

  static void startWithAppkey(const Text& appkey);
  // Refuses (and switches statistics off) when the version asked for is newer than this SDK.
  [[nodiscard]] static bool startWithAppkey(const Text& appkey, const std::string& checkedSdkVersion);
  static void stopSession();
  static void startNewSession(bool isRealTime = false);
  static void commitCachedStats(std::int32_t count);
  static std::string getMtaUDID();

  static void trackPageViewBegin(const Text& page, const Text& appkey = std::nullopt);
  static void trackPageViewEnd(const Text& page, const Text& appkey = std::nullopt, bool isRealTime = false);
  static void trackDirectPageViewBegin(const Text& page, const Text& appkey = std::nullopt);
  static void trackDirectPageViewEnd(const Text& page, const Text& appkey = std::nullopt, bool isRealTime = false);
  static void trackActiveBegin();
  static void trackActiveEnd();
  // Null exception refused. The error text is the exception's reason and its call stack.
  static void trackException(const ns::Exception* exception, const std::vector<std::string>& callStackSymbols = {},
                             const Text& appkey = std::nullopt, bool isRealTime = false);
  static void trackError(const Text& error, const Text& appkey = std::nullopt, bool isRealTime = false);
  static void trackCustomEvent(const Text& eventId, const Args& args, const Text& appkey = std::nullopt,
                               bool isRealTime = false);
  static void trackCustomEventBegin(const Text& eventId, const Args& args, const Text& appkey = std::nullopt);
  static void trackCustomEventEnd(const Text& eventId, const Args& args, const Text& appkey = std::nullopt,
                                  bool isRealTime = false);
  // props: a dictionary, or null.
  static void trackCustomKeyValueEvent(const Text& eventId, const ns::Value& props, const Text& appkey = std::nullopt,
                                       bool isRealTime = false);
  static void trackCustomKeyValueEventBegin(const Text& eventId, const ns::Value& props,
                                            const Text& appkey = std::nullopt);
  static void trackCustomKeyValueEventEnd(const Text& eventId, const ns::Value& props,
                                          const Text& appkey = std::nullopt, bool isRealTime = false);
  static void trackCustomKeyValueEventDuration(std::uint32_t duration, const Text& eventId, const ns::Value& props,
                                               const Text& appKey = std::nullopt, bool isRealTime = false);
  static void reportPal(const Text& pal, const Text& appkey = std::nullopt, bool isRealTime = false);
  static void reportAccount(const Text& account, std::uint32_t type, const Text& ext, const Text& appkey = std::nullopt,
                            bool isRealTime = false);
  static void reportAppMonitorStat(const std::optional<KTStatAppMonitorStat>& stat, const Text& appkey = std::nullopt,
                                   bool isRealTime = false);
  static void trackGameUser(const Text& uid, const Text& world, const Text& level, const Text& appkey = std::nullopt,
                            bool isRealTime = false);

  // The life-cycle handlers the facade observes.
  void onWillApplicationResignActive();
  void onDidApplicationBecomeActive();
  void onWillApplicationEnterForeground();
  void onWillApplicationEnterBackground();
  void onWillApplicationWillTerminate();
  void handleCrashReport() {}

  Text statCurrentPage() const;
  Text lastPage() const;

  // The timing key of an args form: the id, "[", then each argument.
  static std::string timingKey(const std::string& eventId, const Args& args);
  // The timing key of a props form: the id, "{", then each key and value.
  static std::string timingKey(const std::string& eventId, const ns::Value& props);

  KTStat(const KTStat&) = delete;
  KTStat& operator=(const KTStat&) = delete;

private:
  KTStat();

  dispatch::Queue taskQueue_;
  std::vector<std::shared_ptr<ns::NotificationObserver>> observers_;
  mutable dispatch::Mutex mutex_;
  Text statCurrentPage_ GUARDED_BY(mutex_);
  Text lastPage_ GUARDED_BY(mutex_);
};
