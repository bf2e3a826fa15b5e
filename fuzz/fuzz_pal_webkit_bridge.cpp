// The web container's page bridge reader: any address gives either no call or a call whose
// method name (without "-") and decoded arguments are valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ns/StringUtils.h"
#include "ns/URL.h"
#include "pal/OBWebViewKit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = ns::URL::URLWithString(text);
  if (!url) return 0;
  const auto call = OBWebViewKitBridgeCallFromURL(*url);
  if (!call) return 0;
  if (!ns::isValidUTF8(call->method) || call->method.find('-') != std::string::npos) std::abort();
  for (const auto& argument : call->arguments) {
    if (argument && !ns::isValidUTF8(*argument)) std::abort();
  }
  return 0;
}
