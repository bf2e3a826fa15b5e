/*
 * Checks how request parameters turn into query text and how a serializer places that text in a
 * body or a URL. The typed suites come from a shared header and run with HCTestSide as their type
 * argument. The other tests compare exact strings, going from a whole query, through the escaping
 * of a single component, to complete POST and GET requests.
 */
#include "httpclient/tests/HCTestSide.h"
#include "httpclient/tests/RequestSerializationSuites.h"

namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(HC, HTTPRequestSerializer, HCTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(HC, JSONAndPropertyListRequestSerializers, HCTestSide);

// Keys are sorted at every level, nested keys and array elements get brackets, and a null value
// leaves its key without an equals sign. Sorting goes by text, so "10" comes before "9" and "B"
// before "a". In values, slash and question mark stay as they are, while true is written as 1.
TEST(FormEncodedQuery, WireFormat) {
  const std::pair<Value, std::string> cases[] = {
      {Value::dictionary({{"b", Value::array({1, 2})}, {"a", Value::dictionary({{"y", "p q"}, {"x", Value()}})}}),
       "a%5Bx%5D&a%5By%5D=p%20q&b%5B%5D=1&b%5B%5D=2"},
      {Value::dictionary({{"9", 1}, {"10", 2}, {"a", 3}, {"B", 4}}), "10=2&9=1&B=4&a=3"},
      {Value::dictionary({{"flag", true}, {"ratio", 0.5}, {"n", -3}}), "flag=1&n=-3&ratio=0.5"},
      {Value::dictionary({{"path", "/a?b=c&d#e:f@g!$'()*+,;="}}),
       "path=/a?b%3Dc%26d%23e%3Af%40g%21%24%27%28%29%2A%2B%2C%3B%3D"},
      {Value::dictionary({{"text", "中文 ü"}}), "text=%E4%B8%AD%E6%96%87%20%C3%BC"},
      {Value::dictionary({{"m", Value::dictionary({{"n", Value::array({Value::dictionary({{"k", "v"}})})}})}}),
       "m%5Bn%5D%5B%5D%5Bk%5D=v"},
      {Value::dictionary(), ""},
  };
  for (const auto& [parameters, expected] : cases) EXPECT_EQ(HCFormEncodedQuery(parameters), expected);
}

TEST(FormEncodedQuery, SurrogatePairAcrossTheFiftyUnitBoundaryIsEscapedWhole) {
  const std::string text = std::string(49, 'a') + "\xF0\x9F\x98\x80" + std::string(60, 'b');  // U+1F600 at 49/50
  EXPECT_EQ(HCEscapedQueryComponent(text), std::string(49, 'a') + "%F0%9F%98%80" + std::string(60, 'b'));
  EXPECT_EQ(HCEscapedQueryComponent(""), "");
}

// Escapes are UTF-8 whatever the string encoding; the body is the query in that encoding.
TEST(FormEncodedQuery, TheBodyIsWrittenInTheStringEncoding) {
  // The last body needs its explicit length, because construction from a plain literal would stop
  // at the first NUL. Its 8 characters take two bytes each, hence 16. In \0003 the octal escape
  // ends after three digits, so the 3 is text.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {4, "t=%C3%BC"},
      {5, "t=%C3%BC"},
      {0x90000100, std::string("\0t\0=\0%\0C\0003\0%\0B\0C", 16)},
  };
  for (const auto& [encoding, body] : cases) {
    SCOPED_TRACE(encoding);
    auto serializer = HCHTTPRequestSerializer::serializer();
    serializer->setStringEncoding(encoding);
    auto post = serializer->requestWithMethod("POST", "http://h/p", Value::dictionary({{"t", "ü"}}), nullptr);
    ASSERT_TRUE(post);
    EXPECT_EQ(bodyText(*post), body);
    auto get = serializer->requestWithMethod("GET", "http://h/p", Value::dictionary({{"t", "ü"}}), nullptr);
    EXPECT_EQ(get->url()->query(), "t=%C3%BC");
  }
}

}  // namespace
