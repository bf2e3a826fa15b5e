#pragma once

// The measurement of one network call, filled by the caller and reported as one event.

#include <cstdint>
#include <optional>
#include <string>

struct KTStatAppMonitorStat {
  std::optional<std::string> interface;  // a record without it is refused
  std::uint32_t requestPackageSize = 0;
  std::uint32_t responsePackageSize = 0;
  std::uint64_t consumedMilliseconds = 0;
  std::int32_t returnCode = 0;
  std::int32_t resultType = 0;
  // The sampling rate; 0 means 1 (see effectiveSampling).
  std::uint32_t sampling = 0;

  // The rate an event reports: 0 becomes 1, on the record too.
  std::uint32_t effectiveSampling() {
    if (sampling == 0) sampling = 1;
    return sampling;
  }
};
