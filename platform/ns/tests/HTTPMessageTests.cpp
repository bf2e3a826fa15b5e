/*
 * Checks the HTTP message class in both directions: request heads parsed from bytes or lines, and
 * responses and requests written out. The parsing tests feed the same head whole, in small pieces
 * and line by line, and expect the same result from each way. Refusals are checked for their error
 * code and for staying in force until the message is reset. The writing tests compare the exact
 * bytes and also reuse one message through its reset calls, so that leftovers from an earlier use
 * would show.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ns/HTTPMessage.h"

namespace {

using namespace std::string_literals;
using cf::HTTPMessage;
using ParseError = HTTPMessage::ParseError;

// Feeds `bytes` in pieces of `step` bytes (0: whole); answers whether every piece was taken.
bool feed(HTTPMessage& message, const std::string& bytes, std::size_t step) {
  // A step of 0 has to be handled apart, as the loop below would not advance.
  if (step == 0) return message.appendBytes(bytes);
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    // substr shortens the last piece by itself. Stopping at the first refusal leaves the message
    // in the state which that piece caused.
    if (!message.appendBytes(std::string_view(bytes).substr(i, step))) return false;
  }
  return true;
}

// Feeds one line at a time as the connection does: each line that ends in CR LF without them
// (appendLine), what follows the last one as bytes.
bool feedLines(HTTPMessage& message, const std::string& bytes) {
  // Marks the beginning of the part not yet handed over.
  std::size_t start = 0;
  // Splits at CR LF pairs alone. A text with bare LF lines therefore has no split and goes to
  // appendBytes in one piece. The empty line at the end of a head is handed over as an empty line,
  // and that is what completes the head.
  for (std::size_t crlf; (crlf = bytes.find("\r\n", start)) != std::string::npos; start = crlf + 2) {
    if (!message.appendLine(std::string_view(bytes).substr(start, crlf - start))) return false;
  }
  // When the text ends in CR LF nothing is left over, and the answer is true without a further
  // call.
  return start == bytes.size() || message.appendBytes(std::string_view(bytes).substr(start));
}

// A head together with what the message must answer after reading it. The fields are listed as
// they should be kept: values trimmed, and duplicates reduced to the first.
struct GoodHead {
  const char* name;
  std::string bytes;
  const char* method;
  const char* target;
  const char* version;
  HTTPMessage::HeaderFields fields;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<GoodHead>& goodHeads() {
  static const std::vector<GoodHead> heads = {
      {"simple", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "GET", "/", "HTTP/1.1", {{"Host", "localhost"}}},
      {"no fields", "HEAD /a/b.txt HTTP/1.0\r\n\r\n", "HEAD", "/a/b.txt", "HTTP/1.0", {}},
      {"query kept", "GET /x?y=1&z=%20 HTTP/1.1\r\n\r\n", "GET", "/x?y=1&z=%20", "HTTP/1.1", {}},
      {"value trimmed",
       "GET / HTTP/1.1\r\nA:  b c \t\r\nB:\r\n\r\n",
       "GET",
       "/",
       "HTTP/1.1",
       {{"A", "b c"}, {"B", ""}}},
      {"bare LF lines", "GET / HTTP/1.1\nX-One: 1\n\n", "GET", "/", "HTTP/1.1", {{"X-One", "1"}}},
      {"leading empty lines skipped", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", "GET", "/", "HTTP/1.1", {}},
      {"unsupported version still parses", "GET / HTTP/2.0\r\n\r\n", "GET", "/", "HTTP/2.0", {}},
      {"absolute target", "GET http://h:8888/p?q HTTP/1.1\r\n\r\n", "GET", "http://h:8888/p?q", "HTTP/1.1", {}},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", "*", "HTTP/1.1", {}},
      {"any token method", "DELETE /f HTTP/1.1\r\n\r\n", "DELETE", "/f", "HTTP/1.1", {}},
      {"first of duplicates kept",
       "GET / HTTP/1.1\r\nConnection: close\r\nconnection: keep-alive\r\n\r\n",
       "GET",
       "/",
       "HTTP/1.1",
       {{"Connection", "close"}}},
      {"equal Content-Length twice",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length:5\r\n\r\n",
       "POST",
       "/",
       "HTTP/1.1",
       {{"Content-Length", "5"}}},
      {"obs-text in value", "GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", "GET", "/", "HTTP/1.1", {{"X", "caf\xc3\xa9"}}},
      {"long value with tab and obs-text",
       "GET / HTTP/1.1\r\nX-Long-Field-Name: abcdefgh\tijklmnop caf\xc3\xa9 qrstuvwx\r\n\r\n",
       "GET",
       "/",
       "HTTP/1.1",
       {{"X-Long-Field-Name", "abcdefgh\tijklmnop caf\xc3\xa9 qrstuvwx"}}},
  };
  return heads;
}

// The result must not depend on how the bytes were cut up by the network.
TEST(HTTPMessageParse, GoodHeadsParseTheSameInAnySplit) {
  for (const auto& head : goodHeads()) {
    // Step 1 separates CR from LF and cuts names and values apart, 2, 3 and 7 shift the cuts, and
    // 64 takes the shorter heads in one piece.
    for (std::size_t step : {0, 1, 2, 3, 7, 64}) {
      SCOPED_TRACE(std::string(head.name) + " step " + std::to_string(step));
      // A new message for each step, since the limits and the parser's state run on within a
      // message.
      HTTPMessage message = HTTPMessage::createEmptyRequest();
      ASSERT_TRUE(feed(message, head.bytes, step));
      EXPECT_TRUE(message.isHeaderComplete());
      EXPECT_EQ(message.parseError(), ParseError::none);
      EXPECT_EQ(message.method(), head.method);
      EXPECT_EQ(message.requestTarget(), head.target);
      EXPECT_EQ(message.version(), head.version);
      EXPECT_EQ(message.allHeaderFields(), head.fields);
      EXPECT_TRUE(message.body().empty());
    }
    // The same heads again by the route that hands over lines without their ends.
    HTTPMessage byLines = HTTPMessage::createEmptyRequest();
    ASSERT_TRUE(feedLines(byLines, head.bytes)) << head.name;
    EXPECT_TRUE(byLines.isHeaderComplete()) << head.name;
    EXPECT_EQ(byLines.requestTarget(), head.target) << head.name;
    EXPECT_EQ(byLines.allHeaderFields(), head.fields) << head.name;
  }
}

// Follows one head through its unfinished stages, with the cuts placed at the line ends.
TEST(HTTPMessageParse, HeadIsIncompleteUntilTheEmptyLine) {
  HTTPMessage message = HTTPMessage::createEmptyRequest();
  EXPECT_FALSE(message.method().has_value());
  EXPECT_FALSE(message.version().has_value());
  ASSERT_TRUE(message.appendBytes("GET /index.html HTTP/1.1\r\n"));
  EXPECT_FALSE(message.isHeaderComplete());
  // The request line can be read as soon as its own line has ended, before the head is complete.
  EXPECT_EQ(message.method(), "GET");
  ASSERT_TRUE(message.appendBytes("Content-Length: 0\r"));
  EXPECT_FALSE(message.isHeaderComplete());
  EXPECT_FALSE(message.headerField("Content-Length").has_value()) << "a line counts only once its LF arrived";
  // The LF ends the Content-Length line, and the CR is just the first half of the empty line, so
  // the head is still open.
  ASSERT_TRUE(message.appendBytes("\n\r"));
  EXPECT_FALSE(message.isHeaderComplete());
  ASSERT_TRUE(message.appendBytes("\n"));
  EXPECT_TRUE(message.isHeaderComplete());
}

TEST(HTTPMessageParse, FieldLookupIgnoresLetterCase) {
  HTTPMessage message = HTTPMessage::createEmptyRequest();
  // The letter case of the names differs from the lookups below, and the value "Chunked" must come
  // back with its capital letter.
  ASSERT_TRUE(message.appendBytes("POST /up HTTP/1.1\r\nContent-Length: 42\r\nTRANSFER-encoding: Chunked\r\n\r\n"));
  EXPECT_EQ(message.headerField("content-length"), "42");
  EXPECT_EQ(message.headerField("CONTENT-LENGTH"), "42");
  EXPECT_EQ(message.headerField("Transfer-Encoding"), "Chunked");
  EXPECT_FALSE(message.headerField("Content-Type").has_value());
  // One letter short of a name that is present: a lookup has to compare whole names, not
  // beginnings.
  EXPECT_FALSE(message.headerField("Content-Lengt").has_value());
}

// The target is kept as it was sent, so the escape %20 stays an escape in the relative string.
TEST(HTTPMessageParse, TargetFormsAURLWithTheTargetAsItsRelativeString) {
  HTTPMessage message = HTTPMessage::createEmptyRequest();
  ASSERT_TRUE(message.appendBytes("GET /dir/a%20b.txt?x=1 HTTP/1.1\r\n\r\n"));
  auto url = message.requestURL();
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->relativeString(), "/dir/a%20b.txt?x=1");
  EXPECT_EQ(url->query(), "x=1");
}

TEST(HTTPMessageParse, BytesAfterTheHeadAreTheBody) {
  HTTPMessage message = HTTPMessage::createEmptyRequest();
  // The piece runs past the end of the head. The "hel" after the empty line must already land in
  // the body, and the next piece is added behind it.
  ASSERT_TRUE(message.appendBytes("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel"));
  ASSERT_TRUE(message.appendBytes("lo"));
  EXPECT_TRUE(message.isHeaderComplete());
  EXPECT_EQ(message.body(), "hello");
}

// Names the error as well, because a refusal for the wrong reason would hide a check that no
// longer works.
struct BadHead {
  const char* name;
  std::string bytes;
  ParseError error;
};

// The cases are grouped by where the fault lies: the request line, its target, a field, or two
// fields that contradict each other.
TEST(HTTPMessageParse, MalformedHeadsAreRefused) {
  // A sound request line, so that the refusal can come only from the field that is added to it.
  const std::string line = "GET / HTTP/1.1\r\n";
  // Texts holding a NUL carry the s suffix, as a plain literal would end at that byte. The long
  // values put the bad byte after sixteen or more good ones, so a check that looks at several
  // bytes at a time is tried beyond its first block. In the last row "5" and "05" are the same
  // number but count as a conflict, since the texts are compared.
  const std::vector<BadHead> cases = {
      {"one word", "GET\r\n", ParseError::malformedRequestLine},
      {"two words", "GET /\r\n", ParseError::malformedRequestLine},
      {"four words", "GET / HTTP/1.1 x\r\n", ParseError::malformedRequestLine},
      {"double space", "GET  / HTTP/1.1\r\n", ParseError::malformedRequestLine},
      {"trailing space", "GET / HTTP/1.1 \r\n", ParseError::malformedRequestLine},
      {"leading space", " GET / HTTP/1.1\r\n", ParseError::malformedRequestLine},
      {"tab separator", "GET\t/ HTTP/1.1\r\n", ParseError::malformedRequestLine},
      {"method not a token", "G(T / HTTP/1.1\r\n", ParseError::malformedRequestLine},
      {"lower-case protocol", "GET / http/1.1\r\n", ParseError::malformedRequestLine},
      {"version without minor", "GET / HTTP/1\r\n", ParseError::malformedRequestLine},
      {"version of two digits", "GET / HTTP/10.1\r\n", ParseError::malformedRequestLine},
      {"not http", "GET / FTP/1.0\r\n", ParseError::malformedRequestLine},
      {"bare CR in request line", "GET /\r HTTP/1.1\r\n", ParseError::malformedRequestLine},
      {"NUL in target", "GET /a\0b HTTP/1.1\r\n"s, ParseError::invalidRequestTarget},
      {"space-free bad escape", "GET /a%zz HTTP/1.1\r\n", ParseError::invalidRequestTarget},
      {"angle bracket", "GET /<x> HTTP/1.1\r\n", ParseError::invalidRequestTarget},
      {"non-ASCII target", "GET /caf\xc3\xa9 HTTP/1.1\r\n", ParseError::invalidRequestTarget},
      {"two fragments", "GET /a#b#c HTTP/1.1\r\n", ParseError::invalidRequestTarget},
      {"field without colon", line + "Host localhost\r\n", ParseError::malformedHeaderField},
      {"space before colon", line + "Host : localhost\r\n", ParseError::malformedHeaderField},
      {"empty name", line + ": x\r\n", ParseError::malformedHeaderField},
      {"name not a token", line + "Ho\"st: x\r\n", ParseError::malformedHeaderField},
      {"folded line", line + "A: b\r\n c\r\n", ParseError::malformedHeaderField},
      {"control in value", line + "A: b\x01\r\n", ParseError::malformedHeaderField},
      {"NUL in value", line + "A: b\0c\r\n"s, ParseError::malformedHeaderField},
      {"bare CR in value", line + "A: b\rc\r\n", ParseError::malformedHeaderField},
      {"DEL in value", line + "A: b\x7f\r\n", ParseError::malformedHeaderField},
      {"control deep in a long value", line + "A: abcdefghijklmnopq\x01rst\r\n", ParseError::malformedHeaderField},
      {"DEL deep in a long value", line + "A: abcdefghijklmnopq\x7frst\r\n", ParseError::malformedHeaderField},
      {"control ending a long value", line + "A: abcdefghijklmnop\x1f\r\n", ParseError::malformedHeaderField},
      {"long name not a token", line + "X-Long-Field-Na\"me: x\r\n", ParseError::malformedHeaderField},
      {"two Content-Lengths", line + "Content-Length: 5\r\nContent-Length: 6\r\n",
       ParseError::conflictingContentLength},
      {"Content-Length spelled twice differently", line + "content-length: 5\r\nCONTENT-LENGTH: 05\r\n",
       ParseError::conflictingContentLength},
  };
  for (const auto& c : cases) {
    // Whole, byte by byte, and in pieces of 5 that cut across names and line ends.
    for (std::size_t step : {0, 1, 5}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      HTTPMessage message = HTTPMessage::createEmptyRequest();
      // The added CR LF supplies the empty line. A head wrongly taken as sound would thus be
      // complete, and the check below would show it.
      EXPECT_FALSE(feed(message, c.bytes + "\r\n", step));
      EXPECT_EQ(message.parseError(), c.error);
      EXPECT_FALSE(message.isHeaderComplete());
      // A refused head stays refused, whatever follows.
      EXPECT_FALSE(message.appendBytes("\r\n"));
      EXPECT_FALSE(message.appendBytes("X: y\r\n"));
      EXPECT_EQ(message.parseError(), c.error);
    }
    // By lines the same faults must give the same errors, and a line sent afterwards is refused
    // too.
    HTTPMessage byLines = HTTPMessage::createEmptyRequest();
    EXPECT_FALSE(feedLines(byLines, c.bytes + "\r\n")) << c.name;
    EXPECT_EQ(byLines.parseError(), c.error) << c.name;
    EXPECT_FALSE(byLines.appendLine("X: y")) << c.name;
  }
}

// The limit covers the line together with its CR LF, whichever way the line arrives.
TEST(HTTPMessageParse, LineLengthIsBoundedWithTheTerminatorCounted) {
  const std::string requestLine = "GET / HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::size_t lineBytes;  // total, CR LF included
    bool accepted;
  };
  const Case cases[] = {{"at the limit", 8190, true}, {"one over", 8191, false}, {"far over", 100000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 9 stands for the seven characters of "X-Pad: " and the two of CR LF: 8190 total leaves
    // 8181 letters. The ASSERT below guards this sum should the name be changed.
    std::string field = "X-Pad: " + std::string(c.lineBytes - 9, 'a') + "\r\n";
    ASSERT_EQ(field.size(), c.lineBytes);
    HTTPMessage message = HTTPMessage::createEmptyRequest();
    ASSERT_TRUE(message.appendBytes(requestLine));
    // No single piece of 1000 bytes is over the limit, so the parser has to add up the length of a
    // line across pieces.
    EXPECT_EQ(feed(message, field, 1000), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(message.parseError(), ParseError::lineTooLong);
    }
    HTTPMessage byLines = HTTPMessage::createEmptyRequest();
    // appendLine is given the line without CR LF but must count two bytes for it; otherwise 8191
    // would pass here and fail as bytes.
    EXPECT_EQ(feedLines(byLines, requestLine + field), c.accepted);
    EXPECT_EQ(byLines.parseError(), c.accepted ? ParseError::none : ParseError::lineTooLong);
  }
  // The request line is bounded the same way, even when its LF never arrives.
  HTTPMessage endless = HTTPMessage::createEmptyRequest();
  ASSERT_TRUE(endless.appendBytes("GET /"));
  // With no LF in sight the refusal must come from the bytes gathered so far, or an endless line
  // would fill the memory.
  EXPECT_FALSE(feed(endless, std::string(20000, 'a'), 512));
  EXPECT_EQ(endless.parseError(), ParseError::lineTooLong);
}

TEST(HTTPMessageParse, LimitsAreTheCallers) {
  // The request line takes 16 bytes with its CR LF, which fits into 20, and it does not count as a
  // field: the first field still passes and the second is one too many.
  HTTPMessage message = HTTPMessage::createEmptyRequest({.maxLineLength = 20, .maxHeaderFields = 1});
  EXPECT_TRUE(message.appendBytes("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(message.appendBytes("A: 1\r\n"));
  EXPECT_FALSE(message.appendBytes("B: 2\r\n"));
  EXPECT_EQ(message.parseError(), ParseError::tooManyHeaderFields);
  // 16 is exactly the length of the request line below, so a line that reaches the limit must
  // pass.
  HTTPMessage shortLines = HTTPMessage::createEmptyRequest({.maxLineLength = 16, .maxHeaderFields = 100});
  EXPECT_TRUE(shortLines.appendBytes("GET / HTTP/1.1\r\n"));
  EXPECT_FALSE(shortLines.appendBytes("GET /a HTTP/1.1\r\n"));
}

TEST(HTTPMessageParse, FieldCountIsBounded) {
  // The connection closes after 100 lines; the message takes 100 fields and refuses the next.
  for (std::size_t count : {99u, 100u, 101u}) {
    SCOPED_TRACE(count);
    HTTPMessage message = HTTPMessage::createEmptyRequest();
    ASSERT_TRUE(message.appendBytes("GET / HTTP/1.1\r\n"));
    bool all = true;
    // Stops at the first refusal, so for 101 the last field tried is the 101st.
    for (std::size_t i = 0; i < count && all; ++i) {
      all = message.appendBytes("X-" + std::to_string(i) + ": v\r\n");
    }
    // For 101 the refusal must come with the last field. Since the loop ends there, the error
    // checked below belongs to it.
    EXPECT_EQ(all, count <= 100);
    if (all) {
      // The empty line must still be taken when the fields have used up the whole budget.
      ASSERT_TRUE(message.appendBytes("\r\n"));
      EXPECT_EQ(message.allHeaderFields().size(), count);
    } else {
      EXPECT_EQ(message.parseError(), ParseError::tooManyHeaderFields);
    }
  }
  // Stray empty lines before the request line use up the same budget.
  HTTPMessage blanks = HTTPMessage::createEmptyRequest();
  bool all = true;
  // The count of 1000 is far above the limit and merely keeps the loop from running forever if no
  // refusal came.
  for (int i = 0; i < 1000 && all; ++i) all = blanks.appendBytes("\r\n");
  EXPECT_FALSE(all);
  EXPECT_EQ(blanks.parseError(), ParseError::tooManyHeaderFields);
}

// A connection reads each of its requests into one message, reset in between: nothing of
// the last head (fields, a part line, a refusal, the body) shows in the next, and the
// limits stay the caller's.
TEST(HTTPMessageParse, AResetMessageReadsTheNextHeadAsANewOne) {
  // Small limits make it cheap to reach them again after the reset. The first case below uses up
  // both of its fields, so a count that was carried over would refuse fields of the next head.
  const HTTPMessage::Limits limits{.maxLineLength = 64, .maxHeaderFields = 2};
  // Each row leaves the message in another state: finished with a body, in the middle of a line,
  // refused, and untouched.
  const std::vector<std::pair<const char*, std::string>> before = {
      {"complete with body", "POST /a HTTP/1.1\r\nContent-Length: 2\r\nX-A: 1\r\n\r\nhi"},
      {"part of a line", "GET /a HTTP/1.1\r\nX-A: 1\r\nX-B"},
      {"refused", "GET /a HTTP/1.1\r\nbad line\r\n"},
      {"nothing", ""},
  };
  const std::string next = "GET /b?c HTTP/1.0\r\nHost: h\r\n\r\n";
  // A message that was never reset serves as the measure for the reset ones.
  HTTPMessage fresh = HTTPMessage::createEmptyRequest(limits);
  ASSERT_TRUE(fresh.appendBytes(next));
  for (const auto& [name, bytes] : before) {
    SCOPED_TRACE(name);
    HTTPMessage message = HTTPMessage::createEmptyRequest(limits);
    // Compared as a string_view because == on two C strings would compare their addresses.
    EXPECT_EQ(message.appendBytes(bytes), std::string_view(name) != "refused");
    message.resetToEmptyRequest();
    EXPECT_FALSE(message.isHeaderComplete());
    EXPECT_EQ(message.parseError(), ParseError::none);
    // An empty optional, and not the POST or GET of the head before.
    EXPECT_EQ(message.method(), std::nullopt);
    EXPECT_TRUE(message.allHeaderFields().empty());
    ASSERT_TRUE(message.appendBytes(next));
    EXPECT_EQ(message.requestTarget(), "/b?c");
    EXPECT_EQ(message.version(), "HTTP/1.0");
    EXPECT_EQ(message.allHeaderFields(), fresh.allHeaderFields());
    EXPECT_EQ(message.body(), "");
    EXPECT_EQ(message.serializedMessage(), fresh.serializedMessage());
    // The same limits as before the reset.
    message.resetToEmptyRequest();
    // A and B fill the limit of two, so C must be refused. This shows both that the limit is the
    // caller's and that the count began anew.
    ASSERT_TRUE(message.appendBytes("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n"));
    EXPECT_FALSE(message.appendBytes("C: 3\r\n"));
    EXPECT_EQ(message.parseError(), ParseError::tooManyHeaderFields);
  }
}

TEST(HTTPMessageParse, BuiltMessagesTakeNoBytes) {
  // A built message has its head complete from the start, so there is no parsing state to add
  // bytes to. The error says so instead of blaming the bytes.
  HTTPMessage response = HTTPMessage::createResponse(200, std::nullopt, "HTTP/1.1");
  EXPECT_FALSE(response.appendBytes("GET / HTTP/1.1\r\n"));
  EXPECT_EQ(response.parseError(), ParseError::notARequest);
}

TEST(HTTPMessageSerialize, ResponsesSerializeExactly) {
  // An absent phrase asks for the standard one. For a code that has none, such as 299, the phrase
  // is empty but the space after the code stays, as the expected text shows.
  struct Case {
    const char* name;
    long status;
    std::optional<std::string> phrase;
    HTTPMessage::HeaderFields fields;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"404 standard phrase", 404, std::nullopt, {}, "", "HTTP/1.1 404 Not Found\r\n\r\n"},
      {"206 standard phrase",
       206,
       std::nullopt,
       {{"Content-Length", "1"}},
       "",
       "HTTP/1.1 206 Partial Content\r\nContent-Length: 1\r\n\r\n"},
      {"505 standard phrase", 505, std::nullopt, {}, "", "HTTP/1.1 505 HTTP Version Not Supported\r\n\r\n"},
      {"own phrase",
       101,
       std::string("Web Socket Protocol Handshake"),
       {{"Upgrade", "WebSocket"}},
       "",
       "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\n\r\n"},
      {"unknown code", 299, std::nullopt, {}, "", "HTTP/1.1 299 \r\n\r\n"},
      {"code of many digits", -1234567890, std::nullopt, {}, "", "HTTP/1.1 -1234567890 \r\n\r\n"},
      {"fields in order set, body last",
       200,
       std::nullopt,
       {{"Date", "Tue, 05 Mar 2024 14:03:09 GMT"}, {"Accept-Ranges", "bytes"}, {"Content-Length", "2"}},
       "hi",
       "HTTP/1.1 200 OK\r\nDate: Tue, 05 Mar 2024 14:03:09 GMT\r\nAccept-Ranges: bytes\r\nContent-Length: 2\r\n\r\nhi"},
  };
  // One message remade in place for every case (as a connection does), after a parsed
  // request, must come out as a fresh one.
  HTTPMessage reused = HTTPMessage::createEmptyRequest();
  // Leaves a method, fields and a body in the message, so that a remake that forgets one of them
  // differs from the fresh message.
  ASSERT_TRUE(reused.appendBytes("POST /a HTTP/1.0\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPMessage fresh = HTTPMessage::createResponse(c.status, c.phrase, "HTTP/1.1");
    reused.resetToResponse(c.status, c.phrase, "HTTP/1.1");
    // Both messages go through identical checks; the reused one also carries what the case before
    // it set.
    for (HTTPMessage* message : {&fresh, &reused}) {
      for (const auto& [name, value] : c.fields) ASSERT_TRUE(message->setHeaderField(name, value));
      message->setBody(c.body);
      EXPECT_FALSE(message->isRequest());
      EXPECT_TRUE(message->isHeaderComplete());
      EXPECT_EQ(message->statusCode(), c.status);
      EXPECT_EQ(message->allHeaderFields(), c.fields);
      EXPECT_EQ(message->serializedMessage(), c.expected);
      // Written in place: exactly the counted bytes, none past them.
      ASSERT_EQ(message->serializedLength(), c.expected.size());
      // Eight marker bytes follow the message; writing too far would change them.
      std::string buffer(c.expected.size() + 8, '#');
      // The returned pointer stands just past the last byte written, so a caller can go on writing
      // there.
      EXPECT_EQ(message->serializeTo(buffer.data()), buffer.data() + c.expected.size());
      EXPECT_EQ(buffer, c.expected + "########");
    }
  }
  // And made empty again it takes a request head as a fresh one does.
  reused.resetToEmptyRequest();
  ASSERT_TRUE(reused.appendBytes("GET /b HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(reused.isRequest());
  // A request has no status, so the code of the last response must be gone.
  EXPECT_EQ(reused.statusCode(), 0);
  EXPECT_EQ(reused.serializedMessage(), "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
}

// A field is found whatever its letter case. Setting "date" changes the value but keeps the first
// spelling and its place before Accept-Ranges.
TEST(HTTPMessageSerialize, SettingAFieldAgainReplacesItInPlace) {
  HTTPMessage message = HTTPMessage::createResponse(200, std::nullopt, "HTTP/1.1");
  ASSERT_TRUE(message.setHeaderField("Date", "d1"));
  ASSERT_TRUE(message.setHeaderField("Accept-Ranges", "bytes"));
  ASSERT_TRUE(message.setHeaderField("date", "d2"));
  EXPECT_EQ(message.serializedMessage(), "HTTP/1.1 200 OK\r\nDate: d2\r\nAccept-Ranges: bytes\r\n\r\n");
  EXPECT_TRUE(message.removeHeaderField("ACCEPT-RANGES"));
  // Removing a field that is no longer there answers false and changes nothing.
  EXPECT_FALSE(message.removeHeaderField("Accept-Ranges"));
  EXPECT_EQ(message.serializedMessage(), "HTTP/1.1 200 OK\r\nDate: d2\r\n\r\n");
}

// A line end inside a value would begin a new field of the receiver's message, so CR, LF and NUL
// are refused in values, and names must be tokens.
TEST(HTTPMessageSerialize, FieldsThatWouldSplitTheMessageAreRefused) {
  HTTPMessage message = HTTPMessage::createResponse(302, std::nullopt, "HTTP/1.1");
  // Set first so that the refused calls have something to spoil: the value "/a" must still be
  // there at the end.
  ASSERT_TRUE(message.setHeaderField("Location", "/a"));
  EXPECT_FALSE(message.setHeaderField("Location", "/b\r\nSet-Cookie: x=1"));
  EXPECT_FALSE(message.setHeaderField("Location", "/b\nx"));
  // The s suffix keeps the NUL and what follows it in the text; as a plain literal the value would
  // end after "/b" and be accepted.
  EXPECT_FALSE(message.setHeaderField("Location", "/b\0x"s));
  EXPECT_FALSE(message.setHeaderField("Bad Name", "v"));
  EXPECT_FALSE(message.setHeaderField("", "v"));
  EXPECT_FALSE(message.setHeaderField("A:B", "v"));
  // Far into a long value or name as well.
  EXPECT_FALSE(message.setHeaderField("Location", "/a-long-location/b\r\nSet-Cookie: x=1"));
  // The line end is the very last character, which a check stopping one short would miss.
  EXPECT_FALSE(message.setHeaderField("Location", "/a-long-location/0123456789\n"));
  EXPECT_FALSE(message.setHeaderField("Location", "/a-long-location/b\0x"s));
  EXPECT_FALSE(message.setHeaderField("X-Long-Field-Name(x)", "v"));
  // None of the refused calls may have changed the value or added a field.
  EXPECT_EQ(message.serializedMessage(), "HTTP/1.1 302 Found\r\nLocation: /a\r\n\r\n");
  // Other control characters split nothing and are set as given.
  ASSERT_TRUE(message.setHeaderField("X-Tabbed", "a\tb\x0b\x0c\x0e"));
  // Setting is less strict here than parsing, where control characters such as \x01 in a value are
  // refused.
  EXPECT_EQ(message.headerField("x-tabbed"), "a\tb\x0b\x0c\x0e");
}

// Builds a request, writes it out and parses it back, so the writer and the parser are held to the
// same form.
TEST(HTTPMessageSerialize, RequestsRoundTrip) {
  HTTPMessage built = HTTPMessage::createRequest("GET", "/a?b=c", "HTTP/1.1");
  EXPECT_TRUE(built.isHeaderComplete());
  ASSERT_TRUE(built.setHeaderField("Host", "localhost:8888"));
  ASSERT_TRUE(built.setHeaderField("Range", "bytes=0-4"));
  const std::string wire = built.serializedMessage();
  EXPECT_EQ(wire, "GET /a?b=c HTTP/1.1\r\nHost: localhost:8888\r\nRange: bytes=0-4\r\n\r\n");

  HTTPMessage parsed = HTTPMessage::createEmptyRequest();
  // The text ends in CR LF, so here the parser gets nothing but lines.
  ASSERT_TRUE(feedLines(parsed, wire));
  EXPECT_TRUE(parsed.isHeaderComplete());
  EXPECT_EQ(parsed.allHeaderFields(), built.allHeaderFields());
  // Writing the parsed message must give the same bytes, which also fixes the order and spelling
  // of the fields.
  EXPECT_EQ(parsed.serializedMessage(), wire);
}

}  // namespace
