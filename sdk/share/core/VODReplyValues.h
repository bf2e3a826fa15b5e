#pragma once

// Reads share service reply values by their type: a field the service sends as a number
// or as a text reads the same, and a value of any other kind reads as missing.

#include <cstdint>
#include <optional>
#include <string>

#include "ns/Value.h"

// A text, or an integer given as a number; nullopt otherwise.
std::optional<std::string> VVSocialTextValue(const ns::Value& value);
// A number (clamped to 32 bits) or a text holding a whole number; 0 otherwise.
std::int32_t VVSocialInt32Value(const ns::Value& value);
// A flag, a number (non-zero is true) or a text holding a whole number; false otherwise.
bool VVSocialBoolValue(const ns::Value& value);
// The text as a value to archive; null when there is none.
inline ns::Value VVSocialTextObject(const std::optional<std::string>& text) {
  return text ? ns::Value(*text) : ns::Value();
}
