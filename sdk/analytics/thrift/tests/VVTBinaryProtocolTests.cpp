/*
 * Pins the wire format of the binary protocol and the behaviour of the memory buffer beneath it,
 * byte by byte. Values written through a protocol land in its buffer, where a test either compares
 * them as hex or reads them back in the order they were written, since plain values carry no type
 * of their own. The buffer tests follow the unread bytes through reads, growth and handover. The
 * skipping tests feed broken or extreme input to skipType and check which exception ends it, or
 * that nothing is left over.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "ThriftTestSupport.h"
#include "analytics/thrift/VVTBinaryProtocol.h"
#include "analytics/thrift/VVTMemoryBuffer.h"
#include "analytics/thrift/VVTProtocolException.h"
#include "analytics/thrift/VVTProtocolUtil.h"
#include "analytics/thrift/VVTTransportException.h"

using thrifttest::bytes;
using thrifttest::hex;

namespace {

// A field written in one piece has the bytes of its header followed by its value, for every
// kind and for texts of every length the copy treats apart.
TEST(BinaryProtocol, FieldsWrittenInOnePieceAsHeaderAndValue) {
  // Both functions must produce the same bytes: whole calls the one-step field writer, parts
  // writes the header and then the value. The second form is the reference, so a mistake in the
  // combined writer shows up as a difference.
  struct Case {
    std::string name;
    std::function<void(VVTBinaryProtocol&)> whole;
    std::function<void(VVTBinaryProtocol&)> parts;
  };
  std::vector<Case> cases = {
      {"bool", [](auto& p) { p.writeBoolField(1, true); },
       [](auto& p) {
         p.writeFieldBegin(VVTType::Bool, 1);
         p.writeBool(true);
       }},
      {"i32", [](auto& p) { p.writeI32Field(-3, -2); },
       [](auto& p) {
         p.writeFieldBegin(VVTType::I32, -3);
         p.writeI32(-2);
       }},
      {"i64", [](auto& p) { p.writeI64Field(300, std::numeric_limits<std::int64_t>::min()); },
       [](auto& p) {
         p.writeFieldBegin(VVTType::I64, 300);
         p.writeI64(std::numeric_limits<std::int64_t>::min());
       }},
      {"double", [](auto& p) { p.writeDoubleField(7, -2.5); },
       [](auto& p) {
         p.writeFieldBegin(VVTType::Double, 7);
         p.writeDouble(-2.5);
       }},
      {"list", [](auto& p) { p.writeListFieldBegin(5, VVTType::Struct, 70000); },
       [](auto& p) {
         p.writeFieldBegin(VVTType::List, 5);
         p.writeListBegin(VVTType::Struct, 70000);
       }},
      {"map", [](auto& p) { p.writeMapFieldBegin(2, VVTType::String, VVTType::I32, 3); },
       [](auto& p) {
         p.writeFieldBegin(VVTType::Map, 2);
         p.writeMapBegin(VVTType::String, VVTType::I32, 3);
       }},
  };
  for (std::size_t length : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 40}) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    // The lambdas capture the text by value because it is gone after this pass of the loop, while
    // the cases run later.
    cases.push_back({"text of " + std::to_string(length), [text](auto& p) { p.writeStringField(4, text); },
                     [text](auto& p) {
                       p.writeFieldBegin(VVTType::String, 4);
                       p.writeString(text);
                     }});
  }
  for (const Case& c : cases) {
    VVTMemoryBuffer whole, parts;
    VVTBinaryProtocol wholeProtocol(whole), partsProtocol(parts);
    // Behind other bytes, so that the value does not start the buffer.
    wholeProtocol.writeByte(9);
    partsProtocol.writeByte(9);
    c.whole(wholeProtocol);
    c.parts(partsProtocol);
    EXPECT_EQ(hex(whole.data().toString()), hex(parts.data().toString())) << c.name;
  }
}

// The expected bytes follow the calls in order. The header 06 FF FE is type I16 with id -2, the
// double -2.0 is C0 followed by seven zero bytes, and the empty string is a bare length of zero.
// The binary value is its length, 00 00 00 02, and then 00 FF unchanged.
TEST(BinaryProtocol, WritesBigEndianValuesAndReadsThemBack) {
  VVTMemoryBuffer buffer;
  VVTBinaryProtocol protocol(buffer);
  protocol.writeFieldBegin(VVTType::I16, -2);
  protocol.writeBool(true);
  protocol.writeByte(-1);
  protocol.writeI16(std::numeric_limits<std::int16_t>::min());
  protocol.writeI32(-2);
  protocol.writeI64(std::numeric_limits<std::int64_t>::max());
  protocol.writeDouble(-2.0);
  protocol.writeString("");
  protocol.writeBinary(ns::Data(bytes("00 FF")));
  protocol.writeListBegin(VVTType::Struct, 3);
  protocol.writeMapBegin(VVTType::String, VVTType::I32, 0);
  protocol.writeFieldStop();
  EXPECT_EQ(hex(buffer.data().toString()),
            hex(bytes("06 FF FE 01 FF 80 00 FF FF FF FE 7F FF FF FF FF FF FF FF C0 00 00 00 00 00 00 00"
                      "00 00 00 00 00 00 00 02 00 FF 0C 00 00 00 03 0B 08 00 00 00 00 00")));

  VVTFieldHeader field = protocol.readFieldBegin();
  EXPECT_EQ(field.type, VVTType::I16);
  EXPECT_EQ(field.id, -2);
  EXPECT_TRUE(protocol.readBool());
  EXPECT_EQ(protocol.readByte(), -1);
  EXPECT_EQ(protocol.readI16(), std::numeric_limits<std::int16_t>::min());
  EXPECT_EQ(protocol.readI32(), -2);
  EXPECT_EQ(protocol.readI64(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(protocol.readDouble(), -2.0);
  EXPECT_EQ(protocol.readString(), "");
  EXPECT_EQ(protocol.readBinary(), ns::Data(bytes("00 FF")));
  // Three structs are announced but none were written, which works here because only the header is
  // read; the next byte is already the start of the map header.
  VVTListHeader list = protocol.readListBegin(1);
  EXPECT_EQ(list.elementType, VVTType::Struct);
  EXPECT_EQ(list.size, 3);
  VVTMapHeader map = protocol.readMapBegin(8);
  EXPECT_EQ(map.keyType, VVTType::String);
  EXPECT_EQ(map.valueType, VVTType::I32);
  EXPECT_EQ(map.size, 0);
  EXPECT_EQ(protocol.readFieldBegin().type, VVTType::Stop);
  // An empty buffer shows that each reader took exactly as many bytes as its writer had produced.
  EXPECT_EQ(buffer.available(), 0u);
}

TEST(BinaryProtocol, AnyNonZeroByteReadsAsTrue) {
  VVTMemoryBuffer buffer(ns::Data(bytes("02 00")));
  VVTBinaryProtocol protocol(buffer);
  EXPECT_TRUE(protocol.readBool());
  EXPECT_FALSE(protocol.readBool());
}

TEST(MemoryBuffer, ReadsGivenBytesInPlaceAndQueuesWrites) {
  ns::Data given(bytes("01 02 03 04"));
  VVTMemoryBuffer buffer(given);
  EXPECT_EQ(buffer.read(1)[0], 1);
  ns::Data rest = buffer.data();
  EXPECT_EQ(hex(rest.toString()), "02 03 04");

  // Writing after a partial read appends behind what is unread, across growth.
  std::string large(1000, 'x');
  buffer.write("\x05", 1);
  buffer.write(large.data(), large.size());
  // Three unread bytes, the single 05 and the 1000 letters make 1004. The next four read are 02 03
  // 04 05, so index 3 holds the 5.
  EXPECT_EQ(buffer.available(), 1004u);
  EXPECT_EQ(buffer.read(4)[3], 5);
  ns::Data taken = buffer.takeData();
  EXPECT_EQ(taken.toString(), large);
  EXPECT_EQ(buffer.available(), 0u);

  // What was handed over without writing shares the given bytes.
  VVTMemoryBuffer reader(given);
  reader.read(2);
  EXPECT_TRUE(reader.takeData().sharesBufferWith(given));
}

// A buffer written from empty grows in place many times over; what it hands over is every
// byte in order, also when part was read before more was written.
TEST(MemoryBuffer, GrowthKeepsEveryByteInOrder) {
  std::string expected;
  VVTMemoryBuffer buffer;
  for (std::size_t i = 0; expected.size() < 3'000'000; ++i) {
    // Lengths run from 1 to 5000 in a scattered but repeatable order (1 for i = 0, 2920 for i =
    // 1), so growth happens at varied fill levels. The changing letter exposes pieces that were
    // lost or swapped.
    std::string piece(1 + (i * 7919) % 5000, static_cast<char>('a' + i % 26));
    buffer.write(piece.data(), piece.size());
    expected += piece;
  }
  EXPECT_EQ(buffer.available(), expected.size());
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(buffer.read(10)), 10), expected.substr(0, 10));
  std::string more(200'000, 'z');
  buffer.write(more.data(), more.size());
  expected += more;
  // The ten bytes already read must not come back, even though more was written after them.
  EXPECT_EQ(buffer.takeData().toString(), expected.substr(10));
  EXPECT_EQ(buffer.available(), 0u);
}

// A buffer writes into a block it is given until it needs more, and hands its block over
// with where the written bytes lie.
TEST(MemoryBuffer, WritesIntoAnAdoptedBlockAndReleasesItsBlock) {
  auto* room = static_cast<std::uint8_t*>(std::malloc(64));
  ASSERT_NE(room, nullptr);
  VVTMemoryBuffer buffer;
  buffer.adopt({room, 64});
  buffer.write("abcd", 4);
  buffer.read(1);
  std::size_t offset = 0, length = 0;
  // Release gives the whole block, not a pointer to the unread bytes: those start at offset and
  // run for length, here the three letters left after one was read. The buffer keeps nothing, so a
  // second release yields a null block and length 0.
  VVTMemoryBuffer::Block block = buffer.release(offset, length);
  EXPECT_EQ(block.bytes, room);
  EXPECT_EQ(block.capacity, 64u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.bytes + offset), length), "bcd");
  EXPECT_EQ(buffer.available(), 0u);
  EXPECT_EQ(buffer.release(offset, length).bytes, nullptr);
  EXPECT_EQ(length, 0u);

  // Past its end the block grows, keeping what was written.
  buffer.adopt(block);
  std::string large(1000, 'y');
  buffer.write("x", 1);
  buffer.write(large.data(), large.size());
  // Writing 1001 bytes cannot fit the 64 it was given, and growth may have moved the block. From
  // here on the released block is the one to use and free, not the pointer in room.
  block = buffer.release(offset, length);
  EXPECT_GE(block.capacity, 1001u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.bytes + offset), length), "x" + large);
  std::free(block.bytes);
}

TEST(MemoryBuffer, ReadingPastTheEndThrowsAndConsumesNothing) {
  VVTMemoryBuffer buffer(ns::Data(bytes("01 02")));
  EXPECT_THROW(buffer.read(3), VVTTransportException);
  // Both bytes stay unread, so a failed read can be followed by a shorter one.
  EXPECT_EQ(buffer.available(), 2u);
}

struct HostileCase {
  const char* what;
  std::string input;
  const char* exceptionName;
  friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.what; }
};

// Each input is skipped as one struct, as a record skips a field it does not know.
class HostileInputTest : public testing::TestWithParam<HostileCase> {};

// The handler takes the common base class and compares names, so one test covers both kinds of
// failure. A std::bad_alloc from reserving memory for a claimed size would not be caught here and
// would fail the test.
TEST_P(HostileInputTest, FailsCleanlyWithoutAllocatingForClaims) {
  const HostileCase& c = GetParam();
  VVTMemoryBuffer buffer{ns::Data(c.input)};
  VVTBinaryProtocol protocol(buffer);
  try {
    VVTProtocolUtil::skipType(VVTType::Struct, protocol);
    ADD_FAILURE() << c.what << ": no exception";
  } catch (const ns::Exception& e) {
    EXPECT_EQ(e.name(), c.exceptionName) << c.what << ": " << e.reason();
  }
}

// Puts all openings first and all closings after them. Structs close with a stop byte each; lists
// have no end marker, so they pass an empty close.
std::string nested(const std::string& open, int depth, const std::string& close) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

// Negative sizes and unusable types are protocol errors, while sizes beyond the remaining bytes
// are transport errors. The i64 list shows that the element width counts: 2 elements are fewer
// than the 9 bytes left, but need 16. The deep structs are complete, with a stop for each level,
// so only the depth can be refused. The deep lists end in a cut-off header, so a transport error
// there would mean the depth was not checked before the end was reached.
INSTANTIATE_TEST_SUITE_P(
    Skip, HostileInputTest,
    testing::Values(
        HostileCase{"negative string length", bytes("0B 00 01 FF FF FF FF"), "TProtocolException"},
        HostileCase{"string longer than the input", bytes("0B 00 01 7F FF FF FF 61"), "TTransportException"},
        HostileCase{"negative list count", bytes("0F 00 01 0C 80 00 00 00"), "TProtocolException"},
        HostileCase{"list count beyond the input", bytes("0F 00 01 0C 7F FF FF FF 00 00"), "TTransportException"},
        HostileCase{"i64 list count beyond the input", bytes("0F 00 01 0A 00 00 00 02 00 00 00 00 00 00 00 00 00"),
                    "TTransportException"},
        HostileCase{"map count beyond the input", bytes("0D 00 01 0B 0B 10 00 00 00 00 00 00 00"),
                    "TTransportException"},
        HostileCase{"list of a type without values", bytes("0F 00 01 01 00 00 00 03 00 00 00 00"),
                    "TProtocolException"},
        HostileCase{"map keyed by the stop code", bytes("0D 00 01 00 08 00 00 00 01 00 00 00 00 00"),
                    "TProtocolException"},
        HostileCase{"unassigned type code", bytes("07 00 01 00"), "TProtocolException"},
        HostileCase{"structs nested too deep", nested(bytes("0C 00 01"), 70, bytes("00")) + bytes("00"),
                    "TProtocolException"},
        HostileCase{"lists nested too deep", bytes("0F 00 01") + nested(bytes("0F 00 00 00 01"), 70, "") + bytes("0C"),
                    "TProtocolException"},
        HostileCase{"cut off in a field header", bytes("08 00"), "TTransportException"},
        HostileCase{"no stop", bytes("08 00 01 00 00 00 01"), "TTransportException"}));

// The void list and the map with codes 07 and 09 pass only because their counts are zero; a void
// list with three elements is refused above. The outer struct, field 3 and the 60 nested ones make
// 62 open levels, which must be accepted, whereas 71 are refused. The last two stops close field 3
// and the outer struct.
TEST(BinaryProtocol, EmptyContainersOfAnyTypeAreSkipped) {
  // An empty list of the void type, an empty map of unassigned codes, nesting within bounds.
  std::string input = bytes("0F 00 01 01 00 00 00 00 0D 00 02 07 09 00 00 00 00") + bytes("0C 00 03") +
                      nested(bytes("0C 00 01"), 60, bytes("00")) + bytes("00 00");
  VVTMemoryBuffer buffer{ns::Data(input)};
  VVTBinaryProtocol protocol(buffer);
  VVTProtocolUtil::skipType(VVTType::Struct, protocol);
  EXPECT_EQ(buffer.available(), 0u);
}

}  // namespace
