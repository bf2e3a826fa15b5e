#include "ns/url/CachedURLResponse.h"

namespace ns {

CachedURLResponse::CachedURLResponse(std::shared_ptr<URLResponse> response, Data data, Value userInfo,
                                     URLCacheStoragePolicy storagePolicy)
    : response_(std::move(response)),
      data_(std::move(data)),
      userInfo_(std::move(userInfo)),
      storagePolicy_(storagePolicy) {}

}  // namespace ns
