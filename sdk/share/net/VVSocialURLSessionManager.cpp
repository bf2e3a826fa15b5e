#include "share/net/VVSocialURLSessionManager.h"

#include "httpclient/HCURLSessionManagerTemplateImpl.h"

namespace {

// As the application's client: every task posts its state notices from load on.
const bool kVVSocialURLSessionManagerRegistered =
    (ns::KeyedUnarchiver::registerClass<VVSocialURLSessionManager>("VVSocialURLSessionManager"),
     ns::URLSessionTask::installStateNotices(), true);

}  // namespace

template class HCURLSessionManagerTaskDelegateT<VVSocialURLSessionManagerTraits>;
template class HCURLSessionManagerT<VVSocialURLSessionManagerTraits>;
