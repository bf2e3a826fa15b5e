/*
 * Pins down the JSON parser and writer: the values and texts they produce, the error trace they
 * leave on failure, their nesting limits, and that written text reads back as the same value. A
 * call returns nullopt on failure and the reason is then read from the same object's error trace,
 * innermost error first; the next call on that object replaces the trace. Several tests therefore
 * reuse one parser or writer on purpose and check the trace right after the call it belongs to.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/VVSocialJsonParser.h"
#include "common/VVSocialJsonWriter.h"
#include "ns/DecimalNumber.h"

namespace {

// Reduces a trace to its messages, in order, so that it can be compared with a list of texts in
// one expectation.
std::vector<std::string> texts(const std::vector<ns::Error>& trace) {
  std::vector<std::string> out;
  for (const auto& e : trace) out.push_back(e.localizedDescription());
  return out;
}

// Writes all openings, then all closings, with nothing in between: nested(3) is "[[[]]]". With the
// object form the innermost member has no value, so that text is only good for checks that fail on
// depth before reaching the middle.
std::string nested(int levels, const char* open = "[", const char* close = "]") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

struct ParseCase {
  const char* text;
  ns::Value expected;
};

TEST(VVSocialJsonParser, ParsesValues) {
  // The surrogate pair D83D DE00 combines to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is F0
  // 9F 98 80 in UTF-8. A repeated key keeps its last value, and 1.5E+3 has to be identical to the
  // integer 1500.
  const ParseCase cases[] = {
      // Commas between elements and members may be left out.
      {R"({"a":1 "b":2})", ns::Value::dictionary({{"a", 1}, {"b", 2}})},
      {"[1 2]", ns::Value::array({1, 2})},
      {R"({"k":1,"k":2})", ns::Value::dictionary({{"k", 2}})},
      {" [ true , false , null ] ", ns::Value::array({true, false, ns::Value()})},
      {R"(["a\"b\\c\/d\b\f\n\r\t"])", ns::Value::array({"a\"b\\c/d\b\f\n\r\t"})},
      {R"(["\u00e9\u4e2d"])", ns::Value::array({"\xC3\xA9\xE4\xB8\xAD"})},
      {R"(["\uD83D\uDE00"])", ns::Value::array({"\xF0\x9F\x98\x80"})},
      {R"(["\uD800\uDFFF"])", ns::Value::array({"\xF0\x90\x8F\xBF"})},
      {"[-0, 1.5E+3, 0.1, -2.5e-1]", ns::Value::array({0, 1500, 0.1, -0.25})},
      {"[9223372036854775807, -9223372036854775808, 18446744073709551615]",
       ns::Value::array({std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::uint64_t>::max()})},
      // The text ends at its first zero byte.
      {"[1]\0garbage", ns::Value::array({1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh parser for each case, so that an empty trace says something about this text alone.
    VVSocialJsonParser parser;
    auto value = parser.objectWithString(c.text);
    ASSERT_TRUE(value) << ::testing::PrintToString(texts(parser.errorTrace()));
    EXPECT_TRUE(value->isIdentical(c.expected)) << *value;
    EXPECT_TRUE(parser.errorTrace().empty());
  }
}

TEST(VVSocialJsonParser, NumbersKeepEveryDigit) {
  VVSocialJsonParser parser;
  // 30 digits: neither an integer type nor a double holds it; the decimal keeps it.
  auto value = parser.objectWithString("[123456789012345678901234567890, 0.30000000000000000001, 1e-400]");
  ASSERT_TRUE(value);
  auto big = (*value)[0].getObject<ns::DecimalNumber>();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->description(), "123456789012345678901234567890");
  auto fine = (*value)[1].getObject<ns::DecimalNumber>();
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->description(), "0.30000000000000000001");
  // Too small for the decimal range: the value becomes zero and is no error, unlike the too large
  // 1e400 below.
  EXPECT_TRUE((*value)[2].isIdentical(0));

  // Written back exactly as read.
  VVSocialJsonWriter writer;
  EXPECT_EQ(writer.stringWithObject(*value), "[123456789012345678901234567890,0.30000000000000000001,0]");

  // 39 digits round to 38; a magnitude beyond the decimal range cannot be made.
  EXPECT_EQ(parser.fragmentWithString("123456789012345678901234567890123456789")
                ->getObject<ns::DecimalNumber>()
                ->description(),
            "123456789012345678901234567890123456790");
  EXPECT_FALSE(parser.fragmentWithString("1e400"));
  // A number that fails on its own, outside any container, leaves a single entry.
  EXPECT_EQ(texts(parser.errorTrace()), std::vector<std::string>{"Failed creating decimal instance"});
}

struct ErrorCase {
  std::string text;
  std::int64_t code;  // of the innermost error
  std::vector<std::string> trace;
};

// The failing spot reports first and each container around it adds an entry. In "[[1,]]" the inner
// array reports the comma with code 9, then the outer one adds that it expected a value; the code
// checked is the first entry's.
TEST(VVSocialJsonParser, ReportsErrorsInnermostFirst) {
  // Two unfinished strings end differently: after plain characters the end of the text reads as
  // control character 0x0 (code 5), while right after an escape it is an unexpected end (code 11).
  // Invalid UTF-8 gives one entry although it sits inside an array, with no entry from that array.
  const std::vector<ErrorCase> cases = {
      {"[1,]", 9, {"Trailing comma disallowed in array"}},
      {R"({"a":1,})", 9, {"Trailing comma disallowed in object"}},
      {"[[1,]]", 9, {"Trailing comma disallowed in array", "Expected value while parsing array"}},
      {"01", 2, {"Leading 0 disallowed in number"}},
      {"[1.]", 2, {"No digits after decimal point", "Expected value while parsing array"}},
      {"[1e]", 2, {"No digits after exponent", "Expected value while parsing array"}},
      {"[-]", 2, {"No digits after initial minus", "Expected value while parsing array"}},
      {"+1", 2, {"Leading + disallowed in number"}},
      {"\"abc", 5, {"Unescaped control character '0x0'"}},
      {"\"a\tb\"", 5, {"Unescaped control character '0x9'"}},
      {"\"ab\\n", 11, {"Unexpected EOF while parsing string"}},
      {"\"a\\q\"", 8, {"Illegal escape sequence '0x71'"}},
      {"\"\\uDFFF\"", 6, {"Invalid high character in surrogate pair", "Broken unicode character"}},
      {"\"\\uD800x\"", 6, {"Missing low character in surrogate pair", "Broken unicode character"}},
      {"\"\\uD800\\u0041\"", 6, {"Invalid low surrogate char", "Broken unicode character"}},
      {"\"\\u12G4\"", 6, {"Missing hex digit in quad", "Missing hex quad", "Broken unicode character"}},
      {"tru", 3, {"Expected 'true'"}},
      {"[nul]", 3, {"Expected 'null'", "Expected value while parsing array"}},
      {"@", 3, {"Unrecognised leading character"}},
      {"{1:2}", 3, {"Object key string expected"}},
      {R"({"a" 1})", 3, {"Expected ':' separating key and value"}},
      {R"({"a": })", 3, {"Unrecognised leading character", "Object value expected for key: a"}},
      {"[1 2", 11, {"End of input while parsing array"}},
      {"{", 11, {"End of input while parsing object"}},
      {"", 11, {"Unexpected end of string"}},
      {"[1] x", 10, {"Garbage after JSON"}},
      {"\"x\"", 4, {"Valid fragment, but not JSON"}},
      {"[\"\xC3\x28\"]", 12, {"Input was not valid UTF-8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    VVSocialJsonParser parser;
    EXPECT_FALSE(parser.objectWithString(c.text));
    // Has to stop the test here, since front() on an empty vector is undefined.
    ASSERT_FALSE(parser.errorTrace().empty());
    EXPECT_EQ(texts(parser.errorTrace()), c.trace);
    EXPECT_EQ(parser.errorTrace().front().code(), c.code);
    EXPECT_EQ(parser.errorTrace().front().domain(), VVSocialJsonErrorDomain);
  }
}

TEST(VVSocialJsonParser, EachErrorCarriesTheOneBefore) {
  VVSocialJsonParser parser;
  // A missing text is an input error, code 12; an empty one is an unexpected end, code 11, in the
  // table above.
  EXPECT_FALSE(parser.objectWithString(std::nullopt));
  EXPECT_EQ(texts(parser.errorTrace()), std::vector<std::string>{"Input was 'nil'"});
  EXPECT_EQ(parser.errorTrace()[0].code(), 12);

  EXPECT_FALSE(parser.objectWithString("[[1,]]"));
  const auto& trace = parser.errorTrace();
  ASSERT_EQ(trace.size(), 2u);
  // The innermost error has nothing beneath it; the entry after it holds it as its underlying
  // error, so the chain can be followed from the last entry down.
  EXPECT_FALSE(trace[0].underlyingError());
  ASSERT_TRUE(trace[1].underlyingError());
  EXPECT_EQ(trace[1].underlyingError()->localizedDescription(), "Trailing comma disallowed in array");

  // A successful run leaves no trace.
  EXPECT_TRUE(parser.objectWithString("[]"));
  EXPECT_TRUE(parser.errorTrace().empty());
}

// The trace is observable under its key. The failing text leaves one entry and so gives one
// notice, and the clearing by the next successful run gives another.
TEST(VVSocialJsonParser, ObserversSeeTheTraceChange) {
  VVSocialJsonParser parser;
  int notices = 0;
  auto observation =
      parser.addObserver("errorTrace", ns::KeyValueObservingOptions::New,
                         [&](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange&) { ++notices; });
  EXPECT_FALSE(parser.objectWithString("[1,]"));
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(parser.objectWithString("[]"));
  EXPECT_EQ(notices, 2);  // cleared
  // Through its key an empty trace reads as null, not as an empty array.
  EXPECT_TRUE(parser.valueForKey("errorTrace").isNull());
}

// 512 levels is the default limit, and the level at the limit is still accepted.
TEST(VVSocialJsonParser, NestingLimit) {
  VVSocialJsonParser parser;
  EXPECT_TRUE(parser.objectWithString(nested(512)));
  EXPECT_FALSE(parser.objectWithString(nested(513, "{\"k\":", "}")));
  EXPECT_EQ(texts(parser.errorTrace()).front(), "Nested too deep");
  EXPECT_EQ(parser.errorTrace().front().code(), 7);
  // The trace keeps the innermost errors only, however deep the failure.
  EXPECT_EQ(parser.errorTrace().size(), VVSocialJsonBase::kMaxTraceLength);

  // Zero lifts the caller's limit but not the built-in cap, which lies somewhere from 1500 up to
  // below 100000 levels by these two checks.
  parser.setMaxDepth(0);
  EXPECT_TRUE(parser.objectWithString(nested(1500)));
  // Hostile depth stops at the cap even without a limit of the caller's own.
  EXPECT_FALSE(parser.objectWithString(nested(100000)));
  EXPECT_EQ(texts(parser.errorTrace()).front(), "Nested too deep");

  // Only containers count as levels: the 1 inside three arrays does not make a fourth.
  parser.setMaxDepth(3);
  EXPECT_TRUE(parser.objectWithString("[[[1]]]"));
  EXPECT_FALSE(parser.objectWithString("[[[[1]]]]"));
}

TEST(VVSocialJsonParser, FragmentsAreValuesButNotObjects) {
  VVSocialJsonParser parser;
  EXPECT_TRUE(parser.fragmentWithString(" \"x\" ")->isIdentical("x"));
  EXPECT_TRUE(parser.fragmentWithString("12")->isIdentical(12));
  // The text null succeeds with a null value, which callers must tell apart from the nullopt of a
  // failure.
  EXPECT_TRUE(parser.fragmentWithString("null")->isNull());
  EXPECT_FALSE(parser.objectWithString("\"x\""));
  EXPECT_EQ(texts(parser.errorTrace()).back(), "Valid fragment, but not JSON");
}

// An object that hands the writer another value to write in its place. Whatever it is built with
// comes back from proxyForJson(), so the same class serves for accepted and refused replacements.
class Proxy : public ns::Object, public VVSocialJsonProxy {
public:
  explicit Proxy(ns::Value value) : value_(std::move(value)) {}
  ns::Value proxyForJson() const override { return value_; }
  std::string className() const override { return "Proxy"; }

private:
  ns::Value value_;
};

TEST(VVSocialJsonWriter, WritesCompactText) {
  struct Case {
    ns::Value value;
    const char* text;
  };
  const Case cases[] = {
      {ns::Value::dictionary({{"b", 1}, {"a", ns::Value::array({true, false, ns::Value()})}}),
       R"({"b":1,"a":[true,false,null]})"},
      {ns::Value::array({"tab\there", std::string("one\x01", 4), "q\"b\\/é"}),
       R"(["tab\there","one\u0001","q\"b\\/é"])"},
      {ns::Value::array({1.5, -0.25, 1e100, std::numeric_limits<std::uint64_t>::max()}),
       "[1.5,-0.25,1e+100,18446744073709551615]"},
      {ns::Value::array({ns::Value::array(), ns::Value::dictionary()}), "[[],{}]"},
      {ns::Value::array({ns::Value(std::make_shared<Proxy>(ns::Value::dictionary({{"p", 1}})))}), R"([{"p":1}])"},
  };
  for (const auto& c : cases) {
    VVSocialJsonWriter writer;
    EXPECT_EQ(writer.stringWithObject(c.value), c.text);
  }
}

// Each level indents by two spaces and keys are set off by " : ". Sorting puts a before b, and the
// empty array stays on one line.
TEST(VVSocialJsonWriter, IndentsAndSortsOnRequest) {
  VVSocialJsonWriter writer;
  writer.setHumanReadable(true);
  writer.setSortKeys(true);
  ns::Value value =
      ns::Value::dictionary({{"b", 2}, {"a", ns::Value::array({1, ns::Value::array({2})})}, {"c", ns::Value::array()}});
  EXPECT_EQ(writer.stringWithObject(value),
            "{\n  \"a\" : [\n    1,\n    [\n      2\n    ]\n  ],\n  \"b\" : 2,\n  \"c\" : []\n}");
}

// A refused value fails the whole text, however deep it sits, and the trace names the value first
// and then the key that held it.
TEST(VVSocialJsonWriter, RefusesWhatIsNotJSON) {
  VVSocialJsonWriter writer;
  EXPECT_FALSE(writer.stringWithObject(ns::Value::dictionary({{"k", ns::Value::data("x")}})));
  EXPECT_EQ(texts(writer.errorTrace()), (std::vector<std::string>{"JSON serialisation not supported for NSData",
                                                                  "Unsupported value for key k in object"}));
  EXPECT_EQ(writer.errorTrace()[0].code(), 1);

  // JSON has no form for NaN, so the number is refused; the proxy on the next line fails because
  // what it hands over is data.
  EXPECT_FALSE(writer.stringWithObject(ns::Value::array({std::nan("")})));
  EXPECT_FALSE(writer.stringWithObject(ns::Value::array({ns::Value(std::make_shared<Proxy>(ns::Value::data("x")))})));

  // Only containers (or their proxies) at the top level; any value as a fragment.
  EXPECT_FALSE(writer.stringWithObject("x"));
  EXPECT_EQ(texts(writer.errorTrace()), std::vector<std::string>{"Not valid type for JSON"});
  // The proxy is replaced before the top-level check, so one that stands for an array passes where
  // the bare string was refused.
  EXPECT_EQ(writer.stringWithObject(ns::Value(std::make_shared<Proxy>(ns::Value::array({1})))), "[1]");
  EXPECT_EQ(writer.stringWithFragment("x"), "\"x\"");
  EXPECT_EQ(writer.stringWithFragment(true), "true");
  EXPECT_TRUE(writer.errorTrace().empty());

  writer.setMaxDepth(2);
  // Three arrays against a limit of two; being empty does not exempt the innermost.
  EXPECT_FALSE(writer.stringWithObject(ns::Value::array({ns::Value::array({ns::Value::array()})})));
  EXPECT_EQ(texts(writer.errorTrace()).front(), "Nested too deep");
}

// The source text itself is not compared, because the writer leaves the slash of "a\/b" unescaped.
// What must hold is that reading the written text gives an equal value, and that writing that
// value gives the same text again, key order and the 23-digit number included.
TEST(VVSocialJson, WriterOutputReadsBackTheSame) {
  const char* text =
      R"({"status":1,"data":{"list":[{"id":12,"title":"中文 \"q\"","score":-3.25,"tags":[]}],"more":false},)"
      R"("message":null,"big":12345678901234567890123,"esc":"a\/b\u0001"})";
  VVSocialJsonParser parser;
  auto value = parser.objectWithString(text);
  ASSERT_TRUE(value);
  VVSocialJsonWriter writer;
  auto written = writer.stringWithObject(*value);
  ASSERT_TRUE(written);
  auto again = parser.objectWithString(*written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *value);
  EXPECT_EQ(writer.stringWithObject(*again), written);
  EXPECT_EQ((*value)["data"]["list"][0]["title"].stringValue(), "中文 \"q\"");
}

}  // namespace
