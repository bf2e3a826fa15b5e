#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ns/Data.h"
#include "ns/Object.h"
#include "ns/URL.h"
#include "ns/url/HTTPHeaderFields.h"

namespace ns {

class InputStream;

// Cache policies, with the platform's values.
enum class URLRequestCachePolicy : unsigned {
  UseProtocolCachePolicy = 0,
  ReloadIgnoringLocalCacheData = 1,
  ReturnCacheDataElseLoad = 2,
  ReturnCacheDataDontLoad = 3,
  ReloadIgnoringLocalAndRemoteCacheData = 4,
  ReloadRevalidatingCacheData = 5,
};

// Network service types, with the platform's values; recorded only (Linux has no traffic
// classes that would follow them).
enum class URLRequestNetworkServiceType : unsigned {
  Default = 0,
  VoIP = 1,
  Video = 2,
  Background = 3,
  Voice = 4,
  CallSignaling = 11,
};

// A URL load request: the URL, the HTTP method, header fields and a body (bytes or a
// stream), with the loading options of the platform.
//
// A plain value: copies are independent, except that a body stream is one shared object
// (a stream is read once; a loader that must send the body again asks for a new stream).
// Setting a body replaces the other kind of body. One thread at a time per object.
//
// timeoutInterval is the longest idle time between bytes sent or received (not the whole
// load), 60 s by default; it follows the process clock, so tests can drive it with the
// manual clock.
class URLRequest : public Object {
public:
  static constexpr double DefaultTimeoutInterval = 60;

  URLRequest() = default;
  explicit URLRequest(std::optional<URL> url,
                      URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy,
                      double timeoutInterval = DefaultTimeoutInterval);
  // A request for the URL text; no URL when the text does not parse.
  static URLRequest withString(std::string_view urlText);

  const std::optional<URL>& url() const { return url_; }
  void setURL(std::optional<URL> url) { url_ = std::move(url); }
  URLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(URLRequestCachePolicy policy) { cachePolicy_ = policy; }
  double timeoutInterval() const { return timeoutInterval_; }
  void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }
  // The URL that decides first-party cookie rules; recorded.
  const std::optional<URL>& mainDocumentURL() const { return mainDocumentURL_; }
  void setMainDocumentURL(std::optional<URL> url) { mainDocumentURL_ = std::move(url); }
  URLRequestNetworkServiceType networkServiceType() const { return networkServiceType_; }
  void setNetworkServiceType(URLRequestNetworkServiceType type) { networkServiceType_ = type; }
  bool allowsCellularAccess() const { return allowsCellularAccess_; }
  void setAllowsCellularAccess(bool allow) { allowsCellularAccess_ = allow; }

  // "GET" unless set.
  const std::string& HTTPMethod() const { return method_; }
  void setHTTPMethod(std::string method) { method_ = std::move(method); }
  const HTTPHeaderFields& allHTTPHeaderFields() const { return headers_; }
  // Replaces every field.
  void setAllHTTPHeaderFields(HTTPHeaderFields fields) { headers_ = std::move(fields); }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const { return headers_.value(name); }
  // Sets (replacing a field of the same name, ASCII case ignored) or, with nullopt, removes.
  void setValue(std::optional<std::string_view> value, std::string_view field);
  // Appends to an existing field with ", ", or sets it.
  void addValue(std::string_view value, std::string_view field) { headers_.add(field, value); }

  const std::optional<Data>& HTTPBody() const { return body_; }
  void setHTTPBody(std::optional<Data> body);
  const std::shared_ptr<InputStream>& HTTPBodyStream() const { return bodyStream_; }
  void setHTTPBodyStream(std::shared_ptr<InputStream> stream);

  bool HTTPShouldHandleCookies() const { return shouldHandleCookies_; }
  void setHTTPShouldHandleCookies(bool handle) { shouldHandleCookies_ = handle; }
  // Recorded; the loader never pipelines HTTP/1.1 requests.
  bool HTTPShouldUsePipelining() const { return shouldUsePipelining_; }
  void setHTTPShouldUsePipelining(bool pipelining) { shouldUsePipelining_ = pipelining; }

  std::string className() const override { return "NSURLRequest"; }
  // "<NSURLRequest: 0x...> { URL: <absolute URL> }"
  std::string description() const override;
  // Same URL, method, fields, body bytes (or the same stream object) and options.
  bool isEqual(const Object& other) const override;
  friend bool operator==(const URLRequest& a, const URLRequest& b) { return a.isEqual(b); }

private:
  std::optional<URL> url_;
  URLRequestCachePolicy cachePolicy_ = URLRequestCachePolicy::UseProtocolCachePolicy;
  double timeoutInterval_ = DefaultTimeoutInterval;
  std::optional<URL> mainDocumentURL_;
  URLRequestNetworkServiceType networkServiceType_ = URLRequestNetworkServiceType::Default;
  bool allowsCellularAccess_ = true;
  std::string method_ = "GET";
  HTTPHeaderFields headers_;
  std::optional<Data> body_;
  std::shared_ptr<InputStream> bodyStream_;
  bool shouldHandleCookies_ = true;
  bool shouldUsePipelining_ = false;
};

// The platform's name for the request whose properties may be set; ours are all settable.
using MutableURLRequest = URLRequest;

}  // namespace ns
