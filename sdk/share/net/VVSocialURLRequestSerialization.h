#pragma once

// Request serializers: a method, a URL text and a parameters value become a URL request
// with the serializer's default headers and request properties, the parameters either in
// the query string or in the body.
//
// VVSocialHTTPRequestSerializer encodes forms ("a[x]&a[y]=p%20q&b[]=1": keys sorted as texts,
// nested keys as "parent[key]" and "parent[]", a null value as its key alone), which is what
// the share service reads; the JSON and property-list serializers put the
// parameters in the body in their formats. A serializer is configured, then used on one
// thread at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "httpclient/HCURLRequestSerialization.h"
#include "ns/Coding.h"
#include "ns/Error.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Object.h"
#include "ns/URL.h"
#include "ns/Value.h"
#include "ns/url/URLRequest.h"
#include "share/net/VVSocialMultipartFormData.h"

class VVSocialURLRequestSerialization {
public:
  virtual ~VVSocialURLRequestSerialization() = default;
  // A copy of the request with the serializer's headers and the parameters (a null Value
  // for none) applied; nullopt with the error set when they cannot be encoded.
  [[nodiscard]] virtual std::optional<ns::URLRequest> requestBySerializingRequest(const ns::URLRequest& request,
                                                                                  const ns::Value& parameters,
                                                                                  ns::Error* error) const = 0;
};

// One field/value pair of flattened parameters.
struct VVSocialQueryStringPair {
  std::string field;
  ns::Value value;
  // "field=value", or the field alone for a null value, each escaped in the encoding; nullopt
  // when the encoding cannot represent them.
  std::optional<std::string> URLEncodedStringValueWithEncoding(std::uint64_t stringEncoding) const;
};

// ASCII letters, digits and "-._~" as they are, and in a field name "[" and "]" too; every
// other character as "%XX" for each byte of its encoding. Nullopt when the encoding cannot
// represent the text.
std::optional<std::string> VVSocialEscapedQueryComponent(const std::string& text, std::uint64_t stringEncoding,
                                                         bool fieldName);
// Keys sorted as texts, nested keys as "parent[key]" and "parent[]".
std::vector<VVSocialQueryStringPair> VVSocialFlattenParameters(const std::optional<std::string>& key,
                                                               const ns::Value& value);
// The pairs' texts joined with "&" ("p=a%2Fb%3Fc&user[name]=x&user[tags][]=a"); nullopt, with
// the error, when the encoding cannot represent a pair.
[[nodiscard]] std::optional<std::string> VVSocialFormEncodedQuery(const ns::Value& parameters,
                                                                  std::uint64_t stringEncoding = 4,
                                                                  ns::Error* error = nullptr);
// The six request properties a serializer applies once they were set.
inline const std::vector<std::string>& VVSocialObservedRequestProperties() { return HCObservedRequestProperties(); }

enum VVSocialHTTPRequestQueryStringSerializationStyle : std::uint64_t {
  VVSocialHTTPRequestQueryStringDefaultStyle = 0,
};

// The HTTP client's serializers under the share client's names and interface. Unlike the
// HTTP client's: the form encoding above, with escapes in the serializer's string
// encoding; a request without parameters is returned as it is (no form body), while an
// empty dictionary gives a GET a bare "?"; a multipart request refuses the methods "GET"
// and "HEAD" (ns::Exception); and its parts refuse header texts with CR or LF.
struct VVSocialRequestSerializerTraits {
  using Serialization = VVSocialURLRequestSerialization;
  using StreamingMultipartFormData = VVSocialStreamingMultipartFormData;
  static constexpr const char* httpSerializerName = "VVSocialHTTPRequestSerializer";
  static constexpr const char* jsonSerializerName = "VVSocialJSONRequestSerializer";
  static constexpr const char* propertyListSerializerName = "VVSocialPropertyListRequestSerializer";
  static constexpr bool refusesMultipartGETAndHEAD = true;
  static constexpr bool hasTokenAuthorization = true;
  static constexpr bool parameterlessRequestUnchanged = true;
  static constexpr bool emptyQueryInURI = true;
  [[nodiscard]] static std::optional<std::string> formEncodedQuery(const ns::Value& parameters,
                                                                   std::uint64_t stringEncoding, ns::Error* error) {
    return VVSocialFormEncodedQuery(parameters, stringEncoding, error);
  }
};

using VVSocialHTTPRequestSerializer = HCHTTPRequestSerializerT<VVSocialRequestSerializerTraits>;
using VVSocialJSONRequestSerializer = HCJSONRequestSerializerT<VVSocialRequestSerializerTraits>;
using VVSocialPropertyListRequestSerializer = HCPropertyListRequestSerializerT<VVSocialRequestSerializerTraits>;
extern template class HCHTTPRequestSerializerT<VVSocialRequestSerializerTraits>;
extern template class HCJSONRequestSerializerT<VVSocialRequestSerializerTraits>;
extern template class HCPropertyListRequestSerializerT<VVSocialRequestSerializerTraits>;

// The default headers' texts, from the user's languages and the application and device.
inline std::string VVSocialDefaultAcceptLanguage(const std::vector<std::string>& preferredLanguages) {
  return HCDefaultAcceptLanguage(preferredLanguages);
}
// The text as ASCII: transliterated to Latin, what stays outside ASCII removed.
inline std::string VVSocialASCIITransliteration(const std::string& text) { return HCASCIITransliteration(text); }
