/*
 * Turns a parameters value into an escaped query text. Parameters are flattened into field/value
 * pairs, each side of a pair is escaped in the serializer's string encoding, and the texts are
 * joined with "&". A character the encoding cannot represent gives nullopt, which passes up
 * through each step until the top one adds the error. The serializer templates get this text
 * through their traits and are instantiated at the end.
 */
#include "share/net/VVSocialURLRequestSerialization.h"

#include "httpclient/HCStringEncoding.h"
#include "httpclient/HCURLRequestSerializationImpl.h"
#include "ns/Format.h"

namespace {

// The value only gives the call a place to run: registration happens while the program's static
// objects are initialized.
const bool kVVSocialURLRequestSerializationRegistered =
    HCRegisterRequestSerializerClasses<VVSocialRequestSerializerTraits>();

bool staysUnescaped(unsigned char c, bool fieldName) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || (fieldName && (c == '[' || c == ']'));
}

// The length of the UTF-8 sequence that starts with `lead` (1 for a byte that starts none).
std::size_t sequenceLength(unsigned char lead) {
  // Lead bytes F0-F7 give 4, E0-EF 3, C0-DF 2; continuation bytes and F8-FF count as 1, so a scan
  // moves on over malformed text.
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::optional<std::string> VVSocialEscapedQueryComponent(const std::string& text, std::uint64_t stringEncoding,
                                                         bool fieldName) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (staysUnescaped(static_cast<unsigned char>(text[i]), fieldName)) {
      out += text[i++];
      continue;
    }
    // A run of characters to escape, whole characters only, in the string encoding.
    std::size_t end = i;
    // With "é" (C3 A9) the run grows by 2 and gives "%C3%A9" in UTF-8. The min keeps a sequence
    // cut off at the end of the text within bounds.
    while (end < text.size() && !staysUnescaped(static_cast<unsigned char>(text[end]), fieldName))
      end = std::min(text.size(), end + sequenceLength(static_cast<unsigned char>(text[end])));
    const auto bytes = HCEncodeString(std::string_view(text).substr(i, end - i), stringEncoding, false);
    if (!bytes) return std::nullopt;
    for (const unsigned char c : *bytes) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    i = end;
  }
  return out;
}

std::optional<std::string> VVSocialQueryStringPair::URLEncodedStringValueWithEncoding(
    std::uint64_t stringEncoding) const {
  auto text = VVSocialEscapedQueryComponent(field, stringEncoding, true);
  // Also the way out when the field could not be escaped, as `text` is then nullopt.
  if (!text || value.isNull()) return text;
  const std::string* string = value.getString();
  auto escaped = VVSocialEscapedQueryComponent(string ? *string : ns::format("%@", value), stringEncoding, false);
  if (!escaped) return std::nullopt;
  return *text + "=" + *escaped;
}

std::vector<VVSocialQueryStringPair> VVSocialFlattenParameters(const std::optional<std::string>& key,
                                                               const ns::Value& value) {
  std::vector<VVSocialQueryStringPair> pairs;
  for (auto& pair : HCFlattenedQueryPairs(key, value)) pairs.push_back({std::move(pair.field), std::move(pair.value)});
  return pairs;
}

std::optional<std::string> VVSocialFormEncodedQuery(const ns::Value& parameters, std::uint64_t stringEncoding,
                                                    ns::Error* error) {
  std::string query;
  for (const auto& pair : VVSocialFlattenParameters(std::nullopt, parameters)) {
    auto text = pair.URLEncodedStringValueWithEncoding(stringEncoding);
    if (!text) {
      ns::setError(error, HCInapplicableStringEncodingError(stringEncoding));
      return std::nullopt;
    }
    if (!query.empty()) query += '&';
    query += *text;
  }
  return query;
}

// The header declares these instantiations extern, so this is where their members are emitted;
// without them users of the serializers would not link.
template class HCHTTPRequestSerializerT<VVSocialRequestSerializerTraits>;
template class HCJSONRequestSerializerT<VVSocialRequestSerializerTraits>;
template class HCPropertyListRequestSerializerT<VVSocialRequestSerializerTraits>;
