/*
 * Checks that a file with tokens between separators is served with the known tokens replaced,
 * whatever the size of the reads. Most cases go through serve(), which writes the text to a
 * scratch file, makes the response, lets a TestConnection pull it in pieces of a given length and
 * returns what arrived. The expected bodies are written out by hand or computed with replaceAll(),
 * independently of the response under test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ResponseTestSupport.h"
#include "httpserver/responses/HTTPDynamicFileResponse.h"

namespace {

using responsetest::patternBytes;
using responsetest::ScratchDir;
using responsetest::TestConnection;

const std::string kTwenty = "twenty characters!!!";

// The values are shorter than, as long as or longer than their tokens, so the text shrinks, stays
// or grows: %%X%% goes from 5 bytes to 1, %%SAME%% stays at 8, %%LONG%% goes from 8 to 300.
ns::Dictionary replacements() {
  return ns::Dictionary{
      {"NAME", ns::Value(kTwenty)},
      {"X", ns::Value("x")},
      {"SAME", ns::Value("12345678")},
      {"N", ns::Value(42)},
      {"LONG", ns::Value(std::string(300, 'L'))},
      {"caf\xc3\xa9", ns::Value("coffee")},
  };
}

// The search goes on behind the inserted text, so a replacement is never searched itself. `from`
// must not be empty: it would match at every position and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct Served {
  std::string body;
  std::vector<std::size_t> pieces;
  bool aborted;
};

Served serve(const ScratchDir& dir, const std::string& contents, std::size_t pieceLength,
             const std::string& separator = "%%", ns::Dictionary dictionary = replacements()) {
  const std::string path = dir.file("page.html", contents);
  auto connection = std::make_shared<TestConnection>(pieceLength);
  auto response = HTTPDynamicFileResponse::create(path, connection, separator, std::move(dictionary));
  if (!response) {
    // ADD_FAILURE rather than an ASSERT: a fatal assertion can only stand in a function that
    // returns void.
    ADD_FAILURE() << "no response";
    return {};
  }
  connection->send(response);
  if (!connection->wait()) {
    ADD_FAILURE() << "response did not finish";
    return {};
  }
  EXPECT_TRUE(response->isDone());
  return {connection->body(), connection->pieces(), connection->aborted()};
}

// Tiny pieces put every token across several reads; the largest takes the file at once.
const std::size_t kPieceLengths[] = {1, 2, 3, 5, 16, 262144};

TEST(DynamicFileResponse, TokensAreReplacedWhateverTheReadSizes) {
  struct Case {
    const char* name;
    std::string file;
    std::string expected;
  };
  // In "%%UNKNOWN%%NAME%%" the second separator closes the unknown token and does not open
  // another, so NAME stays as it is.
  const std::vector<Case> cases = {
      {"one token", "Hello %%NAME%%!", "Hello " + kTwenty + "!"},
      {"token alone", "%%NAME%%", kTwenty},
      {"unknown key kept", "a %%UNKNOWN%% b", "a %%UNKNOWN%% b"},
      {"shorter replacements", "a%%X%%b%%X%%c", "axbxc"},
      {"adjacent tokens", "%%NAME%%%%NAME%%", kTwenty + kTwenty},
      {"same length", "[%%SAME%%]", "[12345678]"},
      {"number value", "n=%%N%%;", "n=42;"},
      {"UTF-8 key", "%%caf\xc3\xa9%%", "coffee"},
      {"key that is not UTF-8 kept", "%%\xff\xfe%%", "%%\xff\xfe%%"},
      {"empty key kept", "%%%%", "%%%%"},
      {"separator at the end kept", "tail %%", "tail %%"},
      {"unpaired token kept", "%%NAME", "%%NAME"},
      {"search goes on after an unknown token", "%%UNKNOWN%%NAME%%", "%%UNKNOWN%%NAME%%"},
      {"single percent signs", "50% off %%NAME%% 100%", "50% off " + kTwenty + " 100%"},
      {"no tokens", "plain text", "plain text"},
      {"empty file", "", ""},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    for (std::size_t piece : kPieceLengths) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Served served = serve(dir, c.file, piece);
      EXPECT_FALSE(served.aborted);
      EXPECT_EQ(served.body, c.expected);
    }
  }
}

TEST(DynamicFileResponse, ManyGrowingReplacementsAcrossAFileLargerThanOneRead) {
  ScratchDir dir;
  // 600 KB of text with a token every 997 bytes, so tokens fall across every read boundary.
  std::string file;
  const std::string text = patternBytes(997);
  // Every third token is NAME and the others are LONG: 603,000 bytes of file become 722,200 bytes
  // of body.
  for (int i = 0; i < 600; ++i) file += text + (i % 3 ? "%%LONG%%" : "%%NAME%%");
  std::string expected = replaceAll(replaceAll(file, "%%LONG%%", std::string(300, 'L')), "%%NAME%%", kTwenty);
  for (std::size_t piece : {std::size_t{4096}, std::size_t{65536}, std::size_t{262144}}) {
    SCOPED_TRACE(piece);
    Served served = serve(dir, file, piece);
    EXPECT_FALSE(served.aborted);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print both texts in full.
    EXPECT_TRUE(served.body == expected);
  }
}

TEST(DynamicFileResponse, UnpairedSeparatorDoesNotHoldBackTheWholeFile) {
  ScratchDir dir;
  // A lone separator with a megabyte behind it cannot start a token: it goes out as it stands,
  // in pieces, and the real token after it is still replaced.
  const std::string text = patternBytes(1000000);
  const std::string file = "%%" + text + " %%NAME%% end";
  for (std::size_t piece : {std::size_t{1000}, std::size_t{262144}}) {
    SCOPED_TRACE(piece);
    Served served = serve(dir, file, piece);
    EXPECT_FALSE(served.aborted);
    EXPECT_TRUE(served.body == "%%" + text + " " + kTwenty + " end");
    // The body of about a million bytes must come in at least four pieces, none above 524,288
    // bytes, so the text behind the lone separator cannot pile up until the end of the file.
    ASSERT_GT(served.pieces.size(), 3u);
    for (std::size_t length : served.pieces) EXPECT_LE(length, 2u * 262144u);
  }
}

TEST(DynamicFileResponse, IsChunkedWithoutLengthOrRanges) {
  ScratchDir dir;
  const std::string path = dir.file("page.html", "0123456789%%NAME%%");
  auto connection = std::make_shared<TestConnection>(262144);
  auto response = HTTPDynamicFileResponse::create(path, connection, "%%", replacements());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->isChunked(), true);
  // The file has 18 bytes, but the length of the body depends on the replacements, so 0 is told.
  EXPECT_EQ(response->contentLength(), 0u);
  response->setOffset(5);  // ignored: ranges do not apply
  connection->send(response);
  ASSERT_TRUE(connection->wait());
  EXPECT_EQ(connection->body(), "0123456789" + kTwenty);
  EXPECT_EQ(HTTPDynamicFileResponse::create(dir.path("missing.html"), connection, "%%", {}), nullptr);
}

TEST(DynamicFileResponse, OtherSeparators) {
  ScratchDir dir;
  struct Case {
    std::string separator;
    std::string file;
    std::string expected;
  };
  // "{{}}" is one separator that stands on both sides of a key, not an opening and a closing half.
  const std::vector<Case> cases = {
      {"#", "a#X#b", "axb"},
      {"{{}}", "<{{}}NAME{{}}>", "<" + kTwenty + ">"},
      {"", "%%NAME%% stays", "%%NAME%% stays"},  // an empty separator replaces nothing
  };
  for (const auto& c : cases) {
    // Reads of one byte also cut the four-byte separator apart.
    for (std::size_t piece : {std::size_t{1}, std::size_t{262144}}) {
      SCOPED_TRACE("\"" + c.separator + "\" pieces of " + std::to_string(piece));
      EXPECT_EQ(serve(dir, c.file, piece, c.separator).body, c.expected);
    }
  }
}

}  // namespace
