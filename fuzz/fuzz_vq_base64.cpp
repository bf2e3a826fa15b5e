// Arbitrary text through the lenient Base64 decoder; whatever it decodes must encode and
// decode back to the same bytes, with and without line breaks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/NSDataVQBase64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ns::Data decoded = vq::dataWithBase64EncodedString(text);
  const ns::Data raw(data, size);
  for (std::uint32_t lineLength : {0u, 4u, 10u, 76u}) {
    for (const ns::Data* bytes : {&decoded, &raw}) {
      const ns::Data back = vq::dataWithBase64EncodedString(vq::base64EncodingWithLineLength(*bytes, lineLength));
      if (back != *bytes) std::abort();
    }
  }
  return 0;
}
