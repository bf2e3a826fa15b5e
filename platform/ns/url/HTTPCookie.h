#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ns/Date.h"
#include "ns/Object.h"
#include "ns/URL.h"
#include "ns/Value.h"
#include "ns/url/HTTPHeaderFields.h"

namespace ns {

// Which cookies a store or session accepts, with the platform's values.
enum class HTTPCookieAcceptPolicy : unsigned {
  Always = 0,
  Never = 1,
  OnlyFromMainDocumentDomain = 2,
};

// Property keys of a cookie's dictionary form, with the platform's names.
inline constexpr const char* HTTPCookieName = "Name";
inline constexpr const char* HTTPCookieValue = "Value";
inline constexpr const char* HTTPCookieDomain = "Domain";
inline constexpr const char* HTTPCookiePath = "Path";
inline constexpr const char* HTTPCookieExpires = "Expires";
inline constexpr const char* HTTPCookieMaximumAge = "Max-Age";
inline constexpr const char* HTTPCookieSecure = "Secure";
inline constexpr const char* HTTPCookieOriginURL = "OriginURL";
inline constexpr const char* HTTPCookieDiscard = "Discard";
inline constexpr const char* HTTPCookieHTTPOnly = "HttpOnly";

// One HTTP cookie. Immutable; share it freely.
//
// The domain of a cookie set with a Domain attribute starts with "." and matches that
// domain and every host below it; a cookie set without one is for its host alone (its
// domain has no leading dot).
class HTTPCookie : public Object {
public:
  struct Fields {
    std::string name;
    std::string value;
    std::string domain;
    std::string path = "/";
    std::optional<Date> expiresDate;  // none: ends with the session
    bool secure = false;
    bool HTTPOnly = false;
  };
  explicit HTTPCookie(Fields fields);

  // From a dictionary with the keys above: Name, Value, Path and either Domain or
  // OriginURL are required; null when one is missing or a text has a control character.
  static std::shared_ptr<HTTPCookie> cookieWithProperties(const Value& properties);
  // The cookies of a reply's Set-Cookie fields, as the reply for url sets them. The fields
  // may be folded into one value with ", " (Expires dates keep their commas); cookies that
  // the URL may not set (another domain, a malformed line) are left out.
  static std::vector<std::shared_ptr<HTTPCookie>> cookiesWithResponseHeaderFields(const HTTPHeaderFields& fields,
                                                                                  const URL& url);
  // One Set-Cookie value; null when it is malformed or url may not set it.
  static std::shared_ptr<HTTPCookie> cookieFromSetCookie(std::string_view line, const URL& url);
  // {"Cookie": "a=1; b=2"}, or no field for no cookies.
  static HTTPHeaderFields requestHeaderFieldsWithCookies(const std::vector<std::shared_ptr<HTTPCookie>>& cookies);

  const std::string& name() const { return f_.name; }
  const std::string& value() const { return f_.value; }
  const std::string& domain() const { return f_.domain; }
  const std::string& path() const { return f_.path; }
  const std::optional<Date>& expiresDate() const { return f_.expiresDate; }
  bool isSessionOnly() const { return !f_.expiresDate; }
  bool isSecure() const { return f_.secure; }
  bool isHTTPOnly() const { return f_.HTTPOnly; }
  Value properties() const;

  // Whether a request for url carries this cookie: domain, path and secure rules.
  bool matches(const URL& url) const;
  bool isExpired(const Date& now) const { return f_.expiresDate && *f_.expiresDate <= now; }
  // Same name, domain (case ignored) and path: one replaces the other in a store.
  bool sameIdentity(const HTTPCookie& other) const;

  std::string className() const override { return "NSHTTPCookie"; }
  // "<NSHTTPCookie name:\"a\" value:\"1\" domain:\".example.com\" path:\"/\" expiresDate:... isSecure:FALSE>"
  std::string description() const override;
  bool isEqual(const Object& other) const override;

private:
  Fields f_;
};

// Whether host lies in a cookie's domain (".example.com" covers example.com and its
// subdomains; "example.com" only that host).
bool cookieDomainMatches(std::string_view cookieDomain, std::string_view host);

// The time an HTTP date names (IMF-fixdate and the two obsolete forms); none when it does
// not parse.
std::optional<Date> parseHTTPDate(std::string_view text);

}  // namespace ns
