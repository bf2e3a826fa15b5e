/*
 * Checks an immutable byte buffer and its editable counterpart. Copies and subranges of the
 * immutable kind point into one reference-counted buffer, while copies of the editable kind are
 * deep. Many checks compare addresses and not just contents, because only an equal address shows
 * that bytes were shared or moved rather than duplicated. Bytes pass from the editable kind to the
 * immutable one by move, which leaves the source empty and ready for reuse. The tests share no
 * state, and the table-driven ones run one set of checks over all their rows.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/Exception.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Data, CopiesAndSubrangesShareOneBuffer) {
  ns::Data d = ns::Data::fromString("hello, world");
  ns::Data copy = d;
  EXPECT_EQ(copy.bytes(), d.bytes());
  EXPECT_TRUE(copy.sharesBufferWith(d));

  ns::Data world = d.subdata(7, 5);
  EXPECT_EQ(world.toString(), "world");
  EXPECT_EQ(world.bytes(), d.bytes() + 7);
  EXPECT_TRUE(world.sharesBufferWith(d));
  // Offsets count from the slice they are asked of: world starts at byte 7, so its offset 1 is
  // byte 8 of the original buffer.
  ns::Data orl = world.subdata(1, 3);
  EXPECT_EQ(orl.toString(), "orl");
  EXPECT_EQ(orl.bytes(), d.bytes() + 8);

  // The buffer outlives the data it was cut from.
  const std::uint8_t* p = d.bytes();
  // With these three handles replaced, orl holds the last reference. The saved pointer p stays
  // valid only because that slice keeps the whole buffer alive.
  d = ns::Data();
  copy = ns::Data();
  world = ns::Data();
  EXPECT_EQ(orl.bytes(), p + 8);
  EXPECT_EQ(orl.toString(), "orl");
}

TEST(Data, SubdataRanges) {
  ns::Data d = ns::Data::fromString("abcdef");
  struct Row {
    std::size_t offset, length;
    bool ok;
    std::string text;
  };
  // An empty range may start at the very end (6, 0) but not past it (7, 0). The SIZE_MAX rows
  // guard the bounds check against wrap-around: 1 + SIZE_MAX is 0 and SIZE_MAX + 2 is 1, so a test
  // of offset + length against 6 would let both through.
  const Row rows[] = {
      {0, 6, true, "abcdef"}, {0, 0, true, ""},  {6, 0, true, ""},         {5, 1, true, "f"},
      {5, 2, false, ""},      {7, 0, false, ""}, {1, SIZE_MAX, false, ""}, {SIZE_MAX, 2, false, ""},
  };
  for (const Row& r : rows) {
    if (r.ok) {
      EXPECT_EQ(d.subdata(r.offset, r.length).toString(), r.text);
    } else {
      // Caught by hand because the exception's name is checked too. ADD_FAILURE does not end the
      // test, so the remaining rows still run.
      try {
        d.subdata(r.offset, r.length);
        ADD_FAILURE() << "no exception for {" << r.offset << ", " << r.length << "}";
      } catch (const ns::Exception& e) {
        EXPECT_EQ(e.name(), "NSRangeException");
      }
    }
  }
}

TEST(Data, ConstructionTakesOrCopies) {
  Bytes v{1, 2, 3};
  const std::uint8_t* raw = v.data();
  ns::Data taken(std::move(v));
  EXPECT_EQ(taken.bytes(), raw);  // the vector's buffer was taken, not copied

  // A hundred characters force the text onto the heap. A short string may live inside the string
  // object itself, and then its address could not survive the move.
  std::string text(100, 's');
  const char* chars = text.data();
  ns::Data fromText(std::move(text));
  EXPECT_EQ(fromText.bytes(), reinterpret_cast<const std::uint8_t*>(chars));  // so was the string's
  EXPECT_EQ(fromText.toString(), std::string(100, 's'));
  EXPECT_TRUE(ns::Data(std::string()).empty());

  char buf[] = "xyz";
  // The pointer and length form must copy, since the caller's array may change or go away. The
  // length 3 leaves out the terminating zero.
  ns::Data copied(buf, 3);
  buf[0] = 'Q';
  EXPECT_EQ(copied.toString(), "xyz");

  auto owner = std::make_shared<std::string>("external");
  ns::Data wrapped = ns::Data::withOwner(owner->data(), owner->size(), owner);
  EXPECT_EQ(wrapped.bytes(), reinterpret_cast<const std::uint8_t*>(owner->data()));
  // The weak pointer watches the owner without keeping it alive. After owner.reset() the wrapped
  // data holds the only strong reference, and replacing that data must release it.
  std::weak_ptr<std::string> watch = owner;
  owner.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(wrapped.toString(), "external");
  wrapped = ns::Data();
  EXPECT_TRUE(watch.expired());

  ns::Data empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.toString(), "");
  EXPECT_EQ(empty, ns::Data(nullptr, 0));
}

TEST(Data, EqualityOrderingAndSearch) {
  ns::Data a = ns::Data::fromString("abc"), b = ns::Data::fromString("abd");
  // Equality looks at the bytes, not at the buffer or the position: this slice starts at offset 1
  // of an unrelated buffer.
  EXPECT_EQ(a, ns::Data::fromString("xabc").subdata(1, 3));
  EXPECT_NE(a, b);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(ns::Data::fromString("ab") < a);
  // Equal contents in separate buffers must hash alike, or hashed containers would miss them.
  EXPECT_EQ(a.hash(), ns::Data::fromString("abc").hash());

  // The line breaks sit at 3 and 6 of these 13 bytes. A search from 4 therefore finds 6, and one
  // from 7 sees only the final '\n' of the second pair and finds nothing. A start past the end is
  // no error, and an empty pattern matches where the search starts.
  ns::Data body = ns::Data::fromString("--b\r\nx\r\n--b--");
  Bytes crlf{'\r', '\n'};
  EXPECT_EQ(body.find(crlf), 3u);
  EXPECT_EQ(body.find(crlf, 4), 6u);
  EXPECT_EQ(body.find(crlf, 7), std::nullopt);
  EXPECT_EQ(body.find(crlf, 100), std::nullopt);
  EXPECT_EQ(body.find(Bytes{}, 2), 2u);
  EXPECT_TRUE(body.hasPrefix(Bytes{'-', '-'}));
  EXPECT_FALSE(ns::Data().hasPrefix(Bytes{'-'}));
}

TEST(Data, TextForms) {
  struct Row {
    std::string bytes, base64, hex, description;
  };
  // The rows cover each base64 padding length, and the description puts a space after every four
  // bytes. The last row gives its length explicitly because its first byte is zero, which would
  // otherwise end the string at once.
  const Row rows[] = {
      {"", "", "", "<>"},
      {"f", "Zg==", "66", "<66>"},
      {"fo", "Zm8=", "666f", "<666f>"},
      {"foo", "Zm9v", "666f6f", "<666f6f>"},
      {"foob", "Zm9vYg==", "666f6f62", "<666f6f62>"},
      {"fooba", "Zm9vYmE=", "666f6f6261", "<666f6f62 61>"},
      {std::string("\x00\xff\x10\x80\x7f", 5), "AP8QgH8=", "00ff10807f", "<00ff1080 7f>"},
  };
  for (const Row& r : rows) {
    ns::Data d = ns::Data::fromString(r.bytes);
    EXPECT_EQ(d.base64EncodedString(), r.base64);
    EXPECT_EQ(d.hexString(), r.hex);
    EXPECT_EQ(d.description(), r.description);
    EXPECT_EQ(ns::Data::fromBase64(r.base64), d);
    EXPECT_EQ(ns::Data::fromHex(r.hex), d);
  }
}

TEST(Data, Base64AndHexRejectBadInput) {
  EXPECT_EQ(ns::Data::fromBase64("Zm9v\nYmFy"), ns::Data::fromString("foobar"));
  EXPECT_EQ(ns::Data::fromBase64("Zm8"), ns::Data::fromString("fo"));  // padding optional
  // Among these, a lone "Z" carries six bits, too few for a byte. "Zh==" has stray bits: 'h' is
  // 33, binary 100001, and one byte uses only its top two bits, so the other four must be zero, as
  // they are in "Zg==".
  for (const char* bad : {"Z", "Zm9v!", "Zg=x", "Zg===", "Z===", "Zh==", "=Zg="})
    EXPECT_EQ(ns::Data::fromBase64(bad), std::nullopt) << bad;
  EXPECT_EQ(ns::Data::fromHex("0A 0b"), ns::Data(Bytes{10, 11}));
  // Two digits make a byte, so an odd number of them is refused rather than padded.
  for (const char* bad : {"0", "0g", "abc"}) EXPECT_EQ(ns::Data::fromHex(bad), std::nullopt) << bad;
}

TEST(Data, Base64LinesAndDecodingModes) {
  ns::Data d(Bytes(100, 0xAB));
  std::string flat = d.base64EncodedString();
  // 100 bytes are 33 groups of three plus one byte: 33 * 4 + 4 = 136 characters.
  ASSERT_EQ(flat.size(), 136u);
  std::string lines = d.base64EncodedString(64);
  // Lines of 64, 64 and 8 characters: breaks stand between lines only, with none after the last.
  EXPECT_EQ(lines, flat.substr(0, 64) + "\r\n" + flat.substr(64, 64) + "\r\n" + flat.substr(128));
  EXPECT_EQ(d.base64EncodedString(76, "\n"), flat.substr(0, 76) + "\n" + flat.substr(76));
  // Zero means no line limit, and a limit equal to the text's length adds no break either.
  EXPECT_EQ(d.base64EncodedString(0), flat);
  EXPECT_EQ(d.base64EncodedString(136), flat);

  using Mode = ns::Data::Base64Mode;
  struct Row {
    std::string text;
    Mode mode;
    std::optional<std::string> bytes;
  };
  // Strict takes neither line breaks nor partial padding. Ignoring whitespace still refuses '*',
  // while ignoring unknown characters skips both '*' and '-'.
  const Row rows[] = {
      {"Zm9v\r\nYmFy", Mode::IgnoreWhitespace, "foobar"},
      {"Zm9v\r\nYmFy", Mode::Strict, std::nullopt},
      {"Zm9vYmFy", Mode::Strict, "foobar"},
      {"Zm9v*Ym-Fy", Mode::IgnoreUnknownCharacters, "foobar"},
      {"Zm9v*YmFy", Mode::IgnoreWhitespace, std::nullopt},
      {"Zg==", Mode::Strict, "f"},
      {"Zg=", Mode::Strict, std::nullopt},
  };
  for (const Row& r : rows) {
    auto got = ns::Data::fromBase64(r.text, r.mode);
    // Presence is compared first, so a row that should fail but decodes is reported, and the
    // contents are read only when both sides have a value.
    EXPECT_EQ(got.has_value(), r.bytes.has_value()) << r.text;
    if (got && r.bytes) {
      EXPECT_EQ(got->toString(), *r.bytes) << r.text;
    }
  }
  EXPECT_EQ(ns::Data::fromBase64(lines), d);
}

TEST(MutableData, EditingAndHandOver) {
  ns::MutableData m;
  m.append("hello");
  m.appendByte(' ');
  m.append(ns::Data::fromString("world"));
  EXPECT_EQ(m.view(), "hello world");

  m.replaceBytes(0, 5, "HOWDY!", 6);  // grow
  EXPECT_EQ(m.view(), "HOWDY! world");
  m.replaceBytes(0, 7, "", 0);  // delete
  EXPECT_EQ(m.view(), "world");
  m.replaceBytes(5, 0, "!!", 2);  // insert at end
  EXPECT_EQ(m.view(), "world!!");
  // Replaces "orl" with the 'd' at index 4. The source has to be read before the tail closes the
  // gap: afterwards index 4 would hold '!' and the result would be "w!d!!".
  m.replaceBytes(1, 3, m.bytes() + 4, 1);  // source inside the buffer itself
  EXPECT_EQ(m.view(), "wdd!!");
  m.resetBytes(0, 1);
  EXPECT_EQ(m.bytes()[0], 0);
  // The buffer holds five bytes: 4 + 2 reaches past them, and offset 6 is out of range even for an
  // empty reset.
  EXPECT_THROW(m.replaceBytes(4, 2, "x", 1), ns::Exception);
  EXPECT_THROW(m.resetBytes(6, 0), ns::Exception);
  m.setLength(6);
  EXPECT_EQ(m.length(), 6u);
  EXPECT_EQ(m.bytes()[5], 0);
  m.increaseLength(2);
  EXPECT_EQ(m.length(), 8u);

  ns::Data snapshot = m.copy();
  m.mutableBytes()[1] = 'Z';
  EXPECT_EQ(snapshot.bytes()[1], 'd');  // copies do not see later edits
  EXPECT_EQ(m.subdata(1, 1).toString(), "Z");

  const std::uint8_t* raw = m.bytes();
  ns::Data handed(std::move(m));
  EXPECT_EQ(handed.bytes(), raw);
  EXPECT_EQ(handed.length(), 8u);
  EXPECT_TRUE(m.empty());  // NOLINT: moved-from state is defined as empty
  EXPECT_EQ(ns::MutableData(4).view(), std::string(4, '\0'));
  EXPECT_EQ(ns::MutableData(ns::Data::fromString("ab")).view(), "ab");
}

// A Data made from a MutableData owns those bytes: later edits of the MutableData, which
// starts over empty, never reach it. Copies are deep; growing keeps the bytes, even when
// they are appended from the buffer itself.
TEST(MutableData, HandedOverBytesCopiesAndGrowthStayIndependent) {
  ns::MutableData m;
  for (int i = 0; i < 1000; ++i) m.appendByte(static_cast<std::uint8_t>('a' + i % 26));
  // Copied into a string first, because a view would still point at the buffer that the next line
  // gives away.
  const std::string expected = std::string(m.view());
  ns::Data handed(std::move(m));
  m.append("zz");  // NOLINT: reused after the hand-over, as callers do
  m.setLength(5);
  EXPECT_EQ(handed.view(), expected);
  EXPECT_EQ(m.view(), std::string_view("zz\0\0\0", 5));

  ns::MutableData copy = m;
  copy.mutableBytes()[0] = 'X';
  EXPECT_EQ(m.view().substr(0, 2), "zz");
  EXPECT_FALSE(copy == m);
  copy = m;
  EXPECT_TRUE(copy == m);

  ns::MutableData grown("ab", 2);
  // Each pass doubles the length, so six passes take 2 bytes to 128. When the buffer has to grow,
  // the source lies in the old storage, which must stay readable until its bytes are copied.
  for (int i = 0; i < 6; ++i) grown.append(grown.bytes(), grown.length());  // source inside the buffer
  EXPECT_EQ(grown.length(), 128u);
  EXPECT_EQ(grown.view().substr(120), "abababab");
  grown.setLength(1);
  grown.setLength(3);  // bytes past the shorter length come back zeroed
  EXPECT_EQ(grown.view(), std::string_view("a\0\0", 3));

  ns::MutableData moved = std::move(grown);
  EXPECT_TRUE(grown.empty());  // NOLINT: moved-from state is defined as empty
  EXPECT_EQ(moved.length(), 3u);
  grown.append("again");
  EXPECT_EQ(grown.view(), "again");
  EXPECT_EQ(ns::Data(ns::MutableData()).length(), 0u);
}

}  // namespace
