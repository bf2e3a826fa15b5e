#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ns/URL.h"

namespace cf {

// One HTTP/1.x message: a request head filled incrementally from the bytes that arrive on a
// connection, or a response (or request) built from a start line and header fields and
// serialized into the bytes that go on the wire.
//
// Parsing a request head (appendBytes):
//  - Bytes may arrive in any split; a line ends at LF, optionally preceded by CR. A CR anywhere
//    else in a line makes the head malformed.
//  - Empty lines before the request line are skipped. The request line is "method SP target SP
//    version" with single spaces: the method a token, the target a non-empty text that forms a
//    URL (ns::URL), the version "HTTP/" DIGIT "." DIGIT. Any other version (such as HTTP/2.0)
//    parses, so the caller can answer that it is not supported.
//  - A header field is "name:value": the name a token with no space before the colon, the value
//    trimmed of spaces and tabs and free of control characters other than tab. Folded
//    continuation lines are refused.
//  - A field that occurs twice keeps its first value, except that two different values of
//    "Content-Length" make the head malformed (a body length that peers could read two ways).
//  - The empty line completes the head. Bytes appended after it are the body.
//  - Bounded: a line longer than Limits::maxLineLength (terminator included) or more than
//    Limits::maxHeaderFields lines after the request line is refused before it is stored.
//  - Once a head is refused, every later append is refused too; parseError() says why.
//
// Field names match without regard to ASCII letter case. Fields serialize in the order they
// were first set; setting a field again replaces its value in place.
//
// A message is a plain value with no internal locking: one thread at a time.
class HTTPMessage {
public:
  struct Limits {
    std::size_t maxLineLength = 8190;   // bytes per line, CR LF included
    std::size_t maxHeaderFields = 100;  // lines after the request line, before the empty line
  };

  enum class ParseError {
    none,
    lineTooLong,
    tooManyHeaderFields,
    malformedRequestLine,
    invalidRequestTarget,
    malformedHeaderField,
    conflictingContentLength,
    notARequest,  // bytes appended to a message that was built rather than parsed
  };

  using HeaderFields = std::vector<std::pair<std::string, std::string>>;

  // An empty request, ready to take the bytes of a request head.
  static HTTPMessage createEmptyRequest();
  static HTTPMessage createEmptyRequest(Limits limits);
  // Makes this an empty request again, with the same limits, as createEmptyRequest() would;
  // the storage of its fields is kept for the next head read on a connection.
  void resetToEmptyRequest();
  // Makes this the response createResponse() would make, in place: a connection that builds
  // one head per response keeps the storage of its field table.
  void resetToResponse(long statusCode, std::optional<std::string_view> reasonPhrase, std::string_view version);
  // A request built from its request line; its head is complete.
  static HTTPMessage createRequest(std::string method, std::string target, std::string version);
  // A response; without a reason phrase the standard one for the code is used.
  static HTTPMessage createResponse(long statusCode, std::optional<std::string> reasonPhrase, std::string version);

  // The standard reason phrase for a status code ("Not Found" for 404); empty when unknown.
  static std::string_view standardReasonPhrase(long statusCode);

  // Feeds bytes of a request head; false when they cannot be taken as part of one.
  [[nodiscard]] bool appendBytes(const void* bytes, std::size_t length);
  [[nodiscard]] bool appendBytes(std::string_view bytes) { return appendBytes(bytes.data(), bytes.size()); }
  // Feeds one line of a request head given without its CR LF, for a caller that has found
  // the line's end already: the same as appendBytes of the line and CR LF.
  [[nodiscard]] bool appendLine(std::string_view line);

  bool isRequest() const { return isRequest_; }
  bool isHeaderComplete() const { return headerComplete_; }
  ParseError parseError() const { return error_; }

  // Request line; nullopt until it has been taken (and for responses).
  std::optional<std::string> method() const;
  std::optional<std::string> requestTarget() const;
  // The target as a URL whose relative string is the target as received.
  std::optional<ns::URL> requestURL() const;
  // Version of the start line, such as "HTTP/1.1"; nullopt until it is known.
  std::optional<std::string> version() const;

  // The same texts without a copy: empty while not known (a response has no method or target).
  const std::string& methodText() const { return method_; }
  const std::string& requestTargetText() const { return target_; }
  const std::string& versionText() const { return version_; }

  // Responses only; 0 for requests.
  long statusCode() const { return statusCode_; }
  const std::string& reasonPhrase() const { return reasonPhrase_; }

  const HeaderFields& allHeaderFields() const { return fields_; }
  std::optional<std::string> headerField(std::string_view name) const;
  // The value of a field without a copy; null when there is none. Valid until the message
  // changes.
  const std::string* headerFieldValue(std::string_view name) const;
  // Sets a field, replacing a field of the same name. A name that is not a token or a value
  // holding CR, LF or NUL would split the message on the wire: it is refused (false) and the
  // message is unchanged.
  [[nodiscard]] bool setHeaderField(std::string_view name, std::string_view value);
  // The same for a field the caller has made itself from texts it knows to pass (a constant
  // name, a number, a date it formatted): a debug build checks them, a release build spends
  // nothing on it. Never for a text that came from elsewhere.
  void setOwnHeaderField(std::string_view name, std::string_view value);
  // Removes a field; false when there was none.
  bool removeHeaderField(std::string_view name);

  const std::string& body() const { return body_; }
  void setBody(std::string body) { body_ = std::move(body); }

  // Start line, one line per field, an empty line, then the body; every line ends in CR LF.
  // A request whose head is not complete serializes what has been taken so far.
  std::string serializedMessage() const;
  // The same bytes written to `out`, which has room for serializedLength(); returns the end.
  std::size_t serializedLength() const;
  char* serializeTo(char* out) const;

private:
  HTTPMessage() = default;

  bool fail(ParseError error);
  bool takeLine(std::string_view line);
  bool takeRequestLine(std::string_view line);
  bool takeHeaderField(std::string_view line);
  void addField(std::string_view name, std::string_view value);
  void replaceOrAddField(std::string_view name, std::string_view value);
  // Empties every part, keeping the storage of the field table and of texts of common size.
  void clearForReuse();

  bool isRequest_ = true;
  bool parsing_ = false;  // created empty, filled by appendBytes
  bool headerComplete_ = false;
  ParseError error_ = ParseError::none;
  Limits limits_;

  std::string method_;
  std::string target_;
  std::string version_;
  long statusCode_ = 0;
  std::string reasonPhrase_;
  HeaderFields fields_;
  // The fields of the message before (clearForReuse), whose storage new ones take over.
  HeaderFields spentFields_;
  std::string body_;

  std::string pendingLine_;  // bytes of a line whose LF has not arrived
  std::size_t linesTaken_ = 0;
};

}  // namespace cf
