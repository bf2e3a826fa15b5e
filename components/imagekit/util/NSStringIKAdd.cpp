/*
 * Gives UTF-8 strings the kit's digests, encodings, regular expressions, measuring, number reading
 * and scale suffixes. Digests, HMACs, Base64 and JSON convert the text to bytes and hand over to
 * the byte-buffer functions of the same name, while the numeric readers share one parser that
 * falls back to zero. Regular expressions run through a small owner of an ICU handle, which works
 * in UTF-16, so text is converted on the way in and matches on the way out. Ranges are therefore
 * in UTF-16 units, not bytes.
 */
#include "imagekit/util/NSStringIKAdd.h"

#include <unicode/uregex.h>

#include <cmath>
#include <limits>
#include <memory>

#include "imagekit/util/NSDataIKAdd.h"
#include "imagekit/util/NSNumberIKAdd.h"
#include "ns/Bundle.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/PathUtils.h"
#include "ns/UTF8.h"
#include "ns/UUID.h"
#include "ui/StringDrawing.h"

namespace {

// The ns::Data result is what makes the one-line wrappers below pick the byte-buffer overload
// instead of calling themselves.
ns::Data bytesOf(const std::string& text) { return ns::Data::fromString(text); }

// A compiled ICU expression over one text (ICU keeps a pointer to the text, so both live
// here together).
class Regex {
public:
  // Any failure, be it an oversized text or a pattern ICU rejects, leaves `re_` null instead of
  // raising, so callers must check valid() before using the object. The option bits are translated
  // one by one: 17, for example, sets case-insensitive (1) and multiline (16). Bits above 64 are
  // ignored.
  Regex(const std::string& text, const std::string& pattern, unsigned options) : text_(ns::toUTF16(text)) {
    std::u16string p = ns::toUTF16(pattern);
    if (p.size() > INT32_MAX || text_.size() > INT32_MAX) return;
    uint32_t flags = 0;
    if (options & 1) flags |= UREGEX_CASE_INSENSITIVE;
    if (options & 2) flags |= UREGEX_COMMENTS;
    if (options & 4) flags |= UREGEX_LITERAL;
    if (options & 8) flags |= UREGEX_DOTALL;
    if (options & 16) flags |= UREGEX_MULTILINE;
    if (options & 32) flags |= UREGEX_UNIX_LINES;
    if (options & 64) flags |= UREGEX_UWORD;
    UErrorCode status = U_ZERO_ERROR;
    re_ =
        uregex_open(reinterpret_cast<const UChar*>(p.data()), static_cast<int32_t>(p.size()), flags, nullptr, &status);
    if (U_FAILURE(status)) {
      if (re_) uregex_close(re_);
      re_ = nullptr;
      return;
    }
    // ICU reads straight from `text_` and makes no copy, so the string must not change or move
    // while the handle is open.
    uregex_setText(re_, reinterpret_cast<const UChar*>(text_.data()), static_cast<int32_t>(text_.size()), &status);
    if (U_FAILURE(status)) {
      uregex_close(re_);
      re_ = nullptr;
    }
  }
  ~Regex() {
    if (re_) uregex_close(re_);
  }
  // A copy would close the same handle twice and leave ICU pointing into the other object's text.
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool valid() const { return re_ != nullptr; }
  URegularExpression* get() const { return re_; }
  const std::u16string& text() const { return text_; }

  // The next match's range in UTF-16 units.
  std::optional<ns::Range> next() {
    UErrorCode status = U_ZERO_ERROR;
    if (!uregex_findNext(re_, &status) || U_FAILURE(status)) return std::nullopt;
    int32_t start = uregex_start(re_, 0, &status);
    int32_t end = uregex_end(re_, 0, &status);
    if (U_FAILURE(status) || start < 0 || end < start) return std::nullopt;
    return ns::Range{static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)};
  }

private:
  std::u16string text_;
  URegularExpression* re_ = nullptr;
};

// The small tolerance lets a scale that is 1 apart from rounding count as 1 and get no suffix.
bool isScaleOne(double scale) { return std::fabs(scale - 1) <= 1.1920928955078125e-7; }

std::string scaleSuffix(double scale) { return ns::format("@%@x", ns::Value(scale)); }

// A missing path, an unreadable file and bytes that are not UTF-8 all end in none, so a caller can
// simply try its next candidate.
std::optional<std::string> readUTF8(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  auto data = ns::readFile(*path);
  if (!data) return std::nullopt;
  return utf8String(*data);
}

}  // namespace

std::string md2String(const std::string& text) { return md2String(bytesOf(text)); }
std::string md4String(const std::string& text) { return md4String(bytesOf(text)); }
std::string md5String(const std::string& text) { return md5String(bytesOf(text)); }
std::string sha1String(const std::string& text) { return sha1String(bytesOf(text)); }
std::string sha224String(const std::string& text) { return sha224String(bytesOf(text)); }
std::string sha256String(const std::string& text) { return sha256String(bytesOf(text)); }
std::string sha384String(const std::string& text) { return sha384String(bytesOf(text)); }
std::string sha512String(const std::string& text) { return sha512String(bytesOf(text)); }
std::string crc32String(const std::string& text) { return crc32String(bytesOf(text)); }
std::string base64EncodedString(const std::string& text) { return base64EncodedString(bytesOf(text)); }
std::string hmacMD5StringWithKey(const std::string& t, std::string_view k) {
  return hmacMD5StringWithKey(bytesOf(t), k);
}
std::string hmacSHA1StringWithKey(const std::string& t, std::string_view k) {
  return hmacSHA1StringWithKey(bytesOf(t), k);
}
std::string hmacSHA224StringWithKey(const std::string& t, std::string_view k) {
  return hmacSHA224StringWithKey(bytesOf(t), k);
}
std::string hmacSHA256StringWithKey(const std::string& t, std::string_view k) {
  return hmacSHA256StringWithKey(bytesOf(t), k);
}
std::string hmacSHA384StringWithKey(const std::string& t, std::string_view k) {
  return hmacSHA384StringWithKey(bytesOf(t), k);
}
std::string hmacSHA512StringWithKey(const std::string& t, std::string_view k) {
  return hmacSHA512StringWithKey(bytesOf(t), k);
}

// None has two causes here: invalid Base64, or valid Base64 whose bytes are not UTF-8 text.
std::optional<std::string> stringWithBase64EncodedString(std::string_view base64) {
  auto data = dataWithBase64EncodedString(base64);
  if (!data) return std::nullopt;
  return utf8String(*data);
}

// Works byte by byte, so a character outside ASCII becomes one escape per UTF-8 byte: "é" gives
// "%C3%A9". "/" and "?" stay as they are, while "&", "=", "+" and "%" are escaped; encoding twice
// therefore turns "%20" into "%2520".
std::string stringByURLEncode(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and `c >>
  // 4` would index before the start of `hex`.
  for (unsigned char c : text) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                   c == '_' || c == '~' || c == '/' || c == '?';
    if (allowed) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> stringByURLDecode(const std::string& text) { return ns::removingPercentEncoding(text); }

// One pass over the source means that an inserted "&" is not escaped again: "<" gives "&lt;", not
// "&amp;lt;". Going by bytes cannot split a character, since all bytes of a multi-byte UTF-8
// sequence lie above ASCII.
std::string stringByEscapingHTML(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Without a font the system font at 12 points is used.
ui::Size sizeForFont(const std::string& text, const ui::FontPtr& font, ui::Size size, long mode) {
  ui::TextAttributes attributes;
  attributes.font = font ? font : ui::Font::systemFontOfSize(12);
  // A mode outside the enumeration is not cast; the attributes then keep their default line
  // breaking.
  if (mode >= 0 && mode <= static_cast<long>(ui::LineBreakMode::TruncatingMiddle))
    attributes.lineBreakMode = static_cast<ui::LineBreakMode>(mode);
  // The drawing layer lays out in fixed point, where "unlimited" is 0, not a huge size.
  auto limit = [](double v) { return v >= 1e9 ? 0.0 : v; };
  return ui::boundingRectOfString(text, ui::Size{limit(size.width), limit(size.height)}, attributes).size;
}

// Both sides are passed as the largest float, which sizeForFont turns into 0, its form of
// "unlimited".
double widthForFont(const std::string& text, const ui::FontPtr& font) {
  const double largest = std::numeric_limits<float>::max();
  return sizeForFont(text, font, ui::Size{largest, largest}, 0).width;
}

// Only the height is unlimited; the text wraps within `width`, unless that is 1e9 or more and so
// counts as unlimited too.
double heightForFont(const std::string& text, const ui::FontPtr& font, double width) {
  return sizeForFont(text, font, ui::Size{width, std::numeric_limits<float>::max()}, 0).height;
}

// Looks for a match anywhere in the text, so "abc" matches "b"; anchor the pattern to test the
// whole. A pattern that does not compile gives false.
bool matchesRegex(const std::string& text, const std::string& pattern, unsigned options) {
  Regex re(text, pattern, options);
  return re.valid() && re.next().has_value();
}

// The closure gets the match as UTF-8 but its range in UTF-16 units, so the range must not be used
// as byte offsets into `text`. Setting `*stop` ends the loop before the next search.
void enumerateRegexMatches(const std::string& text, const std::string& pattern, unsigned options,
                           const std::function<void(const std::string& match, ns::Range range, bool* stop)>& block) {
  if (!block || pattern.empty()) return;
  Regex re(text, pattern, options);
  if (!re.valid()) return;
  bool stop = false;
  while (!stop) {
    auto range = re.next();
    if (!range) break;
    block(ns::fromUTF16(std::u16string_view(re.text()).substr(range->location, range->length)), *range, &stop);
  }
}

// The replacement is an ICU template, in which "$1" stands for the first group and a backslash
// escapes: "(a)-(b)" with "$2-$1" turns "a-b" into "b-a". On any failure the text comes back
// unchanged.
std::string stringByReplacingRegex(const std::string& text, const std::string& pattern, unsigned options,
                                   const std::string& replacement) {
  Regex re(text, pattern, options);
  if (!re.valid()) return text;
  std::u16string templ = ns::toUTF16(replacement);
  if (templ.size() > INT32_MAX) return text;
  UErrorCode status = U_ZERO_ERROR;
  // The first pass has no buffer and only measures: ICU returns the length it needs and reports an
  // overflow, which is expected here and not an error.
  int32_t needed = uregex_replaceAll(re.get(), reinterpret_cast<const UChar*>(templ.data()),
                                     static_cast<int32_t>(templ.size()), nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return text;
  std::u16string out(static_cast<std::size_t>(needed), u'\0');
  // ICU functions do nothing when handed a failing status, so the overflow from the measuring pass
  // has to be cleared before the second one.
  status = U_ZERO_ERROR;
  uregex_reset(re.get(), 0, &status);
  uregex_replaceAll(re.get(), reinterpret_cast<const UChar*>(templ.data()), static_cast<int32_t>(templ.size()),
                    reinterpret_cast<UChar*>(out.data()), needed, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return text;
  return ns::fromUTF16(out);
}

std::optional<ns::Value> numberValue(const std::string& text) { return numberWithString(text); }

namespace {
// The narrow readers below cast this value's 64-bit integer, so what does not fit wraps instead of
// saturating: "300" read as an unsigned char gives 44, and "-1" gives 255. Zero can mean either
// "0" or text that is no number; numberValue tells the two apart.
ns::Value numberOrZero(const std::string& text) { return numberWithString(text).value_or(ns::Value(0)); }
}  // namespace

char charValue(const std::string& text) { return static_cast<char>(numberOrZero(text).integerValue()); }
unsigned char unsignedCharValue(const std::string& text) {
  return static_cast<unsigned char>(numberOrZero(text).integerValue());
}
short shortValue(const std::string& text) { return static_cast<short>(numberOrZero(text).integerValue()); }
unsigned short unsignedShortValue(const std::string& text) {
  return static_cast<unsigned short>(numberOrZero(text).integerValue());
}
unsigned int unsignedIntValue(const std::string& text) {
  return static_cast<unsigned int>(numberOrZero(text).integerValue());
}
long longValue(const std::string& text) { return static_cast<long>(numberOrZero(text).integerValue()); }
unsigned long unsignedLongValue(const std::string& text) {
  return static_cast<unsigned long>(numberOrZero(text).integerValue());
}
unsigned long long unsignedLongLongValue(const std::string& text) {
  return static_cast<unsigned long long>(numberOrZero(text).integerValue());
}
std::uint64_t unsignedIntegerValue(const std::string& text) {
  return static_cast<std::uint64_t>(numberOrZero(text).integerValue());
}

ns::Data dataValue(const std::string& text) { return bytesOf(text); }
std::optional<ns::Value> jsonValueDecoded(const std::string& text) { return jsonValueDecoded(bytesOf(text)); }
ns::Range rangeOfAll(const std::string& text) { return ns::Range{0, ns::utf16Length(text)}; }

std::string stringWithUUID() { return ns::UUID().UUIDString(); }

std::optional<std::string> stringWithUTF32Char(char32_t c) { return stringWithUTF32Chars(&c, 1); }

// One value that is no Unicode scalar (a surrogate, or above 0x10FFFF) rejects the whole array,
// not just itself. A length of zero gives an empty string, not none.
std::optional<std::string> stringWithUTF32Chars(const char32_t* chars, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    char32_t c = chars[i];
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    ns::utf8::append(out, c);
  }
  return out;
}

// Locations passed to the closure count from the start of `range`, not of the text: for "a😀b" and
// the range {1, 3}, the emoji is reported at {0, 2} and "b" at {2, 1}. Text that is not UTF-8 and
// ranges past the end produce no calls.
void enumerateUTF32CharInRange(const std::string& text, ns::Range range,
                               const std::function<void(char32_t c, ns::Range range, bool* stop)>& block) {
  if (!block || !ns::isValidUTF8(text)) return;
  const std::size_t total = ns::utf16Length(text);
  // Compared by subtraction because location + length could wrap around for huge values; the first
  // test ensures that the difference is not negative.
  if (range.location > total || range.length > total - range.location) return;
  std::string part = range.location == 0 && range.length == total ? text : ns::substringWithRange(text, range);
  std::size_t location = 0;
  bool stop = false;
  for (std::size_t pos = 0; pos < part.size() && !stop;) {
    auto d = ns::utf8::decode(part, pos);
    // A range that cuts a surrogate pair leaves no whole character there.
    if (!d.valid) return;
    std::size_t units = ns::utf8::utf16Units(d.scalar);
    block(d.scalar, ns::Range{location, units}, &stop);
    // Two positions advance side by side: `location` in UTF-16 units for the closure, `pos` in
    // bytes for the decoder. An emoji moves them by 2 and 4.
    location += units;
    pos += d.length;
  }
}

std::string stringByTrim(const std::string& text) { return ns::trimWhitespaceAndNewlines(text); }

// Puts the suffix at the very end, for names without an extension; stringByAppendingPathScale is
// the one that respects extensions.
std::string stringByAppendingNameScale(const std::string& text, double scale) {
  if (isScaleOne(scale) || text.empty() || text.ends_with('/')) return text;
  return text + scaleSuffix(scale);
}

std::string stringByAppendingPathScale(const std::string& text, double scale) {
  if (isScaleOne(scale) || text.empty() || text.ends_with('/')) return text;
  std::string ext = ns::path::pathExtension(text);
  if (ext.empty()) return text + scaleSuffix(scale);
  return text.substr(0, text.size() - ext.size() - 1) + scaleSuffix(scale) + "." + ext;
}

double pathScale(const std::string& text) {
  if (text.empty() || text.ends_with('/')) return 1;
  double scale = 1;
  // Option 16 is multiline, so "$" also matches before a line break; should several lines match,
  // the last one decides.
  enumerateRegexMatches(ns::path::deletingPathExtension(text), "@[0-9]+\\.?[0-9]*x$", 16,
                        [&](const std::string& match, ns::Range, bool*) {
                          // Drops the leading "@" and the trailing "x", leaving just the number.
                          scale = ns::doubleValue(std::string_view(match).substr(1, match.size() - 2));
                        });
  return scale;
}

bool isNotBlank(const std::string& text) {
  // Built once and deliberately not destroyed, so it stays usable even while the program's static
  // objects are being torn down.
  static const auto& blank = *new ns::CharacterSet(ns::CharacterSet::whitespaceAndNewlines());
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = ns::utf8::decode(text, pos);
    if (!blank.contains(d.scalar)) return true;
    pos += d.length;
  }
  return false;
}

bool containsString(const std::string& text, const std::optional<std::string>& string) {
  return string && ns::containsString(text, *string);
}

// Compares whole Unicode scalars, not bytes, and stops at the first member found; a null set
// contains nothing.
bool containsCharacterSet(const std::string& text, const ns::CharacterSet* set) {
  if (!set) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = ns::utf8::decode(text, pos);
    if (set->contains(d.scalar)) return true;
    pos += d.length;
  }
  return false;
}

// The name is tried as given first, then with "txt". The second attempt also runs when the first
// file exists but cannot be read as UTF-8.
std::optional<std::string> stringNamed(const std::string& name) {
  auto bundle = ns::Bundle::mainBundle();
  if (auto text = readUTF8(bundle->pathForResource(name, ""))) return text;
  return readUTF8(bundle->pathForResource(name, "txt"));
}
