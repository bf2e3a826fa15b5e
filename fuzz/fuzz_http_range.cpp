// The "Range" field parser: whatever the text and the body length, accepted ranges lie inside
// the body, are sorted, at least one byte long and do not overlap.
//
// Input: 8 bytes of body length (little-endian, reduced to keep ends in range), then the field.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "httpserver/server/LHRange.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t contentLength = 0;
  std::memcpy(&contentLength, data, 8);
  if (data[0] & 1) contentLength %= 100000;
  const std::string_view field(reinterpret_cast<const char*>(data + 8), size - 8);

  const auto ranges = LHParseRangeField(field, contentLength);
  if (!ranges) return 0;
  if (ranges->empty()) std::abort();
  std::uint64_t reached = 0;
  for (const _LHRange& range : *ranges) {
    if (range.length == 0) std::abort();
    if (range.location >= contentLength || range.length > contentLength - range.location) std::abort();
    if (range.location < reached) std::abort();
    reached = range.end();
  }
  return 0;
}
