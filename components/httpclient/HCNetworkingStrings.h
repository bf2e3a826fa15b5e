#pragma once

// Texts the HTTP client shows (error descriptions and failure reasons, reachability
// statuses): translated through the main bundle's "HCNetworking" table, the English text
// being both key and fallback.

#include <string>

std::string HCLocalizedString(const std::string& text);
