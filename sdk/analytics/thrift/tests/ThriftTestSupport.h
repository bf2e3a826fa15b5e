/*
 * Turns hex text into raw bytes and back, and records into bytes and back, so that tests can state
 * wire data readably. Writing tests compare the hex of a serialized record with the hex of the
 * expected bytes; reading tests pass bytes to parse.
 */
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "analytics/thrift/VVTBinaryProtocol.h"
#include "analytics/thrift/VVTMemoryBuffer.h"
#include "analytics/thrift/VVTRecords.h"
#include "ns/Data.h"

namespace thrifttest {

// "0B 00 01" -> the three bytes; spaces are ignored.
inline std::string bytes(std::string_view hex) {
  std::string out;
  // Holds the first digit of a pair, or -1 when none waits: "0B" gives 0 << 4 | 11. A last digit
  // without a partner is dropped.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    if (high < 0) {
      high = digit;
    } else {
      out += static_cast<char>(high << 4 | digit);
      high = -1;
    }
  }
  return out;
}

// The bytes as "0B 00 01", for readable failures.
inline std::string hex(std::string_view data) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : data) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The record's bytes, checked against the size it gives for them.
inline std::string serialize(const VVTBase& record) {
  std::string bytes = VVTSerialize(record).toString();
  EXPECT_EQ(bytes.size(), record.writtenSize());
  return bytes;
}

template <class Record>
std::shared_ptr<Record> parse(std::string_view data) {
  VVTMemoryBuffer buffer(ns::Data(data.data(), data.size()));
  VVTBinaryProtocol protocol(buffer);
  auto record = std::make_shared<Record>();
  // Whatever read throws reaches the caller; bytes left behind the record are not reported.
  record->read(protocol);
  return record;
}

}  // namespace thrifttest
