#include "share/net/VVSocialURLRequestSerialization.h"

#include "httpclient/HCURLRequestSerializationImpl.h"

namespace {

const bool kVVSocialURLRequestSerializationRegistered =
    HCRegisterRequestSerializerClasses<VVSocialRequestSerializerTraits>();

}  // namespace

template class HCHTTPRequestSerializerT<VVSocialRequestSerializerTraits>;
template class HCJSONRequestSerializerT<VVSocialRequestSerializerTraits>;
template class HCPropertyListRequestSerializerT<VVSocialRequestSerializerTraits>;
