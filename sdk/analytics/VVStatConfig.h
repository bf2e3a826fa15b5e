#pragma once

// The analytics SDK's persistent settings: values in the standard user defaults under the
// SDK's keys ("appkey", "umcReportPolicy", "vvSeparatedTime", "vvPeriodEvtCount", ...).
// Every write is synchronised at once, so what the SDK stores survives a killed process.
//
// Thread-safety: every operation may be called from any thread.

#include <cstdint>
#include <string>

#include "ns/Value.h"

class VVStatConfig {
public:
  // The stored value; null when absent.
  static ns::Value configureWithKey(const std::string& key);
  // Nothing for a null value or a blank key (a null value does not remove the key).
  static void setConfigure(const ns::Value& value, const std::string& key);
  static void removeConfigureWithKey(const std::string& key);

  // Counts one post attempt under "vvSuccessfulRequests" or "vvFailedRequests"; a time of
  // 1 ms or more is stored under "vvLastRequestSpentMS".
  static void incrementRequest(bool success, std::int32_t usedTime);
  // "lastPostDate" = today ("yyyy-MM-dd"), "lastPostInterval" = now in seconds since 1970.
  static void setLastPostDate();
  // The stored int (0 when absent) plus n.
  static void accumulateCount(std::int32_t n, const std::string& key);

private:
  VVStatConfig() = delete;
};
