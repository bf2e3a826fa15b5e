// The Pal SDK's strict Base64 decoder, through its byte and its text entry: any text gives
// bytes or nothing, never more than three bytes per four characters; what it gives encodes
// to a text that decodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ns/StringUtils.h"
#include "pal/PalOpenApiUtility.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = PalOpenApiUtility::dataWithBase64EncodedString(text);
  auto utf8 = PalOpenApiUtility::UTF8StringWithBase64String(text);
  if (!bytes) {
    if (utf8) std::abort();
    return 0;
  }
  if (bytes->empty() || bytes->length() > size / 4 * 3) std::abort();
  if (utf8 && (!ns::isValidUTF8(*utf8) || *utf8 != bytes->toString())) std::abort();
  if (!utf8 && ns::isValidUTF8(bytes->view())) std::abort();
  const std::string again = PalOpenApiUtility::base64EncodedStringWithData(*bytes);
  auto reread = PalOpenApiUtility::dataWithBase64EncodedString(again);
  if (!reread || *reread != *bytes) std::abort();
  return 0;
}
