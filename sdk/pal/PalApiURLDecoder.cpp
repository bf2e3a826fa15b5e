/*
 * Breaks an opened URL into its parts and its query into a dictionary, giving null when there is
 * no URL.
 */
#include "pal/PalApiURLDecoder.h"

#include "ns/StringUtils.h"

ns::Dictionary PalApiURLDecoder::queryItemWithQuery(std::string_view query) {
  ns::Dictionary items;
  for (const auto& piece : ns::componentsSeparatedByString(query, "&")) {
    const auto equals = piece.find('=');
    if (equals == std::string::npos) continue;
    // For "a=1=2&b&a=" this stores "1=2" under a, skips b, then replaces a with an empty text.
    items.set(piece.substr(0, equals), ns::Value(piece.substr(equals + 1)));
  }
  return items;
}

std::shared_ptr<PalApiURLDecoder> PalApiURLDecoder::decoderWithUrl(const std::optional<ns::URL>& url) {
  if (!url) return nullptr;
  auto decoder = std::make_shared<PalApiURLDecoder>();
  decoder->scheme_ = url->scheme();
  decoder->host_ = url->host();
  decoder->path_ = url->path();
  if (auto query = url->query()) decoder->queryItem_ = queryItemWithQuery(*query);
  return decoder;
}
