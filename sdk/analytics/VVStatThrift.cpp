/*
 * Builds the log entry that is uploaded and applies what the server answers. The constructor fills
 * the parts that hold for the whole process (device, application, identity), and toData rebuilds
 * the rest from the record store and settings at each call, so a part that no longer applies must
 * be unset on the reused entry. entityData compresses the result. In the other direction,
 * verifyResponseData passes an imprint with a matching checksum to updateImprint, which merges it
 * into the stored one and sets the defcon level, the experiment group and the send interval. The
 * entry is built on the main thread only.
 */
#include "analytics/VVStatThrift.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "analytics/VVANDeflated.h"
#include "analytics/VVANUtil.h"
#include "analytics/VVStatApp.h"
#include "analytics/VVStatConfig.h"
#include "analytics/VVStatInternal.h"
#include "analytics/VVStatJob.h"
#include "analytics/VVStatLog.h"
#include "analytics/thrift/VVTArena.h"
#include "analytics/thrift/VVTMemoryBuffer.h"
#include "dispatch/MainThreadChecker.h"
#include "dispatch/Queue.h"
#include "ns/ConsoleLog.h"
#include "ns/Date.h"
#include "ns/Exception.h"
#include "ns/RunLoop.h"
#include "ns/StringUtils.h"
#include "sec/Digest.h"

namespace {

std::int64_t nowMs() { return static_cast<std::int64_t>(ns::Date::now().timeIntervalSince1970() * 1000); }

// The slot itself is never freed, so no destructor runs at process exit. Holding a unique_ptr lets
// resetSharedInstance drop the instance; the next use then builds a new one from the settings of
// that moment.
std::unique_ptr<VVStatThrift>& sharedSlot() {
  static auto* slot = new std::unique_ptr<VVStatThrift>;
  return *slot;
}

void logException(const std::exception& e) {
  const auto* exception = dynamic_cast<const ns::Exception*>(&e);
  ns::log("Exception occurred: %@, %@", std::string(exception ? exception->reason() : e.what()),
          exception ? exception->userInfo() : ns::Value());
}

std::optional<std::string> unlessBlank(const std::optional<std::string>& text) {
  if (!text || VVANUtil::isEmptyString(*text)) return std::nullopt;
  return text;
}

// An empty answer means the device has no such identity, and buildIdTracking then passes over the
// domain. A domain that is neither of the two named here gets the UDID.
std::string identityValue(const std::string& domain) {
  if (domain == "mc") return VVANUtil::deviceMacAddressString();
  if (domain == "idfv") {
    std::string idfv = VVANUtil::idfv();
    return idfv == "00000000-0000-0000-0000-000000000000" ? std::string() : idfv;
  }
  return VVANUtil::sharedUDIDString();
}

constexpr const char* kDomains[] = {"mc", "idfv", "oid"};

// For example, "mc" gives "vvmcVersionNum".
std::string counterKey(const std::string& domain) { return "vv" + domain + "VersionNum"; }

// Folds A to Z only and leaves other bytes alone, so the device's locale cannot change the order
// the checksum depends on.
std::string asciiFold(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string hex(const std::uint8_t* bytes, std::size_t length) {
  return VVANUtil::bytesToHexString(bytes, static_cast<std::int64_t>(length));
}

}  // namespace

VVStatThrift& VVStatThrift::sharedInstance() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto& slot = sharedSlot();
  if (!slot) slot = std::make_unique<VVStatThrift>();
  return *slot;
}

void VVStatThrift::resetSharedInstance() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  sharedSlot().reset();
}

// Sessions and messages start as empty lists and are replaced by toData; the parts built here are
// not refreshed there.
VVStatThrift::VVStatThrift() : entry_(std::make_shared<VVTUALogEntry>()) {
  buildDeviceInfo();
  buildAppInfo();
  buildMiscInfo();
  buildActivateMsg();
  buildIdTracking();
  entry_->setSessions(std::make_shared<VVTList<VVTSession>>());
  entry_->setInstant_msgs(std::make_shared<VVTList<VVTInstantMsg>>());
}

std::optional<ns::Data> VVStatThrift::serialize(const VVTBase& record) {
  try {
    return VVTSerialize(record);
  } catch (const std::exception& e) {
    logException(e);
    return std::nullopt;
  }
}

// True only when the record was read and no byte is left over. After a failure the record may be
// partly filled, so callers that ignore the answer work with whatever fields were read.
bool VVStatThrift::deserialize(const ns::Data& bytes, VVTBase& record) {
  try {
    VVTMemoryBuffer buffer(bytes);
    VVTBinaryProtocol protocol(buffer);
    record.read(protocol);
    return buffer.available() == 0;
  } catch (const std::exception& e) {
    logException(e);
    return false;
  }
}

// ---- creation

void VVStatThrift::buildDeviceInfo() {
  auto device = std::make_shared<VVTDeviceInfo>();
  device->setDevice_id(VVANUtil::sharedUDIDString());
  device->setMac_address(VVANUtil::deviceMacAddressString());
  device->setModel(VVANUtil::deviceModelString());
  device->setOs(VVANUtil::osString());
  device->setOs_version(VVANUtil::osVersionString());
  device->setIs_jailbroken(VVANUtil::isDeviceJailBreak());
  device->setIs_pirated(false);
  device->setResolution(std::make_shared<VVTResolution>(VVANUtil::resolutionHeight(), VVANUtil::resolutionWidth()));
  entry_->setDevice_info(device);
}

void VVStatThrift::buildAppInfo() {
  VVStatApp& app = VVStatApp::sharedInstance();
  VVStatInternal& store = VVStatInternal::sharedInstance();
  auto info = std::make_shared<VVTAppInfo>();
  info->setKey(app.appid());
  info->setVersion(VVANUtil::appVersionString());
  info->setPackage_name(VVANUtil::appPackageNameString());
  info->setSdk_type(1);
  info->setSdk_version(VVANUtil::sdkVersionString());
  info->setChannel(app.channel());
  // Set only when not blank, so that the field is absent from the entry rather than present and
  // empty.
  if (auto type = unlessBlank(store.wrapperType())) info->setWrapper_type(type);
  if (auto version = unlessBlank(store.wrapperVersion())) info->setWrapper_version(version);
  entry_->setApp_info(info);
}

void VVStatThrift::buildMiscInfo() {
  auto misc = std::make_shared<VVTMiscInfo>();
  misc->setTime_zone(VVANUtil::timezone());
  misc->setLanguage(VVANUtil::languageString());
  misc->setCountry(VVANUtil::countryString());
  misc->setCarrier(VVANUtil::carrierString());
  misc->setDisplay_name(VVANUtil::appDisplayNameString());
  const std::string access = VVANUtil::accessString();
  misc->setAccess_type(access == "WiFi" ? 2 : access == "CellNetwork" ? 1 : 0);
  entry_->setMisc_info(misc);
}

// The message goes into entries until setActivateMsgFlag stores its time; from then on the setting
// keeps every later launch from making it again.
void VVStatThrift::buildActivateMsg() {
  if (!VVStatConfig::configureWithKey("vvActivateMsg").isNull()) return;
  entry_->setActivate_msg(std::make_shared<VVTActivateMsg>(nowMs()));
}

// Compares today's identities with the stored snapshots. A snapshot is the current value of a
// domain, a journal is one change with its old and new value. With nothing stored, each domain
// that has an identity gets a snapshot of version 1 and a journal without an old id.
void VVStatThrift::buildIdTracking() {
  const ns::Value stored = VVStatConfig::configureWithKey("vvIDTracking");
  auto tracking = std::make_shared<VVTIdTracking>();
  const std::int64_t ts = nowMs();
  if (const ns::Data* bytes = stored.getData()) {
    (void)deserialize(*bytes, *tracking);  // a damaged record keeps what was read (logged there)
    // Journals read from the stored record are dropped: the list holds only the changes found by
    // this launch.
    tracking->setJournals(std::make_shared<VVTList<VVTIdJournal>>());
    if (!tracking->snapshots()) tracking->setSnapshots(std::make_shared<VVTMap<VVTIdSnapshot>>());
    for (const char* domain : kDomains) {
      const ns::Value counter = VVStatConfig::configureWithKey(counterKey(domain));
      // The counter limits how often a domain may change. Missing or 0 counts as 1 and each change
      // stores n + 1, so the change made at 19 stores 20, and from then on the domain is passed
      // over and its snapshot stays as it is.
      std::int32_t n = counter.isNull() ? 1 : counter.intValue();
      if (n == 0) n = 1;
      if (n > 19) continue;
      const std::string value = identityValue(domain);
      auto& snapshots = *tracking->snapshots();
      auto found = snapshots.find(domain);
      if (found != snapshots.end() && found->second) {
        auto& snapshot = *found->second;
        // An identity that cannot be read now is no change; the last known value stays.
        if (value.empty() || snapshot.identity() == value) continue;
        // The journal takes the old identity from the snapshot, so it must be made before
        // setIdentity replaces it.
        tracking->journals()->push_back(std::make_shared<VVTIdJournal>(domain, snapshot.identity(), value, ts));
        snapshot.setIdentity(value);
        snapshot.setVersion(snapshot.version() + 1);
        snapshot.setTs(ts);
        VVStatConfig::setConfigure(ns::Value(n + 1), counterKey(domain));
      } else {
        if (value.empty()) continue;
        // A domain seen for the first time takes the counter as its version and does not advance
        // it; only a changed identity does.
        snapshots[domain] = std::make_shared<VVTIdSnapshot>(value, ts, n);
        auto journal = std::make_shared<VVTIdJournal>();
        journal->setDomain(domain);
        journal->setNew_id(value);
        journal->setTs(ts);
        tracking->journals()->push_back(journal);
      }
    }
    tracking->setChecksum("checksum");
  } else {
    tracking->setSnapshots(std::make_shared<VVTMap<VVTIdSnapshot>>());
    tracking->setJournals(std::make_shared<VVTList<VVTIdJournal>>());
    for (const char* domain : kDomains) {
      const std::string value = identityValue(domain);
      if (value.empty()) continue;
      (*tracking->snapshots())[domain] = std::make_shared<VVTIdSnapshot>(value, ts, 1);
      auto journal = std::make_shared<VVTIdJournal>();
      journal->setDomain(domain);
      journal->setNew_id(value);
      journal->setTs(ts);
      tracking->journals()->push_back(journal);
    }
    tracking->setChecksum("checksum");
    // Only a first record is written at once. Changes to an existing one reach the settings
    // through saveIdTracking.
    if (auto bytes = serialize(*tracking)) VVStatConfig::setConfigure(ns::Value(std::move(*bytes)), "vvIDTracking");
  }
  // The entry and idTracking_ share one record, so when saveIdTracking empties the journals, the
  // next entry goes out without them too.
  idTracking_ = tracking;
  entry_->setId_tracking(tracking);
}

void VVStatThrift::saveIdTrackingOnMain() {
  ns::RunLoop::main().perform([] { sharedInstance().saveIdTracking(); });
}

void VVStatThrift::saveIdTracking() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!idTracking_ || !idTracking_->snapshots() || idTracking_->snapshots()->empty()) return;
  // Snapshots must last, to be compared at the next launch, while journals are emptied so the same
  // change is not reported again.
  idTracking_->setJournals(std::make_shared<VVTList<VVTIdJournal>>());
  if (auto bytes = serialize(*idTracking_)) VVStatConfig::setConfigure(ns::Value(std::move(*bytes)), "vvIDTracking");
}

// Ends the activation report: the message's time is stored unless one is there already, and the
// message leaves the entry. The time has to be read before the unset drops the message.
void VVStatThrift::setActivateMsgFlag() {
  const auto& message = entry_->activate_msg();
  if (!message) return;
  if (VVStatConfig::configureWithKey("vvActivateMsg").isNull())
    VVStatConfig::setConfigure(ns::Value(message->ts()), "vvActivateMsg");
  entry_->unsetActivate_msg();
}

// ---- every entry

void VVStatThrift::buildClientStats() {
  auto stats = std::make_shared<VVTClientStats>();
  const ns::Value successes = VVStatConfig::configureWithKey("vvSuccessfulRequests");
  const ns::Value failures = VVStatConfig::configureWithKey("vvFailedRequests");
  const ns::Value spent = VVStatConfig::configureWithKey("vvLastRequestSpentMS");
  // A counter that was never stored stays unset, which differs from a reported 0.
  if (!successes.isNull()) stats->setSuccessful_requests(successes.intValue());
  if (!failures.isNull()) stats->setFailed_requests(failures.intValue());
  if (!spent.isNull()) stats->setLast_request_spent_ms(spent.intValue());
  entry_->setClient_stats(stats);
}

void VVStatThrift::buildSessions(VVTArena& arena) {
  auto sessions = arena.make<VVTList<VVTSession>>();
  for (const auto& record : VVStatInternal::sharedInstance().terminates()) {
    auto session = arena.make<VVTSession>();
    // The record's ts is the end of the session, so the start is worked out backwards. With ts
    // 1000.5 and duration 2.25, the end is 1000500 ms, the start 998250 and the duration 2250.
    const auto endMs = static_cast<std::int64_t>(record->ts * 1000);
    session->setId(record->session_id);
    session->setEnd_time(endMs);
    session->setStart_time(static_cast<std::int64_t>((record->ts - record->duration) * 1000));
    session->setDuration(static_cast<std::int64_t>(record->duration * 1000));
    if (!record->pageViews.empty()) {
      auto pages = arena.make<VVTList<VVTPage>>();
      for (const auto& item : record->pageViews) {
        const ns::Array* pair = item.getArray();
        // A damaged item is skipped.
        if (!pair || pair->size() < 2 || !(*pair)[0].isString()) continue;
        // Seconds become milliseconds: the pair ["Home", 3] gives a page of 3000.
        pages->push_back(arena.make<VVTPage>((*pair)[0].stringValue(), (*pair)[1].integerValue() * 1000));
      }
      session->setPages(pages);
    }
    // A coordinate of 0 means no fix, the same rule by which VVStatLocation refuses one, so the
    // session then carries no location.
    if (record->latitude != 0 && record->longitude != 0) {
      auto locations = arena.make<VVTList<VVTLocation>>();
      locations->push_back(arena.make<VVTLocation>(record->latitude, record->longitude, record->gps_time));
      session->setLocations(locations);
    }
    sessions->push_back(session);
  }
  entry_->setSessions(sessions);
}

// Groups the records into messages by session id, in the order events, errors, ekv. Each error
// opens a message of its own and becomes the last match for its id. So for session A with one
// event, one error and one ekv record, the event sits in the first message, and the error and the
// ekv event share the second.
void VVStatThrift::buildInstantMessages(VVTArena& arena) {
  auto messages = arena.make<VVTList<VVTInstantMsg>>();
  // The last message of each session id: a lookup keeps the "last match" rule linear.
  std::unordered_map<std::string, std::size_t> lastById;
  // SIZE_MAX stands for "no message without an id yet"; such records cannot be looked up in the
  // map and need this index of their own.
  std::size_t lastOfNil = SIZE_MAX;
  // The size before push_back is the index the new message will get. Overwriting the earlier index
  // is what makes the last message win.
  auto append = [&](std::shared_ptr<VVTInstantMsg> message) {
    if (message->id())
      lastById[*message->id()] = messages->size();
    else
      lastOfNil = messages->size();
    messages->push_back(std::move(message));
  };
  auto findOrMake = [&](const std::optional<std::string>& id) -> VVTInstantMsg* {
    if (id) {
      auto found = lastById.find(*id);
      if (found != lastById.end()) return (*messages)[found->second].get();
    } else if (lastOfNil != SIZE_MAX) {
      return (*messages)[lastOfNil].get();
    }
    auto message = arena.make<VVTInstantMsg>();
    message->setId(id);
    message->setEvents(arena.make<VVTList<VVTEvent>>());
    VVTInstantMsg* raw = message.get();
    append(std::move(message));
    return raw;
  };
  auto addEvent = [&arena](VVTInstantMsg& message, std::shared_ptr<VVTEvent> event) {
    // Messages opened by an error have no event list until the first ekv event joins them.
    if (!message.events()) message.setEvents(arena.make<VVTList<VVTEvent>>());
    message.events()->push_back(std::move(event));
  };
  VVStatInternal& store = VVStatInternal::sharedInstance();
  // Events of one id and label carry equal properties: one map serves them all (the entry
  // only reads it).
  std::map<std::pair<std::string_view, std::string_view>, std::shared_ptr<VVTMap<VVTPropertyValue>>> shared;
  for (const auto& record : store.events()) {
    auto* message = findOrMake(record->session_id);
    auto event = arena.make<VVTEvent>();
    event->setName(record->event_id);
    const std::string_view label = record->label ? std::string_view(*record->label) : std::string_view();
    // The key views the record's own strings, so the records must stay alive while the loop looks
    // keys up. The pointer is null the first time a pair is met and is filled just below. A
    // missing label and an empty one make the same key.
    auto& properties = shared[{record->event_id, label}];
    if (!properties) {
      properties = arena.make<VVTMap<VVTPropertyValue>>();
      auto value = arena.make<VVTPropertyValue>();
      value->setString_value(std::string(label));
      (*properties)[record->event_id] = value;
    }
    event->setProperties(properties);
    event->setDuration(record->du);
    event->setAcc(static_cast<std::int32_t>(record->acc));
    event->setTs(static_cast<std::int64_t>(record->ts * 1000));
    addEvent(*message, event);
  }
  for (const auto& record : store.errors()) {
    auto message = arena.make<VVTInstantMsg>();
    message->setId(record->session_id);
    auto errors = arena.make<VVTList<VVTError>>();
    auto error = arena.make<VVTError>();
    error->setTs(static_cast<std::int64_t>(record->ts * 1000));
    error->setContext(record->context);
    errors->push_back(error);
    message->setErrors(errors);
    append(message);
  }
  for (const auto& record : store.ekv()) {
    auto* message = findOrMake(record->session_id);
    auto event = arena.make<VVTEvent>();
    event->setName(record->id);
    auto properties = arena.make<VVTMap<VVTPropertyValue>>();
    for (const auto& [key, value] : record->values) {
      auto property = arena.make<VVTPropertyValue>();
      // A value that is neither text nor number still puts its key in the map, with no value set.
      if (value.isString())
        property->setString_value(value.stringValue());
      else if (value.isNumber())
        property->setLong_value(value.integerValue());
      (*properties)[key] = property;
    }
    event->setProperties(properties);
    event->setDuration(record->du);
    event->setTs(static_cast<std::int64_t>(record->ts * 1000));
    if (record->type == "ekv") addEvent(*message, event);
  }
  entry_->setInstant_msgs(messages);
}

// A stored imprint whose checksum does not match is left out, and so is one from an earlier entry.
void VVStatThrift::buildImprint() {
  auto imprint = storedImprint();
  if (imprint && validateImprintChecksum(imprint))
    entry_->setImprint(imprint);
  else
    entry_->unsetImprint();
}

void VVStatThrift::buildControlPolicy() {
  VVStatJob& job = VVStatJob::sharedInstance();
  // The policy is sent only at defcon 0, and then only if the latency is disguised or at least 1.
  // At defcon 2, or with a plain latency of 0, the field is unset.
  if (job.defcon() != 0 || (!job.bDisguisedLatency() && job.latency() < 1)) {
    entry_->unsetControl_policy();
    return;
  }
  const double elapsed = VVStatJob::elapsedTimeFromPost();
  // Seconds to milliseconds, so 1.5 gives 1500; an elapsed time of 0 or less is sent as 0.
  auto latent = std::make_shared<VVTLatent>(job.latency(), elapsed > 0 ? static_cast<std::int64_t>(elapsed * 1000) : 0);
  auto policy = std::make_shared<VVTControlPolicy>();
  policy->setLatent(latent);
  entry_->setControl_policy(policy);
}

void VVStatThrift::buildGroupInfo() {
  const ns::Value stored = VVStatConfig::configureWithKey("vvExperimentGroupInfo");
  const ns::Dictionary* groups = stored.getDictionary();
  if (!groups || groups->empty() || VVStatApp::isIntegratedTestModel()) {
    entry_->unsetGroup_info();
    return;
  }
  auto info = std::make_shared<VVTI32Map>();
  for (const auto& [key, value] : *groups) (*info)[key] = value.integerValue();
  entry_->setGroup_info(info);
}

void VVStatThrift::buildActiveUser() {
  const ns::Value puid = VVStatConfig::configureWithKey("VVProfilePUID");
  // Without a signed-in user the field must be cleared, since the entry is reused and would
  // otherwise keep naming the previous one.
  if (!puid.isString()) {
    entry_->unsetActive_user();
    return;
  }
  auto user = std::make_shared<VVTActiveUser>();
  user->setPuid(puid.stringValue());
  const ns::Value provider = VVStatConfig::configureWithKey("VVProfileProvider");
  user->setProvider(provider.isString() ? std::optional<std::string>(provider.stringValue()) : std::nullopt);
  entry_->setActive_user(user);
}

// Gives the uncompressed entry, or nothing when writing fails or the entry is too long. At a
// defcon other than 0 it also removes records from the store, so calling it is not a plain read.
std::optional<ns::Data> VVStatThrift::toData() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  VVStatInternal& store = VVStatInternal::sharedInstance();
  buildClientStats();
  const std::int32_t defcon = VVStatJob::sharedInstance().defcon();
  // The entry's sessions and messages lie together, so that writing it walks memory in
  // order rather than wherever the store's records left holes.
  const auto arena = VVTArena::create();
  // What is sent shrinks with the level: 0 sends everything, 1 drops the messages and keeps the
  // sessions, 2 puts a dummy session in place of the real ones, and 3 sends neither messages nor
  // sessions.
  if (defcon == 0) {
    buildInstantMessages(*arena);
  } else {
    store.removeInstanceMsgs();
    entry_->setInstant_msgs(std::make_shared<VVTList<VVTInstantMsg>>());
    if (defcon == 3) store.removeSessions();
    if (defcon == 2) {
      store.removeSessions();
      store.buildDummySession();
    }
  }
  // Reads the store's ended sessions, so it must come after the removals and the dummy session
  // above.
  buildSessions(*arena);
  buildImprint();
  buildControlPolicy();
  buildGroupInfo();
  buildActiveUser();
  // A failed write sends nothing and keeps the records.
  auto bytes = serialize(*entry_);
  if (!bytes) return std::nullopt;
  // An entry of exactly kMaxEntryLength is already too long. Its records are removed as well, or
  // the next call would build the same oversized entry again.
  if (bytes->length() >= kMaxEntryLength) {
    VVStatLog("log entry of %lu bytes dropped", static_cast<unsigned long>(bytes->length()));
    store.removeCacheData();
    return std::nullopt;
  }
  length_ = static_cast<std::int32_t>(bytes->length());
  return bytes;
}

std::optional<ns::Data> VVStatThrift::entityData() {
  auto raw = toData();
  if (!raw) return std::nullopt;
  auto compressed = VVANDeflated::deflatedData(*raw);
  // A failed compression keeps the records for another try; only the length limit below discards
  // them.
  if (!compressed) return std::nullopt;
  if (compressed->length() >= kMaxEntityLength) {
    VVStatLog("compressed log entry of %lu bytes dropped", static_cast<unsigned long>(compressed->length()));
    VVStatInternal::sharedInstance().removeCacheData();
    return std::nullopt;
  }
  return compressed;
}

std::shared_ptr<VVTUALogEntry> VVStatThrift::fromData(const ns::Data& bytes) {
  auto entry = std::make_shared<VVTUALogEntry>();
  (void)deserialize(bytes, *entry);  // logged there; what was read is the answer
  return entry;
}

// ---- imprint and experiments

std::shared_ptr<VVTImprint> VVStatThrift::storedImprint() {
  const ns::Value stored = VVStatConfig::configureWithKey("vvImprint");
  const ns::Data* bytes = stored.getData();
  // Null means that no imprint is stored, as opposed to a damaged one, which comes back partly
  // filled.
  if (!bytes) return nullptr;
  auto imprint = std::make_shared<VVTImprint>();
  // A damaged imprint keeps what was read (logged there); its checksum tells it apart where
  // that matters.
  (void)deserialize(*bytes, *imprint);
  return imprint;
}

// Reads the settings anew at each call, so an updated imprint counts at once. A missing key and a
// property without a value both give a null value.
ns::Value VVStatThrift::imprintPropertyValueWithKey(const std::string& key) {
  auto imprint = storedImprint();
  if (!imprint || !imprint->property()) return ns::Value();
  auto found = imprint->property()->find(key);
  if (found == imprint->property()->end() || !found->second || !found->second->value()) return ns::Value();
  return ns::Value(*found->second->value());
}

// MD5, in hex, of each property's key, value, ts and guid, followed by the version. With "A" (no
// value, ts 7, guid "h"), "b" (value "1", ts 5, guid "g") and version 3, the text is "A7hb15g3".
// Any change in order or format makes every stored and received checksum fail.
std::string VVStatThrift::generateImprintChecksum(const VVTImprint& imprint) {
  std::vector<std::pair<std::string, std::shared_ptr<VVTImprintValue>>> entries;
  if (imprint.property())
    for (const auto& [key, value] : *imprint.property()) entries.emplace_back(key, value);
  // A fixed order, the same on every device: ASCII letters folded, ties by the bytes.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const std::string fa = asciiFold(a.first), fb = asciiFold(b.first);
    return fa != fb ? fa < fb : a.first < b.first;
  });
  std::string text;
  for (const auto& [key, value] : entries) {
    if (!value) continue;
    if (value->value())
      text += ns::format("%@%@%lld%@", key, *value->value(), static_cast<long long>(value->ts()), value->guid());
    else
      text += ns::format("%@%lld%@", key, static_cast<long long>(value->ts()), value->guid());
  }
  text += std::to_string(imprint.version());
  const auto digest = sec::md5(text);
  return hex(digest.data(), digest.size());
}

bool VVStatThrift::validateImprintChecksum(const std::shared_ptr<VVTImprint>& imprint) {
  return imprint && imprint->property() && imprint->checksum() &&
         *imprint->checksum() == generateImprintChecksum(*imprint);
}

// True means that the server accepted the entry: the body was read to its end and the code is 1.
// An imprint with a wrong checksum is ignored without changing that answer.
bool VVStatThrift::verifyResponseData(const ns::Data& body) {
  VVTResponse response;
  if (!deserialize(body, response) || !response.resp_codeIsSet()) return false;
  if (response.resp_code() != 1) return false;
  if (response.imprint() && validateImprintChecksum(response.imprint())) updateImprint(*response.imprint());
  return true;
}

// Merges what was received into the stored imprint: properties that are not mentioned keep their
// old value.
void VVStatThrift::updateImprint(const VVTImprint& received) {
  auto stored = storedImprint();
  if (!stored) stored = std::make_shared<VVTImprint>();
  if (!stored->property()) stored->setProperty(std::make_shared<VVTMap<VVTImprintValue>>());
  // Stands in for a missing property map, so the lookups below need no null test; it is static
  // because the reference must outlive the statement.
  static const VVTMap<VVTImprintValue> kEmpty;
  const auto& properties = received.property() ? *received.property() : kEmpty;
  auto named = [&](const char* key) { return properties.find(key) != properties.end(); };
  if (auto found = properties.find("defcon"); found != properties.end() && found->second) {
    // A value of "2" is stored and becomes the level; "7" is out of range, so "0" is stored and
    // the level is 0; a property without a value removes the setting, and the level is 0 again.
    std::int32_t level = 0;
    if (found->second->value()) {
      const std::int32_t v = ns::intValue(*found->second->value());
      if (v >= 0 && v <= 3) {
        level = v;
        VVStatConfig::setConfigure(ns::Value(*found->second->value()), "vvDefcon");
      } else {
        VVStatConfig::setConfigure(ns::Value("0"), "vvDefcon");
      }
    } else {
      VVStatConfig::removeConfigureWithKey("vvDefcon");
    }
    VVStatJob::sharedInstance().setDefcon(level);
  }
  for (const auto& [key, value] : properties) {
    if (!value) continue;
    // A property that arrives without a value is an order to delete that key.
    if (value->value())
      (*stored->property())[key] = value;
    else
      stored->property()->erase(key);
  }
  stored->setVersion(received.version());
  // The received checksum covers only the received properties. The merged map needs its own, or
  // buildImprint would refuse the stored imprint.
  stored->setChecksum(generateImprintChecksum(*stored));
  if (auto bytes = serialize(*stored)) VVStatConfig::setConfigure(ns::Value(std::move(*bytes)), "vvImprint");
  // In integrated test mode the experiment settings stay untouched, and of the three interval keys
  // below only report_interval has an effect.
  const bool integrated = VVStatApp::isIntegratedTestModel();
  if (!integrated) {
    if (auto found = properties.find("client_test"); found != properties.end() && found->second) {
      if (found->second->value()) {
        configureExperimentWithString(*found->second->value());
      } else {
        VVStatConfig::removeConfigureWithKey("vvExperimentGroupInfo");
        VVStatConfig::removeConfigureWithKey("vvExperimentRPT");
      }
    }
  }
  if ((!integrated && (named("client_test") || named("test_report_interval"))) || named("report_interval"))
    VVStatApp::sharedInstance().setLogSendInterval(VVStatApp::minReportInterval());
}

// Turns part of the stored signature into a fixed number from 0 up to but not including 1, so a
// device draws the same lot as long as its signature stays the same. Without enough bytes the
// answer is 0.
float VVStatThrift::calcProbWithSigIndex(std::size_t i) {
  const ns::Value stored = VVStatConfig::configureWithKey("vvSignature");
  const ns::Data* signature = stored.getData();
  // Five bytes must be there from i on, although three are used: index 6 needs a signature of 11
  // bytes, index 12 one of 17.
  if (!signature || signature->length() < i + 5) return 0;
  const auto* bytes = static_cast<const std::uint8_t*>(signature->bytes()) + i;
  // The first 20 bits of the five bytes.
  const std::uint32_t n = (static_cast<std::uint32_t>(bytes[0]) << 12) | (static_cast<std::uint32_t>(bytes[1]) << 4) |
                          (static_cast<std::uint32_t>(bytes[2]) >> 4);
  // Bytes 80 00 00 in hex give 524288, and divided by 1048576 that is 0.5. Twenty bits fit a float
  // exactly, so nothing rounds up to 1.
  return static_cast<float>(n) / static_cast<float>(1 << 20);
}

// Six fields: group rule, groups, test rule, test share, test key, values. Take
// "SIG7|0.5,0.5|SIG13|0.2|RPT|90,180" with draws of 0.7 and 0.1: 0.7 falls in the second half, so
// the group is 2; 0.1 is below 0.2, so the test value is the second one, 180. Both are then
// stored. A blank or malformed text leaves the earlier settings as they are.
void VVStatThrift::configureExperimentWithString(const std::string& description) {
  if (VVANUtil::isEmptyString(description)) return;
  const std::vector<std::string> fields = ns::componentsSeparatedByString(description, "|");
  if (fields.size() != 6) {
    VVStatLog("ERROR: experiment params invalid.");
    return;
  }
  const std::vector<std::string> groups = ns::componentsSeparatedByString(fields[1], ",");
  const std::vector<std::string> values = ns::componentsSeparatedByString(fields[5], ",");
  if (groups.empty() || values.empty()) {
    VVStatLog("ERROR: experiment params invalid.");
    return;
  }
  std::int32_t group = -1;
  bool ruleKnown = false;
  if (fields[0] == "SIG7" && groups.size() == values.size()) {
    ruleKnown = true;
    const float p = calcProbWithSigIndex(6);
    double c = 0;
    for (std::size_t k = 0; k < groups.size(); ++k) {
      const double w = ns::doubleValue(groups[k]);
      // Each weight is a slice of the range starting at c. The small tolerance lets a draw of 0
      // into the first slice and closes gaps that rounding leaves between slices. If the weights
      // add up to less than the draw, the group stays -1.
      if (p > c - 0.000001 && p < c + w) {
        group = static_cast<std::int32_t>(k + 1);
        break;
      }
      c += w;
    }
  } else if (fields[0] == "FIXED" && groups.size() <= values.size()) {
    ruleKnown = true;
    const std::int32_t fixed = ns::intValue(fields[1]);
    // The group counts from 1 and must have a value: "2" with three values gives 2, while "4"
    // leaves -1.
    if (fixed >= 1 && static_cast<std::size_t>(fixed) <= values.size()) group = fixed;
  }
  if (!ruleKnown) VVStatLog("ERROR: unknow experiment group key");
  // Here -1 means no test value, so a listed value of -1 has the same effect as none.
  std::int32_t testValue = -1;
  if (fields[2] == "SIG13") {
    const float q = calcProbWithSigIndex(12);
    // The share of devices in the test: 0.2 takes draws below 0.2, about one in five. Both group
    // rules keep the group within the number of values, so group - 1 is a valid index.
    if (q < ns::doubleValue(fields[3])) {
      // A failed draw has no group whose value could be taken.
      if (fields[4] != "RPT")
        VVStatLog("ERROR: unknow experiment test key");
      else if (group >= 1)
        testValue = ns::intValue(values[static_cast<std::size_t>(group - 1)]);
    }
  }
  // Starts from the stored dictionary, so entries under keys other than "RPT" survive.
  const ns::Value stored = VVStatConfig::configureWithKey("vvExperimentGroupInfo");
  ns::Dictionary info = stored.getDictionary() ? *stored.getDictionary() : ns::Dictionary();
  if (fields[4] == "RPT") {
    // Group and interval are stored together or removed together, so the reported group always has
    // the test value it stands for.
    if (group >= 1 && testValue != -1) {
      info.set("RPT", group);
      VVStatConfig::setConfigure(ns::Value(testValue), "vvExperimentRPT");
    } else {
      info.remove("RPT");
      VVStatConfig::removeConfigureWithKey("vvExperimentRPT");
    }
  }
  // Written even when nothing is left in it; buildGroupInfo treats an empty dictionary as no
  // group.
  VVStatConfig::setConfigure(ns::Value(std::move(info)), "vvExperimentGroupInfo");
}
