// The Pal SDK's readers of URL text and tokens from pages and other applications: the pair
// reader, the percent decoder and escapers, and the browser-mode token codec. The first byte
// picks the separator. Nothing crashes; escaping gives URL-safe text that decodes back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ns/StringUtils.h"
#include "pal/NSStringOAURLEncodingAdditions.h"
#include "pal/NSStringURLExtend.h"
#include "pal/TcApiTool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string separator(1, static_cast<char>(data[0]));
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)NSStringURLExtend::dictionaryByParseUrlFromSeparator(text, separator);
  (void)NSStringURLExtend::stringByEncodeUrl(text);
  const std::string escaped = NSStringOAURLEncodingAdditions::URLEncodedString(text);
  for (unsigned char c : escaped) {
    if (c <= ' ' || c >= 0x7f) std::abort();
  }
  if (ns::isValidUTF8(text) && NSStringOAURLEncodingAdditions::URLDecodedString(escaped) != text) std::abort();
  auto decoded = TcApiTool::decodeAccessToken(text, separator);
  if (decoded && !ns::isValidUTF8(*decoded)) std::abort();
  (void)TcApiTool::NSString16toNSNumber(text);
  return 0;
}
