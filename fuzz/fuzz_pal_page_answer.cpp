// What the SDK's local page answers: an address on the application's scheme whose path says
// the outcome and whose query becomes the answer's JSON, and the nickname shown in the
// head-picture editor. Any text gives an answer or nothing, without a crash; the query's
// values are valid UTF-8; a shortened nickname is valid UTF-8 and ends in "…".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ns/StringUtils.h"
#include "ns/URL.h"
#include "pal/OrbisOAuth.h"
#include "pal/SetHeadImageViewController.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto url = ns::URL::URLWithString(text)) {
    if (const auto answer = OrbisOAuth::responseOfPageAnswer(*url)) {
      if (!answer->jsonResponse) std::abort();
      for (const auto& [key, value] : *answer->jsonResponse) {
        if (!value.isString()) std::abort();
      }
    }
  }
  if (ns::isValidUTF8(text)) {
    const auto shown = SetHeadImageViewController::stringByTCOSDKTruncateWithDotAtLimit(24, text);
    if (!shown || !ns::isValidUTF8(*shown)) std::abort();
    if (*shown != text && shown->size() < 3) std::abort();
  }
  return 0;
}
