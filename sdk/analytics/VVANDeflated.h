#pragma once

// zlib streams (RFC 1950) of the analytics SDK: the compressed log entry inside an
// envelope, and the reverse for whoever reads envelopes back.
//
// Thread-safety: stateless; callable from any thread.

#include <cstddef>
#include <optional>

#include "ns/Data.h"

class VVANDeflated {
public:
  // The source compressed at zlib's default level; nullopt when compression fails.
  static std::optional<ns::Data> deflatedData(const ns::Data& source);
  // The prefix followed by the zlib stream of the source at the given level (-1: default).
  static std::optional<ns::Data> deflatedDataPrefixedWith(const ns::Data& prefix, int level, const ns::Data& source);
  // The bytes of a whole zlib stream; nullopt when the stream is damaged, truncated,
  // followed by other bytes or would inflate to more than maxLength bytes.
  static std::optional<ns::Data> inflatedData(const ns::Data& stream, std::size_t maxLength);

private:
  VVANDeflated() = delete;
};
