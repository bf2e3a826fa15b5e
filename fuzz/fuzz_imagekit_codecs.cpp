// The kit's Base64, hex, gzip/zlib and JSON readers: any bytes decode or are refused without
// reading past the input; what Base64 and deflation give back round-trips.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "imagekit/util/NSDataIKAdd.h"
#include "ns/ConsoleLog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused JSON is logged; keep the log out of the fuzzer's output.
  ns::setConsoleLogDescriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the input, so the sanitizer sees any read past it.
  auto copy = std::make_unique<std::uint8_t[]>(size);
  if (size) std::memcpy(copy.get(), data, size);
  std::string_view text(reinterpret_cast<const char*>(copy.get()), size);
  ns::Data bytes(copy.get(), size);

  if (auto decoded = dataWithBase64EncodedString(text)) {
    if (dataWithBase64EncodedString(base64EncodedString(*decoded)) != decoded) std::abort();
  }
  dataWithHexString(text);
  for (auto inflated : {gzipInflate(bytes), zlibInflate(bytes)}) {
    if (!inflated || inflated->empty()) continue;
    if (gzipInflate(*gzipDeflate(*inflated)) != inflated) std::abort();
    if (zlibInflate(*zlibDeflate(*inflated)) != inflated) std::abort();
  }
  jsonValueDecoded(bytes);
  return 0;
}
