#include "share/net/VVSocialURLSessionManager.h"

#include "httpclient/HCURLSessionManagerTemplateImpl.h"

namespace {

const bool kRegistered =
    (ns::KeyedUnarchiver::registerClass<VVSocialURLSessionManager>("VVSocialURLSessionManager"), true);

}  // namespace

template class HCURLSessionManagerTaskDelegateT<VVSocialURLSessionManagerTraits>;
template class HCURLSessionManagerT<VVSocialURLSessionManagerTraits>;
