#pragma once

// Request serializers: a method, a URL text and a parameters value become a URL request
// with the serializer's default headers and request properties, the parameters either in
// the query string or in the body.
//
// VVSocialHTTPRequestSerializer encodes forms ("a%5Bx%5D&a%5By%5D=p%20q&b%5B%5D=1": keys sorted
// as texts, nested keys as "parent[key]" and "parent[]", a null value as its key alone),
// which is what the content server reads; the JSON and property-list serializers put the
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

// Form encoding as the HTTP client's (httpclient/HCURLRequestSerialization.h).
using VVSocialQueryStringPair = HCQueryStringPair;

inline std::string VVSocialEscapedQueryComponent(const std::string& text) { return HCEscapedQueryComponent(text); }
inline std::vector<VVSocialQueryStringPair> VVSocialFlattenedQueryPairs(const std::optional<std::string>& key,
                                                                        const ns::Value& value) {
  return HCFlattenedQueryPairs(key, value);
}
inline std::string VVSocialFormEncodedQuery(const ns::Value& parameters) { return HCFormEncodedQuery(parameters); }
// The six request properties a serializer applies once they were set.
inline const std::vector<std::string>& VVSocialObservedRequestProperties() { return HCObservedRequestProperties(); }

enum VVSocialHTTPRequestQueryStringSerializationStyle : std::uint64_t {
  VVSocialHTTPRequestQueryStringDefaultStyle = 0,
};

// The HTTP client's serializers under the share client's names and interface; unlike the
// HTTP client's, a multipart request refuses the methods "GET" and "HEAD" (ns::Exception)
// and its parts refuse header texts with CR or LF.
struct VVSocialRequestSerializerTraits {
  using Serialization = VVSocialURLRequestSerialization;
  using StreamingMultipartFormData = VVSocialStreamingMultipartFormData;
  static constexpr const char* httpSerializerName = "VVSocialHTTPRequestSerializer";
  static constexpr const char* jsonSerializerName = "VVSocialJSONRequestSerializer";
  static constexpr const char* propertyListSerializerName = "VVSocialPropertyListRequestSerializer";
  static constexpr bool refusesMultipartGETAndHEAD = true;
  static constexpr bool hasTokenAuthorization = true;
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
