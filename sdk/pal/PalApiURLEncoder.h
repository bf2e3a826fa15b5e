#pragma once

// URL text from a scheme, host, path and query pairs: "scheme://host/path?k=v&k=v", with
// every character that may not stand in a URL percent-escaped as UTF-8. ":", "/", "?", "+"
// and the Base64 alphabet stay as they are, so Base64 values travel unchanged; "&", "#" and
// "=" inside a key or value are escaped so that a value cannot split the query (a value's
// trailing "=" run, Base64 padding, stays). Stateless; any thread.

#include <optional>
#include <string>

#include "ns/URL.h"
#include "ns/Value.h"

class PalApiURLEncoder {
public:
  // Pairs in the dictionary's order (values are texts; others are written as their text).
  // nullopt without a scheme, or when the text does not make a URL.
  static std::optional<ns::URL> urlWithScheme(const std::optional<std::string>& scheme,
                                              const std::optional<std::string>& host,
                                              const std::optional<std::string>& path, const ns::Dictionary& queryItem);
  // The text urlWithScheme makes a URL of.
  static std::optional<std::string> urlTextWithScheme(const std::optional<std::string>& scheme,
                                                      const std::optional<std::string>& host,
                                                      const std::optional<std::string>& path,
                                                      const ns::Dictionary& queryItem);
};
