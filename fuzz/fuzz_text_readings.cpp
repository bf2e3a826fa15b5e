// Feeds untrusted text to the value layer's readers: percent-unescaping, base64 and hex,
// UUID text, the lenient number readings, UTF-16 conversions and format strings (which
// can arrive from resource files). Each accepted reading must round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ns/Data.h"
#include "ns/Format.h"
#include "ns/StringUtils.h"
#include "ns/UUID.h"
#include "ns/Value.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = ns::removingPercentEncoding(text)) check(ns::isValidUTF8(*decoded));
  if (ns::isValidUTF8(text)) {
    for (const auto& set :
         {ns::CharacterSet::URLQueryAllowed(), ns::CharacterSet::URLPathAllowed(), ns::CharacterSet()}) {
      auto back = ns::removingPercentEncoding(ns::addingPercentEncoding(text, set));
      check(back && *back == text);
    }
  }

  if (auto kept = ns::replacingPercentEscapes(text, "/%")) check(ns::isValidUTF8(*kept));
  if (ns::isValidUTF8(text)) {
    auto back = ns::replacingPercentEscapes(ns::addingPercentEscapes(text, "", "/?&="));
    check(back && *back == text);
  }

  if (auto bytes = ns::Data::fromBase64(text, ns::Data::Base64Mode::Strict))
    check(ns::Data::fromBase64(bytes->base64EncodedString(76), ns::Data::Base64Mode::IgnoreWhitespace) == bytes);
  if (auto bytes = ns::Data::fromBase64(text)) check(ns::Data::fromBase64(bytes->base64EncodedString()) == bytes);
  if (auto bytes = ns::Data::fromHex(text)) check(ns::Data::fromHex(bytes->hexString()) == bytes);
  if (auto uuid = ns::UUID::fromString(text)) check(ns::equalsIgnoringCase(uuid->UUIDString(), text));

  (void)ns::intValue(text);
  (void)ns::longLongValue(text);
  (void)ns::doubleValue(text);
  (void)ns::floatValue(text);
  (void)ns::boolValue(text);

  std::u16string units = ns::toUTF16(text);
  check(units.size() == ns::utf16Length(text));
  check(ns::fromUTF16(units) == ns::sanitizeUTF8(text));
  (void)ns::substringWithRange(text, {size / 3, size / 2});
  (void)ns::lowercaseString(text);

  ns::Value dict = ns::Value::dictionary({{"k", ns::Value::array({1, "two"})}});
  std::string out = ns::format(text, 42, -7LL, 3.5, "str", std::string("s2"), dict, static_cast<void*>(nullptr),
                               static_cast<std::uint16_t>(80), 'c');
  // Widths are clamped, so a short format cannot blow the output up without bound.
  check(out.size() <= size * 70000 + 1024);
  return 0;
}
