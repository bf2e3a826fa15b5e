// Image source over BMP data: whole and in random pieces; never a crash, every picture readable.
#include "ImageSourceFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzzimage::run(data, size, {'B', 'M'});
}
