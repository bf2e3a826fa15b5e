/*
 * Turns Set-Cookie text and property dictionaries into cookies, decides which requests carry them,
 * and writes them out again as a Cookie field or a dictionary. A reply's folded Set-Cookie value
 * is first cut back into single lines, and each line is then parsed against the URL that sent it;
 * a refused line yields null and is dropped without affecting the others. Both factories fill a
 * local Fields and build the cookie only after their checks pass. The leading dot of the domain
 * links parsing to matching: it is the only record of whether a cookie covers subdomains or one
 * host.
 */
#include "ns/url/HTTPCookie.h"

#include <curl/curl.h>

#include <cstdlib>
#include <sstream>

namespace ns {

namespace {

constexpr std::size_t kMaxCookieBytes = 4096;  // name and value together, as browsers allow

bool hasControl(std::string_view s) {
  // Unsigned, so that bytes from 0x80 up (UTF-8 text) do not turn negative and count as below
  // 0x20. A tab counts as a control character.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The default path of a cookie: the request path up to (not including) its last '/'.
std::string defaultPath(const URL& url) {
  std::string path = url.path().value_or("");
  if (path.empty() || path[0] != '/') return "/";
  const auto slash = path.rfind('/');
  // "/a" has its only slash at the front, and cutting there would leave an empty path. "/a/b" and
  // "/a/" both give "/a".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A prefix match that must end at a segment boundary: "/a" covers "/a" and "/a/b" but not "/ab".
// The size comparison comes before the index, so the index stays inside requestPath.
bool pathMatches(const std::string& cookiePath, const std::string& requestPath) {
  if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
  return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

// A colon is enough for IPv6; otherwise the host must consist of digits and dots. Numeric ranges
// are not checked.
bool isIPAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  for (char c : host)
    if ((c < '0' || c > '9') && c != '.') return false;
  return !host.empty();
}

}  // namespace

std::optional<Date> parseHTTPDate(std::string_view text) {
  const std::string copy(trimHTTPWhitespace(text));
  if (copy.empty() || copy.size() > 128) return std::nullopt;
  // curl_getdate reads up to a terminating NUL, which a string_view does not promise, hence the
  // copy. It returns -1 for text it cannot parse.
  const time_t t = curl_getdate(copy.c_str(), nullptr);
  if (t == -1) return std::nullopt;
  return Date::fromTimeIntervalSince1970(static_cast<double>(t));
}

bool cookieDomainMatches(std::string_view cookieDomain, std::string_view host) {
  const std::string h = lowercaseASCII(host);
  if (cookieDomain.empty()) return false;
  if (cookieDomain.front() != '.') return lowercaseASCII(cookieDomain) == h;
  const std::string d = lowercaseASCII(cookieDomain.substr(1));
  if (h == d) return true;
  return !isIPAddress(h) && h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 &&
         h[h.size() - d.size() - 1] == '.';
}

HTTPCookie::HTTPCookie(Fields fields) : f_(std::move(fields)) {}

std::shared_ptr<HTTPCookie> HTTPCookie::cookieWithProperties(const Value& properties) {
  Fields f;
  // Reads a key as text; a URL object gives its absolute string, so OriginURL may be either. Any
  // other type counts as missing.
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const Value* v = properties.find(key);
    if (!v) return std::nullopt;
    if (const std::string* s = v->getString()) return *s;
    if (const auto url = v->getObject<URL>()) return url->absoluteString();
    return std::nullopt;
  };
  auto name = text(HTTPCookieName);
  auto value = text(HTTPCookieValue);
  auto path = text(HTTPCookiePath);
  auto domain = text(HTTPCookieDomain);
  // An explicit Domain wins over OriginURL. A domain taken from the origin's host has no leading
  // dot, so the cookie is for that host alone.
  if (!domain)
    if (auto origin = text(HTTPCookieOriginURL))
      if (auto url = URL::URLWithString(*origin)) domain = url->host();
  if (!name || !value || !path || !domain || name->empty() || domain->empty()) return nullptr;
  if (hasControl(*name) || hasControl(*value) || hasControl(*path) || hasControl(*domain)) return nullptr;
  f.name = *name;
  f.value = *value;
  f.path = *path;
  f.domain = lowercaseASCII(*domain);
  if (const Value* e = properties.find(HTTPCookieExpires)) {
    if (const Date* d = e->getDate())
      f.expiresDate = *d;
    else if (const std::string* s = e->getString())
      f.expiresDate = parseHTTPDate(*s);
  }
  // Read after Expires so that a valid Max-Age overrides it. The whole text must be a number:
  // "3600" counts, while "3600s" stops at the "s" and leaves the expiry as it was.
  if (const Value* m = properties.find(HTTPCookieMaximumAge)) {
    const std::string s = m->stringValue();
    char* end = nullptr;
    const long long seconds = std::strtoll(s.c_str(), &end, 10);
    if (end && *end == '\0' && !s.empty()) f.expiresDate = Date::fromTimeIntervalSinceNow(static_cast<double>(seconds));
  }
  // Has the last word on expiry: "TRUE" makes a session cookie even when Expires or Max-Age gave a
  // date.
  if (const Value* d = properties.find(HTTPCookieDiscard); d && d->stringValue() == "TRUE") f.expiresDate.reset();
  // A bool counts by its value; anything else that is not null turns the flag on, so the "TRUE"
  // text written by properties() reads back as set.
  if (const Value* s = properties.find(HTTPCookieSecure)) f.secure = s->isBool() ? s->boolValue() : !s->isNull();
  if (const Value* s = properties.find(HTTPCookieHTTPOnly)) f.HTTPOnly = s->isBool() ? s->boolValue() : !s->isNull();
  return std::make_shared<HTTPCookie>(std::move(f));
}

std::shared_ptr<HTTPCookie> HTTPCookie::cookieFromSetCookie(std::string_view line, const URL& url) {
  const std::optional<std::string> host = url.host();
  if (!host || host->empty()) return nullptr;
  std::string_view rest = line;
  const auto semi = rest.find(';');
  const std::string_view pair = trimHTTPWhitespace(rest.substr(0, semi));
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  // Splits at the first '=', so the value may contain more of them: "a=b=c" is the name "a" with
  // the value "b=c".
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return nullptr;
  Fields f;
  f.name = std::string(trimHTTPWhitespace(pair.substr(0, eq)));
  f.value = std::string(trimHTTPWhitespace(pair.substr(eq + 1)));
  if (f.name.empty() || f.name.size() + f.value.size() > kMaxCookieBytes || hasControl(f.name) || hasControl(f.value) ||
      f.name.find_first_of(" \t,") != std::string::npos)
    return nullptr;
  // The defaults for a line without Domain or Path: this host alone, and the directory of the
  // request path. They are set first so that the attributes below can replace them.
  f.domain = lowercaseASCII(*host);
  f.path = defaultPath(url);
  std::optional<Date> expires;
  std::optional<Date> maxAge;
  // Each pass cuts one attribute off the front of rest. Unknown names and the empty ones left by
  // ";;" match no branch, and a repeated attribute generally overrides the earlier one.
  while (!rest.empty()) {
    const auto next = rest.find(';');
    const std::string_view attribute = trimHTTPWhitespace(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const auto aeq = attribute.find('=');
    const std::string key = lowercaseASCII(trimHTTPWhitespace(attribute.substr(0, aeq)));
    const std::string_view value =
        aeq == std::string_view::npos ? std::string_view() : trimHTTPWhitespace(attribute.substr(aeq + 1));
    // Checked before the name is looked at, so a control character in an unknown attribute also
    // rejects the whole cookie.
    if (hasControl(value)) return nullptr;
    if (key == "domain" && !value.empty()) {
      std::string domain = lowercaseASCII(value);
      if (domain.front() != '.') domain.insert(domain.begin(), '.');
      // A domain of one label ("com") would reach every site under it.
      if (domain.find('.', 1) == std::string::npos && domain.substr(1) != f.domain) return nullptr;
      if (!cookieDomainMatches(domain, *host)) return nullptr;
      // An address has no subdomains, so it is kept without the dot and compared exactly.
      f.domain = isIPAddress(domain.substr(1)) ? domain.substr(1) : domain;
    } else if (key == "path") {
      // A path that does not begin with '/' is ignored, and the path set so far stays.
      if (!value.empty() && value.front() == '/') f.path = std::string(value);
    } else if (key == "expires") {
      expires = parseHTTPDate(value);
    } else if (key == "max-age") {
      const std::string s(value);
      char* end = nullptr;
      const long long seconds = std::strtoll(s.c_str(), &end, 10);
      // Zero or less becomes the distant past, so the cookie is already expired and a store
      // deletes its stored counterpart.
      if (!s.empty() && end && *end == '\0')
        maxAge = seconds <= 0 ? Date::distantPast() : Date::fromTimeIntervalSinceNow(static_cast<double>(seconds));
    } else if (key == "secure") {
      f.secure = true;
    } else if (key == "httponly") {
      f.HTTPOnly = true;
    }
  }
  // Max-Age wins over Expires whichever came first in the line, which is why the two are collected
  // separately.
  f.expiresDate = maxAge ? maxAge : expires;
  return std::make_shared<HTTPCookie>(std::move(f));
}

std::vector<std::shared_ptr<HTTPCookie>> HTTPCookie::cookiesWithResponseHeaderFields(const HTTPHeaderFields& fields,
                                                                                     const URL& url) {
  std::vector<std::shared_ptr<HTTPCookie>> cookies;
  const std::string* folded = fields.find("Set-Cookie");
  if (!folded) return cookies;
  // Undo the folding: a comma starts a new cookie unless it is the one of an Expires date
  // ("expires=Wed, 09 Jun ...").
  std::vector<std::string> lines;
  std::string current;
  std::string_view all = *folded;
  std::size_t start = 0;
  // Includes the end itself: after a trailing comma one empty piece remains, and the pass that
  // finds no further comma is the one that leaves the loop.
  while (start <= all.size()) {
    const auto comma = all.find(',', start);
    const std::string_view piece = all.substr(start, comma == std::string_view::npos ? all.npos : comma - start);
    current += piece;
    const std::string low = lowercaseASCII(current);
    const auto at = low.rfind("expires=");
    // The comma belongs to a date when only a weekday follows the last "expires=" (8 characters):
    // no ';' and one to nine characters, "Wednesday" being the longest. In "a=1; expires=Wed, 09
    // Jun 2021 10:18:14 GMT, b=2" the first comma sees "Wed" and is kept; the second sees 29
    // characters and ends the cookie.
    const bool insideDate = at != std::string::npos && low.find(';', at) == std::string::npos &&
                            std::string_view(low).substr(at + 8).find_first_not_of(" ") != std::string::npos &&
                            trimHTTPWhitespace(std::string_view(low).substr(at + 8)).size() <= 9;
    if (comma == std::string_view::npos) {
      lines.push_back(current);
      break;
    }
    if (insideDate) {
      current += ',';
    } else {
      lines.push_back(current);
      current.clear();
    }
    start = comma + 1;
  }
  for (const std::string& line : lines)
    if (auto cookie = cookieFromSetCookie(line, url)) cookies.push_back(std::move(cookie));
  return cookies;
}

// Joins the cookies in the order given and skips nulls. It does not check domain, path or expiry,
// so the caller must pass only cookies that suit the request.
HTTPHeaderFields HTTPCookie::requestHeaderFieldsWithCookies(const std::vector<std::shared_ptr<HTTPCookie>>& cookies) {
  HTTPHeaderFields fields;
  std::string value;
  for (const auto& c : cookies) {
    if (!c) continue;
    if (!value.empty()) value += "; ";
    value += c->name() + "=" + c->value();
  }
  if (!value.empty()) fields.set("Cookie", value);
  return fields;
}

// The form that cookieWithProperties reads back. Exactly one of Expires and Discard is present,
// and a flag that is off is left out rather than written as false.
Value HTTPCookie::properties() const {
  Dictionary d;
  d.set(HTTPCookieName, f_.name);
  d.set(HTTPCookieValue, f_.value);
  d.set(HTTPCookieDomain, f_.domain);
  d.set(HTTPCookiePath, f_.path);
  if (f_.expiresDate) d.set(HTTPCookieExpires, *f_.expiresDate);
  if (f_.secure) d.set(HTTPCookieSecure, "TRUE");
  if (f_.HTTPOnly) d.set(HTTPCookieHTTPOnly, "TRUE");
  if (!f_.expiresDate) d.set(HTTPCookieDiscard, "TRUE");
  return Value(std::move(d));
}

// Expiry is not considered here; callers check isExpired themselves. A URL without a path is
// matched as "/".
bool HTTPCookie::matches(const URL& url) const {
  const auto host = url.host();
  if (!host || !cookieDomainMatches(f_.domain, *host)) return false;
  if (f_.secure && lowercaseASCII(url.scheme().value_or("")) != "https") return false;
  std::string path = url.path().value_or("/");
  if (path.empty()) path = "/";
  return pathMatches(f_.path, path);
}

// The leading dot is part of the domain, so "example.com" and ".example.com" are two different
// cookies.
bool HTTPCookie::sameIdentity(const HTTPCookie& other) const {
  return f_.name == other.f_.name && f_.path == other.f_.path &&
         lowercaseASCII(f_.domain) == lowercaseASCII(other.f_.domain);
}

std::string HTTPCookie::description() const {
  std::ostringstream out;
  out << "<NSHTTPCookie name:\"" << f_.name << "\" value:\"" << f_.value << "\" domain:\"" << f_.domain << "\" path:\""
      << f_.path << "\" expiresDate:" << (f_.expiresDate ? f_.expiresDate->description() : "(null)")
      << " sessionOnly:" << (f_.expiresDate ? "FALSE" : "TRUE") << " isSecure:" << (f_.secure ? "TRUE" : "FALSE")
      << ">";
  return out.str();
}

// Stricter than sameIdentity: value, expiry and both flags must agree as well.
bool HTTPCookie::isEqual(const Object& other) const {
  const auto* o = dynamic_cast<const HTTPCookie*>(&other);
  return o && sameIdentity(*o) && f_.value == o->f_.value && f_.expiresDate == o->f_.expiresDate &&
         f_.secure == o->f_.secure && f_.HTTPOnly == o->f_.HTTPOnly;
}

}  // namespace ns
