/*
 * Turns an HTTP method, a URL and a parameter value into a finished URL request, with the
 * parameters placed in the query, a form body, JSON, a property list or multipart form data.
 * requestWithMethod builds the request and applies the changed properties, then hands it to
 * requestBySerializingRequest, which fills in default headers and encodes the parameters. The JSON
 * and property-list serializers write their own bodies but fall back to the base encoding when the
 * method carries its parameters in the URI. Differences between instantiations come from Traits:
 * archive names, form encoding, the multipart type and a few compile-time switches. Copying and
 * archiving share base helpers, and each subclass adds its own options on top.
 */
#pragma once

// The request serializers' template definitions. Included only by the sources that
// instantiate them: HCURLRequestSerialization.cpp and the share client's.

#include "httpclient/HCURLRequestSerialization.h"
#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/JSON.h"
#include "ns/Locale.h"
#include "ns/PropertyList.h"

namespace hc_detail {

// Works byte by byte on a to z, so the result does not depend on the process locale and bytes
// outside that range pass through unchanged. For example, "Post" becomes "POST": 'P' is left alone
// and 'o' becomes 'o' - 'a' + 'A', which is 'O'.
inline std::string upperASCII(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace hc_detail

// --- base serializer --------------------------------------------------------------------

template <class Traits>
HCHTTPRequestSerializerT<Traits>::HCHTTPRequestSerializerT() {
  // These defaults live in the same map that setValue edits, so a caller can replace or remove
  // them like any other header.
  headers_["Accept-Language"] = HCDefaultAcceptLanguage(ns::Locale::preferredLanguages());
  const std::string agent = HCDefaultUserAgent();
  // An empty agent string leaves the header out altogether instead of sending it with a blank
  // value.
  if (!agent.empty()) headers_["User-Agent"] = agent;
}

// This setter and the five after it store the value and then report the property by name.
// requestWithMethod compares against the same string literals, so a renamed key has to change
// here, in requestWithMethod and in HCObservedRequestProperties together, or the value never
// reaches a request.
template <class Traits>
void HCHTTPRequestSerializerT<Traits>::setAllowsCellularAccess(bool allow) {
  allowsCellularAccess_ = allow;
  changed("allowsCellularAccess");
}
template <class Traits>
void HCHTTPRequestSerializerT<Traits>::setCachePolicy(ns::URLRequestCachePolicy policy) {
  cachePolicy_ = policy;
  changed("cachePolicy");
}
template <class Traits>
void HCHTTPRequestSerializerT<Traits>::setHTTPShouldHandleCookies(bool handle) {
  shouldHandleCookies_ = handle;
  changed("HTTPShouldHandleCookies");
}
template <class Traits>
void HCHTTPRequestSerializerT<Traits>::setHTTPShouldUsePipelining(bool pipelining) {
  shouldUsePipelining_ = pipelining;
  changed("HTTPShouldUsePipelining");
}
template <class Traits>
void HCHTTPRequestSerializerT<Traits>::setNetworkServiceType(ns::URLRequestNetworkServiceType type) {
  networkServiceType_ = type;
  changed("networkServiceType");
}
// The interval is in seconds and is stored as given, with no range check.
template <class Traits>
void HCHTTPRequestSerializerT<Traits>::setTimeoutInterval(double seconds) {
  timeoutInterval_ = seconds;
  changed("timeoutInterval");
}

// A missing value removes the header, while an empty string is a real value and is stored as an
// empty header.
template <class Traits>
void HCHTTPRequestSerializerT<Traits>::setValue(const std::optional<std::string>& value, const std::string& field) {
  if (value) {
    headers_[field] = *value;
  } else {
    headers_.erase(field);
  }
}

template <class Traits>
std::optional<std::string> HCHTTPRequestSerializerT<Traits>::valueForHTTPHeaderField(const std::string& field) const {
  auto it = headers_.find(field);
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

// Joins the two parts with a colon and base64-encodes the result, as HTTP Basic authentication
// requires. Username "a" with password "b" gives "a:b" and so the header "Basic YTpi". An earlier
// Authorization value is overwritten.
template <class Traits>
void HCHTTPRequestSerializerT<Traits>::setAuthorizationHeaderFieldWithUsername(const std::string& username,
                                                                               const std::string& password) {
  const ns::Data credentials = ns::Data::fromString(username + ":" + password);
  setValue("Basic " + credentials.base64EncodedString(), "Authorization");
}

template <class Traits>
void HCHTTPRequestSerializerT<Traits>::clearAuthorizationHeader() {
  headers_.erase("Authorization");
}

// The custom query block is dropped because requestBySerializingRequest prefers it over the style;
// if it stayed set, the new style would have no effect.
template <class Traits>
void HCHTTPRequestSerializerT<Traits>::setQueryStringSerializationWithStyle(std::uint64_t style) {
  style_ = style;
  queryStringSerialization_ = nullptr;
}

// Parses the string and forwards to the ns::URL overload. A string that does not parse yields no
// request and a bad-URL error carrying the offending text.
template <class Traits>
std::optional<ns::URLRequest> HCHTTPRequestSerializerT<Traits>::requestWithMethod(const std::string& method,
                                                                                  const std::string& URLString,
                                                                                  const ns::Value& parameters,
                                                                                  ns::Error* error) const {
  auto url = ns::URL::URLWithString(URLString);
  if (!url) {
    ns::setError(error, ns::Error::urlError(ns::URLErrorBadURL, URLString));
    return std::nullopt;
  }
  return requestWithMethod(method, *url, parameters, error);
}

template <class Traits>
std::optional<ns::URLRequest> HCHTTPRequestSerializerT<Traits>::requestWithMethod(const std::string& method,
                                                                                  const ns::URL& url,
                                                                                  const ns::Value& parameters,
                                                                                  ns::Error* error) const {
  ns::URLRequest request(url);
  request.setHTTPMethod(method);
  // Only properties listed in changedKeyPaths_ are copied. The rest keep whatever ns::URLRequest
  // starts with, so this serializer's own defaults do not override the request's.
  for (const auto& keyPath : HCObservedRequestProperties()) {
    if (!changedKeyPaths_.contains(keyPath)) continue;
    if (keyPath == "allowsCellularAccess") request.setAllowsCellularAccess(allowsCellularAccess_);
    if (keyPath == "cachePolicy") request.setCachePolicy(cachePolicy_);
    if (keyPath == "HTTPShouldHandleCookies") request.setHTTPShouldHandleCookies(shouldHandleCookies_);
    if (keyPath == "HTTPShouldUsePipelining") request.setHTTPShouldUsePipelining(shouldUsePipelining_);
    if (keyPath == "networkServiceType") request.setNetworkServiceType(networkServiceType_);
    if (keyPath == "timeoutInterval") request.setTimeoutInterval(timeoutInterval_);
  }
  // Serialization comes last, so the encoders see a request whose method and properties are
  // already set; the method decides whether parameters go in the URI.
  return requestBySerializingRequest(request, parameters, error);
}

// Works on a copy and fills in only the headers the request lacks. A header already set on the
// request therefore wins over the serializer's value for the same field.
template <class Traits>
ns::URLRequest HCHTTPRequestSerializerT<Traits>::requestWithDefaultHeaders(const ns::URLRequest& request) const {
  ns::URLRequest copy = request;
  for (const auto& [field, value] : headers_)
    if (!copy.valueForHTTPHeaderField(field)) copy.setValue(value, field);
  return copy;
}

// The method is uppercased before the lookup, so "get" and "GET" are treated alike. Entries in
// URIMethods_ have to be uppercase themselves to match.
template <class Traits>
bool HCHTTPRequestSerializerT<Traits>::encodesParametersInURI(const ns::URLRequest& request) const {
  return URIMethods_.contains(hc_detail::upperASCII(request.HTTPMethod()));
}

// Picks the query text in order of preference: the custom block if one is set, otherwise the form
// encoding for the default style. With neither, query stays empty even when parameters were
// passed. The input request is never modified.
template <class Traits>
std::optional<ns::URLRequest> HCHTTPRequestSerializerT<Traits>::requestBySerializingRequest(
    const ns::URLRequest& request, const ns::Value& parameters, ns::Error* error) const {
  ns::URLRequest copy = requestWithDefaultHeaders(request);
  // With this trait on, a request without parameters goes back with only its headers filled in and
  // skips HCApplyQuery. With it off, HCApplyQuery still runs with no query.
  if constexpr (Traits::parameterlessRequestUnchanged) {
    if (parameters.isNull()) return copy;
  }
  std::optional<std::string> query;
  if (!parameters.isNull()) {
    if (queryStringSerialization_) {
      // A local error tells a failure of the block apart from anything already stored in the
      // caller's error, and it works when the caller passes no error pointer.
      ns::Error serializationError;
      query = queryStringSerialization_(copy, parameters, &serializationError);
      if (serializationError) {
        ns::setError(error, serializationError);
        return std::nullopt;
      }
    } else if (style_ == HCHTTPRequestQueryStringDefaultStyle) {
      query = Traits::formEncodedQuery(parameters, stringEncoding_, error);
      // Here a missing query means the encoding failed, so no request is returned. From the custom
      // block, a missing query without an error is accepted and carried on to HCApplyQuery.
      if (!query) return std::nullopt;
    }
  }
  // The choice between URI and body is made on the copy that is being returned, and a false result
  // discards that copy.
  if (!HCApplyQuery(copy, query, encodesParametersInURI(copy), stringEncoding_, Traits::emptyQueryInURI, error))
    return std::nullopt;
  return copy;
}

template <class Traits>
std::optional<ns::URLRequest> HCHTTPRequestSerializerT<Traits>::multipartFormRequestWithMethod(
    const std::string& method, const std::string& URLString, const ns::Value& parameters, const ConstructingBody& block,
    ns::Error* error) const {
  // The trait turns these two methods into a thrown exception, not an error result, so callers of
  // such an instantiation must not expect nullopt for them.
  if constexpr (Traits::refusesMultipartGETAndHEAD) {
    if (method == "GET" || method == "HEAD")
      throw ns::Exception(
          ns::InvalidArgumentException,
          ns::format("Invalid parameter not satisfying: %@",
                     "method && ![method isEqualToString:@\"GET\"] && ![method isEqualToString:@\"HEAD\"]"));
  }
  // The parameters are deliberately not passed on: a null value keeps them out of the query and
  // body, and they are added as form parts below instead.
  auto request = requestWithMethod(method, URLString, ns::Value(), error);
  if (!request) return std::nullopt;
  // Clears any body left by the plain serialization before the form takes over the request.
  request->setHTTPBody(std::nullopt);
  typename Traits::StreamingMultipartFormData form(*request, 4);
  // Parameters are appended before the caller's block runs, so their parts precede whatever the
  // block adds. An empty block is allowed and leaves just the parameters.
  HCAppendFormParameters(form, parameters, stringEncoding_);
  if (block) block(form);
  return form.requestByFinalizingMultipartFormData();
}

// Passes the work to HCRequestWritingBodyStreamToFile and gives up ownership of the completion
// handler by moving it.
template <class Traits>
ns::URLRequest HCHTTPRequestSerializerT<Traits>::requestWithMultipartFormRequest(const ns::URLRequest& request,
                                                                                 const ns::URL& fileURL,
                                                                                 WriteCompletion completion) const {
  return HCRequestWritingBodyStreamToFile(request, fileURL, std::move(completion));
}

// Replaces the whole header map, so a default header that was removed from the original does not
// come back from the copy's constructor. The query block is copied along with the style because it
// takes precedence over it.
template <class Traits>
void HCHTTPRequestSerializerT<Traits>::copyBaseTo(HCHTTPRequestSerializerT& copy) const {
  copy.headers_ = headers_;
  copy.style_ = style_;
  copy.queryStringSerialization_ = queryStringSerialization_;
}

template <class Traits>
std::shared_ptr<HCHTTPRequestSerializerT<Traits>> HCHTTPRequestSerializerT<Traits>::copy() const {
  auto copy = std::make_shared<HCHTTPRequestSerializerT>();
  copyBaseTo(*copy);
  return copy;
}

// Archives the headers as a dictionary and the style as an integer. The custom query block is a
// callable and is not written, so a decoded serializer works from its style alone.
template <class Traits>
void HCHTTPRequestSerializerT<Traits>::encodeWithCoder(ns::KeyedArchiver& coder) const {
  ns::Dictionary headers;
  for (const auto& [field, value] : headers_) headers.set(field, value);
  coder.encodeObject(ns::Value(std::move(headers)), "mutableHTTPRequestHeaders");
  coder.encodeInteger(static_cast<std::int64_t>(style_), "queryStringSerializationStyle");
}

// Reads what encodeWithCoder writes, so the keys must stay identical in both.
template <class Traits>
void HCHTTPRequestSerializerT<Traits>::decodeBase(ns::KeyedUnarchiver& coder) {
  const ns::Value headers = coder.decodeObject("mutableHTTPRequestHeaders");
  if (const ns::Dictionary* dict = headers.getDictionary()) {
    // The constructor's defaults are cleared only once a dictionary has been found; without one
    // they remain. Entries whose value is not a string are skipped.
    headers_.clear();
    for (const auto& [field, value] : *dict)
      if (value.isString()) headers_[field] = *value.getString();
  }
  style_ = static_cast<std::uint64_t>(coder.decodeInteger("queryStringSerializationStyle"));
}

template <class Traits>
std::shared_ptr<HCHTTPRequestSerializerT<Traits>> HCHTTPRequestSerializerT<Traits>::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<HCHTTPRequestSerializerT>();
  s->decodeBase(coder);
  return s;
}

// The first three names have to agree with those HCRegisterRequestSerializerClasses registers,
// which holds because both take them from Traits. The remaining names cover the header dictionary,
// its strings and archived numbers.
template <class Traits>
std::vector<std::string> HCHTTPRequestSerializerT<Traits>::archiveClassNames() {
  return {Traits::httpSerializerName,
          Traits::jsonSerializerName,
          Traits::propertyListSerializerName,
          "NSDictionary",
          "NSMutableDictionary",
          "NSString",
          "NSNumber"};
}

// --- JSON -------------------------------------------------------------------------------

template <class Traits>
std::shared_ptr<HCJSONRequestSerializerT<Traits>> HCJSONRequestSerializerT<Traits>::serializerWithWritingOptions(
    unsigned options) {
  auto s = std::make_shared<HCJSONRequestSerializerT>();
  s->writingOptions_ = options;
  return s;
}

// Writes the parameters as a JSON body unless the method belongs in the URI, where the base class
// encodes them as a query. Null parameters leave both the body and Content-Type alone.
template <class Traits>
std::optional<ns::URLRequest> HCJSONRequestSerializerT<Traits>::requestBySerializingRequest(
    const ns::URLRequest& request, const ns::Value& parameters, ns::Error* error) const {
  if (this->encodesParametersInURI(request))
    return HCHTTPRequestSerializerT<Traits>::requestBySerializingRequest(request, parameters, error);
  ns::URLRequest copy = this->requestWithDefaultHeaders(request);
  if (!parameters.isNull()) {
    // A Content-Type from the request or from the default headers is kept, so a caller can send a
    // more specific JSON type.
    if (!copy.valueForHTTPHeaderField("Content-Type")) copy.setValue("application/json", "Content-Type");
    ns::Error writeError;
    auto body = ns::JSON::writeData(parameters, writingOptions_, &writeError);
    if (body) {
      copy.setHTTPBody(std::move(*body));
    } else {
      // When writing fails, the request is still returned without a new body, so the caller learns
      // of the failure from error and not from a missing result.
      ns::setError(error, writeError);
    }
  }
  return copy;
}

// Builds the same concrete type first and then lays the base state over it, so the copy keeps
// producing JSON.
template <class Traits>
std::shared_ptr<HCHTTPRequestSerializerT<Traits>> HCJSONRequestSerializerT<Traits>::copy() const {
  auto copy = serializerWithWritingOptions(writingOptions_);
  this->copyBaseTo(*copy);
  return copy;
}

template <class Traits>
void HCJSONRequestSerializerT<Traits>::encodeWithCoder(ns::KeyedArchiver& coder) const {
  HCHTTPRequestSerializerT<Traits>::encodeWithCoder(coder);
  coder.encodeInteger(writingOptions_, "writingOptions");
}

// The order mirrors encodeWithCoder: shared base state first, then the writing options under their
// own key.
template <class Traits>
std::shared_ptr<HCJSONRequestSerializerT<Traits>> HCJSONRequestSerializerT<Traits>::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<HCJSONRequestSerializerT>();
  s->decodeBase(coder);
  s->writingOptions_ = static_cast<unsigned>(coder.decodeInteger("writingOptions"));
  return s;
}

// --- property list ----------------------------------------------------------------------

template <class Traits>
std::shared_ptr<HCPropertyListRequestSerializerT<Traits>>
HCPropertyListRequestSerializerT<Traits>::serializerWithFormat(unsigned format, unsigned writeOptions) {
  auto s = std::make_shared<HCPropertyListRequestSerializerT>();
  s->format_ = format;
  s->writeOptions_ = writeOptions;
  return s;
}

// Follows the same steps as the JSON version: URI methods go to the base class, an existing
// Content-Type is kept, and a write failure sets error while the request is still returned.
template <class Traits>
std::optional<ns::URLRequest> HCPropertyListRequestSerializerT<Traits>::requestBySerializingRequest(
    const ns::URLRequest& request, const ns::Value& parameters, ns::Error* error) const {
  if (this->encodesParametersInURI(request))
    return HCHTTPRequestSerializerT<Traits>::requestBySerializingRequest(request, parameters, error);
  ns::URLRequest copy = this->requestWithDefaultHeaders(request);
  if (!parameters.isNull()) {
    if (!copy.valueForHTTPHeaderField("Content-Type")) copy.setValue("application/x-plist", "Content-Type");
    ns::Error writeError;
    // The stored format number is cast to the enum without a check, so it has to be a valid
    // ns::PropertyList::Format value when the serializer is configured.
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

template <class Traits>
std::shared_ptr<HCHTTPRequestSerializerT<Traits>> HCPropertyListRequestSerializerT<Traits>::copy() const {
  auto copy = serializerWithFormat(format_, writeOptions_);
  this->copyBaseTo(*copy);
  return copy;
}

template <class Traits>
void HCPropertyListRequestSerializerT<Traits>::encodeWithCoder(ns::KeyedArchiver& coder) const {
  HCHTTPRequestSerializerT<Traits>::encodeWithCoder(coder);
  coder.encodeInteger(format_, "format");
  // Stored as a number object while format is a plain integer. initWithCoder reads each one back
  // by the matching call, so changing one side means changing the other.
  coder.encodeObject(ns::Value(static_cast<std::uint64_t>(writeOptions_)), "writeOptions");
}

template <class Traits>
std::shared_ptr<HCPropertyListRequestSerializerT<Traits>> HCPropertyListRequestSerializerT<Traits>::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<HCPropertyListRequestSerializerT>();
  s->decodeBase(coder);
  s->format_ = static_cast<unsigned>(coder.decodeInteger("format"));
  s->writeOptions_ = static_cast<unsigned>(coder.decodeObject("writeOptions").unsignedValue());
  return s;
}

// Registers the three classes with the unarchiver under the traits' names.
template <class Traits>
bool HCRegisterRequestSerializerClasses() {
  // Registration has to happen before an archive holding these class names is decoded.
  ns::KeyedUnarchiver::registerClass<HCHTTPRequestSerializerT<Traits>>(Traits::httpSerializerName);
  ns::KeyedUnarchiver::registerClass<HCJSONRequestSerializerT<Traits>>(Traits::jsonSerializerName);
  ns::KeyedUnarchiver::registerClass<HCPropertyListRequestSerializerT<Traits>>(Traits::propertyListSerializerName);
  // The constant result lets a call serve as the initializer of a static variable, which runs the
  // registration at startup.
  return true;
}
