#pragma once

#include <memory>
#include <optional>

#include "ns/Data.h"
#include "ns/Date.h"
#include "ns/Object.h"
#include "ns/Value.h"
#include "ns/url/HTTPURLResponse.h"
#include "ns/url/URLResponse.h"

namespace ns {

// Where a cached response may be kept, with the platform's values.
enum class URLCacheStoragePolicy : unsigned {
  Allowed = 0,
  AllowedInMemoryOnly = 1,
  NotAllowed = 2,
};

// What an HTTP reply's own fields say about answering from a cache (see URLCache::isFresh),
// read once: a cache judges its entry on every load of the URL.
struct HTTPCacheTerms {
  bool noCache = false;       // Cache-Control no-cache
  bool hasValidator = false;  // ETag or Last-Modified
  std::optional<double> maxAge;
  bool hasExpires = false;
  std::optional<Date> expires;
  std::optional<Date> lastModified;
  std::optional<Date> date;  // read only when the lifetime depends on it
  double age = 0;            // the Age field

  static HTTPCacheTerms of(const HTTPURLResponse& response);
  // The freshness lifetime in seconds of the reply stored at storedAt, if it has one.
  std::optional<double> lifetime(const Date& storedAt) const;
};

// A response with its body as kept by a URL cache. Immutable.
class CachedURLResponse : public Object {
public:
  CachedURLResponse(std::shared_ptr<URLResponse> response, Data data, Value userInfo = Value(),
                    URLCacheStoragePolicy storagePolicy = URLCacheStoragePolicy::Allowed);

  const std::shared_ptr<URLResponse>& response() const { return response_; }
  const Data& data() const { return data_; }
  const Value& userInfo() const { return userInfo_; }
  URLCacheStoragePolicy storagePolicy() const { return storagePolicy_; }
  // Null unless the response is an HTTP reply.
  const HTTPCacheTerms* httpTerms() const { return terms_ ? &*terms_ : nullptr; }

  std::string className() const override { return "NSCachedURLResponse"; }

private:
  std::shared_ptr<URLResponse> response_;
  Data data_;
  Value userInfo_;
  URLCacheStoragePolicy storagePolicy_;
  std::optional<HTTPCacheTerms> terms_;
};

}  // namespace ns
