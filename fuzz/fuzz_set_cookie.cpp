// Reads Set-Cookie values as a reply for a fixed URL sets them (one field, and the folded
// form with several), stores them and asks the store for the URL's cookies. Whatever the
// bytes, every cookie made must belong to the URL's host and carry no control character,
// and the store must hand back only cookies that match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ns/URL.h"
#include "ns/url/HTTPCookieStorage.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool clean(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const ns::URL page = *ns::URL::URLWithString("https://www.example.com/a/b");
  ns::HTTPCookieStorage store;
  store.setCookieAcceptPolicy(ns::HTTPCookieAcceptPolicy::Always);
  std::vector<std::shared_ptr<ns::HTTPCookie>> made;
  if (auto one = ns::HTTPCookie::cookieFromSetCookie(bytes, page)) made.push_back(one);
  ns::HTTPHeaderFields fields;
  fields.set("Set-Cookie", bytes);
  for (auto& cookie : ns::HTTPCookie::cookiesWithResponseHeaderFields(fields, page)) made.push_back(cookie);
  for (const auto& cookie : made) {
    check(!cookie->name().empty() && clean(cookie->name()) && clean(cookie->value()) && clean(cookie->path()));
    check(ns::cookieDomainMatches(cookie->domain(), "www.example.com"));
    check(!cookie->path().empty() && cookie->path()[0] == '/');
  }
  store.setCookies(made, page, std::nullopt);
  for (const auto& cookie : store.cookiesForURL(page)) check(cookie->matches(page));
  (void)ns::HTTPCookie::requestHeaderFieldsWithCookies(store.cookies());
  return 0;
}
