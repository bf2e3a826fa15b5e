#pragma once

// Readers of the request bodies that clients send to the test peers: URL-encoded forms and
// multipart form data. Strict: a body that does not have the form gives nullopt, so a test
// sees a broken body instead of a partial reading.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/HTTPPeer.h"

namespace testkit {

// "a=1&b=x%20y" into its pairs, in order, percent escapes and '+' decoded. An empty body
// gives no pairs; a bad escape gives nullopt.
std::optional<std::vector<std::pair<std::string, std::string>>> parseForm(std::string_view body);

// Percent-decodes (and '+' to space when plusAsSpace); nullopt on a bad escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace = true);

struct MultipartPart {
  HeaderList headers;
  std::string name;                     // from Content-Disposition
  std::optional<std::string> fileName;  // from Content-Disposition, when present
  std::optional<std::string> contentType;
  std::string body;

  std::optional<std::string> header(std::string_view n) const { return findHeader(headers, n); }
};

// The boundary parameter of a "multipart/form-data; boundary=..." content type.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// The parts of a multipart body with that boundary: "--boundary" CRLF, headers, CRLF, body,
// CRLF "--boundary" ... "--boundary--" and an optional CRLF. Anything else: nullopt.
std::optional<std::vector<MultipartPart>> parseMultipart(std::string_view body, std::string_view boundary);

}  // namespace testkit
