/*
 * Exercises HTTPMessage in its three roles: a request head fed in pieces, a response that is
 * serialized, and a request built complete from a URL. Serialized messages are compared byte for
 * byte, so the order of fields and the placing of each CR LF count.
 */
#include <gtest/gtest.h>

#include <string>

#include "httpserver/http/HTTPMessage.h"

namespace {

TEST(HTTPServerMessage, RequestHeadFedLineByLine) {
  HTTPMessage request;
  const char* lines[] = {"GET /docs/a%20b.html?x=1 HTTP/1.1\r\n", "Host: localhost:8888\r\n", "Range: bytes=0-4\r\n",
                         "\r\n"};
  for (const char* line : lines) {
    // Checked before each piece, so the head must stay incomplete until the empty line has gone
    // in.
    EXPECT_FALSE(request.isHeaderComplete());
    ASSERT_TRUE(request.appendData(ns::Data::fromString(line)));
  }
  EXPECT_TRUE(request.isHeaderComplete());
  EXPECT_EQ(request.method(), "GET");
  EXPECT_EQ(request.version(), HTTPVersion1_1);
  ASSERT_TRUE(request.url().has_value());
  // The escape "%20" and the query come back as received, not decoded.
  EXPECT_EQ(request.url()->relativeString(), "/docs/a%20b.html?x=1");
  EXPECT_EQ(request.headerField("range"), "bytes=0-4");
  // Host and Range; the request line does not count as a field.
  EXPECT_EQ(request.allHeaderFields().size(), 2u);
}

TEST(HTTPServerMessage, RefusedHeadsSayWhy) {
  struct Case {
    const char* line;
    cf::HTTPMessage::ParseError error;
  };
  // The extra space splits the first line into too many parts; the second has the right parts, but
  // "|" may not stand unescaped in a URL.
  const Case cases[] = {
      {"GET /a b HTTP/1.1\r\n", cf::HTTPMessage::ParseError::malformedRequestLine},
      {"GET /a|b HTTP/1.1\r\n", cf::HTTPMessage::ParseError::invalidRequestTarget},
  };
  // A new message per case keeps one refusal from showing up in the next.
  for (const auto& c : cases) {
    HTTPMessage request;
    EXPECT_FALSE(request.appendData(ns::Data::fromString(c.line))) << c.line;
    EXPECT_EQ(request.parseError(), c.error) << c.line;
    EXPECT_FALSE(request.url().has_value());
  }
}

TEST(HTTPServerMessage, ResponseSerializesWithStandardPhrase) {
  HTTPMessage response(404, std::nullopt, HTTPVersion1_1);
  EXPECT_EQ(response.statusCode(), 404);
  ASSERT_TRUE(response.setHeaderField("Content-Length", "0"));
  EXPECT_EQ(response.messageData().toString(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");

  HTTPMessage handshake(101, std::string("Web Socket Protocol Handshake"), HTTPVersion1_1);
  handshake.setBody(ns::Data::fromString("xyz"));
  EXPECT_EQ(handshake.body().toString(), "xyz");
  // The body is written without a "Content-Length", although it has three bytes: whoever builds a
  // response must set that field, as the 404 above does. The given description also replaces the
  // standard phrase for 101.
  EXPECT_EQ(handshake.messageData().toString(), "HTTP/1.1 101 Web Socket Protocol Handshake\r\n\r\nxyz");
}

TEST(HTTPServerMessage, RequestBuiltFromAURL) {
  auto url = ns::URL::URLWithString("/a/b?c=d");
  ASSERT_TRUE(url.has_value());
  HTTPMessage request("HEAD", *url, HTTPVersion1_0);
  EXPECT_TRUE(request.isHeaderComplete());
  EXPECT_EQ(request.url()->relativeString(), "/a/b?c=d");
  // No field is added either, not even "Host", so the empty line follows the request line
  // directly.
  EXPECT_EQ(request.messageData().toString(), "HEAD /a/b?c=d HTTP/1.0\r\n\r\n");
}

}  // namespace
