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

// Long names are compared several bytes at a time: every pair of bytes, at the start, in the
// middle and at the end of names of several lengths, matches as one letter-folding byte
// comparison says.
TEST(HTTPHeaderFields, LongNamesMatchByteForByte) {
  auto fold = [](int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (const std::size_t length : {7u, 8u, 9u, 14u, 16u, 23u}) {
    for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
      std::string a(length, 'q'), b(length, 'Q');
      for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(y);
          if (ns::equalsIgnoringASCIICase(a, b) != (fold(x) == fold(y)))
            FAIL() << "length " << length << " at " << at << ": " << x << " / " << y;
        }
      }
    }
  }
}

// A field whose value holds a control character (other than a tab) is skipped, wherever in
// a long value it stands; every other byte is kept.
TEST(HTTPResponseHead, ControlCharactersAnywhereInAValueSkipTheField) {
  for (const std::size_t at : {0u, 5u, 7u, 8u, 13u, 16u, 19u}) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string value(20, 'v');
      value[at] = static_cast<char>(byte);
      ns::HTTPResponseHead head;
      ASSERT_EQ(head.takeLine("HTTP/1.1 200 OK\r\n"), ns::HTTPResponseHead::Result::NeedMore);
      ASSERT_EQ(head.takeLine("X-Test: " + value + "z\r\n"), ns::HTTPResponseHead::Result::NeedMore);
      const bool control = (byte < 32 && byte != '\t') || byte == 127;
      EXPECT_EQ(head.fields().contains("X-Test"), !control) << "byte " << byte << " at " << at;
      if (!control && byte != ' ' && byte != '\t') {
        EXPECT_EQ(head.fields().value("X-Test"), value + "z");
      }
    }
  }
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
