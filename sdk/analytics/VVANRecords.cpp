/*
 * Holds analytics records in memory, shows them as dictionaries for a report and moves them to and
 * from the archive. A new record is stamped with the current time when constructed; a restored one
 * starts unstamped, takes the shared fields through decodeBase and then its own. Each
 * encodeWithCoder likewise writes the shared fields first, and its "self." keys must match those
 * its initWithCoder reads. Limits on attribute counts and text lengths are applied while records
 * are made or viewed, so values coming from the cache pass through them too.
 */
#include "analytics/VVANRecords.h"

#include <cmath>
#include <mutex>

#include "analytics/VVANUtil.h"
#include "analytics/VVStatLog.h"
#include "ns/ConsoleLog.h"
#include "ns/Date.h"
#include "ns/DateFormatter.h"

namespace {

constexpr std::size_t kMaxAttributes = 10;
constexpr const char* kCounterKey = "__ct__";

// An absent text writes no key at all, so that it reads back as absent and stays distinct from an
// empty one.
void encodeText(ns::KeyedArchiver& coder, const std::optional<std::string>& text, std::string_view key) {
  if (text) coder.encodeString(*text, key);
}

// Takes seconds and gives milliseconds: 1.2345 seconds ago is 1234. The result is negative when ts
// lies ahead of the clock, for instance after the clock was set back.
std::int64_t millisecondsSince(double ts) {
  return static_cast<std::int64_t>(std::trunc((ns::Date::now().timeIntervalSince1970() - ts) * 1000));
}

// The attribute entries a record keeps, in the dictionary's order: at most 10 besides
// "__ct__" (which counts only for attribute events, not game ones). Keys are cut to 128
// UTF-8 bytes; attribute-event values must be texts and are cut to 256 bytes.
ns::Dictionary cleanAttributes(const ns::Dictionary& values, bool isGKV) {
  // The limit is 11 for an attribute event that carries the counter key and 10 in the other cases.
  const std::size_t limit = kMaxAttributes + (!isGKV && values.contains(kCounterKey) ? 1 : 0);
  ns::Dictionary cleaned;
  for (const auto& [key, value] : values) {
    // The test looks at the entries kept so far, so an entry rejected below does not use up a
    // place.
    if (cleaned.size() >= limit) break;
    if (isGKV) {
      // Game values are stored as they come, numbers included; only the key is cut.
      cleaned.set(VVANUtil::getString(key, 128), value);
      continue;
    }
    const std::string* text = value.getString();
    if (!text) {
      ns::log(
          "VVLOG: (ERROR) Vuved event's keys and values must be string ,key's max length 128 and value's max "
          "length 256");
      // One bad value costs only its own entry; the rest of the event is still recorded.
      continue;
    }
    cleaned.set(VVANUtil::getString(key, 128), VVANUtil::getString(*text, 256));
  }
  return cleaned;
}

// A [page name, seconds] pair as the cache may hold it.
bool isPageView(const ns::Value& item) {
  const ns::Array* pair = item.getArray();
  // The size is tested before the elements are indexed, so a short array from a damaged cache is
  // never read past its end.
  return pair && pair->size() == 2 && (*pair)[0].isString() && (*pair)[1].isNumber();
}

}  // namespace

// ---- VVANBaseEvent

VVANBaseEvent::VVANBaseEvent(std::string type)
    : type(std::move(type)),
      date(VVANUtil::dateString()),
      time(VVANUtil::timeString()),
      ts(ns::Date::now().timeIntervalSince1970()) {}

// Date, time and ts are all derived from the one moment given, so they agree with each other. The
// texts use the same patterns as the date and time probes.
void VVANBaseEvent::stampAt(double secondsSince1970) {
  const ns::Date moment = ns::Date::fromTimeIntervalSince1970(secondsSince1970);
  date = ns::DateFormatter("yyyy-MM-dd").stringFromDate(moment);
  time = ns::DateFormatter("HH:mm:ss").stringFromDate(moment);
  ts = secondsSince1970;
}

// Holds only what the record kinds share. A missing session leaves its key out, and the type and
// the sending flag do not appear in the view.
ns::Dictionary VVANBaseEvent::attributes() const {
  ns::Dictionary view;
  view.set("date", date);
  view.set("time", time);
  if (session_id) view.set("session_id", *session_id);
  return view;
}

// Contents are not compared: two records of one class with exactly the same ts are equal even if
// their other fields differ.
bool VVANBaseEvent::isEqual(const ns::Object& other) const {
  if (this == &other) return true;
  const auto* record = dynamic_cast<const VVANBaseEvent*>(&other);
  return record && className() == record->className() && ts == record->ts;
}

// Agrees with isEqual, since equal time stamps give equal hashes. Stamps of 5.2 and 5.9 both hash
// to 5 and are then told apart by isEqual. Writing the test as a negation also catches NaN, and
// the upper bound lies just under 2 to the power 64, beyond which the conversion would be
// undefined.
std::size_t VVANBaseEvent::hash() const {
  // The time stamp converted to an unsigned integer, without overflowing on junk values.
  if (!(ts >= 0) || ts >= 1.8e19) return 0;
  return static_cast<std::size_t>(ts);
}

void VVANBaseEvent::encodeWithCoder(ns::KeyedArchiver& coder) const {
  coder.encodeString(type, "self.type");
  coder.encodeString(date, "self.date");
  coder.encodeString(time, "self.time");
  encodeText(coder, session_id, "self.session_id");
  coder.encodeDouble(ts, "self.ts");
  coder.encodeBool(sendingFlag, "self.sendingFlag");
}

void VVANBaseEvent::decodeBase(ns::KeyedUnarchiver& coder) {
  // Without an archived type the one set by the constructor stays, while a missing date or time
  // becomes empty.
  if (auto text = coder.decodeString("self.type")) type = *text;
  date = coder.decodeString("self.date").value_or("");
  time = coder.decodeString("self.time").value_or("");
  session_id = coder.decodeString("self.session_id");
  ts = coder.decodeDouble("self.ts");
  sendingFlag = coder.decodeBool("self.sendingFlag");
}

// Call this before reading an archive, as it also does the registration. The names equal what
// className answers, and a new record class must be added both to the registrations and to the
// list.
const std::vector<std::string>& VVANBaseEvent::archivedClassNames() {
  static std::once_flag once;
  std::call_once(once, [] {
    ns::KeyedUnarchiver::registerClass<VVANEvent>("VVANEvent");
    ns::KeyedUnarchiver::registerClass<VVANEkv>("VVANEkv");
    ns::KeyedUnarchiver::registerClass<VVANError>("VVANError");
    ns::KeyedUnarchiver::registerClass<VVANTerminate>("VVANTerminate");
  });
  static const std::vector<std::string> names = {"VVANEvent", "VVANEkv", "VVANError", "VVANTerminate"};
  return names;
}

// ---- VVANEvent

void VVANEvent::updateDu() { du = millisecondsSince(ts); }

ns::Dictionary VVANEvent::attributes() const {
  ns::Dictionary view = VVANBaseEvent::attributes();
  if (label && !label->empty()) {
    // The length is counted in bytes, not characters. Only the view gets the cut label; the record
    // and its archive keep the whole text.
    if (label->size() > 256) ns::log("(Warning) Vuved event label (%@) max bytes length > %d", *label, 256);
    view.set("label", VVANUtil::getString(*label, 256));
  }
  if (!values.empty()) view.set("values", values);
  // Whole seconds are reported, the fraction being dropped. Here and below, a value that was never
  // set is left out instead of being sent as zero.
  if (ts != 0) view.set("ts", static_cast<std::int64_t>(ts));
  view.set("tag", event_id);
  if (acc >= 1) view.set("acc", acc);
  if (du >= 1) view.set("du", du);
  if (session_id) view.set("session_id", *session_id);
  return view;
}

void VVANEvent::outputUMLog() const {
  // Tested first, so that no text is built while logging is off.
  if (!VVStatApp::sharedInstance().logEnabled()) return;
  std::string text = ns::format("session_id=%@, event=%@", session_id, event_id);
  if (label) text += ns::format(", label=%@", *label);
  if (du >= 1) text += ns::format(", du=%ld", static_cast<long>(du));
  VVStatLog("event: %@", text);
}

void VVANEvent::encodeWithCoder(ns::KeyedArchiver& coder) const {
  VVANBaseEvent::encodeWithCoder(coder);
  coder.encodeString(event_id, "self.event_id");
  encodeText(coder, label, "self.label");
  // 64 bits: a 32-bit coding would wrap large counts and long durations.
  coder.encodeInt64(acc, "self.acc");
  coder.encodeInt64(du, "self.du");
  // Empty values write no key; on reading, the missing dictionary leaves the new record's values
  // empty.
  if (!values.empty()) coder.encodeObject(ns::Value(values), "self.values");
}

std::shared_ptr<VVANEvent> VVANEvent::initWithCoder(ns::KeyedUnarchiver& coder) {
  // Built without a stamp, as the archived date, time and ts replace those fields at once.
  auto record = std::make_shared<VVANEvent>(Unstamped{});
  record->decodeBase(coder);
  record->event_id = coder.decodeString("self.event_id").value_or("");
  record->label = coder.decodeString("self.label");
  record->acc = coder.decodeInt64("self.acc");
  record->du = coder.decodeInt64("self.du");
  const ns::Value values = coder.decodeObject("self.values");
  if (const ns::Dictionary* dictionary = values.getDictionary()) record->values = *dictionary;
  return record;
}

// ---- VVANEkv

std::shared_ptr<VVANEkv> VVANEkv::initWithId(const std::string& id, const std::optional<std::string>& key,
                                             const ns::Dictionary& values, bool isGKV) {
  // attributes() puts the caller's keys into the same flat dictionary as these three, where they
  // would collide. The whole event is refused, so callers must be ready for null.
  for (const char* reserved : {"id", "ts", "du"}) {
    if (values.contains(reserved)) {
      ns::log("VVLOG: (ERROR) 关键字id, ts, du是zuSDK保留字段，不能作为key使用。");
      return nullptr;
    }
  }
  auto record = std::make_shared<VVANEkv>();
  record->id = id;
  record->key = key;
  // The type is more than a label: attributes() and outputUMLog() test it later to choose the
  // attribute rules and the log prefix.
  record->type = isGKV ? "gkv" : "ekv";
  record->values = cleanAttributes(values, isGKV);
  return record;
}

void VVANEkv::updateDu() {
  const std::int64_t ms = millisecondsSince(ts);
  // du has 32 bits here, unlike in VVANEvent. Thirty days are 2592000000 ms, which would overflow,
  // so the value stops at 2147483647.
  du = static_cast<std::int32_t>(std::clamp<std::int64_t>(ms, INT32_MIN, INT32_MAX));
}

// Does not build on the base view, so date, time and session_id are absent from it.
ns::Dictionary VVANEkv::attributes() const {
  ns::Dictionary view;
  view.set("id", id);
  // Cleaned again because values restored from the cache did not pass through initWithId.
  for (const auto& [k, v] : cleanAttributes(values, type == "gkv")) view.set(k, v);
  if (du >= 1) view.set("du", du);
  view.set("ts", static_cast<std::int64_t>(ts));
  return view;
}

void VVANEkv::outputUMLog() const {
  if (!VVStatApp::sharedInstance().logEnabled()) return;
  std::string text = ns::format("session_id=%@, id=%@", session_id, id);
  if (du >= 1) text += ns::format(", duration=%d", du);
  if (key && !key->empty()) text += ns::format(",key=%@", *key);
  if (!values.empty()) text += ns::format(",values=%@", ns::Value(values));
  VVStatLog(type == "gkv" ? "gkv: %@" : "ekv: %@", text);
}

void VVANEkv::encodeWithCoder(ns::KeyedArchiver& coder) const {
  VVANBaseEvent::encodeWithCoder(coder);
  coder.encodeString(id, "self.id");
  encodeText(coder, key, "self.key");
  coder.encodeObject(ns::Value(values), "self.values");
  coder.encodeInt32(du, "self.du");
}

std::shared_ptr<VVANEkv> VVANEkv::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto record = std::make_shared<VVANEkv>(Unstamped{});
  record->decodeBase(coder);
  // Any other type becomes "ekv", so a damaged cache cannot bring in a third kind that the tests
  // on type do not know.
  if (record->type != "gkv") record->type = "ekv";
  record->id = coder.decodeString("self.id").value_or("");
  record->key = coder.decodeString("self.key");
  const ns::Value values = coder.decodeObject("self.values");
  if (const ns::Dictionary* dictionary = values.getDictionary()) record->values = *dictionary;
  record->du = coder.decodeInt32("self.du");
  return record;
}

// ---- VVANError

ns::Dictionary VVANError::attributes() const {
  ns::Dictionary view = VVANBaseEvent::attributes();
  view.set("message_type", "error");
  view.set("context", context);
  if (session_id) view.set("session_id", *session_id);
  return view;
}

void VVANError::outputUMLog() const {
  if (!VVStatApp::sharedInstance().logEnabled()) return;
  VVStatLog("error: %@", ns::format("session_id=%@, context=%@", session_id, context));
}

void VVANError::encodeWithCoder(ns::KeyedArchiver& coder) const {
  VVANBaseEvent::encodeWithCoder(coder);
  coder.encodeString(context, "self.context");
}

std::shared_ptr<VVANError> VVANError::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto record = std::make_shared<VVANError>(Unstamped{});
  record->decodeBase(coder);
  // Overrides whatever type the archive held; the class alone decides it.
  record->type = "error";
  record->context = coder.decodeString("self.context").value_or("");
  return record;
}

// ---- VVANTerminate

ns::Dictionary VVANTerminate::attributes() const {
  ns::Dictionary view = VVANBaseEvent::attributes();
  view.set("duration", duration);
  if (!pageViews.empty()) view.set("activities", pageViews);
  // Zero is the unset value of both coordinates, so a position is given only when both differ from
  // it. The time of the fix is judged separately below.
  if (latitude != 0 && longitude != 0) {
    view.set("lat", latitude);
    view.set("lng", longitude);
  }
  if (gps_time >= 1) view.set("gps_time", gps_time);
  return view;
}

void VVANTerminate::outputUMLog() const {
  if (!VVStatApp::sharedInstance().logEnabled()) return;
  std::string text = ns::format("session_id=%@, duration=%f", session_id, duration);
  if (!pageViews.empty()) text += ns::format(",pageViews=%@", ns::Value(pageViews));
  VVStatLog("session: %@", text);
}

void VVANTerminate::encodeWithCoder(ns::KeyedArchiver& coder) const {
  VVANBaseEvent::encodeWithCoder(coder);
  coder.encodeDouble(duration, "self.duration");
  coder.encodeObject(ns::Value(pageViews), "self.pageViews");
  coder.encodeDouble(latitude, "self.latitude");
  coder.encodeDouble(longitude, "self.longitude");
  coder.encodeInt64(gps_time, "self.gps_time");
}

std::shared_ptr<VVANTerminate> VVANTerminate::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto record = std::make_shared<VVANTerminate>(Unstamped{});
  record->decodeBase(coder);
  record->type = "terminate";
  record->duration = coder.decodeDouble("self.duration");
  const ns::Value pageViews = coder.decodeObject("self.pageViews");
  // Items are checked one by one: ["Home", 3.5] is kept, ["Home"] is dropped, and the remaining
  // pairs survive. Something other than an array leaves the list empty.
  if (const ns::Array* pages = pageViews.getArray())
    for (const auto& item : *pages)
      if (isPageView(item)) record->pageViews.push_back(item);
  record->latitude = coder.decodeDouble("self.latitude");
  record->longitude = coder.decodeDouble("self.longitude");
  record->gps_time = coder.decodeInt64("self.gps_time");
  return record;
}
