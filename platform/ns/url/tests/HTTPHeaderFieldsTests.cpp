#include <gtest/gtest.h>

#include <string>

#include "ns/url/HTTPHeaderFields.h"
#include "ns/url/HTTPResponseHead.h"

namespace {

// Names match without regard to the case of their letters, and only of their letters.
TEST(HTTPHeaderFields, NamesMatchWithoutRegardToLetterCaseOnly) {
  ns::HTTPHeaderFields fields{{"Content-Type", "text/plain"}, {"X-@", "at"}};
  EXPECT_EQ(fields.value("CONTENT-TYPE"), "text/plain");
  EXPECT_FALSE(fields.contains("X-`"));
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
