#include "httpclient/tests/HCTestSide.h"
#include "testkit/httpclient/MultipartFormDataSuites.h"

namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(HC, MultipartFormData, HCTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(HC, MultipartBodyStream, HCTestSide);

// Names are percent-escaped, so they can neither end the quoted text nor start a header.
TEST(MultipartFormData, QuotesAndLineBreaksInNamesCannotForgeHeaders) {
  HCStreamingMultipartFormData form(postRequest(), 4);
  form.appendPartWithFileData(bytes("x"), "a\"b", "evil\r\nX-Injected: 1\".txt", "text/plain");
  auto request = form.requestByFinalizingMultipartFormData();
  const std::string body = bodyOf(request);
  EXPECT_NE(body.find("name=\"a%22b\"; filename=\"evil%0D%0AX-Injected: 1%22.txt\""), std::string::npos);
  auto parts = testkit::parseMultipart(body, form.boundary());
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_FALSE((*parts)[0].header("X-Injected"));
}

}  // namespace
