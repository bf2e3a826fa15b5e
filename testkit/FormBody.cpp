/*
 * Turns request bodies into names, values and parts. A URL-encoded body is cut at "&" and "="
 * first and percent-decoded afterwards; a multipart body is walked from delimiter to delimiter
 * with one position that only moves forward. The caller takes the boundary from the content type
 * and hands it to the multipart reader. Both readers drop the whole result at the first malformed
 * piece, and no state is kept between calls.
 */
#include "testkit/FormBody.h"

#include "ns/Hex.h"

namespace testkit {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The value of `key` in a header value's parameters ("form-data; name=\"a\"; filename=b").
std::optional<std::string> parameter(std::string_view value, std::string_view key) {
  // The text before the first ";" is the header's main value and is skipped. `key` must be given
  // in lower case, because only the name found here is lowered.
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    const auto eq = value.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string name = lower(value.substr(pos, eq - pos));
    std::size_t i = eq + 1;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        // The backslash is dropped and the character after it kept, so an escaped quote does not
        // end the value.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v += value[i];
      }
      if (i >= value.size()) return std::nullopt;
      ++i;
    } else {
      while (i < value.size() && value[i] != ';') v += value[i++];
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    }
    if (name == key) return v;
    // Searching on from the end of the value keeps a ";" inside quotes from starting a new
    // parameter.
    pos = value.find(';', i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text, so "%4" at the end fails. "%4A" gives 4 * 16 + 10 =
      // 74, the letter J.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = ns::hexDigitValue(text[i + 1]), lo = ns::hexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parseForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  // Without this, an empty body would give one pair of empty strings.
  if (body.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const auto amp = body.find('&', start);
    const auto pair = body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const auto eq = pair.find('=');
    // Decoding after the split keeps "%26" in a value as data. A piece without "=" is a key with
    // an empty value: "a=1&b" gives ("a", "1") and ("b", "").
    auto key = percentDecode(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::optional<std::string>("") : percentDecode(pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  // Only the media type is lowered for the comparison; the boundary keeps its letter case, since
  // it is matched byte for byte in the body.
  if (lower(contentType.substr(0, contentType.find(';'))).find("multipart/") != 0) return std::nullopt;
  auto b = parameter(contentType, "boundary");
  if (!b || b->empty()) return std::nullopt;
  return b;
}

std::optional<std::vector<MultipartPart>> parseMultipart(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  if (body.substr(0, delimiter.size()) != delimiter) return std::nullopt;
  std::size_t pos = delimiter.size();
  std::vector<MultipartPart> parts;
  for (;;) {
    if (body.substr(pos, 2) == "--") {
      pos += 2;
      const auto rest = body.substr(pos);
      if (!rest.empty() && rest != "\r\n") return std::nullopt;
      return parts;
    }
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    MultipartPart part;
    for (;;) {
      const auto eol = body.find("\r\n", pos);
      if (eol == std::string_view::npos) return std::nullopt;
      const auto line = body.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      part.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // The CRLF in front of the delimiter belongs to the delimiter and is left out of the part's
    // body.
    const auto end = body.find("\r\n" + delimiter, pos);
    if (end == std::string_view::npos) return std::nullopt;
    part.body = std::string(body.substr(pos, end - pos));
    // Stops right behind the delimiter, where the next round tells the closing "--" from the CRLF
    // of another part.
    pos = end + 2 + delimiter.size();
    if (auto disposition = part.header("Content-Disposition")) {
      part.name = parameter(*disposition, "name").value_or("");
      part.fileName = parameter(*disposition, "filename");
    }
    part.contentType = part.header("Content-Type");
    parts.push_back(std::move(part));
  }
}

}  // namespace testkit
