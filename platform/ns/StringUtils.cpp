/*
 * Measures, searches, compares, splits, converts and percent-escapes UTF-8 text held in byte
 * strings. Functions that take or return UTF-16 positions walk the text from its start with
 * utf8::decode, adding up the units of each character, so their cost grows with the length of the
 * text. Text handed to GLib's case functions as a whole goes through sanitizeUTF8 first, because
 * those functions require valid UTF-8. The number readers share one idea of leading space, and the
 * escaping functions share addingPercentEncoding and isValidUTF8. Apart from two character sets
 * built on first use, the functions keep no state between calls.
 */
#include "ns/StringUtils.h"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "ns/Hex.h"
#include "ns/UTF8.h"

namespace ns {

namespace {

// Strings returned by GLib must be released with g_free, so this deleter lets a unique_ptr own
// them on every return path.
struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, GFreeDeleter>;

// Byte offset for a UTF-16 offset; inside a surrogate pair it rounds down or up.
std::size_t byteBoundary(std::string_view s, std::size_t unit, bool roundUp) {
  std::size_t n = 0, i = 0;
  while (i < s.size() && n < unit) {
    auto d = utf8::decode(s, i);
    std::size_t u = utf8::utf16Units(d.scalar);
    // The character would step over the wanted unit, so the offset lies between its two
    // surrogates. In "a😀b", unit 2 gives byte 1 when rounding down and byte 5 when rounding up.
    if (n + u > unit) return roundUp ? i + d.length : i;
    n += u;
    i += d.length;
  }
  // A unit past the end comes out as s.size(), which callers can pass to substr without it
  // throwing.
  return i;
}

bool isLenientSpace(char32_t c) {
  // The range 0x0A to 0x0D takes in line feed, vertical tab, form feed and carriage return. The
  // GLib lookup is needed only from 0x80 up, as the ASCII cases are settled before it.
  return c == ' ' || c == '\t' || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
         (c >= 0x80 && g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR);
}

std::size_t skipLenientSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = utf8::decode(s, i);
    if (!d.valid || !isLenientSpace(d.scalar)) break;
    i += d.length;
  }
  return i;
}

// Sign and digits after leading space, saturating at the given bounds.
std::int64_t readInteger(std::string_view s, std::int64_t min, std::int64_t max) {
  // A sign counts only directly before the digits: "- 5" stops at the space after the sign and
  // reads 0.
  std::size_t i = skipLenientSpace(s);
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Accumulate as a negative number so min's magnitude fits.
  std::int64_t value = 0;
  // Once set, the remaining digits are still stepped over but no longer change the value.
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int digit = s[i] - '0';
    if (!overflow) {
      // Tests whether value * 10 - digit would fall below the 64-bit minimum, before computing it.
      // With value -922337203685477580, digit 8 still fits and gives exactly the minimum, while
      // digit 9 makes the limit -922337203685477579 and sets overflow.
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
        overflow = true;
      else
        value = value * 10 - digit;
    }
  }
  if (overflow) return negative ? min : max;
  if (negative) return std::max(value, min);
  // The 64-bit minimum has no positive counterpart, so negating it would be undefined. It stands
  // here for 9223372036854775808, one more than the largest value.
  if (value == std::numeric_limits<std::int64_t>::min()) return max;
  return std::min(-value, max);
}

// Pairs each character with the byte offset where it starts. Folding here maps one character to
// one character, so an index into the result is also a character index into s, and a match can be
// led back to bytes.
std::vector<std::pair<char32_t, std::size_t>> foldedScalars(std::string_view s, bool fold) {
  std::vector<std::pair<char32_t, std::size_t>> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf8::decode(s, i);
    out.emplace_back(fold ? static_cast<char32_t>(g_unichar_tolower(d.scalar)) : d.scalar, i);
    i += d.length;
  }
  return out;
}

// Uses full case folding, which may turn one character into several, such as "ß" into "ss".
// Offsets in the result therefore don't correspond to offsets in s, which is why rangeOfString
// uses foldedScalars instead.
std::string caseFold(std::string_view s) {
  std::string clean = sanitizeUTF8(s);
  GString_ folded(g_utf8_casefold(clean.data(), static_cast<gssize>(clean.size())));
  return folded ? std::string(folded.get()) : clean;
}

}  // namespace

std::size_t utf16Length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf8::decode(s, i);
    n += utf8::utf16Units(d.scalar);
    i += d.length;
  }
  return n;
}

std::u16string toUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf8::decode(s, i);
    i += d.length;
    if (d.scalar >= 0x10000) {
      // Characters from 0x10000 up are split into two units of ten bits each. U+1F600 leaves v =
      // 0xF600, whose upper bits 0x3D give 0xD83D and whose lower bits 0x200 give 0xDE00.
      char32_t v = d.scalar - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(d.scalar);
    }
  }
  return out;
}

std::string fromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // Only a high surrogate directly followed by a low one forms a pair. The bounds test comes
    // before s[i + 1] is read, so a high surrogate at the end falls through to the replacement
    // below.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      // The low surrogate has been used up, and without this step it would be read again as a lone
      // one.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    utf8::append(out, c);
  }
  return out;
}

bool isValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Runs of ASCII, most text, 32 bytes at a time, then eight.
    std::uint64_t word;
    if (s.size() - i >= 4 * sizeof word) {
      // memcpy is used because i may be at any alignment. A byte is ASCII exactly when its top bit
      // is clear, so one mask over the combined words tests all 32 bytes.
      std::uint64_t words[4];
      std::memcpy(words, s.data() + i, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) == 0) {
        i += sizeof words;
        continue;
      }
    }
    if (s.size() - i >= sizeof word) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    // At least one of the next bytes may be non-ASCII, or fewer than eight are left. One character
    // is decoded and the word tests are tried again; i stays on a character boundary because ASCII
    // bytes are whole characters.
    auto d = utf8::decode(s, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string sanitizeUTF8(std::string_view s) {
  // Valid text is copied in one piece, and the rebuilding below runs only when something has to be
  // replaced.
  if (isValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf8::decode(s, i);
    if (d.valid)
      out.append(s.substr(i, d.length));
    else
      utf8::append(out, 0xFFFD);
    i += d.length;
  }
  return out;
}

std::optional<std::size_t> byteOffsetForUTF16Offset(std::string_view s, std::size_t utf16Offset) {
  std::size_t n = 0, i = 0;
  while (i < s.size() && n < utf16Offset) {
    auto d = utf8::decode(s, i);
    n += utf8::utf16Units(d.scalar);
    i += d.length;
  }
  // The count misses the target when the text ended too soon or the last character stepped over
  // it. For "😀" and offset 1, n goes from 0 to 2 and the answer is none.
  if (n != utf16Offset) return std::nullopt;
  return i;
}

std::size_t utf16OffsetForByteOffset(std::string_view s, std::size_t byteOffset) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size() && i < byteOffset;) {
    auto d = utf8::decode(s, i);
    n += utf8::utf16Units(d.scalar);
    i += d.length;
  }
  return n;
}

char16_t characterAtIndex(std::string_view s, std::size_t utf16Index) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf8::decode(s, i);
    if (d.scalar >= 0x10000) {
      char32_t v = d.scalar - 0x10000;
      // A character outside the basic plane takes up two indexes, n for its high surrogate and n +
      // 1 for its low one.
      if (n == utf16Index) return static_cast<char16_t>(0xD800 + (v >> 10));
      if (n + 1 == utf16Index) return static_cast<char16_t>(0xDC00 + (v & 0x3FF));
      n += 2;
    } else {
      if (n == utf16Index) return static_cast<char16_t>(d.scalar);
      ++n;
    }
    i += d.length;
  }
  return 0;
}

std::string substringWithRange(std::string_view s, Range r) {
  // NotFound is a large but ordinary number, so a failed search's range is turned away here
  // instead of being clamped.
  if (r.location == NotFound) return {};
  std::size_t begin = byteBoundary(s, r.location, false);
  // Length may be huge when a caller means "to the end". The sum is held at the largest value, as
  // a wrapped sum would give an end before the beginning.
  std::size_t endUnit = r.length > std::numeric_limits<std::size_t>::max() - r.location
                            ? std::numeric_limits<std::size_t>::max()
                            : r.location + r.length;
  std::size_t end = byteBoundary(s, endUnit, true);
  // A location past the end puts both bounds at s.size(), which gives an empty string.
  if (end <= begin) return {};
  return std::string(s.substr(begin, end - begin));
}

std::string substringFromIndex(std::string_view s, std::size_t utf16Index) {
  return std::string(s.substr(byteBoundary(s, utf16Index, false)));
}

std::string substringToIndex(std::string_view s, std::size_t utf16Index) {
  return std::string(s.substr(0, byteBoundary(s, utf16Index, true)));
}

// Finds the match in bytes first, then converts its start and length to UTF-16 units at the end.
// Without case folding the bytes are compared directly; with it, both strings become arrays of
// folded characters. AnchoredSearch allows a match only at the start, or only at the end when
// combined with BackwardsSearch.
Range rangeOfString(std::string_view s, std::string_view needle, unsigned options) {
  const Range none{NotFound, 0};
  if (needle.empty() || s.empty()) return none;
  bool backwards = options & BackwardsSearch, anchored = options & AnchoredSearch;
  std::size_t byteStart = 0, byteLength = 0;
  bool found = false;
  if (!(options & CaseInsensitiveSearch)) {
    std::size_t pos;
    if (anchored) {
      if (!backwards && hasPrefix(s, needle))
        pos = 0;
      else if (backwards && hasSuffix(s, needle))
        pos = s.size() - needle.size();
      else
        return none;
    } else {
      pos = backwards ? s.rfind(needle) : s.find(needle);
      if (pos == std::string_view::npos) return none;
    }
    byteStart = pos, byteLength = needle.size(), found = true;
  } else {
    auto hay = foldedScalars(s, true), pat = foldedScalars(needle, true);
    // Also keeps the subtraction for last from wrapping below zero.
    if (pat.size() > hay.size()) return none;
    auto matchAt = [&](std::size_t k) {
      for (std::size_t j = 0; j < pat.size(); ++j)
        if (hay[k + j].first != pat[j].first) return false;
      return true;
    };
    std::size_t last = hay.size() - pat.size();
    std::size_t k = 0;
    if (anchored) {
      k = backwards ? last : 0;
      found = matchAt(k);
    } else if (backwards) {
      // Testing t before lowering it lets the unsigned counter reach index 0 and then stop.
      for (std::size_t t = last + 1; t-- > 0;)
        if (matchAt(t)) {
          k = t, found = true;
          break;
        }
    } else {
      for (std::size_t t = 0; t <= last; ++t)
        if (matchAt(t)) {
          k = t, found = true;
          break;
        }
    }
    if (!found) return none;
    byteStart = hay[k].second;
    // The length is taken from s, not from the needle, because letters that fold alike may differ
    // in size. The Kelvin sign takes three bytes and matches a one-byte "k".
    std::size_t byteEnd = k + pat.size() < hay.size() ? hay[k + pat.size()].second : s.size();
    byteLength = byteEnd - byteStart;
  }
  std::size_t loc = utf16OffsetForByteOffset(s, byteStart);
  return Range{loc, utf16Length(s.substr(byteStart, byteLength))};
}

// Both strings are converted because UTF-16 order differs from UTF-8 byte order. U+1F600 starts
// with unit 0xD83D and so sorts before U+FF5E, though its UTF-8 bytes sort after it.
ComparisonResult compare(std::string_view a, std::string_view b, unsigned options) {
  std::u16string ua, ub;
  if (options & CaseInsensitiveSearch) {
    ua = toUTF16(caseFold(a));
    ub = toUTF16(caseFold(b));
  } else {
    ua = toUTF16(a);
    ub = toUTF16(b);
  }
  int c = ua.compare(ub);
  return c < 0   ? ComparisonResult::OrderedAscending
         : c > 0 ? ComparisonResult::OrderedDescending
                 : ComparisonResult::OrderedSame;
}

ComparisonResult caseInsensitiveCompare(std::string_view a, std::string_view b) {
  return compare(a, b, CaseInsensitiveSearch);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return caseInsensitiveCompare(a, b) == ComparisonResult::OrderedSame;
}

namespace {

// Each ASCII capital letter of the eight bytes made small; other bytes as they are.
std::uint64_t foldASCIICase(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  // With the top bits removed, the additions below can't carry into the neighbouring byte: the
  // largest sum is 0x7F + 0x3F = 0xBE.
  const std::uint64_t low7 = w & ~high;
  const std::uint64_t atLeastA = low7 + ones * (0x80 - 'A');  // high bit: low7 >= 'A'
  const std::uint64_t beyondZ = low7 + ones * (0x7f - 'Z');   // high bit: low7 > 'Z'
  // Keeps the top bit of bytes from 'A' to 'Z'. The ~w term drops bytes of 0x80 and above, which
  // would otherwise pass for the letters their low seven bits spell.
  const std::uint64_t capital = atLeastA & ~beyondZ & ~w & high;
  // Shifting 0x80 right by two gives 0x20, the bit that separates the cases: 'A' (0x41) becomes
  // 'a' (0x61), while '[' (0x5B) is left alone.
  return w | (capital >> 2);
}

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

char foldASCIICase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

bool detail::equalsIgnoringASCIICase(const char* a, const char* b, std::size_t size) {
  // Both pointers must have size readable bytes. Short inputs go byte by byte because the final
  // eight-byte load would start before the beginning.
  if (size < 8) {
    for (std::size_t i = 0; i < size; ++i)
      if (a[i] != b[i] && foldASCIICase(a[i]) != foldASCIICase(b[i])) return false;
    return true;
  }
  // Eight bytes at a time, folded only when they differ; the last word may overlap the one
  // before.
  auto same = [](const char* x, const char* y) {
    const std::uint64_t wx = load8(x), wy = load8(y);
    return wx == wy || foldASCIICase(wx) == foldASCIICase(wy);
  };
  // The strict comparison leaves the last full word to the return below. For size 11 the loop
  // compares bytes 0 to 7 and the return compares 3 to 10; for size 8 the loop doesn't run.
  for (std::size_t i = 0; i + 8 < size; i += 8)
    if (!same(a + i, b + i)) return false;
  return same(a + size - 8, b + size - 8);
}

std::string lowercaseASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool hasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool containsString(std::string_view s, std::string_view needle) {
  return !needle.empty() && s.find(needle) != std::string_view::npos;
}

std::string lowercaseString(std::string_view s) {
  std::string clean = sanitizeUTF8(s);
  GString_ r(g_utf8_strdown(clean.data(), static_cast<gssize>(clean.size())));
  return r ? std::string(r.get()) : clean;
}

// The result may be longer than the input, as "ß" becomes "SS".
std::string uppercaseString(std::string_view s) {
  std::string clean = sanitizeUTF8(s);
  GString_ r(g_utf8_strup(clean.data(), static_cast<gssize>(clean.size())));
  return r ? std::string(r.get()) : clean;
}

// Only white space and line breaks start a new word, so "o'neil-smith jr" becomes "O'neil-smith
// Jr". Each character maps to exactly one, and the first takes its title case, which for some
// letters, such as "ǆ", differs from upper case.
std::string capitalizedString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool wordStart = true;
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf8::decode(s, i);
    i += d.length;
    if (isLenientSpace(d.scalar)) {
      wordStart = true;
      utf8::append(out, d.scalar);
      continue;
    }
    utf8::append(out, wordStart ? g_unichar_totitle(d.scalar) : g_unichar_tolower(d.scalar));
    wordStart = false;
  }
  return out;
}

std::string trimmingCharacters(std::string_view s, const CharacterSet& set) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto d = utf8::decode(s, begin);
    if (!set.contains(d.scalar)) break;
    begin += d.length;
  }
  // Walk forward, remembering where the last kept character ends.
  std::size_t end = begin;
  // Characters of the set between kept ones stay: for " a b " begin is 1 and end finishes at 4,
  // which gives "a b". When the whole text was skipped above, this loop doesn't run and the result
  // is empty.
  for (std::size_t i = begin; i < s.size();) {
    auto d = utf8::decode(s, i);
    i += d.length;
    if (!set.contains(d.scalar)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string trimWhitespace(std::string_view s) {
  // The set is built on the first call and deliberately never destroyed, so it can still be used
  // by code that runs while the program's static objects are torn down.
  static const CharacterSet& set = *new CharacterSet(CharacterSet::whitespace());
  return trimmingCharacters(s, set);
}

std::string trimWhitespaceAndNewlines(std::string_view s) {
  static const CharacterSet& set = *new CharacterSet(CharacterSet::whitespaceAndNewlines());
  return trimmingCharacters(s, set);
}

std::vector<std::string> componentsSeparatedByString(std::string_view s, std::string_view separator) {
  std::vector<std::string> out;
  if (separator.empty()) {
    out.emplace_back(s);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(separator, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + separator.size();
  }
  // The rest after the last separator is added even when empty, so the result has one component
  // more than there are separators: "a,,b," gives "a", "", "b" and "".
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> componentsSeparatedByCharactersInSet(std::string_view s, const CharacterSet& set) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf8::decode(s, i);
    if (set.contains(d.scalar)) {
      out.emplace_back(s.substr(start, i - start));
      // Each character of the set separates by itself, so two in a row leave an empty component
      // between them.
      start = i + d.length;
    }
    i += d.length;
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string componentsJoinedByString(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string stringByReplacingOccurrencesOfString(std::string_view s, std::string_view target,
                                                 std::string_view replacement) {
  // An empty target would be found at every position without moving start forward, and the loop
  // would never end.
  if (target.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(target, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out += replacement;
    // The search goes on behind the match in the original text, so replacements aren't searched
    // again and matches don't overlap. Replacing "aa" with "b" in "aaa" gives "ba".
    start = pos + target.size();
  }
  out.append(s.substr(start));
  return out;
}

std::int32_t intValue(std::string_view s) {
  // Reads in 64 bits and clamps afterwards, so "3000000000" gives 2147483647.
  return static_cast<std::int32_t>(
      readInteger(s, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int64_t integerValue(std::string_view s) { return longLongValue(s); }

std::int64_t longLongValue(std::string_view s) {
  return readInteger(s, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

// Scans the text by hand to find where the number ends, then gives just that part to
// std::from_chars. Words such as "inf" and "nan" never reach it, because at least one digit is
// required first. The zeros counted on the way are needed only when the value is out of range.
double doubleValue(std::string_view s) {
  std::size_t i = skipLenientSpace(s);
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // The sign is left out of the parsed text because std::from_chars doesn't accept a leading "+".
  const std::size_t start = i;
  std::size_t intDigits = 0, fracDigits = 0, leadingZeros = 0;
  bool seenNonZero = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++intDigits) {
    if (s[i] != '0') seenNonZero = true;
    if (!seenNonZero) ++leadingZeros;
  }
  std::size_t fracLeadingZeros = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++fracDigits) {
      if (s[i] != '0') seenNonZero = true;
      if (!seenNonZero) ++fracLeadingZeros;
    }
  }
  if (intDigits + fracDigits == 0) return 0;
  std::size_t mantissaEnd = i;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    bool expNegative = false;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) expNegative = s[j++] == '-';
    // The exponent belongs to the number only when a digit follows, so "2em" reads 2.
    if (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j)
        exponent = std::min(exponent * 10 + (s[j] - '0'), 100000LL);
      if (expNegative) exponent = -exponent;
      mantissaEnd = j;
    }
  }
  // A zero mantissa is zero whatever its exponent, and returning here keeps the sign of "-0".
  if (!seenNonZero) return negative ? -0.0 : 0.0;
  double value = 0;
  std::string_view text = s.substr(start, mantissaEnd - start);
  auto r = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Decimal magnitude of the first significant digit decides overflow or underflow.
    long long magnitude = intDigits > leadingZeros ? static_cast<long long>(intDigits - leadingZeros) - 1 + exponent
                                                   : exponent - static_cast<long long>(fracLeadingZeros) - 1;
    value = magnitude > 0 ? HUGE_VAL : 0.0;
  } else if (r.ec != std::errc()) {
    value = 0;
  }
  return negative ? -value : value;
}

float floatValue(std::string_view s) {
  double d = doubleValue(s);
  // Checked before the cast, since converting a double outside float's range is undefined.
  if (std::isinf(d) || std::fabs(d) > std::numeric_limits<float>::max()) return d < 0 ? -HUGE_VALF : HUGE_VALF;
  return static_cast<float>(d);
}

bool boolValue(std::string_view s) {
  std::size_t i = skipLenientSpace(s);
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  // Text of zeros alone, or nothing after the sign, is false. "-0042" gets to '4' and is true,
  // while "0.5" stops at the point and is false.
  if (i >= s.size()) return false;
  char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::string addingPercentEncoding(std::string_view s, const CharacterSet& allowed) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf8::decode(s, i);
    // The choice is made for a whole character, but the escapes are written for each of its bytes,
    // so "é" becomes "%C3%A9".
    if (d.valid && allowed.contains(d.scalar)) {
      out.append(s.substr(i, d.length));
    } else {
      for (std::size_t k = 0; k < d.length; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        out += '%';
        out += hex[b >> 4];
        out += hex[b & 15];
      }
    }
    i += d.length;
  }
  return out;
}

std::optional<std::string> removingPercentEncoding(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two more characters must follow the percent sign; this also keeps the reads below inside the
    // text.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  // Checked on the finished text because one character may be spelled by several escapes: "%C3%A9"
  // is valid, but "%C3" alone gives none.
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

namespace {

bool isLegalURLCharacter(char32_t c) {
  if (c >= 128) return false;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // "%" and "#" are not in this list. Text that is already escaped is therefore escaped again
  // unless the caller keeps "%": "%20" becomes "%2520".
  return std::string_view("!$&'()*+,-./:;=?@_~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool containsScalar(std::string_view set, char32_t c) {
  for (std::size_t i = 0; i < set.size();) {
    auto d = utf8::decode(set, i);
    if (d.scalar == c) return true;
    i += d.length;
  }
  return false;
}

}  // namespace

std::string addingPercentEscapes(std::string_view s, std::string_view leaveUnescaped, std::string_view alsoEscape) {
  const CharacterSet keep =
      CharacterSet::fromPredicate([leave = std::string(leaveUnescaped), escape = std::string(alsoEscape)](char32_t c) {
        // This test has to come first, as it is what lets leaveUnescaped win over alsoEscape.
        if (containsScalar(leave, c)) return true;
        if (containsScalar(escape, c)) return false;
        return isLegalURLCharacter(c);
      });
  return addingPercentEncoding(s, keep);
}

std::string addingPercentEscapesForURLText(std::string_view s) { return addingPercentEscapes(s, "#"); }

std::optional<std::string> replacingPercentEscapes(std::string_view s, std::string_view leaveEscaped) {
  if (leaveEscaped.empty()) return removingPercentEncoding(s);
  // Decode run by run so an escape that spells a kept character can be put back as it was.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '%') {
      out += s[i++];
      continue;
    }
    std::size_t j = i;
    std::string bytes;
    // Collects a whole run of adjacent escapes before decoding, since a character of several bytes
    // can be matched against leaveEscaped only when all its bytes are known.
    while (j < s.size() && s[j] == '%') {
      if (j + 2 >= s.size()) return std::nullopt;
      int hi = hexDigitValue(s[j + 1]), lo = hexDigitValue(s[j + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes += static_cast<char>(hi << 4 | lo);
      j += 3;
    }
    // Each run must be valid by itself, so an escape can't complete a character begun by a raw
    // byte before it.
    if (!isValidUTF8(bytes)) return std::nullopt;
    std::size_t escapePos = i;
    for (std::size_t k = 0; k < bytes.size();) {
      auto d = utf8::decode(bytes, k);
      if (containsScalar(leaveEscaped, d.scalar))
        out.append(s.substr(escapePos, 3 * d.length));
      else
        out.append(bytes, k, d.length);
      escapePos += 3 * d.length;
      k += d.length;
    }
    i = j;
  }
  // The runs were checked above, but the text copied between them was not.
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

}  // namespace ns
