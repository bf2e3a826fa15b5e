/*
 * Runs the property list writer and reader against each other, against exact expected bytes and
 * text, and against libplist. A round trip goes from a Value through write to Data, back through
 * read, and is judged with isIdentical. Input that the writer would not produce is put together by
 * hand: binary containers byte by byte, XML by wrapping fragments in a plist element. A refusal is
 * an empty optional with the reason in an ns::Error, whose code is expected to be 3840 for reading
 * and 3852 for writing. The cases share only constants and helpers, no mutable state, so they can
 * run in any order.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cmath>
#include <limits>
#include <memory>

#include "NSTestSupport.h"
#include "ns/PropertyList.h"

using namespace std::string_literals;
using ns::Data;
using ns::PropertyList;
using ns::Value;

namespace {

constexpr auto kXML = PropertyList::XMLFormat_v1_0;
constexpr auto kBinary = PropertyList::BinaryFormat_v1_0;

using nstest::bytes;

// A binary property list assembled by hand: the objects' encodings, one-byte offsets and
// references, and the trailer.
Data craft(const std::vector<std::string>& objects, std::uint64_t top, std::uint64_t countOverride = 0) {
  // The magic takes eight bytes, so the first object lies at offset 8. Nothing checks the
  // encodings or the references inside them, which is what lets the callers build broken lists.
  std::string out = "bplist00";
  std::vector<std::size_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  std::size_t table = out.size();
  // Offsets are one byte wide until the table starts beyond 255, then two, high byte first. A last
  // object at offset 408 (0x0198) is stored as 01 98. References stay one byte wide either way, so
  // only objects 0 to 255 can be referred to.
  unsigned offsetSize = table > 0xFF ? 2 : 1;
  for (auto off : offsets) {
    if (offsetSize == 2) out += static_cast<char>(off >> 8);
    out += static_cast<char>(off & 0xFF);
  }
  // The trailer is 32 bytes: six zeros, the offset width, the reference width, then the object
  // count, the top object's index and the table's offset, each as eight big-endian bytes. The
  // reader needs it to find everything else, so the order is fixed.
  out.append(6, '\0');
  out += static_cast<char>(offsetSize);
  out += '\x01';
  auto be8 = [&](std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // Zero stands for "use the real count", so a count of zero cannot be forced this way; any other
  // value is written as it is, even when the table is shorter.
  be8(countOverride ? countOverride : objects.size());
  be8(top);
  be8(table);
  return bytes(out);
}

// One dictionary with a value of each kind at its limits: "big" is one more than the largest
// signed integer, "tiny" the smallest positive double, and the emoji needs a surrogate pair in
// UTF-16. Data is given an explicit length because it starts with a zero byte. With
// wholeSecondDates false, "date" carries a quarter second, which a double holds exactly. The keys
// are deliberately not in sorted order, so that a writer or reader that sorts them is noticed.
Value sample(bool wholeSecondDates) {
  return Value::dictionary({
      {"int", 1},
      {"neg", -5},
      {"min", std::numeric_limits<std::int64_t>::min()},
      {"max", std::numeric_limits<std::int64_t>::max()},
      {"umax", std::numeric_limits<std::uint64_t>::max()},
      {"big", std::uint64_t{1} << 63},
      {"negzero", -0.0},
      {"huge", 1e300},
      {"tiny", 5e-324},
      {"pi", 3.141592653589793},
      {"inf", std::numeric_limits<double>::infinity()},
      {"t", true},
      {"f", false},
      {"s", "h\xC3\xA9llo <&> \"q\" 'a'\n\ttab"},
      {"emoji", "\xF0\x9F\x98\x80 \xE6\x97\xA5"},
      {"empty", ""},
      {"data", Value(Data("\x00\x01\xFF", 3))},
      {"emptyData", Value(Data())},
      {"date", ns::Date::fromTimeIntervalSinceReferenceDate(wholeSecondDates ? 123456789.0 : 123456789.25)},
      {"old", ns::Date::fromTimeIntervalSince1970(-5000000000.0)},
      {"far", ns::Date::distantFuture()},
      {"arr", Value::array()},
      {"dict", Value::dictionary()},
      {"nested", Value::array({Value::dictionary({{"z", 1}, {"a", Value::array({1, 2.5, "x"})}}), Value::array()})},
      {"zlast", "key order is kept"},
  });
}

TEST(PropertyListRoundTrip, BothFormatsKeepEveryKindAndEdgeValue) {
  for (auto format : {kXML, kBinary}) {
    SCOPED_TRACE(format);
    // The XML pass uses a date of whole seconds; the binary pass keeps the fraction and expects it
    // back.
    Value v = sample(format == kXML);
    ns::Error error;
    auto data = PropertyList::write(v, format, 0, &error);
    ASSERT_TRUE(data.has_value()) << error.description();
    PropertyList::Format readFormat{};
    auto back = PropertyList::read(*data, 0, &readFormat, &error);
    ASSERT_TRUE(back.has_value()) << error.description();
    EXPECT_EQ(readFormat, format);
    EXPECT_TRUE(back->isIdentical(v)) << back->description();
    // The key lists are compared on their own, so a change of order fails here with both orders in
    // the message.
    EXPECT_EQ(back->getDictionary()->keys(), v.getDictionary()->keys());
    // Negative zero equals zero under ==, so only the sign bit shows that it survived. The type
    // checks below do the same for integers: the largest unsigned value must not come back signed,
    // nor the smallest signed one unsigned.
    EXPECT_TRUE(std::signbit(*(*back)["negzero"].getDouble()));
    EXPECT_EQ((*back)["umax"].type(), Value::Type::UInt);
    EXPECT_EQ((*back)["min"].type(), Value::Type::Int);
  }
  // NaN is unequal even to itself, so it is kept out of the sample and tested with isnan.
  auto nan = PropertyList::read(*PropertyList::write(Value::array({std::nan("")}), kXML));
  EXPECT_TRUE(std::isnan(*(*nan)[0].getDouble()));
}

TEST(PropertyListRoundTrip, TopLevelScalarsAndDeepButAllowedNesting) {
  for (auto format : {kXML, kBinary}) {
    for (const Value& v : {Value("x"), Value(7), Value(true), Value(2.5), Value::array()}) {
      auto back = PropertyList::read(*PropertyList::write(v, format));
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(back->isIdentical(v));
    }
    // Starting from one empty array and wrapping it maxDepth times gives maxDepth + 1 nested
    // arrays, one more than write accepts. Taking off the outermost leaves exactly maxDepth, which
    // must be both written and read, so the two sides agree on the bound.
    Value deep = Value::array();
    for (std::size_t i = 0; i < PropertyList::maxDepth; ++i) deep = Value::array({std::move(deep)});
    ns::Error error;
    EXPECT_FALSE(PropertyList::write(deep, format, 0, &error).has_value());  // one level too deep
    deep = std::move(*deep.getArray()->begin());
    auto written = PropertyList::write(deep, format);
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(PropertyList::read(*written).has_value());
  }
}

// Pins the layout itself, which a round trip cannot: a writer and a reader that were wrong in the
// same way would still agree with each other.
TEST(PropertyListBinary, ExactBytesOfASmallList) {
  auto data = PropertyList::write(Value::dictionary({{"a", 1}}), kBinary);
  ASSERT_TRUE(data.has_value());
  // The key "a" is at offset 8, the integer 1 at 0x0A and the dictionary at 0x0C, with references
  // 0 and 1; the offset table follows at 0x0F. The trailer then says one-byte offsets and
  // references, three objects, top object 2. The literal is split after \x51 because "a" is a hex
  // digit and would join the escape, and the s suffix keeps the embedded zero bytes.
  const std::string expected =
      "bplist00"
      "\x51"
      "a"
      "\x10\x01"
      "\xD1\x00\x01"s
      "\x08\x0A\x0C"s +
      std::string(6, '\0') + "\x01\x01"s + std::string(7, '\0') + "\x03"s + std::string(7, '\0') + "\x02"s +
      std::string(7, '\0') + "\x0F"s;
  EXPECT_EQ(data->toString(), expected);
}

TEST(PropertyListBinary, SharesEqualScalarsAndWidensReferences) {
  Value many = Value::array();
  // With equal scalars shared there are 604 objects: the outer array, 300 dictionaries, three
  // strings and 300 integers. That is more than one-byte references can number, so they must be
  // two bytes wide.
  for (int i = 0; i < 300; ++i) many.append(Value::dictionary({{"name", "same"}, {"i", i}}));
  auto data = PropertyList::write(many, kBinary);
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(PropertyList::read(*data)->isIdentical(many));
  // "name" and "same" are written once each, not 300 times.
  std::string_view text = data->view();
  // The first and the last match are at the same place only if there is no second copy; the round
  // trip above shows that the string is there at all.
  EXPECT_EQ(text.find("same"), text.rfind("same"));
}

TEST(PropertyListBinary, LargeDataIsCopiedOnlyIntoTheListAndReadWithoutACopy) {
  // The sizes put the two blobs on either side of the reader's choice: of a list of about 105,000
  // bytes, the big one is some 95 percent and the small one under 5.
  const std::string big(100000, 'b');
  const std::string small(5000, 's');
  const Data bigData(big), smallData(small);
  auto data = PropertyList::write(Value::dictionary({{"big", bigData}, {"small", smallData}, {"tiny", "t"}}), kBinary);
  ASSERT_TRUE(data.has_value());
  auto back = PropertyList::read(*data);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*(*back)["big"].getData(), bigData);
  EXPECT_EQ(*(*back)["small"].getData(), smallData);
  // Most of the list: shares its buffer. A small part: copied, so it does not keep the list.
  EXPECT_TRUE((*back)["big"].getData()->sharesBufferWith(*data));
  // If the small blob shared the buffer, holding on to 5,000 bytes would keep the whole list in
  // memory.
  EXPECT_FALSE((*back)["small"].getData()->sharesBufferWith(*data));
}

// Interoperability with an independent implementation of the container.
TEST(PropertyListBinary, InteroperatesWithLibplist) {
  // The accented string cannot be stored as ASCII, 70000 does not fit in 16 bits, and 0.5 is exact
  // in binary, so it can be compared without a tolerance.
  Value v = Value::dictionary({{"s", "\xC3\xA9t\xC3\xA9"},
                               {"n", -42},
                               {"u", 70000},
                               {"r", 0.5},
                               {"d", Value(Data("xyz", 3))},
                               {"a", Value::array({true, false, "plain"})}});
  auto ours = PropertyList::write(v, kBinary);
  ASSERT_TRUE(ours.has_value());
  plist_t parsed = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(ours->bytes()), static_cast<std::uint32_t>(ours->length()), &parsed);
  ASSERT_NE(parsed, nullptr);
  // plist_t is a plain pointer to void, hence the explicit deleter. The guard is set up only once
  // parsed is known not to be null, and frees the tree even when a later ASSERT returns early.
  std::unique_ptr<void, void (*)(plist_t)> guard(parsed, plist_free);
  char* s = nullptr;
  plist_get_string_val(plist_dict_get_item(parsed, "s"), &s);
  EXPECT_STREQ(s, "\xC3\xA9t\xC3\xA9");
  // libplist hands out the string as an allocation of its own, which the caller has to free.
  free(s);
  std::uint64_t n = 0;
  plist_get_uint_val(plist_dict_get_item(parsed, "n"), &n);
  // The getter returns an unsigned number, so -42 arrives as 2^64 - 42 and the cast brings the
  // sign back.
  EXPECT_EQ(static_cast<std::int64_t>(n), -42);

  // Now the other direction: libplist encodes the tree again, first as binary and then as XML, and
  // both must read back as the value that was written at the start. The buffers belong to libplist
  // and are released with its own functions.
  char* bin = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(parsed, &bin, &length);
  auto theirs = PropertyList::read(Data(bin, length));
  plist_to_bin_free(bin);
  ASSERT_TRUE(theirs.has_value());
  EXPECT_TRUE(theirs->isIdentical(v)) << theirs->description();

  char* xml = nullptr;
  plist_to_xml(parsed, &xml, &length);
  auto fromXML = PropertyList::read(Data(xml, length));
  plist_to_xml_free(xml);
  ASSERT_TRUE(fromXML.has_value());
  EXPECT_TRUE(fromXML->isIdentical(v)) << fromXML->description();
}

// These are kinds that read accepts but that have no Value type of their own. The top object is
// number 5, an array referring to objects 1 to 4 in order.
TEST(PropertyListBinary, ReadsSetsUIDsAndFloats) {
  // set {1}, UID 5, 4-byte float 1.5, null, array of them.
  Data d = craft(
      {"\x10\x01", "\xC1\x00"s, "\x80\x05", "\x22\x3F\xC0\x00\x00"s, std::string(1, '\0'), "\xA4\x01\x02\x03\x04"}, 5);
  auto v = PropertyList::read(d);
  ASSERT_TRUE(v.has_value());
  // A set becomes an array, a UID a dictionary with the single key CF$UID, and a four-byte float a
  // double: 3F C0 00 00 is exactly 1.5. A null is read, although write refuses one.
  EXPECT_TRUE((*v)[0].isIdentical(Value::array({1})));
  EXPECT_TRUE((*v)[1].isIdentical(Value::dictionary({{"CF$UID", 5}})));
  EXPECT_EQ((*v)[2].getDouble(), 1.5);
  EXPECT_TRUE((*v)[3].isNull());
}

TEST(PropertyListBinary, RefusesMalformedContainers) {
  // Object 0 is an integer and each later object an array holding the one before, so the last is
  // the outermost and serves as top. The references are cut to one byte, so levels must stay below
  // 256. The call at the end uses 200 levels, which must be read successfully.
  auto deepChain = [](std::size_t levels) {
    std::vector<std::string> objects{"\x10\x01"};
    for (std::size_t i = 1; i <= levels; ++i) {
      std::string o = "\xA1";
      o += static_cast<char>(0);  // patched below for wide refs
      objects.push_back(o);
    }
    // One-byte references only reach 255 objects: link each array to the one before.
    for (std::size_t i = 1; i < objects.size(); ++i) objects[i][1] = static_cast<char>((i - 1) & 0xFF);
    return craft(objects, objects.size() - 1);
  };
  // Each entry breaks one rule. AF 10 7F announces 127 references and supplies one; 5F 10 40
  // announces 64 characters and supplies three. The integer is 16 bytes long with the value 2^64,
  // one more than fits. The truncated real has one of its eight bytes, so the rest could only come
  // from the offset table and trailer behind it.
  const std::pair<const char*, Data> cases[] = {
      {"empty", bytes("")},
      {"header only", bytes("bplist00")},
      {"wrong magic", bytes(std::string("bplist99") + std::string(40, '\0'))},
      {"top beyond count", craft({"\x10\x01"}, 3)},
      {"count beyond table", craft({"\x10\x01"}, 0, 1000)},
      {"self-containing array", craft({"\xA1\x00"s}, 0)},
      {"two-array cycle", craft({"\xA1\x01", "\xA1\x00"s}, 0)},
      {"reference out of range", craft({"\xA1\x07"}, 0)},
      {"array longer than the data", craft({"\xAF\x10\x7F\x00"s}, 0)},
      {"string longer than the data", craft({"\x5F\x10\x40"
                                             "abc"},
                                            0)},
      {"lone high surrogate", craft({"\x61\xD8\x00"s}, 0)},
      {"lone low surrogate", craft({"\x62\xDC\x00\x00\x41"s}, 0)},
      {"non-ASCII in ASCII string", craft({"\x51\xE9"}, 0)},
      {"dict with integer key", craft({"\x10\x01", "\xD1\x00\x00"s}, 1)},
      {"integer beyond 64 bits",
       craft({std::string("\x14\x00\x00\x00\x00\x00\x00\x00\x01"s) + std::string(8, '\0')}, 0)},
      {"unknown marker", craft({"\x70"}, 0)},
      {"truncated real", craft({"\x23\x01"}, 0)},
  };
  // All cases must end in the same domain and code; what differs is the debug description, which
  // must not be empty. Passing null for the format shows that the caller need not ask for it.
  for (const auto& [what, data] : cases) {
    ns::Error error;
    EXPECT_FALSE(PropertyList::read(data, 0, nullptr, &error).has_value()) << what;
    EXPECT_EQ(error.domain(), "NSCocoaErrorDomain") << what;
    EXPECT_EQ(error.code(), 3840) << what;
    EXPECT_FALSE(error.userInfo()[ns::DebugDescriptionErrorKey].stringValue().empty()) << what;
  }
  // A chain longer than the nesting bound, without any cycle.
  EXPECT_TRUE(PropertyList::read(deepChain(200)).has_value());
}

TEST(PropertyListBinary, RefusesNestingAndExpansionBeyondTheBounds) {
  // 600 nested arrays with two-byte references.
  std::string out = "bplist00";
  std::vector<std::size_t> offsets;
  // 601 objects are too many for the one-byte references of craft, so this list is put together
  // here with two-byte ones. Array i refers to object i - 1, high byte first: array 300 holds 01
  // 2B, which is 299.
  const std::size_t levels = 600;
  offsets.push_back(out.size());
  out += "\x10\x01";
  for (std::size_t i = 1; i <= levels; ++i) {
    offsets.push_back(out.size());
    out += "\xA1";
    out += static_cast<char>((i - 1) >> 8);
    out += static_cast<char>((i - 1) & 0xFF);
  }
  std::size_t table = out.size();
  for (auto off : offsets) {
    out += static_cast<char>(off >> 8);
    out += static_cast<char>(off & 0xFF);
  }
  out.append(6, '\0');
  // Two-byte offsets and two-byte references. The top object written below is number 600, the
  // outermost array.
  out += "\x02\x02";
  auto be8 = [&](std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  be8(offsets.size());
  be8(levels);
  be8(table);
  ns::Error error;
  EXPECT_FALSE(PropertyList::read(bytes(out), 0, nullptr, &error).has_value());
  // Looking for the word makes sure that the depth bound refused the list, not some slip in the
  // bytes assembled above.
  EXPECT_NE(error.userInfo()[ns::DebugDescriptionErrorKey].stringValue().find("deep"), std::string::npos);

  // 40 arrays, each holding the previous one twice: 2^40 values if expanded.
  std::vector<std::string> objects{"\x10\x01"};
  // Array i stands for 2^i integers once expanded, yet the whole list has just 41 small objects.
  // It is only 40 levels deep, far fewer than the 200 that are accepted elsewhere, so a bound on
  // depth alone would not stop it; the number of values has to be limited too.
  for (int i = 1; i <= 40; ++i) {
    std::string o = "\xA2";
    o += static_cast<char>(i - 1);
    o += static_cast<char>(i - 1);
    objects.push_back(o);
  }
  // Starts from an empty error, so that the text checked below cannot be left over from the first
  // list.
  error = ns::Error();
  EXPECT_FALSE(PropertyList::read(craft(objects, 40), 0, nullptr, &error).has_value());
  EXPECT_NE(error.userInfo()[ns::DebugDescriptionErrorKey].stringValue().find("too many"), std::string::npos);
}

TEST(PropertyListBinary, EveryTruncationIsAnErrorNotACrash) {
  auto full = *PropertyList::write(sample(false), kBinary);
  // Each prefix is tried, from no bytes up to all but the last. The trailer is found from the end,
  // so every cut makes other bytes take its place, and the counts and offsets read from them are
  // arbitrary.
  for (std::size_t n = 0; n < full.length(); ++n) {
    ns::Error error;
    auto v = PropertyList::read(full.subdata(0, n), 0, nullptr, &error);
    EXPECT_FALSE(v.has_value()) << n;
    EXPECT_EQ(error.code(), 3840) << n;
  }
}

// Compares the complete text, so that indentation, key order and line breaks are all fixed. The
// contents of the top dictionary are indented by one tab, and base64 lines align with their data
// tag rather than going one deeper. A default Date is the reference date, the start of 2001.
TEST(PropertyListXML, WritesThePlatformLayout) {
  Value v = Value::dictionary({{"name", "a<b"},
                               {"list", Value::array({1, true})},
                               {"empty", Value::dictionary()},
                               {"bytes", Value(Data("hi", 2))},
                               {"when", ns::Date()},
                               {"r", 0.5}});
  auto data = PropertyList::write(v, kXML);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->toString(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>name</key>\n"
            "\t<string>a&lt;b</string>\n"
            "\t<key>list</key>\n"
            "\t<array>\n"
            "\t\t<integer>1</integer>\n"
            "\t\t<true/>\n"
            "\t</array>\n"
            "\t<key>empty</key>\n"
            "\t<dict/>\n"
            "\t<key>bytes</key>\n"
            "\t<data>\n"
            "\taGk=\n"
            "\t</data>\n"
            "\t<key>when</key>\n"
            "\t<date>2001-01-01T00:00:00Z</date>\n"
            "\t<key>r</key>\n"
            "\t<real>0.5</real>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(PropertyListXML, ReadsWhatOtherWritersProduce) {
  // Gathers forms that our writer does not produce: a byte order mark, a DOCTYPE, single-quoted
  // attributes, comments, CDATA, hexadecimal integers and base64 broken over lines. The entity's
  // value contains "]>", so a reader that skips to the first such pair would leave the DOCTYPE too
  // early.
  const char* text =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" \"http://example.com/plist.dtd\" [\n"
      "  <!ENTITY ignored \"]>\">\n]>\n"
      "<!-- a comment -->\n"
      "<plist version='1.0'><dict>\n"
      "  <key>CFBundleIdentifier</key><string>com.example.app</string>\n"
      "  <key>esc</key><string>&lt;&#65;&#x42;&amp;&quot;&apos;&gt;<![CDATA[<raw>&amp;]]><!-- c --></string>\n"
      "  <key>hex</key><integer> 0x1F </integer>\n"
      "  <key>neg</key><integer>-9223372036854775808</integer>\n"
      "  <key>plus</key><real>+1.5e2</real>\n"
      "  <key>ninf</key><real>-infinity</real>\n"
      "  <key>frac</key><date>2001-01-01T00:00:01.5Z</date>\n"
      "  <key>b64</key><data>\n  aGVs\n  bG8=\n  </data>\n"
      "  <key>uid</key><dict><key>CF$UID</key><integer>3</integer></dict>\n"
      "  <key>emptyString</key><string/>\n"
      "  <key>yes</key><true></true>\n"
      "</dict></plist>\n";
  ns::Error error;
  auto v = PropertyList::read(bytes(text), 0, nullptr, &error);
  ASSERT_TRUE(v.has_value()) << error.description();
  EXPECT_EQ((*v)["CFBundleIdentifier"].stringValue(), "com.example.app");
  // References are decoded in ordinary text, where &#65; is A and &#x42; is B, but inside CDATA
  // "&amp;" stays five characters. The comment adds nothing to the string.
  EXPECT_EQ((*v)["esc"].stringValue(), "<AB&\"'><raw>&amp;");
  EXPECT_EQ((*v)["hex"].getInt(), 31);
  // The digits without the sign are 2^63, one more than a signed 64-bit integer holds, so the sign
  // has to be taken into account before the range is checked.
  EXPECT_EQ((*v)["neg"].getInt(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ((*v)["plus"].getDouble(), 150.0);
  EXPECT_EQ((*v)["ninf"].getDouble(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ((*v)["frac"].getDate()->timeIntervalSinceReferenceDate(), 1.5);
  EXPECT_EQ((*v)["b64"].getData()->toString(), "hello");
  EXPECT_EQ((*v)["uid"]["CF$UID"].getInt(), 3);
  EXPECT_EQ((*v)["emptyString"].stringValue(), "");
  EXPECT_EQ((*v)["yes"].getBool(), true);
  // A bare value without the plist element is read too.
  EXPECT_TRUE(PropertyList::read(bytes("<array><string>x</string></array>"))->isIdentical(Value::array({"x"})));
}

TEST(PropertyListXML, RefusesMalformedText) {
  auto wrap = [](std::string inner) { return "<plist version=\"1.0\">" + inner + "</plist>"; };
  // Builds depth arrays inside one another; the plist element around them does not count towards
  // the bound, as the last check of this test shows.
  auto nested = [&](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "<array>";
    for (std::size_t i = 0; i < depth; ++i) s += "</array>";
    return wrap(s);
  };
  // The limits are missed narrowly where possible: the negative integer is one below the smallest,
  // and "too deep" is one level over. The two huge inputs at the end must also come back as
  // errors; a parser that recursed without a bound would run out of stack on them.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not xml", "hello"},
      {"empty plist", "<plist/>"},
      {"integer letters", wrap("<integer>abc</integer>")},
      {"integer overflow", wrap("<integer>99999999999999999999999</integer>")},
      {"negative overflow", wrap("<integer>-9223372036854775809</integer>")},
      {"empty integer", wrap("<integer></integer>")},
      {"real letters", wrap("<real>1.5x</real>")},
      {"real out of range", wrap("<real>1e999</real>")},
      {"date garbage", wrap("<date>garbage</date>")},
      {"date month 13", wrap("<date>2020-13-01T00:00:00Z</date>")},
      {"date without zone", wrap("<date>2020-01-01T00:00:00</date>")},
      {"bad base64", wrap("<data>!!!</data>")},
      {"unknown element", wrap("<foo>1</foo>")},
      {"mismatched end", wrap("<array></dict>")},
      {"unterminated", wrap("<array><string>x</string>")},
      {"unknown entity", wrap("<string>&foo;</string>")},
      {"null character reference", wrap("<string>&#0;</string>")},
      {"surrogate reference", wrap("<string>&#xD800;</string>")},
      {"element inside string", wrap("<string><b>x</b></string>")},
      {"key without value", wrap("<dict><key>a</key></dict>")},
      {"value without key", wrap("<dict><string>a</string></dict>")},
      {"key in array", wrap("<array><key>a</key></array>")},
      {"text between values", wrap("<array>x<true/></array>")},
      {"two top values", wrap("<true/><false/>")},
      {"text after", wrap("<true/>") + "junk"},
      {"text inside true", wrap("<true>yes</true>")},
      {"not UTF-8", wrap("<string>\xFF</string>")},
      {"too deep", nested(PropertyList::maxDepth + 1)},
      {"far too deep", nested(100000)},
      {"unclosed deep", std::string(200000, '<')},
  };
  for (const auto& [what, text] : cases) {
    ns::Error error;
    EXPECT_FALSE(PropertyList::read(bytes(text), 0, nullptr, &error).has_value()) << what;
    EXPECT_EQ(error.domain(), "NSCocoaErrorDomain") << what;
    EXPECT_EQ(error.code(), 3840) << what;
  }
  // Exactly maxDepth is still accepted, the same bound that the writer keeps.
  EXPECT_TRUE(PropertyList::read(bytes(nested(PropertyList::maxDepth))).has_value());
}

TEST(PropertyListWrite, RefusesWhatAPropertyListCannotHold) {
  struct Case {
    const char* what;
    Value value;
    // XML refuses every case; this says whether binary does too. A control character is not
    // allowed in XML 1.0, and 1e12 seconds after 1970 falls in a year of five digits, but binary
    // can hold both. Nulls, objects and invalid UTF-8 fit neither format.
    bool binaryFails;
  } cases[] = {
      {"null", Value::array({Value()}), true},
      {"object", Value::array({Value(std::make_shared<ns::Object>())}), true},
      {"invalid UTF-8", Value::array({"\xC3"}), true},
      {"invalid UTF-8 key", Value::dictionary({{"\xFF", 1}}), true},
      {"control character",
       Value::array({"a\x01"
                     "b"}),
       false},
      {"date beyond year 9999", Value::array({ns::Date::fromTimeIntervalSince1970(1e12)}), false},
  };
  for (const auto& c : cases) {
    ns::Error error;
    EXPECT_FALSE(PropertyList::write(c.value, kXML, 0, &error).has_value()) << c.what;
    EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(error.code(), 3852) << c.what;
    EXPECT_EQ(PropertyList::write(c.value, kBinary).has_value(), !c.binaryFails) << c.what;
    // isValid has to give the same answer as an actual write, so that callers can ask first.
    EXPECT_FALSE(PropertyList::isValid(c.value, kXML)) << c.what;
  }
  ns::Error error;
  // An empty array can be written in the other two formats, so the refusal here is due to the
  // format alone.
  EXPECT_FALSE(PropertyList::write(Value::array(), PropertyList::OpenStepFormat, 0, &error).has_value());
  EXPECT_EQ(error.code(), 3852);
  // What binary can hold, it reads back unchanged.
  auto control = PropertyList::read(*PropertyList::write(Value::array({"a\x01"
                                                                       "b"}),
                                                         kBinary));
  EXPECT_EQ((*control)[0].stringValue(),
            "a\x01"
            "b");
}

}  // namespace
