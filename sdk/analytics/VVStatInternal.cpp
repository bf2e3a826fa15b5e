/*
 * Keeps accepted records in memory by kind and moves them through the journal, the cache file and
 * envelope files. workEvent() sorts each dispatched event into a list, into a temporary container
 * while no session runs in the foreground, or among the pending begins. Records are journaled as
 * they are accepted, saved to the cache file at session end and packed by generateEnvelopeFile();
 * beginPerformJob() then queues the envelope files for a worker. The record lists rely on the main
 * thread, while mutex_ guards the session id, wrapper fields, crash observer and image
 * information.
 */
#include "analytics/VVStatInternal.h"

#include <atomic>
#include <cmath>

#include "analytics/VVANUtil.h"
#include "analytics/VVStatApp.h"
#include "analytics/VVStatConfig.h"
#include "analytics/VVStatCrash.h"
#include "analytics/VVStatJob.h"
#include "analytics/VVStatJournal.h"
#include "analytics/VVStatLocation.h"
#include "analytics/VVStatLog.h"
#include "analytics/VVStatSession.h"
#include "analytics/VVStatUtility.h"
#include "dispatch/MainThreadChecker.h"
#include "dispatch/Queue.h"
#include "ns/ConsoleLog.h"
#include "ns/Date.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/PropertyList.h"
#include "ns/StringUtils.h"

// Invariant: while cacheMerged_ is true every record of the cache file is also in memory,
// so writing memory to the file loses nothing; while it is false the file may hold
// records memory lacks, and it is merged before any write replaces it.

namespace {

constexpr std::int64_t kEventLimit = 5000;
// In seconds: 8 hours, the window in which kEventLimit applies.
constexpr double kEventPeriod = 28800;
constexpr std::int64_t kTimedEventLimitMs = 7200000;
constexpr std::size_t kMinCachePart = 11;
// Both size bounds are exclusive: files of 11 to 262143 bytes are kept.
constexpr std::uint64_t kMinEnvelopeSize = 10;
constexpr std::uint64_t kMaxEnvelopeSize = 262144;
// Compared with "less than" on whole seconds, so an envelope of exactly 14 days (1209600 s) is
// still kept.
constexpr std::int64_t kMaxEnvelopeAge = 1209601;
constexpr std::size_t kMaxEnvelopeFiles = 10;

double now() { return ns::Date::now().timeIntervalSince1970(); }

dispatch::Mutex& servicesMutex() {
  static auto* mutex = new dispatch::Mutex;
  return *mutex;
}

// The caller must hold servicesMutex().
VVStatInternal::Services& servicesLocked() {
  static auto* services = new VVStatInternal::Services;
  return *services;
}

// Set by the first setServices(): the SDK has started (or a test plugged its parts in).
std::atomic<bool> servicesSet{false};

// Returns a copy so that the callbacks run after the lock is released; one that itself reaches
// services() or setServices() does not deadlock.
VVStatInternal::Services services() {
  dispatch::MutexLock lock(servicesMutex());
  return servicesLocked();
}

template <class T>
void merge(std::vector<T>&& from, std::vector<T>& into) {
  into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// "%@%@" of an id and an optional second part, nil printing as the platform prints it.
std::string beginKey(const std::string& id, const std::optional<std::string>& second) {
  // Id "play" with label "intro" gives "playintro". Begin and end must build the key the same way
  // or they never meet.
  return ns::format("%@%@", id, second);
}

}  // namespace

VVStatInternal& VVStatInternal::sharedInstance() {
  static auto* instance = new VVStatInternal;
  return *instance;
}

VVStatInternal::VVStatInternal() : sendLogQueue_(std::make_shared<ns::OperationQueue>()) {
  // One operation at a time, so two batches of envelope files are never sent side by side.
  sendLogQueue_->setMaxConcurrentOperationCount(1);
  VVANBaseEvent::archivedClassNames();
  const std::string id = VVANUtil::sessionId();
  dispatch::MutexLock lock(mutex_);
  sessionID_ = id;
}

// Replaces the whole set, so a member left empty in the new one switches that service off.
void VVStatInternal::setServices(Services newServices) {
  dispatch::MutexLock lock(servicesMutex());
  servicesLocked() = std::move(newServices);
  servicesSet.store(true);
}

bool VVStatInternal::servicesInstalled() { return servicesSet.load(); }

// Without a reader every key gives null, which callers treat the same as an imprint lacking the
// key.
ns::Value VVStatInternal::imprintValueWithKey(const std::string& key) {
  auto reader = services().imprintValue;
  return reader ? reader(key) : ns::Value();
}

void VVStatInternal::installUncaughtExceptionHandler() {
  if (auto install = services().installCrashHandlers) install();
}

void VVStatInternal::setCrashObserverRegistered(bool registered) {
  VVStatInternal& store = sharedInstance();
  auto& center = ns::NotificationCenter::defaultCenter();
  // The recording flag and the observer change under one lock, so they stay in step. Repeated
  // calls with the same value neither add a second observer nor remove one twice.
  dispatch::MutexLock lock(store.mutex_);
  VVStatCrash::setRecording(registered);
  if (registered && !store.crashObserver_) {
    store.crashObserver_ = center.addObserver("VVStatCrashCatch", nullptr, [](const ns::Notification& notification) {
      sharedInstance().saveCrashInfo(notification);
    });
  } else if (!registered && store.crashObserver_) {
    center.removeObserver(store.crashObserver_);
    store.crashObserver_.reset();
  }
}

void VVStatInternal::setErrorSupportInfo(const ns::Dictionary& info) {
  // An empty dictionary never replaces information already held; emptiness is what error() and
  // appendCrashRecord() read as a failure.
  if (info.empty()) return;
  VVStatInternal& store = sharedInstance();
  dispatch::MutexLock lock(store.mutex_);
  store.errorSupportInfo_ = info;
}

// ---- work events

void VVStatInternal::workEvent(const VVDispatchEvent& event) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  VVStatSession& session = VVStatSession::sharedInstance();
  const ns::Value& object = event.object;
  switch (event.eEventType) {
    case VVDispatchEvent::eSessionBegin:
      // Records that waited in the temporary container join first, then those of the cache file,
      // so the new session starts with everything still unsent in memory.
      loadCacheFromTempContainer();
      loadCache();
      if (!session.appInBackGround()) VVStatJob::preparePerformJob(0);
      VVStatLog("session begin:%@", sessionID());
      break;
    case VVDispatchEvent::eSessionEnd: {
      // The session-end record must be in terminates_ before saveAndCleanCache() below, or the
      // file would lack it.
      stopSession(object.doubleValue());
      VVStatApp& app = VVStatApp::sharedInstance();
      if (app.reportPolicy() == 8 && app.backgroundTaskEnabled()) VVStatJob::preparePerformJob(1);
      saveAndCleanCache();
      VVStatLog("session end:%@", sessionID());
      break;
    }
    case VVDispatchEvent::eEvent:
    case VVDispatchEvent::eError:
    case VVDispatchEvent::eEkv: {
      // A record refused when it was made arrives without one.
      auto record = object.getObject<VVANBaseEvent>();
      // Errors pass the same quota check as events, although they are not counted in it.
      if (!record || !checkEventLimit()) break;
      setEventSessionID(*record);
      // The number of the event type picks the list in arrayWithEventType(), so the enum values
      // and the cases there must agree.
      addEvent(record, arrayWithEventType(event.eEventType));
      break;
    }
    case VVDispatchEvent::eEventBegin:
    case VVDispatchEvent::eEventEnd:
      if (auto record = object.getObject<VVANEvent>()) {
        setEventSessionID(*record);
        event.eEventType == VVDispatchEvent::eEventBegin ? eventBegin(record) : eventEnd(record);
      }
      break;
    case VVDispatchEvent::eEkvBegin:
    case VVDispatchEvent::eEkvEnd:
      if (auto record = object.getObject<VVANEkv>()) {
        setEventSessionID(*record);
        event.eEventType == VVDispatchEvent::eEkvBegin ? ekvBegin(record) : ekvEnd(record);
      }
      break;
    case VVDispatchEvent::ePageDuration:
      if (object.isArray()) {
        pageItems_.push_back(object);
        VVStatJournal::shared().recordPageView(object);
        VVStatLog("pageDuration:%@", object);
      }
      break;
    case VVDispatchEvent::ePageBegin:
      if (const std::string* page = object.getString()) {
        const double begin = now();
        // A second begin of the same page restarts its clock.
        pageItemsHash_.set(*page, begin);
        VVStatLog("pageBegin=%@, beginTime:%@", *page, ns::Value(begin));
      }
      break;
    case VVDispatchEvent::ePageEnd: {
      const std::string* page = object.getString();
      if (!page || VVANUtil::isEmptyString(object) || pageItemsHash_.empty()) break;
      const ns::Value* begin = pageItemsHash_.find(*page);
      if (!begin) break;
      // Whole seconds only: 2.9 s is reported as 2, while 0.9 s becomes 0 and gives no page view.
      // The begin is removed in both cases.
      const double seconds = std::trunc(now() - begin->doubleValue());
      if (seconds >= 1) {
        // Clamped before the cast, because converting a double beyond the int range is undefined.
        const auto whole = static_cast<std::int32_t>(std::min(seconds, 2147483647.0));
        pageItems_.push_back(ns::Value::array({*page, whole}));
        VVStatJournal::shared().recordPageView(pageItems_.back());
        VVStatLog("pageEnd=%@, duration:%d", *page, whole);
      }
      pageItemsHash_.remove(*page);
      break;
    }
    case VVDispatchEvent::eProfileSignIn:
    case VVDispatchEvent::eProfileSignOff:
      handleProfileChange(event);
      break;
    default:
      VVStatLog("WARNING: unkown event type");
      break;
  }
}

// The running session is split before the stored profile changes, so the old session is closed and
// packed while the old profile is still in the configuration. Signing in again with the same
// provider and id does nothing, and neither does signing off when no id is stored.
void VVStatInternal::handleProfileChange(const VVDispatchEvent& event) {
  const ns::Value storedProvider = VVStatConfig::configureWithKey("VVProfileProvider");
  const ns::Value storedPUID = VVStatConfig::configureWithKey("VVProfilePUID");
  const bool sessionBegun = VVStatSession::sharedInstance().sessionStatus() != 0;
  if (event.eEventType == VVDispatchEvent::eProfileSignIn) {
    const ns::Dictionary* profile = event.object.getDictionary();
    if (!profile) return;
    const ns::Value& provider = (*profile)["VVProfileProvider"];
    const ns::Value& puid = (*profile)["VVProfilePUID"];
    if (!provider.isString() || !puid.isString()) return;
    if (provider == storedProvider && puid == storedPUID) return;
    if (sessionBegun) splitSession();
    VVStatConfig::setConfigure(provider, "VVProfileProvider");
    VVStatConfig::setConfigure(puid, "VVProfilePUID");
    return;
  }
  if (storedPUID.isNull()) return;
  if (sessionBegun) splitSession();
  VVStatConfig::removeConfigureWithKey("VVProfileProvider");
  VVStatConfig::removeConfigureWithKey("VVProfilePUID");
}

void VVStatInternal::splitSession() {
  VVStatSession& session = VVStatSession::sharedInstance();
  // The order matters: the end record closes the old session, the envelope takes it with the
  // session's records, and only then does a new session begin.
  stopSession(session.endSessionTime());
  generateEnvelopeFile();
  session.beginSessionTime();
}

// ---- records

VVStatInternal::Container VVStatInternal::arrayWithEventType(int type) const {
  VVStatSession& session = VVStatSession::sharedInstance();
  // In the background or before a session, records wait in tmpContainer_ until
  // loadCacheFromTempContainer() moves them at the next session begin.
  if (session.appInBackGround() || session.sessionStatus() == 0) return Container::Temporary;
  switch (type) {
    case 1:
      return Container::Terminates;
    case 2:
      return Container::Events;
    case 3:
      return Container::Errors;
    case 4:
      return Container::Ekv;
    default:
      return Container::None;
  }
}

// A record whose class does not fit the chosen list is dropped before it reaches the journal, so
// the journal holds only what memory also holds.
void VVStatInternal::addEvent(const std::shared_ptr<VVANBaseEvent>& record, Container container) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!record) return;
  bool added = false;
  // A record only joins the array of its own class.
  switch (container) {
    case Container::None:
      break;
    case Container::Temporary:
      tmpContainer_.push_back(record);
      added = true;
      break;
    case Container::Terminates:
      if (auto r = std::dynamic_pointer_cast<VVANTerminate>(record)) terminates_.push_back(r), added = true;
      break;
    case Container::Events:
      if (auto r = std::dynamic_pointer_cast<VVANEvent>(record)) events_.push_back(r), added = true;
      break;
    case Container::Errors:
      if (auto r = std::dynamic_pointer_cast<VVANError>(record)) errors_.push_back(r), added = true;
      break;
    case Container::Ekv:
      if (auto r = std::dynamic_pointer_cast<VVANEkv>(record)) ekv_.push_back(r), added = true;
      break;
  }
  if (!added) return;
  journalAccepted(record);
  record->outputUMLog();
  // Only foreground records schedule a job; those of the background wait for the next session
  // begin.
  if (!VVStatSession::sharedInstance().appInBackGround()) VVStatJob::preparePerformJob(1);
}

// With an empty session id the record keeps whatever id it already had.
void VVStatInternal::setEventSessionID(VVANBaseEvent& record) const {
  const std::string id = sessionID();
  if (VVANUtil::isEmptyString(id)) {
    VVStatLog("WARNING: session id is empty");
    return;
  }
  record.session_id = id;
}

// Answers whether one more event fits the current window. With 4900 events already packed, 60
// events and 39 attribute events in memory make 4999 and the next is accepted; one more in memory
// makes 5000 and it is refused.
bool VVStatInternal::checkEventLimit() {
  const double current = now();
  const ns::Value separated = VVStatConfig::configureWithKey("vvSeparatedTime");
  if (separated.isNull()) {
    VVStatConfig::setConfigure(ns::Value(current), "vvSeparatedTime");
    return true;
  }
  // The window does not slide: the first check more than 8 hours after its start opens a new one.
  // Only the packed count returns to 0, so events still in memory count towards the new window.
  if (current - separated.doubleValue() > kEventPeriod) {
    VVStatConfig::setConfigure(ns::Value(0), "vvPeriodEvtCount");
    VVStatConfig::setConfigure(ns::Value(current), "vvSeparatedTime");
  }
  // vvPeriodEvtCount covers only packed events. generateEnvelopeFile() adds the lists to it just
  // before emptying them, so no event is counted twice.
  std::int64_t total = static_cast<std::int64_t>(events_.size() + ekv_.size());
  const ns::Value stored = VVStatConfig::configureWithKey("vvPeriodEvtCount");
  if (!stored.isNull()) total += stored.integerValue();
  if (total >= kEventLimit) {
    VVStatLog("WARNING event max count %d per 8 hours.", static_cast<int>(kEventLimit));
    return false;
  }
  return true;
}

void VVStatInternal::eventBegin(const std::shared_ptr<VVANEvent>& record) {
  auto& list = eventBeginTimes_[beginKey(record->event_id, record->label)];
  // Newest first, so nested begins of one key are completed from the innermost outwards.
  list.insert(list.begin(), record);
  VVStatLog("eventBegin eventId=%@, label=%@", record->event_id, record->label);
}

void VVStatInternal::eventEnd(const std::shared_ptr<VVANEvent>& record) {
  if (VVANUtil::isEmptyString(record->event_id)) return;
  auto found = eventBeginTimes_.find(beginKey(record->event_id, record->label));
  if (found == eventBeginTimes_.end() || found->second.empty()) return;
  // The newest begin is completed; it keeps what it carried at its begin.
  auto begun = found->second.front();
  // The duration must be brought up to date before the limit below reads it.
  begun->updateDu();
  if (begun->du < kTimedEventLimitMs && checkEventLimit()) addEvent(begun, arrayWithEventType(2));
  // The begin goes even when its event was too long or over the quota; otherwise a later end would
  // pair with it.
  found->second.erase(found->second.begin());
  // Keys without pending begins are erased so that the map does not grow with every id ever used.
  if (found->second.empty()) eventBeginTimes_.erase(found);
}

// Works like eventBegin(), with the primary key in place of the label.
void VVStatInternal::ekvBegin(const std::shared_ptr<VVANEkv>& record) {
  auto& list = ekvBeginTimes_[beginKey(record->id, record->key)];
  list.insert(list.begin(), record);
  VVStatLog("ekvBegin ekvEvent.id=%@, ekvEvent.key=%@", record->id, record->key);
}

void VVStatInternal::ekvEnd(const std::shared_ptr<VVANEkv>& record) {
  // The primary key is required here, whereas eventEnd() accepts an event without a label.
  if (VVANUtil::isEmptyString(record->id) || !record->key || VVANUtil::isEmptyString(*record->key)) return;
  auto found = ekvBeginTimes_.find(beginKey(record->id, record->key));
  if (found == ekvBeginTimes_.end() || found->second.empty()) return;
  auto begun = found->second.front();
  begun->updateDu();
  if (begun->du < kTimedEventLimitMs && checkEventLimit()) addEvent(begun, arrayWithEventType(4));
  found->second.erase(found->second.begin());
  if (found->second.empty()) ekvBeginTimes_.erase(found);
}

// The key is the joined form beginKey() makes, not the bare event id.
std::size_t VVStatInternal::pendingEventBegins(const std::string& key) const {
  auto found = eventBeginTimes_.find(key);
  return found == eventBeginTimes_.end() ? 0 : found->second.size();
}

std::size_t VVStatInternal::pendingEkvBegins(const std::string& key) const {
  auto found = ekvBeginTimes_.find(key);
  return found == ekvBeginTimes_.end() ? 0 : found->second.size();
}

// Builds the end record of the current session and gives it the location fix and the page views
// gathered so far. The page views are then cleared, so each is reported with one session only.
void VVStatInternal::stopSession(double duration) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto record = std::make_shared<VVANTerminate>(duration);
  setEventSessionID(*record);
  const VVStatLocation::Fix fix = VVStatLocation::sharedInstance().takeFix();
  if (fix.latitude != 0 && fix.longitude != 0) {
    record->latitude = fix.latitude;
    record->longitude = fix.longitude;
    // Seconds become milliseconds: 1.5 is stored as 1500.
    record->gps_time = static_cast<std::int64_t>(fix.gps_time * 1000);
  }
  if (!pageItems_.empty()) {
    record->pageViews.insert(record->pageViews.end(), pageItems_.begin(), pageItems_.end());
    pageItems_.clear();
  }
  // Added directly instead of through addEvent(), which would also schedule a job; callers decide
  // about that themselves.
  terminates_.push_back(record);
  journalAccepted(record);
  VVStatJournal::shared().recordSession(
      {sessionID(), VVStatSession::sharedInstance().lastLaunchTime(), false, VVANUtil::appVersionString()});
  record->outputUMLog();
}

void VVStatInternal::journalAccepted(const std::shared_ptr<VVANBaseEvent>& record) {
  VVStatJournal::shared().recordAccepted(record);
}

// Empties the lists and the pending begins, so an end that arrives later finds no match. Temporary
// records and unreported page views stay in memory and are handed to the restarted journal, since
// nothing else holds them yet.
void VVStatInternal::removeCacheData() {
  terminates_.clear();
  events_.clear();
  errors_.clear();
  ekv_.clear();
  ekvBeginTimes_.clear();
  eventBeginTimes_.clear();
  // The records are saved, packed or dropped: a crash from now on must not bring them back.
  VVStatJournal::shared().restart(tmpContainer_, pageItems_);
}

void VVStatInternal::reset() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // The temporary records and page views must go before removeCacheData(), which would otherwise
  // write them into the restarted journal.
  tmpContainer_.clear();
  pageItems_.clear();
  pageItemsHash_.clear();
  removeCacheData();
  // The cache file itself is untouched, so the next loadCache() reads it again.
  cacheMerged_ = false;
  absorbedJournal_.clear();
}

// Session-end records and pending begins stay, and the journal is not restarted.
void VVStatInternal::removeInstanceMsgs() {
  ekv_.clear();
  events_.clear();
  errors_.clear();
}

// Adds an end record of 60 seconds without location or page views.
void VVStatInternal::buildDummySession() {
  auto record = std::make_shared<VVANTerminate>(60);
  setEventSessionID(*record);
  terminates_.push_back(record);
  journalAccepted(record);
}

// Temporary records, pending begins and open page views do not count: none of them is part of what
// the cache file stores.
bool VVStatInternal::hasJob() const {
  return !terminates_.empty() || !events_.empty() || !ekv_.empty() || !errors_.empty();
}

void VVStatInternal::saveAndCleanCache() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!hasJob()) return;
  // Records that could not be written stay in memory for the next try.
  if (!archiveCacheToFile()) return;
  removeCacheData();
  // The file now holds records that memory no longer has, so the flag must drop; the next
  // loadCache() then brings them back before anything replaces the file.
  cacheMerged_ = false;
}

// ---- the cache file

VVStatInternal::CacheContents VVStatInternal::contents() const {
  // The lists are copied but the records are shared, so this is cheap and the caller must not
  // modify them.
  return CacheContents{terminates_, events_, ekv_, errors_, {}, {}};
}

std::optional<ns::Dictionary> VVStatInternal::archiveObjects() const { return encodeCacheBody(contents(), false); }

// One list that cannot be archived fails the whole body, so writeCacheFile() leaves the old file
// in place instead of replacing it with one that lacks a kind. An empty list just leaves its key
// out.
std::optional<ns::Dictionary> VVStatInternal::encodeCacheBody(const CacheContents& contents, bool laidOutInFile) {
  ns::Dictionary body;
  auto add = [&](const char* key, const auto& records) {
    if (records.empty()) return true;
    ns::Error error;
    auto archive = ns::KeyedArchiver::archiveList(records, &error);
    if (!archive) {
      ns::log("VVLOG: the %@ records cannot be archived: %@", key, error.localizedDescription());
      return false;
    }
    // In the file, each archive is laid out straight into the file's bytes.
    body.set(key, laidOutInFile ? ns::Value(std::move(archive)) : ns::Value(archive->data()));
    return true;
  };
  if (!add("terminate", contents.terminates) || !add("event", contents.events) || !add("error", contents.errors) ||
      !add("ekv", contents.ekv))
    return std::nullopt;
  return body;
}

std::optional<ns::Data> VVStatInternal::encodeCacheFile(const CacheContents& contents) {
  auto body = encodeCacheBody(contents, true);
  if (!body) return std::nullopt;
  ns::Error error;
  ns::Dictionary file{{"body", std::move(*body)}};
  // The token names the journal whose records this file already holds, which keeps a recovery from
  // adding them a second time.
  if (!contents.journal.empty()) file.set("journal", contents.journal);
  auto data = ns::PropertyList::write(ns::Value(std::move(file)), ns::PropertyList::BinaryFormat_v1_0, 0, &error);
  if (!data) ns::log("VVLOG: the cache file cannot be encoded: %@", error.localizedDescription());
  return data;
}

bool VVStatInternal::archiveCacheToFile() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Records of the file that memory lacks would be lost by the replacement.
  if (!cacheMerged_) loadCache();
  return writeCacheFile();
}

// Replaces the cache file with what is in memory. The caller must have merged the file first or
// know that it holds nothing memory lacks. Without an argument the token of the current journal is
// stored.
bool VVStatInternal::writeCacheFile(const std::optional<std::string>& journal) {
  const std::string path = VVStatUtility::cacheFilePath();
  auto& files = ns::FileManager::defaultManager();
  if (!hasJob()) {
    // A cache file left behind would bring its records back at the next launch.
    ns::Error error;
    if (files.fileExistsAtPath(path) && !files.removeItemAtPath(path, &error)) {
      ns::log("VVLOG: the cache file cannot be removed: %@", error.localizedDescription());
      return false;
    }
    absorbedJournal_.clear();
    return true;
  }
  CacheContents written = contents();
  written.journal = journal ? *journal : VVStatJournal::shared().token();
  auto data = encodeCacheFile(written);
  if (!data) return false;
  ns::Error error;
  if (!files.createFileAtPath(path, *data, &error)) {
    ns::log("VVLOG: the cache file cannot be written: %@", error.localizedDescription());
    return false;
  }
  // Updated only after the write succeeded, so it keeps describing the file that is on disk.
  absorbedJournal_ = std::move(written.journal);
  return true;
}

void VVStatInternal::loadCacheFromTempContainer() {
  // These records were journaled when addEvent() put them in the container, so moving them does
  // not journal them again.
  for (auto& record : tmpContainer_) {
    if (auto event = std::dynamic_pointer_cast<VVANEvent>(record))
      events_.push_back(event);
    else if (auto ekv = std::dynamic_pointer_cast<VVANEkv>(record))
      ekv_.push_back(ekv);
    else if (auto error = std::dynamic_pointer_cast<VVANError>(record))
      errors_.push_back(error);
  }
  tmpContainer_.clear();
}

void VVStatInternal::loadCache() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Merging the same file twice would duplicate its records. saveAndCleanCache() and reset() clear
  // the flag when the file has to be read again.
  if (cacheMerged_) return;
  loadCacheFile();
  cacheMerged_ = true;
}

void VVStatInternal::setAside(const std::string& path, const std::string& reason) const {
  ns::log("VVLOG: the cache file is damaged (%@); kept as %@.damaged", reason, ns::path::lastPathComponent(path));
  auto& files = ns::FileManager::defaultManager();
  const std::string aside = path + ".damaged";
  // An older copy makes way for this one; whether it went shows in the copy below.
  (void)files.removeItemAtPath(aside);
  ns::Error error;
  // A copy, not a move: the original stays until the next write replaces it.
  if (!files.copyItemAtPath(path, aside, &error))
    ns::log("VVLOG: the damaged cache file cannot be kept: %@", error.localizedDescription());
}

// Appends the records of the file to the lists. Parts that decode are used even when others are
// damaged; in that case a copy of the whole file is set aside.
void VVStatInternal::loadCacheFile() {
  const std::string path = VVStatUtility::cacheFilePath();
  auto& files = ns::FileManager::defaultManager();
  if (!files.fileExistsAtPath(path)) return;
  ns::Error error;
  auto data = files.contentsAtPath(path, &error);
  if (!data) {
    ns::log("VVLOG: the cache file cannot be read: %@", error.localizedDescription());
    return;
  }
  CacheContents contents = decodeCacheFile(*data);
  absorbedJournal_ = contents.journal;
  merge(std::move(contents.terminates), terminates_);
  merge(std::move(contents.events), events_);
  merge(std::move(contents.ekv), ekv_);
  // Crash records belong to the version that crashed.
  const ns::Value crashedVersion = VVStatConfig::configureWithKey("VVAppVersion");
  if (crashedVersion.isNull()) {
    errors_.clear();
  } else if (ns::lowercaseString(crashedVersion.stringValue()) == ns::lowercaseString(VVANUtil::appVersionString()) &&
             !contents.errors.empty()) {
    contents.errors.front()->outputUMLog();
    merge(std::move(contents.errors), errors_);
  }
  if (!contents.damaged.empty()) setAside(path, ns::componentsJoinedByString(contents.damaged, "; "));
}

namespace {

// The records of one archived array, when they are all of class T.
template <class T>
void decodePart(const ns::Dictionary& body, const char* key, std::vector<std::shared_ptr<T>>& into,
                std::vector<std::string>& damaged) {
  const ns::Value* part = body.find(key);
  // A missing part is normal, because encodeCacheBody() leaves empty lists out.
  if (!part) return;
  const ns::Data* data = part->getData();
  if (!data || data->length() < kMinCachePart) {
    damaged.push_back(ns::format("%@: not an archive", key));
    return;
  }
  ns::Error error;
  auto root = ns::KeyedUnarchiver::unarchivedObject(*data, VVANBaseEvent::archivedClassNames(), &error);
  const ns::Array* records = root ? root->getArray() : nullptr;
  if (!records) {
    damaged.push_back(ns::format("%@: %@", key, root ? std::string("not an array") : error.localizedDescription()));
    return;
  }
  // Entries of the wrong class are skipped and counted, not fatal: with 3 foreign entries among
  // 10, the other 7 are kept and the part is still reported as damaged.
  std::size_t foreign = 0;
  for (const auto& item : *records) {
    if (auto record = item.getObject<T>())
      into.push_back(std::move(record));
    else
      ++foreign;
  }
  if (foreign)
    damaged.push_back(ns::format("%@: %lu entries of another kind", key, static_cast<unsigned long>(foreign)));
}

}  // namespace

VVStatInternal::CacheContents VVStatInternal::decodeCacheBody(const ns::Dictionary& body) {
  CacheContents contents;
  decodePart(body, "terminate", contents.terminates, contents.damaged);
  decodePart(body, "event", contents.events, contents.damaged);
  decodePart(body, "ekv", contents.ekv, contents.damaged);
  decodePart(body, "error", contents.errors, contents.damaged);
  return contents;
}

// Never fails outright: whatever cannot be read is described in damaged, and the records that
// could be read are returned beside it.
VVStatInternal::CacheContents VVStatInternal::decodeCacheFile(const ns::Data& bytes) {
  ns::Error error;
  auto plist = ns::PropertyList::read(bytes, ns::PropertyList::Immutable, nullptr, &error);
  CacheContents contents;
  if (!plist || !plist->isDictionary()) {
    contents.damaged.push_back(plist ? "not a dictionary" : error.localizedDescription());
    return contents;
  }
  const ns::Dictionary& file = *plist->getDictionary();
  std::string journal = file["journal"].isString() ? file["journal"].stringValue() : std::string();
  const ns::Value& body = file["body"];
  // A file without a body is not damaged; it has no records, but its journal token still counts.
  if (body.isNull()) {
    contents.journal = std::move(journal);
    return contents;
  }
  const ns::Dictionary* parts = body.getDictionary();
  if (!parts) {
    contents.damaged.push_back("its body is not a dictionary");
    return contents;
  }
  contents = decodeCacheBody(*parts);
  // Set after decoding, because the assignment above replaces the whole structure.
  contents.journal = std::move(journal);
  return contents;
}

// Unlike loadCacheFile(), this takes the errors whatever version crashed, and it ignores damaged
// parts.
void VVStatInternal::unarchiveObjects(const ns::Dictionary& body) {
  CacheContents contents = decodeCacheBody(body);
  merge(std::move(contents.terminates), terminates_);
  merge(std::move(contents.events), events_);
  merge(std::move(contents.ekv), ekv_);
  merge(std::move(contents.errors), errors_);
}

// ---- crash records

void VVStatInternal::saveCrashInfo(const ns::Notification& notification) {
  // Stored before the record is made, so that a later launch can tell whether the saved crash
  // belongs to its own version.
  VVStatConfig::setConfigure(ns::Value(VVANUtil::appVersionString()), "VVAppVersion");
  auto exception = notification.objectAs<ns::Exception>();
  std::string reason;
  ns::Value addresses;
  ns::Value symbols;
  if (exception) {
    reason = exception->reason();
    if (const ns::Dictionary* info = exception->userInfo().getDictionary()) {
      addresses = (*info)["UncaughtExceptionHandlerAddressesKey"];
      symbols = (*info)["UncaughtExceptionHandlerSymbolsKey"];
    }
  }
  // A notification without an exception still gives a record, with an empty reason and no frames.
  error(crashText(reason, addresses, symbols));
}

std::string VVStatInternal::crashText(const std::string& reason, const ns::Value& addresses, const ns::Value& frames) {
  std::string stack = "(";
  // Each frame goes on its own line, indented by a tab. If the value is not an array, the loop is
  // skipped and only the parentheses remain.
  if (const ns::Array* list = frames.getArray())
    for (const auto& frame : *list) stack += ns::format("\n\t%@", frame);
  stack += "\n)";
  return ns::format("%@\n%@\n(%@", reason, addresses, stack);
}

// The keys are the ones VVStatCrash::mainImageInfo() gives, so a key renamed there must be renamed
// here too.
std::string VVStatInternal::crashContext(const std::string& text, const ns::Dictionary& info) {
  return ns::format("%@\n\ndSYM UUID: %@\nCPU Type: %@\nSlide Address: %@\nBinary Image: %@\nBase Address: %@\n", text,
                    info["binary_uuid"], info["cpu_arch"], info["slide_address"], info["image_name"],
                    info["image_base_address"]);
}

// Returns false, with no record made, when crash reporting is off or the image information is
// missing.
bool VVStatInternal::appendCrashRecord(const std::string& text) {
  if (!VVStatApp::sharedInstance().crashReportEnabled()) return false;
  const ns::Dictionary info = errorSupportInfo();
  if (info.empty()) {
    VVStatLog("Read binary image info failed!");
    return false;
  }
  auto record = std::make_shared<VVANError>();
  setEventSessionID(*record);
  record->context = crashContext(text, info);
  // Goes straight into errors_ whatever the session state, so a crash in the background is part of
  // the next cache write instead of waiting in the temporary container.
  errors_.push_back(record);
  journalAccepted(record);
  record->outputUMLog();
  return true;
}

std::string VVStatInternal::absorbedJournal() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // The token is known only once the file has been read, so the merge comes first.
  loadCache();
  return absorbedJournal_;
}

// Adds the records recovered from a journal and writes them to the cache file at once. True means
// that write succeeded; on failure memory and the stored version return to what they were, so the
// same journal can be tried again without duplicates.
bool VVStatInternal::absorbRecovered(CacheContents records, const std::optional<std::string>& version,
                                     const std::string& token) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  loadCache();
  // Taken after loadCache() and before the merges. New records are appended, so cutting a list
  // back removes exactly those: 3 events plus 2 recovered make 5, and a failed write returns it to
  // 3.
  const std::size_t sizes[] = {terminates_.size(), events_.size(), ekv_.size(), errors_.size()};
  const ns::Value storedVersion = VVStatConfig::configureWithKey("VVAppVersion");
  merge(std::move(records.terminates), terminates_);
  merge(std::move(records.events), events_);
  merge(std::move(records.ekv), ekv_);
  // Crash records belong to the version that crashed, as when they are loaded from the file.
  if (!records.errors.empty() && version) {
    VVStatConfig::setConfigure(ns::Value(*version), "VVAppVersion");
    // A crash of another version is dropped, while the other records of its journal are kept.
    if (ns::lowercaseString(*version) == ns::lowercaseString(VVANUtil::appVersionString())) {
      records.errors.front()->outputUMLog();
      merge(std::move(records.errors), errors_);
    }
  }
  if (writeCacheFile(absorbedAllToken(token))) return true;
  terminates_.resize(sizes[0]);
  events_.resize(sizes[1]);
  ekv_.resize(sizes[2]);
  errors_.resize(sizes[3]);
  if (storedVersion.isNull())
    VVStatConfig::removeConfigureWithKey("VVAppVersion");
  else
    VVStatConfig::setConfigure(storedVersion, "VVAppVersion");
  return false;
}

// With crash reporting off no record is made, but the session is still marked as crashed and
// ended. With reporting on and no image information, the call stops before either happens.
void VVStatInternal::error(const std::optional<std::string>& text) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!text) return;
  if (VVStatApp::sharedInstance().crashReportEnabled() && errorSupportInfo().empty()) {
    VVStatLog("Read binary image info failed!");
    return;
  }
  appendCrashRecord(*text);
  VVStatSession& session = VVStatSession::sharedInstance();
  session.setAppCrashed(true);
  session.appInactivate(nullptr);
}

// ---- envelopes

void VVStatInternal::generateEnvelopeFile() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto make = services().makeEnvelopeData;
  if (!make) return;
  // Without a result the records stay in the lists, the journal and the cache file, and a later
  // call tries again.
  if (!make()) return;
  // Counted after the build: the events a back-off level dropped from the entry were not sent.
  VVStatConfig::accumulateCount(static_cast<std::int32_t>(events_.size() + ekv_.size()), "vvPeriodEvtCount");
  removeCacheData();
  // The records now live in the envelope file; the cache file must not bring them back. A
  // rewrite that fails is logged, and the next save rewrites the file from memory again.
  if (cacheMerged_) (void)writeCacheFile();
}

// Reduces the list to files fit to send, in creation order. Files of a wrong size or too old are
// deleted; those without readable attributes or creation date are left out but stay on disk.
void VVStatInternal::validateEnvelopeFiles(std::vector<std::string>& paths) {
  auto& files = ns::FileManager::defaultManager();
  const double current = now();
  std::vector<std::string> kept;
  for (auto& path : paths) {
    auto attributes = files.attributesOfItemAtPath(path);
    auto created = VVStatUtility::envelopeCreationDate(path);
    if (!attributes || !created) continue;
    const double age = std::trunc(current - created->timeIntervalSince1970());
    if (attributes->size > kMinEnvelopeSize && attributes->size < kMaxEnvelopeSize && age < kMaxEnvelopeAge) {
      kept.push_back(std::move(path));
    } else {
      // Left out of this batch either way; one that cannot be removed is met again next time.
      (void)files.removeItemAtPath(path);
    }
  }
  // beginPerformJob() drops surplus files from the front, so this order decides which ones go.
  VVStatUtility::sortFileWithCreatedTime(kept);
  paths = std::move(kept);
}

// Envelopes already on disk go first, and a new one is built only when there are none. Even
// without records one is built as long as vvActivateMsg is not stored.
void VVStatInternal::beginPerformJob() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  std::vector<std::string> paths = VVStatUtility::envelopeFiles();
  validateEnvelopeFiles(paths);
  if (paths.empty()) {
    if (hasJob() || VVStatConfig::configureWithKey("vvActivateMsg").isNull()) generateEnvelopeFile();
    // Listed again to pick up the file just written, which passes the same checks as older ones.
    paths = VVStatUtility::envelopeFiles();
    validateEnvelopeFiles(paths);
  }
  if (paths.empty()) return;
  auto& files = ns::FileManager::defaultManager();
  // With 13 files the first 3 are deleted and the last 10 are sent.
  while (paths.size() > kMaxEnvelopeFiles) {
    // Left out of this batch either way; one that cannot be removed is met again next time.
    (void)files.removeItemAtPath(paths.front());
    paths.erase(paths.begin());
  }
  VVStatLog("prepare to post log data");
  auto makeWorker = services().makeWorker;
  // Without a worker the remaining files stay on disk for a later call.
  if (!makeWorker) return;
  auto worker = makeWorker(std::move(paths));
  if (!worker) return;
  // Set before the worker is queued, because it may start on another thread at once.
  VVStatJob::sharedInstance().setJobRunning(true);
  sendLogQueue_->addOperation(worker);
}

// ---- fields

std::string VVStatInternal::sessionID() const {
  // The copy is made under the lock, so a setSessionID() on another thread cannot change the
  // string while it is read.
  dispatch::MutexLock lock(mutex_);
  return sessionID_;
}

void VVStatInternal::setSessionID(std::string sessionID) {
  dispatch::MutexLock lock(mutex_);
  sessionID_ = std::move(sessionID);
}

// Gives nullopt until setWrapperType() has been called.
std::optional<std::string> VVStatInternal::wrapperType() const {
  dispatch::MutexLock lock(mutex_);
  return wrapperType_;
}

void VVStatInternal::setWrapperType(std::string type) {
  dispatch::MutexLock lock(mutex_);
  wrapperType_ = std::move(type);
}

std::optional<std::string> VVStatInternal::wrapperVersion() const {
  dispatch::MutexLock lock(mutex_);
  return wrapperVersion_;
}

void VVStatInternal::setWrapperVersion(std::string version) {
  dispatch::MutexLock lock(mutex_);
  wrapperVersion_ = std::move(version);
}

ns::Dictionary VVStatInternal::errorSupportInfo() const {
  // mutex_ is held only for the copy; setCrashObserverRegistered() and setErrorSupportInfo() take
  // the same lock, so this must not be called while holding it.
  dispatch::MutexLock lock(mutex_);
  return errorSupportInfo_;
}
