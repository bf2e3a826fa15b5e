/*
 * Checks the analytics records from every side: the bytes they write, the fields they report as
 * set, what validate demands, how they read foreign or damaged input, their description and their
 * keyed archives. Most of it turns on the difference between a field's value and its set flag,
 * which can disagree: a field may be set to nil, or unset and still hold a number. Writing tests
 * compare whole byte strings, while reading tests build input by hand wherever a record would not
 * write such bytes itself. The archive tests register the record classes before they decode.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ThriftTestSupport.h"
#include "analytics/thrift/VVTProtocolException.h"
#include "analytics/thrift/VVTRecords.h"
#include "analytics/thrift/VVTTransportException.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"

using thrifttest::bytes;
using thrifttest::hex;
using thrifttest::parse;
using thrifttest::serialize;

namespace {

// A braced list gives the compiler nothing to deduce the record type from, so calls with an empty
// or null list name it, as in listOf<VVTPage>({}).
template <class Record>
std::shared_ptr<VVTList<Record>> listOf(std::vector<std::shared_ptr<Record>> items) {
  return std::make_shared<VVTList<Record>>(std::move(items));
}

// Fills fields 1 to 4 with new records. These are not complete themselves: the new app info lacks
// its required key, and writing the entry works all the same.
std::shared_ptr<VVTUALogEntry> entryWithRequiredBlocks() {
  auto entry = std::make_shared<VVTUALogEntry>();
  entry->setClient_stats(std::make_shared<VVTClientStats>());
  entry->setApp_info(std::make_shared<VVTAppInfo>());
  entry->setDevice_info(std::make_shared<VVTDeviceInfo>());
  entry->setMisc_info(std::make_shared<VVTMiscInfo>());
  return entry;
}

// Sets nothing but the groups, so the required blocks are missing. Such an entry fails validate,
// but it can be written and read, which keeps the expected bytes short.
std::shared_ptr<VVTUALogEntry> entryWithGroups(VVTI32Map groups) {
  auto entry = std::make_shared<VVTUALogEntry>();
  entry->setGroup_info(std::make_shared<VVTI32Map>(std::move(groups)));
  return entry;
}

struct WriteCase {
  const char* what;
  // A function rather than a record, so each record is built inside the test that uses it and not
  // while the cases are being registered.
  std::function<std::shared_ptr<VVTBase>()> make;
  const char* expected;
  friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.what; }
};

class RecordWriteTest : public testing::TestWithParam<WriteCase> {};

TEST_P(RecordWriteTest, WritesTheseBytes) {
  const WriteCase& c = GetParam();
  // The serialize helper also compares the byte count with writtenSize, so every case here covers
  // the size calculation too.
  EXPECT_EQ(hex(serialize(*c.make())), hex(bytes(c.expected))) << c.what;
}

// Each expected string is a run of fields, made of a type byte, a two-byte id and the value,
// closed by a stop. For the resolution, 1136 is 04 70 and 640 is 02 80 in their last two bytes. In
// the control policy, the latent's fields 10 and 90000 (01 5F 90) sit inside field 1, so two stops
// follow each other: the inner one ends the latent, the outer one the policy.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordWriteTest,
    testing::Values(
        WriteCase{"a new record without defaults is the stop alone", [] { return std::make_shared<VVTPage>(); }, "00"},
        WriteCase{"a new ClientStats carries both counters", [] { return std::make_shared<VVTClientStats>(); },
                  "08 00 01 00 00 00 00 08 00 02 00 00 00 00 00"},
        WriteCase{"an unset counter is left out",
                  [] {
                    // A new ClientStats has both counters set to 0. Clearing the second flag
                    // removes that field's seven bytes, so the stop comes right after the first
                    // counter.
                    auto stats = std::make_shared<VVTClientStats>();
                    stats->unsetFailed_requests();
                    return stats;
                  },
                  "08 00 01 00 00 00 00 00"},
        WriteCase{"IdSnapshot", [] { return std::make_shared<VVTIdSnapshot>("ab", 1, 2); },
                  "0B 00 01 00 00 00 02 61 62 0A 00 02 00 00 00 00 00 00 00 01 08 00 03 00 00 00 02 00"},
        WriteCase{"an Imprint with an empty property map keeps the map header",
                  [] { return std::make_shared<VVTImprint>(std::make_shared<VVTMap<VVTImprintValue>>(), 1, "c"); },
                  "0D 00 01 0B 0C 00 00 00 00 08 00 02 00 00 00 01 0B 00 03 00 00 00 01 63 00"},
        WriteCase{"Resolution", [] { return std::make_shared<VVTResolution>(1136, 640); },
                  "08 00 01 00 00 04 70 08 00 02 00 00 02 80 00"},
        WriteCase{"a DeviceInfo with only is_pirated false",
                  [] {
                    // False is a value like any other: once set, it is written as field 11 with a
                    // zero byte, whereas a flag never set leaves no trace.
                    auto device = std::make_shared<VVTDeviceInfo>();
                    device->setIs_pirated(false);
                    return device;
                  },
                  "02 00 0B 00 00"},
        WriteCase{"a struct set to nil is not written",
                  [] {
                    // The setter marks the field as set, but there is no struct to write, so the
                    // field is left out as if unset.
                    auto device = std::make_shared<VVTDeviceInfo>();
                    device->setResolution(nullptr);
                    return device;
                  },
                  "00"},
        WriteCase{"Page", [] { return std::make_shared<VVTPage>("p", 5); },
                  "0B 00 01 00 00 00 01 70 0A 00 02 00 00 00 00 00 00 00 05 00"},
        WriteCase{"Location", [] { return std::make_shared<VVTLocation>(1.5, -0.5, 1000); },
                  "04 00 01 3F F8 00 00 00 00 00 00 04 00 02 BF E0 00 00 00 00 00 00 0A 00 03 00 00 00 00 00 00 03 "
                  "E8 00"},
        WriteCase{"an empty list that is set keeps its header",
                  [] {
                    // An empty list differs from a nil one: it is written as field 5 with element
                    // type struct and count 0, so a reader can tell that the list was present.
                    auto session = std::make_shared<VVTSession>();
                    session->setPages(std::make_shared<VVTList<VVTPage>>());
                    return session;
                  },
                  "0F 00 05 0C 00 00 00 00 00"},
        WriteCase{"a list set to nil is not written",
                  [] {
                    auto session = std::make_shared<VVTSession>();
                    session->setPages(nullptr);
                    return session;
                  },
                  "00"},
        WriteCase{"a text set to nil is not written",
                  [] {
                    // Only puid reaches the bytes, as field 2. A reader of them cannot tell that
                    // provider had been set to nil.
                    auto user = std::make_shared<VVTActiveUser>();
                    user->setProvider(std::nullopt);
                    user->setPuid("u");
                    return user;
                  },
                  "0B 00 02 00 00 00 01 75 00"},
        WriteCase{"ControlPolicy ends with the inner stop, then its own",
                  [] { return std::make_shared<VVTControlPolicy>(std::make_shared<VVTLatent>(10, 90000)); },
                  "0C 00 01 08 00 01 00 00 00 0A 0A 00 02 00 00 00 00 00 01 5F 90 00 00"},
        WriteCase{"group_info",
                  [] {
                    return entryWithGroups({{"g", 3}});
                  },
                  "0D 00 0C 0B 08 00 00 00 01 00 00 00 01 67 00 00 00 03 00"},
        WriteCase{"group_info numbers are cut to 32 bits",
                  [] {
                    // The map holds wider numbers than the wire does. 2147483648 keeps its low 32
                    // bits as 80 00 00 00, and 4294967298, which is 2 above 2^32, becomes 00 00 00
                    // 02.
                    return entryWithGroups({{"a", 2147483648}, {"b", 4294967298}});
                  },
                  "0D 00 0C 0B 08 00 00 00 02 00 00 00 01 61 80 00 00 00 00 00 00 01 62 00 00 00 02 00"},
        WriteCase{"a log entry with only its four required blocks", entryWithRequiredBlocks,
                  "0C 00 01 08 00 01 00 00 00 00 08 00 02 00 00 00 00 00 0C 00 02 00 0C 00 03 00 0C 00 04 00 00"},
        WriteCase{"binary bytes are written as they are",
                  [] {
                    // These bytes are not valid UTF-8 and include a zero, so they would suffer
                    // from any treatment as text or as a zero-terminated string.
                    auto envelope = std::make_shared<VVEnvelope>();
                    envelope->setEntity(ns::Data(bytes("FF 00 80")));
                    envelope->setCodex(1);
                    return envelope;
                  },
                  "0B 00 07 00 00 00 03 FF 00 80 08 00 0A 00 00 00 01 00"}));

TEST(RecordFields, SettingNilMarksTheFieldSetAndValidateAcceptsIt) {
  VVTPage page;
  page.setPage_name(std::nullopt);
  page.setDuration(1);
  EXPECT_TRUE(page.page_nameIsSet());
  EXPECT_FALSE(page.page_name().has_value());
  // Validate looks at the flags, not at the values, so a required text that was set to nil passes.
  EXPECT_NO_THROW(page.validate());
}

TEST(RecordFields, UnsetKeepsANumberButDropsAnObject) {
  VVTSession session("s", 1, 2, 3, listOf<VVTPage>({}), nullptr, nullptr);
  // The constructor marks every field as set, including the two passed as null. Those two stay set
  // to the end of the test but add no bytes, because a null list or struct is not written.
  EXPECT_TRUE(session.idIsSet() && session.pagesIsSet() && session.locationsIsSet() && session.trafficIsSet());
  session.unsetDuration();
  session.unsetPages();
  session.unsetId();
  // Unsetting a number clears only its flag, so callers must ask durationIsSet before trusting the
  // value.
  EXPECT_EQ(session.duration(), 3);
  EXPECT_FALSE(session.durationIsSet());
  EXPECT_EQ(session.pages(), nullptr);
  EXPECT_FALSE(session.id().has_value());
  // Only the fields still set are written: start_time and end_time.
  EXPECT_EQ(hex(serialize(session)),
            hex(bytes("0A 00 02 00 00 00 00 00 00 00 01 0A 00 03 00 00 00 00 00 00 00 02 00")));
}

TEST(RecordFields, ListsAreSharedNotCopied) {
  // A builder keeps the array it hands to a record and keeps filling it.
  auto sessions = listOf<VVTSession>({});
  VVTUALogEntry entry;
  entry.setSessions(sessions);
  sessions->push_back(std::make_shared<VVTSession>());
  // Had the setter copied the list, the entry would still see it empty.
  ASSERT_EQ(entry.sessions()->size(), 1u);
}

// A null field can be left out, but a null element cannot: the list or map header announces a
// count, and a reader would take the bytes that follow for the missing record. Writing therefore
// throws.
TEST(RecordFields, AListOrMapHoldingANullRecordFailsToWrite) {
  VVTSession session;
  session.setPages(listOf<VVTPage>({nullptr}));
  EXPECT_THROW(serialize(session), VVTProtocolException);
  VVTImprint imprint;
  imprint.setProperty(std::make_shared<VVTMap<VVTImprintValue>>(VVTMap<VVTImprintValue>{{"k", nullptr}}));
  EXPECT_THROW(serialize(imprint), VVTProtocolException);
}

struct ValidateCase {
  const char* what;
  std::function<std::shared_ptr<VVTBase>()> make;
  const char* reason;  // nullptr: validate accepts
  friend void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.what; }
};

class RecordValidateTest : public testing::TestWithParam<ValidateCase> {};

// A case without a reason expects acceptance. In the others the exact text matters, because it
// tells which of several missing fields was reported.
TEST_P(RecordValidateTest, NamesTheFirstMissingRequiredField) {
  const ValidateCase& c = GetParam();
  auto record = c.make();
  if (!c.reason) {
    EXPECT_NO_THROW(record->validate()) << c.what;
    return;
  }
  try {
    record->validate();
    ADD_FAILURE() << c.what << ": no exception";
  } catch (const VVTProtocolException& e) {
    EXPECT_EQ(e.name(), "TProtocolException");
    EXPECT_EQ(e.reason(), c.reason) << c.what;
  }
}

// The first missing required field is the one named, so the cases also fix the order of the
// checks. The records accepted when new either require nothing or, like ClientStats, start with
// their required fields set. The full IdJournal passes with a nil old_id.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordValidateTest,
    testing::Values(ValidateCase{"new IdSnapshot", [] { return std::make_shared<VVTIdSnapshot>(); },
                                 "Required field 'identity' is not set."},
                    ValidateCase{"IdJournal without ts and old_id",
                                 [] {
                                   // Both old_id and ts are missing, yet the message names ts:
                                   // old_id is optional, so its absence must not be reported.
                                   auto journal = std::make_shared<VVTIdJournal>();
                                   journal->setDomain("mc");
                                   journal->setNew_id("x");
                                   return journal;
                                 },
                                 "Required field 'ts' is not set."},
                    ValidateCase{"new AppInfo", [] { return std::make_shared<VVTAppInfo>(); },
                                 "Required field 'key' is not set."},
                    ValidateCase{"AppInfo without channel",
                                 [] {
                                   // Every required field ahead of channel is set, so the check
                                   // has to get past them before it fails.
                                   auto app = std::make_shared<VVTAppInfo>();
                                   app->setKey("k");
                                   app->setSdk_type(1);
                                   app->setSdk_version("3.6.7");
                                   return app;
                                 },
                                 "Required field 'channel' is not set."},
                    ValidateCase{"Session without duration",
                                 [] {
                                   auto session = std::make_shared<VVTSession>();
                                   session->setId("s");
                                   session->setStart_time(1);
                                   session->setEnd_time(2);
                                   return session;
                                 },
                                 "Required field 'duration' is not set."},
                    ValidateCase{"new log entry", [] { return std::make_shared<VVTUALogEntry>(); },
                                 "Required field 'client_stats' is not set."},
                    ValidateCase{"new Envelope", [] { return std::make_shared<VVEnvelope>(); },
                                 "Required field 'version' is not set."},
                    ValidateCase{"new ClientStats", [] { return std::make_shared<VVTClientStats>(); }, nullptr},
                    ValidateCase{"new DeviceInfo", [] { return std::make_shared<VVTDeviceInfo>(); }, nullptr},
                    ValidateCase{"new MiscInfo", [] { return std::make_shared<VVTMiscInfo>(); }, nullptr},
                    ValidateCase{"new PropertyValue", [] { return std::make_shared<VVTPropertyValue>(); }, nullptr},
                    ValidateCase{"new ControlPolicy", [] { return std::make_shared<VVTControlPolicy>(); }, nullptr},
                    ValidateCase{"a full IdJournal",
                                 [] { return std::make_shared<VVTIdJournal>("mc", std::nullopt, "x", 1); }, nullptr}));

TEST(RecordRead, ReadsBackWhatItWrote) {
  auto response = std::make_shared<VVTResponse>(
      1, "ok",
      std::make_shared<VVTImprint>(std::make_shared<VVTMap<VVTImprintValue>>(VVTMap<VVTImprintValue>{
                                       {"defcon", std::make_shared<VVTImprintValue>("2", 100, "g1")},
                                       {"gone", std::make_shared<VVTImprintValue>(std::nullopt, 101, "g2")}}),
                                   7, "sum"));
  // The entry "gone" has its value set to nil, which is not written. The bytes survive the round
  // trip unchanged, but the flag does not: the copy reports that value as unset.
  std::string written = serialize(*response);
  auto read = parse<VVTResponse>(written);
  EXPECT_EQ(serialize(*read), written);
  ASSERT_TRUE(read->imprint());
  const auto& property = *read->imprint()->property();
  ASSERT_EQ(property.size(), 2u);
  EXPECT_EQ(property.at("defcon")->value(), "2");
  EXPECT_FALSE(property.at("gone")->valueIsSet());
}

TEST(RecordRead, ResponseWithOnlyACodeLeavesTheRestUnset) {
  auto response = parse<VVTResponse>(bytes("08 00 01 00 00 00 01 00"));
  EXPECT_EQ(response->resp_code(), 1);
  EXPECT_TRUE(response->resp_codeIsSet());
  EXPECT_FALSE(response->msgIsSet());
  EXPECT_FALSE(response->imprintIsSet());
}

// A field is matched by id and type together. With the wrong type its value is skipped by the type
// in the header, and neither the value nor the flag is touched.
TEST(RecordRead, AKnownIdWithAnotherTypeIsSkippedAndKeepsTheField) {
  // Field 3 (imprint) arrives as a string.
  auto response = parse<VVTResponse>(bytes("08 00 01 00 00 00 01 0B 00 03 00 00 00 02 78 79 00"));
  EXPECT_EQ(response->resp_code(), 1);
  EXPECT_FALSE(response->imprintIsSet());

  // Fields that were set before keep their values and flags: page_name arrives as an i32,
  // duration as a string.
  VVTMemoryBuffer buffer(ns::Data(bytes("08 00 01 00 00 00 09 0B 00 02 00 00 00 01 78 00")));
  VVTBinaryProtocol protocol(buffer);
  // The page is filled before reading, which the parse helper cannot do since it starts from a new
  // record. Read does not clear a record first, so old values survive unless the input replaces
  // them.
  VVTPage page("keep", 1);
  page.read(protocol);
  EXPECT_EQ(page.page_name(), "keep");
  EXPECT_EQ(page.duration(), 1);
  EXPECT_TRUE(page.durationIsSet());
  EXPECT_EQ(buffer.available(), 0u);
}

// Supplies a field the log entry does not know, to be placed between two that it does.
struct UnknownFieldCase {
  const char* what;
  const char* field13;  // a whole field with id 13, header included
  friend void PrintTo(const UnknownFieldCase& c, std::ostream* os) { *os << c.what; }
};

class LogEntryUnknownFieldTest : public testing::TestWithParam<UnknownFieldCase> {};

// If skipping took one byte too many or too few, the next header would be misread and group_info
// would be lost or wrong. The known field behind the unknown one has the lower id 12, so the order
// of ids in the input does not matter either.
TEST_P(LogEntryUnknownFieldTest, IsSkippedWholeAndTheNextFieldIsRead) {
  const UnknownFieldCase& c = GetParam();
  // activate_msg, field 13, then group_info {"g": 3}.
  std::string input = bytes("0C 00 05 0A 00 01 00 00 00 00 00 00 00 2A 00") + bytes(c.field13) +
                      bytes("0D 00 0C 0B 08 00 00 00 01 00 00 00 01 67 00 00 00 03 00");
  auto entry = parse<VVTUALogEntry>(input);
  ASSERT_TRUE(entry->activate_msg()) << c.what;
  EXPECT_EQ(entry->activate_msg()->ts(), 42);
  ASSERT_TRUE(entry->group_info()) << c.what;
  EXPECT_EQ(entry->group_info()->at("g"), 3);
}

// The containers test skipping at several levels. The nested struct holds a struct with a text and
// a list of two i32 values, closed by two stops. The map of lists has one key, "k", with two
// bools. The list of structs starts with an empty struct, a lone stop byte, and its second element
// has one bool field.
INSTANTIATE_TEST_SUITE_P(
    AnyType, LogEntryUnknownFieldTest,
    testing::Values(UnknownFieldCase{"bool", "02 00 0D 01"}, UnknownFieldCase{"byte", "03 00 0D 7F"},
                    UnknownFieldCase{"double", "04 00 0D 3F F8 00 00 00 00 00 00"},
                    UnknownFieldCase{"i16", "06 00 0D 00 01"}, UnknownFieldCase{"i32", "08 00 0D 00 00 00 01"},
                    UnknownFieldCase{"i64", "0A 00 0D 00 00 00 00 00 00 00 01"},
                    UnknownFieldCase{"string", "0B 00 0D 00 00 00 03 61 62 63"},
                    UnknownFieldCase{"nested struct",
                                     "0C 00 0D 0C 00 01 0B 00 01 00 00 00 01 61 0F 00 02 08 00 00 00 02 00 00 00 01 "
                                     "00 00 00 02 00 00"},
                    UnknownFieldCase{"map of lists", "0D 00 0D 0B 0F 00 00 00 01 00 00 00 01 6B 02 00 00 00 02 01 00"},
                    UnknownFieldCase{"set", "0E 00 0D 0A 00 00 00 01 00 00 00 00 00 00 00 09"},
                    UnknownFieldCase{"list of structs", "0F 00 0D 0C 00 00 00 02 00 02 00 01 01 00"}));

// Code 08 means i32, but the element bytes are a page: field 1 with the text "p", then a stop. The
// reader goes by what the session's field is declared to hold and ignores the code in the header.
TEST(RecordRead, ListElementsAreRecordsWhateverTheHeaderSays) {
  // pages with element type 08 in its header.
  auto session = parse<VVTSession>(bytes("0F 00 05 08 00 00 00 01 0B 00 01 00 00 00 01 70 00 00"));
  ASSERT_TRUE(session->pages());
  ASSERT_EQ(session->pages()->size(), 1u);
  EXPECT_EQ((*session->pages())[0]->page_name(), "p");
}

// Code 0B announces texts, but the value under "k" is a struct whose field 2 is the i64 4. Reading
// it as a text would take the leading 0A 00 02 00 for a length.
TEST(RecordRead, MapValuesAreRecordsWhateverTheHeaderSays) {
  // properties with value type 0B in its header.
  auto event =
      parse<VVTEvent>(bytes("0D 00 02 0B 0B 00 00 00 01 00 00 00 01 6B 0A 00 02 00 00 00 00 00 00 00 04 00 00"));
  ASSERT_TRUE(event->properties());
  EXPECT_EQ(event->properties()->at("k")->long_value(), 4);
}

// Both map entries use the key "k", first with "1" and then with "2", and the version field
// arrives as 1 and then 2. Later values overwrite earlier ones without an error, so the map ends
// up smaller than the count in its header.
TEST(RecordRead, ARepeatedMapKeyOrFieldKeepsTheLastValue) {
  auto imprint =
      parse<VVTImprint>(bytes("0D 00 01 0B 0C 00 00 00 02"
                              "00 00 00 01 6B 0B 00 01 00 00 00 01 31 00"
                              "00 00 00 01 6B 0B 00 01 00 00 00 01 32 00"
                              "08 00 02 00 00 00 01 08 00 02 00 00 00 02 00"));
  ASSERT_EQ(imprint->property()->size(), 1u);
  EXPECT_EQ(imprint->property()->at("k")->value(), "2");
  EXPECT_EQ(imprint->version(), 2);
}

// The round trip loses information. 80 00 00 00 is read as a negative number, so 2147483648
// returns as -2147483648, and 4294967298 returns as 2.
TEST(RecordRead, GroupNumbersComeBackAsSigned32BitValues) {
  auto entry = parse<VVTUALogEntry>(serialize(*entryWithGroups({{"a", 2147483648}, {"b", 4294967298}})));
  EXPECT_EQ(entry->group_info()->at("a"), -2147483648);
  EXPECT_EQ(entry->group_info()->at("b"), 2);
}

TEST(RecordRead, TextThatIsNotUTF8IsReadAsNil) {
  // page_name holds C3 28, a broken two-byte sequence.
  auto page = parse<VVTPage>(bytes("0B 00 01 00 00 00 02 C3 28 0A 00 02 00 00 00 00 00 00 00 05 00"));
  // The field counts as set because it was present, although its text could not be used. Its two
  // bytes are consumed all the same, so duration is read from the right place.
  EXPECT_TRUE(page->page_nameIsSet());
  EXPECT_FALSE(page->page_name().has_value());
  EXPECT_EQ(page->duration(), 5);

  // Text in other scripts is kept.
  auto named = parse<VVTPage>(serialize(VVTPage("生成中 ✓", 1)));
  EXPECT_EQ(named->page_name(), "生成中 ✓");
}

// The byte FF never occurs in UTF-8. A field can fall back to nil, but a map entry needs a key, so
// the whole read fails. The rest of the input is complete, with an empty value and both stops,
// which leaves the key as the only cause.
TEST(RecordRead, AMapKeyThatIsNotUTF8FailsTheRead) {
  try {
    parse<VVTImprint>(bytes("0D 00 01 0B 0C 00 00 00 01 00 00 00 01 FF 00 00"));
    ADD_FAILURE() << "no exception";
  } catch (const VVTProtocolException& e) {
    EXPECT_EQ(e.name(), "TProtocolException");
  }
}

TEST(RecordRead, ACutOffInputKeepsTheFieldsReadBeforeIt) {
  VVTMemoryBuffer buffer(ns::Data(bytes("0B 00 01 00 00 00 01 70 0A 00 02 00 00 00")));
  VVTBinaryProtocol protocol(buffer);
  // Declared outside the try block so that the fields can be examined after the exception. The
  // duration has three of its eight bytes, so it stays unset, while the name read before it is
  // kept.
  VVTPage page;
  try {
    page.read(protocol);
    ADD_FAILURE() << "no exception";
  } catch (const VVTTransportException& e) {
    EXPECT_EQ(e.name(), "TTransportException");
  }
  EXPECT_EQ(page.page_name(), "p");
  EXPECT_FALSE(page.durationIsSet());
}

// The first page is complete; the second announces five letters and has one. The list is stored in
// the session only after its last element, so a caller never sees a partial list that looks whole.
TEST(RecordRead, AListThatFailsHalfwayIsNotStored) {
  // Two pages announced, the second cut short.
  auto input = bytes("0F 00 05 0C 00 00 00 02 0B 00 01 00 00 00 01 70 00 0B 00 01 00 00 00 05 70");
  VVTMemoryBuffer buffer{ns::Data(input)};
  VVTBinaryProtocol protocol(buffer);
  VVTSession session;
  EXPECT_THROW(session.read(protocol), VVTTransportException);
  EXPECT_FALSE(session.pagesIsSet());
}

// Unlike the written bytes, the description includes unset fields: a number shows its current
// value, such as 0, and a nil text shows as "(null)" inside quotes. Missing structs and null list
// elements show as (null) without quotes.
TEST(RecordDescription, ShowsEveryFieldSetOrNot) {
  EXPECT_EQ(VVTPage().description(), "Page(page_name:\"(null)\",duration:0)");
  EXPECT_EQ(VVTIdSnapshot("ab", 1, 2).description(), "IdSnapshot(identity:\"ab\",ts:1,version:2)");

  VVTSession session("s", 1, 2, -3, listOf<VVTPage>({std::make_shared<VVTPage>("p", 5), nullptr}),
                     listOf<VVTLocation>({std::make_shared<VVTLocation>(1.5, -0.5, 1000)}), nullptr);
  EXPECT_EQ(session.description(),
            "Session(id:\"s\",start_time:1,end_time:2,duration:-3,"
            "pages:(Page(page_name:\"p\",duration:5), (null)),"
            "locations:(Location(lat:1.500000,lng:-0.500000,ts:1000)),traffic:(null))");

  VVTDeviceInfo device;
  // Only one of the two flags is set, yet both appear, so the description cannot tell an unset
  // flag from one set to false.
  device.setIs_jailbroken(true);
  EXPECT_NE(device.description().find("is_jailbroken:1,is_pirated:0,"), std::string::npos);

  auto imprint = VVTImprint(std::make_shared<VVTMap<VVTImprintValue>>(
                                VVTMap<VVTImprintValue>{{"a", std::make_shared<VVTImprintValue>("1", 2, "g")}}),
                            3, std::nullopt);
  EXPECT_EQ(imprint.description(),
            "Imprint(property:{a = ImprintValue(value:\"1\",ts:2,guid:\"g\")},version:3,checksum:\"(null)\")");
  std::string groups = entryWithGroups({{"g", 3}, {"h", -1}})->description();
  // Only the end is compared, since the many unset fields before it would make the expected text
  // long. Map entries are separated by semicolons, list elements by commas.
  EXPECT_TRUE(groups.ends_with(",control_policy:(null),group_info:{g = 3; h = -1})")) << groups;
}

// Takes an entry with nested records, lists and maps through an archive and back. The archive
// keeps more than the wire format does, because a field set to nil remains set in the copy.
TEST(RecordCoding, ArchivesSetFieldsUnderTheirNames) {
  VVTRegisterCodingClasses();
  auto entry = entryWithRequiredBlocks();
  // A new ClientStats sets this counter by itself, so the decoded record must not simply keep what
  // its constructor did. Without this step such a mistake would go unseen.
  entry->client_stats()->unsetFailed_requests();
  entry->app_info()->setKey("key");
  entry->app_info()->setSdk_type(1);
  entry->device_info()->setIs_pirated(false);
  entry->device_info()->setResolution(std::make_shared<VVTResolution>(1136, 640));
  entry->misc_info()->setLatitude(12.5);
  entry->setSessions(listOf<VVTSession>({std::make_shared<VVTSession>(
      "s", 1, 2, 1, listOf<VVTPage>({std::make_shared<VVTPage>("p", 5)}), nullptr, nullptr)}));
  entry->setId_tracking(std::make_shared<VVTIdTracking>(
      std::make_shared<VVTMap<VVTIdSnapshot>>(
          VVTMap<VVTIdSnapshot>{{"mc", std::make_shared<VVTIdSnapshot>("02:00:00:00:00:00", 9, 1)}}),
      listOf<VVTIdJournal>({}), "checksum"));
  entry->setGroup_info(std::make_shared<VVTI32Map>(VVTI32Map{{"g", 3}}));
  // The provider is set to nil on purpose: the bytes do not show it, so the flag is checked on the
  // copy separately.
  entry->setActive_user(std::make_shared<VVTActiveUser>(std::nullopt, "u"));

  ns::Error error;
  auto archive = ns::KeyedArchiver::archivedData(ns::Value(entry), &error);
  ASSERT_TRUE(archive) << error.description();
  // The unarchiver gets the names of all record classes because the entry contains many kinds of
  // them, not just its own class.
  auto decoded = ns::KeyedUnarchiver::unarchivedObject(*archive, VVTCodingClassNames(), &error);
  ASSERT_TRUE(decoded) << error.description();
  auto copy = decoded->getObject<VVTUALogEntry>();
  ASSERT_TRUE(copy);
  // Equal bytes cover all values at once, but not the flags of nil fields, which is why separate
  // checks follow.
  EXPECT_EQ(hex(serialize(*copy)), hex(serialize(*entry)));
  // Unset fields stay unset, even those a new ClientStats would set.
  EXPECT_FALSE(copy->client_stats()->failed_requestsIsSet());
  EXPECT_FALSE(copy->imprintIsSet());
  EXPECT_TRUE(copy->active_user()->providerIsSet());
  EXPECT_FALSE(copy->active_user()->provider().has_value());
}

// Stands in for a record archived by something else, with a text where a number belongs and
// a number where a text belongs.
class ForgedPage : public ns::Object, public ns::Coding {
public:
  // Claims the record's class name, so that the archive is decoded as a real page rather than as
  // this class.
  std::string className() const override { return "VVTPage"; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override {
    // A page's name is a text, so the number stored under its key is what decoding has to refuse.
    coder.encodeInt64(5, "page_name");
    coder.encodeInt64(5, "duration");
  }
};

// Archiving succeeds, since the encoder takes whatever it is given; the mismatch appears only when
// the page is decoded. The caller then gets an empty result with the corrupt-data code in error,
// not a page with the field left out.
TEST(RecordCoding, AValueOfAnotherKindFailsTheArchive) {
  VVTRegisterCodingClasses();
  auto archive = ns::KeyedArchiver::archivedData(ns::Value(std::make_shared<ForgedPage>()));
  ASSERT_TRUE(archive);
  ns::Error error;
  EXPECT_FALSE(ns::KeyedUnarchiver::unarchivedObject(*archive, VVTCodingClassNames(), &error));
  EXPECT_EQ(error.code(), ns::CoderReadCorruptError);
}

}  // namespace
