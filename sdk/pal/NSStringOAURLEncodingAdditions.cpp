/*
 * Wraps the platform's percent escaping, adding reserved characters to the escaped set and
 * returning undecodable text unchanged when decoding fails.
 */
#include "pal/NSStringOAURLEncodingAdditions.h"

#include "ns/StringUtils.h"

namespace NSStringOAURLEncodingAdditions {

std::string URLEncodedString(std::string_view text) {
  return ns::addingPercentEscapes(text, {}, "!*'();:@&=+$,/?%#[]");
}

std::string URLDecodedString(std::string_view text) {
  return ns::replacingPercentEscapes(text).value_or(std::string(text));
}

}  // namespace NSStringOAURLEncodingAdditions
