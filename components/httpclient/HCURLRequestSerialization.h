#pragma once

// Request serializers: a method, a URL text and a parameters value become a URL request
// with the serializer's default headers and request properties, the parameters either in
// the query string or in the body.
//
// HCHTTPRequestSerializer encodes forms ("a%5Bx%5D&a%5By%5D=p%20q&b%5B%5D=1": keys sorted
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

#include "httpclient/HCMultipartFormData.h"
#include "ns/Coding.h"
#include "ns/Error.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Object.h"
#include "ns/URL.h"
#include "ns/Value.h"
#include "ns/url/URLRequest.h"

class HCURLRequestSerialization {
public:
  virtual ~HCURLRequestSerialization() = default;
  // A copy of the request with the serializer's headers and the parameters (a null Value
  // for none) applied; nullopt with the error set when they cannot be encoded.
  [[nodiscard]] virtual std::optional<ns::URLRequest> requestBySerializingRequest(const ns::URLRequest& request,
                                                                                  const ns::Value& parameters,
                                                                                  ns::Error* error) const = 0;
};

// One field/value pair of flattened parameters.
struct HCQueryStringPair {
  std::string field;
  ns::Value value;
  // "field=value" escaped, or the escaped field alone when the value is null.
  std::string URLEncodedStringValue() const;
};

// Percent-encodes everything but ASCII letters, digits and "-._~/?" (as UTF-8 bytes).
std::string HCEscapedQueryComponent(const std::string& text);
std::vector<HCQueryStringPair> HCFlattenedQueryPairs(const std::optional<std::string>& key, const ns::Value& value);
std::string HCFormEncodedQuery(const ns::Value& parameters);
// The six request properties a serializer applies once they were set.
const std::vector<std::string>& HCObservedRequestProperties();

enum HCHTTPRequestQueryStringSerializationStyle : std::uint64_t {
  HCHTTPRequestQueryStringDefaultStyle = 0,
};

// The HTTP request serializers of both HTTP clients in this process (this one and the share
// client's) are one implementation over a traits type that names its interface, its
// multipart builder, its class names, its form encoding and where the two clients' rules
// differ (see HCRequestSerializerTraits below). Each client's public names are aliases of
// its instantiation.
template <class Traits>
class HCHTTPRequestSerializerT : public ns::Object, public ns::Coding, public Traits::Serialization {
public:
  using QueryStringSerialization =
      std::function<std::optional<std::string>(const ns::URLRequest&, const ns::Value&, ns::Error*)>;
  using ConstructingBody = std::function<void(HCMultipartFormData&)>;
  using WriteCompletion = std::function<void(const ns::Error&)>;

  HCHTTPRequestSerializerT();
  static std::shared_ptr<HCHTTPRequestSerializerT> serializer() { return std::make_shared<HCHTTPRequestSerializerT>(); }

  // The encoding of the body (and, where the traits' form encoding takes it, of the
  // escapes) and of the multipart field values.
  std::uint64_t stringEncoding() const { return stringEncoding_; }
  void setStringEncoding(std::uint64_t encoding) { stringEncoding_ = encoding; }

  // The observed request properties: each setter call marks the property as set, and set
  // properties are copied to every request built afterwards.
  bool allowsCellularAccess() const { return allowsCellularAccess_; }
  void setAllowsCellularAccess(bool allow);
  ns::URLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(ns::URLRequestCachePolicy policy);
  bool HTTPShouldHandleCookies() const { return shouldHandleCookies_; }
  void setHTTPShouldHandleCookies(bool handle);
  bool HTTPShouldUsePipelining() const { return shouldUsePipelining_; }
  void setHTTPShouldUsePipelining(bool pipelining);
  ns::URLRequestNetworkServiceType networkServiceType() const { return networkServiceType_; }
  void setNetworkServiceType(ns::URLRequestNetworkServiceType type);
  double timeoutInterval() const { return timeoutInterval_; }
  void setTimeoutInterval(double seconds);
  const std::set<std::string>& observedChangedKeyPaths() const { return changedKeyPaths_; }

  const std::map<std::string, std::string>& HTTPRequestHeaders() const { return headers_; }
  // Names match exactly; nullopt removes the header.
  void setValue(const std::optional<std::string>& value, const std::string& field);
  std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
  void setAuthorizationHeaderFieldWithUsername(const std::string& username, const std::string& password);
  // "Authorization" = Token token="<token>"; the share client's serializers only.
  void setAuthorizationHeaderFieldWithToken(const std::string& token) requires Traits::hasTokenAuthorization {
    setValue("Token token=\"" + token + "\"", "Authorization");
  }
  void clearAuthorizationHeader();

  const std::set<std::string>& HTTPMethodsEncodingParametersInURI() const { return URIMethods_; }
  void setHTTPMethodsEncodingParametersInURI(std::set<std::string> methods) { URIMethods_ = std::move(methods); }

  std::uint64_t queryStringSerializationStyle() const { return style_; }
  void setQueryStringSerializationWithStyle(std::uint64_t style);
  void setQueryStringSerializationWithBlock(QueryStringSerialization block) { queryStringSerialization_ = block; }

  // nullopt (with the error) for a URL text that does not parse or parameters that cannot
  // be encoded.
  [[nodiscard]] std::optional<ns::URLRequest> requestWithMethod(const std::string& method, const std::string& URLString,
                                                                const ns::Value& parameters, ns::Error* error) const;
  // The same for a URL already parsed.
  [[nodiscard]] std::optional<ns::URLRequest> requestWithMethod(const std::string& method, const ns::URL& url,
                                                                const ns::Value& parameters, ns::Error* error) const;
  [[nodiscard]] std::optional<ns::URLRequest> requestBySerializingRequest(const ns::URLRequest& request,
                                                                          const ns::Value& parameters,
                                                                          ns::Error* error) const override;
  // Every parameter becomes a form field, then `block` appends its parts. Where the traits
  // say so, the methods "GET" and "HEAD" are refused (ns::Exception).
  [[nodiscard]] std::optional<ns::URLRequest> multipartFormRequestWithMethod(const std::string& method,
                                                                             const std::string& URLString,
                                                                             const ns::Value& parameters,
                                                                             const ConstructingBody& block,
                                                                             ns::Error* error) const;
  // Writes the multipart body to the file on a global queue and calls `completion` on the
  // main queue with the first stream error (empty on success); answers at once the
  // request without its body stream.
  ns::URLRequest requestWithMultipartFormRequest(const ns::URLRequest& request, const ns::URL& fileURL,
                                                 WriteCompletion completion) const;

  // Keeps headers, style and custom closure; not the encoding, the URI methods or the
  // observed properties.
  virtual std::shared_ptr<HCHTTPRequestSerializerT> copy() const;

  static bool supportsSecureCoding() { return true; }
  std::string className() const override { return Traits::httpSerializerName; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<HCHTTPRequestSerializerT> initWithCoder(ns::KeyedUnarchiver& coder);
  static std::vector<std::string> archiveClassNames();

protected:
  // The request with the default headers it lacks.
  ns::URLRequest requestWithDefaultHeaders(const ns::URLRequest& request) const;
  bool encodesParametersInURI(const ns::URLRequest& request) const;
  void decodeBase(ns::KeyedUnarchiver& coder);
  void copyBaseTo(HCHTTPRequestSerializerT& copy) const;

private:
  void changed(const char* keyPath) { changedKeyPaths_.insert(keyPath); }

  std::uint64_t stringEncoding_ = 4;
  bool allowsCellularAccess_ = false;
  ns::URLRequestCachePolicy cachePolicy_{};
  bool shouldHandleCookies_ = false;
  bool shouldUsePipelining_ = false;
  ns::URLRequestNetworkServiceType networkServiceType_{};
  double timeoutInterval_ = 0;
  std::set<std::string> URIMethods_{"GET", "HEAD", "DELETE"};
  std::set<std::string> changedKeyPaths_;
  std::map<std::string, std::string> headers_;
  std::uint64_t style_ = HCHTTPRequestQueryStringDefaultStyle;
  QueryStringSerialization queryStringSerialization_;
};

template <class Traits>
class HCJSONRequestSerializerT : public HCHTTPRequestSerializerT<Traits> {
public:
  static std::shared_ptr<HCJSONRequestSerializerT> serializer() { return serializerWithWritingOptions(0); }
  static std::shared_ptr<HCJSONRequestSerializerT> serializerWithWritingOptions(unsigned options);
  unsigned writingOptions() const { return writingOptions_; }
  void setWritingOptions(unsigned options) { writingOptions_ = options; }

  // URI methods as the base class; otherwise the parameters as a JSON body
  // ("application/json" unless the request has a type). A writer failure still answers
  // the request, without body, and sets the error.
  [[nodiscard]] std::optional<ns::URLRequest> requestBySerializingRequest(const ns::URLRequest& request,
                                                                          const ns::Value& parameters,
                                                                          ns::Error* error) const override;
  std::shared_ptr<HCHTTPRequestSerializerT<Traits>> copy() const override;
  std::string className() const override { return Traits::jsonSerializerName; }
  std::vector<std::string> superclassNames() const override { return {Traits::httpSerializerName, "NSObject"}; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<HCJSONRequestSerializerT> initWithCoder(ns::KeyedUnarchiver& coder);

private:
  unsigned writingOptions_ = 0;
};

template <class Traits>
class HCPropertyListRequestSerializerT : public HCHTTPRequestSerializerT<Traits> {
public:
  static std::shared_ptr<HCPropertyListRequestSerializerT> serializer() { return serializerWithFormat(100, 0); }
  static std::shared_ptr<HCPropertyListRequestSerializerT> serializerWithFormat(unsigned format, unsigned writeOptions);
  unsigned format() const { return format_; }
  void setFormat(unsigned format) { format_ = format; }
  unsigned writeOptions() const { return writeOptions_; }
  void setWriteOptions(unsigned options) { writeOptions_ = options; }

  [[nodiscard]] std::optional<ns::URLRequest> requestBySerializingRequest(const ns::URLRequest& request,
                                                                          const ns::Value& parameters,
                                                                          ns::Error* error) const override;
  std::shared_ptr<HCHTTPRequestSerializerT<Traits>> copy() const override;
  std::string className() const override { return Traits::propertyListSerializerName; }
  std::vector<std::string> superclassNames() const override { return {Traits::httpSerializerName, "NSObject"}; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<HCPropertyListRequestSerializerT> initWithCoder(ns::KeyedUnarchiver& coder);

private:
  unsigned format_ = 100;
  unsigned writeOptions_ = 0;
};

struct HCRequestSerializerTraits {
  using Serialization = HCURLRequestSerialization;
  using StreamingMultipartFormData = HCStreamingMultipartFormData;
  static constexpr const char* httpSerializerName = "HCHTTPRequestSerializer";
  static constexpr const char* jsonSerializerName = "HCJSONRequestSerializer";
  static constexpr const char* propertyListSerializerName = "HCPropertyListRequestSerializer";
  static constexpr bool refusesMultipartGETAndHEAD = false;
  static constexpr bool hasTokenAuthorization = false;
  // A request without parameters still gets the form Content-Type and an empty body (other
  // than for the URI methods), and an empty query leaves the URL as it is.
  static constexpr bool parameterlessRequestUnchanged = false;
  static constexpr bool emptyQueryInURI = false;
  // Escapes are UTF-8 whatever the serializer's encoding, which applies to the body.
  [[nodiscard]] static std::optional<std::string> formEncodedQuery(const ns::Value& parameters, std::uint64_t,
                                                                   ns::Error*) {
    return HCFormEncodedQuery(parameters);
  }
};

using HCHTTPRequestSerializer = HCHTTPRequestSerializerT<HCRequestSerializerTraits>;
using HCJSONRequestSerializer = HCJSONRequestSerializerT<HCRequestSerializerTraits>;
using HCPropertyListRequestSerializer = HCPropertyListRequestSerializerT<HCRequestSerializerTraits>;
extern template class HCHTTPRequestSerializerT<HCRequestSerializerTraits>;
extern template class HCJSONRequestSerializerT<HCRequestSerializerTraits>;
extern template class HCPropertyListRequestSerializerT<HCRequestSerializerTraits>;

// The default headers' texts, from the user's languages and the application and device.
std::string HCDefaultAcceptLanguage(const std::vector<std::string>& preferredLanguages);
// "<executable>/<version> (<model>; iOS <system version>; Scale/<screen scale>)", in ASCII.
std::string HCDefaultUserAgent();

// The encoded query appended to the URL (inURI; an empty one only with `emptyInURI`;
// brackets, which a URL cannot hold, escaped), or else sent as the body in the string
// encoding, with the form Content-Type unless the request has one. False, with the error,
// when the query makes no URL or the encoding cannot represent it.
[[nodiscard]] bool HCApplyQuery(ns::URLRequest& request, const std::optional<std::string>& query, bool inURI,
                                std::uint64_t stringEncoding, bool emptyInURI, ns::Error* error);
// The error of a text that the string encoding cannot represent.
ns::Error HCInapplicableStringEncodingError(std::uint64_t stringEncoding);
// One form part per flattened parameter: data values as they are, others as their text in
// the string encoding (a value the encoding cannot represent is left out).
void HCAppendFormParameters(HCMultipartFormData& form, const ns::Value& parameters, std::uint64_t stringEncoding);
// Copies the request's body stream into the file URL on a background queue, then calls
// `completion` (with the error, if any) on the main queue. Returns the request without its
// body stream.
ns::URLRequest HCRequestWritingBodyStreamToFile(const ns::URLRequest& request, const ns::URL& fileURL,
                                                std::function<void(const ns::Error&)> completion);
// The text as ASCII: transliterated to Latin, what stays outside ASCII removed.
std::string HCASCIITransliteration(const std::string& text);
