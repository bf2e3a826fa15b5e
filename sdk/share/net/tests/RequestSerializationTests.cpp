#include "httpclient/tests/RequestSerializationSuites.h"
#include "ns/Exception.h"
#include "share/net/tests/VVSocialTestSide.h"

namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, HTTPRequestSerializer, VVSocialTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, JSONAndPropertyListRequestSerializers, VVSocialTestSide);

TEST(FormEncodedQuery, WireFormat) {
  const std::pair<Value, std::string> cases[] = {
      {Value::dictionary(
           {{"p", "a/b?c"}, {"user", Value::dictionary({{"name", "x"}, {"tags", Value::array({"a", "b"})}})}}),
       "p=a%2Fb%3Fc&user[name]=x&user[tags][]=a&user[tags][]=b"},
      {Value::dictionary({{"b", 1}, {"a", Value::dictionary({{"y", Value::array({1, 2})}, {"x", 3}})}}),
       "a[x]=3&a[y][]=1&a[y][]=2&b=1"},
      // Every one of ":/?&=;+!@#$()',*" is escaped, in names and values; "-._~" never are;
      // brackets stay in names only.
      {Value::dictionary({{":/?&=;+!@#$()',*-._~[]", ":/?&=;+!@#$()',*-._~[]"}}),
       "%3A%2F%3F%26%3D%3B%2B%21%40%23%24%28%29%27%2C%2A-._~[]="
       "%3A%2F%3F%26%3D%3B%2B%21%40%23%24%28%29%27%2C%2A-._~%5B%5D"},
      {Value::dictionary({{"a", "x y%"}, {"n", Value()}}), "a=x%20y%25&n"},
      {Value::dictionary({{"text", "中文 ü"}}), "text=%E4%B8%AD%E6%96%87%20%C3%BC"},
      {Value::dictionary({{"9", 1}, {"10", 2}, {"flag", true}}), "10=2&9=1&flag=1"},
      {Value::dictionary(), ""},
  };
  for (const auto& [parameters, expected] : cases) EXPECT_EQ(VVSocialFormEncodedQuery(parameters), expected);
}

// The brackets of field names go literally in a form body; a URL cannot hold them, so in a
// query they go escaped, which a server reads the same.
TEST(ShareRequestSerializer, BracketsInNames) {
  auto serializer = VVSocialHTTPRequestSerializer::serializer();
  const Value parameters = Value::dictionary({{"user", Value::dictionary({{"tags", Value::array({"a[1]"})}})}});
  auto post = serializer->requestWithMethod("POST", "http://h/p", parameters, nullptr);
  ASSERT_TRUE(post);
  EXPECT_EQ(bodyText(*post), "user[tags][]=a%5B1%5D");
  auto get = serializer->requestWithMethod("GET", "http://h/p?x=1", parameters, nullptr);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->url()->absoluteString(), "http://h/p?x=1&user%5Btags%5D%5B%5D=a%5B1%5D");
}

// The string encoding writes the escapes of the query and the form body; a text it cannot
// write fails the request.
TEST(ShareRequestSerializer, QueryAndBodyInTheStringEncoding) {
  struct Case {
    std::uint64_t encoding;
    Value parameters;
    std::optional<std::string> query;  // nullopt: the request fails
  };
  const Case cases[] = {
      {4, Value::dictionary({{"t", "ü中"}}), "t=%C3%BC%E4%B8%AD"},
      {5, Value::dictionary({{"t", "ü é"}}), "t=%FC%20%E9"},
      {0x80000632, Value::dictionary({{"t", "中"}}), "t=%D6%D0"},
      {0x90000100, Value::dictionary({{"t", "é!"}}), "t=%00%E9%00%21"},
      // Plain UTF-16 is in the machine's byte order, the body with its byte order mark.
      {10, Value::dictionary({{"t", "é"}}), "t=%E9%00"},
      {5, Value::dictionary({{"t", "中"}}), std::nullopt},
      {1, Value::dictionary({{"ü", "a"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    auto serializer = VVSocialHTTPRequestSerializer::serializer();
    serializer->setStringEncoding(c.encoding);
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(method);
      ns::Error error;
      auto request = serializer->requestWithMethod(method, "http://h/p", c.parameters, &error);
      if (!c.query) {
        EXPECT_FALSE(request);
        EXPECT_EQ(error.code(), ns::FileWriteInapplicableStringEncodingError);
        continue;
      }
      ASSERT_TRUE(request) << error;
      if (std::string(method) == "GET") {
        EXPECT_EQ(request->url()->query(), *c.query);
        continue;
      }
      // The body is the (ASCII) query in the encoding: UTF-16 with its byte order mark.
      std::string body = *c.query;
      if (c.encoding == 0x90000100) {
        body.clear();
        for (char ch : *c.query) body += std::string(1, '\0') + ch;
      } else if (c.encoding == 10) {
        body = "\xFF\xFE";
        for (char ch : *c.query) body += std::string(1, ch) + '\0';
      }
      EXPECT_EQ(bodyText(*request), body);
    }
  }
}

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
