// URL parsing and resolution: any text gives a URL or none, as isURLString says; accepted URLs
// answer every component and resolve against each other without failing.
#include <cstdlib>

#include "ns/URL.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t split = all.find('\n');
  std::string_view first = all.substr(0, split);
  std::string_view second = split == std::string_view::npos ? std::string_view() : all.substr(split + 1);
  auto base = ns::URL::URLWithString(first);
  // The quick check agrees with parsing ("" parses as the same document, and is no URL text).
  if (ns::URL::isURLString(first) != (!first.empty() && base.has_value())) std::abort();
  if (!base) return 0;
  if (ns::URL::URLWithString(base->absoluteString()) != base) std::abort();
  (void)base->host(), (void)base->port(), (void)base->user(), (void)base->password(), (void)base->path();
  (void)base->pathComponents(), (void)base->pathExtension(), (void)base->standardizedURL();
  ns::URL appended = base->URLByAppendingPathComponent(second);
  if (!ns::URL::URLWithString(appended.absoluteString())) std::abort();
  if (auto rel = ns::URL::URLWithString(second, *base)) {
    // "" (the same document, from a relative base) is the one text that stands alone only
    // with a base.
    if (!rel->absoluteString().empty() && !ns::URL::URLWithString(rel->absoluteString())) std::abort();
    (void)rel->lastPathComponent(), (void)rel->query(), (void)rel->fragment();
  }
  return 0;
}
