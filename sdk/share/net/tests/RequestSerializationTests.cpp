#include "ns/Exception.h"
#include "share/net/tests/VVSocialTestSide.h"
#include "testkit/httpclient/RequestSerializationSuites.h"

namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, FormEncodedQuery, VVSocialTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, HTTPRequestSerializer, VVSocialTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, JSONAndPropertyListRequestSerializers, VVSocialTestSide);

TEST(ShareRequestSerializer, UnparsableURLsAndMultipartGETAreRefused) {
  auto serializer = VVSocialHTTPRequestSerializer::serializer();
  ns::Error error;
  EXPECT_FALSE(serializer->requestWithMethod("GET", "http://[::1", ns::Value(), &error));
  EXPECT_EQ(error.code(), ns::URLErrorBadURL);
  for (const char* method : {"GET", "HEAD"})
    EXPECT_THROW(
        (void)serializer->multipartFormRequestWithMethod(method, "http://127.0.0.1/up", ns::Value(), nullptr, nullptr),
        ns::Exception);
  // Only the exact texts are refused: "get" builds a plain request when nothing is appended.
  auto lower = serializer->multipartFormRequestWithMethod("get", "http://127.0.0.1/up", ns::Value(), nullptr, nullptr);
  ASSERT_TRUE(lower);
  EXPECT_FALSE(lower->HTTPBodyStream());
  EXPECT_FALSE(lower->valueForHTTPHeaderField("Content-Type"));
}

TEST(ShareRequestSerializer, TokenAuthorizationGoesIntoTheRequests) {
  auto serializer = VVSocialHTTPRequestSerializer::serializer();
  serializer->setAuthorizationHeaderFieldWithToken("abc123");
  EXPECT_EQ(serializer->valueForHTTPHeaderField("Authorization"), "Token token=\"abc123\"");
  auto request = serializer->requestWithMethod("GET", "http://127.0.0.1/p", ns::Value(), nullptr);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->valueForHTTPHeaderField("Authorization"), "Token token=\"abc123\"");
  serializer->clearAuthorizationHeader();
  EXPECT_FALSE(serializer->valueForHTTPHeaderField("Authorization"));
}

}  // namespace
