/*
 * Renders a share mail as MIME text, stores it as a file, and turns composer results into share
 * outcomes. writeToOutbox drives the file's helpers: it prepares the directory, picks a unique
 * name and boundary, has emlText build the message, then writes, syncs and renames the file. The
 * sequence counter is the one piece of shared state, and it is atomic, so concurrent calls get
 * different numbers.
 */
#include "share/core/VVSocialMailMessage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "ns/FileManager.h"
#include "ns/HTMLEscape.h"

namespace {

constexpr std::size_t kBase64Line = 76;

bool startsWith(const ns::Data& bytes, std::string_view prefix) { return bytes.view().starts_with(prefix); }

// Encoded words of 36 bytes (48 base64 characters) keep every header line within 78.
std::string encodedHeaderText(std::string_view text) {
  // Control characters count as not plain, so a line break in the text ends up inside base64 and
  // cannot start a new header line.
  bool plain = true;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x7F || c < 0x20) plain = false;
  }
  if (plain && text.size() <= 60) return std::string(text);
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    // The cut moves back to a character start. One ASCII letter followed by three-byte characters
    // has starts at 34 and 37, so the first word ends at 34, not 36.
    std::size_t end = std::min(text.size(), start + 36);
    // Never cut inside a UTF-8 character.
    while (end < text.size() && end > start && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // Malformed text made of continuation bytes alone would pull the cut back to the start and
    // loop forever; cutting at 36 bytes keeps it moving.
    if (end == start) end = std::min(text.size(), start + 36);
    // Decoders drop the folding space between neighbouring encoded words, so the pieces join
    // without a gap.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + ns::Data::fromString(text.substr(start, end - start)).base64EncodedString() + "?=";
    start = end;
  }
  return out;
}

// RFC 5322 date, independent of the locale.
std::string mailDate(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  // UTC matches the fixed "+0000" in the format below.
  gmtime_r(&when, &utc);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buffer;
}

// One write may take only part of the bytes, so the rest is offered again; an interrupted call is
// retried. On false, errno still holds the cause for the caller.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::string VVSocialMailMessage::escapeHTML(std::string_view text) { return ns::escapingHTML(text); }

std::string VVSocialMailMessage::htmlBodyFor(const std::optional<std::string>& text,
                                             const std::optional<std::string>& imageURL) {
  std::string body = text.value_or("");
  // A missing or empty address adds no tag, so a share with neither text nor address gives an
  // empty body.
  if (imageURL && !imageURL->empty()) body += "<br><img src='" + escapeHTML(*imageURL) + "'>";
  return body;
}

VVSocialMailMessage::Attachment VVSocialMailMessage::attachmentFor(const ns::Data& bytes) {
  // The type comes from the leading signature bytes; data shorter than a signature takes the
  // generic type.
  if (startsWith(bytes, "\xFF\xD8\xFF")) return {"Image.jpg", "image/jpeg", bytes};
  if (startsWith(bytes, "\x89PNG\r\n\x1A\n")) return {"Image.png", "image/png", bytes};
  return {"Image", "application/octet-stream", bytes};
}

std::string VVSocialMailMessage::emlText(std::string_view boundary) const {
  const std::string b(boundary);
  std::string out;
  out += "Date: " + mailDate(std::time(nullptr)) + "\r\n";
  out += "Subject: " + encodedHeaderText(subject) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  const ns::Data html = ns::Data::fromString(htmlBody);
  const std::string htmlPart = "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                               html.base64EncodedString(kBase64Line, "\r\n") + "\r\n";
  // Without an attachment the part's own headers carry on the message headers, so the same string
  // serves as the rest of the mail and the boundary goes unused.
  if (!attachment) return out + htmlPart;
  out += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n";
  out += "--" + b + "\r\n" + htmlPart;
  out += "--" + b + "\r\n";
  out += "Content-Type: " + attachment->mimeType + "; name=\"" + attachment->fileName + "\"\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "Content-Disposition: attachment; filename=\"" + attachment->fileName + "\"\r\n\r\n";
  out += attachment->bytes.base64EncodedString(kBase64Line, "\r\n") + "\r\n";
  // The trailing dashes mark the end of the last part.
  out += "--" + b + "--\r\n";
  return out;
}

std::optional<std::string> VVSocialMailMessage::writeToOutbox(const std::string& directory, ns::Error* error) const {
  // Separates messages made within the same microsecond; the process id in the name does so
  // between processes.
  static std::atomic<unsigned> sequence{0};
  if (!ns::FileManager::defaultManager().createDirectoryAtPath(directory, true, error)) return std::nullopt;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  const unsigned n = sequence.fetch_add(1);
  const std::string stem =
      directory + "/share-" + std::to_string(micros) + "-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  // The underscores are outside the base64 alphabet, so no encoded line can be mistaken for the
  // boundary.
  const std::string boundary = "=_share_" + std::to_string(micros) + "_" + std::to_string(n);
  const std::string text = emlText(boundary);
  // Written beside the final name, then renamed, so a reader never sees half a message.
  const std::string temporary = stem + ".tmp";
  const std::string path = stem + ".eml";
  // O_EXCL makes an existing file of this name an error instead of overwriting it.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = ns::Error::posix(errno, temporary);
    return std::nullopt;
  }
  // The data is synced before the rename, so the final name does not appear ahead of its contents.
  const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
  // Saved at once because close may change errno.
  const int writeErrno = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // Reports the errno of the step that failed: the rename if the write succeeded, otherwise the
    // write or sync.
    const int code = written ? errno : writeErrno;
    ::unlink(temporary.c_str());
    if (error) *error = ns::Error::posix(code, path);
    return std::nullopt;
  }
  return path;
}

// Only 2 is recorded as a share. A saved draft (1) or a failure (3) keeps its own number as the
// code, with no message.
VVSocialMailMessage::Outcome VVSocialMailMessage::mailOutcome(int result) {
  switch (result) {
    case 0:
      return {5052, std::string("user cancel the operation"), false};
    case 2:
      return {200, std::nullopt, true};
    default:
      return {result, std::nullopt, false};
  }
}

// The numbering differs from mail: here 1 means sent, which mailOutcome would treat as an
// unrecorded draft. Keep the two mappings apart.
VVSocialMailMessage::Outcome VVSocialMailMessage::messageOutcome(int result) {
  switch (result) {
    case 0:
      return {5052, std::string("user cancel the operation"), false};
    case 1:
      return {200, std::nullopt, true};
    default:
      return {result, std::nullopt, false};
  }
}
