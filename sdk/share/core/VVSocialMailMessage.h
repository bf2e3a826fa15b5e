#pragma once

// A mail share as the desktop gets it: the message (subject, HTML body, the picture
// attached) written as a standard MIME message (.eml), and the composers' outcomes turned
// into the share's result.
//
// The body is the share text followed, when the picture is an address, by an image tag
// whose address is HTML-escaped. Picture bytes are attached under the type they really are
// (JPEG as "image/jpeg").
//
// Stateless apart from the files written; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ns/Data.h"
#include "ns/Error.h"

class VVSocialMailMessage {
public:
  struct Attachment {
    std::string fileName;
    std::string mimeType;
    ns::Data bytes;
  };

  std::string subject;
  std::string htmlBody;
  std::optional<Attachment> attachment;

  // The HTML body: the text (when any), then "<br><img src='...'>" for a picture address.
  static std::string htmlBodyFor(const std::optional<std::string>& text, const std::optional<std::string>& imageURL);
  // The picture as an attachment: JPEG bytes as "Image.jpg" / "image/jpeg", PNG as
  // "Image.png" / "image/png", anything else as "Image" / "application/octet-stream".
  static Attachment attachmentFor(const ns::Data& bytes);
  // HTML-escaped text for an attribute or element.
  static std::string escapeHTML(std::string_view text);

  // The message in RFC 5322 / MIME form: UTF-8 subject (encoded word), HTML part and the
  // attachment in base64, CRLF line ends.
  std::string emlText(std::string_view boundary) const;
  // Writes the message into `directory` (made when missing) as a new "share-<time>-<n>.eml",
  // readable by the owner only; the file's path, or the error.
  [[nodiscard]] std::optional<std::string> writeToOutbox(const std::string& directory, ns::Error* error) const;

  // A composer's outcome as the share's result.
  struct Outcome {
    std::int32_t code = 0;
    std::optional<std::string> message;
    bool recordShare = false;
  };
  // Mail: 0 cancelled, 1 saved, 2 sent, 3 failed. Message: 0 cancelled, 1 sent, 2 failed.
  static Outcome mailOutcome(int result);
  static Outcome messageOutcome(int result);
};
