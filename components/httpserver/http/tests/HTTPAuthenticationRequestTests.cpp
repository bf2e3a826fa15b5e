/*
 * Checks how an "Authorization" field is split into its scheme and parameters. The tests put the
 * field into a real request head, let HTTPAuthenticationRequest read it from the message and
 * compare what its accessors answer. Some cases call the static sub-field readers directly on a
 * text, which needs no request.
 */
#include <gtest/gtest.h>

#include <string>

#include "httpserver/http/HTTPAuthenticationRequest.h"

namespace {

// An empty text leaves the field out altogether instead of sending it without a value. EXPECT is
// used because gtest's ASSERT macros cannot return from a function that has a result.
HTTPMessage requestWith(const std::string& authorization) {
  HTTPMessage request;
  std::string head = "GET /x HTTP/1.1\r\n";
  if (!authorization.empty()) head += "Authorization: " + authorization + "\r\n";
  head += "\r\n";
  EXPECT_TRUE(request.appendData(head));
  return request;
}

TEST(HTTPAuthenticationRequest, ReadsEveryDigestParameter) {
  const HTTPAuthenticationRequest auth(requestWith(
      R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
      R"(uri="/dir/index.html", qop=auth, nc=00000001, cnonce="0a4f113b", )"
      R"(response="6629fae49393a05397450978507c4ef1", opaque="5ccc069c403ebaf9f0171e9517f40e41")"));
  EXPECT_TRUE(auth.isDigest());
  EXPECT_FALSE(auth.isBasic());
  EXPECT_EQ(auth.username(), "Mufasa");
  EXPECT_EQ(auth.realm(), "testrealm@host.com");
  EXPECT_EQ(auth.nonce(), "dcd98b7102dd2f0e8b11d0f600bfb0c093");
  EXPECT_EQ(auth.uri(), "/dir/index.html");
  EXPECT_EQ(auth.qop(), "auth");
  // The count stays text, so its leading zeros survive; a digest computed over it needs the
  // characters as sent.
  EXPECT_EQ(auth.nc(), "00000001");
  EXPECT_EQ(auth.cnonce(), "0a4f113b");
  EXPECT_EQ(auth.response(), "6629fae49393a05397450978507c4ef1");
}

TEST(HTTPAuthenticationRequest, ParametersAreFoundOnlyUnderTheirOwnName) {
  // cnonce comes first; a plain text search for nonce=" would find its value.
  const HTTPAuthenticationRequest auth(
      requestWith(R"(digest cnonce="client", nonce="server", username="a\"b,c", qop="auth", nc=1)"));
  // The scheme was written "digest" here, so its letter case must not matter.
  EXPECT_TRUE(auth.isDigest());
  EXPECT_EQ(auth.cnonce(), "client");
  EXPECT_EQ(auth.nonce(), "server");
  EXPECT_EQ(auth.username(), "a\"b,c");  // escapes and commas inside a quoted value
  EXPECT_EQ(auth.qop(), "auth");         // quoted although a token
  EXPECT_EQ(auth.nc(), "1");
  EXPECT_EQ(auth.realm(), std::nullopt);

  // A parameter quoted where a token belongs, or the reverse, is not taken.
  EXPECT_EQ(HTTPAuthenticationRequest::nonquotedSubHeaderFieldValue("nc", R"(Digest nc="00000001")"), std::nullopt);
  EXPECT_EQ(HTTPAuthenticationRequest::quotedSubHeaderFieldValue("nonce", "Digest nonce=abc"), std::nullopt);
  // Three things at once: the name matches in another letter case, spaces around "=" are allowed,
  // and cnonce is passed over although its name ends in "nonce".
  EXPECT_EQ(HTTPAuthenticationRequest::quotedSubHeaderFieldValue("NONCE", R"(Digest cnonce="x",nonce = "y")"), "y");
}

TEST(HTTPAuthenticationRequest, MalformedListsGiveNoParameters) {
  const char* fields[] = {
      R"(Digest username="open)",
      R"(Digest username="a" realm="b")",  // no comma between
      R"(Digest username="a", =b)",
      R"(Digest username="a", nc=1 2)",
  };
  // The scheme is still recognized, yet no parameter comes out. In the last three fields
  // username="a" is well formed by itself, so a list with one broken item must be refused as a
  // whole, not read up to the fault.
  for (const char* field : fields) {
    const HTTPAuthenticationRequest auth(requestWith(field));
    EXPECT_TRUE(auth.isDigest()) << field;
    EXPECT_EQ(auth.username(), std::nullopt) << field;
    EXPECT_EQ(auth.nc(), std::nullopt) << field;
  }
}

TEST(HTTPAuthenticationRequest, BasicAndMissingFields) {
  const HTTPAuthenticationRequest basic(requestWith("BASIC   QWgmTVQrizupeAZnTFYvy4DjXS==  "));
  EXPECT_TRUE(basic.isBasic());
  EXPECT_FALSE(basic.isDigest());
  // The three spaces after the scheme and the two at the end are not part of the credentials,
  // while the "=" padding is.
  EXPECT_EQ(basic.base64Credentials(), "QWgmTVQrizupeAZnTFYvy4DjXS==");
  // Basic credentials are left encoded: username answers for Digest parameters alone.
  EXPECT_EQ(basic.username(), std::nullopt);

  const HTTPAuthenticationRequest none(requestWith(""));
  EXPECT_FALSE(none.isBasic());
  EXPECT_FALSE(none.isDigest());
  const HTTPAuthenticationRequest other(requestWith("Bearer abc"));
  EXPECT_FALSE(other.isBasic());
  EXPECT_FALSE(other.isDigest());
  // An unknown scheme must not have its text taken for Basic credentials.
  EXPECT_EQ(other.base64Credentials(), std::nullopt);
}

}  // namespace
