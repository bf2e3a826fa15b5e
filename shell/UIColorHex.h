#pragma once

// Colours from the configuration file's six-hex-digit texts ("FF5A5F").

#include <optional>
#include <string_view>

#include "ui/Color.h"

// Red, green and blue from the character pairs at 0, 2 and 4, each read as strtoul reads
// base 16 (so "#FF8200" shifts every pair and "1G" reads 1); anything after the sixth
// character is ignored. Opaque. White for a text shorter than six characters or none. A
// pair with a minus sign wraps to a huge value, which is clamped to full intensity.
ui::ColorPtr ColorWithHex(std::string_view hex);
ui::ColorPtr ColorWithHex(const std::optional<std::string>& hex);
