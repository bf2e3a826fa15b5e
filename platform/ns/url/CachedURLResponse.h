#pragma once

#include <memory>

#include "ns/Data.h"
#include "ns/Object.h"
#include "ns/Value.h"
#include "ns/url/URLResponse.h"

namespace ns {

// Where a cached response may be kept, with the platform's values.
enum class URLCacheStoragePolicy : unsigned {
  Allowed = 0,
  AllowedInMemoryOnly = 1,
  NotAllowed = 2,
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

  std::string className() const override { return "NSCachedURLResponse"; }

private:
  std::shared_ptr<URLResponse> response_;
  Data data_;
  Value userInfo_;
  URLCacheStoragePolicy storagePolicy_;
};

}  // namespace ns
