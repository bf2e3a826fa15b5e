/*
 * Turns calls from the application into statistics events and ties them to a session and to the
 * application's life cycle. A tracking call first passes the enable switches and argument checks,
 * then builds an event, stamps it with a session id and hands it to KTStatReportEvent or
 * KTStatSubmitEvent. Timed calls come in pairs: the begin stores a start second in a process-wide
 * table under a key, and the matching end removes it and sends the duration. Making the facade
 * connects helper, store and online configuration and registers the life-cycle observers, so the
 * application key is put in the configuration before that.
 */
#include "kite/stat/KTStat.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>

#include "dispatch/Clock.h"
#include "kite/stat/KTStatConfig.h"
#include "kite/stat/KTStatDataConfig.h"
#include "kite/stat/KTStatEvent.h"
#include "kite/stat/KTStatHelper.h"
#include "kite/stat/KTStatKeyChain.h"
#include "kite/stat/KTStatLog.h"
#include "kite/stat/KTStatSession.h"
#include "kite/stat/KTStatStore.h"
#include "ns/NotificationCenter.h"
#include "ui/Application.h"

namespace {

using Text = KTStat::Text;

// Set only once the constructor has finished, so code that runs during construction reads null
// here instead of re-entering the initialisation of the static in getInstance.
std::atomic<KTStat*> madeInstance{nullptr};

// Open page views or timed custom events: key to start, in whole seconds.
struct TimingTable {
  dispatch::Mutex mutex;
  std::map<std::string, std::uint32_t> starts GUARDED_BY(mutex);
};

// Allocated once and never deleted, so a tracking call made while the process runs its static
// destructors still finds a valid table. The same holds for timedEvents and activeTime.
TimingTable& timedPages() {
  static auto* table = new TimingTable;
  return *table;
}

// Shared by the args and the props forms of custom events, so both count against one limit; open
// pages are counted apart in timedPages.
TimingTable& timedEvents() {
  static auto* table = new TimingTable;
  return *table;
}

struct ActiveTime {
  dispatch::Mutex mutex;  // the "_tslock" of the active time
  // Wall time at which the open span began; 0 means that no span is open.
  double beginTs GUARDED_BY(mutex) = 0;
};

ActiveTime& activeTime() {
  static auto* a = new ActiveTime;
  return *a;
}

std::uint32_t nowSeconds() { return static_cast<std::uint32_t>(dispatch::Clock::wallSeconds()); }

// Both switches: the local one and the online one.
bool enabled() { return KTStatConfig::getInstance().statEnable() && KTStatHelper::getInstance().checkSTATEnable(); }

bool isEmpty(const Text& text) { return !text || text->empty(); }

// Runs the session check and returns the session id to stamp on an event, so the check comes
// before the event is reported.
std::uint32_t checkedSession(const Text& appkey) { return KTStatCheckSession(false, appkey, false); }

// Whole seconds since the start, at least 1.
std::uint32_t elapsedSince(std::uint32_t start) {
  // The subtraction is done in signed 64 bits so that a clock set back gives a negative number,
  // not a huge unsigned one: start 100 and now 98 gives -2, which is reported as 1; start 100 and
  // now 107 gives 7.
  const std::int64_t elapsed = static_cast<std::int64_t>(nowSeconds()) - start;
  return elapsed < 1 ? 1 : static_cast<std::uint32_t>(elapsed);
}

// Strings go in as they are; other kinds of value go in through their description.
std::string textOf(const ns::Value& value) {
  if (const std::string* text = value.getString()) return *text;
  return value.description();
}

// Enters the key unless present or the table is full; says whether it did.
bool beginTiming(TimingTable& table, const std::string& key, const std::string& eventId) {
  dispatch::MutexLock lock(table.mutex);
  // A repeated begin keeps the first start time, so the later end measures from the first begin.
  if (table.starts.count(key)) {
    KTStatLog("[ERROR]Duplicate key %@ for event_id:%@", key, eventId);
    return false;
  }
  // The lookup and the size test share one lock with the insertion, so parallel begins cannot push
  // the table past the limit. With a limit of 2, a third open key is refused until one of the
  // others ends.
  if (table.starts.size() >= KTStatConfig::getInstance().maxParallelTimingEvents()) {
    KTStatLog("[ERROR]Too many parallel events in memory.");
    return false;
  }
  table.starts.emplace(key, nowSeconds());
  return true;
}

// Removes the entry as it reads it, so one begin yields at most one event; a second end with the
// same key gets nullopt and its caller sends nothing.
std::optional<std::uint32_t> endTiming(TimingTable& table, const std::string& key, const std::string& eventId) {
  dispatch::MutexLock lock(table.mutex);
  auto found = table.starts.find(key);
  if (found == table.starts.end()) {
    KTStatLog("[ERROR]NULL key %@ for event_id:%@", key, eventId);
    return std::nullopt;
  }
  const std::uint32_t start = found->second;
  table.starts.erase(found);
  return start;
}

// Fills in what the custom event forms have in common; the caller adds args or key-values and, for
// timed forms, the duration before reporting.
std::shared_ptr<KTStatCustomEvent> customEvent(const Text& eventId, const Text& appkey, bool isRealTime) {
  auto event = std::make_shared<KTStatCustomEvent>();
  event->setEventID(eventId);
  event->setSid(checkedSession(appkey));
  event->setAppkey(appkey);
  event->setIsRealTime(isRealTime);
  return event;
}

}  // namespace

KTStat& KTStat::getInstance() {
  static KTStat* instance = [] {
    // The object is published after its constructor returns, so another thread that reads
    // madeInstance never sees a half-built facade.
    auto* made = new KTStat();
    madeInstance.store(made);
    return made;
  }();
  return *instance;
}

KTStat* KTStat::instanceIfMade() { return madeInstance.load(); }

KTStat::KTStat() : taskQueue_(dispatch::Queue::serial("OrbisAnalysis")) {
  KTStatHelper& helper = KTStatHelper::getInstance();
  helper.setSTATEnableFlag(true);
  auto store = KTStatStore::getInstance();
  // The helper hands over a const reference while the store takes a shared pointer, so the user is
  // copied field by field. A field added to KTStatUser is not stored until it is copied here too.
  helper.setUserStore({[store] { return store->loadUser(); },
                       [store](const KTStatUser& user) {
                         auto copy = std::make_shared<KTStatUser>();
                         copy->setUid(user.uid());
                         copy->setUserType(user.userType());
                         copy->setAppVer(user.appVer());
                         copy->setTagTime(user.tagTime());
                         store->storeUser(copy);
                       }});
  KTStatDataConfigHolder::Hooks hooks;
  hooks.loadConfig = [store] {
    std::vector<std::shared_ptr<KTStatDataConfig>> configs;
    // The callback fills a local vector by reference, so this relies on loadConfig making all its
    // calls before it returns.
    store->loadConfig([&configs](std::shared_ptr<KTStatDataConfig> config) { configs.push_back(std::move(config)); });
    return configs;
  };
  hooks.storeConfig = [store](const KTStatDataConfig& config) { store->storeConfig(config); };
  // These hooks go through the static methods, which do not call getInstance on the way, so they
  // can be used while the facade is still being made.
  hooks.trackError = [](const std::string& text) { KTStat::trackError(text); };
  hooks.trackException = [](const std::string& name, const std::string& reason) {
    const ns::Exception exception(name, reason);
    KTStat::trackException(&exception);
  };
  KTStatDataConfigHolder::initSingleton([] {}, std::move(hooks));
  // The result is dropped; the call is made for its effect, after the user store has been set
  // above.
  helper.getUser();
  store->launch();
  KTStatConfig& config = KTStatConfig::getInstance();
  if (config.reportStrategy() == 3) store->sendCachedEvents(-1);
  config.setPushDeviceToken(helper.getPushDeviceToken());
  auto& center = ns::NotificationCenter::defaultCenter();
  const std::pair<const char*, void (KTStat::*)()> handlers[] = {
      {ui::ApplicationWillResignActiveNotification, &KTStat::onWillApplicationResignActive},
      {ui::ApplicationDidEnterBackgroundNotification, &KTStat::onWillApplicationEnterBackground},
      {ui::ApplicationDidBecomeActiveNotification, &KTStat::onDidApplicationBecomeActive},
      {ui::ApplicationWillEnterForegroundNotification, &KTStat::onWillApplicationEnterForeground},
      {ui::ApplicationWillTerminateNotification, &KTStat::onWillApplicationWillTerminate},
  };
  // The facade is never released, so its observers stay for the life of the process.
  for (const auto& [name, handler] : handlers) {
    // The handler is captured with an initialiser because C++17 does not let a lambda capture a
    // structured binding directly.
    observers_.push_back(
        center.addObserver(ns::NotificationName(name), nullptr,
                           [this, handler = handler](const ns::Notification&) { (this->*handler)(); }));
  }
}

void KTStat::startWithAppkey(const Text& appkey) {
  KTStatConfig& config = KTStatConfig::getInstance();
  if (!config.statEnable()) return;
  if (isEmpty(appkey)) {
    KTStatLog("[ERROR]Failed to start stat sdk with nil/empty appkey.");
    return;
  }
  const Text old = config.appkey();
  // Keys accumulate instead of replacing each other: starting with "A" and then "B" leaves "A|B".
  // This is done before getInstance, whose constructor launches the store and may send cached
  // events.
  config.setAppkey(old ? *old + "|" + *appkey : *appkey);
  KTStatLog("STAT instance started");
  getInstance();
  KTStatCheckSession(true, std::nullopt, false);
}

bool KTStat::startWithAppkey(const Text& appkey, const std::string& checkedSdkVersion) {
  // An equal or older requested version passes. A newer one turns the local switch off, so later
  // tracking calls return early. The result true speaks only of the version: an empty key is
  // refused inside the other overload and still gives true here.
  if (KTStatCompareVersions(checkedSdkVersion, KTStatSDKVersion) > 0) {
    KTStatLog("[ERROR]Current SDK's version %@ is lower than expected %@, use latest STAT SDK instead.",
              KTStatSDKVersion, checkedSdkVersion);
    KTStatConfig::getInstance().setStatEnable(false);
    return false;
  }
  startWithAppkey(appkey);
  return true;
}

// Only drops the record of the last activity; statistics stay enabled and the facade and its
// observers stay in place.
void KTStat::stopSession() {
  if (!instanceIfMade()) {
    KTStatLog("[WARN]STAT's init method is NOT invoked.");
    return;
  }
  KTStatForgetLastActivity();
}

void KTStat::startNewSession(bool isRealTime) {
  if (KTStatConfig::getInstance().statEnable()) KTStatCheckSession(true, std::nullopt, isRealTime);
}

void KTStat::commitCachedStats(std::int32_t count) {
  if (!KTStatConfig::getInstance().statEnable()) return;
  // Unlike the page methods, this does not make the facade as a side effect; without one it only
  // logs.
  if (!instanceIfMade()) {
    KTStatLog("[WARN]STAT's init method is NOT invoked.");
    return;
  }
  KTStatStore::getInstance()->sendCachedEvents(count);
}

std::string KTStat::getMtaUDID() { return KTStatStore::getInstance()->getMtaSharedUDID(); }

KTStat::Text KTStat::statCurrentPage() const {
  dispatch::MutexLock lock(mutex_);
  return statCurrentPage_;
}

KTStat::Text KTStat::lastPage() const {
  dispatch::MutexLock lock(mutex_);
  return lastPage_;
}

void KTStat::trackPageViewBegin(const Text& page, const Text& appkey) {
  if (!enabled()) return;
  if (isEmpty(page)) {
    KTStatLog("[ERROR]Failed to trace nil/empty page.");
    return;
  }
  KTStat& self = getInstance();
  {
    dispatch::MutexLock lock(self.mutex_);
    // Remembered so that the life-cycle handlers can close this page when the application resigns
    // active and open it again when it returns. The lock is released before the timing table is
    // locked, so the two are not held together.
    self.statCurrentPage_ = page;
  }
  trackDirectPageViewBegin(page, appkey);
}

void KTStat::trackPageViewEnd(const Text& page, const Text& appkey, bool isRealTime) {
  if (!enabled()) return;
  if (isEmpty(page)) {
    KTStatLog("[ERROR]Failed to trace nil/empty page.");
    return;
  }
  trackDirectPageViewEnd(page, appkey, isRealTime);
  KTStat& self = getInstance();
  dispatch::MutexLock lock(self.mutex_);
  // The page is forgotten only after its event is built; otherwise the next activation would start
  // timing a page that the user has already left.
  self.statCurrentPage_ = std::nullopt;
}

// Times a page without recording it as the current one, so the life-cycle handlers do not pause or
// resume a page begun only through this method.
void KTStat::trackDirectPageViewBegin(const Text& page, const Text& appkey) {
  if (!KTStatConfig::getInstance().statEnable()) return;
  if (isEmpty(page)) {
    KTStatLog("[ERROR]Failed to trace nil/empty page.");
    return;
  }
  KTStatLog("Trace begin page:%@", *page);
  KTStatReportPalOnce(false, appkey, false);
  bool entered = false;
  {
    TimingTable& table = timedPages();
    dispatch::MutexLock lock(table.mutex);
    if (table.starts.count(*page)) {
      KTStatLog("[ERROR]Duplicate entry page %@", *page);
    } else if (table.starts.size() >= KTStatConfig::getInstance().maxParallelTimingEvents()) {
      KTStatLog("[ERROR]Too many parallel page events in memory.");
    } else {
      KTStatLog("set timedPageDis success,%@", *page);
      table.starts.emplace(*page, nowSeconds());
      entered = true;
    }
  }
  // The session check waits until the table's lock is released, and is skipped for a page that was
  // refused as a duplicate or over the limit.
  if (entered) KTStatCheckSession(true, appkey, false);
}

// Leaves the facade's current page untouched. The resign handler depends on this, because the page
// must still be known when the application becomes active again.
void KTStat::trackDirectPageViewEnd(const Text& page, const Text& appkey, bool isRealTime) {
  if (!KTStatConfig::getInstance().statEnable()) return;
  if (isEmpty(page)) {
    KTStatLog("[ERROR]Failed to trace nil/empty page.");
    return;
  }
  std::uint32_t start = 0;
  {
    TimingTable& table = timedPages();
    dispatch::MutexLock lock(table.mutex);
    auto found = table.starts.find(*page);
    if (found == table.starts.end()) {
      KTStatLog("[ERROR]NULL entry for page:%@", *page);
      // With no matching begin there is no duration, so neither an event nor a change of referrer
      // follows.
      return;
    }
    start = found->second;
    table.starts.erase(found);
  }
  auto event = std::make_shared<KTStatPageView>();
  event->setPage(page);
  {
    // Before the facade exists (page views wait in the cache) there is no referrer yet.
    if (KTStat* self = instanceIfMade()) {
      dispatch::MutexLock lock(self->mutex_);
      // The referrer is read and replaced under one lock. If "home" ends and then "cart" ends, the
      // event for "cart" carries "home" as its referrer, and "cart" becomes the referrer of the
      // next page.
      event->setRefer(self->lastPage_);
      self->lastPage_ = page;
    }
  }
  event->setSid(checkedSession(appkey));
  event->setDuration(elapsedSince(start));
  event->setAppkey(appkey);
  event->setIsRealTime(isRealTime);
  KTStatReportEvent(std::move(event));
}

void KTStat::trackActiveBegin() {
  if (!enabled()) return;
  ActiveTime& a = activeTime();
  dispatch::MutexLock lock(a.mutex);
  // Only one span is open at a time; a second begin leaves the first start time alone.
  if (a.beginTs == 0) {
    a.beginTs = dispatch::Clock::wallSeconds();
    KTStatLog("开始统计活动时间");
  } else {
    KTStatLog("统计活动时间已经开始");
  }
}

void KTStat::trackActiveEnd() {
  if (!enabled()) return;
  std::shared_ptr<KTStatActiveEvent> event;
  {
    ActiveTime& a = activeTime();
    dispatch::MutexLock lock(a.mutex);
    if (a.beginTs == 0) {
      KTStatLog("统计活动时间还没开始");
      return;
    }
    const double elapsed = dispatch::Clock::wallSeconds() - a.beginTs;
    // Here u is the elapsed time held at 0 or above and s is the same time with its sign, so they
    // drift apart only when the clock went back. From 1000 to 990, u is 0 and s is -10, and the
    // span is dropped; from 1000 to 998 the gap is 2, so the span is kept and reported as 1
    // second.
    const std::int64_t u = elapsed <= 0 ? 0 : static_cast<std::int64_t>(static_cast<std::uint32_t>(elapsed));
    const auto s = static_cast<std::int64_t>(elapsed);
    if (u - s >= 3 || s - u >= 3) {
      // The clock was set back: the span means nothing.
      KTStatLog("统计活动时间异常,此次统计作废");
      a.beginTs = 0;
      return;
    }
    event = std::make_shared<KTStatActiveEvent>();
    event->setTs(static_cast<std::uint32_t>(a.beginTs));
    event->setDuration(u == 0 ? 1 : static_cast<std::uint32_t>(u));
    // Resetting under the lock lets the next begin open a new span and makes a second end return
    // early. The session check and the submission run after the lock is released.
    a.beginTs = 0;
  }
  event->setSid(checkedSession(std::nullopt));
  KTStatSubmitEvent(std::move(event));
  KTStatLog("结束统计活动时间");
}

void KTStat::trackException(const ns::Exception* exception, const std::vector<std::string>& callStackSymbols,
                            const Text& appkey, bool isRealTime) {
  if (!enabled()) return;
  if (!exception) {
    KTStatLog("[ERROR]Failed to trace nil exception.");
    return;
  }
  auto event = std::make_shared<KTStatErrorEvent>();
  // The text is formatted at once, so the exception only has to live for the length of this call;
  // the construction hook passes the address of a local one.
  event->setError(ns::format("%@\n%@", exception->description(), ns::Value::arrayOf(callStackSymbols)));
  event->setAttr(1);
  // The session id comes from KTStatNewSessionId, not from the session check that trackError uses;
  // attr 1 likewise sets these events apart from the 0 of plain errors.
  event->setSid(KTStatNewSessionId());
  event->setAppkey(appkey);
  event->setIsRealTime(isRealTime);
  KTStatReportEvent(std::move(event));
}

void KTStat::trackError(const Text& error, const Text& appkey, bool isRealTime) {
  if (!enabled()) return;
  if (isEmpty(error)) {
    KTStatLog("[ERROR]Failed to trace nil/empty error.");
    return;
  }
  auto event = std::make_shared<KTStatErrorEvent>();
  event->setError(error);
  event->setAttr(0);
  event->setSid(checkedSession(appkey));
  event->setAppkey(appkey);
  event->setIsRealTime(isRealTime);
  KTStatReportEvent(std::move(event));
}

// The begin and the end must be given equal ids and arguments to meet at the same key: "pay" with
// "a" and "b" gives "pay[ab". Absent and empty arguments both give "pay[".
std::string KTStat::timingKey(const std::string& eventId, const Args& args) {
  std::string key = eventId + "[";
  if (args) {
    for (const auto& arg : *args) key += arg;
  }
  return key;
}

// The "{" keeps these keys apart from the args form in the shared table: "pay" with n = "1" gives
// "pay{n1". A value that is not a dictionary adds nothing, which leaves "pay{".
std::string KTStat::timingKey(const std::string& eventId, const ns::Value& props) {
  std::string key = eventId + "{";
  if (const ns::Dictionary* entries = props.getDictionary()) {
    for (const auto& [name, value] : *entries) key += name + textOf(value);
  }
  return key;
}

void KTStat::trackCustomEvent(const Text& eventId, const Args& args, const Text& appkey, bool isRealTime) {
  if (!enabled()) return;
  // Only an absent id is refused here; the timed and key-value forms refuse an empty one as well.
  if (!eventId) {
    KTStatLog("[ERROR]Failed to trace nil event_id.");
    return;
  }
  KTStatReportPalOnce(false, std::nullopt, false);
  auto event = customEvent(eventId, appkey, isRealTime);
  event->setArgs(args);
  KTStatReportEvent(std::move(event));
}

void KTStat::trackCustomEventBegin(const Text& eventId, const Args& args, const Text& appkey) {
  if (!enabled()) return;
  if (isEmpty(eventId)) {
    KTStatLog("[ERROR]Failed to trace nil/empty event_id.");
    return;
  }
  KTStatReportPalOnce(false, appkey, false);
  beginTiming(timedEvents(), timingKey(*eventId, args), *eventId);
}

void KTStat::trackCustomEventEnd(const Text& eventId, const Args& args, const Text& appkey, bool isRealTime) {
  if (!enabled()) return;
  if (isEmpty(eventId)) {
    KTStatLog("[ERROR]Failed to trace nil/empty event_id.");
    return;
  }
  // The start is removed before the event is built, and the arguments are used twice: to find the
  // start, and as the content of the event.
  const auto start = endTiming(timedEvents(), timingKey(*eventId, args), *eventId);
  if (!start) return;
  auto event = customEvent(eventId, appkey, isRealTime);
  event->setArgs(args);
  event->setDuration(elapsedSince(*start));
  KTStatReportEvent(std::move(event));
}

void KTStat::trackCustomKeyValueEvent(const Text& eventId, const ns::Value& props, const Text& appkey,
                                      bool isRealTime) {
  if (!enabled()) return;
  if (isEmpty(eventId)) {
    KTStatLog("[ERROR]Failed to trace nil/empty event_id.");
    return;
  }
  KTStatReportPalOnce(false, std::nullopt, false);
  auto event = customEvent(eventId, appkey, isRealTime);
  event->setKvs(props);
  KTStatReportEvent(std::move(event));
}

void KTStat::trackCustomKeyValueEventBegin(const Text& eventId, const ns::Value& props, const Text& appkey) {
  if (!enabled()) return;
  if (isEmpty(eventId)) {
    KTStatLog("[ERROR]Failed to trace nil/empty event_id.");
    return;
  }
  KTStatReportPalOnce(false, appkey, false);
  beginTiming(timedEvents(), timingKey(*eventId, props), *eventId);
}

void KTStat::trackCustomKeyValueEventEnd(const Text& eventId, const ns::Value& props, const Text& appkey,
                                         bool isRealTime) {
  if (!enabled()) return;
  if (isEmpty(eventId)) {
    KTStatLog("[ERROR]Failed to trace nil/empty event_id.");
    return;
  }
  // The props must equal those of the begin, so a value that changes in between, such as a result
  // known only at the end, would miss the stored start.
  const auto start = endTiming(timedEvents(), timingKey(*eventId, props), *eventId);
  if (!start) return;
  auto event = customEvent(eventId, appkey, isRealTime);
  event->setKvs(props);
  event->setDuration(elapsedSince(*start));
  KTStatReportEvent(std::move(event));
}

void KTStat::trackCustomKeyValueEventDuration(std::uint32_t duration, const Text& eventId, const ns::Value& props,
                                              const Text& appKey, bool isRealTime) {
  if (!enabled()) return;
  if (isEmpty(eventId)) {
    KTStatLog("[ERROR]Failed to trace nil/empty event_id.");
    return;
  }
  // The caller has measured the time, so the timing table is not involved. Zero is refused, in
  // line with the measured forms, which report at least 1.
  if (duration == 0) {
    KTStatLog("[ERROR] event:%@ duration should not be zero", *eventId);
    return;
  }
  auto event = customEvent(eventId, appKey, isRealTime);
  event->setKvs(props);
  event->setDuration(duration);
  KTStatReportEvent(std::move(event));
}

void KTStat::reportPal(const Text& pal, const Text& appkey, bool isRealTime) {
  if (!enabled()) return;
  // The value is stored in the configuration before the report is asked for; the tracking methods
  // pass false as the first argument of KTStatReportPalOnce, and this one passes true.
  KTStatConfig::getInstance().setPal(pal);
  checkedSession(appkey);
  KTStatReportPalOnce(true, appkey, isRealTime);
}

void KTStat::reportAccount(const Text& account, std::uint32_t type, const Text& ext, const Text& appkey,
                           bool isRealTime) {
  if (!enabled()) return;
  KTStatConfig& config = KTStatConfig::getInstance();
  config.setAccount(account);
  // Only the low 8 bits of the type are kept, so 257 is stored as 1.
  config.setAccountType(static_cast<std::int8_t>(type & 0xff));
  config.setAccountExt(ext);
  checkedSession(appkey);
  // The local switch is read again because it may have changed since the first test. A null
  // account still overwrites the stored one but sends no event.
  if (!config.statEnable() || !config.account()) return;
  auto event = std::make_shared<KTStatAccountEvent>();
  event->setSid(KTStatCurrentSessionId());
  event->setAppkey(appkey);
  event->setIsRealTime(isRealTime);
  KTStatReportEvent(std::move(event));
}

void KTStat::reportAppMonitorStat(const std::optional<KTStatAppMonitorStat>& stat, const Text& appkey,
                                  bool isRealTime) {
  if (!enabled()) return;
  if (!stat || !stat->interface) {
    KTStatLog(
        "[ERROR]Invalid arguments for reportAppMonitorStat:NULL stat object or null interface name in stat object.");
    return;
  }
  auto event = std::make_shared<KTStatMonitorStatEvent>();
  event->setStat(stat);
  event->setSid(checkedSession(appkey));
  event->setAppkey(appkey);
  event->setIsRealTime(isRealTime);
  KTStatReportEvent(std::move(event));
}

void KTStat::trackGameUser(const Text& uid, const Text& world, const Text& level, const Text& appkey, bool isRealTime) {
  if (!enabled()) return;
  // Only the uid is required; world and level are passed on even when absent.
  if (!uid) {
    KTStatLog("[ERROR]Invalid arguments for trackGameUser: null uid.");
    return;
  }
  auto event = std::make_shared<KTStatGameUserEvent>();
  event->setUid(uid);
  event->setWorld(world);
  event->setLevel(level);
  event->setSid(checkedSession(appkey));
  event->setAppkey(appkey);
  event->setIsRealTime(isRealTime);
  KTStatReportEvent(std::move(event));
}

void KTStat::onWillApplicationResignActive() {
  if (!KTStatConfig::getInstance().statEnable()) return;
  KTStatCheckSession(false, std::nullopt, false);
  if (const Text page = statCurrentPage()) {
    KTStatLog("nil != [[STAT getInstance] currentPage] ,currentPage is %@", *page);
    // Ends the timing while the page stays recorded as current, so time spent inactive is not
    // counted. The page is then reported as separate views, one for each active stretch.
    trackDirectPageViewEnd(page, std::nullopt, false);
  }
}

void KTStat::onDidApplicationBecomeActive() {
  if (!KTStatConfig::getInstance().statEnable()) return;
  KTStatCheckSession(true, std::nullopt, false);
  // Starts a fresh timing for the page that the resign handler closed; when no page is recorded,
  // only the session check runs.
  if (const Text page = statCurrentPage()) trackDirectPageViewBegin(page, std::nullopt);
}

void KTStat::onWillApplicationEnterForeground() {
  if (KTStatConfig::getInstance().statEnable()) KTStatCheckSession(true, std::nullopt, false);
}

void KTStat::onWillApplicationEnterBackground() {
  if (KTStatConfig::getInstance().statEnable()) KTStatCheckSession(false, std::nullopt, false);
}

void KTStat::onWillApplicationWillTerminate() {
  KTStatLog("STAT shutdown.");
  // Runs whether or not statistics are enabled. The index is read after the store has closed, and
  // an index of 0 is not saved, so it cannot overwrite a value kept earlier.
  KTStatStore::getInstance()->close();
  const std::uint64_t index = KTStatHelper::currentIndex();
  if (index != 0) KTStatKeyChain::save(KTStatEventIndexKey, ns::Value(index));
}
