#pragma once

// The OAuth-style URL escaping of the Pal SDK (the OAURLEncodingAdditions group of the
// platform's string class), in a namespace so that the names stay the SDK's own.
// Thread-safe.

#include <string>
#include <string_view>

namespace NSStringOAURLEncodingAdditions {

// Escapes as UTF-8 with "!*'();:@&=+$,/?%#[]" escaped as well as everything a URL may not
// hold; nothing is decoded first.
std::string URLEncodedString(std::string_view text);
// Decodes every percent escape as UTF-8; a text whose escapes do not decode stays as it is.
std::string URLDecodedString(std::string_view text);

}  // namespace NSStringOAURLEncodingAdditions
