/*
 * Builds the literal in one pass: each step decodes one UTF-8 scalar, writes it escaped or copies
 * its bytes as they are, then moves on by its length. For example, the input a'b comes out as
 * 'a\'b'.
 */
#include "wk/ScriptLiteral.h"

#include <cstdio>

#include "ns/UTF8.h"

namespace wk {

std::string JSStringLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  char buffer[8];
  for (std::size_t i = 0; i < text.size();) {
    const ns::utf8::Decoded decoded = ns::utf8::decode(text, i);
    const char32_t cp = decoded.scalar;
    const std::size_t n = decoded.length;
    // Moves on by one byte only, whatever length was decoded, so a good character right after a
    // bad byte is kept.
    if (!decoded.valid) {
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
          // Byte 0x01 becomes \x01, four characters and the terminator, which fit the buffer.
          std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned>(cp));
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
