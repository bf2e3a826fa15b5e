#pragma once

// The HTTP-verb front of the URL session manager: a base URL for relative paths, a request
// serializer (form encoding by default) and one operation per verb that builds the
// request, makes the task, resumes it and reports through a success or a failure closure
// on the completion queue. Replies are parsed by the response serializer (JSON by default).
//
// A request that cannot be built is reported asynchronously to the failure closure, with
// no task, and the operation answers null.

#include "httpclient/HCHTTPSessionManagerTemplate.h"
#include "httpclient/HCURLRequestSerialization.h"
#include "httpclient/HCURLSessionManager.h"

struct HCHTTPSessionManagerTraits {
  using URLTraits = HCURLSessionManagerTraits;
  using RequestSerializer = HCHTTPRequestSerializer;
  static constexpr const char* httpSessionManagerName = "HCHTTPSessionManager";
  static constexpr bool keepsSecurityPolicy = true;
};

using HCHTTPSessionManager = HCHTTPSessionManagerT<HCHTTPSessionManagerTraits>;
extern template class HCHTTPSessionManagerT<HCHTTPSessionManagerTraits>;
