#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ns/Coding.h"
#include "ns/Object.h"
#include "ns/url/HTTPCookie.h"
#include "ns/url/HTTPHeaderFields.h"
#include "ns/url/URLRequest.h"

namespace ns {

class URLCache;
class HTTPCookieStorage;
class KeyedUnarchiver;
class URLCredentialStorage;

// The settings a URL session is made with. A session copies its configuration when it is
// made, so changing a configuration afterwards does not change the session.
//
// Kinds: default (the process's shared cookie, credential and URL stores), ephemeral
// (stores of its own that live only in memory) and background (default settings plus an
// identifier; tasks run in this process like any other, since there is no system daemon to
// hand them to, and the background-events callback is never made).
//
// Time-outs follow the process clock: timeoutIntervalForRequest is the longest idle time
// between bytes (60 s), timeoutIntervalForResource the longest time a whole task may take
// (7 days). A request's own timeoutInterval replaces the first when it is shorter.
//
// Archiving keeps the kind and every setting. The stores are objects of this process, not
// settings: an unarchived configuration has the stores its kind makes (the shared ones, or
// fresh in-memory ones when ephemeral), and a store that was switched off stays off. An
// archived value out of its range fails the archive.
//
// A plain value object: one thread at a time; share copies.
class URLSessionConfiguration : public Object, public Coding {
public:
  static std::shared_ptr<URLSessionConfiguration> defaultSessionConfiguration();
  static std::shared_ptr<URLSessionConfiguration> ephemeralSessionConfiguration();
  static std::shared_ptr<URLSessionConfiguration> backgroundSessionConfiguration(std::string identifier);

  std::shared_ptr<URLSessionConfiguration> copy() const;

  // Present for background configurations.
  const std::optional<std::string>& identifier() const { return identifier_; }
  bool isEphemeral() const { return ephemeral_; }

  URLRequestCachePolicy requestCachePolicy() const { return requestCachePolicy_; }
  void setRequestCachePolicy(URLRequestCachePolicy policy) { requestCachePolicy_ = policy; }
  double timeoutIntervalForRequest() const { return timeoutIntervalForRequest_; }
  void setTimeoutIntervalForRequest(double seconds) { timeoutIntervalForRequest_ = seconds; }
  double timeoutIntervalForResource() const { return timeoutIntervalForResource_; }
  void setTimeoutIntervalForResource(double seconds) { timeoutIntervalForResource_ = seconds; }
  URLRequestNetworkServiceType networkServiceType() const { return networkServiceType_; }
  void setNetworkServiceType(URLRequestNetworkServiceType type) { networkServiceType_ = type; }
  bool allowsCellularAccess() const { return allowsCellularAccess_; }
  void setAllowsCellularAccess(bool allow) { allowsCellularAccess_ = allow; }
  bool isDiscretionary() const { return discretionary_; }
  void setDiscretionary(bool discretionary) { discretionary_ = discretionary; }
  bool sessionSendsLaunchEvents() const { return sendsLaunchEvents_; }
  void setSessionSendsLaunchEvents(bool sends) { sendsLaunchEvents_ = sends; }

  // Fields added to every request that does not set them itself.
  const HTTPHeaderFields& HTTPAdditionalHeaders() const { return additionalHeaders_; }
  void setHTTPAdditionalHeaders(HTTPHeaderFields fields) { additionalHeaders_ = std::move(fields); }
  // At most this many requests to one host and port run at once in a session (4); more
  // wait their turn, with their idle clock stopped.
  long HTTPMaximumConnectionsPerHost() const { return maxConnectionsPerHost_; }
  void setHTTPMaximumConnectionsPerHost(long count) { maxConnectionsPerHost_ = count; }
  bool HTTPShouldUsePipelining() const { return shouldUsePipelining_; }
  void setHTTPShouldUsePipelining(bool pipelining) { shouldUsePipelining_ = pipelining; }

  ns::HTTPCookieAcceptPolicy HTTPCookieAcceptPolicy() const { return cookieAcceptPolicy_; }
  void setHTTPCookieAcceptPolicy(ns::HTTPCookieAcceptPolicy policy) { cookieAcceptPolicy_ = policy; }
  bool HTTPShouldSetCookies() const { return shouldSetCookies_; }
  void setHTTPShouldSetCookies(bool set) { shouldSetCookies_ = set; }
  // The stores; null switches that store off for the session.
  const std::shared_ptr<ns::HTTPCookieStorage>& HTTPCookieStorage() const { return cookieStorage_; }
  void setHTTPCookieStorage(std::shared_ptr<ns::HTTPCookieStorage> storage) { cookieStorage_ = std::move(storage); }
  const std::shared_ptr<ns::URLCredentialStorage>& URLCredentialStorage() const { return credentialStorage_; }
  void setURLCredentialStorage(std::shared_ptr<ns::URLCredentialStorage> storage) {
    credentialStorage_ = std::move(storage);
  }
  const std::shared_ptr<ns::URLCache>& URLCache() const { return cache_; }
  void setURLCache(std::shared_ptr<ns::URLCache> cache) { cache_ = std::move(cache); }

  std::string className() const override { return "NSURLSessionConfiguration"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<URLSessionConfiguration> initWithCoder(KeyedUnarchiver& coder);

private:
  URLSessionConfiguration() = default;

  std::optional<std::string> identifier_;
  bool ephemeral_ = false;
  URLRequestCachePolicy requestCachePolicy_ = URLRequestCachePolicy::UseProtocolCachePolicy;
  double timeoutIntervalForRequest_ = 60;
  double timeoutIntervalForResource_ = 7 * 24 * 3600;
  URLRequestNetworkServiceType networkServiceType_ = URLRequestNetworkServiceType::Default;
  bool allowsCellularAccess_ = true;
  bool discretionary_ = false;
  bool sendsLaunchEvents_ = false;
  HTTPHeaderFields additionalHeaders_;
  long maxConnectionsPerHost_ = 4;
  bool shouldUsePipelining_ = false;
  ns::HTTPCookieAcceptPolicy cookieAcceptPolicy_ = ns::HTTPCookieAcceptPolicy::OnlyFromMainDocumentDomain;
  bool shouldSetCookies_ = true;
  std::shared_ptr<ns::HTTPCookieStorage> cookieStorage_;
  std::shared_ptr<ns::URLCredentialStorage> credentialStorage_;
  std::shared_ptr<ns::URLCache> cache_;
};

}  // namespace ns
