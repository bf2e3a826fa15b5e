// Base-N decoders of both SDKs: any bytes decode or are refused without reading past the
// input; what decodes encodes back and decodes the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "analytics/VVANStringEncoding.h"
#include "common/VVSocialBase64.h"
#include "common/VVSocialStringEncoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the input, so the sanitizer sees any read past it.
  auto copy = std::make_unique<std::uint8_t[]>(size);
  if (size) std::memcpy(copy.get(), data, size);
  if (auto bytes = VVSocialBase64::decodeBytes(copy.get(), size)) {
    if (bytes->empty()) std::abort();
    auto text = VVSocialStringEncoding::rfc4648Base64StringEncoding()->encode(*bytes);
    auto back = VVSocialBase64::decodeString(text);
    if (!back || !(*back == *bytes)) std::abort();
  }

  static const auto* encodings = new std::shared_ptr<VVANStringEncoding>[] {
    VVANStringEncoding::binaryStringEncoding(), VVANStringEncoding::hexStringEncoding(),
        VVANStringEncoding::rfc4648Base32StringEncoding(), VVANStringEncoding::rfc4648Base32HexStringEncoding(),
        VVANStringEncoding::crockfordBase32StringEncoding(), VVANStringEncoding::rfc4648Base64StringEncoding(),
        VVANStringEncoding::rfc4648Base64WebsafeStringEncoding(),
  };
  std::string_view text(reinterpret_cast<const char*>(copy.get()), size);
  for (int i = 0; i < 7; ++i) {
    const auto& encoding = encodings[i];
    auto bytes = encoding->decode(text);
    if (!bytes) continue;
    auto again = encoding->decode(encoding->encode(*bytes));
    if (!again || !(*again == *bytes)) std::abort();
  }
  return 0;
}
