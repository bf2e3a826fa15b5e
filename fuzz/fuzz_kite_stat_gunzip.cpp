// The statistics reply decompressor over any bytes: it ends, gives -1 or the inflated bytes
// (never more than its cap), and what it inflates compresses and inflates back the same.
#include <cstdint>
#include <cstdlib>

#include "kite/stat/KTStatHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ns::Data out;
  const int status = KTStatHelper::GUnzip(ns::Data(data, size), &out);
  if (status != 0) {
    if (status != -1) std::abort();
    return 0;
  }
  if (out.length() > KTStatHelper::maxInflatedSize) std::abort();
  if (out.length() == 0) return 0;
  ns::Data zipped, back;
  if (KTStatHelper::GZip(out, &zipped) != 0 || KTStatHelper::GUnzip(zipped, &back) != 0 || back != out) std::abort();
  return 0;
}
