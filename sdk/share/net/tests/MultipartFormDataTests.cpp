/*
 * Runs the shared multipart suites against the VVSocial form and body stream, then checks header
 * line breaks and a field followed by a picture. Parts are appended to a form, finalizing yields
 * the request, and the tests read the body back from that request.
 */
#include "ns/Exception.h"
#include "share/net/tests/VVSocialTestSide.h"
#include "testkit/httpclient/MultipartFormDataSuites.h"

namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, MultipartFormData, VVSocialTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, MultipartBodyStream, VVSocialTestSide);

TEST(MultipartFormData, LineBreaksInPartHeadersAreRefused) {
  VVSocialStreamingMultipartFormData form(postRequest(), 4);
  EXPECT_THROW(form.appendPartWithFileData(bytes("x"), "a", "evil\r\nX-Injected: 1.txt", "text/plain"), ns::Exception);
  EXPECT_THROW(form.appendPartWithFormData(bytes("x"), "a\nb"), ns::Exception);
  EXPECT_THROW(form.appendPartWithHeaders({{"X-A", "1\r"}}, bytes("x")), ns::Exception);
  // A refused part must leave nothing behind, not even an opened header, or the next part would
  // follow broken output.
  EXPECT_TRUE(form.bodyStream()->isEmpty());
  // Quotes are written as given.
  form.appendPartWithFormData(bytes("x"), "a\"b");
  EXPECT_NE(bodyOf(form.requestByFinalizingMultipartFormData()).find("name=\"a\"b\""), std::string::npos);
}

TEST(MultipartFormData, TheSharePicturePartFollowsTheFields) {
  VVSocialStreamingMultipartFormData form(postRequest(), 4);
  form.appendPartWithFormData(bytes("hello"), "status");
  form.appendPartWithFileData(bytes("GIF89a"), "pic", "pic.gif", "file-data");
  auto request = form.requestByFinalizingMultipartFormData();
  const std::string body = bodyOf(request);
  // The announced length has to equal the bytes really streamed, boundaries and part headers
  // included.
  EXPECT_EQ(std::to_string(body.size()), request.valueForHTTPHeaderField("Content-Length"));
  auto parts = testkit::parseMultipart(body, form.boundary());
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[1].header("Content-Disposition"), "form-data; name=\"pic\"; filename=\"pic.gif\"");
  EXPECT_EQ((*parts)[1].header("Content-Type"), "file-data");
  EXPECT_EQ((*parts)[1].body, "GIF89a");
}

}  // namespace
