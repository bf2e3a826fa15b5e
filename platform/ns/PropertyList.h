#pragma once

#include <cstddef>
#include <optional>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Value.h"

namespace ns {

// Property lists to and from ns::Value, in the platform's XML (format 100) and binary
// (format 200) forms.
//
// Kinds map one to one: bool, integer (signed 64-bit; unsigned above INT64_MAX is written as
// the 16-byte integer the binary form has for it), real, string, data, date, array and
// dictionary (key order kept both ways). Null values and objects are not property-list
// values; writing one fails. A binary set reads as an array; a binary UID (keyed archives)
// reads as the dictionary {"CF$UID": n}, as the XML form writes it.
//
// Reading never throws and never trusts the input: bad headers, offsets, references,
// cycles, nesting deeper than maxDepth, malformed numbers, dates, base64, and text that is
// not UTF-8 all give an Error in CocoaErrorDomain, code 3840, with NSDebugDescription saying
// what was wrong. Writing failures use code 3852 (PropertyListWriteInvalidError).
//
// All functions are reentrant; they share no state.
class PropertyList {
public:
  enum Format : unsigned {
    OpenStepFormat = 1,  // read-only on the platform; not supported here
    XMLFormat_v1_0 = 100,
    BinaryFormat_v1_0 = 200,
  };
  enum MutabilityOptions : unsigned {
    // Accepted for the platform's sake: every ns::Value is mutable already.
    Immutable = 0,
    MutableContainers = 1,
    MutableContainersAndLeaves = 2,
  };

  static constexpr std::size_t maxDepth = 512;

  // `format`, when given, receives the format that was read.
  [[nodiscard]] static std::optional<Value> read(const Data& data, unsigned options = Immutable,
                                                 Format* format = nullptr, Error* error = nullptr);
  [[nodiscard]] static std::optional<Data> write(const Value& value, Format format, unsigned options = 0,
                                                 Error* error = nullptr);

  // True when write() would succeed for this value in this format.
  static bool isValid(const Value& value, Format format);
};

}  // namespace ns
