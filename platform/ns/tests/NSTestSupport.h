#pragma once

// What several of the platform's suites share.

#include <chrono>
#include <string_view>

#include "ns/Data.h"

namespace nstest {

// How long a test waits for what it expects: generous, for a loaded two-core machine.
inline constexpr std::chrono::seconds kDeadline{20};

inline ns::Data bytes(std::string_view text) { return ns::Data::fromString(text); }

}  // namespace nstest
