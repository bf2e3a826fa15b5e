#include "ns/url/CachedURLResponse.h"

#include <typeinfo>

namespace ns {

CachedURLResponse::CachedURLResponse(std::shared_ptr<URLResponse> response, Data data, Value userInfo,
                                     URLCacheStoragePolicy storagePolicy)
    : response_(std::move(response)),
      data_(std::move(data)),
      userInfo_(std::move(userInfo)),
      storagePolicy_(storagePolicy) {
  // The exact type first: it is the usual one, and much cheaper to check than a cast.
  const URLResponse* r = response_.get();
  const auto* http = r && typeid(*r) == typeid(HTTPURLResponse) ? static_cast<const HTTPURLResponse*>(r)
                                                                : dynamic_cast<const HTTPURLResponse*>(r);
  if (http) terms_ = HTTPCacheTerms::of(*http);
}

}  // namespace ns
