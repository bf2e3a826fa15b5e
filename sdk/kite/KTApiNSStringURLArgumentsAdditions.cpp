/*
 * Percent-escapes and decodes URL text through the ns helpers, each function differing only in its
 * character sets or replacements.
 */
#include "kite/KTApiNSStringURLArgumentsAdditions.h"

#include "ns/StringUtils.h"

std::string ktApi_stringByEscapingForURLArgument(std::string_view text) {
  return ns::addingPercentEscapes(text, {}, "!*'();:@&=+$,/?%#[]");
}

std::string ktApi_stringByEscapingForURLArgumentOnly(std::string_view text) {
  // Sparing "%" keeps existing escapes: "%20" stays, where the function above gives "%2520".
  return ns::addingPercentEscapes(text, ";/?:@=&$-_.+!*'(),%");
}

std::string ktApi_stringByEncodeUrl(std::string_view text) {
  return ns::addingPercentEscapes(text, {}, ":/?#[]@!$ &'()*+,;=\"<>%{}|\\^~`");
}

std::optional<std::string> ktApi_stringByUnescapingFromURLArgument(std::string_view text) {
  // Replacing before decoding lets an escaped plus survive: "a+b%2Bc" gives "a b+c".
  return ns::removingPercentEncoding(ns::stringByReplacingOccurrencesOfString(text, "+", " "));
}

std::optional<std::string> ktApi_stringByEncodeByJsonAndUrlEncode(std::string_view text) {
  std::string replaced = ns::stringByReplacingOccurrencesOfString(text, "+", " ");
  // "\X26" becomes "%26", decoded below to "&"; a "%" already present is decoded too.
  replaced = ns::stringByReplacingOccurrencesOfString(replaced, "\\X", "%");
  replaced = ns::stringByReplacingOccurrencesOfString(replaced, "\\x", "%");
  return ns::removingPercentEncoding(replaced);
}
