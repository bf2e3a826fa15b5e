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
  virtual std::optional<ns::URLRequest> requestBySerializingRequest(const ns::URLRequest& request,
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

class VVSocialHTTPRequestSerializer : public ns::Object, public ns::Coding, public VVSocialURLRequestSerialization {
public:
  using QueryStringSerialization =
      std::function<std::optional<std::string>(const ns::URLRequest&, const ns::Value&, ns::Error*)>;
  using ConstructingBody = std::function<void(VVSocialMultipartFormData&)>;
  using WriteCompletion = std::function<void(const ns::Error&)>;

  VVSocialHTTPRequestSerializer();
  static std::shared_ptr<VVSocialHTTPRequestSerializer> serializer() {
    return std::make_shared<VVSocialHTTPRequestSerializer>();
  }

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
  void clearAuthorizationHeader();

  const std::set<std::string>& HTTPMethodsEncodingParametersInURI() const { return URIMethods_; }
  void setHTTPMethodsEncodingParametersInURI(std::set<std::string> methods) { URIMethods_ = std::move(methods); }

  std::uint64_t queryStringSerializationStyle() const { return style_; }
  void setQueryStringSerializationWithStyle(std::uint64_t style);
  void setQueryStringSerializationWithBlock(QueryStringSerialization block) { queryStringSerialization_ = block; }

  // nullopt (with the error) for a URL text that does not parse or parameters that cannot
  // be encoded.
  std::optional<ns::URLRequest> requestWithMethod(const std::string& method, const std::string& URLString,
                                                  const ns::Value& parameters, ns::Error* error) const;
  std::optional<ns::URLRequest> requestBySerializingRequest(const ns::URLRequest& request, const ns::Value& parameters,
                                                            ns::Error* error) const override;
  // Every parameter becomes a form field, then `block` appends its parts.
  std::optional<ns::URLRequest> multipartFormRequestWithMethod(const std::string& method, const std::string& URLString,
                                                               const ns::Value& parameters,
                                                               const ConstructingBody& block, ns::Error* error) const;
  // Writes the multipart body to the file on a global queue and calls `completion` on the
  // main queue with the first stream error (empty on success); answers at once the
  // request without its body stream.
  ns::URLRequest requestWithMultipartFormRequest(const ns::URLRequest& request, const ns::URL& fileURL,
                                                 WriteCompletion completion) const;

  // Keeps headers, style and custom closure; not the encoding, the URI methods or the
  // observed properties.
  virtual std::shared_ptr<VVSocialHTTPRequestSerializer> copy() const;

  static bool supportsSecureCoding() { return true; }
  std::string className() const override { return "VVSocialHTTPRequestSerializer"; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<VVSocialHTTPRequestSerializer> initWithCoder(ns::KeyedUnarchiver& coder);
  static std::vector<std::string> archiveClassNames();

protected:
  // The request with the default headers it lacks.
  ns::URLRequest requestWithDefaultHeaders(const ns::URLRequest& request) const;
  bool encodesParametersInURI(const ns::URLRequest& request) const;
  void decodeBase(ns::KeyedUnarchiver& coder);
  void copyBaseTo(VVSocialHTTPRequestSerializer& copy) const;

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
  std::uint64_t style_ = VVSocialHTTPRequestQueryStringDefaultStyle;
  QueryStringSerialization queryStringSerialization_;
};

class VVSocialJSONRequestSerializer : public VVSocialHTTPRequestSerializer {
public:
  static std::shared_ptr<VVSocialJSONRequestSerializer> serializer() { return serializerWithWritingOptions(0); }
  static std::shared_ptr<VVSocialJSONRequestSerializer> serializerWithWritingOptions(unsigned options);
  unsigned writingOptions() const { return writingOptions_; }
  void setWritingOptions(unsigned options) { writingOptions_ = options; }

  // URI methods as the base class; otherwise the parameters as a JSON body
  // ("application/json" unless the request has a type). A writer failure still answers
  // the request, without body, and sets the error.
  std::optional<ns::URLRequest> requestBySerializingRequest(const ns::URLRequest& request, const ns::Value& parameters,
                                                            ns::Error* error) const override;
  std::shared_ptr<VVSocialHTTPRequestSerializer> copy() const override;
  std::string className() const override { return "VVSocialJSONRequestSerializer"; }
  std::vector<std::string> superclassNames() const override { return {"VVSocialHTTPRequestSerializer", "NSObject"}; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<VVSocialJSONRequestSerializer> initWithCoder(ns::KeyedUnarchiver& coder);

private:
  unsigned writingOptions_ = 0;
};

class VVSocialPropertyListRequestSerializer : public VVSocialHTTPRequestSerializer {
public:
  static std::shared_ptr<VVSocialPropertyListRequestSerializer> serializer() { return serializerWithFormat(100, 0); }
  static std::shared_ptr<VVSocialPropertyListRequestSerializer> serializerWithFormat(unsigned format,
                                                                                     unsigned writeOptions);
  unsigned format() const { return format_; }
  void setFormat(unsigned format) { format_ = format; }
  unsigned writeOptions() const { return writeOptions_; }
  void setWriteOptions(unsigned options) { writeOptions_ = options; }

  std::optional<ns::URLRequest> requestBySerializingRequest(const ns::URLRequest& request, const ns::Value& parameters,
                                                            ns::Error* error) const override;
  std::shared_ptr<VVSocialHTTPRequestSerializer> copy() const override;
  std::string className() const override { return "VVSocialPropertyListRequestSerializer"; }
  std::vector<std::string> superclassNames() const override { return {"VVSocialHTTPRequestSerializer", "NSObject"}; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<VVSocialPropertyListRequestSerializer> initWithCoder(ns::KeyedUnarchiver& coder);

private:
  unsigned format_ = 100;
  unsigned writeOptions_ = 0;
};

// The default headers' texts, from the user's languages and the application and device.
inline std::string VVSocialDefaultAcceptLanguage(const std::vector<std::string>& preferredLanguages) {
  return HCDefaultAcceptLanguage(preferredLanguages);
}
// The text as ASCII: transliterated to Latin, what stays outside ASCII removed.
inline std::string VVSocialASCIITransliteration(const std::string& text) { return HCASCIITransliteration(text); }
