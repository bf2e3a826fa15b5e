#include <gtest/gtest.h>

#include <string>

#include "ns/url/HTTPHeaderFields.h"
#include "ns/url/HTTPResponseHead.h"

namespace {

// Letters match in either case; every other byte matches only itself (bytes one case bit
// apart that are not letters, such as '@' and '`' or '[' and '{', stay different).
TEST(HTTPHeaderFields, NamesMatchWithoutRegardToLetterCaseOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"ETAG", "etag", true},
      {"x-a", "X-A", true},
      {"", "", true},
      {"a@b", "a`b", false},
      {"a[b", "a{b", false},
      {"a^b", "a~b", false},
      {"Content-Type", "Content-Typ", false},
      {"\xC4", "\xE4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ns::equalsIgnoringASCIICase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ns::equalsIgnoringASCIICase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  ns::HTTPHeaderFields fields{{"Content-Type", "text/plain"}, {"X-@", "at"}};
  EXPECT_EQ(fields.value("CONTENT-TYPE"), "text/plain");
  EXPECT_FALSE(fields.contains("X-`"));
}

// A reply with more fields than a head makes room for at first keeps every one, in order.
TEST(HTTPResponseHead, ManyFieldsAreKeptInOrder) {
  ns::HTTPResponseHead head;
  ASSERT_EQ(head.takeLine("HTTP/1.1 200 OK\r\n"), ns::HTTPResponseHead::Result::NeedMore);
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(head.takeLine("X-Field-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n"),
              ns::HTTPResponseHead::Result::NeedMore);
  ASSERT_EQ(head.takeLine("x-field-3: again\r\n"), ns::HTTPResponseHead::Result::NeedMore);
  ASSERT_EQ(head.takeLine("\r\n"), ns::HTTPResponseHead::Result::Complete);
  ASSERT_EQ(head.fields().size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(head.fields().fields()[static_cast<std::size_t>(i)].first, "X-Field-" + std::to_string(i));
  }
  EXPECT_EQ(head.fields().value("X-FIELD-3"), "3, again");
}

}  // namespace
