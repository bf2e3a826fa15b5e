#pragma once

// The HTTP-verb front of the URL session manager: a base URL for relative paths, a request
// serializer (form encoding by default) and one operation per verb that builds the
// request, makes the task, resumes it and reports through a success or a failure closure
// on the completion queue. Replies are parsed by the response serializer (JSON by default).
//
// A request that cannot be built is reported asynchronously to the failure closure, with
// no task, and the operation answers null.

#include "httpclient/HCHTTPSessionManagerTemplate.h"
#include "share/net/VVSocialURLRequestSerialization.h"
#include "share/net/VVSocialURLSessionManager.h"

// The HTTP client's manager with the share client's types and names; its archives and copies
// do not keep the security policy (they start with the default one), and its verbs take no
// progress closures.
struct VVSocialHTTPSessionManagerTraits {
  using URLTraits = VVSocialURLSessionManagerTraits;
  using RequestSerializer = VVSocialHTTPRequestSerializer;
  static constexpr const char* httpSessionManagerName = "VVSocialHTTPSessionManager";
  static constexpr bool keepsSecurityPolicy = false;
};

using VVSocialHTTPSessionManager = HCHTTPSessionManagerT<VVSocialHTTPSessionManagerTraits>;
extern template class HCHTTPSessionManagerT<VVSocialHTTPSessionManagerTraits>;
