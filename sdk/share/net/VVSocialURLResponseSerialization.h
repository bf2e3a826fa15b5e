#pragma once

// Response serializers of the share client: check a finished reply's status code and
// content type, and turn its body into the object callers receive.
//
// VVSocialHTTPResponseSerializer validates and hands the bytes back unchanged. Serializers
// are configured once and then only read, so one instance may serve several threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Object.h"
#include "ns/Value.h"
#include "ns/url/URLResponse.h"

inline constexpr const char* VVSocialURLResponseSerializationErrorDomain =
    "com.httpclient.error.serialization.response";
// User-information keys of validation errors: the failing response and, when there was a
// body, its bytes.
inline constexpr const char* VVSocialNetworkingOperationFailingURLResponseErrorKey =
    "com.httpclient.serialization.response.error.response";
inline constexpr const char* VVSocialNetworkingOperationFailingURLResponseDataErrorKey =
    "com.httpclient.serialization.response.error.data";

using VVSocialURLResponsePtr = std::shared_ptr<ns::URLResponse>;
using VVSocialResponseData = std::optional<ns::Data>;
// Status codes a serializer accepts.
using VVSocialIndexSet = std::set<std::int64_t>;

// B when A is empty; A when B is empty or A already has an underlying error; else A with B
// under NSUnderlyingErrorKey.
ns::Error VVSocialAttachUnderlyingError(const ns::Error& error, const ns::Error& underlyingError);
// Whether the error, or one under it, is the content-decoding failure (-1016) of this domain.
bool VVSocialIsContentDecodeError(const ns::Error& error);

// The interface the operations and session managers call once per finished reply. nullopt
// is "no object"; the error out-parameter may be null.
class VVSocialURLResponseSerialization {
public:
  virtual ~VVSocialURLResponseSerialization() = default;
  virtual std::optional<ns::Value> responseObjectForResponse(const VVSocialURLResponsePtr& response,
                                                             const VVSocialResponseData& data,
                                                             ns::Error* error) const = 0;
};

class VVSocialHTTPResponseSerializer : public ns::Object, public VVSocialURLResponseSerialization {
public:
  VVSocialHTTPResponseSerializer();
  static std::shared_ptr<VVSocialHTTPResponseSerializer> serializer() {
    return std::make_shared<VVSocialHTTPResponseSerializer>();
  }

  // The platform's string-encoding number assumed when a reply declares none (UTF-8).
  std::uint64_t stringEncoding() const { return stringEncoding_; }
  void setStringEncoding(std::uint64_t encoding) { stringEncoding_ = encoding; }
  // nullopt switches the check off. Default: 200 to 299.
  const std::optional<VVSocialIndexSet>& acceptableStatusCodes() const { return acceptableStatusCodes_; }
  void setAcceptableStatusCodes(std::optional<VVSocialIndexSet> codes) { acceptableStatusCodes_ = std::move(codes); }
  // nullopt (the default here) accepts any type.
  const std::optional<std::set<std::string>>& acceptableContentTypes() const { return acceptableContentTypes_; }
  void setAcceptableContentTypes(std::optional<std::set<std::string>> types) {
    acceptableContentTypes_ = std::move(types);
  }

  // False for an unacceptable reply; only then is *error written: the status error (with
  // the content-type error under it), else the content-type error, else none.
  bool validateResponse(const VVSocialURLResponsePtr& response, const VVSocialResponseData& data,
                        ns::Error* error) const;
  // Validates and returns the body unchanged (nullopt for no body), whatever the verdict.
  std::optional<ns::Value> responseObjectForResponse(const VVSocialURLResponsePtr& response,
                                                     const VVSocialResponseData& data, ns::Error* error) const override;

  // A new serializer of the same class; see each class for what it carries over.
  virtual std::shared_ptr<VVSocialHTTPResponseSerializer> copy() const;
  std::string className() const override { return "VVSocialHTTPResponseSerializer"; }

protected:
  // The gate of the decoding serializers: false when they must give no object.
  bool passesGate(const VVSocialURLResponsePtr& response, const VVSocialResponseData& data, ns::Error* error) const;

private:
  std::uint64_t stringEncoding_ = 4;
  std::optional<VVSocialIndexSet> acceptableStatusCodes_;
  std::optional<std::set<std::string>> acceptableContentTypes_;
};
