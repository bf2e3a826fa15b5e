#pragma once

// What the URL-loading suites share.

#include <string>

#include "ns/URL.h"

namespace urltest {

// A URL the test knows to be well formed.
inline ns::URL url(const std::string& text) { return ns::URL::URLWithString(text).value(); }

}  // namespace urltest
