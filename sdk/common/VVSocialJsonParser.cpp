/*
 * Turns JSON text into ns::Value trees by recursive descent. Both entry points go through
 * fragmentWithString, which clears old errors, checks the text, sets text_, pos_ and depth_, and
 * calls scanValue. That method picks a scanner by one character, and the array and dictionary
 * scanners call it again for what they hold. The scanners share pos_ and return false on failure;
 * callers may add a reason of their own on the way out, so one fault can leave several entries in
 * the trace.
 */
#include "common/VVSocialJsonParser.h"

#include <memory>

#include "ns/DecimalNumber.h"
#include "ns/Format.h"
#include "ns/Hex.h"
#include "ns/StringUtils.h"

namespace {

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a plain run inside a string: the quotation mark, the backslash, 0 to 31.
bool isSpecialInString(char c) {
  // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would count as below 32
  // without this cast.
  const auto u = static_cast<unsigned char>(c);
  return u < 32 || c == '"' || c == '\\';
}

// Picks one to four bytes by the size of the code point: U+20AC is below 0x10000 and becomes 0xE2,
// 0x82, 0xAC. Surrogates and values above 0x10FFFF are not checked for here; scanUnicodeChar
// passes neither.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The plainest value that holds the decimal exactly.
ns::Value numberValue(const ns::DecimalNumber& decimal) {
  // Signed comes first, so the unsigned form is left for integers from 9223372036854775808 to
  // 18446744073709551615.
  if (auto i = decimal.int64Value()) return ns::Value(*i);
  if (auto u = decimal.uint64Value()) return ns::Value(*u);
  const double d = decimal.doubleValue();
  // Prints the double and parses it again to see whether anything was lost. 0.5 comes back equal;
  // 0.1234567890123456789 has more digits than a double can carry and stays a DecimalNumber.
  if (auto back = ns::DecimalNumber::fromString(ns::numberDescription(d)); back && back->isEqual(decimal)) {
    return ns::Value(d);
  }
  return ns::Value(std::make_shared<ns::DecimalNumber>(decimal));
}

}  // namespace

std::optional<ns::Value> VVSocialJsonParser::objectWithString(std::optional<std::string_view> text) {
  auto value = fragmentWithString(text);
  if (!value) return std::nullopt;
  if (!value->isContainer()) {
    addErrorWithCode(VVSocialJsonErrorFragment, "Valid fragment, but not JSON");
    return std::nullopt;
  }
  return value;
}

std::optional<ns::Value> VVSocialJsonParser::fragmentWithString(std::optional<std::string_view> text) {
  clearErrorTrace();
  if (!text) {
    addErrorWithCode(VVSocialJsonErrorInput, "Input was 'nil'");
    return std::nullopt;
  }
  // Covers the whole text, even what follows a zero byte. Plain string bytes are later copied
  // unchanged, so invalid sequences must be stopped here.
  if (!ns::isValidUTF8(*text)) {
    addErrorWithCode(VVSocialJsonErrorInput, "Input was not valid UTF-8");
    return std::nullopt;
  }
  // The scanner reads up to the first zero byte, as over a C string.
  text_ = text->substr(0, text->find('\0'));
  pos_ = 0;
  // A failed scan returns without calling leaveLevel, so the depth left by an earlier text has to
  // be cleared.
  depth_ = 0;
  ns::Value value;
  bool ok = scanValue(value);
  if (ok) {
    skipWhitespace();
    // One value must fill the text: "1 2" fails on the 2, although an array may leave out its
    // commas.
    if (!scanIsAtEnd()) {
      addErrorWithCode(VVSocialJsonErrorGarbage, "Garbage after JSON");
      ok = false;
    }
  }
  // The view points into the caller's bytes, so it is dropped on success and failure alike.
  text_ = {};
  if (!ok) return std::nullopt;
  return value;
}

void VVSocialJsonParser::skipWhitespace() {
  while (isWhitespace(peek())) ++pos_;
}

bool VVSocialJsonParser::scanValue(ns::Value& out) {
  skipWhitespace();
  const char c = peek();
  // Steps past the character first, so each scanRest method starts right behind the one that
  // selected it. At the end of the text pos_ lands one past the size, which peek and scanIsAtEnd
  // still treat as the end.
  ++pos_;
  switch (c) {
    case '{':
      return scanRestOfDictionary(out);
    case '[':
      return scanRestOfArray(out);
    case '"': {
      std::string s;
      if (!scanRestOfString(s)) return false;
      out = ns::Value(std::move(s));
      return true;
    }
    case 't':
      if (!scanRestOfLiteral("rue", "Expected 'true'")) return false;
      out = ns::Value(true);
      return true;
    case 'f':
      if (!scanRestOfLiteral("alse", "Expected 'false'")) return false;
      out = ns::Value(false);
      return true;
    case 'n':
      if (!scanRestOfLiteral("ull", "Expected 'null'")) return false;
      out = ns::Value();
      return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      // scanNumber checks the sign and first digit itself and includes them in the text it
      // converts, so the step is undone.
      --pos_;
      return scanNumber(out);
    case '+':
      addErrorWithCode(VVSocialJsonErrorNumber, "Leading + disallowed in number");
      return false;
    case '\0':
      addErrorWithCode(VVSocialJsonErrorEndOfInput, "Unexpected end of string");
      return false;
    default:
      addErrorWithCode(VVSocialJsonErrorParse, "Unrecognised leading character");
      return false;
  }
}

// A remainder shorter than the word just compares unequal. What follows the word is not examined,
// so [truefalse] gives two elements.
bool VVSocialJsonParser::scanRestOfLiteral(std::string_view rest, const char* error) {
  if (text_.substr(pos_, rest.size()) != rest) {
    addErrorWithCode(VVSocialJsonErrorParse, error);
    return false;
  }
  pos_ += rest.size();
  return true;
}

// Starts after the opening bracket. Each turn either closes the array or reads one element and an
// optional comma. out is assigned at the closing bracket, so a failure puts no partial array in
// it.
bool VVSocialJsonParser::scanRestOfArray(ns::Value& out) {
  if (!enterLevel()) return false;
  ns::Array array;
  array.reserve(8);
  while (!scanIsAtEnd()) {
    skipWhitespace();
    if (peek() == ']') {
      ++pos_;
      leaveLevel();
      out = ns::Value(std::move(array));
      return true;
    }
    ns::Value element;
    if (!scanValue(element)) {
      addErrorWithCode(VVSocialJsonErrorParse, "Expected value while parsing array");
      return false;
    }
    array.push_back(std::move(element));
    skipWhitespace();
    if (peek() == ',') {
      ++pos_;
      skipWhitespace();
      // Without this look ahead, the next turn would meet the bracket and close the array as if no
      // comma had been there.
      if (peek() == ']') {
        addErrorWithCode(VVSocialJsonErrorTrailingComma, "Trailing comma disallowed in array");
        return false;
      }
    }
  }
  addErrorWithCode(VVSocialJsonErrorEndOfInput, "End of input while parsing array");
  return false;
}

bool VVSocialJsonParser::scanRestOfDictionary(ns::Value& out) {
  if (!enterLevel()) return false;
  ns::Dictionary dictionary;
  while (!scanIsAtEnd()) {
    skipWhitespace();
    if (peek() == '}') {
      ++pos_;
      leaveLevel();
      out = ns::Value(std::move(dictionary));
      return true;
    }
    std::string key;
    if (peek() != '"') {
      addErrorWithCode(VVSocialJsonErrorParse, "Object key string expected");
      return false;
    }
    ++pos_;
    if (!scanRestOfString(key)) {
      addErrorWithCode(VVSocialJsonErrorParse, "Object key string expected");
      return false;
    }
    skipWhitespace();
    if (peek() != ':') {
      addErrorWithCode(VVSocialJsonErrorParse, "Expected ':' separating key and value");
      return false;
    }
    ++pos_;
    ns::Value value;
    if (!scanValue(value)) {
      // Each enclosing object adds its key, so the trace shows the path to the bad value. The key
      // is moved away further down, after this use.
      addErrorWithCode(VVSocialJsonErrorParse, ns::format("Object value expected for key: %@", key));
      return false;
    }
    dictionary.set(std::move(key), std::move(value));
    skipWhitespace();
    if (peek() == ',') {
      ++pos_;
      skipWhitespace();
      if (peek() == '}') {
        addErrorWithCode(VVSocialJsonErrorTrailingComma, "Trailing comma disallowed in object");
        return false;
      }
    }
  }
  addErrorWithCode(VVSocialJsonErrorEndOfInput, "End of input while parsing object");
  return false;
}

// Starts after the opening quote. Each turn copies a run of plain bytes at once, then handles the
// byte that ended it: closing quote, escape or failure.
bool VVSocialJsonParser::scanRestOfString(std::string& out) {
  do {
    const std::size_t start = pos_;
    while (!scanIsAtEnd() && !isSpecialInString(text_[pos_])) ++pos_;
    out.append(text_.substr(start, pos_ - start));

    const char c = peek();
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') {
      // peek gives zero at the end, so a string cut off within a plain run is reported here as
      // '0x0'.
      addErrorWithCode(VVSocialJsonErrorControl, ns::format("Unescaped control character '0x%x'",
                                                            static_cast<unsigned>(static_cast<unsigned char>(c))));
      return false;
    }
    ++pos_;
    const char escape = peek();
    switch (escape) {
      case '"':
      case '\\':
      case '/':
        out.push_back(escape);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        ++pos_;
        char32_t cp = 0;
        if (!scanUnicodeChar(cp)) {
          addErrorWithCode(VVSocialJsonErrorUnicode, "Broken unicode character");
          return false;
        }
        appendUTF8(out, cp);
        // Leaves the position on the last hex digit, as the other escapes leave it on
        // their letter.
        --pos_;
        break;
      }
      default:
        addErrorWithCode(
            VVSocialJsonErrorEscape,
            ns::format("Illegal escape sequence '0x%x'", static_cast<unsigned>(static_cast<unsigned char>(escape))));
        return false;
    }
    ++pos_;
  } while (!scanIsAtEnd());
  addErrorWithCode(VVSocialJsonErrorEndOfInput, "Unexpected EOF while parsing string");
  return false;
}

bool VVSocialJsonParser::scanUnicodeChar(char32_t& out) {
  char32_t hi = 0;
  if (!scanHexQuad(hi)) {
    addErrorWithCode(VVSocialJsonErrorUnicode, "Missing hex quad");
    return false;
  }
  if (hi >= 0xD800 && hi < 0xDC00) {
    char32_t lo = 0;
    if (peek() != '\\' || peek(1) != 'u') {
      addErrorWithCode(VVSocialJsonErrorUnicode, "Missing low character in surrogate pair");
      return false;
    }
    pos_ += 2;
    if (!scanHexQuad(lo)) {
      addErrorWithCode(VVSocialJsonErrorUnicode, "Missing low character in surrogate pair");
      return false;
    }
    if (lo < 0xDC00 || lo > 0xDFFF) {
      addErrorWithCode(VVSocialJsonErrorUnicode, "Invalid low surrogate char");
      return false;
    }
    out = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
    return true;
  }
  if (hi >= 0xDC00 && hi < 0xE000) {
    addErrorWithCode(VVSocialJsonErrorUnicode, "Invalid high character in surrogate pair");
    return false;
  }
  out = hi;
  return true;
}

// Builds the value from the left: 20AC goes through 0x2, 0x20 and 0x20A to 0x20AC. On success pos_
// is behind the fourth digit.
bool VVSocialJsonParser::scanHexQuad(char32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = ns::hexDigitValue(peek());
    if (d < 0) {
      addErrorWithCode(VVSocialJsonErrorUnicode, "Missing hex digit in quad");
      return false;
    }
    out = out * 16 + static_cast<char32_t>(d);
    ++pos_;
  }
  return true;
}

bool VVSocialJsonParser::scanNumber(ns::Value& out) {
  const std::size_t start = pos_;
  if (peek() == '-') ++pos_;
  // Looks at two characters, so 0, -0 and 0.5 pass while 01 and -01 fail.
  if (peek() == '0' && isDigit(peek(1))) {
    addErrorWithCode(VVSocialJsonErrorNumber, "Leading 0 disallowed in number");
    return false;
  }
  if (!isDigit(peek())) {
    addErrorWithCode(VVSocialJsonErrorNumber, "No digits after initial minus");
    return false;
  }
  while (isDigit(peek())) ++pos_;
  if (peek() == '.') {
    ++pos_;
    if (!isDigit(peek())) {
      addErrorWithCode(VVSocialJsonErrorNumber, "No digits after decimal point");
      return false;
    }
    while (isDigit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '-' || peek() == '+') ++pos_;
    if (!isDigit(peek())) {
      addErrorWithCode(VVSocialJsonErrorNumber, "No digits after exponent");
      return false;
    }
    while (isDigit(peek())) ++pos_;
  }
  // Converts the original digits, sign included, without a detour through double that could round
  // them. In 12x the slice is 12, and the x is left for the caller to judge.
  auto decimal = ns::DecimalNumber::fromString(text_.substr(start, pos_ - start));
  if (!decimal) {
    addErrorWithCode(VVSocialJsonErrorNumber, "Failed creating decimal instance");
    return false;
  }
  out = numberValue(*decimal);
  return true;
}
