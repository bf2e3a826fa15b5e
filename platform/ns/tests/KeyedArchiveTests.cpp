/*
 * Checks that ns::KeyedArchiver and ns::KeyedUnarchiver agree with each other and with the
 * platform's container layout, and that bad input ends in an error, not in a crash or an endless
 * loop. An archive is a flat table of entries that refer to one another by UID, with $null at
 * entry 0 and $top naming the root. Small codable classes are registered before main starts, and
 * roundTrip and expectDecodeError do the repeated work. ArchiveBuilder and libplist assemble
 * archives by hand. The tests go from plain values through objects to hostile archives, scalar
 * reads and threads.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "ns/BinaryPropertyList.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/PropertyList.h"

using ns::Data;
using ns::KeyedArchiver;
using ns::KeyedUnarchiver;
using ns::Value;

namespace {

// ---- codable test classes ----

class Point : public ns::Object, public ns::Coding {
public:
  // This name goes into the archive and is looked up on reading, so it must match both the
  // registration and the entry in kAllowed.
  std::string className() const override { return "TestPoint"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeDouble(x, "x");
    coder.encodeDouble(y, "y");
    coder.encodeObject(label, "label");
  }
  // Fields are found by key, so the keys must be those encodeWithCoder uses. The substitution test
  // decodes an entry that holds x alone, so a missing y or label must not count as a failure.
  static std::shared_ptr<Point> initWithCoder(KeyedUnarchiver& coder) {
    auto p = std::make_shared<Point>();
    p->x = coder.decodeDouble("x");
    p->y = coder.decodeDouble("y");
    p->label = coder.decodeObject("label");
    return p;
  }
  double x = 0, y = 0;
  Value label;
};

// Every scalar kind, an object reference and a nested object.
class Record : public ns::Object, public ns::Coding {
public:
  std::string className() const override { return "TestRecord"; }
  // Written after the class's own name in the $classes list of the archive. TestBaseRecord is a
  // name only; no class of that name is registered here.
  std::vector<std::string> superclassNames() const override { return {"TestBaseRecord", "NSObject"}; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeInt32(i32, "i32");
    coder.encodeInt64(i64, "i64");
    coder.encodeBool(flag, "flag");
    coder.encodeFloat(f, "f");
    coder.encodeDouble(d, "d");
    coder.encodeURL(url, "url");
    coder.encodeObject(payload, "payload");
    coder.encodeObject(point, "point");
    coder.encodeObject(other, "other");
  }
  static std::shared_ptr<Record> initWithCoder(KeyedUnarchiver& coder) {
    auto r = std::make_shared<Record>();
    r->i32 = coder.decodeInt32("i32");
    r->i64 = coder.decodeInt64("i64");
    r->flag = coder.decodeBool("flag");
    r->f = coder.decodeFloat("f");
    r->d = coder.decodeDouble("d");
    r->url = coder.decodeURL("url");
    r->payload = coder.decodeObject("payload");
    // Asks for a Point, where payload and other accept whatever kind of value was stored.
    r->point = coder.decodeObjectOfClass<Point>("point");
    r->other = coder.decodeObject("other");
    return r;
  }
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  bool flag = false;
  float f = 0;
  double d = 0;
  std::optional<ns::URL> url;
  Value payload;
  std::shared_ptr<Point> point;
  Value other;
};

// Refers to whatever it is given, itself included.
class Loop : public ns::Object, public ns::Coding {
public:
  std::string className() const override { return "TestLoop"; }
  // A target that has already been destroyed locks to a null pointer, so it is the null that gets
  // encoded.
  void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeObject(next.lock(), "next"); }
  static std::shared_ptr<Loop> initWithCoder(KeyedUnarchiver& coder) {
    auto l = std::make_shared<Loop>();
    // The result is dropped on purpose of the test: decoding the reference is enough to follow the
    // chain and meet the cycle. The rebuilt object's next stays empty.
    coder.decodeObject("next");
    return l;
  }
  // Weak, so that objects pointing at themselves or at each other are still freed. Tests have to
  // keep the targets alive until the archive is written.
  std::weak_ptr<Loop> next;
};

// An Object without Coding, which the archiver has to refuse.
class NotCodable : public ns::Object {
public:
  std::string className() const override { return "TestNotCodable"; }
};

// Fills the process-wide class registry from a constructor, so one static instance is enough to
// have it ready before any test body runs.
struct Registered {
  Registered() {
    KeyedUnarchiver::registerClass<Point>("TestPoint");
    KeyedUnarchiver::registerClass<Record>("TestRecord");
    KeyedUnarchiver::registerClass<Loop>("TestLoop");
    // The form that takes a decoder function directly. This one throws a standard exception, which
    // the unarchiver must turn into an ordinary decode error.
    KeyedUnarchiver::registerClass(
        "TestThrows", [](KeyedUnarchiver&) -> std::shared_ptr<ns::Object> { throw std::runtime_error("boom"); });
  }
};
const Registered registered;

// Being registered does not make a class acceptable; the caller's list must name it too. All four
// registered names are here, so tests that want a refusal pass a shorter list.
const std::vector<std::string> kAllowed{"TestPoint", "TestRecord", "TestLoop", "TestThrows"};

// One dictionary of edge values. umax does not fit a signed 64-bit integer, negzero compares equal
// to plain zero, and the data starts with a zero byte, which is why its length is given. The text
// two occurs both in the list and in the nested dictionary, and nulls and empty containers appear
// inside others.
Value richValue() {
  return Value::dictionary({
      {"s", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {"empty", ""},
      {"i", 42},
      {"neg", -7},
      {"min", std::numeric_limits<std::int64_t>::min()},
      {"max", std::numeric_limits<std::int64_t>::max()},
      {"umax", std::numeric_limits<std::uint64_t>::max()},
      {"d", 0.1},
      {"negzero", -0.0},
      {"huge", 1e308},
      {"t", true},
      {"f", false},
      {"data", Value(Data("\x00\x01\x02", 3))},
      {"date", ns::Date::fromTimeIntervalSinceReferenceDate(12345.678)},
      {"list", Value::array({1, "two", Value(), Value::array(), Value::dictionary()})},
      {"nested", Value::dictionary({{"inner", Value::dictionary({{"null", Value()}, {"same", "two"}})}})},
  });
}

// Archives and reads back, reporting a failure at whichever half went wrong. After a failure it
// returns a null Value so that the caller can carry on with its own checks.
Value roundTrip(const Value& v, const std::vector<std::string>& allowed = kAllowed) {
  ns::Error error;
  auto data = KeyedArchiver::archivedData(v, &error);
  EXPECT_TRUE(data.has_value()) << error.description();
  // The expectation above does not stop the function, and data is dereferenced next.
  if (!data) return Value();
  auto back = KeyedUnarchiver::unarchivedObject(*data, allowed, &error);
  EXPECT_TRUE(back.has_value()) << error.description();
  return back.value_or(Value());
}

// Requires the failure to have the Cocoa domain and code 4864, and the debug text to contain
// needle, so an archive refused for some other reason does not pass. It reads with kAllowed, which
// keeps the allow-list from being the cause for the test classes.
void expectDecodeError(const Data& data, std::string_view needle, const char* what) {
  ns::Error error;
  auto v = KeyedUnarchiver::unarchivedObject(data, kAllowed, &error);
  EXPECT_FALSE(v.has_value()) << what;
  EXPECT_EQ(error.domain(), "NSCocoaErrorDomain") << what;
  EXPECT_EQ(error.code(), 4864) << what;
  std::string debug = error.userInfo()[ns::DebugDescriptionErrorKey].stringValue();
  EXPECT_NE(debug.find(needle), std::string::npos) << what << ": " << debug;
}

// A platform-shaped archive assembled entry by entry with the container writer, so tests can
// make archives our archiver would never write.
class ArchiveBuilder {
public:
  using Ref = ns::bplist::Writer::Ref;
  // Entry 0 must be the null marker, because a reference to UID 0 stands for null. The first entry
  // a test adds therefore gets UID 1.
  ArchiveBuilder() { entries_.push_back(str("$null")); }
  Ref str(std::string_view s) {
    Ref r;
    w_.addString(s, r);
    return r;
  }
  // Two kinds of number are in play. A Ref names an object inside the container writer, while a
  // UID is an index into entries_; this wraps the second kind as something a dictionary or array
  // can hold.
  Ref uid(std::uint64_t u) { return w_.addUID(u); }
  // Returns the UID of the new entry, which is its position in the table.
  std::uint64_t add(Ref entry) {
    entries_.push_back(entry);
    return entries_.size() - 1;
  }
  // Hands out a UID before its entry exists, so that an entry can refer to itself. The Ref 0
  // stored here is a filler and must be replaced through set before finish.
  std::uint64_t reserve() { return add(0); }
  void set(std::uint64_t at, Ref entry) { entries_[at] = entry; }
  // Adds a class entry whose hierarchy runs from the class itself to its root, the order in which
  // a reader looks for a fallback.
  std::uint64_t cls(const std::string& name) {
    return add(
        w_.addDict({{str("$classes"), w_.addArray({str(name), str("NSObject")})}, {str("$classname"), str(name)}}));
  }
  // Builds the object without adding it to the table; pass the result to add or set to give it a
  // UID.
  Ref object(std::uint64_t cls, std::vector<std::pair<std::string, Ref>> fields) {
    std::vector<std::pair<Ref, Ref>> f{{str("$class"), uid(cls)}};
    for (auto& [k, v] : fields) f.emplace_back(str(k), v);
    return w_.addDict(std::move(f));
  }
  Ref uids(const std::vector<std::uint64_t>& list) {
    std::vector<Ref> refs;
    for (auto u : list) refs.push_back(uid(u));
    return w_.addArray(std::move(refs));
  }
  ns::bplist::Writer& writer() { return w_; }
  // The table is written out here, so all entries have to be added beforehand. rootUID is not
  // checked, and archiver and version can be replaced, which lets tests make archives with a bad
  // root or a foreign header.
  Data finish(std::uint64_t rootUID, const char* archiver = "NSKeyedArchiver", std::int64_t version = 100000) {
    Ref objects = w_.addArray(entries_);
    Ref top = w_.addDict({{str("root"), uid(rootUID)}});
    Ref root = w_.addDict({{str("$version"), w_.addInt(version)},
                           {str("$archiver"), str(archiver)},
                           {str("$top"), top},
                           {str("$objects"), objects}});
    return w_.finish(root);
  }

private:
  ns::bplist::Writer w_;
  std::vector<Ref> entries_;
};

// ---- values ----

TEST(KeyedArchiveValues, RoundTripKeepsKindsAndEdgeValues) {
  Value v = richValue();
  // The empty allow-list shows that plain values need no class to be permitted.
  Value back = roundTrip(v, {});
  EXPECT_TRUE(back.isIdentical(v)) << back.description();
  EXPECT_EQ(back.getDictionary()->keys(), v.getDictionary()->keys());
  // -0.0 == 0.0 is true, so the sign bit has to be looked at directly.
  EXPECT_TRUE(std::signbit(*back["negzero"].getDouble()));
  // The largest unsigned value must not come back as a signed -1 or as a rounded double.
  EXPECT_EQ(back["umax"].type(), Value::Type::UInt);

  // The root need not be a container, and a null root must come back as a null value, not as a
  // failure.
  for (const Value& top : {Value("just text"), Value(5), Value(2.5), Value(true), Value(), Value::array(),
                           Value::dictionary(), Value(Data())}) {
    EXPECT_TRUE(roundTrip(top, {}).isIdentical(top)) << top.description();
  }
}

TEST(KeyedArchiveValues, WritesThePlatformContainer) {
  auto data = KeyedArchiver::archivedData(Value::dictionary({{"k", Value::array({"v", Value()})}}));
  ASSERT_TRUE(data.has_value());
  ns::PropertyList::Format format{};
  auto plist = ns::PropertyList::read(*data, 0, &format);
  ASSERT_TRUE(plist.has_value());
  EXPECT_EQ(format, ns::PropertyList::BinaryFormat_v1_0);
  const Value& p = *plist;
  EXPECT_EQ(p["$archiver"].stringValue(), "NSKeyedArchiver");
  EXPECT_EQ(p["$version"].getInt(), 100000);
  EXPECT_EQ(p["$objects"][0].stringValue(), "$null");
  // This property list reader shows a UID as a dictionary with the single key CF$UID. The helper
  // follows such a reference into $objects and returns a reference into plist, which must stay
  // alive meanwhile.
  auto at = [&](const Value& uidDict) -> const Value& {
    return p["$objects"][static_cast<std::size_t>(*uidDict["CF$UID"].getInt())];
  };
  const Value& dict = at(p["$top"]["root"]);
  EXPECT_EQ(at(dict["$class"])["$classname"].stringValue(), "NSDictionary");
  EXPECT_TRUE(at(dict["$class"])["$classes"].isIdentical(Value::array({"NSDictionary", "NSObject"})));
  EXPECT_EQ(at(dict["NS.keys"][0]).stringValue(), "k");
  const Value& array = at(dict["NS.objects"][0]);
  EXPECT_EQ(at(array["$class"])["$classname"].stringValue(), "NSArray");
  EXPECT_EQ(at(array["NS.objects"][0]).stringValue(), "v");
  // A null held in an array is an object of class NSNull with its own entry, not a reference to
  // entry 0.
  EXPECT_EQ(at(at(array["NS.objects"][1])["$class"])["$classname"].stringValue(), "NSNull");

  // An independent reader sees real UIDs, not dictionaries.
  plist_t parsed = nullptr;
  // parsed stays null if libplist cannot read the bytes, which the assertion below catches.
  plist_from_bin(reinterpret_cast<const char*>(data->bytes()), static_cast<std::uint32_t>(data->length()), &parsed);
  ASSERT_NE(parsed, nullptr);
  plist_t root = plist_dict_get_item(plist_dict_get_item(parsed, "$top"), "root");
  // root belongs to the parsed tree, so its type is read before the tree is freed.
  EXPECT_EQ(plist_get_node_type(root), PLIST_UID);
  plist_free(parsed);
}

// An archive as the platform's own archiver lays it out, built with an independent writer:
// mutable classes, a set, a string and data wrapped in objects, a URL with a base.
TEST(KeyedArchiveValues, ReadsArchivesOfThePlatformShape) {
  plist_t objects = plist_new_array();
  // Returns the index of the node just added, which is its UID. The numbers beside the calls below
  // hold only as long as the calls stay in this order.
  auto add = [&](plist_t node) {
    plist_array_append_item(objects, node);
    return plist_array_get_size(objects) - 1;
  };
  auto cls = [&](const char* name) {
    plist_t d = plist_new_dict();
    plist_t classes = plist_new_array();
    plist_array_append_item(classes, plist_new_string(name));
    plist_array_append_item(classes, plist_new_string("NSObject"));
    plist_dict_set_item(d, "$classes", classes);
    plist_dict_set_item(d, "$classname", plist_new_string(name));
    return add(d);
  };
  // Starts an object entry that has just its class reference. It has no UID until it is passed to
  // add.
  auto obj = [&](std::uint32_t c) {
    plist_t d = plist_new_dict();
    plist_dict_set_item(d, "$class", plist_new_uid(c));
    return d;
  };
  auto uidArray = [](std::initializer_list<std::uint32_t> uids) {
    plist_t a = plist_new_array();
    for (auto u : uids) plist_array_append_item(a, plist_new_uid(u));
    return a;
  };
  add(plist_new_string("$null"));                             // 0
  // Holds slot 1 for the root dictionary, which cannot be built until the UIDs of its keys and
  // values are known.
  std::uint32_t root = add(plist_new_string("placeholder"));  // 1
  std::uint32_t key1 = add(plist_new_string("when"));         // 2
  std::uint32_t mdict = cls("NSMutableDictionary");           // 3
  std::uint32_t dateCls = cls("NSDate");                      // 4
  plist_t date = obj(dateCls);
  plist_dict_set_item(date, "NS.time", plist_new_real(100.5));
  std::uint32_t dateUID = add(date);                   // 5
  std::uint32_t key2 = add(plist_new_string("tags"));  // 6
  std::uint32_t setCls = cls("NSMutableSet");          // 7
  std::uint32_t tag = add(plist_new_string("a"));      // 8
  plist_t set = obj(setCls);
  plist_dict_set_item(set, "NS.objects", uidArray({tag}));
  std::uint32_t setUID = add(set);                     // 9
  std::uint32_t key3 = add(plist_new_string("name"));  // 10
  std::uint32_t mstrCls = cls("NSMutableString");      // 11
  plist_t mstr = obj(mstrCls);
  plist_dict_set_item(mstr, "NS.string", plist_new_string("mutable"));
  std::uint32_t mstrUID = add(mstr);                    // 12
  std::uint32_t key4 = add(plist_new_string("bytes"));  // 13
  std::uint32_t mdataCls = cls("NSMutableData");        // 14
  plist_t mdata = obj(mdataCls);
  plist_dict_set_item(mdata, "NS.data", plist_new_data("xyz", 3));
  std::uint32_t mdataUID = add(mdata);                              // 15
  std::uint32_t key5 = add(plist_new_string("link"));               // 16
  std::uint32_t urlCls = cls("NSURL");                              // 17
  std::uint32_t baseText = add(plist_new_string("http://h/dir/"));  // 18
  plist_t base = obj(urlCls);
  // UID 0 is the null marker, so this URL has no base and its relative text is the whole address.
  plist_dict_set_item(base, "NS.base", plist_new_uid(0));
  plist_dict_set_item(base, "NS.relative", plist_new_uid(baseText));
  std::uint32_t baseUID = add(base);                           // 19
  std::uint32_t relText = add(plist_new_string("page.html"));  // 20
  plist_t url = obj(urlCls);
  // Refers to the base URL's entry, so reading this object means decoding another URL first.
  plist_dict_set_item(url, "NS.base", plist_new_uid(baseUID));
  plist_dict_set_item(url, "NS.relative", plist_new_uid(relText));
  std::uint32_t urlUID = add(url);                      // 21
  std::uint32_t key6 = add(plist_new_string("count"));  // 22
  std::uint32_t count = add(plist_new_uint(3));         // 23
  plist_t dict = obj(mdict);
  plist_dict_set_item(dict, "NS.keys", uidArray({key1, key2, key3, key4, key5, key6}));
  plist_dict_set_item(dict, "NS.objects", uidArray({dateUID, setUID, mstrUID, mdataUID, urlUID, count}));
  // Puts the finished dictionary into the reserved slot, so the UID in root now leads to it.
  plist_array_set_item(objects, dict, root);

  plist_t archive = plist_new_dict();
  plist_dict_set_item(archive, "$version", plist_new_uint(100000));
  plist_dict_set_item(archive, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(root));
  plist_dict_set_item(archive, "$top", top);
  // From here the outer dictionary owns the table, so the single plist_free below releases the
  // whole tree.
  plist_dict_set_item(archive, "$objects", objects);
  char* bin = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(archive, &bin, &length);
  // The buffer is released on the next line while data is read much later, so data has to own its
  // bytes.
  Data data(bin, length);
  plist_to_bin_free(bin);
  plist_free(archive);

  ns::Error error;
  // With nothing allowed, the mutable string, data, set and dictionary classes must still be
  // accepted as built-in kinds of value.
  auto v = KeyedUnarchiver::unarchivedObject(data, {}, &error);
  ASSERT_TRUE(v.has_value()) << error.description();
  EXPECT_EQ((*v)["when"].getDate()->timeIntervalSinceReferenceDate(), 100.5);
  // A set comes back as an array. It has a single member, so the order of members plays no part
  // here.
  EXPECT_TRUE((*v)["tags"].isIdentical(Value::array({"a"})));
  EXPECT_EQ((*v)["name"].stringValue(), "mutable");
  EXPECT_EQ((*v)["bytes"].getData()->toString(), "xyz");
  auto link = (*v)["link"].getObject<ns::URL>();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->relativeString(), "page.html");
  // Resolving page.html against the directory of the base shows that the base was decoded and
  // attached.
  EXPECT_EQ(link->absoluteString(), "http://h/dir/page.html");
  EXPECT_EQ((*v)["count"].getInt(), 3);
}

// ---- objects ----

TEST(KeyedArchiveObjects, CodingObjectsRoundTripWithEveryKind) {
  auto point = std::make_shared<Point>();
  point->x = 1.5;
  point->y = -2;
  point->label = "origin";
  auto record = std::make_shared<Record>();
  // The two integers sit at the ends of their ranges, so a value narrowed or widened wrongly on
  // the way shows up.
  record->i32 = std::numeric_limits<std::int32_t>::min();
  record->i64 = std::numeric_limits<std::int64_t>::max();
  record->flag = true;
  // 0.25 is exact in binary, so the float can be compared with equality after the round trip.
  record->f = 0.25f;
  record->d = 1e-300;
  // Relative text with a base of its own. Both parts have to survive, which the equality and the
  // absolute string check together.
  record->url = ns::URL::URLWithString("b/c?q=1", *ns::URL::URLWithString("http://example.com/a/"));
  record->payload = richValue();
  record->point = point;
  // ns::Error is itself archived as an object. It is not named in kAllowed and must be accepted
  // all the same.
  record->other = Value(std::make_shared<ns::Error>("TestDomain", -12, Value::dictionary({{"why", "because"}})));

  Value back = roundTrip(Value(record));
  auto r = back.getObject<Record>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->i32, record->i32);
  EXPECT_EQ(r->i64, record->i64);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->f, 0.25f);
  EXPECT_EQ(r->d, 1e-300);
  ASSERT_TRUE(r->url.has_value());
  EXPECT_EQ(*r->url, *record->url);
  EXPECT_EQ(r->url->absoluteString(), "http://example.com/a/b/c?q=1");
  EXPECT_TRUE(r->payload.isIdentical(record->payload));
  ASSERT_NE(r->point, nullptr);
  EXPECT_EQ(r->point->x, 1.5);
  EXPECT_EQ(r->point->y, -2);
  EXPECT_EQ(r->point->label.stringValue(), "origin");
  auto err = r->other.getObject<ns::Error>();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->domain(), "TestDomain");
  EXPECT_EQ(err->code(), -12);
  EXPECT_EQ(err->userInfo()["why"].stringValue(), "because");
}

TEST(KeyedArchiveObjects, SharedObjectsStayShared) {
  auto p = std::make_shared<Point>();
  // The first two elements are one object and the third is a separate one with equal contents.
  // Sharing must follow identity, so merging equal objects would be as wrong as splitting the
  // shared one.
  Value back = roundTrip(Value::array({Value(p), Value(p), Value(std::make_shared<Point>())}));
  ASSERT_EQ(back.size(), 3u);
  // Two null pointers would also compare equal, so this check gives the next one its meaning.
  EXPECT_NE(back[0].getObject(), nullptr);
  EXPECT_EQ(back[0].getObject(), back[1].getObject());
  EXPECT_NE(back[0].getObject(), back[2].getObject());
}

TEST(KeyedArchiveObjects, ClassNamesHierarchyAndMapping) {
  auto data = KeyedArchiver::archivedData(Value(std::make_shared<Record>()));
  auto plist = ns::PropertyList::read(*data);
  bool found = false;
  // Class entries can stand anywhere in the table, so it is searched by name and found makes sure
  // a match turned up.
  for (const Value& entry : *(*plist)["$objects"].getArray()) {
    if (entry["$classname"].stringValue() == "TestRecord") {
      found = true;
      EXPECT_TRUE(entry["$classes"].isIdentical(Value::array({"TestRecord", "TestBaseRecord", "NSObject"})));
    }
  }
  EXPECT_TRUE(found);

  // Written under another name by one archiver, read back by mapping that name.
  KeyedArchiver archiver;
  // The name to write comes first and the class's own name second. The setting is made on this
  // archiver alone.
  archiver.setClassNameForClass("LegacyPoint", "TestPoint");
  archiver.encodeObject(Value(std::make_shared<Point>()), "root");
  auto legacy = archiver.encodedData();
  ASSERT_TRUE(legacy.has_value());
  // Without a mapping the archived name is neither registered nor allowed, so the same bytes are
  // refused.
  expectDecodeError(*legacy, "LegacyPoint", "unmapped legacy name");
  KeyedUnarchiver unarchiver(*legacy, kAllowed);
  // Here the class to build comes first and the archived name second. After the mapping it is
  // TestPoint that has to be registered and allowed.
  unarchiver.setClassForClassName("TestPoint", "LegacyPoint");
  EXPECT_NE(unarchiver.decodeObjectOfClass<Point>("root"), nullptr);
  EXPECT_FALSE(unarchiver.error());
}

TEST(KeyedArchiveObjects, UnknownClassesAreRefusedUnlessSubstituted) {
  auto data = *KeyedArchiver::archivedData(Value::array({Value(std::make_shared<Record>())}));
  ns::Error error;
  // TestRecord is registered but not on this list, which is enough to refuse it even though it
  // sits inside an array.
  EXPECT_FALSE(KeyedUnarchiver::unarchivedObject(data, {"TestPoint"}, &error).has_value());
  EXPECT_EQ(error.code(), 4864);
  EXPECT_NE(error.userInfo()[ns::DebugDescriptionErrorKey].stringValue().find("TestRecord"), std::string::npos);

  // A delegate falls back along the archived class list to a class this process has.
  struct Fallback : ns::KeyedUnarchiverDelegate {
    std::optional<std::string> cannotDecodeObjectOfClassName(KeyedUnarchiver&, const std::string& name,
                                                             const std::vector<std::string>& classes) override {
      // Keeps the name last asked about, so the test can tell that the delegate was consulted even
      // when no substitute was found.
      asked = name;
      // Takes the first registered name, which is the nearest known ancestor because the list runs
      // from the class towards its root.
      for (const auto& c : classes)
        if (KeyedUnarchiver::isClassRegistered(c)) return c;
      // An empty answer declines, and the decode then fails as it would without a delegate.
      return std::nullopt;
    }
    std::string asked;
  };
  KeyedArchiver archiver;
  archiver.setClassNameForClass("TestFancyPoint", "TestPoint");
  archiver.encodeObject(Value(std::make_shared<Point>()), "root");
  auto fancy = *archiver.encodedData();
  auto fallback = std::make_shared<Fallback>();
  {
    KeyedUnarchiver u(fancy, kAllowed);
    u.setDelegate(fallback);
    EXPECT_EQ(u.decodeObject("root").getObject<Point>(), nullptr);  // hierarchy has no known class
    EXPECT_TRUE(u.error());
    EXPECT_EQ(fallback->asked, "TestFancyPoint");
  }
  // With a class list that names a registered ancestor, substitution works.
  ArchiveBuilder b;
  // Built by hand because renaming a class in the archiver does not put TestPoint among the
  // ancestors. Here it stands between the unknown class and NSObject, where the delegate will find
  // it.
  std::uint64_t cls = b.add(b.writer().addDict(
      {{b.str("$classes"), b.writer().addArray({b.str("TestFancyPoint"), b.str("TestPoint"), b.str("NSObject")})},
       {b.str("$classname"), b.str("TestFancyPoint")}}));
  std::uint64_t obj = b.add(b.object(cls, {{"x", b.writer().addReal(3)}}));
  Data substituted = b.finish(obj);
  KeyedUnarchiver u(substituted, kAllowed);
  u.setDelegate(fallback);
  // The delegate answers TestPoint, which is registered and in kAllowed, so a Point is built from
  // an entry of class TestFancyPoint.
  auto p = u.decodeObjectOfClass<Point>("root");
  ASSERT_NE(p, nullptr) << u.error().description();
  EXPECT_EQ(p->x, 3);
  // Substitution still obeys the allow-list.
  KeyedUnarchiver strict(substituted, {});
  strict.setDelegate(fallback);
  EXPECT_TRUE(strict.decodeObject("root").isNull());
  EXPECT_TRUE(strict.error());
}

TEST(KeyedArchiveObjects, EncodingFailuresAreErrors) {
  // The byte C3 starts a two-byte sequence that is never finished, and FF cannot occur in UTF-8 at
  // all. Text is checked both as a value and as a dictionary key.
  const std::pair<const char*, Value> cases[] = {
      {"object without coding", Value::array({Value(std::make_shared<NotCodable>())})},
      {"invalid UTF-8", Value::dictionary({{"k", "\xC3"}})},
      {"invalid UTF-8 key", Value::dictionary({{"\xFF", 1}})},
  };
  for (const auto& [what, value] : cases) {
    ns::Error error;
    EXPECT_FALSE(KeyedArchiver::archivedData(value, &error).has_value()) << what;
    EXPECT_EQ(error.domain(), "NSCocoaErrorDomain") << what;
    EXPECT_FALSE(error.userInfo()[ns::DebugDescriptionErrorKey].stringValue().empty()) << what;
  }
  Value deep = Value::array();
  // Each pass wraps the previous value in one more array, ending beyond the archiver's depth
  // limit. Moving avoids copying a tree that grows with each pass.
  for (std::size_t i = 0; i < KeyedArchiver::maxDepth + 5; ++i) deep = Value::array({std::move(deep)});
  EXPECT_FALSE(KeyedArchiver::archivedData(deep).has_value());
}

// An archive held in a property list is written as the data archivedData makes, in both
// forms and every time the list is written, and one that cannot be encoded is refused with
// the error archivedData gives.
TEST(KeyedArchiveObjects, ArchivesInAPropertyListAreWrittenAsTheirData) {
  Value root = Value::dictionary({{"list", Value::array({"one", 2, Value(), Value(Data(std::string(5000, 'd')))})}});
  auto archive = KeyedArchiver::archive(root);
  ASSERT_TRUE(archive);
  auto data = KeyedArchiver::archivedData(root);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(archive->data(), *data);
  EXPECT_EQ(archive->length(), data->length());

  // Puts the same value under two keys, so an archive also has to be written twice within one
  // list.
  auto holding = [](Value archiveValue) {
    return Value::dictionary({{"body", Value::dictionary({{"a", archiveValue}, {"b", archiveValue}})}, {"n", 7}});
  };
  for (auto format : {ns::PropertyList::BinaryFormat_v1_0, ns::PropertyList::XMLFormat_v1_0}) {
    // The reference output holds the finished bytes as ordinary data; the archive object must
    // produce the same list.
    auto expected = ns::PropertyList::write(holding(Value(*data)), format);
    ASSERT_TRUE(expected.has_value());
    // The second pass shows that writing the list does not use up the archive.
    for (int time = 0; time < 2; ++time) {
      auto written = ns::PropertyList::write(holding(Value(archive)), format);
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(*written, *expected) << "format " << format << ", time " << time;
    }
  }

  ns::Error error;
  EXPECT_FALSE(KeyedArchiver::archive(Value::dictionary({{"k", "\xC3"}}), &error));
  EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
}

// archiveList of objects is the archive of the Array of them, byte for byte: shared objects,
// nulls, objects that refer to others, and lists long enough that the archiver's and the
// writer's tables leave the heap for mappings of their own (and read back whole).
TEST(KeyedArchiveObjects, AListOfObjectsIsTheArchiveOfItsArray) {
  auto shared = std::make_shared<Point>();
  shared->label = "shared";
  auto record = std::make_shared<Record>();
  record->point = shared;
  record->payload = Value::array({"p", 1});
  // The shared point appears twice here and once more inside the record, so references have to
  // cross between list elements and fields. The null element must keep its place.
  std::vector<std::shared_ptr<ns::Object>> mixed{shared, nullptr, record, shared};
  std::vector<std::shared_ptr<Point>> many;
  // The points are distinct objects, but just 13 label texts occur among them, so the text table
  // sees many repeats while the object table keeps growing.
  for (int i = 0; i < 60000; ++i) {
    auto p = std::make_shared<Point>();
    p->x = i;
    p->y = i % 7;
    p->label = "label " + std::to_string(i % 13);
    many.push_back(p);
  }
  auto asArray = [](const auto& objects) {
    ns::Array items;
    for (const auto& object : objects) items.emplace_back(object);
    return Value(std::move(items));
  };
  // A fatal assertion leaves only this lambda, so the lists that follow are still compared.
  auto expectSame = [&](const auto& objects, const char* what) {
    auto list = KeyedArchiver::archiveList(objects);
    auto data = KeyedArchiver::archivedData(asArray(objects));
    ASSERT_TRUE(list && data) << what;
    EXPECT_EQ(list->data(), *data) << what;
  };
  expectSame(std::vector<std::shared_ptr<Point>>{}, "empty");
  expectSame(mixed, "mixed");
  expectSame(many, "many");

  auto back = KeyedUnarchiver::unarchivedObject(KeyedArchiver::archiveList(many)->data(), kAllowed);
  ASSERT_TRUE(back && back->getArray());
  ASSERT_EQ(back->size(), many.size());
  // Samples the first, an inner and the last element, as a table that went wrong while growing
  // could spoil just part of the list.
  for (std::size_t i : {std::size_t{0}, std::size_t{12345}, many.size() - 1}) {
    auto point = (*back)[i].getObject<Point>();
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(point->x, many[i]->x);
    EXPECT_EQ(point->label.stringValue(), many[i]->label.stringValue());
  }

  ns::Error error;
  // The first object is fine and the second cannot be encoded, so the list must fail as a whole
  // after part of it has been written.
  std::vector<std::shared_ptr<ns::Object>> refused{shared, std::make_shared<NotCodable>()};
  EXPECT_FALSE(KeyedArchiver::archiveList(refused, &error));
  EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
}

// A text written with encodeString is the archive encodeObject(Value(text)) writes, byte for
// byte: texts shared with keys and with each other, an empty one, and one that is no UTF-8
// (which fails both the same way).
TEST(KeyedArchiveObjects, EncodeStringWritesWhatATextValueWrites) {
  // Some texts equal the field keys k0 and k1, and others equal the null marker or a class name;
  // each must still be written as plain text. In the last case the second text breaks off in the
  // middle of a character.
  const std::vector<std::vector<std::string>> cases = {
      {"a", "b", "a"}, {"", "k0", "k1"}, {"\xE4\xB8\xAD", "$null", "NSString"}, {"ok", "\xC3", "after"}};
  for (const auto& texts : cases) {
    KeyedArchiver byValue, byText;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string key = "k" + std::to_string(i);
      byValue.encodeObject(Value(texts[i]), key);
      byText.encodeString(texts[i], key);
      // An integer after each text puts in-place fields between the references, and in the failing
      // case it makes both archivers go on being used after the error.
      byValue.encodeInt32(static_cast<std::int32_t>(i), key + "n");
      byText.encodeInt32(static_cast<std::int32_t>(i), key + "n");
    }
    const auto expected = byValue.encodedData(), got = byText.encodedData();
    ASSERT_EQ(expected.has_value(), got.has_value()) << texts[1];
    if (expected) {
      { EXPECT_TRUE(*expected == *got) << texts[1]; }
    }
    // Compared in the successful cases too, where neither side may have recorded an error.
    EXPECT_EQ(byValue.error().description(), byText.error().description());
  }
}

// Texts under the same keys in many objects: a key reuses the UID of the last text written
// under it, which must change nothing in the archive. Repeats, alternations, a text moving
// to another key, texts past the writer's limit for sharing (written each time), texts
// that are no ASCII, and an object encoding its child between two uses of a key.
class Texts : public ns::Object, public ns::Coding {
public:
  std::string className() const override { return "TestTexts"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Three keys take turns, so a fourth text falls under t0 again within the same object. With
      // x, x, x, y, y, y each key sees x and then y.
      const std::string key = "t" + std::to_string(i % 3);
      if (byValue)
        coder.encodeObject(Value(texts[i]), key);
      else
        coder.encodeString(texts[i], key);
      // The child is encoded after the first text, so it uses t0 and t1 itself before its parent
      // gets to t1. Anything remembered per key must survive that interruption.
      if (i == 0 && child) coder.encodeObject(Value(std::static_pointer_cast<ns::Object>(child)), "child");
    }
  }
  std::vector<std::string> texts;
  std::shared_ptr<Texts> child;
  // Chooses which of the two encoding calls is used; the archives must not differ because of it.
  bool byValue = false;
};

TEST(KeyedArchiveObjects, RepeatedTextsUnderAKeyWriteWhatTextValuesWrite) {
  const std::string longText(200, 'L'), longerText(300, 'M'), wide = "\xE4\xB8\xAD\xE6\x96\x87";
  const std::vector<std::vector<std::vector<std::string>>> cases = {
      {{"a", "b", "c"}, {"a", "b", "c"}, {"a", "b", "c"}},
      {{"a", "b"}, {"b", "a"}, {"a", "b"}, {"a", "a"}},
      {{"x", "x", "x", "y", "y", "y"}, {"y", "x"}},
      {{longText, longerText}, {longText, longerText}, {longerText, longText}},
      {{wide, wide + "1"}, {wide, wide}, {"t0", "t1", "t2"}},
      {{"", ""}, {"", "z"}},
  };
  for (bool nested : {false, true}) {
    for (const auto& objects : cases) {
      ns::Array byValue, byText;
      for (const auto& texts : objects) {
        // Builds the same object twice, once for each way of encoding, so both arrays keep the
        // same shape and order.
        for (bool value : {true, false}) {
          auto o = std::make_shared<Texts>();
          o->texts = texts;
          o->byValue = value;
          if (nested) {
            o->child = std::make_shared<Texts>();
            // The child holds the parent's last and first texts the other way round, so the text
            // last seen under a key is often not the one the parent writes next.
            o->child->texts = {texts.back(), texts.front()};
            o->child->byValue = value;
          }
          (value ? byValue : byText).push_back(Value(std::static_pointer_cast<ns::Object>(o)));
        }
      }
      const auto expected = KeyedArchiver::archivedData(Value(byValue));
      const auto got = KeyedArchiver::archivedData(Value(byText));
      ASSERT_TRUE(expected && got) << objects[0][0];
      // Compares whole archives, so a text written twice or a UID that shifted would show even if
      // both decoded to the same values.
      EXPECT_TRUE(*expected == *got) << objects[0][0] << (nested ? " nested" : "");
    }
  }
}

// ---- hostile archives ----

TEST(KeyedArchiveHostile, CyclesAreRefusedWithoutLooping) {
  // An object that refers to itself archives fine (one entry) but cannot be rebuilt.
  auto self = std::make_shared<Loop>();
  // The reference is weak, so the object can point at itself without keeping itself alive.
  self->next = self;
  auto data = KeyedArchiver::archivedData(Value(self));
  ASSERT_TRUE(data.has_value());
  expectDecodeError(*data, "refers back to itself", "self-referencing object");

  auto a = std::make_shared<Loop>(), b = std::make_shared<Loop>();
  a->next = b;
  // Closes the ring a to b to a. The reader meets a again while it is still building it, one level
  // further down than in the first case.
  b->next = a;
  expectDecodeError(*KeyedArchiver::archivedData(Value(a)), "refers back to itself", "two-object cycle");

  ArchiveBuilder array;
  std::uint64_t cls = array.cls("NSArray");
  std::uint64_t at = array.reserve();
  // The UID was reserved first, so the array can name itself as its only element. This shows the
  // check covers built-in containers as well as registered classes.
  array.set(at, array.object(cls, {{"NS.objects", array.uids({at})}}));
  expectDecodeError(array.finish(at), "refers back to itself", "array containing itself");
}

TEST(KeyedArchiveHostile, NestingAndExpansionAreBounded) {
  ArchiveBuilder deep;
  std::uint64_t cls = deep.cls("NSArray");
  std::uint64_t previous = deep.add(deep.str("leaf"));
  // Each array holds just the one before it, so the last is the outermost and the chain runs past
  // the reader's depth limit.
  for (std::size_t i = 0; i < KeyedUnarchiver::maxDepth + 10; ++i)
    previous = deep.add(deep.object(cls, {{"NS.objects", deep.uids({previous})}}));
  expectDecodeError(deep.finish(previous), "nested too deeply", "deep chain");

  ArchiveBuilder wide;
  cls = wide.cls("NSArray");
  previous = wide.add(wide.str("leaf"));
  // Each array names the previous one twice, so 40 levels unfold to 2 to the power of 40 leaves,
  // about a trillion, from a table of some forty entries. The refusal has to come from counting
  // values, as the expected text shows, not from depth.
  for (int i = 0; i < 40; ++i) previous = wide.add(wide.object(cls, {{"NS.objects", wide.uids({previous, previous})}}));
  expectDecodeError(wide.finish(previous), "too many values", "doubling chain");
}

TEST(KeyedArchiveHostile, MalformedArchivesGiveErrors) {
  // needle is the part of the debug text that tells this fault from the others.
  struct Case {
    const char* what;
    Data data;
    const char* needle;
  };
  std::vector<Case> cases;
  cases.push_back({"not a property list", Data::fromString("hello"), "Not a keyed archive"});
  cases.push_back({"xml property list",
                   *ns::PropertyList::write(Value::dictionary({{"$top", 1}}), ns::PropertyList::XMLFormat_v1_0),
                   "Not a keyed archive"});
  cases.push_back({"plain binary list",
                   *ns::PropertyList::write(Value::array({1}), ns::PropertyList::BinaryFormat_v1_0),
                   "not a dictionary"});
  {
    ArchiveBuilder b;
    // The entry itself is good text and just the header differs, so the refusal can be put down to
    // the archiver name. The next case does the same with the version.
    cases.push_back({"other archiver", b.finish(b.add(b.str("x")), "SomethingElse"), "unknown archiver"});
  }
  {
    ArchiveBuilder b;
    cases.push_back({"other version", b.finish(b.add(b.str("x")), "NSKeyedArchiver", 7), "unknown archiver"});
  }
  {
    ArchiveBuilder b;
    // The table holds the null marker alone, so UID 99 points past its end.
    cases.push_back({"reference out of range", b.finish(99), "out of range"});
  }
  {
    ArchiveBuilder b;
    // Made without the object helper, which would have put in a class reference.
    std::uint64_t obj = b.add(b.writer().addDict({{b.str("NS.objects"), b.uids({})}}));
    cases.push_back({"object without class", b.finish(obj), "class"});
  }
  {
    ArchiveBuilder b;
    // UID 0 is in range but leads to the null marker, so passing the range check is not enough for
    // a class reference.
    std::uint64_t obj = b.add(b.object(0, {}));
    cases.push_back({"class reference to $null", b.finish(obj), "class"});
  }
  {
    ArchiveBuilder b;
    std::uint64_t cls = b.add(b.writer().addDict({{b.str("$classes"), b.writer().addArray({})}}));
    cases.push_back({"class without name", b.finish(b.add(b.object(cls, {}))), "class name"});
  }
  {
    ArchiveBuilder b;
    std::uint64_t cls = b.cls("NSDictionary");
    std::uint64_t key = b.add(b.str("k"));
    // Two keys against one value, so pairing them up by position would run past the end of the
    // values.
    std::uint64_t obj = b.add(b.object(cls, {{"NS.keys", b.uids({key, key})}, {"NS.objects", b.uids({key})}}));
    cases.push_back({"unequal dictionary", b.finish(obj), "unequal"});
  }
  {
    ArchiveBuilder b;
    std::uint64_t cls = b.cls("NSDictionary");
    // The same integer entry serves as key and value. It is a fine value, so the fault lies in its
    // use as a key.
    std::uint64_t key = b.add(b.writer().addInt(5));
    std::uint64_t obj = b.add(b.object(cls, {{"NS.keys", b.uids({key})}, {"NS.objects", b.uids({key})}}));
    cases.push_back({"number as dictionary key", b.finish(obj), "key is not a string"});
  }
  {
    ArchiveBuilder b;
    std::uint64_t cls = b.cls("NSArray");
    // The element is a number stored in place. Members of an archived array must be UIDs.
    std::uint64_t obj = b.add(b.object(cls, {{"NS.objects", b.writer().addArray({b.writer().addInt(1)})}}));
    cases.push_back({"array of non-references", b.finish(obj), "not an object reference"});
  }
  {
    ArchiveBuilder b;
    std::uint64_t cls = b.cls("NSDate");
    cases.push_back({"date without time", b.finish(b.add(b.object(cls, {}))), "no time"});
  }
  {
    ArchiveBuilder b;
    std::uint64_t cls = b.cls("NSURL");
    std::uint64_t text = b.add(b.str("not a url"));
    std::uint64_t obj = b.add(b.object(cls, {{"NS.base", b.uid(0)}, {"NS.relative", b.uid(text)}}));
    cases.push_back({"URL text that is not a URL", b.finish(obj), "not a URL"});
  }
  {
    ArchiveBuilder b;
    // This name is both registered and allowed, so the decoder does run and its exception message
    // has to appear in the error.
    std::uint64_t cls = b.cls("TestThrows");
    cases.push_back({"decoder that throws", b.finish(b.add(b.object(cls, {}))), "boom"});
  }
  for (const auto& c : cases) expectDecodeError(c.data, c.needle, c.what);
}

TEST(KeyedArchiveHostile, TruncationsAndFlippedBytesNeverCrash) {
  auto record = std::make_shared<Record>();
  record->payload = richValue();
  record->point = std::make_shared<Point>();
  // The point is reached both through the record and directly from the array, so the damaged bytes
  // include shared references as well as the many kinds of value.
  auto full = *KeyedArchiver::archivedData(Value::array({Value(record), Value(record->point)}));
  // Covers all proper prefixes, from no bytes to one byte short. A binary property list keeps its
  // trailer at the end, so each cut loses part of it and must fail.
  for (std::size_t n = 0; n < full.length(); ++n) {
    ns::Error error;
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObject(full.subdata(0, n), kAllowed, &error).has_value()) << n;
    EXPECT_EQ(error.code(), 4864) << n;
  }
  // Each byte replaced by a few values: the reader answers or fails, within bounds.
  std::vector<std::uint8_t> bytes = full.toVector();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t original = bytes[i];
    // The last two flip the lowest bit and step the value by one, with FF wrapping to 00. Small
    // steps like these turn a length or reference into a plausible neighbour, which a wild value
    // would not.
    for (std::uint8_t replacement :
         {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t(original ^ 0x01), std::uint8_t(original + 1)}) {
      bytes[i] = replacement;
      ns::Error error;
      auto v = KeyedUnarchiver::unarchivedObject(Data(bytes.data(), bytes.size()), kAllowed, &error);
      // Damage inside a text or number may still leave a readable archive, so success is accepted;
      // a failure must carry the usual code.
      EXPECT_TRUE(v.has_value() || error.code() == 4864);
    }
    // Put back so that just one byte differs from the good archive at a time.
    bytes[i] = original;
  }
}

// ---- the coder's scalar reads ----

class Scalars : public ns::Object, public ns::Coding {
public:
  std::string className() const override { return "TestScalars"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    // 2 to the power of 40 fits 64 bits but not 32, so it must read back as an int64 and fail as
    // an int32.
    coder.encodeInt64(std::int64_t{1} << 40, "big");
    coder.encodeObject("text", "text");
    // Encoded as an object, so the field refers to an entry of its own, while the real below is
    // stored in the field itself. Scalar reads have to cope with both.
    coder.encodeObject(Value(7), "boxed");
    coder.encodeDouble(2.9, "real");
    coder.encodeBool(true, "yes");
  }
};

TEST(KeyedArchiveCoder, ScalarReadsConvertOrFail) {
  KeyedArchiver archiver;
  archiver.encodeObject(Value(std::make_shared<Scalars>()), "root");
  archiver.encodeInt64(5, "topLevel");
  Data data = *archiver.encodedData();
  EXPECT_TRUE(archiver.encodedData().has_value());  // asking again answers the same

  struct Probe {
    const char* what;
    // Runs inside the class's decoder, where the coder is looking at the fields of the Scalars
    // object and not at the top level.
    std::function<void(KeyedUnarchiver&)> read;
    bool fails;
  } probes[] = {
      {"int64 of a big number", [](KeyedUnarchiver& c) { EXPECT_EQ(c.decodeInt64("big"), std::int64_t{1} << 40); },
       false},
      {"int32 of a big number", [](KeyedUnarchiver& c) { c.decodeInt32("big"); }, true},
      {"int of text", [](KeyedUnarchiver& c) { c.decodeInt64("text"); }, true},
      {"int of a boxed number", [](KeyedUnarchiver& c) { EXPECT_EQ(c.decodeInt32("boxed"), 7); }, false},
      {"int of a real", [](KeyedUnarchiver& c) { EXPECT_EQ(c.decodeInt64("real"), 2); }, false},
      {"double of a bool", [](KeyedUnarchiver& c) { EXPECT_EQ(c.decodeDouble("yes"), 1.0); }, false},
      {"missing keys",
       [](KeyedUnarchiver& c) {
         // A missing key gives the empty value of its type and is not an error;
         // containsValueForKey is the way to tell it from a stored zero.
         EXPECT_EQ(c.decodeInt64("nope"), 0);
         EXPECT_FALSE(c.decodeBool("nope"));
         EXPECT_TRUE(c.decodeObject("nope").isNull());
         EXPECT_FALSE(c.decodeURL("nope").has_value());
         EXPECT_FALSE(c.containsValueForKey("nope"));
         EXPECT_TRUE(c.containsValueForKey("text"));
       },
       false},
      {"URL of text", [](KeyedUnarchiver& c) { c.decodeURL("text"); }, true},
      {"string of text, and of what is no text",
       [](KeyedUnarchiver& c) {
         EXPECT_EQ(c.decodeString("text"), "text");
         EXPECT_EQ(c.decodeString("text"), "text");  // read again, the same
         // Unlike the integer reads, decodeString answers empty for a value of another kind
         // without recording an error, so the read of boxed that follows still works.
         EXPECT_FALSE(c.decodeString("boxed").has_value());
         EXPECT_FALSE(c.decodeString("real").has_value());
         EXPECT_FALSE(c.decodeString("nope").has_value());
         EXPECT_EQ(c.decodeInt32("boxed"), 7);
       },
       false},
      {"object of an in-place number", [](KeyedUnarchiver& c) { EXPECT_EQ(c.decodeObject("real").getDouble(), 2.9); },
       false},
  };
  for (const auto& probe : probes) {
    // The same name is registered again for each probe, so the newest decoder has to replace the
    // one before. It returns an object in any case, which means a null root can come only from the
    // error the read recorded.
    KeyedUnarchiver::registerClass("TestScalars", [&probe](KeyedUnarchiver& c) -> std::shared_ptr<ns::Object> {
      probe.read(c);
      return std::make_shared<Scalars>();
    });
    KeyedUnarchiver u(data, {"TestScalars"});
    // Read before root, while no error can have been set by the probe yet. The same read is
    // repeated below to show what a failure changes.
    EXPECT_EQ(u.decodeInt64("topLevel"), 5) << probe.what;
    Value root = u.decodeObject("root");
    EXPECT_EQ(static_cast<bool>(u.error()), probe.fails) << probe.what << ": " << u.error().description();
    EXPECT_EQ(root.isNull(), probe.fails) << probe.what;
    if (probe.fails) {
      EXPECT_EQ(u.decodeInt64("topLevel"), 0) << "reads after a failure answer empty";
    }
  }
}

}  // namespace

namespace {

// The class registry is process-wide: archives are read on several threads while classes
// and coded names are being registered.
TEST(KeyedArchiveConcurrency, ReadersAndRegistrationsOnManyThreads) {
  auto p = std::make_shared<Point>();
  p->label = "shared";
  // Two references to one point let each reader check that sharing is kept, and richValue adds the
  // remaining kinds of value.
  const Data data = *KeyedArchiver::archivedData(Value::array({Value(p), Value(p), richValue()}));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Failures are counted in an atomic and asserted after the join, so the checks stay on the
    // main thread.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        ns::Error error;
        auto v = KeyedUnarchiver::unarchivedObject(data, kAllowed, &error);
        if (!v || v->size() != 3 || (*v)[0].getObject() != (*v)[1].getObject()) ++failures;
        // Maps the name to itself, which writes to the shared table while others read it but
        // leaves the archives unchanged.
        KeyedArchiver::setClassName("TestPoint", "TestPoint");
        if (!KeyedArchiver::archivedData(*v)) ++failures;
        // The thread number makes the new names distinct between threads, while a thread's later
        // passes register its own name again.
        KeyedUnarchiver::registerClass<Point>("TestPointCopy" + std::to_string(t));
        KeyedUnarchiver::setClass("TestPoint", "TestLegacyPoint" + std::to_string(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Thread 3 is the last of the four, so this confirms that its registration outlived the thread.
  EXPECT_TRUE(KeyedUnarchiver::isClassRegistered("TestPointCopy3"));
}

}  // namespace
