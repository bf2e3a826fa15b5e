#include "ns/url/HTTPURLResponse.h"

#include <charconv>

#include "ns/Format.h"

namespace ns {

namespace {

// Splits "a; k=v; k2=\"v 2\"" into its first item and its parameters (names in lower
// case, quoted values unquoted).
struct Parameters {
  std::string_view first;
  std::vector<std::pair<std::string, std::string>> params;
  const std::string* find(std::string_view name) const {
    for (const auto& [n, v] : params)
      if (n == name) return &v;
    return nullptr;
  }
};

Parameters splitParameters(std::string_view value) {
  Parameters out;
  std::size_t i = value.find(';');
  out.first = trimHTTPWhitespace(value.substr(0, i));
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    const std::size_t eq = value.find('=', i);
    const std::size_t semi = value.find(';', i);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string name = lowercaseASCII(trimHTTPWhitespace(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j];
      }
      i = value.find(';', j);
    } else {
      const std::size_t end = value.find(';', j);
      v = std::string(
          trimHTTPWhitespace(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    out.params.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isHTTPTokenChar(c)) return false;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string baseName(std::string name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

}  // namespace

ContentType parseContentType(std::string_view value) {
  ContentType out;
  const Parameters p = splitParameters(value);
  const auto slash = p.first.find('/');
  if (slash != std::string_view::npos && isToken(p.first.substr(0, slash)) && isToken(p.first.substr(slash + 1)))
    out.MIMEType = lowercaseASCII(p.first);
  if (const std::string* charset = p.find("charset"); charset && !charset->empty()) out.charset = *charset;
  return out;
}

std::optional<std::string> contentDispositionFilename(std::string_view value) {
  const Parameters p = splitParameters(value);
  if (const std::string* extended = p.find("filename*")) {
    // charset'language'percent-encoded; only UTF-8 and ASCII are taken.
    const auto q1 = extended->find('\'');
    const auto q2 = q1 == std::string::npos ? q1 : extended->find('\'', q1 + 1);
    if (q2 != std::string::npos) {
      const std::string charset = lowercaseASCII(extended->substr(0, q1));
      if (charset == "utf-8" || charset == "us-ascii") {
        std::string decoded;
        bool ok = true;
        for (std::size_t i = q2 + 1; i < extended->size() && ok; ++i) {
          if ((*extended)[i] != '%') {
            decoded += (*extended)[i];
            continue;
          }
          const int hi = i + 2 < extended->size() ? hexValue((*extended)[i + 1]) : -1;
          const int lo = hi >= 0 ? hexValue((*extended)[i + 2]) : -1;
          ok = lo >= 0;
          if (ok) decoded += static_cast<char>(hi * 16 + lo);
          i += 2;
        }
        if (ok) {
          std::string name = baseName(decoded);
          if (!name.empty()) return name;
        }
      }
    }
  }
  if (const std::string* plain = p.find("filename")) {
    std::string name = baseName(*plain);
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

namespace {

std::int64_t lengthOf(const HTTPHeaderFields& headers) {
  const std::string* v = headers.find("Content-Length");
  if (!v) return URLResponse::UnknownLength;
  const std::string_view t = trimHTTPWhitespace(*v);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || n < 0) return URLResponse::UnknownLength;
  return n;
}

}  // namespace

HTTPURLResponse::HTTPURLResponse(URL url, long statusCode, std::string HTTPVersion, HTTPHeaderFields headerFields)
    : URLResponse(std::move(url), std::nullopt, lengthOf(headerFields), std::nullopt),
      statusCode_(statusCode),
      version_(std::move(HTTPVersion)),
      headers_(std::move(headerFields)) {
  if (const std::string* type = headers_.find("Content-Type")) {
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
  if (statusCode >= 100 && statusCode < 200) return "informational";
  if (statusCode >= 200 && statusCode < 300) return "success";
  if (statusCode >= 300 && statusCode < 400) return "redirected";
  if (statusCode >= 400 && statusCode < 500) return "client error";
  return "server error";
}

std::string HTTPURLResponse::description() const {
  std::string fields;
  for (const auto& [n, v] : headers_) fields += "\n    \"" + n + "\" = \"" + v + "\";";
  return format("<NSHTTPURLResponse: %p> { URL: %s } { Status Code: %ld, Headers {%s\n} }",
                static_cast<const void*>(this), url_.absoluteString().c_str(), statusCode_, fields.c_str());
}

}  // namespace ns
