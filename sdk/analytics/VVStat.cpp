/*
 * Forms the SDK's public entry points, passing most calls on to the session, event, application
 * and job classes. What it adds is argument handling: missing or empty texts are ignored,
 * durations out of range are dropped, and intervals are refused or clamped. Starting with a usable
 * key installs the services before the session starts, and the shorter start overload goes through
 * the full one.
 */
#include "analytics/VVStat.h"

#include "analytics/VVANUtil.h"
#include "analytics/VVStatApp.h"
#include "analytics/VVStatConfig.h"
#include "analytics/VVStatInternal.h"
#include "analytics/VVStatJob.h"
#include "analytics/VVStatLocation.h"
#include "analytics/VVStatServices.h"
#include "analytics/VVStatSession.h"
#include "ns/ConsoleLog.h"
#include "ns/Format.h"

namespace {

// Bounds are inclusive: from 1 ms to one millisecond short of two hours (7200000 ms).
bool inTimedRange(std::int32_t ms) { return ms >= 1 && ms <= 7199999; }

}  // namespace

void VVStat::startWithAppkey(const Text& appKey, std::int32_t reportPolicy, const Text& channelId) {
  // Must come before the session starts, so that the services are in place by then. A missing or
  // blank key skips only the installation; the session call below still receives the key.
  if (appKey && !VVANUtil::isEmptyString(*appKey)) VVStatInstallServices();
  VVStatSession::startWithAppkey(appKey, reportPolicy, channelId);
}

void VVStat::startWithAppkey(const Text& appKey) { startWithAppkey(appKey, 1, std::nullopt); }

void VVStat::startSession(const ns::Notification* notification) {
  VVStatSession::sharedInstance().appActivate(notification);
}

void VVStat::setAppVersion(const Text& version) {
  // Only a missing text is ignored. An empty one is passed on, and VVANUtil::appVersionString()
  // then answers with the bundle version.
  if (version) VVStatApp::setAppVersion(*version);
}

void VVStat::setCrashReportEnabled(bool enabled) { VVStatApp::setCrashReportEnabled(enabled); }
void VVStat::setLogEnabled(bool enabled) { VVStatApp::setLogEnabled(enabled); }
void VVStat::setBackgroundTaskEnabled(bool enabled) { VVStatApp::setBackgroundTaskEnabled(enabled); }
void VVStat::setEncryptEnabled(bool enabled) { VVStatApp::setEncryptEnabled(enabled); }

void VVStat::setLogSendInterval(double seconds) {
  // Written as a negation so that NaN, for which each comparison is false, is refused along with
  // values below 90. The earlier interval then stays in force.
  if (!(seconds >= 90)) {
    ns::log("ERROR: can't less 90s for log send interval.");
    return;
  }
  VVStatConfig::setConfigure(ns::Value(seconds), "umcReportInterval");
  // The application gets the result of minReportInterval(), not seconds itself.
  VVStatApp::sharedInstance().setLogSendInterval(VVStatApp::minReportInterval());
}

void VVStat::setLatency(std::int32_t seconds) {
  // The unsigned conversion lets one comparison handle both ends: 600 stays 600, 5000 becomes
  // 1800, and -1 turns into 4294967295 and becomes 1800 too.
  const auto bound = static_cast<std::uint32_t>(seconds);
  VVStatJob::sharedInstance().setLatency_sdk(bound > 1800 ? 1800 : static_cast<std::int32_t>(bound));
}

void VVStat::logPageView(const Text& pageName, std::int32_t seconds) { VVStatEvent::logPageView(pageName, seconds); }
void VVStat::beginLogPageView(const Text& pageName) { VVStatEvent::beginLogPageView(pageName); }
void VVStat::endLogPageView(const Text& pageName) { VVStatEvent::endLogPageView(pageName); }

void VVStat::event(const Text& eventId) { VVStatEvent::event(eventId); }
void VVStat::event(const Text& eventId, const Text& label) { VVStatEvent::event(eventId, label); }
void VVStat::event(const Text& eventId, std::int64_t acc) { VVStatEvent::event(eventId, acc); }
void VVStat::event(const Text& eventId, const Text& label, std::int64_t acc) {
  VVStatEvent::event(eventId, label, acc);
}

void VVStat::eventDurations(const Text& eventId, std::int32_t ms) { VVStatEvent::eventDurations(eventId, ms); }

void VVStat::eventDurations(const Text& eventId, const Text& label, std::int32_t ms) {
  // A duration out of range drops the whole event; it is not clamped, and the caller is not told.
  if (inTimedRange(ms)) VVStatEvent::eventDurations(eventId, label, ms);
}

void VVStat::event(const Text& eventId, const ns::Dictionary& attributes) { VVStatEvent::event(eventId, attributes); }

void VVStat::eventCounter(const Text& eventId, const ns::Dictionary& attributes, std::int32_t counter) {
  // Works on a copy, so the caller's dictionary does not gain the extra entry.
  ns::Dictionary counted = attributes;
  // The counter travels as a text, 3 as "3", under a reserved key: a "__ct__" entry of the
  // caller's own is overwritten.
  counted.set("__ct__", ns::format("%d", counter));
  VVStatEvent::event(eventId, counted);
}

void VVStat::eventDurations(const Text& eventId, const ns::Dictionary& attributes, std::int32_t ms) {
  // Same rule as for the labelled form: outside the range nothing is recorded, not even the
  // attributes.
  if (inTimedRange(ms)) VVStatEvent::event(eventId, attributes, ms);
}

void VVStat::beginEvent(const Text& eventId) { VVStatEvent::beginEvent(eventId); }
void VVStat::endEvent(const Text& eventId) { VVStatEvent::endEvent(eventId); }
void VVStat::beginEvent(const Text& eventId, const Text& label) { VVStatEvent::beginEvent(eventId, label); }
void VVStat::endEvent(const Text& eventId, const Text& label) { VVStatEvent::endEvent(eventId, label); }

void VVStat::beginEvent(const Text& eventId, const Text& primarykey, const ns::Dictionary& attributes) {
  VVStatEvent::beginEvent(eventId, primarykey, attributes);
}

void VVStat::endEventPrimarykey(const Text& eventId, const Text& primarykey) {
  // The third argument selects the overload that takes a primary key; with two texts alone the
  // second would be taken as a label, as in endEvent above.
  VVStatEvent::endEvent(eventId, primarykey, nullptr);
}

void VVStat::setLatitude(double latitude, double longitude) { VVStatLocation::setLatitude(latitude, longitude); }
void VVStat::setLocation(double latitude, double longitude) { VVStatLocation::setLocation(latitude, longitude); }
bool VVStat::isJailbroken() { return VVANUtil::isDeviceJailBreak(); }

void VVStat::setWrapperType(const Text& type) {
  // An empty text does not clear the type; the one set earlier stays.
  if (type && !type->empty()) VVStatInternal::sharedInstance().setWrapperType(*type);
}

void VVStat::setWrapperVersion(const Text& version) {
  if (version && !version->empty()) VVStatInternal::sharedInstance().setWrapperVersion(*version);
}

// The two halves are judged separately, so a valid type with an empty version updates the type and
// keeps the old version.
void VVStat::setWrapperType(const Text& type, const Text& version) {
  setWrapperType(type);
  setWrapperVersion(version);
}

void VVStat::profileSignInWithPUID(const Text& puid) { VVStatSession::profileSignInPUID(puid); }

void VVStat::profileSignInWithPUID(const Text& puid, const Text& provider) {
  VVStatSession::profileSignInPUID(puid, provider);
}

void VVStat::profileSignOff() { VVStatSession::profileSignOff(); }
