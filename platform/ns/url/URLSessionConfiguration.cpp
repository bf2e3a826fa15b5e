/*
 * Builds the three kinds of session configuration and moves them through a keyed archive. The
 * ephemeral and background factories both start from the default one and change only what differs,
 * so a change to the default factory reaches them too. Decoding reads and checks the values that
 * have a range or a type to meet, lets one of the factories make the object, then overwrites its
 * settings. Stores cross the archive only as flags telling whether each was set.
 */
#include "ns/url/URLSessionConfiguration.h"

#include <cmath>

#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/url/HTTPCookieStorage.h"
#include "ns/url/URLCache.h"
#include "ns/url/URLCredentialStorage.h"

namespace ns {

// The constructor leaves all three stores null, which means switched off, so they have to be
// filled in here. It is also private, which is why plain new is used: std::make_shared could not
// call it.
std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::defaultSessionConfiguration() {
  auto configuration = std::shared_ptr<URLSessionConfiguration>(new URLSessionConfiguration());
  configuration->cookieStorage_ = ns::HTTPCookieStorage::sharedHTTPCookieStorage();
  configuration->credentialStorage_ = ns::URLCredentialStorage::sharedCredentialStorage();
  configuration->cache_ = ns::URLCache::sharedURLCache();
  return configuration;
}

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::ephemeralSessionConfiguration() {
  // The default factory has just put in the shared stores, so each one must be replaced below; one
  // left out would have an ephemeral session use the process's shared store.
  auto configuration = defaultSessionConfiguration();
  configuration->ephemeral_ = true;
  // Stores of its own, in memory only.
  configuration->cookieStorage_ = std::make_shared<ns::HTTPCookieStorage>();
  configuration->credentialStorage_ = std::make_shared<ns::URLCredentialStorage>();
  // 4u << 20 is 4 * 1,048,576 = 4,194,304.
  configuration->cache_ = std::make_shared<ns::URLCache>(4u << 20, 0, std::nullopt);
  return configuration;
}

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::backgroundSessionConfiguration(
    std::string identifier) {
  auto configuration = defaultSessionConfiguration();
  configuration->identifier_ = std::move(identifier);
  return configuration;
}

// Copies member by member: settings become independent, but the store pointers still lead to the
// same objects. A copy of an ephemeral configuration therefore shares its cookies, credentials and
// cache with the source.
std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::copy() const {
  return std::shared_ptr<URLSessionConfiguration>(new URLSessionConfiguration(*this));
}

namespace {

// The initializer runs for its side effect; the comma operator drops the call's result and yields
// true. The string matches the one className() returns, so change both together.
const bool kRegistered = (KeyedUnarchiver::registerClass<URLSessionConfiguration>("NSURLSessionConfiguration"), true);

bool isCachePolicy(std::int64_t v) { return v >= 0 && v <= 5; }
// The accepted values have a gap: 4 and 11 pass, 5 to 10 do not.
bool isServiceType(std::int64_t v) { return (v >= 0 && v <= 4) || v == 11; }
bool isCookieAcceptPolicy(std::int64_t v) { return v >= 0 && v <= 2; }
// isfinite is needed besides the sign test, since positive infinity is greater than zero.
bool isInterval(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

// The key strings are the archive's format: initWithCoder() must read the same ones, and renaming
// one cuts off existing archives.
void URLSessionConfiguration::encodeWithCoder(KeyedArchiver& coder) const {
  if (identifier_) coder.encodeObject(Value(*identifier_), "identifier");
  coder.encodeBool(ephemeral_, "ephemeral");
  coder.encodeInt64(static_cast<std::int64_t>(requestCachePolicy_), "requestCachePolicy");
  coder.encodeDouble(timeoutIntervalForRequest_, "timeoutIntervalForRequest");
  coder.encodeDouble(timeoutIntervalForResource_, "timeoutIntervalForResource");
  coder.encodeInt64(static_cast<std::int64_t>(networkServiceType_), "networkServiceType");
  coder.encodeBool(allowsCellularAccess_, "allowsCellularAccess");
  coder.encodeBool(discretionary_, "discretionary");
  coder.encodeBool(sendsLaunchEvents_, "sessionSendsLaunchEvents");
  coder.encodeObject(additionalHeaders_.toValue(), "HTTPAdditionalHeaders");
  coder.encodeInt64(maxConnectionsPerHost_, "HTTPMaximumConnectionsPerHost");
  coder.encodeBool(shouldUsePipelining_, "HTTPShouldUsePipelining");
  coder.encodeInt64(static_cast<std::int64_t>(cookieAcceptPolicy_), "HTTPCookieAcceptPolicy");
  coder.encodeBool(shouldSetCookies_, "HTTPShouldSetCookies");
  coder.encodeBool(cookieStorage_ != nullptr, "usesHTTPCookieStorage");
  coder.encodeBool(credentialStorage_ != nullptr, "usesURLCredentialStorage");
  coder.encodeBool(cache_ != nullptr, "usesURLCache");
}

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::initWithCoder(KeyedUnarchiver& coder) {
  const Value identifier = coder.decodeObject("identifier");
  const bool ephemeral = coder.decodeBool("ephemeral");
  const std::int64_t cachePolicy = coder.decodeInt64("requestCachePolicy");
  const double requestTimeout = coder.decodeDouble("timeoutIntervalForRequest");
  const double resourceTimeout = coder.decodeDouble("timeoutIntervalForResource");
  const std::int64_t serviceType = coder.decodeInt64("networkServiceType");
  const Value headers = coder.decodeObject("HTTPAdditionalHeaders");
  const std::int64_t perHost = coder.decodeInt64("HTTPMaximumConnectionsPerHost");
  const std::int64_t acceptPolicy = coder.decodeInt64("HTTPCookieAcceptPolicy");
  // Tested before the ranges, so that a failed read is reported as itself and not replaced by the
  // range error below.
  if (coder.error()) return nullptr;
  // Raw integers are checked before they are cast to enums. Null is accepted for the identifier
  // and the headers; a service type of 7 or a per-host count of 0 fails the whole archive.
  if ((!identifier.isNull() && !identifier.isString()) || (!headers.isNull() && !headers.isDictionary()) ||
      !isCachePolicy(cachePolicy) || !isInterval(requestTimeout) || !isInterval(resourceTimeout) ||
      !isServiceType(serviceType) || perHost < 1 || !isCookieAcceptPolicy(acceptPolicy)) {
    coder.failWithError(
        Error(CocoaErrorDomain, CoderReadCorruptError,
              Value::dictionary({{DebugDescriptionErrorKey, "A session configuration setting is out of its range."}})));
    return nullptr;
  }
  // The identifier is looked at first, so an archive holding both an identifier and a true
  // ephemeral flag gives a background configuration. An empty string still counts as an
  // identifier.
  auto configuration = identifier.isString() ? backgroundSessionConfiguration(*identifier.getString())
                       : ephemeral           ? ephemeralSessionConfiguration()
                                             : defaultSessionConfiguration();
  configuration->requestCachePolicy_ = static_cast<URLRequestCachePolicy>(cachePolicy);
  configuration->timeoutIntervalForRequest_ = requestTimeout;
  configuration->timeoutIntervalForResource_ = resourceTimeout;
  configuration->networkServiceType_ = static_cast<URLRequestNetworkServiceType>(serviceType);
  configuration->allowsCellularAccess_ = coder.decodeBool("allowsCellularAccess");
  configuration->discretionary_ = coder.decodeBool("discretionary");
  configuration->sendsLaunchEvents_ = coder.decodeBool("sessionSendsLaunchEvents");
  configuration->additionalHeaders_ = HTTPHeaderFields::fromValue(headers);
  configuration->maxConnectionsPerHost_ = static_cast<long>(perHost);
  configuration->shouldUsePipelining_ = coder.decodeBool("HTTPShouldUsePipelining");
  configuration->cookieAcceptPolicy_ = static_cast<ns::HTTPCookieAcceptPolicy>(acceptPolicy);
  configuration->shouldSetCookies_ = coder.decodeBool("HTTPShouldSetCookies");
  // The factory has already installed a store, so a false flag has to remove it. A true flag keeps
  // the factory's store, even if the archived configuration had a custom one.
  if (!coder.decodeBool("usesHTTPCookieStorage")) configuration->cookieStorage_.reset();
  if (!coder.decodeBool("usesURLCredentialStorage")) configuration->credentialStorage_.reset();
  if (!coder.decodeBool("usesURLCache")) configuration->cache_.reset();
  // The flags were decoded after the first error test, so a failure among them shows up only here
  // and discards the filled-in object.
  return coder.error() ? nullptr : configuration;
}

}  // namespace ns
