#include "share/net/VVSocialURLResponseSerialization.h"

#include "ns/Format.h"
#include "ns/url/HTTPURLResponse.h"
#include "share/net/VVSocialNetworkingStrings.h"

namespace {

bool hasURL(const ns::URLResponse& response) { return !response.url().absoluteString().empty(); }

ns::Value failureInfo(const std::string& description, const VVSocialURLResponsePtr& response,
                      const VVSocialResponseData& data) {
  ns::Value info = ns::Value::dictionary({{ns::LocalizedDescriptionKey, description},
                                          {ns::URLErrorFailingURLErrorKey, std::make_shared<ns::URL>(response->url())},
                                          {VVSocialNetworkingOperationFailingURLResponseErrorKey, response}});
  if (data && !data->empty()) info.set(VVSocialNetworkingOperationFailingURLResponseDataErrorKey, *data);
  return info;
}

}  // namespace

ns::Error VVSocialAttachUnderlyingError(const ns::Error& error, const ns::Error& underlyingError) {
  if (!error) return underlyingError;
  if (!underlyingError || error.userInfo().contains(ns::UnderlyingErrorKey)) return error;
  return error.withUnderlyingError(underlyingError);
}

bool VVSocialIsContentDecodeError(const ns::Error& error) {
  if (!error) return false;
  if (error.domain() == VVSocialURLResponseSerializationErrorDomain &&
      error.code() == ns::URLErrorCannotDecodeContentData)
    return true;
  if (auto underlying = error.underlyingError()) return VVSocialIsContentDecodeError(*underlying);
  return false;
}

VVSocialHTTPResponseSerializer::VVSocialHTTPResponseSerializer() {
  VVSocialIndexSet codes;
  for (std::int64_t code = 200; code < 300; ++code) codes.insert(code);
  acceptableStatusCodes_ = std::move(codes);
}

bool VVSocialHTTPResponseSerializer::validateResponse(const VVSocialURLResponsePtr& response,
                                                      const VVSocialResponseData& data, ns::Error* error) const {
  auto* http = dynamic_cast<ns::HTTPURLResponse*>(response.get());
  if (!http) return true;
  bool valid = true;
  ns::Error validationError;
  const auto& mime = http->MIMEType();
  if (acceptableContentTypes_ && !(mime && acceptableContentTypes_->contains(*mime))) {
    valid = false;
    if (data && !data->empty() && hasURL(*http)) {
      const std::string text = ns::format(VVSocialLocalizedString("Request failed: unacceptable content-type: %@"),
                                          mime ? ns::Value(*mime) : ns::Value());
      validationError = ns::Error(VVSocialURLResponseSerializationErrorDomain, ns::URLErrorCannotDecodeContentData,
                                  failureInfo(text, response, data));
    }
  }
  if (acceptableStatusCodes_ && !acceptableStatusCodes_->contains(http->statusCode()) && hasURL(*http)) {
    valid = false;
    const std::string text = ns::format(VVSocialLocalizedString("Request failed: %@ (%ld)"),
                                        ns::HTTPURLResponse::localizedStringForStatusCode(http->statusCode()),
                                        static_cast<long>(http->statusCode()));
    ns::Error statusError(VVSocialURLResponseSerializationErrorDomain, ns::URLErrorBadServerResponse,
                          failureInfo(text, response, data));
    validationError = VVSocialAttachUnderlyingError(statusError, validationError);
  }
  if (!valid && error) *error = validationError;
  return valid;
}

std::optional<ns::Value> VVSocialHTTPResponseSerializer::responseObjectForResponse(
    const VVSocialURLResponsePtr& response, const VVSocialResponseData& data, ns::Error* error) const {
  validateResponse(response, data, error);
  if (!data) return std::nullopt;
  return ns::Value(*data);
}

bool VVSocialHTTPResponseSerializer::passesGate(const VVSocialURLResponsePtr& response,
                                                const VVSocialResponseData& data, ns::Error* error) const {
  if (validateResponse(response, data, error)) return true;
  return error && !VVSocialIsContentDecodeError(*error);
}

std::shared_ptr<VVSocialHTTPResponseSerializer> VVSocialHTTPResponseSerializer::copy() const {
  auto copy = std::make_shared<VVSocialHTTPResponseSerializer>();
  copy->acceptableStatusCodes_ = acceptableStatusCodes_;
  copy->acceptableContentTypes_ = acceptableContentTypes_;
  return copy;
}
