#pragma once

// The kit's reading of numbers from text.

#include <optional>
#include <string_view>

#include "ns/Value.h"

// Trimmed and lower-cased, "true"/"yes" and "false"/"no" are booleans and "nil", "null",
// "<null>" nothing; "0x..." and "-0x..." are 32-bit hexadecimal (a sign before the prefix
// negates); anything else is what a decimal number formatter of the current locale reads
// from the text as given. None for empty text or text that reads as no number.
std::optional<ns::Value> numberWithString(std::string_view text);
