/*
 * Instantiates the shared session manager template for the share client's traits and registers it
 * under its archive name.
 */
#include "share/net/VVSocialHTTPSessionManager.h"

#include "httpclient/HCHTTPSessionManagerTemplateImpl.h"

namespace {

const bool kVVSocialHTTPSessionManagerRegistered =
    (ns::KeyedUnarchiver::registerClass<VVSocialHTTPSessionManager>("VVSocialHTTPSessionManager"), true);

}  // namespace

template class HCHTTPSessionManagerT<VVSocialHTTPSessionManagerTraits>;
