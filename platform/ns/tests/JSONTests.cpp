/*
 * Exercises JSON text reading and writing by comparing parsed values, written bytes and error
 * objects with fixed expectations. Reading is checked for number kinds, escapes, encodings,
 * duplicate names, nesting and refusals; writing for exact layout, number form and refusals. Cases
 * that must parse mostly go through one shared helper, which reports the parser's own message,
 * while cases that must fail call the reader or writer directly with an error slot. The tests keep
 * no state between them, so they can run in any order. Several expectations pin exact bytes or
 * message text, so changing the output format or the wording breaks them even when the values stay
 * right.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ns/JSON.h"

using ns::JSON;
using ns::Value;

namespace {

// A failed read is recorded with EXPECT, which cannot abort the caller, so a default Value is
// handed back to keep the return well defined. The error must also stay unset on success, which
// catches a reader that leaves a stale error beside a good value.
Value readOK(std::string_view text, unsigned options = 0) {
  ns::Error error;
  auto v = JSON::read(text, options, &error);
  EXPECT_TRUE(v.has_value()) << text << ": " << error.description();
  EXPECT_FALSE(error) << text;
  return v.value_or(Value());
}

TEST(JSONRead, CompactTextRoundTripsByteForByte) {
  const char* texts[] = {
      R"({"a":1,"b":[true,false,null],"c":"x"})",
      R"([9223372036854775807,-9223372036854775808,18446744073709551615])",
      R"([-0.0,1.0,0.1,1e+300,-2.5e-300,1.7976931348623157e+308,5e-324])",
      R"([])",
      R"({})",
      R"([[],{},[[[]]],{"":{}}])",
      R"({"z":1,"a":2,"m":3})",
      R"(["\"\\\/\b\f\n\r\t\u0001\u001f"])",
      "[\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\"]",
      R"(["a\u0000b"])",
  };
  for (const char* text : texts) {
    Value v = readOK(text);
    auto written = JSON::write(v);
    ASSERT_TRUE(written.has_value()) << text;
    EXPECT_EQ(*written, text);
    // Equal bytes alone would not show that the written text parses again, so it is read a second
    // time and compared with the first value.
    EXPECT_TRUE(JSON::read(*written)->isIdentical(v)) << text;
  }
}

// A number without fraction or exponent becomes Int if it fits 64 signed bits, UInt if it fits
// only unsigned, and Double beyond that. So 9223372036854775808, one above the signed maximum, is
// UInt, while -9223372036854775809, one below the minimum, has no integer kind left and is Double.
// `-0` stays an Int, but `-0.0` is a Double.
TEST(JSONRead, NumbersKeepTheirKinds) {
  Value v = readOK(R"([1, 1.0, 1e3, 18446744073709551615, 18446744073709551616, true, -0, -0.0,
                       9223372036854775808, -9223372036854775809, 0])");
  const auto& a = *v.getArray();
  ASSERT_EQ(a.size(), 11u);
  EXPECT_EQ(a[0].type(), Value::Type::Int);
  EXPECT_EQ(a[1].type(), Value::Type::Double);
  EXPECT_EQ(a[2].type(), Value::Type::Double);
  EXPECT_EQ(a[2].getDouble(), 1000.0);
  EXPECT_EQ(a[3].type(), Value::Type::UInt);
  EXPECT_EQ(a[3].getUInt(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a[4].type(), Value::Type::Double);
  EXPECT_EQ(a[5].type(), Value::Type::Bool);
  EXPECT_EQ(a[6].type(), Value::Type::Int);
  EXPECT_EQ(a[7].type(), Value::Type::Double);
  // `-0.0 == 0.0` is true, so only the sign bit can show that the minus survived.
  EXPECT_TRUE(std::signbit(*a[7].getDouble()));
  EXPECT_EQ(a[8].type(), Value::Type::UInt);
  EXPECT_EQ(a[9].type(), Value::Type::Double);
  EXPECT_EQ(a[10].getInt(), 0);
}

TEST(JSONRead, EscapesAndSurrogatePairs) {
  Value v = readOK(R"(["\u00e9", "\ud83d\ude00", "\u65E5", "\/"])");
  EXPECT_EQ(v[0].stringValue(), "\xC3\xA9");
  EXPECT_EQ(v[1].stringValue(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(v[2].stringValue(), "\xE6\x97\xA5");
  EXPECT_EQ(v[3].stringValue(), "/");
}

// Covers both sides of the digit counts where integer parsing can change: 18 and 19 digits, the
// two 64-bit signed limits, and 30 digits, which fall over to a Double. Doubles must round to the
// nearest value, so `4.9e-324` gives the smallest denormal. Too small a number such as `1e-400`
// reads as zero, whereas `1e400` is refused in BadTextGivesACocoaError.
TEST(JSONRead, NumbersConvertExactlyAtEveryWidth) {
  const std::pair<const char*, Value> numbers[] = {
      {"999999999999999999", Value(std::int64_t{999999999999999999})},
      {"-999999999999999999", Value(std::int64_t{-999999999999999999})},
      {"1000000000000000000", Value(std::int64_t{1000000000000000000})},
      {"9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"123456789012345678901234567890", Value(1.2345678901234568e29)},
      {"0.1", Value(0.1)},
      {"0.30000000000000004", Value(0.1 + 0.2)},
      {"3.14159265358979323846264338327950", Value(3.141592653589793)},
      {"1E+2", Value(100.0)},
      {"1e-2", Value(0.01)},
      {"-5E3", Value(-5000.0)},
      {"2.2250738585072014e-308", Value(std::numeric_limits<double>::min())},
      {"4.9e-324", Value(std::numeric_limits<double>::denorm_min())},
      {"1e-400", Value(0.0)},
      {"1.7976931348623157e308", Value(std::numeric_limits<double>::max())},
  };
  for (const auto& [text, expected] : numbers) {
    // As a fragment the number runs up to the end of the text, with no delimiter to stop it.
    EXPECT_TRUE(readOK(text, JSON::FragmentsAllowed).isIdentical(expected)) << text;
    // The same inside containers, where the number ends at a delimiter.
    Value v = readOK(std::string("[") + text + ",{\"n\":" + text + "}]");
    EXPECT_TRUE(v[0].isIdentical(expected)) << text;
    EXPECT_TRUE(v[1]["n"].isIdentical(expected)) << text;
  }
}

// One literal puts an escaped é beside the same letter as raw bytes, and does likewise with an
// emoji, so switching between decoding and copying is tested in both directions. U+FFFF is
// accepted although it is a noncharacter, and 0x7F may stand unescaped.
TEST(JSONRead, StringsMixPlainRunsEscapesAndUTF8) {
  const std::pair<const char*, const char*> strings[] = {
      {R"("plain text")", "plain text"},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\u0041\u00e9)"
       "\xC3\xA9"
       R"(\ud83d\ude00)"
       "\xF0\x9F\x98\x80"
       R"(x")",
       "A\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80\xF0\x9F\x98\x80x"},
      {"\"\x7F~ \"", "\x7F~ "},
      {R"("\uFFFF\uffff")", "\xEF\xBF\xBF\xEF\xBF\xBF"},
      {R"("")", ""},
  };
  for (const auto& [text, expected] : strings) {
    EXPECT_EQ(readOK(text, JSON::FragmentsAllowed).stringValue(), expected) << text;
    // As a member's name as well as its value.
    Value v = readOK(std::string("{") + text + ":" + text + "}");
    // ASSERT stops here on a wrong size, before entryAt(0) is asked for an entry that may not
    // exist.
    ASSERT_EQ(v.getDictionary()->size(), 1u) << text;
    EXPECT_EQ(v.getDictionary()->entryAt(0).first, expected) << text;
    EXPECT_EQ(v.getDictionary()->entryAt(0).second.stringValue(), expected) << text;
  }
}

// Strings are scanned a word at a time: each kind of byte that ends a plain run is read
// right at every position within and across words, and a byte that may not stand in a string
// is refused wherever it falls.
TEST(JSONRead, EveryByteThatEndsAPlainRunCountsAtEveryOffset) {
  struct Case {
    const char* written;
    const char* read;  // nullptr: the text is refused
  };
  const Case cases[] = {
      {R"(\")", "\""},           {R"(\\)", "\\"},          {R"(\/)", "/"},    {R"(\n)", "\n"},
      {R"(\u00e9)", "\xC3\xA9"}, {"\xC3\xA9", "\xC3\xA9"}, {"\x7F", "\x7F"},  {" ", " "},
      {"\x1F", nullptr},         {"\x01", nullptr},        {"\xFF", nullptr}, {"\xC3", nullptr},
  };
  for (const Case& c : cases) {
    // The padding always totals 17 bytes, so only the position of the tested piece changes: at 8
    // it has eight `a` before it and nine `b` after. With eight-byte words this moves it through
    // two whole words and into a third. A lone 0xC3 is followed by `b`, or at 17 by the closing
    // quote, and neither can continue the sequence.
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string before(at, 'a'), after(17 - at, 'b');
      const std::string text = "[\"" + before + c.written + after + "\"]";
      ns::Error error;
      const auto v = JSON::read(text, 0, &error);
      if (!c.read) {
        EXPECT_FALSE(v) << text;
        // A refused text leaves no value, so the dereference below must be skipped.
        continue;
      }
      ASSERT_TRUE(v) << text << ": " << error.description();
      EXPECT_EQ((*v)[0].stringValue(), before + c.read + after) << text;
    }
  }
}

// The name `a` appears first with an array and last with 3; it keeps its first place in the key
// order but takes the last value. The same holds inside nested objects, where the later value
// replaces the earlier one whole, even when the kinds differ.
TEST(JSONRead, AnyWhitespaceBetweenTokensAndNestedDuplicates) {
  Value v =
      readOK(" \t\r\n{ \"a\" :\n[ 1 ,\t2 , { \"k\" : 1 , \"k\" : [ ] } , [ ] , { } ] ,\r\"b\" : { } , \"a\" : 3 }\n ");
  EXPECT_EQ(v.getDictionary()->keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v["a"].getInt(), 3);
  Value nested = readOK(R"([{"k":1,"k":[true]},{"k":{"x":null,"x":"y"}}])");
  EXPECT_EQ(nested[0].getDictionary()->size(), 1u);
  EXPECT_TRUE(nested[0]["k"].isIdentical(Value(ns::Array{Value(true)})));
  EXPECT_EQ(nested[1]["k"]["x"].stringValue(), "y");
}

TEST(JSONRead, ObjectsKeepKeyOrderAndALaterDuplicateReplaces) {
  Value v = readOK(R"({"b":1,"a":2,"b":3})");
  EXPECT_EQ(v.getDictionary()->keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(v["b"].getInt(), 3);
}

// Each text is tried twice, so the refusal is shown to come from the missing option and not from
// the text itself. The message is compared in full. `" 2.5 "` shows that whitespace may surround a
// fragment.
TEST(JSONRead, FragmentsNeedTheOption) {
  const std::pair<const char*, Value> fragments[] = {
      {"\"x\"", Value("x")}, {"12", Value(12)}, {"true", Value(true)}, {"null", Value()}, {" 2.5 ", Value(2.5)}};
  for (const auto& [text, expected] : fragments) {
    ns::Error error;
    EXPECT_FALSE(JSON::read(text, 0, &error).has_value()) << text;
    EXPECT_EQ(error.code(), 3840);
    EXPECT_EQ(error.userInfo()[ns::DebugDescriptionErrorKey].stringValue(),
              "JSON text did not start with array or object and option to allow fragments not set.");
    EXPECT_TRUE(readOK(text, JSON::FragmentsAllowed).isIdentical(expected)) << text;
  }
}

TEST(JSONRead, BadTextGivesACocoaError) {
  // Held as std::string, not `const char*`, so that the last entry can carry a NUL inside its four
  // bytes.
  const std::string texts[] = {
      "",
      "   ",
      "[",
      "[1,]",
      "{\"a\"}",
      "{\"a\":1,}",
      "[1] x",
      "[tru]",
      "{'a':1}",
      "[01]",
      "[NaN]",
      "[1e400]",
      "[\"a\nb\"]",
      "[\"\\ud800\"]",
      "[\"\\udc00\\ud800\"]",
      "[\"\\x\"]",
      "[\"\xFF\"]",
      "[\"\xC3\"]",
      "[\"\xED\xA0\x80\"]",
      "[\"\xC0\xAF\"]",
      "[1 2]",
      "[1.]",
      "[.5]",
      "[-]",
      "[1e]",
      "[1e+]",
      "[+1]",
      "[-01]",
      "[\"\\u12\"]",
      "[\"\\ud83d\\u0041\"]",
      "[\"\\ud83d\\\"]",
      "[\"abc",
      "{\"a\" 1}",
      "{\"a\":1 \"b\":2}",
      "{1:2}",
      "[true false]",
      "[nul]",
      "[\"\x7F\x80\"]",
      "\xEF\xBB\xBF\xEF\xBB\xBF[]x",
      std::string("[1]\0", 4),
  };
  for (const auto& text : texts) {
    ns::Error error;
    // Fragments are allowed so that a text is not turned down merely for lacking an array or
    // object at the top; its own defect has to cause the refusal.
    EXPECT_FALSE(JSON::read(text, JSON::FragmentsAllowed, &error).has_value()) << text;
    EXPECT_EQ(error.domain(), "NSCocoaErrorDomain") << text;
    EXPECT_EQ(error.code(), 3840) << text;
    EXPECT_FALSE(error.userInfo()[ns::DebugDescriptionErrorKey].stringValue().empty()) << text;
    EXPECT_FALSE(error.localizedDescription().empty());
  }
  EXPECT_FALSE(JSON::read("[", 0, nullptr).has_value());  // no error slot is fine
}

TEST(JSONRead, NestingIsBounded) {
  auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The limit is inclusive: exactly maxDepth arrays are read, and one more is refused.
  EXPECT_TRUE(JSON::read(nested(JSON::maxDepth, "[", "]")).has_value());
  ns::Error error;
  EXPECT_FALSE(JSON::read(nested(JSON::maxDepth + 1, "[", "]"), 0, &error).has_value());
  EXPECT_EQ(error.code(), 3840);
  // Ties the test to the word "nested" in the message, which separates the depth limit from other
  // errors that share the code.
  EXPECT_NE(error.userInfo()[ns::DebugDescriptionErrorKey].stringValue().find("nested"), std::string::npos);
  // Far beyond any stack: refused without recursion, also when unterminated.
  EXPECT_FALSE(JSON::read(nested(200000, "[", "]")).has_value());
  EXPECT_FALSE(JSON::read(std::string(200000, '[')).has_value());
  EXPECT_FALSE(JSON::read(nested(100000, "{\"a\":", "}")).has_value());
}

TEST(JSONRead, AcceptsDataAndSkipsAByteOrderMark) {
  Value v = *JSON::read(ns::Data::fromString("\xEF\xBB\xBF{\"k\":[1]}"));
  EXPECT_EQ(v["k"][0].getInt(), 1);
}

TEST(JSONRead, AcceptsUTF16AndUTF32InEitherByteOrder) {
  const std::u32string text = U"{\"k\":[\"\u00e9\U0001F600\",1]}";
  // Works in two steps: code points become 16- or 32-bit units, then each unit becomes bytes. The
  // mark is added as an ordinary unit, so it comes out in the same byte order as the text. Without
  // it, the reader has to tell the encoding from the bytes alone.
  auto encode = [&](unsigned unit, bool bigEndian, bool bom) {
    std::u32string units;
    if (bom) units += U'\uFEFF';
    for (char32_t c : text) {
      // Only UTF-16 needs pairs. For U+1F600 the remainder is 0xF600: its upper bits, 0x3D, give
      // 0xD83D and its lower ten, 0x200, give 0xDE00.
      if (unit == 2 && c >= 0x10000) {
        units += static_cast<char32_t>(0xD800 + ((c - 0x10000) >> 10));
        units += static_cast<char32_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        units += c;
      }
    }
    std::string out;
    for (char32_t u : units)
      for (unsigned k = 0; k < unit; ++k) {
        // For two-byte units, big-endian shifts by 8 then 0, and little-endian by 0 then 8.
        unsigned shift = bigEndian ? 8 * (unit - 1 - k) : 8 * k;
        out += static_cast<char>((u >> shift) & 0xFF);
      }
    return out;
  };
  const Value expected = readOK("{\"k\":[\"\xC3\xA9\xF0\x9F\x98\x80\",1]}");
  for (unsigned unit : {2u, 4u})
    for (bool bigEndian : {false, true})
      for (bool bom : {false, true}) {
        SCOPED_TRACE(testing::Message() << unit << bigEndian << bom);
        EXPECT_TRUE(readOK(encode(unit, bigEndian, bom)).isIdentical(expected));
      }
  // The length is given because the text contains a NUL; these two bytes are the digit 1 in
  // UTF-16LE, the shortest text whose encoding has to be recognised.
  EXPECT_TRUE(readOK(std::string("1\0", 2), JSON::FragmentsAllowed).isIdentical(Value(1)));

  const std::string bad[] = {
      std::string("[\0\"\0\x00\xD8\"\0]\0", 10),  // UTF-16LE with a lone high surrogate
      std::string("\xFF\xFE[\0]", 5),             // odd length
      std::string("\0\0\0[\0\x11\0\0", 8),        // UTF-32BE code point beyond U+10FFFF
  };
  for (const auto& text : bad) {
    ns::Error error;
    EXPECT_FALSE(JSON::read(text, JSON::FragmentsAllowed, &error).has_value());
    EXPECT_EQ(error.code(), 3840);
  }
}

// Without options, members keep their insertion order b, a, c and no spaces are written. Sorting
// also reaches objects inside arrays. Pretty printing indents by two spaces and puts a space on
// both sides of the colon, but keeps empty containers on one line as `{}` and `[]`.
TEST(JSONWrite, PrettyAndSortedOutput) {
  Value v = Value::dictionary({{"b", Value::array({1, "x/y"})}, {"a", Value::dictionary()}, {"c", Value::array()}});
  EXPECT_EQ(*JSON::write(v), R"({"b":[1,"x\/y"],"a":{},"c":[]})");
  EXPECT_EQ(*JSON::write(v, JSON::SortedKeys), R"({"a":{},"b":[1,"x\/y"],"c":[]})");
  EXPECT_EQ(*JSON::write(v, JSON::PrettyPrinted | JSON::SortedKeys),
            "{\n"
            "  \"a\" : {},\n"
            "  \"b\" : [\n"
            "    1,\n"
            "    \"x\\/y\"\n"
            "  ],\n"
            "  \"c\" : []\n"
            "}");
  Value nestedSort = Value::array({Value::dictionary({{"y", 1}, {"x", 2}})});
  EXPECT_EQ(*JSON::write(nestedSort, JSON::SortedKeys), R"([{"x":2,"y":1}])");
}

// Doubles must be written so that they read back as doubles of the same value, hence `1.0` and not
// `1`, and the limits in their shortest exact form.
TEST(JSONWrite, EdgeNumbersReadBackAsTheSameValues) {
  Value v = Value::array({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                          std::numeric_limits<std::uint64_t>::max(), -0.0, 1.0, 1e300, -1e-300,
                          std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), true, false,
                          Value()});
  auto text = JSON::write(v);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[-9223372036854775808,9223372036854775807,18446744073709551615,-0.0,1.0,1e+300,-1e-300,"
            "1.7976931348623157e+308,5e-324,true,false,null]");
  Value back = *JSON::read(*text);
  EXPECT_TRUE(back.isIdentical(v));
  EXPECT_TRUE(std::signbit(*back[3].getDouble()));
}

// Each value must be refused by write and also by isValidJSONObject, so the two have to agree. The
// last two are refused only for being fragments, and pass below once the option allows them.
TEST(JSONWrite, RefusesWhatJSONCannotHold) {
  const std::pair<const char*, Value> bad[] = {
      {"data", Value::array({Value::data("ab")})},
      {"date", Value::array({ns::Date::now()})},
      {"nan", Value::array({std::nan("")})},
      {"inf", Value::dictionary({{"k", std::numeric_limits<double>::infinity()}})},
      {"bad utf-8 value", Value::array({"\xFF"})},
      {"bad utf-8 key", Value::dictionary({{"\xC3", 1}})},
      {"fragment", Value("x")},
      {"null fragment", Value()},
  };
  for (const auto& [what, value] : bad) {
    ns::Error error;
    EXPECT_FALSE(JSON::write(value, 0, &error).has_value()) << what;
    EXPECT_EQ(error.domain(), "NSCocoaErrorDomain") << what;
    EXPECT_EQ(error.code(), 3840) << what;
    EXPECT_FALSE(JSON::isValidJSONObject(value)) << what;
  }
  EXPECT_EQ(*JSON::write(Value("x"), JSON::WritingFragmentsAllowed), "\"x\"");
  EXPECT_EQ(*JSON::write(Value(), JSON::WritingFragmentsAllowed), "null");
  EXPECT_TRUE(JSON::isValidJSONObject(Value::array({1, "a", Value::dictionary()})));
}

TEST(JSONWrite, DeepValuesGiveAnErrorNotACrash) {
  Value v = Value::array();
  // Each pass wraps the previous value in one more array, ending maxDepth + 11 levels deep, so the
  // writer has to enforce the bound on values that never came through the reader.
  for (std::size_t i = 0; i < JSON::maxDepth + 10; ++i) v = Value::array({std::move(v)});
  ns::Error error;
  EXPECT_FALSE(JSON::write(v, 0, &error).has_value());
  EXPECT_EQ(error.code(), 3840);
}

TEST(JSONWrite, ControlCharactersAreEscaped) {
  EXPECT_EQ(*JSON::write(Value::array({std::string("\x01\x1f\x7f\t", 4)})), "[\"\\u0001\\u001f\x7f\\t\"]");
  EXPECT_EQ(*JSON::writeData(Value::array({"a"})), ns::Data::fromString("[\"a\"]"));
}

}  // namespace
