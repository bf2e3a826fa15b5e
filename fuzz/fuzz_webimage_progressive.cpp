// A download's bytes from the input, handed to the partial-image step in input-chosen
// chunks, plain and blurred, with and without an announced length: every pass must end
// cleanly whatever the data claims to be. The first input byte seeds the cuts.

#include <cstddef>
#include <cstdint>

#include "imagekit/webimage/IKProgressiveImage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > (1u << 18)) return 0;
  std::uint32_t seed = data[0] * 2654435761u + 1;
  const bool blurred = data[0] & 1;
  const bool announce = data[0] & 2;
  const std::uint8_t* body = data + 1;
  const std::size_t length = size - 1;
  IKProgressiveImage progressive(blurred);
  std::size_t at = 0;
  double now = 1;
  for (int pieces = 0; pieces < 8 && at < length; ++pieces) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t chunk = 1 + (seed >> 8) % (length - at);
    at += chunk;
    now += 0.5;
    if (progressive.pass(std::span<const std::uint8_t>(body, at), chunk, announce ? std::int64_t(length) : -1, now,
                         [] { return false; })) {
      progressive.delivered(now);
    }
  }
  (void)IKJPEGFindStartOfScan(ns::Data(body, length), seed % (length + 1));
  return 0;
}
