#include "wk/ScriptLiteral.h"

#include <cstdio>

namespace wk {

namespace {

// The length of the UTF-8 sequence at s[i], or 0 when it is not a valid one.
std::size_t utf8Length(std::string_view s, std::size_t i, unsigned& codePoint) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  if (b < 0x80) {
    codePoint = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, codePoint = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, codePoint = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, codePoint = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (c & 0x3F);
  }
  static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < kMin[n] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string JSStringLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  char buffer[8];
  for (std::size_t i = 0; i < text.size();) {
    unsigned cp = 0;
    const std::size_t n = utf8Length(text, i, cp);
    if (n == 0) {
      out += "\\uFFFD";
      ++i;
      continue;
    }
    switch (cp) {
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\x3C";
        break;
      case '>':
        out += "\\x3E";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          std::snprintf(buffer, sizeof buffer, "\\x%02X", cp);
          out += buffer;
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '\'';
  return out;
}

}  // namespace wk
