/*
 * Checks ns::format and ns::vformat by rendering arguments and comparing the text with what is
 * expected. Most rows sit in tables passed to expectTable, while plain number conversions are also
 * compared with the C library over many generated values. The groups move from conversions that
 * printf knows, through strings, objects and optionals, to arguments that do not fit their
 * conversion. Unlike printf, the formatter knows the type of an argument, so a mismatch has a
 * defined result that is tested here.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "ns/Data.h"
#include "ns/Date.h"
#include "ns/Error.h"
#include "ns/Format.h"
#include "ns/UUID.h"
#include "ns/Value.h"

namespace {

// Both texts are already rendered when the table is built, so expectTable does no more than
// compare them.
struct Case {
  std::string got;
  std::string want;
};

// Reports the position in the table, counted from 0. A failing row does not stop the ones after
// it.
void expectTable(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// Gives its class name and its description different texts, so the tests can tell that %@ prints
// the description.
class Widget : public ns::Object {
public:
  std::string className() const override { return "Widget"; }
  std::string description() const override { return "<Widget: knob>"; }
};

// A scoped enum does not turn into an integer by itself, so the formatter has to take its
// underlying value. That type is one byte wide and must still print as the number 2 and not as a
// character.
enum class Color : std::uint8_t { Red = 2 };

// Includes the ends of the 64-bit range; LLONG_MIN matters because its magnitude does not fit a
// signed 64-bit integer. %D, %U and %O are the long forms of %d, %u and %o, so 9 prints as octal
// 11.
TEST(Format, IntegerConversions) {
  expectTable({
      {ns::format("%d", 42), "42"},
      {ns::format("%i", -42), "-42"},
      {ns::format("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042"},
      {ns::format("%+d % d", 7, 7), "+7  7"},
      {ns::format("%.3d", 7), "007"},
      {ns::format("%u", 3000000000u), "3000000000"},
      {ns::format("%x %X %#x %o %#o", 255, 255, 255, 8, 8), "ff FF 0xff 10 010"},
      {ns::format("%ld", 1234567890123L), "1234567890123"},
      {ns::format("%lld %llu", LLONG_MIN, ULLONG_MAX), "-9223372036854775808 18446744073709551615"},
      {ns::format("%qd", static_cast<long long>(-5)), "-5"},
      {ns::format("%zu", sizeof(std::uint32_t)), "4"},
      {ns::format("%D %U %O", 1, 2u, 9), "1 2 11"},
      {ns::format("share_icon%ld", 3L), "share_icon3"},
      {ns::format("user_guide_%d.jpg", 2), "user_guide_2.jpg"},
      {ns::format("%d", true), "1"},
      {ns::format("%d", Color::Red), "2"},
  });
}

// A length modifier cuts the value to its width: 257 keeps its low byte under %hhu and prints 1,
// and 0x12345 keeps 2345 under %hx. Without a modifier the argument's own width counts, so an
// int8_t of -1 prints as 255 under %u, where C's promotion to int would give 4294967295.
TEST(Format, LengthModifiersConvertLikePrintf) {
  std::uint16_t port = 8080;
  expectTable({
      {ns::format("Started HTTP Server on port %hu", port), "Started HTTP Server on port 8080"},
      {ns::format("%hu", static_cast<std::uint16_t>(65535)), "65535"},
      {ns::format("%hd", 65535), "-1"},
      {ns::format("%hhd", 255), "-1"},
      {ns::format("%hhu", 257), "1"},
      {ns::format("%hx", 0x12345), "2345"},
      // An argument wider than the conversion keeps its value rather than being cut.
      {ns::format("%d", 5000000000LL), "5000000000"},
      // Same-width reinterpretation, as printf shows the bits.
      {ns::format("%d", 4294967295u), "-1"},
      {ns::format("%u", -1), "4294967295"},
      {ns::format("%lu", -1LL), "18446744073709551615"},
      {ns::format("%u", static_cast<std::int8_t>(-1)), "255"},
      {ns::format("%x", static_cast<std::int16_t>(-1)), "ffff"},
  });
}

// Ties go to the even digit, so 2.5 at precision 0 prints "2". The # flag keeps the point in "2.",
// and zero padding goes between the sign and the digits, as in "-0001.50".
TEST(Format, FloatingConversions) {
  expectTable({
      {ns::format("%f", 3.5), "3.500000"},
      {ns::format("%.2f", 3.14159), "3.14"},
      {ns::format("%8.3f|%-8.1f|%08.2f", 3.14159, 2.5, -1.5), "   3.142|2.5     |-0001.50"},
      {ns::format("%e", 12345.678), "1.234568e+04"},
      {ns::format("%E", 0.000123), "1.230000E-04"},
      {ns::format("%g %g %G", 0.0001, 1e20, 1e-10), "0.0001 1e+20 1E-10"},
      {ns::format("%.0f %#.0f", 2.5, 2.0), "2 2."},
      {ns::format("%f", 1.5f), "1.500000"},
      {ns::format("%Lf", 2.25L), "2.250000"},
      {ns::format("%a", 1.0), "0x1p+0"},
      {ns::format("%f %f", HUGE_VAL, -HUGE_VAL), "inf -inf"},
  });
}

// Plain integer and fixed-point conversions are printed without printf: they print what it
// prints, rounding ties to even on the exact binary value included.
TEST(Format, PlainConversionsPrintWhatPrintfPrints) {
  // Measures first, then prints into a string of that length. The size passed to the second call
  // is one larger because snprintf also writes a closing zero, which lands on the string's own
  // terminator.
  auto printf = [](const char* fmt, auto... args) {
    std::string out(static_cast<std::size_t>(std::snprintf(nullptr, 0, fmt, args...)), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
  };
  // Picked for rounding and range: 0.125 is an exact tie at two decimals, 2.675 is stored slightly
  // below its written value, 5e-324 is the smallest double and DBL_MAX has 309 digits before the
  // point.
  std::vector<double> values = {0.0,
                                -0.0,
                                0.5,
                                1.5,
                                2.5,
                                -2.5,
                                0.125,
                                0.375,
                                2.675,
                                1.005,
                                0.045,
                                1e-300,
                                -1e-300,
                                5e-324,
                                1e-7,
                                0.5e-6,
                                9.5,
                                99.995,
                                1e15 + 0.5,
                                123456789.987654321,
                                9007199254740993.0,
                                1.8446744073709552e19,
                                1e22,
                                -3.14159,
                                DBL_MAX,
                                DBL_MIN,
                                4.35,
                                0.015625};
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t bits = rng();
    double d;
    // Taking random bits as a double spreads the values over the whole range of exponents.
    // Infinities and NaNs that arise this way are left out below.
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
    values.push_back(std::uniform_real_distribution<double>(-1e6, 1e6)(rng));
    // Gives values with at most three decimals from -1000 to 1000, the kind whose last digit is
    // easily rounded wrongly.
    values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / 1000.0);
  }
  for (double d : values) {
    // Past 17 digits the output shows the exact binary value and no longer a short decimal for it.
    for (int precision : {0, 1, 2, 3, 6, 9, 12, 17, 18, 19}) {
      ASSERT_EQ(ns::format("%.*f", precision, d), printf("%.*f", precision, d)) << d << " at " << precision;
    }
    ASSERT_EQ(ns::format("%f|%F", d, d), printf("%f|%F", d, d));
  }
  for (int i = 0; i < 3000; ++i) {
    // The random shift spreads the lengths. Without it nearly all numbers would have 19 or 20
    // digits, and short ones would hardly be tried.
    const std::uint64_t u = rng() >> (rng() % 64);
    const auto n = static_cast<std::int64_t>(u);
    ASSERT_EQ(ns::format("%llu %lld %d %u %hu", u, n, static_cast<int>(n), static_cast<unsigned>(u),
                         static_cast<std::uint16_t>(u)),
              printf("%llu %lld %d %u %hu", static_cast<unsigned long long>(u), static_cast<long long>(n),
                     static_cast<int>(n), static_cast<unsigned>(u), static_cast<unsigned short>(u)));
  }
}

// A char of 0xE9 is taken as the code point U+00E9 and comes out as two bytes of UTF-8. A null C
// string prints "(null)" under both %s and %@.
TEST(Format, CharactersAndStrings) {
  std::string s = "world";
  std::string_view sv = "view";
  const char* cs = "c-string";
  const char* nil = nullptr;
  expectTable({
      {ns::format("%c%c", 'o', 'k'), "ok"},
      {ns::format("[%3c|%-3c]", 'a', 'b'), "[  a|b  ]"},
      {ns::format("%c", static_cast<char>(0xE9)), "\u00e9"},
      {ns::format("%C", 0x263A), "\u263a"},
      {ns::format("%s %s %s", s, sv, cs), "world view c-string"},
      {ns::format("%@ %@ %@", s, sv, cs), "world view c-string"},
      {ns::format("%s|%@", nil, nil), "(null)|(null)"},
      {ns::format("[%8s][%-8s][%.3s]", "abc", "abc", "abcdef"), "[     abc][abc     ][abc]"},
      {ns::format("[%-6@]", std::string("ab")), "[ab    ]"},
      {ns::format("100%%"), "100%"},
      {ns::format("%%d"), "%d"},
  });
}

TEST(Format, Utf8WidthAndPrecisionCountUtf16UnitsWithoutSplitting) {
  expectTable({
      {ns::format("[%5@]", std::string("h\u00e9")), "[   h\u00e9]"},
      {ns::format("[%.1@]", std::string("\u00e9t\u00e9")), "[\u00e9]"},
      // An emoji is two UTF-16 units: precision 1 cannot take half of it.
      {ns::format("[%.1s]", "\U0001F600x"), "[]"},
      {ns::format("[%.2s]", "\U0001F600x"), "[\U0001F600]"},
      {ns::format("[%4s]", "\U0001F600"), "[  \U0001F600]"},
      {ns::format("\u4e2d\u6587 %@ \u00fc", std::string("\u65e5\u672c")), "\u4e2d\u6587 \u65e5\u672c \u00fc"},
  });
}

// An object prints the same through a shared pointer, a reference or a raw pointer, and an empty
// pointer prints "(null)". Numeric conversions also look inside an ns::Value, so Value(2) under
// %.1f gives "2.0".
TEST(Format, ObjectsAndValues) {
  auto widget = std::make_shared<Widget>();
  std::shared_ptr<Widget> noWidget;
  const Widget* rawWidget = widget.get();
  ns::Value dict = ns::Dictionary{{"a", 1}};
  expectTable({
      {ns::format("init(%@)", widget), "init(<Widget: knob>)"},
      {ns::format("%@", *widget), "<Widget: knob>"},
      {ns::format("%@", rawWidget), "<Widget: knob>"},
      {ns::format("%@", noWidget), "(null)"},
      {ns::format("%@", ns::Value()), "(null)"},
      {ns::format("%@", nullptr), "(null)"},
      {ns::format("%@ %@ %@", ns::Value(5), ns::Value(2.5), ns::Value(true)), "5 2.5 1"},
      {ns::format("setCache('%@')", ns::Value("x")), "setCache('x')"},
      {ns::format("%@", dict), "{\n    a = 1;\n}"},
      {ns::format("%@", ns::Data::fromString("hello")), "<68656c6c 6f>"},
      {ns::format("%@", ns::Date::fromTimeIntervalSince1970(0)), "1970-01-01 00:00:00 +0000"},
      {ns::format("Error: %@", ns::Error("D", 3)), "Error: Error Domain=D Code=3 \"(null)\""},
      {ns::format("%d", ns::Value(7)), "7"},
      {ns::format("%.1f", ns::Value(2)), "2.0"},
      {ns::format("%@ %@", 3, 0.5), "3 0.5"},
  });
  ns::UUID uuid;
  // The expected text is taken from the object itself, as no literal for it is written here.
  EXPECT_EQ(ns::format("%@", uuid), uuid.UUIDString());
}

// An optional that holds a value prints like the value itself. An empty one prints "(null)"
// whatever type it would have held.
TEST(Format, OptionalsPrintTheirValueOrNil) {
  std::optional<std::string> some = "x", none;
  std::optional<int> number = 4;
  EXPECT_EQ(ns::format("%@|%@|%d|%s", some, none, number, std::optional<double>()), "x|(null)|4|(null)");
}

TEST(Format, Pointers) {
  int x = 0;
  char buf[32];
  // The address changes between runs, so the expected text is built here. It goes through an
  // integer because what the C library prints for %p is up to the implementation.
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&x)));
  EXPECT_EQ(ns::format("%p", &x), buf);
  EXPECT_EQ(ns::format("%p", static_cast<void*>(nullptr)), "0x0");
  EXPECT_EQ(ns::format("%p", nullptr), "0x0");
  // Under %@ a pointer to an int prints its address, not the number it points to.
  EXPECT_EQ(ns::format("%@", &x), buf);
}

// A position may be used twice, as in "%1$d %1$x". A star takes its number from the list ahead of
// the value; a negative width means left alignment, and a negative precision counts as none given.
TEST(Format, PositionalAndStarArguments) {
  expectTable({
      {ns::format("%2$@ %1$@", std::string("a"), std::string("b")), "b a"},
      {ns::format("%1$d %1$x", 255), "255 ff"},
      {ns::format("[%*d]", 5, 42), "[   42]"},
      {ns::format("[%-*d]", 5, 42), "[42   ]"},
      {ns::format("[%*d]", -5, 42), "[42   ]"},
      {ns::format("[%.*f]", 2, 3.14159), "[3.14]"},
      {ns::format("[%.*s]", -1, "abc"), "[abc]"},
  });
}

// Fixes the outcome where printf would have undefined behaviour. Note that 1e300 under a plain %d
// stops at the 64-bit maximum and not at that of int.
TEST(Format, MismatchedArgumentsRenderSafely) {
  expectTable({
      // Missing arguments behave like nil.
      {ns::format("%@ and %@", std::string("one")), "one and (null)"},
      {ns::format("%d|%s|%f|%c|%p"), "0|(null)|0.000000||0x0"},
      // Surplus arguments are ignored.
      {ns::format("%d", 1, 2, 3), "1"},
      // Text given to a numeric conversion prints as text with the same width.
      {ns::format("[%5d]", "ab"), "[   ab]"},
      {ns::format("%x", std::string("zz")), "zz"},
      {ns::format("%f", "pi"), "pi"},
      // Numbers given to %s print their description.
      {ns::format("%s %s %s", 12, 2.5, -3LL), "12 2.5 -3"},
      // Reals to integer conversions truncate toward zero and saturate.
      {ns::format("%d %d %d", 3.9, -3.9, 1e300), "3 -3 9223372036854775807"},
      {ns::format("%d", std::nan("")), "0"},
      // Integers to real conversions print their value.
      {ns::format("%.1f %g", 3, 7u), "3.0 7"},
      // %n writes nothing, an unknown conversion is copied.
      {ns::format("a%nb", 5), "ab"},
      {ns::format("%k %d", 5), "%k 5"},
      // Unfinished conversions at the end are copied.
      {ns::format("50%"), "50%"},
      {ns::format("x %-08", 1), "x %-08"},
      // Positions beyond the list are nil.
      {ns::format("%3$@", 1), "(null)"},
      {ns::format("%c", 0), ""},
  });
}

// Width and precision may come from a format text that is itself wrong, so the padding has to stay
// bounded. The value must survive the cut: the digit still stands at the right end, and "1." still
// opens the fraction.
TEST(Format, HostileWidthsAreBounded) {
  std::string out = ns::format("%999999999999d", 1);
  EXPECT_LE(out.size(), 70000u);
  EXPECT_EQ(out.back(), '1');
  out = ns::format("%.999999999f", 1.0);
  EXPECT_LE(out.size(), 70000u);
  EXPECT_EQ(out.substr(0, 2), "1.");
}

// Covers the way in for callers whose arguments are collected at run time.
TEST(Format, RuntimeArgumentList) {
  std::vector<ns::FormatArg> args{ns::FormatArg(std::string("x")), ns::FormatArg(7)};
  EXPECT_EQ(ns::vformat("%@=%d", args), "x=7");
}

}  // namespace
