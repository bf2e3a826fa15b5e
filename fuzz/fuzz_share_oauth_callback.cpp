// The OAuth screen's callback query: any text, plain or as an enciphered "ud_get" field, reads
// as UTF-8 fields with non-empty keys, or as no fields at all.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ns/StringUtils.h"
#include "share/core/VVSocialCryptor.h"
#include "share/ui/VODOauthCallback.h"

namespace {

void check(const ns::Dictionary& fields) {
  for (const auto& [key, value] : fields) {
    if (key.empty() || !ns::isValidUTF8(key) || !value.isString() || !ns::isValidUTF8(*value.getString())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool keyed = [] {
    VVSocialCryptor::updateAESKey("5b1d93a0c47b25f8d0a36b90");
    return true;
  }();
  (void)keyed;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(VODOauthCallback::parseUrl(input));
  if (const auto fields = VODOauthCallback::fieldsOfQuery(input)) check(*fields);
  return 0;
}
