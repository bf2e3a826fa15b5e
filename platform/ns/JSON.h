#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Value.h"

namespace ns {

// JSON text to and from ns::Value.
//
// Reading keeps numbers apart as the text writes them: "1" is an Int, "1.0" and "1e3" are
// Doubles, integers above INT64_MAX that fit 64 bits are UInt, larger ones Double; true and
// false are Bools. Objects keep their key order (a repeated key replaces the earlier value
// in place). Input is UTF-8, or UTF-16 / UTF-32 in either byte order (told by a byte-order
// mark or by the zero bytes of the first characters, as RFC 4627 describes); invalid UTF-8,
// unpaired surrogate escapes, trailing text, numbers out of double range and nesting deeper
// than maxDepth are errors. Every failure is an Error in CocoaErrorDomain, code 3840
// (PropertyListReadCorruptError), with a description under NSDebugDescription and
// NSLocalizedDescription; nothing is thrown.
//
// Writing accepts null, bools, numbers, strings, arrays and dictionaries; dates, data,
// objects, non-finite doubles and strings that are not UTF-8 are errors (same domain and
// code, so callers check one pair).
// Doubles are written so that they read back as Doubles ("1.0", "-0.0", "1e+300"); '/' is
// escaped as "\/" as the platform writes it. Pretty output indents by two spaces and
// writes "key" : value.
//
// All functions are reentrant; they share no state.
class JSON {
public:
  enum ReadingOptions : unsigned {
    // Accepted for the platform's sake: every ns::Value is mutable already.
    MutableContainers = 1u << 0,
    MutableLeaves = 1u << 1,
    // A top-level value that is not an array or object (a string, number, true, null).
    FragmentsAllowed = 1u << 2,
  };
  enum WritingOptions : unsigned {
    PrettyPrinted = 1u << 0,
    SortedKeys = 1u << 1,
    // Lets write() take a top-level value that is not an array or dictionary.
    WritingFragmentsAllowed = 1u << 2,
  };

  static constexpr std::size_t maxDepth = 512;

  [[nodiscard]] static std::optional<Value> read(std::string_view text, unsigned options = 0, Error* error = nullptr);
  [[nodiscard]] static std::optional<Value> read(const Data& data, unsigned options = 0, Error* error = nullptr);

  [[nodiscard]] static std::optional<std::string> write(const Value& value, unsigned options = 0,
                                                        Error* error = nullptr);
  [[nodiscard]] static std::optional<Data> writeData(const Value& value, unsigned options = 0, Error* error = nullptr);

  // True when write() would succeed for an array or dictionary (fragments never qualify).
  static bool isValidJSONObject(const Value& value);
};

}  // namespace ns
