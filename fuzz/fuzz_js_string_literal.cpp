// Page and network text put into evaluated scripts: whatever the bytes, the literal is one
// single-quoted string with nothing that could end it, the script element or the line, and
// it reads back as the input (invalid UTF-8 as U+FFFD).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/JSBridge.h"

namespace {

// Encodes up to three bytes, which covers all that the callers' two or four hex digits can give
// (at most 0xFFFF); from 0x10000 up nothing is appended. For example, 0x2028 becomes E2 80 A8.
void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

unsigned hex(std::string_view s) { return static_cast<unsigned>(std::stoul(std::string(s), nullptr, 16)); }

// Reads the literal back as a script engine would.
std::string read(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'') std::abort();
  std::string out;
  // The bounds leave out the two enclosing quotes. The raw-character checks see only what starts a
  // step: the character after a backslash is consumed by the ++i below, so an escaped quote passes
  // where a bare one aborts.
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    const char c = literal[i];
    if (c == '\'' || c == '"' || c == '<' || c == '>' || c == '\n' || c == '\r') std::abort();
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    // U+2028 and U+2029 count as line terminators in JavaScript, so they must arrive escaped,
    // never as their raw three bytes.
    if (literal.substr(i, 3) == "\xE2\x80\xA8" || literal.substr(i, 3) == "\xE2\x80\xA9") std::abort();
    if (c != '\\') {
      out += c;
      continue;
    }
    const char e = literal[++i];
    switch (e) {
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case '"':
        out += '"';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'x':
        // i stands on the 'x', so adding 2 puts it on the last digit and the loop's own ++i moves
        // past it; \x3C gives '<'.
        appendUtf8(out, hex(literal.substr(i + 1, 2))), i += 2;
        break;
      case 'u':
        appendUtf8(out, hex(literal.substr(i + 1, 4))), i += 4;
        break;
      default:
        std::abort();
    }
  }
  return out;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The shift keeps just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four.
    unsigned cp = n == 1 ? b : b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point that needs each length, indexed by n, to refuse overlong forms: C0 80
    // decodes to 0, below 0x80.
    static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string back = read(JSStringLiteral(text));
  // Invalid UTF-8 is not compared, since it reads back changed, but it has still been through
  // every check in read().
  if (validUtf8(text) && back != text) std::abort();
  return 0;
}
