#pragma once

// Texts the share client shows: translated through the main bundle's "HCNetworking"
// table, the English text being both key and fallback.

#include <string>

std::string VVSocialLocalizedString(const std::string& text);
