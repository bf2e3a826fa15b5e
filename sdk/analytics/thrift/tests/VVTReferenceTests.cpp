// Our records against the classes thrift-compiler makes from the same schema
// (analytics.thrift), written and read by libthrift's binary protocol: each side reads what
// the other wrote and writes the same bytes back.
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "ThriftTestSupport.h"
#include "analytics_types.h"

using thrifttest::hex;
using thrifttest::parse;
using thrifttest::serialize;

namespace {

// The record writes itself field by field through the protocol into a growing memory buffer, and
// the string returned is a copy of those bytes, which callers compare with the output of
// serialize().
template <class T>
std::string referenceWrite(const T& record) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  record.write(&protocol);
  return buffer->getBufferAsString();
}

// Counterpart of referenceWrite(): fills a default-constructed record from the bytes. Fields
// missing from the data keep their defaults and their isset flags stay off.
template <class T>
T referenceRead(const std::string& data) {
  // COPY gives the buffer its own copy of the bytes, so the const_cast, needed only for the
  // parameter type, never leads to a write into the caller's string.
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(data.data())), static_cast<std::uint32_t>(data.size()),
      apache::thrift::transport::TMemoryBuffer::COPY);
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  T record;
  record.read(&protocol);
  // Bytes left over mean that the reader stopped before the end of what the writer produced.
  // EXPECT rather than ASSERT, because the function still has to return a record.
  EXPECT_EQ(buffer->available_read(), 0u);
  return record;
}

// A braced list cannot be deduced through the forwarding parameters of make_shared, so this
// parameter gives it a type. Record is named at each call, which also lets an empty {} compile.
template <class Record>
std::shared_ptr<VVTList<Record>> listOf(std::initializer_list<std::shared_ptr<Record>> items) {
  return std::make_shared<VVTList<Record>>(items);
}

// The three entries cover a value that is present, one that is absent, and a key and value outside
// ASCII. Thrift's C++ classes hold a map in std::map by default and so write its keys in byte
// order; equal bytes need the same order from our side.
std::shared_ptr<VVTImprint> fullImprint() {
  return std::make_shared<VVTImprint>(
      std::make_shared<VVTMap<VVTImprintValue>>(VVTMap<VVTImprintValue>{
          {"codex", std::make_shared<VVTImprintValue>("1", 1700000000000, "guid-1")},
          {"defcon", std::make_shared<VVTImprintValue>(std::nullopt, -1, "")},
          {"报告", std::make_shared<VVTImprintValue>("值", std::numeric_limits<std::int64_t>::min(), "g")}}),
      std::numeric_limits<std::int32_t>::max(), "0123456789abcdef0123456789abcdef");
}

// The second journal has no old_id, which the first test looks for as an isset flag that is off at
// journals[1].
std::shared_ptr<VVTIdTracking> fullIdTracking() {
  return std::make_shared<VVTIdTracking>(
      std::make_shared<VVTMap<VVTIdSnapshot>>(
          VVTMap<VVTIdSnapshot>{{"idfv", std::make_shared<VVTIdSnapshot>("F7C1-22", 1700000000001, 2)},
                                {"mc", std::make_shared<VVTIdSnapshot>("02:00:00:00:00:00", 1700000000002, 1)}}),
      listOf<VVTIdJournal>({std::make_shared<VVTIdJournal>("idfv", "F7C1-11", "F7C1-22", 1700000000001),
                            std::make_shared<VVTIdJournal>("mc", std::nullopt, "02:00:00:00:00:00", 3)}),
      "checksum");
}

// Only string_value is set here and only long_value in number(), so the two helpers cover the
// cases where one field of the pair is present.
std::shared_ptr<VVTPropertyValue> text(std::string value) {
  auto property = std::make_shared<VVTPropertyValue>();
  property->setString_value(std::move(value));
  return property;
}

std::shared_ptr<VVTPropertyValue> number(std::int64_t value) {
  auto property = std::make_shared<VVTPropertyValue>();
  property->setLong_value(value);
  return property;
}

// The four properties hold a string alone, a number alone, both fields and neither. The name
// doubles as a property key, so it must differ from "n", "both" and "neither" to keep four
// entries.
std::shared_ptr<VVTEvent> event(const std::string& name, std::int64_t ts) {
  return std::make_shared<VVTEvent>(name,
                                    std::make_shared<VVTMap<VVTPropertyValue>>(
                                        VVTMap<VVTPropertyValue>{{name, text("label")},
                                                                 {"n", number(-42)},
                                                                 {"both", std::make_shared<VVTPropertyValue>("", 7)},
                                                                 {"neither", std::make_shared<VVTPropertyValue>()}}),
                                    1500, 3, ts);
}

// Every field of every record of the log entry set, with edge values where they matter.
std::shared_ptr<VVTUALogEntry> fullLogEntry() {
  auto stats = std::make_shared<VVTClientStats>(12, -1, 250);
  auto app =
      std::make_shared<VVTAppInfo>("app-key", "1.2.3", 45, "com.example.app", 1, "3.6.7", "apple", "cordova", "4.0", 2);
  auto device = std::make_shared<VVTDeviceInfo>("5f1c0d", "md5", "02:00:00:00:00:00", "open", "iPhone7,2", "arm64",
                                                "iOS", "9.3", std::make_shared<VVTResolution>(1334, 750), true, false,
                                                "board", "brand", -5, "maker", "id", "设备");
  auto misc = std::make_shared<VVTMiscInfo>(-3, "zh", "CN", 39.9042, -116.4074, "", 120, "显示", 2, "LTE");
  // The first session is filled and the second has lists that are set but empty, which must be
  // written as empty lists and not left out. For -0.0 only the byte comparison can notice a lost
  // sign, since -0.0 == 0.0 holds.
  auto sessions = listOf<VVTSession>(
      {std::make_shared<VVTSession>(
           "S1", 1000, 61000, 60000,
           listOf<VVTPage>({std::make_shared<VVTPage>("index.html", 2000), std::make_shared<VVTPage>("", 0)}),
           listOf<VVTLocation>({std::make_shared<VVTLocation>(-0.0, 1e300, 5)}),
           std::make_shared<VVTTraffic>(100, std::numeric_limits<std::int32_t>::min())),
       std::make_shared<VVTSession>("S2", 0, 0, 0, listOf<VVTPage>({}), listOf<VVTLocation>({}),
                                    std::make_shared<VVTTraffic>(0, 0))});
  auto messages = listOf<VVTInstantMsg>(
      {std::make_shared<VVTInstantMsg>("S1", listOf<VVTError>({std::make_shared<VVTError>(9, "crash\nstack", 1)}),
                                       listOf<VVTEvent>({event("share", 10), event("buy", 11)}),
                                       listOf<VVTEvent>({event("level", 12)})),
       std::make_shared<VVTInstantMsg>("S2", listOf<VVTError>({}), listOf<VVTEvent>({}), listOf<VVTEvent>({}))});
  return std::make_shared<VVTUALogEntry>(
      stats, app, device, misc, std::make_shared<VVTActivateMsg>(1699999999999), messages, sessions, fullImprint(),
      fullIdTracking(), std::make_shared<VVTActiveUser>("kite", "user-1"),
      std::make_shared<VVTControlPolicy>(std::make_shared<VVTLatent>(10, 90000)),
      std::make_shared<VVTI32Map>(VVTI32Map{{"RPT", 1}, {"min", std::numeric_limits<std::int32_t>::min()}}));
}

// Our writer goes first: the reference class reads its bytes, single fields are checked for their
// meaning, and the record is written again. The field checks matter because two fields swapped on
// the way in and out could still give equal bytes.
TEST(ReferenceRoundTrip, TheReferenceReadsOurLogEntryAndWritesTheSameBytes) {
  std::string ours = serialize(*fullLogEntry());
  auto entry = referenceRead<reference::UALogEntry>(ours);
  EXPECT_EQ(entry.app_info.channel, "apple");
  EXPECT_EQ(entry.device_info.device_name, "设备");
  EXPECT_EQ(entry.device_info.resolution.height, 1334);
  EXPECT_EQ(entry.misc_info.longitude, -116.4074);
  // ASSERT, since the next lines index into the list and must not run if it is short.
  ASSERT_EQ(entry.sessions.size(), 2u);
  EXPECT_EQ(entry.sessions[0].locations[0].lng, 1e300);
  EXPECT_EQ(entry.instant_msgs[0].events[1].properties.at("n").long_value, -42);
  // "neither" is a struct without fields on the wire, so its key must arrive while its flags stay
  // off.
  EXPECT_TRUE(entry.instant_msgs[0].events[1].properties.at("neither").__isset.string_value == false);
  EXPECT_EQ(entry.imprint.property.at("报告").ts, std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(entry.imprint.property.at("defcon").__isset.value);
  EXPECT_FALSE(entry.id_tracking.journals[1].__isset.old_id);
  EXPECT_EQ(entry.group_info.at("min"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(hex(referenceWrite(entry)), hex(ours));
}

// The opposite direction, with a sparse record: many optional fields are left out, so this checks
// that our reader keeps absent fields absent and that our writer does not add them.
TEST(ReferenceRoundTrip, WeReadTheReferencesLogEntryAndWriteTheSameBytes) {
  reference::UALogEntry entry;
  // The __set_ methods store the value and raise its isset flag; an optional field is written only
  // when that flag is on.
  entry.client_stats.__set_successful_requests(3);
  entry.client_stats.__set_failed_requests(4);
  entry.app_info.__set_key("k");
  entry.app_info.__set_sdk_type(1);
  entry.app_info.__set_sdk_version("3.6.7");
  entry.app_info.__set_channel("apple");
  // A false that is set must stay distinct from a field never set; is_jailbroken is left alone as
  // the contrast.
  entry.device_info.__set_is_pirated(false);
  // Nothing is set inside the resolution, yet heightIsSet() is expected below: thrift writes a
  // field that is not optional whatever its flag says.
  entry.device_info.__set_resolution(reference::Resolution());
  entry.misc_info.__set_latitude(-12.25);
  entry.misc_info.__set_access_type(2);
  reference::Session session;
  // Plain assignment raises no isset flag, which is enough for fields that are written regardless
  // of one.
  session.id = "S";
  session.duration = 3600000;
  reference::Page page;
  page.page_name = "made.html";
  page.duration = 5000;
  session.__set_pages({page, page});
  entry.__set_sessions({session});
  reference::InstantMsg message;
  message.id = "S";
  reference::Event event;
  event.name = "e";
  reference::PropertyValue value;
  value.__set_long_value(std::numeric_limits<std::int64_t>::max());
  event.properties["e"] = value;
  event.__set_acc(1);
  message.__set_events({event});
  // An empty list that is set, to be read back as an empty list rather than a missing one.
  message.__set_game_events({});
  entry.__set_instant_msgs({message});
  entry.__set_group_info({{"a", -1}, {"b", 0}});
  std::string theirs = referenceWrite(entry);

  auto ours = parse<VVTUALogEntry>(theirs);
  EXPECT_EQ(ours->app_info()->sdk_version(), "3.6.7");
  EXPECT_TRUE(ours->device_info()->is_piratedIsSet());
  EXPECT_FALSE(ours->device_info()->is_jailbrokenIsSet());
  EXPECT_TRUE(ours->device_info()->resolution()->heightIsSet());
  EXPECT_EQ(ours->misc_info()->latitude(), -12.25);
  ASSERT_EQ(ours->sessions()->size(), 1u);
  EXPECT_EQ((*ours->sessions())[0]->pages()->size(), 2u);
  EXPECT_FALSE((*ours->sessions())[0]->locationsIsSet());
  const auto& ourEvent = (*(*ours->instant_msgs())[0]->events())[0];
  EXPECT_EQ(ourEvent->properties()->at("e")->long_value(), std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(ourEvent->durationIsSet());
  EXPECT_TRUE((*ours->instant_msgs())[0]->game_events()->empty());
  EXPECT_EQ(ours->group_info()->at("a"), -1);
  EXPECT_FALSE(ours->imprintIsSet());
  // Equal bytes also cover the fields not checked above: an extra, lost or reordered field would
  // show here.
  EXPECT_EQ(hex(serialize(*ours)), hex(theirs));
}

// The records read from storage and from the log service, both ways.
template <class Ours, class Theirs>
void expectBothWays(const Ours& record) {
  // Our bytes pass through the reference class and then through our own parser, and both results
  // are held against the first bytes. A failure of the first check points to the exchange with the
  // reference, a failure of the second alone to our reading.
  std::string ours = serialize(record);
  std::string theirs = referenceWrite(referenceRead<Theirs>(ours));
  EXPECT_EQ(hex(theirs), hex(ours));
  EXPECT_EQ(hex(serialize(*parse<Ours>(theirs))), hex(ours));
}

TEST(ReferenceRoundTrip, StoredAndReceivedRecordsGoBothWays) {
  expectBothWays<VVTResponse, reference::Response>(VVTResponse(1, "成功", fullImprint()));
  expectBothWays<VVTImprint, reference::Imprint>(*fullImprint());
  expectBothWays<VVTIdTracking, reference::IdTracking>(*fullIdTracking());

  // The payload holds a zero byte and sequences that are not valid UTF-8 (FF, and C3 followed by
  // 28), so code that treated it as text or as a C string would change it.
  VVEnvelope envelope("V1.0", "app-key", std::string(64, 'a'), 1, 1700000000, 1234,
                      ns::Data(thrifttest::bytes("78 9C FF 00 80 C3 28")), std::string(64, 'b'), std::string(32, 'c'),
                      0);
  expectBothWays<VVEnvelope, reference::Envelope>(envelope);
}

}  // namespace
