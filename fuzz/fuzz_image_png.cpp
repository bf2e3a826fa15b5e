// Image source over PNG data: whole and in random pieces; never a crash, every picture readable.
#include "ImageSourceFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzzimage::run(data, size, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
}
