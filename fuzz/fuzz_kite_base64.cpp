// The Kite SDK's lenient Base64 decoder and its URL unescapers over any text: the decoder
// gives 3 bytes per group of 4 characters less one per "=" ending the text, and reads back
// what it encodes; the unescapers decode what the escapers wrote.
#include <cstdlib>
#include <string>
#include <string_view>

#include "kite/KTApiNSStringURLArgumentsAdditions.h"
#include "kite/KiteApiUtil.h"
#include "ns/StringUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ns::Data decoded = KiteApiUtilBase64Decode(text);
  const std::size_t groups = size / 4;
  std::size_t padding = 0;
  while (padding < size && data[size - 1 - padding] == '=') ++padding;
  if (decoded.length() != (padding < groups * 3 ? groups * 3 - padding : 0)) std::abort();
  if (KiteApiUtilBase64Decode(KiteApiUtilBase64Encode(decoded.span())) != decoded) std::abort();
  if (KiteApiUtilBase64Decode(KiteApiUtilBase64Encode({data, size})) != ns::Data(data, size)) std::abort();

  ktApi_stringByUnescapingFromURLArgument(text);
  ktApi_stringByEncodeByJsonAndUrlEncode(text);
  if (ns::isValidUTF8(text)) {
    for (const std::string& escaped : {ktApi_stringByEscapingForURLArgument(text), ktApi_stringByEncodeUrl(text)}) {
      if (ktApi_stringByUnescapingFromURLArgument(escaped) != std::string(text)) std::abort();
    }
  }
  return 0;
}
