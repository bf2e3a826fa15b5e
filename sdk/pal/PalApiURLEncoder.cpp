/*
 * Builds URL text from its parts, escaping keys and values separately from the address in front of
 * them, and then parses that text when a URL is wanted.
 */
#include "pal/PalApiURLEncoder.h"

#include "ns/StringUtils.h"

namespace {

std::string escapedKey(const std::string& key) { return ns::addingPercentEscapes(key, {}, "&#="); }

// Only the "=" run at the end is kept: in "a=b==" the loop stops at 3, so "a=b" is escaped and
// "==" put back, giving "a%3Db==".
std::string escapedValue(const std::string& value) {
  std::size_t padding = value.size();
  while (padding > 0 && value[padding - 1] == '=') --padding;
  return ns::addingPercentEscapes(std::string_view(value).substr(0, padding), {}, "&#=") + value.substr(padding);
}

}  // namespace

std::optional<std::string> PalApiURLEncoder::urlTextWithScheme(const std::optional<std::string>& scheme,
                                                               const std::optional<std::string>& host,
                                                               const std::optional<std::string>& path,
                                                               const ns::Dictionary& queryItem) {
  if (!scheme) return std::nullopt;
  std::string text = *scheme + "://" + host.value_or("") + path.value_or("");
  if (queryItem.empty()) return text;
  // Done before the "?" and the pairs are added, because those are escaped by their own rules and
  // a second pass over the whole text could escape them twice.
  text = ns::addingPercentEscapesForURLText(text);
  text += '?';
  bool first = true;
  for (const auto& [key, value] : queryItem) {
    if (!first) text += '&';
    first = false;
    text += escapedKey(key);
    text += '=';
    text += escapedValue(value.stringValue());
  }
  return text;
}

std::optional<ns::URL> PalApiURLEncoder::urlWithScheme(const std::optional<std::string>& scheme,
                                                       const std::optional<std::string>& host,
                                                       const std::optional<std::string>& path,
                                                       const ns::Dictionary& queryItem) {
  auto text = urlTextWithScheme(scheme, host, path, queryItem);
  if (!text) return std::nullopt;
  return ns::URL::URLWithString(*text);
}
