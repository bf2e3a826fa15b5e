/*
 * Runs the shared typed response suites against the share client, with VVSocialTestSide supplying
 * its classes, names and differing flags. The two hand-written tests feed made-up HTTP replies
 * straight to VVSocialJSONResponseSerializer, with no network involved. Each looks at the returned
 * object and the ns::Error separately, because the serializer can return both, either one or
 * neither.
 */
#include "share/net/tests/VVSocialTestSide.h"
#include "testkit/httpclient/ResponseSerializationSuites.h"

namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, ResponseValidation, VVSocialTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, JSONResponseSerializer, VVSocialTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, XMLParserResponseSerializer, VVSocialTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, PropertyListResponseSerializer, VVSocialTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, ImageResponseSerializer, VVSocialTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, CompoundResponseSerializer, VVSocialTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, ResponseSerializerArchiving, VVSocialTestSide);

// Unlike the HTTP client, the share client leaves an empty body out of a validation error.
TEST(ResponseValidation, EmptyBodiesAreNotPutInTheError) {
  // A 404 with an accepted content type fails on its status alone, so -1011 is the only failure in
  // play when the body key is looked up.
  auto serializer = VVSocialJSONResponseSerializer::serializer();
  ns::Error error;
  EXPECT_FALSE(serializer->validateResponse(httpResponse(404, "application/json"), ns::Data(), &error));
  EXPECT_EQ(error.code(), -1011);
  EXPECT_FALSE(error.userInfo().contains(VVSocialNetworkingOperationFailingURLResponseDataErrorKey));
}

// The table pairs the returned object with the error code, since one does not imply the other. A
// 500 with a good JSON body yields the object and -1011 together, while an empty body yields no
// object and code 0.
TEST(JSONResponseSerializer, DecodesTextInTheDeclaredCharset) {
  auto json = VVSocialJSONResponseSerializer::serializer();
  struct Case {
    const char* name;
    long status;
    const char* type;
    std::string body;
    bool object;
    std::int64_t code;
  };
  // The UTF-16 bodies contain zero bytes, so they are built with an explicit length; from the bare
  // literal, the string would end at the first zero.
  const Case cases[] = {
      {"plain", 200, "application/json", "{\"a\":1}", true, 0},
      {"status only fails: object and -1011", 500, "application/json", "{\"a\":1}", true, -1011},
      {"wrong type", 200, "text/html", "{\"a\":1}", false, -1016},
      {"one space", 200, "application/json", " ", false, 0},
      {"two spaces", 200, "application/json", "  ", false, 3840},
      {"empty", 200, "application/json", "", false, 0},
      {"latin-1", 200, "application/json; charset=iso-8859-1", "{\"a\":\"caf\xe9\"}", true, 0},
      {"bytes that are not UTF-8", 200, "application/json", "{\"a\":\"caf\xe9\"}", false, 0},
      {"malformed", 200, "application/json", "{\"a\":", false, 3840},
      {"UTF-16 with a lone surrogate", 200, "application/json; charset=utf-16be", std::string("\0{\xd8\0\0}", 6), false,
       -1016},
      {"UTF-16 cut in a unit", 200, "application/json; charset=utf-16be", std::string("\0{\0", 3), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh error for each case, so an expected code of 0 cannot be confused with a leftover
    // from the case before.
    ns::Error error;
    auto object = json->responseObjectForResponse(httpResponse(c.status, c.type), bytes(c.body), &error);
    EXPECT_EQ(object.has_value(), c.object);
    EXPECT_EQ(error.code(), c.code);
  }
  ns::Error error;
  auto latin = json->responseObjectForResponse(httpResponse(200, "application/json; charset=iso-8859-1"),
                                               bytes("{\"a\":\"caf\xe9\"}"), &error);
  ASSERT_TRUE(latin);
  // The single Latin-1 byte E9 comes back as the two UTF-8 bytes C3 A9, which shows that the
  // declared charset was used.
  EXPECT_EQ((*latin)["a"].stringValue(), "caf\xc3\xa9");
  // Text that decodes but has no UTF-8 form is named as such.
  EXPECT_FALSE(json->responseObjectForResponse(httpResponse(200, "application/json; charset=utf-16le"),
                                               bytes(std::string("{\0\"\0\0\xdc\"\0}\0", 10)), &error));
  EXPECT_EQ(error.domain(), VVSocialURLResponseSerializationErrorDomain);
  EXPECT_EQ(error.localizedDescription(), "Data failed decoding as a UTF-8 string");
  // The unit DC00 (bytes 00 DC, little-endian) is a lone surrogate, shown in the reason as U+FFFD,
  // in UTF-8 EF BF BD.
  EXPECT_EQ(error.localizedFailureReason(), "Could not decode string: {\"\xef\xbf\xbd\"}");
  // A parse error carries the status error under it.
  EXPECT_FALSE(json->responseObjectForResponse(httpResponse(500, "application/json"), bytes("{"), &error));
  EXPECT_EQ(error.code(), 3840);
  ASSERT_TRUE(error.underlyingError());
  EXPECT_EQ(error.underlyingError()->code(), -1011);
}

}  // namespace
