// The web share's callback reader: any address gives no reply, or one reply (message type
// 6) whose code is "-4", "-5" or the page's "ret"; a reply only comes from the exact
// "orbis" + app id scheme and callback host. The pair readers keep valid UTF-8 only.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ns/StringUtils.h"
#include "pal/PalApiDatastore.h"
#include "pal/PalWebViewKit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    PalApiDatastore::instance().setAppId("1234");
    return true;
  }();
  (void)registered;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : PalWebViewKit::dictionaryByParseUrlFromSeparator(text, "?#")) {
    if (key.empty() || !ns::isValidUTF8(key) || !ns::isValidUTF8(value.stringValue())) std::abort();
  }
  const auto url = ns::URL::URLWithString(text);
  if (!url) return 0;
  for (const auto& [key, value] : PalWebViewKit::parseJSURLParamter(*url)) {
    if (!ns::isValidUTF8(key) || !ns::isValidUTF8(value.stringValue())) std::abort();
  }
  const bool callback = PalWebViewKit::isShareCallback(*url);
  auto message = PalWebViewKit::messageWithSafariUrl(*url);
  if (!message) return 0;
  if (!callback || ns::lowercaseString(url->scheme().value_or("")) != "orbis1234") std::abort();
  auto* result = dynamic_cast<PalApiResultObject*>(message->object().get());
  if (message->type() != 6 || !result || !result->error() || result->error()->empty()) std::abort();
  return 0;
}
