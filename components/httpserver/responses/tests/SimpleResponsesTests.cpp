/*
 * Checks the in-memory and body-less responses by calling them directly, with no connection or
 * queue. The data response is read piece by piece until it reports its end, and must hand out
 * views into the buffer it was given. The error and redirect responses go through one table via
 * their common base, since both must look finished from the start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpserver/responses/HTTPDataResponse.h"
#include "httpserver/responses/HTTPErrorResponse.h"
#include "httpserver/responses/HTTPRedirectResponse.h"

namespace {

TEST(DataResponse, HandsOutViewsOfTheHeldBytes) {
  struct Case {
    std::size_t length;
    std::size_t request;
    std::vector<std::size_t> pieces;
  };
  // The last piece is cut to what is left, so 10 bytes by 4 give 4, 4, 2; with no bytes the loop
  // below is never entered.
  const Case cases[] = {{10, 4, {4, 4, 2}}, {10, 10, {10}}, {10, 262144, {10}}, {3, 1, {1, 1, 1}}, {0, 4, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " by " + std::to_string(c.request));
    ns::Data held = ns::Data::fromString(std::string(c.length, 'd'));
    HTTPDataResponse response(held);
    EXPECT_EQ(response.contentLength(), c.length);
    std::vector<std::size_t> pieces;
    while (!response.isDone()) {
      ns::Data piece = response.readDataOfLength(c.request);
      // Fatal on purpose: an empty piece that leaves the response unfinished would keep this loop
      // running for ever.
      ASSERT_FALSE(piece.empty());
      EXPECT_TRUE(piece.sharesBufferWith(held)) << "no copy";
      // The read has already moved the offset past the piece: for the second piece of 10 by 4, 8 -
      // 4 = 4.
      EXPECT_EQ(piece.bytes(), held.bytes() + (response.offset() - piece.length()));
      pieces.push_back(piece.length());
    }
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_TRUE(response.readDataOfLength(c.request).empty());
  }
}

TEST(DataResponse, OffsetSelectsTheBytes) {
  HTTPDataResponse response(ns::Data::fromString("0123456789"));
  response.setOffset(7);
  EXPECT_EQ(response.readDataOfLength(100).toString(), "789");
  EXPECT_TRUE(response.isDone());
  // Moving back after the end makes the response readable again.
  response.setOffset(2);
  EXPECT_FALSE(response.isDone());
  EXPECT_EQ(response.readDataOfLength(3).toString(), "234");
  EXPECT_EQ(response.offset(), 5u);
}

TEST(StatusOnlyResponses, ErrorAndRedirectHaveNoBody) {
  HTTPErrorResponse notFound(404);
  HTTPErrorResponse negative(-1);
  HTTPRedirectResponse redirect("/elsewhere/index.html?x=1");
  struct Case {
    const char* name;
    HTTPResponse* response;
    long status;
    std::optional<HTTPHeaderFields> headers;
  };
  const Case cases[] = {
      {"404", &notFound, 404, std::nullopt},
      {"negative code kept with its sign", &negative, -1, std::nullopt},
      {"redirect", &redirect, 302, HTTPHeaderFields{{"Location", "/elsewhere/index.html?x=1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.response->status(), c.status);
    EXPECT_EQ(c.response->httpHeaders(), c.headers);
    EXPECT_EQ(c.response->contentLength(), 0u);
    EXPECT_EQ(c.response->offset(), 0u);
    // A body-less response ignores the offset, so it stays done at 0.
    c.response->setOffset(10);
    EXPECT_EQ(c.response->offset(), 0u);
    EXPECT_TRUE(c.response->isDone());
    EXPECT_TRUE(c.response->readDataOfLength(262144).empty());
    EXPECT_FALSE(c.response->isChunked().has_value());
    EXPECT_FALSE(c.response->delayResponseHeaders().has_value());
  }
  EXPECT_EQ(redirect.redirectPath(), "/elsewhere/index.html?x=1");
}

}  // namespace
