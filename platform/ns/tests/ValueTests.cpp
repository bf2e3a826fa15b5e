/*
 * Pins down how ns::Value and its insertion-ordered Dictionary behave: which kind a C++ argument
 * becomes, how values are read, compared and edited, and the exact text they print as. Two
 * contrasts run through the tests. The get accessors come back empty for a kind they do not serve,
 * while readings such as integerValue() convert; and == compares numbers by value, while
 * isIdentical() also keeps integers and doubles apart. Several tests push a table of rows through
 * the same checks, so a new case there is one more row. A small Object subclass supplies an
 * equality, hash and description that can be recognised in the results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "ns/Error.h"
#include "ns/Value.h"

namespace {

using ns::Array;
using ns::Dictionary;
using ns::Value;

// Overrides isEqual and hash together, so that two separate instances with the same name are equal
// and hash alike, unlike plain ns::Object instances, which the equality table expects to differ.
class Tag : public ns::Object {
public:
  explicit Tag(std::string name) : name_(std::move(name)) {}
  std::string className() const override { return "Tag"; }
  std::string description() const override { return "<Tag " + name_ + ">"; }
  bool isEqual(const ns::Object& other) const override {
    // The pointer form of dynamic_cast gives null for another class, so a comparison with a
    // different Object is false and does not throw.
    auto t = dynamic_cast<const Tag*>(&other);
    return t && t->name_ == name_;
  }
  std::size_t hash() const override { return std::hash<std::string>()(name_); }

private:
  std::string name_;
};

TEST(Value, ConstructionPicksTheKind) {
  struct Row {
    Value v;
    Value::Type type;
  };
  // The kind follows the C++ type and not the size of the number: a uint32 fits in a signed 64-bit
  // integer and becomes Int, while a uint64 becomes UInt even when it is 1. An empty shared_ptr
  // becomes Null, not an Object holding nothing.
  const Row rows[] = {
      {Value(), Value::Type::Null},
      {nullptr, Value::Type::Null},
      {true, Value::Type::Bool},
      {0, Value::Type::Int},
      {static_cast<std::int8_t>(-1), Value::Type::Int},
      {static_cast<std::uint32_t>(4000000000u), Value::Type::Int},
      {static_cast<std::uint64_t>(1), Value::Type::UInt},
      {2.5, Value::Type::Double},
      {1.5f, Value::Type::Double},
      {"text", Value::Type::String},
      {std::string("text"), Value::Type::String},
      {std::string_view("text"), Value::Type::String},
      {ns::Data::fromString("x"), Value::Type::Data},
      {ns::Date(), Value::Type::Date},
      {Array{1, 2}, Value::Type::Array},
      {Dictionary{{"a", 1}}, Value::Type::Dictionary},
      {std::make_shared<Tag>("t"), Value::Type::Object},
      {std::shared_ptr<Tag>(), Value::Type::Null},
  };
  for (const Row& r : rows)
    EXPECT_EQ(r.v.type(), r.type) << Value::typeName(r.v.type()) << " vs " << Value::typeName(r.type);
  // Passing through a signed 32-bit integer on the way would turn this into -294967296.
  EXPECT_EQ(*Value(static_cast<std::uint32_t>(4000000000u)).getInt(), 4000000000);
}

// A raw pointer must not quietly become a bool.
static_assert(!std::is_constructible_v<Value, int*>);
static_assert(!std::is_constructible_v<Value, Tag*>);
// char pointers are let through because they are read as text.
static_assert(std::is_constructible_v<Value, char*>);

TEST(Value, ArraysFromRanges) {
  std::vector<std::string> names{"a", "b"};
  EXPECT_EQ(Value::arrayOf(names), Value::array({"a", "b"}));
  EXPECT_EQ(Value::arrayOf(std::vector<int>{1, 2, 3}), Value::array({1, 2, 3}));
  // An empty range still gives an Array, not Null.
  EXPECT_EQ(Value::arrayOf(std::vector<int>{}), Value::array());
  char text[] = "mutable";
  EXPECT_EQ(Value(static_cast<char*>(text)), Value("mutable"));
  // A null C string becomes an empty String, which is a different kind from Null.
  EXPECT_EQ(Value(static_cast<const char*>(nullptr)), Value(""));
}

TEST(Value, AccessorsNeverThrowOnTheWrongKind) {
  const Value values[] = {Value(),
                          Value(true),
                          Value(-3),
                          Value(2.5),
                          Value("str"),
                          Value(ns::Data::fromString("d")),
                          Value(ns::Date()),
                          Value::array({1}),
                          Value::dictionary({{"k", 1}}),
                          Value(std::make_shared<Tag>("x"))};
  // Each accessor is checked against every value in the table, so it must answer for its own kind
  // and come back empty for the others.
  for (const Value& v : values) {
    SCOPED_TRACE(Value::typeName(v.type()));
    EXPECT_EQ(v.getString() != nullptr, v.isString());
    EXPECT_EQ(v.getData() != nullptr, v.isData());
    EXPECT_EQ(v.getDate() != nullptr, v.isDate());
    EXPECT_EQ(v.getArray() != nullptr, v.isArray());
    EXPECT_EQ(v.getDictionary() != nullptr, v.isDictionary());
    EXPECT_EQ(v.getObject() != nullptr, v.isObject());
    EXPECT_EQ(v.getBool().has_value(), v.isBool());
    // Compared with the exact type because a Bool gives no integer here, although integerValue()
    // would read it as 1.
    EXPECT_EQ(v.getInt().has_value(), v.type() == Value::Type::Int);
    // getDouble() is wider than its name: it also serves integers, but still not a Bool.
    EXPECT_EQ(v.getDouble().has_value(), v.isInteger() || v.isDouble());
    // Subscripts on the wrong kind, on a missing key or out of range give a Null value that can be
    // subscripted again, so a long chain needs no checks between its steps.
    EXPECT_TRUE(v["missing"].isNull());
    EXPECT_TRUE(v[99].isNull());
    EXPECT_TRUE(v[-1].isNull());
    EXPECT_TRUE(v["a"]["b"][0]["c"].isNull());
    EXPECT_EQ(v.getObject<Tag>() != nullptr, v.isObject());
  }
}

TEST(Value, IntegerAccessorsRespectRanges) {
  Value big(std::numeric_limits<std::uint64_t>::max());
  // The strict accessors refuse a number that does not fit, while integerValue() clamps it to the
  // nearest limit.
  EXPECT_FALSE(big.getInt());
  EXPECT_EQ(*big.getUInt(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(big.integerValue(), std::numeric_limits<std::int64_t>::max());
  Value negative(-1);
  EXPECT_FALSE(negative.getUInt());
  // Negative numbers are not clamped to 0 here: -1 wraps to the largest unsigned value, as a C++
  // conversion does.
  EXPECT_EQ(negative.unsignedValue(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(Value(1e300).integerValue(), std::numeric_limits<std::int64_t>::max());
  // NaN has no nearest limit to clamp to, so it reads as 0.
  EXPECT_EQ(Value(std::nan("")).integerValue(), 0);
  // Clamped to 2147483647; plain truncation to 32 bits would give 705032704.
  EXPECT_EQ(Value(5000000000LL).intValue(), std::numeric_limits<std::int32_t>::max());
}

TEST(Value, CoercingReadingsFollowThePlatform) {
  struct Row {
    Value v;
    bool b;
    std::int64_t i;
    double d;
    std::string s;
  };
  // Text is read as a number from its start, after leading spaces and up to the first character
  // that does not fit. For "  -7.5e1x" the integer reading stops at the point and gives -7, while
  // the double reading takes the exponent too and gives -75. YES is true although its number is 0,
  // and containers and data read as false, 0 and empty text.
  const Row rows[] = {
      {Value(), false, 0, 0, ""},
      {true, true, 1, 1, "1"},
      {false, false, 0, 0, "0"},
      {42, true, 42, 42, "42"},
      {-2.75, true, -2, -2.75, "-2.75"},
      {"12abc", true, 12, 12, "12abc"},
      {"  -7.5e1x", true, -7, -75, "  -7.5e1x"},
      {"YES", true, 0, 0, "YES"},
      {"no", false, 0, 0, "no"},
      {"0", false, 0, 0, "0"},
      {Value::array({1}), false, 0, 0, ""},
      {Value(ns::Data::fromString("1")), false, 0, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.v.description());
    EXPECT_EQ(r.v.boolValue(), r.b);
    EXPECT_EQ(r.v.integerValue(), r.i);
    EXPECT_DOUBLE_EQ(r.v.doubleValue(), r.d);
    EXPECT_EQ(r.v.stringValue(), r.s);
  }
  // stringOr() does not convert: a number yields the fallback, though stringValue() would turn it
  // into text.
  EXPECT_EQ(Value(3).stringOr("fallback"), "fallback");
  EXPECT_EQ(Value("s").stringOr("fallback"), "s");
}

TEST(Value, DeepEquality) {
  auto tagA = std::make_shared<Tag>("a");
  struct Row {
    Value a, b;
    bool equal;
  };
  // Numbers are compared by mathematical value across kinds. -1 and the largest uint64 share a bit
  // pattern and must still differ, and the largest int64 must not be rounded up to the double
  // 2^63. A Bool is not a number here, so true differs from 1. A key holding Null differs from an
  // absent key, and the order of dictionary keys does not count.
  const Row rows[] = {
      {Value(), Value(), true},
      {Value(), Value(0), false},
      {1, 1, true},
      {1, 1.0, true},
      {1, static_cast<std::uint64_t>(1), true},
      {-1, std::numeric_limits<std::uint64_t>::max(), false},
      {1, 1.5, false},
      {std::numeric_limits<std::int64_t>::max(), 9223372036854775807.0, false},  // the double is 2^63
      {static_cast<std::uint64_t>(1ULL << 63), 9223372036854775808.0, true},
      {true, 1, false},
      {true, true, true},
      {true, false, false},
      {"a", "a", true},
      {"a", "A", false},
      {"1", 1, false},
      {ns::Data::fromString("ab"), ns::Data::fromString("ab"), true},
      {ns::Data::fromString("ab"), "ab", false},
      {ns::Date::fromTimeIntervalSince1970(5), ns::Date::fromTimeIntervalSince1970(5), true},
      {Value::array({1, "x", Value::array({true})}), Value::array({1, "x", Value::array({true})}), true},
      {Value::array({1, 2}), Value::array({2, 1}), false},
      {Value::array({1}), Value::array({1, 1}), false},
      {Value::dictionary({{"a", 1}, {"b", 2}}), Value::dictionary({{"b", 2}, {"a", 1}}), true},
      {Value::dictionary({{"a", 1}}), Value::dictionary({{"a", 2}}), false},
      {Value::dictionary({{"a", 1}}), Value::dictionary({{"b", 1}}), false},
      {Value::dictionary({{"a", Value()}}), Value::dictionary(), false},
      {tagA, tagA, true},
      {tagA, std::make_shared<Tag>("a"), true},
      {tagA, std::make_shared<Tag>("b"), false},
      {std::make_shared<ns::Object>(), std::make_shared<ns::Object>(), false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(r.a == r.b, r.equal) << "row " << i;
    // The operands may be of different kinds, so each order can take another path through the
    // comparison.
    EXPECT_EQ(r.b == r.a, r.equal) << "row " << i << " reversed";
    if (r.equal) {
      // Hashed containers need equal values to hash alike, so 1, 1.0 and unsigned 1 must share a
      // hash. Unequal rows are not checked, since collisions are allowed.
      EXPECT_EQ(r.a.hash(), r.b.hash()) << "row " << i;
    }
  }
}

TEST(Value, IdenticalKeepsNumberKindsApart) {
  EXPECT_TRUE(Value(1) == Value(1.0));
  EXPECT_FALSE(Value(1).isIdentical(Value(1.0)));
  // Signed and unsigned storage of the same integer still counts as identical; only integer
  // against double or Bool is told apart.
  EXPECT_TRUE(Value(1).isIdentical(Value(static_cast<std::uint64_t>(1))));
  // The strict comparison must reach into nested elements, where == would accept 1 for 1.0.
  EXPECT_FALSE(Value::array({1}).isIdentical(Value::array({1.0})));
  EXPECT_FALSE(Value::dictionary({{"a", 0}}).isIdentical(Value::dictionary({{"a", false}})));
  EXPECT_TRUE(Value::dictionary({{"a", Value::array({2.0, "x"})}})
                  .isIdentical(Value::dictionary({{"a", Value::array({2.0, "x"})}})));
}

TEST(Value, UsableInHashedContainers) {
  std::unordered_set<Value> set{Value(1), Value(1.0), Value("1"), Value(true), Value::dictionary({{"a", 1}})};
  // Five values go in and four stay: 1 and 1.0 are equal, while the text 1 and true are values of
  // their own.
  EXPECT_EQ(set.size(), 4u);
  // Found although it was stored with an integer 1, which works only if a container's hash is
  // built from the number's value and not its kind.
  EXPECT_TRUE(set.count(Value::dictionary({{"a", 1.0}})));
}

TEST(Value, LookupsAndPaths) {
  Value v = Dictionary{{"user", Dictionary{{"name", "Ann"}, {"tags", Array{"a", "b"}}}}, {"n", 3}};
  EXPECT_EQ(v["user"]["name"].stringValue(), "Ann");
  EXPECT_EQ(v["user"]["tags"][1].stringValue(), "b");
  EXPECT_EQ(v.at({"user", "name"}), Value("Ann"));
  EXPECT_TRUE(v.at({"user", "missing", "deeper"}).isNull());
  EXPECT_TRUE(v.contains("n"));
  // The key is taken literally: a dot does not separate steps, and paths go through at().
  EXPECT_FALSE(v.contains("user.name"));
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v["user"]["tags"].size(), 2u);
  // A scalar has no elements and so counts as empty, whatever its value.
  EXPECT_TRUE(Value(5).empty());
}

TEST(Value, MutationIsExplicit) {
  Value v;
  // The first set() turns a Null into a Dictionary, just as the first append() below turns one
  // into an Array. Other kinds are not converted: the edit returns false and leaves the value as
  // it was.
  EXPECT_TRUE(v.set("a", 1));
  EXPECT_TRUE(v.isDictionary());
  EXPECT_TRUE(v.set("b", "two"));
  EXPECT_TRUE(v.set("a", 3));  // replaces in place
  EXPECT_EQ(v.getDictionary()->keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v["a"], Value(3));
  EXPECT_FALSE(v.append(1));
  EXPECT_TRUE(v.remove("a"));
  EXPECT_FALSE(v.remove("a"));

  Value list;
  EXPECT_TRUE(list.append(1));
  EXPECT_TRUE(list.append("x"));
  EXPECT_FALSE(list.set("k", 1));
  EXPECT_EQ(list, Value::array({1, "x"}));

  Value text("s");
  EXPECT_FALSE(text.set("k", 1));
  EXPECT_FALSE(text.append(1));
  EXPECT_EQ(text, Value("s"));

  // Nested edits in place.
  Value tree = Dictionary{{"user", Dictionary{{"name", "Ann"}}}};
  // find() returns a pointer into the tree itself, so the edit through it shows up in tree; for a
  // missing key or a value that is not a dictionary it is null.
  ASSERT_NE(tree.find("user"), nullptr);
  EXPECT_TRUE(tree.find("user")->set("age", 30));
  EXPECT_EQ(tree.at({"user", "age"}), Value(30));
  EXPECT_EQ(tree.find("nobody"), nullptr);
  EXPECT_EQ(Value(3).find("x"), nullptr);

  // Copies are deep.
  Value copy = v;
  copy.getDictionary()->set("b", 0);
  EXPECT_EQ(v["b"], Value("two"));
}

TEST(Dictionary, KeepsInsertionOrderAcrossReplaceAndRemove) {
  // The repeated z keeps its first position but takes the later value 4.
  Dictionary d{{"z", 1}, {"a", 2}, {"m", 3}, {"z", 4}};
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(d["z"], Value(4));
  d.set("a", 5);
  d.set("b", 6);
  // Removing the first entry moves all later ones down by one, so positions remembered for a, m
  // and b would be off unless they are updated.
  EXPECT_TRUE(d.remove("z"));
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"a", "m", "b"}));
  // The index stays right after a removal shifts positions.
  EXPECT_EQ(d["a"], Value(5));
  EXPECT_EQ(d["m"], Value(3));
  EXPECT_EQ(d["b"], Value(6));
  EXPECT_TRUE(d["z"].isNull());
  EXPECT_FALSE(d.contains("z"));  // reading a missing key never inserts it
  // Unlike set(), insert() reports false when the key is already there.
  EXPECT_FALSE(d.insert("m", 9));
  EXPECT_TRUE(d.insert("q", 9));
  EXPECT_EQ(d.sortedKeys(), (std::vector<std::string>{"a", "b", "m", "q"}));
  *d.find("q") = 1;
  EXPECT_EQ(d.size(), 4u);
  // q was added last, so its value is at the back, and the write through find() has changed it
  // from 9 to 1.
  EXPECT_EQ(d.values().back(), Value(1));
}

TEST(Dictionary, ManyKeys) {
  Dictionary d;
  for (int i = 0; i < 2000; ++i) d.set("k" + std::to_string(i), i);
  // Dropping every even key leaves 1000 entries whose positions have nearly all shifted; the
  // lookups below must still find each odd key's own value.
  for (int i = 0; i < 2000; i += 2) ASSERT_TRUE(d.remove("k" + std::to_string(i)));
  ASSERT_EQ(d.size(), 1000u);
  for (int i = 1; i < 2000; i += 2) ASSERT_EQ(d["k" + std::to_string(i)], Value(i)) << i;
  EXPECT_EQ(d.entryAt(0).first, "k1");
  Dictionary moved = std::move(d);
  EXPECT_EQ(moved["k1999"], Value(1999));
  Dictionary copy = moved;
  // The argument refers to the key inside the entry being erased, so remove() must not read it
  // once that entry is gone or overwritten. The checks after it show that the source of the copy
  // keeps its entry.
  ASSERT_TRUE(copy.remove(copy.entryAt(0).first));  // a key viewing its own entry
  EXPECT_FALSE(copy.contains("k1"));
  EXPECT_TRUE(moved.contains("k1"));
  EXPECT_EQ(copy["k3"], Value(3));
  // Shrinking below the indexed size and growing again keeps lookups right.
  Dictionary small{{"a", 1}, {"b", 2}};
  for (int i = 0; i < 40; ++i) small.set("x" + std::to_string(i), i);
  for (int i = 0; i < 40; ++i) small.remove("x" + std::to_string(i));
  EXPECT_EQ(small.keys(), (std::vector<std::string>{"a", "b"}));
  // Positions left over from before the clear would point past the single new entry.
  small.clear();
  small.set("z", 1);
  EXPECT_EQ(small["z"], Value(1));
}

TEST(ValueDescription, ScalarsAtTopLevel) {
  struct Row {
    Value v;
    std::string text;
  };
  // Doubles print with just enough digits: 0.1 stays short, 1.0 / 3 needs sixteen, and 3.0 loses
  // its point. Data prints as hex in groups of four bytes, so the 11 bytes of hello world come out
  // as 4, 4 and 3.
  const Row rows[] = {
      {Value(), "(null)"},
      {true, "1"},
      {false, "0"},
      {-12, "-12"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {0.1, "0.1"},
      {3.0, "3"},
      {1.0 / 3, "0.3333333333333333"},
      {1e100, "1e+100"},
      {-0.5, "-0.5"},
      {HUGE_VAL, "inf"},
      {"plain text with spaces", "plain text with spaces"},
      {"", ""},
      {ns::Data::fromString("hello world"), "<68656c6c 6f20776f 726c64>"},
      {ns::Data(), "<>"},
      {ns::Date::fromTimeIntervalSinceReferenceDate(0), "2001-01-01 00:00:00 +0000"},
      {std::make_shared<Tag>("x"), "<Tag x>"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.v.description(), r.text);
}

TEST(ValueDescription, CollectionsUseThePropertyListStyle) {
  EXPECT_EQ(Value::array().description(), "(\n)");
  EXPECT_EQ(Value::dictionary().description(), "{\n}");
  // The point in 3.5 and the minus in -4 are enough to force quotes, while 1 and two stay bare.
  EXPECT_EQ(Value::array({1, "two", 3.5, -4, true}).description(),
            "(\n    1,\n    two,\n    \"3.5\",\n    \"-4\",\n    1\n)");
  // Keys are sorted; strings that are not plain letters and digits are quoted.
  Value d = Dictionary{{"token_type", "bearer"}, {"access_token", "a.b-c"}, {"expires_in", 3600}, {"Name", "A B"}};
  // Name comes first because capitals sort before small letters, and the underscore is what puts
  // the other keys in quotes.
  EXPECT_EQ(d.description(),
            "{\n"
            "    Name = \"A B\";\n"
            "    \"access_token\" = \"a.b-c\";\n"
            "    \"expires_in\" = 3600;\n"
            "    \"token_type\" = bearer;\n"
            "}");
  // Nested containers: the platform's characteristic indentation.
  Value nested = Dictionary{{"a", Dictionary{{"b", 1}}}, {"c", Array{1, Dictionary{{"d", Value()}}}}};
  // An opening bracket is preceded by one more copy of the current indentation. After "a = " that
  // adds 4 spaces; for the dictionary inside the list, already indented by 8, it makes 16. The
  // closing bracket gets the plain indentation.
  EXPECT_EQ(nested.description(),
            "{\n"
            "    a =     {\n"
            "        b = 1;\n"
            "    };\n"
            "    c =     (\n"
            "        1,\n"
            "                {\n"
            "            d = \"<null>\";\n"
            "        }\n"
            "    );\n"
            "}");
  Value list = Array{Dictionary{{"k", "v"}}, Array{}};
  // The same rule one level up: elements are indented by 4, so the opening brackets stand at 8 and
  // the closing ones at 4.
  EXPECT_EQ(list.description(),
            "(\n"
            "        {\n"
            "        k = v;\n"
            "    },\n"
            "        (\n"
            "    )\n"
            ")");
}

TEST(ValueDescription, StreamsPrintDescriptions) {
  std::ostringstream os;
  os << Value::array({1}) << '|' << ns::Data::fromString("a") << '|' << ns::Date() << '|' << ns::Error("D", 2);
  // A default Date prints as the reference date and not the current time, which keeps this text
  // fixed.
  EXPECT_EQ(os.str(), "(\n    1\n)|<61>|2001-01-01 00:00:00 +0000|Error Domain=D Code=2 \"(null)\"");
}

TEST(ValueDescription, LeavesInsideCollections) {
  struct Row {
    Value v;
    std::string text;
  };
  // Non-ASCII characters are written as UTF-16 units of four hex digits, so one beyond U+FFFF
  // takes two: U+1F600 minus 0x10000 is 0xF600, whose upper bits give d83d and lower ten bits
  // de00. Null also changes its text, from (null) at top level to a quoted <null> here.
  const Row rows[] = {
      {"", "\"\""},
      {"abc123", "abc123"},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
      {"caf\u00e9", "\"caf\\U00e9\""},
      {"\u4e2d", "\"\\U4e2d\""},
      {"\U0001F600", "\"\\Ud83d\\Ude00\""},
      {true, "1"},
      {2.5, "\"2.5\""},
      {-1, "\"-1\""},
      {7, "7"},
      {Value(), "\"<null>\""},
      {ns::Data::fromString("ab"), "\"<6162>\""},
      {ns::Date::fromTimeIntervalSinceReferenceDate(0), "\"2001-01-01 00:00:00 +0000\""},
      {std::make_shared<Tag>("x"), "\"<Tag x>\""},
  };
  for (const Row& r : rows) EXPECT_EQ(Value::array({r.v}).description(), "(\n    " + r.text + "\n)");
  // Keys go through the same quoting and escaping as values.
  EXPECT_EQ(Value::dictionary({{"caf\u00e9", 1}}).description(), "{\n    \"caf\\U00e9\" = 1;\n}");
}

}  // namespace
