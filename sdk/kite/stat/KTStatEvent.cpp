/*
 * Turns an event into JSON text and decides whether that text is short enough to report.
 * toJsonString writes the common entries, lets the virtual encode add those of the type, and
 * passes the dictionary to KTStatHelper::getJson. An event's index and time are taken in the
 * constructor, while most surrounding facts are looked up in the configuration, helper and
 * environment during rendering. Optional texts without a value leave their key out instead of
 * writing a null.
 */
#include "kite/stat/KTStatEvent.h"

#include <cctype>
#include <climits>
#include <memory>
#include <mutex>

#include "dispatch/Clock.h"
#include "kite/stat/KTStatConfig.h"
#include "kite/stat/KTStatDataConfig.h"
#include "kite/stat/KTStatGCNetworkReachability.h"
#include "kite/stat/KTStatHelper.h"
#include "kite/stat/KTStatKeyChain.h"
#include "kite/stat/KTStatLog.h"
#include "ns/StringUtils.h"

namespace {

using Text = std::optional<std::string>;

// Tests for presence, not for content: an empty string is written, and only nullopt leaves the key
// out.
void setText(ns::Value& dictionary, const char* key, const Text& value) {
  if (value) dictionary.set(key, ns::Value(*value));
}

// The two internet targets every rendering reads, made once.
struct InternetTargets {
  std::shared_ptr<KTStatGCNetworkReachability> v4 = KTStatGCNetworkReachability::reachabilityForInternetConnection();
  std::shared_ptr<KTStatGCNetworkReachability> v6 =
      KTStatGCNetworkReachability::reachabilityForIPv6InternetConnection();
};

// The object is made on the first call, under the language's once-only guarantee for local
// statics, and is never deleted, so a thread still rendering while the process exits finds it
// intact. A target that came back null stays null, hence the checks in networkKind.
const InternetTargets& targets() {
  static const auto* t = new InternetTargets;
  return *t;
}

// "WIFI", the cellular kind (the radio's generation when `detailed`), or none.
Text networkKind(bool detailed) {
  const InternetTargets& t = targets();
  // Wi-Fi is asked of both targets before cellular is considered, so it wins. Each question reads
  // the flags afresh rather than sharing one snapshot.
  if ((t.v4 && t.v4->isReachableViaWiFi()) || (t.v6 && t.v6->isReachableViaWiFi())) return std::string("WIFI");
  if (t.v4 && t.v4->isReachableViaWWAN()) {
    return detailed ? KTStatHelper::getInstance().getNetworkType() : std::string("CellNetwork");
  }
  return std::nullopt;
}

// A version set by the customer hides the application's own: with "2.0" set over "1.5", "av"
// becomes "2.0", the same text as "cav".
Text appVersion() {
  if (auto custom = KTStatConfig::getInstance().customerAppVersion()) return custom;
  return KTStatHelper::getInstance().getEnv().app_version();
}

std::int64_t userType() {
  auto user = KTStatHelper::getInstance().getUser();
  return user ? user->userType() : 0;
}

// The platform's integer reading of a text: leading blanks, a sign, then digits up to the
// first other character; 0 when there are none, clamped at the ends of the range.
std::int64_t integerOfText(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const int digit = text[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. With 922337203685477580 read
    // so far, a 7 still fits and gives LLONG_MAX, while an 8 clamps; after a minus sign that
    // clamp, LLONG_MIN, is the exact value.
    if (value > (LLONG_MAX - digit) / 10) return negative ? LLONG_MIN : LLONG_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// The environment entries that the session and error events share.
void environmentEntries(ns::Value& out) {
  const KTStatEnv& env = KTStatHelper::getInstance().getEnv();
  setText(out, "pl", env.platform());
  setText(out, "tz", env.timezone());
  setText(out, "ov", env.os_version());
  setText(out, "av", appVersion());
  out.set("os", ns::Value(2));
  setText(out, "sv", env.sdk_version());
  setText(out, "lg", env.language());
  setText(out, "sr", env.resolution());
  setText(out, "op", env.mccmnc());
  setText(out, "md", env.devicename());
  setText(out, "mf", env.modulename());
}

}  // namespace

void KTStatRestoreEventIndex() {
  static std::once_flag once;
  // Threads that arrive during the first call wait for it to finish, so none takes an index from
  // KTStatNextEventIndex before the saved one is in place. A missing or non-numeric entry counts
  // as 0 and leaves the counter alone; a saved 57 sets it to 157.
  std::call_once(once, [] {
    const ns::Value saved = KTStatKeyChain::load(KTStatEventIndexKey);
    const std::uint64_t value = saved.isNumber() ? saved.unsignedValue() : 0;
    // Indices issued after the last save were lost with their process: skip past them.
    if (value >= 2) KTStatHelper::setCurrentIndex(value + 100);
  });
}

std::uint64_t KTStatNextEventIndex() {
  KTStatRestoreEventIndex();
  return KTStatHelper::nextIndex();
}

// Differs from the byte count outside ASCII: "é" is two UTF-8 bytes but one unit, and an emoji of
// four bytes is two units.
std::size_t KTStatTextLength(std::string_view text) { return ns::utf16Length(text); }

bool KTStatEventTooLong(std::int32_t type, std::string_view text) {
  if (type == 3) return false;
  const std::size_t length = KTStatTextLength(text);
  // A text exactly as long as the limit still passes.
  if (length <= KTStatConfig::getInstance().maxReportEventLength()) return false;
  KTStatLog("[ERROR]Too large event content length to report:%lu", static_cast<unsigned long>(length));
  return true;
}

// Uses up an index even if the event is later dropped, so gaps in the sequence are possible. The
// session id stays 0 until setSid is called.
KTStatEvent::KTStatEvent()
    : ts_(static_cast<std::uint32_t>(dispatch::Clock::wallSeconds())), eventIndex_(KTStatNextEventIndex()) {}

KTStatEvent::~KTStatEvent() = default;

void KTStatEvent::encode(ns::Value&) {}

std::string KTStatEvent::toJsonString() {
  KTStatConfig& config = KTStatConfig::getInstance();
  const KTStatEnv& env = KTStatHelper::getInstance().getEnv();
  const std::int32_t type = getType();
  ns::Value d = ns::Value::dictionary();
  d.set("idx", ns::Value(eventIndex_));
  d.set("ts", ns::Value(ts_));
  d.set("si", ns::Value(sid_));
  // The session event (type 2) puts "sv", "ch" and "av" inside its nested "ev" and writes "ut"
  // itself, so they are not added here for it.
  if (type != 2) {
    setText(d, "sv", env.sdk_version());
    d.set("ut", ns::Value(userType()));
    setText(d, "ch", config.channel());
    setText(d, "av", appVersion());
  }
  d.set("mc", ns::Value(KTStatHelper::getMacAddress()));
  setText(d, "cui", config.customerUserID());
  setText(d, "cav", config.customerAppVersion());
  setText(d, "ui", env.deviceid());
  setText(d, "ifa", config.ifa());
  // Always present, with "none" standing in for an absent token.
  d.set("mid", ns::Value(config.pushDeviceToken().value_or("none")));
  setText(d, "ifv", env.ifv());
  d.set("et", ns::Value(type));
  // A key set on the event itself takes precedence over the configured one.
  setText(d, "ky", appkey_ ? appkey_ : config.appkey());
  encode(d);
  return KTStatHelper::getJson(d);
}

void KTStatPageView::encode(ns::Value& d) {
  setText(d, "pi", page_);
  d.set("du", ns::Value(duration_));
  // Also true when both are nullopt, which gives "rf" as "-" and no "pi". The change stays in the
  // event, so refer() returns "-" after rendering.
  if (page_ == refer_) refer_ = std::string("-");
  setText(d, "rf", refer_);
}

void KTStatSessionEnv::encode(ns::Value& d) {
  const KTStatHelper& helper = KTStatHelper::getInstance();
  ns::Value ev = ns::Value::dictionary();
  environmentEntries(ev);
  ev.set("wf", ns::Value(helper.fetchSSIDInfo()));
  setText(ev, "ch", KTStatConfig::getInstance().channel());
  setText(ev, "cn", networkKind(true));
  d.set("ev", std::move(ev));
  d.set("ut", ns::Value(userType()));
  if (KTStatHelper::getInstance().getEnv().jailbroken()) d.set("jb", ns::Value(1));
  if (KTStatDataConfigHolder* holder = KTStatDataConfigHolder::getInstance()) {
    holder->encode(d);
  } else {
    // Keeps "cfg" in the event, with both groups empty, when there is no holder to fill it.
    d.set("cfg", ns::Value::dictionary({{"1", ns::Value::dictionary()}, {"2", ns::Value::dictionary()}}));
  }
}

void KTStatErrorEvent::encode(ns::Value& d) {
  const KTStatConfig& config = KTStatConfig::getInstance();
  const KTStatEnv& env = KTStatHelper::getInstance().getEnv();
  if (error_) {
    // Only the first 100 lines of a stack go out.
    std::string text = *error_;
    std::size_t pos = std::string::npos;
    std::size_t from = 0;
    for (int breaks = 0; breaks < 100; ++breaks) {
      pos = text.find('\n', from);
      if (pos == std::string::npos) break;
      from = pos + 1;
    }
    if (pos != std::string::npos) text.resize(pos);
    d.set("er", ns::Value(std::move(text)));
  }
  d.set("ea", ns::Value(attr_));
  d.set("ut", ns::Value(userType()));
  ns::Value kv = ns::Value::dictionary();
  environmentEntries(kv);
  setText(kv, "ch", config.channel());
  setText(kv, "cn", networkKind(false));
  setText(kv, "cui", config.customerUserID());
  setText(kv, "ui", env.deviceid());
  // The account is the fallback: a configured pal replaces it.
  Text pal = config.account();
  if (auto configured = config.pal()) pal = configured;
  setText(kv, "pal", pal);
  setText(kv, "pcn", processName_);
  // A text such as "512 MB" is sent as the number 512, and one without leading digits as 0; an
  // absent text sends no entry.
  if (availableMemory_) kv.set("fram", ns::Value(integerOfText(*availableMemory_)));
  if (freeDiskSpace_) kv.set("from", ns::Value(integerOfText(*freeDiskSpace_)));
  // The nested dictionary goes in as a JSON string, not as an object, so a reader has to parse it
  // a second time.
  d.set("errkv", ns::Value(KTStatHelper::getJson(kv)));
}

void KTStatActiveEvent::encode(ns::Value& d) { d.set("du", ns::Value(duration_)); }

void KTStatCustomEvent::encode(ns::Value& d) {
  setText(d, "ei", eventID_);
  if (args_) d.set("ar", ns::Value::arrayOf(*args_));
  if (!kvs_.isNull()) d.set("kv", kvs_);
  // A zero duration is left out here, whereas page views and active events send it.
  if (duration_ != 0) d.set("du", ns::Value(duration_));
}

void KTStatAdditionEvent::encode(ns::Value& d) { setText(d, "pal", KTStatConfig::getInstance().pal()); }

// Shares type 1001 with KTStatAdditionEvent; of the two, only this one writes "acc". Its "pal" is
// the account, while the other takes the configured pal.
void KTStatAccountEvent::encode(ns::Value& d) {
  const KTStatConfig& config = KTStatConfig::getInstance();
  ns::Value acc = ns::Value::dictionary();
  setText(acc, "a", config.account());
  acc.set("t", ns::Value(static_cast<int>(config.accountType())));
  setText(acc, "e", config.accountExt());
  d.set("acc", std::move(acc));
  setText(d, "pal", config.account());
}

void KTStatMonitorStatEvent::encode(ns::Value& d) {
  // Without a named interface only the common entries remain; the event is still rendered.
  if (!stat_ || !stat_->interface) return;
  d.set("na", ns::Value(*stat_->interface));
  d.set("rq", ns::Value(stat_->requestPackageSize));
  d.set("rp", ns::Value(stat_->responsePackageSize));
  d.set("tm", ns::Value(stat_->consumedMilliseconds));
  d.set("rc", ns::Value(stat_->returnCode));
  d.set("sp", ns::Value(stat_->effectiveSampling()));
  d.set("rt", ns::Value(stat_->resultType));
  setText(d, "op", KTStatHelper::getInstance().getEnv().mccmnc());
  setText(d, "cn", networkKind(false));
}

void KTStatGameUserEvent::encode(ns::Value& d) {
  setText(d, "gid", uid_);
  setText(d, "wod", world_);
  setText(d, "lev", level_);
}

// Here "op" and "cn" come from the event's own fields, not from the environment and current
// network as in the monitor event.
void KTStatTestSpeedEvent::encode(ns::Value& d) {
  setText(d, "sp", sp_);
  setText(d, "op", op_);
  setText(d, "cn", cn_);
}
