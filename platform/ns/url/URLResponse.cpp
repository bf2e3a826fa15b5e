/*
 * Holds the values of a reply and derives a file name from its URL alone.
 */
#include "ns/url/URLResponse.h"

#include "ns/Format.h"

namespace ns {

// Any negative length, say -5, is stored as UnknownLength, so readers have one value to test.
URLResponse::URLResponse(URL url, std::optional<std::string> MIMEType, std::int64_t expectedContentLength,
                         std::optional<std::string> textEncodingName)
    : url_(std::move(url)),
      MIMEType_(std::move(MIMEType)),
      expectedContentLength_(expectedContentLength < 0 ? UnknownLength : expectedContentLength),
      textEncodingName_(std::move(textEncodingName)) {}

URLResponse::~URLResponse() = default;

std::string URLResponse::suggestedFilename() const {
  std::string name = url_.lastPathComponent();
  // Must precede the replacement below, which would turn a bare "/" into "_".
  if (name.empty() || name == "/") return "Unknown";
  // "a/b" becomes "a_b", a single path component.
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

std::string URLResponse::description() const {
  return format("<%s: %p> { URL: %s }", className().c_str(), static_cast<const void*>(this),
                url_.absoluteString().c_str());
}

}  // namespace ns
