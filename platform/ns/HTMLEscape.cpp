/*
 * Copies text byte by byte in a single pass, so the ampersands it writes are not themselves
 * escaped.
 */
#include "ns/HTMLEscape.h"

namespace ns {

std::string escapingHTML(std::string_view text) {
  std::string out;
  // Only a lower bound: "a<b" grows from 3 bytes to 6.
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace ns
