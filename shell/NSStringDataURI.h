#pragma once

// Base64 text wrapped as a data URI, as it stands (no check, no line-break removal).

#include <string>
#include <string_view>

std::string pngDataURIWithContent(std::string_view base64);
std::string jpgDataURIWithContent(std::string_view base64);
