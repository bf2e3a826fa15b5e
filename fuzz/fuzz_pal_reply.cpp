// The Pal HTTP request's reply reader: any body gives either a result (a dictionary without
// error keys, or an array) or an error in "orbisErrDomain", never both, and its text is
// UTF-8 whenever it can be read at all.
#include <cstdint>
#include <cstdlib>

#include "ns/StringUtils.h"
#include "pal/OrbisRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ns::Data body(data, size);
  ns::Error error;
  const ns::Value result = OrbisRequest::parseJsonResponse(body, &error);
  if (error) {
    if (!result.isNull() || error.domain() != "orbisErrDomain") std::abort();
  } else if (!result.isNull()) {
    if (const ns::Dictionary* d = result.getDictionary()) {
      if (d->contains("error") || d->contains("error_code") || d->contains("error_msg") ||
          d->contains("error_reason")) {
        std::abort();
      }
    } else if (!result.isArray()) {
      std::abort();
    }
  }
  if (auto text = OrbisRequest::decodeText(body); text && !ns::isValidUTF8(*text)) std::abort();
  return 0;
}
