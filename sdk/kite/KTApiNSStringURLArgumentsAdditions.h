#pragma once

// The Kite SDK's escaping of texts for URLs. Escaping writes every UTF-8 byte of a
// character it escapes as "%XX" (upper-case hex); characters legal in a URL (ASCII letters,
// digits and !$&'()*+,-./:;=?@_~) stay unless a rule below escapes them too.

#include <optional>
#include <string>
#include <string_view>

// For a query value: also escapes !*'();:@&=+$,/?%#[]
std::string ktApi_stringByEscapingForURLArgument(std::string_view text);
// Escapes only what a URL cannot hold; ;/?:@=&$-_.+!*'(),% stay as they are.
std::string ktApi_stringByEscapingForURLArgumentOnly(std::string_view text);
// Escapes everything but ASCII letters, digits and -._
std::string ktApi_stringByEncodeUrl(std::string_view text);
// "+" becomes a space, then escapes are decoded; nullopt when an escape is malformed or
// the result is not UTF-8.
std::optional<std::string> ktApi_stringByUnescapingFromURLArgument(std::string_view text);
// "+" becomes a space and "\X" (either case) becomes "%", then escapes are decoded, as
// above.
std::optional<std::string> ktApi_stringByEncodeByJsonAndUrlEncode(std::string_view text);
