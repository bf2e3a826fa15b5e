#pragma once

// What the suites both HTTP clients run have in common.

#include <string_view>

#include "ns/Data.h"

namespace suites {

inline ns::Data bytes(std::string_view text) { return ns::Data::fromString(text); }

}  // namespace suites
