// The share service's cipher: any text deciphers to UTF-8 or to nothing, and any UTF-8
// text that does not end in a zero byte comes back from enciphering and deciphering as it was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ns/StringUtils.h"
#include "share/core/VVSocialCryptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  VVSocialCryptor cryptor;
  cryptor.updateKey(std::string(input.substr(0, size % 7)));
  if (auto plain = cryptor.decrypt(input); plain && !ns::isValidUTF8(*plain)) std::abort();
  if (ns::isValidUTF8(input) && (input.empty() || input.back() != '\0')) {
    const auto cipher = cryptor.encrypt(input);
    if (!cipher || cryptor.decrypt(*cipher) != input) std::abort();
  }
  return 0;
}
