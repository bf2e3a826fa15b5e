#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ns/Object.h"
#include "ns/URL.h"

namespace ns {

// The head of a reply to a URL load: its URL, MIME type, expected length and text encoding.
// Immutable once made; shared between threads through std::shared_ptr<const ...> or plain
// shared_ptr. HTTP replies are HTTPURLResponse.
class URLResponse : public Object {
public:
  // The platform's value for a length that is not known.
  static constexpr std::int64_t UnknownLength = -1;

  URLResponse(URL url, std::optional<std::string> MIMEType, std::int64_t expectedContentLength,
              std::optional<std::string> textEncodingName);
  ~URLResponse() override;

  const URL& url() const { return url_; }
  // Lower-case "type/subtype", or nullopt when the reply did not say.
  const std::optional<std::string>& MIMEType() const { return MIMEType_; }
  // The announced length of the body, or UnknownLength (-1).
  std::int64_t expectedContentLength() const { return expectedContentLength_; }
  // The charset the reply named (as written, e.g. "utf-8"), or nullopt.
  const std::optional<std::string>& textEncodingName() const { return textEncodingName_; }
  // A file name for saving the body: the reply's Content-Disposition file name, else the
  // URL's last path component, else "Unknown"; never containing '/'.
  virtual std::string suggestedFilename() const;

  std::string className() const override { return "NSURLResponse"; }
  std::string description() const override;

protected:
  URL url_;
  std::optional<std::string> MIMEType_;
  std::int64_t expectedContentLength_;
  std::optional<std::string> textEncodingName_;
};

}  // namespace ns
