#include "httpclient/tests/HCTestSide.h"
#include "testkit/httpclient/RequestSerializationSuites.h"

namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(HC, FormEncodedQuery, HCTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(HC, HTTPRequestSerializer, HCTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(HC, JSONAndPropertyListRequestSerializers, HCTestSide);

}  // namespace
