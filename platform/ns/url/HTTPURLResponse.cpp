/*
 * Turns the header fields of an HTTP reply into typed values: MIME type, charset, expected length
 * and file name. The constructor derives the first three once, while the file name is worked out
 * at each call. Content-Type and Content-Disposition values both go through walkParameters, which
 * splits them at semicolons and understands quoted strings. Input that cannot be parsed leaves its
 * value unset or unknown and reports no error. The remaining code makes text: status phrases and
 * the debug description.
 */
#include "ns/url/HTTPURLResponse.h"

#include <charconv>

#include "ns/Format.h"
#include "ns/Hex.h"

namespace ns {

namespace {

// Walks "a; k=v; k2=\"v 2\"": returns its first item and hands each parameter to
// visit(name, value) (name trimmed, as written; quoted value unquoted) until visit returns
// false. The value only lives for the call.
template <typename Visit>
std::string_view walkParameters(std::string_view value, Visit&& visit) {
  std::size_t i = value.find(';');
  const std::string_view first = trimHTTPWhitespace(value.substr(0, i));
  std::string unquoted;
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    const std::size_t eq = value.find('=', i);
    const std::size_t semi = value.find(';', i);
    // An item without its own '=' is skipped: in "a; flag; k=v" the semicolon after flag comes
    // before the next '=', so the walk moves on to it. With no '=' left, i becomes that semicolon
    // or npos, and npos ends the loop.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    const std::string_view name = trimHTTPWhitespace(value.substr(i, eq - i));
    std::size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string_view v;
    if (j < value.size() && value[j] == '"') {
      unquoted.clear();
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        // A backslash makes the next character literal, so \" does not end the string. A backslash
        // that is the last character of the value is kept as it is.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        unquoted += value[j];
      }
      v = unquoted;
      // The search starts at the closing quote, so a semicolon inside the quotes does not split
      // the value. Text between the quote and the next semicolon is dropped; an unclosed string
      // runs to the end of the value.
      i = value.find(';', j);
    } else {
      const std::size_t end = value.find(';', j);
      v = trimHTTPWhitespace(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j));
      i = end;
    }
    if (!visit(name, v)) break;
  }
  return first;
}

// The value of the first parameter of that name (any letter case), or nullopt.
std::optional<std::string> parameter(std::string_view value, std::string_view name) {
  std::optional<std::string> out;
  walkParameters(value, [&](std::string_view n, std::string_view v) {
    if (!equalsIgnoringASCIICase(n, name)) return true;
    // A copy is needed, as v may point into the walk's own buffer, which is gone once the walk
    // returns.
    out.emplace(v);
    return false;
  });
  return out;
}

// Cuts after the last slash of either kind, so "dir\a.txt" and "dir/a.txt" both give "a.txt". A
// name that ends in a slash becomes empty, which the callers treat as no name.
std::string baseName(std::string name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

}  // namespace

// The two parts are independent: "html; charset=utf-8" yields a charset but no MIME type. The
// first charset parameter ends the walk even when it is empty, so a later one is not looked at.
ContentType parseContentType(std::string_view value) {
  ContentType out;
  const std::string_view type = walkParameters(value, [&](std::string_view name, std::string_view v) {
    if (!equalsIgnoringASCIICase(name, "charset")) return true;
    if (!v.empty()) out.charset.emplace(v);
    return false;
  });
  // Two tokens around the first '/' (not a token character itself), lowered in the same pass.
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return out;
  // Lowering works on a copy that is stored only after the whole type has passed, so an early
  // return leaves MIMEType unset.
  std::string MIMEType(type);
  for (std::size_t i = 0; i < MIMEType.size(); ++i) {
    char& c = MIMEType[i];
    if (i != slash && !isHTTPTokenChar(c)) return out;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  out.MIMEType = std::move(MIMEType);
  return out;
}

std::optional<std::string> contentDispositionFilename(std::string_view value) {
  // The extended form is tried first. A missing quote mark, another charset, a bad escape or an
  // empty result all fall through to the plain "filename" below.
  if (const std::optional<std::string> extended = parameter(value, "filename*")) {
    // charset'language'percent-encoded; only UTF-8 and ASCII are taken.
    const auto q1 = extended->find('\'');
    const auto q2 = q1 == std::string::npos ? q1 : extended->find('\'', q1 + 1);
    if (q2 != std::string::npos) {
      const std::string charset = lowercaseASCII(extended->substr(0, q1));
      if (charset == "utf-8" || charset == "us-ascii") {
        std::string decoded;
        bool ok = true;
        // For "UTF-8'en'%41.txt" the quotes are at 5 and 8, so decoding starts at 9; %41 gives 4 *
        // 16 + 1 = 65, 'A'. An escape needs two hex digits before the end of the text, otherwise
        // ok ends the loop.
        for (std::size_t i = q2 + 1; i < extended->size() && ok; ++i) {
          if ((*extended)[i] != '%') {
            decoded += (*extended)[i];
            continue;
          }
          const int hi = i + 2 < extended->size() ? hexDigitValue((*extended)[i + 1]) : -1;
          const int lo = hi >= 0 ? hexDigitValue((*extended)[i + 2]) : -1;
          ok = lo >= 0;
          if (ok) decoded += static_cast<char>(hi * 16 + lo);
          i += 2;
        }
        if (ok) {
          // Directories are cut after decoding, so an encoded slash counts too: "a%2Fb.txt" gives
          // "b.txt".
          std::string name = baseName(decoded);
          if (!name.empty()) return name;
        }
      }
    }
  }
  if (const std::optional<std::string> plain = parameter(value, "filename")) {
    std::string name = baseName(*plain);
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

namespace {

std::int64_t parseLength(std::string_view value) {
  const std::string_view t = trimHTTPWhitespace(value);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole trimmed text must be one non-negative number. Empty text, a value too large for 64
  // bits, "-5" and a folded "12, 12" all give UnknownLength.
  if (ec != std::errc() || end != t.data() + t.size() || n < 0) return URLResponse::UnknownLength;
  return n;
}

}  // namespace

// The base class starts with no MIME type, length or encoding, and the body fills in what the
// headers provide. The pointers refer to values inside headers_, so the list must not change until
// both are parsed. The first field of each name wins.
HTTPURLResponse::HTTPURLResponse(URL url, long statusCode, std::string HTTPVersion, HTTPHeaderFields headerFields)
    : URLResponse(std::move(url), std::nullopt, UnknownLength, std::nullopt),
      statusCode_(statusCode),
      version_(std::move(HTTPVersion)),
      headers_(std::move(headerFields)) {
  // One pass over the fields for both.
  const std::string* length = nullptr;
  const std::string* type = nullptr;
  for (const auto& [name, value] : headers_) {
    if (!length && equalsIgnoringASCIICase(name, "Content-Length"))
      length = &value;
    else if (!type && equalsIgnoringASCIICase(name, "Content-Type"))
      type = &value;
  }
  if (length) expectedContentLength_ = parseLength(*length);
  if (type) {
    ContentType ct = parseContentType(*type);
    MIMEType_ = std::move(ct.MIMEType);
    textEncodingName_ = std::move(ct.charset);
  }
}

std::string HTTPURLResponse::suggestedFilename() const {
  if (const std::string* disposition = headers_.find("Content-Disposition")) {
    if (auto name = contentDispositionFilename(*disposition)) return *name;
  }
  return URLResponse::suggestedFilename();
}

std::string HTTPURLResponse::localizedStringForStatusCode(long statusCode) {
  switch (statusCode) {
    case 100:
      return "continue";
    case 101:
      return "switching protocols";
    case 200:
      return "no error";
    case 201:
      return "created";
    case 202:
      return "accepted";
    case 203:
      return "non-authoritative information";
    case 204:
      return "no content";
    case 205:
      return "reset content";
    case 206:
      return "partial content";
    case 300:
      return "multiple choices";
    case 301:
      return "moved permanently";
    case 302:
      return "found";
    case 303:
      return "see other";
    case 304:
      return "not modified";
    case 305:
      return "needs proxy";
    case 307:
      return "temporarily redirected";
    case 400:
      return "bad request";
    case 401:
      return "unauthorized";
    case 402:
      return "payment required";
    case 403:
      return "forbidden";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 406:
      return "unacceptable";
    case 407:
      return "proxy authentication required";
    case 408:
      return "request timed out";
    case 409:
      return "conflict";
    case 410:
      return "no longer exists";
    case 411:
      return "length required";
    case 412:
      return "precondition failed";
    case 413:
      return "request too large";
    case 414:
      return "requested URL too long";
    case 415:
      return "unsupported media type";
    case 416:
      return "requested range not satisfiable";
    case 417:
      return "expectation failed";
    case 500:
      return "internal server error";
    case 501:
      return "unimplemented";
    case 502:
      return "bad gateway";
    case 503:
      return "service unavailable";
    case 504:
      return "gateway timed out";
    case 505:
      return "unsupported version";
    default:
      break;
  }
  // Codes without a phrase of their own get that of their class: 418 gives "client error".
  // Anything outside 100 to 499 that reaches the end, such as 0 or 700, gives "server error".
  if (statusCode >= 100 && statusCode < 200) return "informational";
  if (statusCode >= 200 && statusCode < 300) return "success";
  if (statusCode >= 300 && statusCode < 400) return "redirected";
  if (statusCode >= 400 && statusCode < 500) return "client error";
  return "server error";
}

std::string HTTPURLResponse::description() const {
  std::string fields;
  for (const auto& [n, v] : headers_) fields += "\n    \"" + n + "\" = \"" + v + "\";";
  // The temporary string from absoluteString() lives until the end of this full expression, so its
  // c_str() stays valid during the call.
  return format("<NSHTTPURLResponse: %p> { URL: %s } { Status Code: %ld, Headers {%s\n} }",
                static_cast<const void*>(this), url_.absoluteString().c_str(), statusCode_, fields.c_str());
}

}  // namespace ns
