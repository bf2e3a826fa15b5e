#include "share/net/VVSocialURLRequestSerialization.h"

#include <algorithm>
#include <cstdio>

#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/JSON.h"
#include "ns/Locale.h"
#include "ns/PropertyList.h"
#include "ns/StringUtils.h"

namespace {

const bool kRegistered = [] {
  ns::KeyedUnarchiver::registerClass<VVSocialHTTPRequestSerializer>("VVSocialHTTPRequestSerializer");
  ns::KeyedUnarchiver::registerClass<VVSocialJSONRequestSerializer>("VVSocialJSONRequestSerializer");
  ns::KeyedUnarchiver::registerClass<VVSocialPropertyListRequestSerializer>("VVSocialPropertyListRequestSerializer");
  return true;
}();

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

// --- base serializer --------------------------------------------------------------------

VVSocialHTTPRequestSerializer::VVSocialHTTPRequestSerializer() {
  headers_["Accept-Language"] = VVSocialDefaultAcceptLanguage(ns::Locale::preferredLanguages());
  const std::string agent = HCDefaultUserAgent();
  if (!agent.empty()) headers_["User-Agent"] = agent;
}

void VVSocialHTTPRequestSerializer::setAllowsCellularAccess(bool allow) {
  allowsCellularAccess_ = allow;
  changed("allowsCellularAccess");
}
void VVSocialHTTPRequestSerializer::setCachePolicy(ns::URLRequestCachePolicy policy) {
  cachePolicy_ = policy;
  changed("cachePolicy");
}
void VVSocialHTTPRequestSerializer::setHTTPShouldHandleCookies(bool handle) {
  shouldHandleCookies_ = handle;
  changed("HTTPShouldHandleCookies");
}
void VVSocialHTTPRequestSerializer::setHTTPShouldUsePipelining(bool pipelining) {
  shouldUsePipelining_ = pipelining;
  changed("HTTPShouldUsePipelining");
}
void VVSocialHTTPRequestSerializer::setNetworkServiceType(ns::URLRequestNetworkServiceType type) {
  networkServiceType_ = type;
  changed("networkServiceType");
}
void VVSocialHTTPRequestSerializer::setTimeoutInterval(double seconds) {
  timeoutInterval_ = seconds;
  changed("timeoutInterval");
}

void VVSocialHTTPRequestSerializer::setValue(const std::optional<std::string>& value, const std::string& field) {
  if (value) {
    headers_[field] = *value;
  } else {
    headers_.erase(field);
  }
}

std::optional<std::string> VVSocialHTTPRequestSerializer::valueForHTTPHeaderField(const std::string& field) const {
  auto it = headers_.find(field);
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

void VVSocialHTTPRequestSerializer::setAuthorizationHeaderFieldWithUsername(const std::string& username,
                                                                            const std::string& password) {
  const ns::Data credentials = ns::Data::fromString(username + ":" + password);
  setValue("Basic " + credentials.base64EncodedString(), "Authorization");
}

void VVSocialHTTPRequestSerializer::clearAuthorizationHeader() { headers_.erase("Authorization"); }

void VVSocialHTTPRequestSerializer::setQueryStringSerializationWithStyle(std::uint64_t style) {
  style_ = style;
  queryStringSerialization_ = nullptr;
}

std::optional<ns::URLRequest> VVSocialHTTPRequestSerializer::requestWithMethod(const std::string& method,
                                                                               const std::string& URLString,
                                                                               const ns::Value& parameters,
                                                                               ns::Error* error) const {
  auto url = ns::URL::URLWithString(URLString);
  if (!url) {
    ns::setError(error, ns::Error::urlError(ns::URLErrorBadURL, URLString));
    return std::nullopt;
  }
  ns::URLRequest request(*url);
  request.setHTTPMethod(method);
  for (const auto& keyPath : VVSocialObservedRequestProperties()) {
    if (!changedKeyPaths_.contains(keyPath)) continue;
    if (keyPath == "allowsCellularAccess") request.setAllowsCellularAccess(allowsCellularAccess_);
    if (keyPath == "cachePolicy") request.setCachePolicy(cachePolicy_);
    if (keyPath == "HTTPShouldHandleCookies") request.setHTTPShouldHandleCookies(shouldHandleCookies_);
    if (keyPath == "HTTPShouldUsePipelining") request.setHTTPShouldUsePipelining(shouldUsePipelining_);
    if (keyPath == "networkServiceType") request.setNetworkServiceType(networkServiceType_);
    if (keyPath == "timeoutInterval") request.setTimeoutInterval(timeoutInterval_);
  }
  return requestBySerializingRequest(request, parameters, error);
}

ns::URLRequest VVSocialHTTPRequestSerializer::requestWithDefaultHeaders(const ns::URLRequest& request) const {
  ns::URLRequest copy = request;
  for (const auto& [field, value] : headers_)
    if (!copy.valueForHTTPHeaderField(field)) copy.setValue(value, field);
  return copy;
}

bool VVSocialHTTPRequestSerializer::encodesParametersInURI(const ns::URLRequest& request) const {
  return URIMethods_.contains(upper(request.HTTPMethod()));
}

std::optional<ns::URLRequest> VVSocialHTTPRequestSerializer::requestBySerializingRequest(const ns::URLRequest& request,
                                                                                         const ns::Value& parameters,
                                                                                         ns::Error* error) const {
  ns::URLRequest copy = requestWithDefaultHeaders(request);
  std::optional<std::string> query;
  if (!parameters.isNull()) {
    if (queryStringSerialization_) {
      ns::Error serializationError;
      query = queryStringSerialization_(copy, parameters, &serializationError);
      if (serializationError) {
        ns::setError(error, serializationError);
        return std::nullopt;
      }
    } else if (style_ == VVSocialHTTPRequestQueryStringDefaultStyle) {
      query = VVSocialFormEncodedQuery(parameters);
    }
  }
  HCApplyQuery(copy, query, encodesParametersInURI(copy));
  return copy;
}

std::optional<ns::URLRequest> VVSocialHTTPRequestSerializer::multipartFormRequestWithMethod(
    const std::string& method, const std::string& URLString, const ns::Value& parameters, const ConstructingBody& block,
    ns::Error* error) const {
  if (method == "GET" || method == "HEAD")
    throw ns::Exception(
        ns::InvalidArgumentException,
        ns::format("Invalid parameter not satisfying: %@",
                   "method && ![method isEqualToString:@\"GET\"] && ![method isEqualToString:@\"HEAD\"]"));
  auto request = requestWithMethod(method, URLString, ns::Value(), error);
  if (!request) return std::nullopt;
  request->setHTTPBody(std::nullopt);
  VVSocialStreamingMultipartFormData form(*request, 4);
  HCAppendFormParameters(form, parameters);
  if (block) block(form);
  return form.requestByFinalizingMultipartFormData();
}

ns::URLRequest VVSocialHTTPRequestSerializer::requestWithMultipartFormRequest(const ns::URLRequest& request,
                                                                              const ns::URL& fileURL,
                                                                              WriteCompletion completion) const {
  return HCRequestWritingBodyStreamToFile(request, fileURL, std::move(completion));
}

void VVSocialHTTPRequestSerializer::copyBaseTo(VVSocialHTTPRequestSerializer& copy) const {
  copy.headers_ = headers_;
  copy.style_ = style_;
  copy.queryStringSerialization_ = queryStringSerialization_;
}

std::shared_ptr<VVSocialHTTPRequestSerializer> VVSocialHTTPRequestSerializer::copy() const {
  auto copy = std::make_shared<VVSocialHTTPRequestSerializer>();
  copyBaseTo(*copy);
  return copy;
}

void VVSocialHTTPRequestSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  ns::Dictionary headers;
  for (const auto& [field, value] : headers_) headers.set(field, value);
  coder.encodeObject(ns::Value(std::move(headers)), "mutableHTTPRequestHeaders");
  coder.encodeInteger(static_cast<std::int64_t>(style_), "queryStringSerializationStyle");
}

void VVSocialHTTPRequestSerializer::decodeBase(ns::KeyedUnarchiver& coder) {
  const ns::Value headers = coder.decodeObject("mutableHTTPRequestHeaders");
  if (const ns::Dictionary* dict = headers.getDictionary()) {
    headers_.clear();
    for (const auto& [field, value] : *dict)
      if (value.isString()) headers_[field] = *value.getString();
  }
  style_ = static_cast<std::uint64_t>(coder.decodeInteger("queryStringSerializationStyle"));
}

std::shared_ptr<VVSocialHTTPRequestSerializer> VVSocialHTTPRequestSerializer::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<VVSocialHTTPRequestSerializer>();
  s->decodeBase(coder);
  return s;
}

std::vector<std::string> VVSocialHTTPRequestSerializer::archiveClassNames() {
  return {"VVSocialHTTPRequestSerializer",
          "VVSocialJSONRequestSerializer",
          "VVSocialPropertyListRequestSerializer",
          "NSDictionary",
          "NSMutableDictionary",
          "NSString",
          "NSNumber"};
}

// --- JSON -------------------------------------------------------------------------------

std::shared_ptr<VVSocialJSONRequestSerializer> VVSocialJSONRequestSerializer::serializerWithWritingOptions(
    unsigned options) {
  auto s = std::make_shared<VVSocialJSONRequestSerializer>();
  s->writingOptions_ = options;
  return s;
}

std::optional<ns::URLRequest> VVSocialJSONRequestSerializer::requestBySerializingRequest(const ns::URLRequest& request,
                                                                                         const ns::Value& parameters,
                                                                                         ns::Error* error) const {
  if (encodesParametersInURI(request))
    return VVSocialHTTPRequestSerializer::requestBySerializingRequest(request, parameters, error);
  ns::URLRequest copy = requestWithDefaultHeaders(request);
  if (!parameters.isNull()) {
    if (!copy.valueForHTTPHeaderField("Content-Type")) copy.setValue("application/json", "Content-Type");
    ns::Error writeError;
    auto body = ns::JSON::writeData(parameters, writingOptions_, &writeError);
    if (body) {
      copy.setHTTPBody(std::move(*body));
    } else {
      ns::setError(error, writeError);
    }
  }
  return copy;
}

std::shared_ptr<VVSocialHTTPRequestSerializer> VVSocialJSONRequestSerializer::copy() const {
  auto copy = serializerWithWritingOptions(writingOptions_);
  copyBaseTo(*copy);
  return copy;
}

void VVSocialJSONRequestSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  VVSocialHTTPRequestSerializer::encodeWithCoder(coder);
  coder.encodeInteger(writingOptions_, "writingOptions");
}

std::shared_ptr<VVSocialJSONRequestSerializer> VVSocialJSONRequestSerializer::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<VVSocialJSONRequestSerializer>();
  s->decodeBase(coder);
  s->writingOptions_ = static_cast<unsigned>(coder.decodeInteger("writingOptions"));
  return s;
}

// --- property list ----------------------------------------------------------------------

std::shared_ptr<VVSocialPropertyListRequestSerializer> VVSocialPropertyListRequestSerializer::serializerWithFormat(
    unsigned format, unsigned writeOptions) {
  auto s = std::make_shared<VVSocialPropertyListRequestSerializer>();
  s->format_ = format;
  s->writeOptions_ = writeOptions;
  return s;
}

std::optional<ns::URLRequest> VVSocialPropertyListRequestSerializer::requestBySerializingRequest(
    const ns::URLRequest& request, const ns::Value& parameters, ns::Error* error) const {
  if (encodesParametersInURI(request))
    return VVSocialHTTPRequestSerializer::requestBySerializingRequest(request, parameters, error);
  ns::URLRequest copy = requestWithDefaultHeaders(request);
  if (!parameters.isNull()) {
    if (!copy.valueForHTTPHeaderField("Content-Type")) copy.setValue("application/x-plist", "Content-Type");
    ns::Error writeError;
    auto body =
        ns::PropertyList::write(parameters, static_cast<ns::PropertyList::Format>(format_), writeOptions_, &writeError);
    if (body) {
      copy.setHTTPBody(std::move(*body));
    } else {
      ns::setError(error, writeError);
    }
  }
  return copy;
}

std::shared_ptr<VVSocialHTTPRequestSerializer> VVSocialPropertyListRequestSerializer::copy() const {
  auto copy = serializerWithFormat(format_, writeOptions_);
  copyBaseTo(*copy);
  return copy;
}

void VVSocialPropertyListRequestSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  VVSocialHTTPRequestSerializer::encodeWithCoder(coder);
  coder.encodeInteger(format_, "format");
  coder.encodeObject(ns::Value(static_cast<std::uint64_t>(writeOptions_)), "writeOptions");
}

std::shared_ptr<VVSocialPropertyListRequestSerializer> VVSocialPropertyListRequestSerializer::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<VVSocialPropertyListRequestSerializer>();
  s->decodeBase(coder);
  s->format_ = static_cast<unsigned>(coder.decodeInteger("format"));
  s->writeOptions_ = static_cast<unsigned>(coder.decodeObject("writeOptions").unsignedValue());
  return s;
}
