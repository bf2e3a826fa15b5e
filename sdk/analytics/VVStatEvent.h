#pragma once

// Checks what the application reports (counted, timed and attribute events, page views)
// and turns it into records or small values handed to the work dispatch. Runs on the
// caller's thread and touches no shared state.

#include <cstdint>
#include <optional>
#include <string>

#include "ns/Value.h"

class VVStatEvent {
public:
  using Text = std::optional<std::string>;

  // Not blank and at most 128 UTF-8 bytes (longer ones are reported on the system log).
  static bool validEventID(const Text& eventId);

  // Sent only when du is below 7200000 ms.
  static void eventJob(const Text& eventId, const Text& label, std::int64_t acc, std::int64_t du);
  static void event(const Text& eventId) { eventJob(eventId, std::nullopt, 1, 0); }
  static void event(const Text& eventId, const Text& label) { eventJob(eventId, label, 1, 0); }
  static void event(const Text& eventId, std::int64_t acc) { eventJob(eventId, std::nullopt, acc, 0); }
  static void event(const Text& eventId, const Text& label, std::int64_t acc) { eventJob(eventId, label, acc, 0); }
  static void eventDurations(const Text& eventId, std::int32_t ms) { eventJob(eventId, std::nullopt, 1, ms); }
  static void eventDurations(const Text& eventId, const Text& label, std::int32_t ms) {
    eventJob(eventId, label, 1, ms);
  }

  static void beginEvent(const Text& eventId) { beginEvent(eventId, std::nullopt); }
  static void endEvent(const Text& eventId) { endEvent(eventId, std::nullopt); }
  static void beginEvent(const Text& eventId, const Text& label);
  static void endEvent(const Text& eventId, const Text& label);
  static void beginEvent(const Text& eventId, const Text& primarykey, const ns::Dictionary& attributes);
  static void endEvent(const Text& eventId, const Text& primarykey, std::nullptr_t);

  static void event(const Text& eventId, const ns::Dictionary& attributes) { event(eventId, attributes, 0); }
  static void gameEvent(const Text& eventId, const ns::Dictionary& attributes) { gameEvent(eventId, attributes, 0); }
  // At most 10 attributes besides "__ct__"; a duration of 1 ms or more is kept.
  static void event(const Text& eventId, const ns::Dictionary& attributes, std::int32_t durations);
  static void gameEvent(const Text& eventId, const ns::Dictionary& attributes, std::int32_t durations);

  static void logPageView(const Text& pageName, std::int32_t seconds);
  static void beginLogPageView(const Text& pageName);
  static void endLogPageView(const Text& pageName);

private:
  VVStatEvent() = delete;
  static void attributeEvent(const Text& eventId, const ns::Dictionary& attributes, std::int32_t durations, bool isGKV);
};
