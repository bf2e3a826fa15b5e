/*
 * Checks how a share mail is built, mostly by reading messages back with a small MIME parser.
 * parseEntity splits text into headers and body, parts cuts a multipart body into further entities
 * with the same parser, and decodeHeader and decodeBase64 undo the encodings, so the checks
 * compare decoded content. The parser covers just the forms met here and reports broken input
 * through EXPECT. Other tests call the static helpers for the HTML body, attachment types and
 * composer results without writing a file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ShareCoreTestSupport.h"
#include "cg/ImageContext.h"
#include "common/VVSocialBase64.h"
#include "share/core/VVSocialMailMessage.h"
#include "testkit/ScratchDirectory.h"
#include "ui/Image.h"

namespace {

// A MIME entity read back: headers (names lower-cased, folded lines joined) and the body.
struct Entity {
  std::map<std::string, std::string> headers;
  std::string body;
};

// The first empty line ends the headers; the text after it is kept byte for byte as the body. A
// header given twice keeps its last value.
Entity parseEntity(const std::string& text) {
  Entity entity;
  const std::size_t end = text.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos);
  std::istringstream lines(text.substr(0, end));
  std::string line, last;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == ' ') {
      // The fold's leading space stays in the joined value; decodeHeader skips it between two
      // encoded words.
      entity.headers[last] += line;
      continue;
    }
    const std::size_t colon = line.find(": ");
    EXPECT_NE(colon, std::string::npos) << line;
    last = line.substr(0, colon);
    for (char& c : last) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    entity.headers[last] = line.substr(colon + 2);
  }
  entity.body = text.substr(end + 4);
  return entity;
}

// Wrapped Base64 loses its line breaks first. Undecodable input fails the test but yields an empty
// string.
std::string decodeBase64(std::string text) {
  std::erase(text, '\r');
  std::erase(text, '\n');
  const auto data = VVSocialBase64::decodeString(text);
  EXPECT_TRUE(data.has_value());
  return data ? data->toString() : std::string();
}

// "=?UTF-8?B?...?=" words joined.
std::string decodeHeader(const std::string& value) {
  if (!value.starts_with("=?UTF-8?B?")) return value;
  std::string out;
  std::size_t at = 0;
  // Words are decoded one by one, so each must be complete Base64 by itself. The 10 below is the
  // length of the prefix, and the search resumes after the closing mark, which drops the space
  // between folded words.
  while ((at = value.find("=?UTF-8?B?", at)) != std::string::npos) {
    const std::size_t start = at + 10, end = value.find("?=", start);
    out += decodeBase64(value.substr(start, end - start));
    at = end + 2;
  }
  return out;
}

std::vector<Entity> parts(const Entity& message) {
  const std::string type = message.headers.at("content-type");
  const std::size_t at = type.find("boundary=\"");
  const std::string boundary = "--" + type.substr(at + 10, type.find('"', at + 10) - at - 10);
  std::vector<Entity> out;
  std::size_t start = message.body.find(boundary + "\r\n");
  while (start != std::string::npos) {
    start += boundary.size() + 2;
    // The CRLF before a delimiter belongs to the delimiter, so the part ends in front of it. The
    // dashes start at next + 2: two more dashes after the boundary close the message, otherwise
    // another part begins there.
    const std::size_t next = message.body.find("\r\n" + boundary, start);
    out.push_back(parseEntity(message.body.substr(start, next - start)));
    if (message.body.compare(next + 2, boundary.size() + 2, boundary + "--") == 0) break;
    start = next + 2;
  }
  return out;
}

// The address sits in a single-quoted src attribute, so an unescaped quote in it would end the
// attribute early. An empty address counts as none and adds no picture.
TEST(MailMessage, TheBodyEscapesThePictureAddress) {
  struct Case {
    std::optional<std::string> text, url;
    const char* body;
  };
  const Case cases[] = {
      {"看看这个", std::nullopt, "看看这个"},
      {std::nullopt, std::nullopt, ""},
      {"图", "http://img.example/a.jpg", "图<br><img src='http://img.example/a.jpg'>"},
      {"x", "http://e.example/'><script>alert(1)</script>?a=1&b=2",
       "x<br><img src='http://e.example/&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;?a=1&amp;b=2'>"},
      {"x", "", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VVSocialMailMessage::htmlBodyFor(c.text, c.url), c.body);
  }
}

TEST(MailMessage, AttachmentsAreTypedByTheirBytes) {
  EXPECT_EQ(VVSocialMailMessage::attachmentFor(jpegBytes()).mimeType, "image/jpeg");
  EXPECT_EQ(VVSocialMailMessage::attachmentFor(jpegBytes()).fileName, "Image.jpg");
  // The signature with other bytes behind it is enough: the type comes from the leading bytes, not
  // from decoding a picture.
  EXPECT_EQ(VVSocialMailMessage::attachmentFor(ns::Data::fromString("\x89PNG\r\n\x1A\nrest")).mimeType, "image/png");
  EXPECT_EQ(VVSocialMailMessage::attachmentFor(ns::Data::fromString("GIF89a")).mimeType, "application/octet-stream");
}

TEST(MailMessage, TheOutboxFileParsesBackWithItsAttachment) {
  testkit::ScratchDirectory scratch("mail-outbox");
  // Not created here, so writeToOutbox has to make the directory itself.
  const std::string outbox = scratch.path() + "/outbox";
  VVSocialMailMessage message;
  message.subject = "分享给你：一段很长的标题，足够长，需要分成好几个编码的词才能放进邮件头里面";
  message.htmlBody = VVSocialMailMessage::htmlBodyFor(std::string("今天的照片"), std::nullopt);
  const ns::Data picture = jpegBytes();
  message.attachment = VVSocialMailMessage::attachmentFor(picture);

  ns::Error error;
  const auto path = message.writeToOutbox(outbox, &error);
  ASSERT_TRUE(path.has_value()) << error.localizedDescription();
  EXPECT_TRUE(path->ends_with(".eml"));
  struct stat info {};
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  // The mask drops the file-type bits; the rest must let the owner read and write and nobody else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const Entity eml = parseEntity(readFile(*path));
  EXPECT_EQ(decodeHeader(eml.headers.at("subject")), message.subject);
  EXPECT_EQ(eml.headers.at("mime-version"), "1.0");
  EXPECT_TRUE(eml.headers.contains("date"));
  const auto body = parts(eml);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0].headers.at("content-type"), "text/html; charset=UTF-8");
  EXPECT_EQ(decodeBase64(body[0].body), "今天的照片");
  EXPECT_EQ(body[1].headers.at("content-type"), "image/jpeg; name=\"Image.jpg\"");
  EXPECT_EQ(body[1].headers.at("content-disposition"), "attachment; filename=\"Image.jpg\"");
  EXPECT_EQ(decodeBase64(body[1].body), picture.toString());

  // A second message gets its own file; no temporary is left behind.
  const auto second = message.writeToOutbox(outbox, nullptr);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *path);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(outbox)) {
    EXPECT_EQ(entry.path().extension(), ".eml");
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

TEST(MailMessage, EveryLineStaysWithinTheMailLimit) {
  VVSocialMailMessage message;
  // One non-ASCII character after 200 plain ones forces the subject into encoded words, and 5000
  // bytes of body make 6668 Base64 characters, so both must be split.
  message.subject = std::string(200, 'a') + "中";
  message.htmlBody = std::string(5000, 'x');
  message.attachment = VVSocialMailMessage::attachmentFor(jpegBytes());
  std::istringstream lines(message.emlText("b"));
  // getline leaves the CR on the line, so the 78 includes it.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 78u) << line;
}

TEST(MailMessage, AMessageWithoutPictureIsASingleHtmlPartAndUnwritableOutboxesFail) {
  VVSocialMailMessage message;
  message.subject = "plain";
  message.htmlBody = "hi";
  const Entity eml = parseEntity(message.emlText("unused"));
  EXPECT_EQ(eml.headers.at("subject"), "plain");
  EXPECT_EQ(eml.headers.at("content-type"), "text/html; charset=UTF-8");
  EXPECT_EQ(decodeBase64(eml.body), "hi");

  testkit::ScratchDirectory scratch("mail-outbox");
  // A plain file in place of a parent directory makes the outbox impossible to create.
  std::ofstream(scratch.path() + "/file") << "x";
  ns::Error error;
  EXPECT_FALSE(message.writeToOutbox(scratch.path() + "/file/outbox", &error).has_value());
  EXPECT_NE(error.code(), 0);
}

// The same number differs by composer: 1 is a saved draft for mail but a sent message, and 2 is a
// sent mail but no sent message. Sent becomes 200, cancelled 5052, and the others keep their
// number.
TEST(MailMessage, ComposerOutcomes) {
  struct Case {
    bool mail;
    int result;
    std::int32_t code;
    std::optional<std::string> message;
    bool record;
  };
  const Case cases[] = {
      {true, 0, 5052, "user cancel the operation", false},
      {true, 1, 1, std::nullopt, false},  // a saved draft is no share
      {true, 2, 200, std::nullopt, true},
      {true, 3, 3, std::nullopt, false},
      {false, 0, 5052, "user cancel the operation", false},
      {false, 1, 200, std::nullopt, true},
      {false, 2, 2, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const auto outcome =
        c.mail ? VVSocialMailMessage::mailOutcome(c.result) : VVSocialMailMessage::messageOutcome(c.result);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(outcome.recordShare, c.record);
  }
}

}  // namespace
