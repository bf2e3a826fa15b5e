#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ns/url/HTTPHeaderFields.h"
#include "ns/url/URLResponse.h"

namespace ns {

// The head of an HTTP reply: status code, header fields, and what URLResponse derives from
// them (MIME type and charset from Content-Type, expected length from Content-Length, file
// name from Content-Disposition).
class HTTPURLResponse : public URLResponse {
public:
  HTTPURLResponse(URL url, long statusCode, std::string HTTPVersion, HTTPHeaderFields headerFields);

  long statusCode() const { return statusCode_; }
  // "HTTP/1.1", "HTTP/2", ...
  const std::string& HTTPVersion() const { return version_; }
  // Every field, names matched without regard to case; repeated fields folded with ", ".
  const HTTPHeaderFields& allHeaderFields() const { return headers_; }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const { return headers_.value(name); }
  std::string suggestedFilename() const override;

  // The platform's lower-case English text for a status code ("no error" for 200, "not
  // found" for 404); codes it does not name get the text of their class ("success",
  // "redirected", "client error", "server error", "informational"), or "server error".
  static std::string localizedStringForStatusCode(long statusCode);

  std::string className() const override { return "NSHTTPURLResponse"; }
  std::string description() const override;

private:
  long statusCode_;
  std::string version_;
  HTTPHeaderFields headers_;
};

// The MIME type ("type/subtype", lower case) and charset of a Content-Type value; nullopt
// parts when absent or malformed.
struct ContentType {
  std::optional<std::string> MIMEType;
  std::optional<std::string> charset;
};
ContentType parseContentType(std::string_view value);

// The file name parameter of a Content-Disposition value ("filename*" in UTF-8 preferred),
// without directories; nullopt when none.
std::optional<std::string> contentDispositionFilename(std::string_view value);

}  // namespace ns
