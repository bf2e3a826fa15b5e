/*
 * Validates each report, builds a record or a small value from it and passes that with a type code
 * to VVWorkDispatch::sendEvent(). Invalid input is dropped without an error to the caller. Begin
 * and end calls send separate records; VVStatInternal pairs them by id and label or key and works
 * out the duration.
 */
#include "analytics/VVStatEvent.h"

#include "analytics/VVANRecords.h"
#include "analytics/VVANUtil.h"
#include "analytics/VVWorkDispatch.h"
#include "ns/ConsoleLog.h"

namespace {

bool isBlank(const VVStatEvent::Text& text) { return !text || VVANUtil::isEmptyString(*text); }

void send(const std::shared_ptr<ns::Object>& record, int type) { VVWorkDispatch::sendEvent(ns::Value(record), type); }

}  // namespace

// The size is in bytes, so 128 ASCII letters pass while 43 characters of three bytes each (129) do
// not.
bool VVStatEvent::validEventID(const Text& eventId) {
  if (isBlank(eventId)) return false;
  if (eventId->size() > 128) {
    ns::log("VVLOG: (Warning) event_id (%@) max bytes length > %d", *eventId, 128);
    return false;
  }
  return true;
}

void VVStatEvent::eventJob(const Text& eventId, const Text& label, std::int64_t acc, std::int64_t du) {
  if (!validEventID(eventId)) return;
  // Two hours; VVStatInternal applies the same limit to begin and end pairs.
  if (du >= 7200000) return;
  auto record = std::make_shared<VVANEvent>();
  record->event_id = *eventId;
  if (label && !label->empty()) record->label = *label;
  record->acc = acc;
  record->du = du;
  send(record, VVDispatchEvent::eEvent);
}

// VVStatInternal keeps this record until the matching end and then reports it. A blank label is
// left out, so blank and missing labels pair with each other.
void VVStatEvent::beginEvent(const Text& eventId, const Text& label) {
  if (!validEventID(eventId)) return;
  auto record = std::make_shared<VVANEvent>();
  record->event_id = *eventId;
  if (!isBlank(label)) record->label = *label;
  record->acc = 0;
  send(record, VVDispatchEvent::eEventBegin);
}

// This record only serves to find the begin, so its id and label must match the ones given there.
void VVStatEvent::endEvent(const Text& eventId, const Text& label) {
  if (!validEventID(eventId)) return;
  auto record = std::make_shared<VVANEvent>();
  record->event_id = *eventId;
  if (!isBlank(label)) record->label = *label;
  send(record, VVDispatchEvent::eEventEnd);
}

void VVStatEvent::beginEvent(const Text& eventId, const Text& primarykey, const ns::Dictionary& attributes) {
  if (!validEventID(eventId) || isBlank(primarykey) || attributes.empty()) return;
  // A reserved attribute key gives no record; the store ignores the empty event.
  send(VVANEkv::initWithId(*eventId, primarykey, attributes, false), VVDispatchEvent::eEkvBegin);
}

void VVStatEvent::endEvent(const Text& eventId, const Text& primarykey, std::nullptr_t) {
  if (!validEventID(eventId)) return;
  send(VVANEkv::initWithId(*eventId, primarykey, {}, false), VVDispatchEvent::eEkvEnd);
}

void VVStatEvent::event(const Text& eventId, const ns::Dictionary& attributes, std::int32_t durations) {
  attributeEvent(eventId, attributes, durations, false);
}

void VVStatEvent::gameEvent(const Text& eventId, const ns::Dictionary& attributes, std::int32_t durations) {
  attributeEvent(eventId, attributes, durations, true);
}

// With "__ct__" among 12 attributes the limit is 11, so the counter and the first 10 of the other
// 11 in iteration order are taken. For a game event "__ct__" is an ordinary attribute and counts
// towards the 10.
void VVStatEvent::attributeEvent(const Text& eventId, const ns::Dictionary& attributes, std::int32_t durations,
                                 bool isGKV) {
  if (!validEventID(eventId) || attributes.empty()) return;
  constexpr const char* kCounter = "__ct__";
  const bool counter = !isGKV && attributes.contains(kCounter);
  const std::size_t limit = 10 + (counter ? 1 : 0);
  ns::Dictionary taken;
  if (attributes.size() <= limit) {
    taken = attributes;
  } else {
    if (counter) taken.set(kCounter, attributes[kCounter]);
    std::size_t others = 0;
    for (const auto& [key, value] : attributes) {
      if (others == 10) break;
      if (counter && key == kCounter) continue;
      taken.set(key, value);
      ++others;
    }
  }
  auto record = VVANEkv::initWithId(*eventId, std::nullopt, taken, isGKV);
  // The record may be null when an attribute key was refused, hence the check before the duration
  // is set.
  if (record && durations >= 1) record->du = durations;
  send(record, VVDispatchEvent::eEkv);
}

void VVStatEvent::logPageView(const Text& pageName, std::int32_t seconds) {
  if (seconds < 1 || isBlank(pageName)) return;
  VVWorkDispatch::sendEvent(ns::Value::array({*pageName, seconds}), VVDispatchEvent::ePageDuration);
}

void VVStatEvent::beginLogPageView(const Text& pageName) {
  if (isBlank(pageName)) return;
  VVWorkDispatch::sendEvent(ns::Value(*pageName), VVDispatchEvent::ePageBegin);
}

// A missing name is sent as a null value, which the store ignores.
void VVStatEvent::endLogPageView(const Text& pageName) {
  VVWorkDispatch::sendEvent(pageName ? ns::Value(*pageName) : ns::Value(), VVDispatchEvent::ePageEnd);
}
