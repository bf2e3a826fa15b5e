/*
 * Expands printf-style formats, including %@ and positional arguments, over a span of typed
 * arguments. vformat copies literal text, parses each conversion into a Spec, fetches the
 * arguments it needs and hands them to an append function for that conversion. Those functions go
 * by the kind stored in the argument, not by what the format claims, so a mismatch prints a
 * converted value or the argument's text instead of reading wrong memory. Plain numbers take fast
 * paths without printf; the rest go through a rebuilt C format and snprintf.
 */
#include "ns/Format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "ns/StringUtils.h"
#include "ns/UTF8.h"

namespace ns {

// A null pointer leaves the members at their initial values, so no string is ever built from it.
FormatArg::FormatArg(const char* s) {
  if (s) {
    kind_ = Kind::String;
    s_ = s;
  }
}

// Scalars delegate to the matching constructor, so a Bool formats as the integer 1 or 0. Other
// types are rendered to text here and kept in owned_, because description() produces a string that
// nothing else holds.
FormatArg::FormatArg(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      break;
    case Value::Type::Bool:
      *this = FormatArg(static_cast<int>(*v.getBool()));
      break;
    case Value::Type::Int:
      *this = FormatArg(*v.getInt());
      break;
    case Value::Type::UInt:
      *this = FormatArg(*v.getUInt());
      break;
    case Value::Type::Double:
      *this = FormatArg(*v.getDouble());
      break;
    default:
      kind_ = Kind::String;
      owned_ = v.description();
      useOwned_ = true;
      break;
  }
}

FormatArg::FormatArg(const Object& o) : kind_(Kind::String), owned_(o.description()), useOwned_(true) {}

namespace {

// Widths and precisions beyond this are clamped so a hostile format cannot exhaust memory.
constexpr int kMaxField = 65536;

// The integer width comes from the argument itself, so just three of these change a result: HH and
// H narrow integers, and L lets %c keep the whole code. The others are parsed so that the format
// stays in step.
enum class Length { None, HH, H, L, LL, Big };

// One parsed conversion. Width 0 means no width and precision -1 means none given, which differs
// from an explicit precision of 0. A negative '*' width is stored as minus plus a positive width.
struct Spec {
  bool minus = false, plus = false, space = false, alt = false, zero = false, group = false;
  int width = 0;
  int precision = -1;
  Length length = Length::None;
  char conv = 0;
};

// Static, so the reference handed out for a missing argument stays valid.
const FormatArg& nullArg() {
  static const FormatArg arg{};
  return arg;
}

// Both lookups fall back to nullArg() beyond the list, so a format with too many conversions
// cannot read past it. at() leaves next alone: in "%2$d %d" the second conversion takes the first
// argument.
struct Args {
  std::span<const FormatArg> list;
  std::size_t next = 0;
  const FormatArg& take() { return next < list.size() ? list[next++] : (++next, nullArg()); }
  const FormatArg& at(std::size_t position) { return position < list.size() ? list[position] : nullArg(); }
};

// Doubles are truncated toward zero and clamped to the 64-bit range; null and string arguments
// give 0.
std::int64_t asSigned(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::Signed:
      return a.signedValue();
    case FormatArg::Kind::Unsigned:
      return static_cast<std::int64_t>(a.unsignedValue());
    case FormatArg::Kind::Double: {
      double d = a.doubleValue();
      // NaN and out-of-range values must be handled before the cast, which is undefined for them.
      // The upper constant rounds to 2^63 as a double, so >= catches the first value that does not
      // fit.
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    case FormatArg::Kind::Pointer:
      return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(a.pointerValue()));
    default:
      return 0;
  }
}

// Integers reinterpreted at the argument's own width (printf's view of the same bits).
std::int64_t signedAtWidth(std::uint64_t bits, unsigned size) {
  // For example, 4294967295 held as a 4-byte unsigned argument becomes -1 under %d, while the same
  // number in 8 bytes stays positive.
  switch (size) {
    case 1:
      return static_cast<std::int8_t>(bits);
    case 2:
      return static_cast<std::int16_t>(bits);
    case 4:
      return static_cast<std::int32_t>(bits);
    default:
      return static_cast<std::int64_t>(bits);
  }
}

std::uint64_t unsignedAtWidth(std::uint64_t bits, unsigned size) {
  // Undoes sign extension: -1 from a 4-byte int prints as ffffffff under %x, not as sixteen f's.
  switch (size) {
    case 1:
      return static_cast<std::uint8_t>(bits);
    case 2:
      return static_cast<std::uint16_t>(bits);
    case 4:
      return static_cast<std::uint32_t>(bits);
    default:
      return bits;
  }
}

// The numeric, character and pointer conversions ask this first and print the text itself, so %d
// given a string shows the string, not 0 or an address.
bool isTextual(const FormatArg& a) {
  return a.kind() == FormatArg::Kind::String || (a.kind() == FormatArg::Kind::Pointer && a.isObjectPointer());
}

// The text for %s, %S and %@, which accept an argument of any kind; a number prints as a number.
std::string numberText(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::Null:
      return "(null)";
    case FormatArg::Kind::Signed:
      return std::to_string(a.signedValue());
    case FormatArg::Kind::Unsigned:
      return std::to_string(a.unsignedValue());
    case FormatArg::Kind::Double:
      return numberDescription(a.doubleValue());
    case FormatArg::Kind::String:
      return std::string(a.stringValue());
    case FormatArg::Kind::Pointer: {
      if (a.isObjectPointer()) return std::string(a.stringValue());
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%llx",
                    static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(a.pointerValue())));
      return buf;
    }
  }
  return {};
}

// Counts UTF-16 units but cuts between whole characters. A character outside the BMP needs two
// units, so with a limit of 1 it is dropped rather than split.
std::string_view truncateUTF16(std::string_view s, std::size_t units) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    auto d = utf8::decode(s, i);
    std::size_t u = utf8::utf16Units(d.scalar);
    if (n + u > units) break;
    n += u;
    i += d.length;
  }
  return s.substr(0, i);
}

// Width is measured in UTF-16 units, not bytes: "é" under %5s gets four spaces although it takes
// two bytes in UTF-8. The length is computed just when a width is set. Padding is spaces even with
// the 0 flag.
void appendPadded(std::string& out, std::string_view text, const Spec& spec) {
  std::size_t len = spec.width > 0 ? utf16Length(text) : 0;
  std::size_t pad = spec.width > 0 && len < static_cast<std::size_t>(spec.width) ? spec.width - len : 0;
  if (!spec.minus) out.append(pad, ' ');
  out += text;
  if (spec.minus) out.append(pad, ' ');
}

// Precision shortens text here alone; text that reaches a numeric conversion goes straight to
// appendPadded and is not cut.
void appendString(std::string& out, std::string_view text, const Spec& spec) {
  if (spec.precision >= 0) text = truncateUTF16(text, static_cast<std::size_t>(spec.precision));
  appendPadded(out, text, spec);
}

// Rebuilds a C format from the parsed parts. '*' and "n$" are already resolved into numbers, so
// the result takes exactly one value: "%-*x" with width 8 becomes "%-8llx".
std::string cSpec(const Spec& spec, const char* length, char conv) {
  std::string f = "%";
  if (spec.minus) f += '-';
  if (spec.plus) f += '+';
  if (spec.space) f += ' ';
  if (spec.alt) f += '#';
  if (spec.zero) f += '0';
  if (spec.group) f += '\'';
  if (spec.width > 0) f += std::to_string(spec.width);
  if (spec.precision >= 0) {
    f += '.';
    f += std::to_string(spec.precision);
  }
  f += length;
  f += conv;
  return f;
}

// T must match the length and conversion in f: long long types with "ll", double with none.
// snprintf returns the full length without the terminator, so a result of 128 or more is printed
// again into a buffer of the right size.
template <class T>
void appendC(std::string& out, const std::string& f, T value) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, f.c_str(), value);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), f.c_str(), value);
  big.resize(static_cast<std::size_t>(n));
  out += big;
}

// Length is left out because callers have already applied it to the value.
bool isPlain(const Spec& spec) {
  return !spec.minus && !spec.plus && !spec.space && !spec.alt && !spec.zero && !spec.group && spec.width == 0 &&
         spec.precision < 0;
}

// 24 bytes hold any 64-bit integer (at most 20 characters), so the result code needs no check.
template <class T>
void appendDecimal(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// 10^0 to 10^18, indexed by precision; appendFixed refuses precisions beyond the table.
constexpr auto kPowersOf10 = [] {
  std::array<std::uint64_t, 19> p{};
  p[0] = 1;
  for (std::size_t k = 1; k < p.size(); ++k) p[k] = p[k - 1] * 10;
  return p;
}();

// What printf's "%.<precision>f" prints for a finite d, without printf (whose floating-point
// path is most of a log line's cost): d times 10^precision as an exact binary fraction,
// rounded to nearest, ties to even, as printf rounds. False where the scaled value does not
// fit 64 bits; the caller falls back to printf.
bool appendFixed(std::string& out, double d, int precision) {
  // Each false return comes before the first write to out, so the caller can fall back without
  // removing partial text.
  if (!std::isfinite(d) || precision < 0 || precision > 18) return false;
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mantissa = bits & ((1ULL << 52) - 1);
  // Subnormals have no implicit leading bit and use the fixed exponent -1074. Normal numbers get
  // bit 52 added, and 1075 is the bias 1023 plus the 52 fraction bits.
  int exponent = -1074;  // d = mantissa * 2^exponent
  if (biased != 0) {
    mantissa |= 1ULL << 52;
    exponent = biased - 1075;
  }
  const std::uint64_t scale = kPowersOf10[static_cast<std::size_t>(precision)];
  const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * scale;  // below 2^113
  unsigned __int128 q;
  if (exponent >= 0) {
    // No result is lost here: a mantissa of at least 2^52 shifted by 15 is already 2^67. Up to 14,
    // the product stays below 2^127 and cannot overflow.
    if (exponent > 14) return false;
    q = scaled << exponent;
  } else if (-exponent >= 127) {
    q = 0;  // below a quarter of the last place: rounds down
  } else {
    const int shift = -exponent;
    // 0.125 with precision 2 scales to 12.5: q is 12, rest equals half, and 12 is even, so it
    // prints 0.12. 0.375 scales to 37.5, where q is odd, and prints 0.38.
    q = scaled >> shift;
    const unsigned __int128 rest = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }
  if ((q >> 64) != 0) return false;
  const auto n = static_cast<std::uint64_t>(q);
  // The sign comes from the sign bit, not a comparison, so -0.0 keeps its minus as in printf.
  if (negative) out += '-';
  appendDecimal(out, n / scale);
  if (precision == 0) return true;
  char digits[20];
  std::uint64_t fraction = n % scale;
  // Filled from the right so leading zeros survive: 1.05 with precision 2 gives n = 105, fraction
  // 5 and digits "05".
  for (int k = precision - 1; k >= 0; --k) {
    digits[k] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  out += '.';
  out.append(digits, static_cast<std::size_t>(precision));
  return true;
}

void appendSignedConversion(std::string& out, const FormatArg& a, const Spec& spec) {
  if (isTextual(a)) return appendPadded(out, a.stringValue(), spec);
  std::int64_t v;
  // Unsigned bits are first read at the argument's own width; h and hh then narrow further, so
  // %hhd of 300 prints 44.
  if (a.kind() == FormatArg::Kind::Unsigned)
    v = signedAtWidth(a.unsignedValue(), a.size());
  else
    v = asSigned(a);
  if (spec.length == Length::HH) v = static_cast<std::int8_t>(v);
  if (spec.length == Length::H) v = static_cast<std::int16_t>(v);
  if (isPlain(spec)) return appendDecimal(out, v);
  appendC(out, cSpec(spec, "ll", 'd'), static_cast<long long>(v));
}

void appendUnsignedConversion(std::string& out, const FormatArg& a, const Spec& spec, char conv) {
  if (isTextual(a)) return appendPadded(out, a.stringValue(), spec);
  std::uint64_t v;
  // Signed values are masked to their own width. Doubles pass through asSigned, so -1.0 wraps to
  // the largest 64-bit value and large positive ones stop at the signed maximum.
  if (a.kind() == FormatArg::Kind::Signed)
    v = unsignedAtWidth(static_cast<std::uint64_t>(a.signedValue()), a.size());
  else if (a.kind() == FormatArg::Kind::Unsigned)
    v = a.unsignedValue();
  else
    v = static_cast<std::uint64_t>(asSigned(a));
  if (spec.length == Length::HH) v = static_cast<std::uint8_t>(v);
  if (spec.length == Length::H) v = static_cast<std::uint16_t>(v);
  if (conv == 'u' && isPlain(spec)) return appendDecimal(out, v);
  appendC(out, cSpec(spec, "ll", conv), static_cast<unsigned long long>(v));
}

void appendDoubleConversion(std::string& out, const FormatArg& a, const Spec& spec, char conv) {
  if (isTextual(a)) return appendPadded(out, a.stringValue(), spec);
  double d;
  // Integers are converted by value, so %f of 3 prints 3.000000; null and raw pointers count as 0.
  switch (a.kind()) {
    case FormatArg::Kind::Double:
      d = a.doubleValue();
      break;
    case FormatArg::Kind::Signed:
      d = static_cast<double>(a.signedValue());
      break;
    case FormatArg::Kind::Unsigned:
      d = static_cast<double>(a.unsignedValue());
      break;
    default:
      d = 0;
      break;
  }
  // Lets isPlain ignore the precision, which both fast paths below can handle, and still reject
  // width and flags.
  Spec noPrecision = spec;
  noPrecision.precision = -1;
  if (isPlain(noPrecision) && (conv == 'f' || conv == 'F') &&
      appendFixed(out, d, spec.precision < 0 ? 6 : spec.precision))
    return;
  if (isPlain(noPrecision) && (conv == 'f' || conv == 'e' || conv == 'g')) {
    // to_chars with a precision prints exactly what printf does in the C locale.
    auto fmt = conv == 'f'   ? std::chars_format::fixed
               : conv == 'e' ? std::chars_format::scientific
                             : std::chars_format::general;
    int precision = spec.precision < 0 ? 6 : spec.precision;
    char buf[128];
    auto r = std::to_chars(buf, buf + sizeof buf, d, fmt, precision);
    // Text longer than the buffer, such as 1e200 under %f, reports an error and goes on to
    // snprintf, which can size its output.
    if (r.ec == std::errc()) {
      out.append(buf, r.ptr);
      return;
    }
  }
  appendC(out, cSpec(spec, "", conv), d);
}

void appendCharacter(std::string& out, const FormatArg& a, const Spec& spec, bool unichar) {
  if (isTextual(a)) return appendPadded(out, a.stringValue(), spec);
  std::uint64_t code;
  if (a.kind() == FormatArg::Kind::Signed)
    code = unsignedAtWidth(static_cast<std::uint64_t>(a.signedValue()), a.size());
  else if (a.kind() == FormatArg::Kind::Unsigned)
    code = a.unsignedValue();
  else
    code = static_cast<std::uint64_t>(asSigned(a));
  // %C keeps one 16-bit unit and %lc the whole code; plain %c cuts to 8 bits just for one-byte
  // arguments, so a wider integer can still name any code point.
  code = unichar ? code & 0xFFFF : (spec.length == Length::L ? code : code & (a.size() == 1 ? 0xFF : ~0ULL));
  std::string ch;
  // A NUL character would cut C consumers of the text short: print nothing for it.
  if (code != 0) utf8::append(ch, code > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(code));
  // Padding applies even to an empty ch: code 0 under %3c prints three spaces.
  appendPadded(out, ch, spec);
}

void appendPointer(std::string& out, const FormatArg& a, const Spec& spec) {
  if (isTextual(a)) return appendPadded(out, a.stringValue(), spec);
  // A null argument falls through to asSigned and prints 0x0. The prefix is part of the text
  // before padding, so it counts toward the width.
  std::uint64_t v = a.kind() == FormatArg::Kind::Unsigned ? a.unsignedValue()
                    : a.kind() == FormatArg::Kind::Pointer
                        ? static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(a.pointerValue()))
                        : static_cast<std::uint64_t>(asSigned(a));
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  appendPadded(out, buf, spec);
}

// Reads digits at i; returns -1 when there are none. Saturates at kMaxField.
int readNumber(std::string_view fmt, std::size_t& i) {
  if (i >= fmt.size() || !isASCIIDigit(fmt[i])) return -1;
  long long n = 0;
  while (i < fmt.size() && isASCIIDigit(fmt[i])) {
    // Capping inside the loop keeps n from overflowing while the whole run of digits is still
    // consumed. The result can be one above kMaxField, so callers apply min again.
    n = std::min<long long>(n * 10 + (fmt[i] - '0'), kMaxField + 1LL);
    ++i;
  }
  return static_cast<int>(n);
}

// "n$" after a '%' or '*': the 1-based position, or 0 when absent (i unchanged).
std::size_t readPosition(std::string_view fmt, std::size_t& i) {
  // Works on a copy of i, since the digits may turn out to be a width: in "%10d" no '$' follows
  // and the main parser reads the 10 afterwards.
  std::size_t j = i;
  int n = readNumber(fmt, j);
  if (n > 0 && j < fmt.size() && fmt[j] == '$') {
    i = j + 1;
    return static_cast<std::size_t>(n);
  }
  return 0;
}

const FormatArg& fetch(Args& args, std::size_t position) { return position ? args.at(position - 1) : args.take(); }

}  // namespace

std::string vformat(std::string_view fmt, std::span<const FormatArg> list) {
  std::string out;
  vformat(out, fmt, list);
  return out;
}

void vformat(std::string& out, std::string_view fmt, std::span<const FormatArg> list) {
  // fmt and the arguments' text must not live in out, which is emptied before they are read.
  out.clear();
  out.reserve(fmt.size() + 16 * list.size());
  Args args{list};
  std::size_t i = 0;
  while (i < fmt.size()) {
    std::size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    if (i >= fmt.size()) {
      out += '%';
      break;
    }
    if (fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec spec;
    // Must come before the flags, as the position directly follows the '%'.
    std::size_t position = readPosition(fmt, i);
    for (; i < fmt.size(); ++i) {
      char c = fmt[i];
      if (c == '-')
        spec.minus = true;
      else if (c == '+')
        spec.plus = true;
      else if (c == ' ')
        spec.space = true;
      else if (c == '#')
        spec.alt = true;
      else if (c == '0')
        spec.zero = true;
      else if (c == '\'')
        spec.group = true;
      else
        break;
    }
    if (i < fmt.size() && fmt[i] == '*') {
      ++i;
      std::size_t wpos = readPosition(fmt, i);
      // Sequential arguments are taken in C order: "%*.*f" uses width, then precision, then the
      // value.
      std::int64_t w = asSigned(fetch(args, wpos));
      if (w < 0) {
        spec.minus = true;
        // The minimum has no positive counterpart, and negating it would overflow.
        w = w == std::numeric_limits<std::int64_t>::min() ? kMaxField : -w;
      }
      spec.width = static_cast<int>(std::min<std::int64_t>(w, kMaxField));
    } else {
      // No digits gives -1, which max turns into 0, no width.
      spec.width = std::max(0, std::min(readNumber(fmt, i), kMaxField));
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        std::size_t ppos = readPosition(fmt, i);
        std::int64_t p = asSigned(fetch(args, ppos));
        // As in C, a negative '*' precision counts as none given.
        spec.precision = p < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(p, kMaxField));
      } else {
        // A '.' without digits means precision 0, so "%.f" prints no decimals.
        spec.precision = std::max(0, std::min(readNumber(fmt, i), kMaxField));
      }
    }
    while (i < fmt.size()) {
      char c = fmt[i];
      if (c == 'h') {
        spec.length = spec.length == Length::H ? Length::HH : Length::H;
      } else if (c == 'l') {
        spec.length = spec.length == Length::L ? Length::LL : Length::L;
      } else if (c == 'q' || c == 'j' || c == 'z' || c == 't') {
        spec.length = Length::LL;
      } else if (c == 'L') {
        spec.length = Length::Big;
      } else {
        break;
      }
      ++i;
    }
    if (i >= fmt.size()) {
      out.append(fmt.substr(pct));  // an unfinished conversion is copied as is
      break;
    }
    spec.conv = fmt[i++];
    switch (spec.conv) {
      case 'd':
      case 'i':
      case 'D':
        appendSignedConversion(out, fetch(args, position), spec);
        break;
      case 'u':
      case 'U':
        appendUnsignedConversion(out, fetch(args, position), spec, 'u');
        break;
      case 'o':
      case 'O':
        appendUnsignedConversion(out, fetch(args, position), spec, 'o');
        break;
      case 'x':
      case 'X':
        appendUnsignedConversion(out, fetch(args, position), spec, spec.conv);
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        appendDoubleConversion(out, fetch(args, position), spec, spec.conv);
        break;
      case 'c':
        appendCharacter(out, fetch(args, position), spec, false);
        break;
      case 'C':
        appendCharacter(out, fetch(args, position), spec, true);
        break;
      case 's':
      case 'S':
      case '@':
        appendString(out, numberText(fetch(args, position)), spec);
        break;
      case 'p':
        appendPointer(out, fetch(args, position), spec);
        break;
      case 'n':
        // Nothing is written through the argument; it is taken just so that later conversions stay
        // aligned.
        fetch(args, position);
        break;
      default:
        // An unknown conversion is copied from its '%' on and takes no value, though a '*' in it
        // has already used one.
        out.append(fmt.substr(pct, i - pct));
        break;
    }
  }
}

}  // namespace ns
