/*
 * Builds URL helpers on the escaping pair; parsing splits before it decodes, so an escaped "&" or
 * "=" stays inside its value.
 */
#include "pal/NSStringURLExtend.h"

#include "ns/StringUtils.h"
#include "pal/NSStringOAURLEncodingAdditions.h"

namespace NSStringURLExtend {

std::string trim(std::string_view text) { return ns::trimWhitespaceAndNewlines(text); }

std::string stringByEncodeUrl(std::string_view text) {
  return NSStringOAURLEncodingAdditions::URLEncodedString(NSStringOAURLEncodingAdditions::URLDecodedString(text));
}

ns::Dictionary dictionaryByParseUrlFromSeparator(std::string_view text, std::string_view separator) {
  ns::Dictionary pairs;
  const auto at = separator.empty() ? std::string_view::npos : text.find(separator);
  if (at == std::string_view::npos) return pairs;
  for (const auto& piece : ns::componentsSeparatedByString(text.substr(at + separator.size()), "&")) {
    const auto parts = ns::componentsSeparatedByString(piece, "=");
    // After the separator, "a=1&b&=2&c=3=4" yields only a -> 1: "b" has one part, "=2" an empty
    // key and "c=3=4" three parts.
    if (parts.size() != 2 || parts[0].empty()) continue;
    pairs.set(NSStringOAURLEncodingAdditions::URLDecodedString(parts[0]),
              NSStringOAURLEncodingAdditions::URLDecodedString(parts[1]));
  }
  return pairs;
}

}  // namespace NSStringURLExtend
