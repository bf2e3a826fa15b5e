// The Pal reply URLs: any address that Pal (or anyone) opens on the application's scheme
// decodes into pairs that are exactly the query's pieces, and a reply or request message
// whose result code is the "error" value as sent. Query pairs built from the input come back
// unchanged through the share URL encoder, so a value can never split the query.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ns/StringUtils.h"
#include "pal/PalApiMessageAndUrlConverter.h"
#include "pal/PalApiURLDecoder.h"
#include "pal/PalApiURLEncoder.h"

namespace {

void checkReply(const ns::URL& url) {
  auto decoder = PalApiURLDecoder::decoderWithUrl(url);
  if (!decoder) std::abort();
  for (const auto& [key, value] : decoder->queryItem()) {
    if (key.find('&') != std::string::npos || !value.isString()) std::abort();
    if (value.getString()->find('&') != std::string::npos) std::abort();
  }
  auto message = PalApiMessageAndUrlConverter::messageWithResponseFromPal(*decoder);
  auto* result = message ? dynamic_cast<PalApiResultObject*>(message->object().get()) : nullptr;
  if (!result || message->type() != 6) std::abort();
  const ns::Value* error = decoder->queryItem().find("error");
  if (result->error() != (error ? std::optional<std::string>(error->stringValue()) : std::nullopt)) std::abort();
  if (result->errorDescription() && !ns::isValidUTF8(*result->errorDescription())) std::abort();
  if (decoder->path() != "/view") {
    if (auto request = PalApiMessageAndUrlConverter::messageWithRequestFromPal(*decoder);
        request && request->object()) {
      std::abort();
    }
  }
}

void checkRoundTrip(std::string_view text) {
  // key \x01 value \x02 key \x01 value ...
  ns::Dictionary pairs;
  for (const auto& piece : ns::componentsSeparatedByString(text, "\x02")) {
    const auto at = piece.find('\x01');
    if (at == std::string::npos || at == 0) continue;
    pairs.set(piece.substr(0, at), ns::Value(piece.substr(at + 1)));
  }
  for (const auto& [key, value] : pairs) {
    if (!ns::isValidUTF8(key) || !ns::isValidUTF8(value.stringValue())) return;
  }
  auto url = PalApiURLEncoder::urlWithScheme("mpalapi", "share", "/to_fri", pairs);
  if (!url) return;
  auto decoder = PalApiURLDecoder::decoderWithUrl(url);
  ns::Dictionary back;
  for (const auto& [key, value] : decoder->queryItem()) {
    auto k = ns::removingPercentEncoding(key);
    auto v = ns::removingPercentEncoding(value.stringValue());
    if (!k || !v) std::abort();
    back.set(*k, ns::Value(*v));
  }
  if (!pairs.empty() && back != pairs) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = ns::URL::URLWithString(text)) checkReply(*url);
  checkRoundTrip(text);
  return 0;
}
