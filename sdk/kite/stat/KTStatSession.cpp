/*
 * Takes events from the caller to the network or the store, and keeps the session they belong to.
 * Events reported before the KTStat instance exists wait in a bounded list and go out ahead of the
 * first one reported after it. Each submitted event counts against the session's report limit and
 * is then handled on the task queue, where the report strategy decides between sending, storing
 * and dropping. A session check that starts a new session reports an environment event by the same
 * path. The session lock has to be released before that, because submitting takes it again.
 */
#include "kite/stat/KTStatSession.h"

#include <algorithm>
#include <ctime>
#include <random>
#include <utility>
#include <vector>

#include "dispatch/Clock.h"
#include "dispatch/Mutex.h"
#include "kite/stat/KTStat.h"
#include "kite/stat/KTStatConfig.h"
#include "kite/stat/KTStatDispatcher.h"
#include "kite/stat/KTStatGCNetworkReachability.h"
#include "kite/stat/KTStatHelper.h"
#include "kite/stat/KTStatLog.h"
#include "kite/stat/KTStatStore.h"
#include "ns/UserDefaults.h"

namespace {

// KTStatReportEvent submits while holding this mutex, so the lock order is this one first and the
// session's second. Code that holds the session lock must not report events.
struct Pending {
  dispatch::Mutex mutex;
  std::vector<std::shared_ptr<KTStatEvent>> events GUARDED_BY(mutex);
};

Pending& pending() {
  static auto* p = new Pending;
  return *p;
}

struct Session {
  dispatch::Mutex mutex;
  // 0 means that there is no session yet.
  std::uint32_t currentSessionId GUARDED_BY(mutex) = 0;
  std::uint32_t lastActivityTs GUARDED_BY(mutex) = 0;
  // First second of the next local day. While it is 0, any check counts as past the boundary and
  // starts a session.
  std::int64_t nextDayBoundaryTs GUARDED_BY(mutex) = 0;
  // Events let through since the last session id was made, whether they were later sent, stored or
  // dropped.
  std::uint32_t sessionReportCount GUARDED_BY(mutex) = 0;
  bool palReported GUARDED_BY(mutex) = false;
  // The session ids' own generator: nothing else in the process draws from it or reseeds it.
  std::mt19937 generator GUARDED_BY(mutex);
};

Session& session() {
  static auto* s = new Session;
  return *s;
}

std::uint32_t sessionNowSeconds() { return static_cast<std::uint32_t>(dispatch::Clock::wallSeconds()); }

// Makes an id, clears the report count and moves the day boundary, but leaves currentSessionId for
// the caller to set.
std::uint32_t newSessionIdLocked(Session& s) REQUIRES(s.mutex) {
  s.sessionReportCount = 0;
  const auto now = static_cast<std::int64_t>(dispatch::Clock::wallSeconds());
  s.generator.seed(static_cast<std::mt19937::result_type>(now));
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  localtime_r(&t, &local);
  // Takes the time elapsed today off a full day: at 15:30:20 that is 55820 seconds, so the
  // boundary lies 30580 seconds ahead.
  s.nextDayBoundaryTs = now + 86400 - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
  // Clearing the top bit keeps the id within a signed 32-bit integer.
  return static_cast<std::uint32_t>(s.generator() & 0x7fffffffu);
}

// Made once and kept for the life of the process, rather than for each event. Either pointer may
// be null, which is why users test it first.
struct SessionInternetTargets {
  std::shared_ptr<KTStatGCNetworkReachability> v4 = KTStatGCNetworkReachability::reachabilityForInternetConnection();
  std::shared_ptr<KTStatGCNetworkReachability> v6 =
      KTStatGCNetworkReachability::reachabilityForIPv6InternetConnection();
};

const SessionInternetTargets& sessionTargets() {
  static const auto* t = new SessionInternetTargets;
  return *t;
}

bool listed(const std::optional<std::vector<std::string>>& list, const std::string& id) {
  return list && std::find(list->begin(), list->end(), id) != list->end();
}

void storeThen(const std::shared_ptr<KTStatEvent>& event, bool hasTrySent, std::function<void()> then) {
  KTStatStore::getInstance()->storeEvent(event, hasTrySent, std::move(then));
}

// Runs once an event is stored under strategy 5. With no recorded time it only notes the present
// one, which starts the first period. With a period of 60 minutes and a last time of 1000, a call
// at 4599 does nothing and one at 4600 sends and records 4600.
void periodTest() {
  const std::uint32_t now = sessionNowSeconds();
  auto defaults = ns::UserDefaults::standardUserDefaults();
  const std::int64_t last = defaults->integerForKey(KTStatDataSentTsKey);
  const std::int64_t period = static_cast<std::int64_t>(KTStatConfig::getInstance().sendPeriodMinutes()) * 60;
  if (last != 0 && static_cast<std::int64_t>(now) - last < period) return;
  if (last != 0) KTStatStore::getInstance()->sendCachedEvents(-1);
  defaults->setInteger(now, KTStatDataSentTsKey);
  // A failed write keeps the value for the application's next save, which reports it.
  (void)defaults->synchronize();
}

}  // namespace

void KTStatReportEvent(std::shared_ptr<KTStatEvent> event) {
  Pending& p = pending();
  std::vector<std::shared_ptr<KTStatEvent>> waiting;
  {
    dispatch::MutexLock lock(p.mutex);
    // Tested under the list's lock, so an event cannot join the list between another thread's test
    // and its swap.
    if (!KTStat::instanceIfMade()) {
      KTStatLog("[WARN]STAT's init method is NOT invoked.");
      // When the list is full the new event is dropped and the earlier ones stay.
      if (p.events.size() < KTStatMaxPendingEvents) {
        p.events.push_back(std::move(event));
      } else {
        KTStatLog("[ERROR]Too many cached sending events befor STAT started.");
      }
      return;
    }
    // The swap empties the list, so each waiting event is submitted once.
    waiting.swap(p.events);
    // Submitted in order while the cache is held, so a later event cannot overtake them.
    for (auto& cached : waiting) KTStatSubmitEvent(std::move(cached));
  }
  KTStatSubmitEvent(std::move(event));
}

void KTStatSubmitEvent(std::shared_ptr<KTStatEvent> event) {
  if (!event) {
    KTStatLog("[WARN]NULL event to report.");
    return;
  }
  const std::int32_t limit = KTStatConfig::getInstance().maxSessionStatReportCount();
  {
    Session& s = session();
    dispatch::MutexLock lock(s.mutex);
    // A limit below 1 means no limit. With a limit of 2, events pass at counts 0 and 1 and the
    // third is dropped, until a new session id clears the count.
    if (limit >= 1 && s.sessionReportCount >= static_cast<std::uint32_t>(limit)) return;
    ++s.sessionReportCount;
  }
  // The task holds its own reference to the event, and the caller does not wait for the store or
  // the network.
  KTStat::getInstance().getTaskQueue().async([event = std::move(event)] { KTStatHandleEvent(event); });
}

void KTStatHandleEvent(const std::shared_ptr<KTStatEvent>& event) {
  KTStatConfig& config = KTStatConfig::getInstance();
  // Tested when the task runs, so switching statistics off also stops events that are already
  // queued.
  if (!config.statEnable() || !event) return;
  const std::int32_t r = config.reportStrategy();
  // A real-time event is treated as strategy 1 whatever the configuration says, and so escapes the
  // Wi-Fi rule of strategy 7.
  const std::int32_t e = event->isRealTime() ? 1 : r;
  const SessionInternetTargets& t = sessionTargets();
  const bool v4WiFi = t.v4 && t.v4->isReachableViaWiFi();
  const bool wifi = v4WiFi || (t.v6 && t.v6->isReachableViaWiFi());
  // Strategy 7 does not fall back on the store here: without IPv4 Wi-Fi the event is dropped.
  if (e == 7) {
    if (!v4WiFi) {
      KTStatLog("Disard event since no active wifi network.");
      return;
    }
  } else if (!t.v4 || !t.v4->isReachable()) {
    KTStatLog("Store event since no active network.");
    storeThen(event, false, nullptr);
    return;
  }
  // On Wi-Fi, smart reporting turns every strategy but 7 into 1: a configured 2 becomes 1 there
  // and stays 2 on a cellular network.
  const std::int32_t s = e == 7 ? 7 : (wifi && config.smartReporting() ? 1 : e);
  if (event->getType() == 1000) {
    const auto* custom = dynamic_cast<const KTStatCustomEvent*>(event.get());
    const KTStatEnv& env = KTStatHelper::getInstance().getEnv();
    const std::string id = custom && custom->eventID() ? *custom->eventID() : std::string();
    // Looked up before the ignore list, so an id in both lists is sent. The strategy switch is
    // bypassed, and a refused event goes to the store marked as already tried.
    if (custom && listed(env.instantEventList(), id)) {
      KTStatDispatcher::getInstance().sendEvent(event, [](bool accepted, std::shared_ptr<KTStatEvent> sent) {
        if (!accepted && sent) storeThen(sent, true, nullptr);
      });
      return;
    }
    if (custom && listed(env.ignoreEventList(), id)) {
      KTStatLog("事件: %@ 在忽略列表中,丢弃事件", id);
      return;
    }
  }
  switch (s) {
    case 1:
      KTStatSendOrStore(event, -1);
      break;
    case 2:
      // The count is taken after the store is done, so that this event is included: with a batch
      // of 30, the 29th stored event only logs the count and the 30th sends.
      storeThen(event, false, [] {
        auto store = KTStatStore::getInstance();
        const std::uint32_t batch = KTStatConfig::getInstance().minBatchReportCount();
        if (store->storedEventCount() >= batch) {
          store->sendCachedEvents(static_cast<std::int32_t>(batch));
        } else {
          KTStatLog("Stored event count:%d", store->storedEventCount());
        }
      });
      break;
    case 3:
    // Nothing is sent at this point; for strategy 3, KTStatSendSessionEnv sends the stored events
    // when a session starts.
    case 6:
      storeThen(event, false, nullptr);
      break;
    case 4:
      if (wifi) {
        KTStatSendOrStore(event, -1);
      } else {
        storeThen(event, false, nullptr);
      }
      break;
    case 5:
      storeThen(event, false, periodTest);
      break;
    case 7:
      // No callback, so a refused event is not stored.
      KTStatDispatcher::getInstance().sendEvent(event, nullptr);
      break;
    default:
      KTStatLog("Not supported report strategy:%d", s);
      break;
  }
}

void KTStatSendOrStore(std::shared_ptr<KTStatEvent> event, std::int32_t) {
  auto store = KTStatStore::getInstance();
  // Sends directly only when nothing is stored; otherwise this event would overtake older ones.
  if (store->storedEventCount() == 0) {
    KTStatDispatcher::getInstance().sendEvent(std::move(event), [](bool accepted, std::shared_ptr<KTStatEvent> sent) {
      auto store = KTStatStore::getInstance();
      if (accepted) {
        // An accepted event shows that sending works, so whatever was stored in the meantime
        // follows it.
        if (store->storedEventCount() > 0) store->sendCachedEvents(-1);
      } else if (sent) {
        store->storeEvent(std::move(sent), true, nullptr);
      }
    });
    return;
  }
  // Stored events go first: this one joins them.
  store->storeEvent(std::move(event), false, [] { KTStatStore::getInstance()->sendCachedEvents(-1); });
}

std::uint32_t KTStatCheckSession(bool timeoutTest, const std::optional<std::string>& appkey, bool isRealTime) {
  const std::uint32_t now = sessionNowSeconds();
  const std::uint32_t timeout = KTStatConfig::getInstance().sessionTimeoutSecs();
  bool started = false;
  std::uint32_t id = 0;
  {
    Session& s = session();
    dispatch::MutexLock lock(s.mutex);
    // The subtraction is unsigned, so a clock set back ends the session too: 100 - 130 gives
    // 4294967266, far above a usual timeout.
    if (timeoutTest && static_cast<std::uint32_t>(now - s.lastActivityTs) >= timeout) {
      s.currentSessionId = newSessionIdLocked(s);
      started = true;
    }
    // A session just started by the timeout has already moved the boundary ahead, which keeps this
    // test from starting a second one.
    if (static_cast<std::int64_t>(now) >= s.nextDayBoundaryTs) {
      s.currentSessionId = newSessionIdLocked(s);
      started = true;
    }
    // Updated by checks without the timeout test as well, so the timeout measures idle time and
    // not the session's age.
    s.lastActivityTs = now;
    if (s.currentSessionId == 0) {
      KTStatLog("session == 0");
      s.currentSessionId = newSessionIdLocked(s);
      started = true;
    }
    id = s.currentSessionId;
  }
  // Called outside the lock, since it reads the session id and submits events, and both take the
  // lock again.
  if (started) KTStatSendSessionEnv(appkey, isRealTime);
  return id;
}

// Clears the report count and moves the day boundary as a side effect, yet the current session
// keeps its old id.
std::uint32_t KTStatNewSessionId() {
  Session& s = session();
  dispatch::MutexLock lock(s.mutex);
  return newSessionIdLocked(s);
}

void KTStatSendSessionEnv(const std::optional<std::string>& appkey, bool isRealTime) {
  const std::uint32_t id = KTStatCurrentSessionId();
  // Under strategy 3 the stored events are sent here, before the new session's own event is
  // reported.
  if (id != 0 && KTStatConfig::getInstance().reportStrategy() == 3) KTStatStore::getInstance()->sendCachedEvents(-1);
  auto event = std::make_shared<KTStatSessionEnv>();
  event->setSid(id);
  event->setAppkey(appkey);
  event->setIsRealTime(isRealTime);
  KTStatReportEvent(std::move(event));
  // Forced, so a new session reports again even though an earlier one already did.
  KTStatReportPalOnce(true, appkey, false);
}

void KTStatReportPalOnce(bool force, const std::optional<std::string>& appkey, bool isRealTime) {
  KTStatConfig& config = KTStatConfig::getInstance();
  if (!config.statEnable()) return;
  std::uint32_t id = 0;
  {
    Session& s = session();
    dispatch::MutexLock lock(s.mutex);
    // Tested and set under one lock, so of two unforced calls at once only one goes on. The flag
    // is set even when pal() then turns the event off.
    if (!force && s.palReported) return;
    s.palReported = true;
    id = s.currentSessionId;
  }
  if (!config.pal()) return;
  auto event = std::make_shared<KTStatAdditionEvent>();
  event->setSid(id);
  event->setAppkey(appkey);
  event->setIsRealTime(isRealTime);
  KTStatReportEvent(std::move(event));
}

// With a last activity of 0 the idle time equals the whole clock value, so the next check that
// tests the timeout starts a new session.
void KTStatForgetLastActivity() {
  Session& s = session();
  dispatch::MutexLock lock(s.mutex);
  s.lastActivityTs = 0;
}

std::uint32_t KTStatCurrentSessionId() {
  Session& s = session();
  dispatch::MutexLock lock(s.mutex);
  return s.currentSessionId;
}

std::size_t KTStatPendingEventCount() {
  Pending& p = pending();
  dispatch::MutexLock lock(p.mutex);
  return p.events.size();
}

// The two locks are taken one after the other and never together, so this cannot clash with the
// order used when reporting.
void KTStatResetSessionState() {
  {
    Session& s = session();
    dispatch::MutexLock lock(s.mutex);
    s.currentSessionId = 0;
    s.lastActivityTs = 0;
    s.nextDayBoundaryTs = 0;
    s.sessionReportCount = 0;
    s.palReported = false;
  }
  Pending& p = pending();
  dispatch::MutexLock lock(p.mutex);
  p.events.clear();
}
