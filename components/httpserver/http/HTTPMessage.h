#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ns/Data.h"
#include "ns/HTTPMessage.h"
#include "ns/URL.h"

inline constexpr const char* HTTPVersion1_0 = "HTTP/1.0";
inline constexpr const char* HTTPVersion1_1 = "HTTP/1.1";

// Header fields in the order they were set; names match without regard to letter case.
using HTTPHeaderFields = cf::HTTPMessage::HeaderFields;

// One HTTP request or response of the server: a request head filled line by line as it
// arrives and then queried, or a response built from a status and fields and serialized.
// The parsing rules and their limits are those of cf::HTTPMessage: a refused line makes the
// request malformed (the connection answers 400), and so does a target that forms no URL.
// Not thread-safe: the connection uses it on its own queue.
class HTTPMessage {
public:
  // An empty request, ready to take the bytes of a request head.
  HTTPMessage();
  // A request with a complete head.
  HTTPMessage(std::string method, const ns::URL& url, std::string version);
  // A response; without a description the standard reason phrase of the code is used.
  HTTPMessage(long statusCode, std::optional<std::string> description, std::string version);

  // Empty again, ready for the next request head on a connection (storage kept).
  void resetToEmptyRequest() { message_.resetToEmptyRequest(); }
  // The response the constructor would make, made in place (the fields' storage is kept).
  void resetToResponse(long statusCode, std::optional<std::string_view> description, std::string_view version) {
    message_.resetToResponse(statusCode, description, version);
  }

  // Feeds bytes of the request head; false when they cannot be taken as part of one.
  [[nodiscard]] bool appendData(const ns::Data& data);
  [[nodiscard]] bool appendData(std::string_view bytes);
  // One line of the head without its CR LF (cf::HTTPMessage::appendLine).
  [[nodiscard]] bool appendLine(std::string_view line) { return message_.appendLine(line); }
  bool isHeaderComplete() const;
  // Why the head was refused (none while it is acceptable).
  cf::HTTPMessage::ParseError parseError() const;

  std::optional<std::string> version() const;
  std::optional<std::string> method() const;
  // The request target as a URL; its relative string is the target as received.
  std::optional<ns::URL> url() const;
  long statusCode() const;

  const HTTPHeaderFields& allHeaderFields() const;
  std::optional<std::string> headerField(std::string_view name) const;
  // Replaces a field of the same name. A name that is not a token or a value holding CR, LF
  // or NUL is refused (false) and leaves the message unchanged.
  [[nodiscard]] bool setHeaderField(std::string_view name, std::string_view value);
  // For the server's own fields (cf::HTTPMessage::setOwnHeaderField).
  void setOwnHeaderField(std::string_view name, std::string_view value) { message_.setOwnHeaderField(name, value); }

  // Start line, fields, an empty line, then the body; every line ends in CR LF.
  ns::Data messageData() const;
  // The same bytes written to `into`, which has room for messageLength().
  std::size_t messageLength() const { return message_.serializedLength(); }
  void writeMessage(std::uint8_t* into) const { message_.serializeTo(reinterpret_cast<char*>(into)); }
  ns::Data body() const;
  void setBody(const ns::Data& body);

  const cf::HTTPMessage& message() const { return message_; }

private:
  cf::HTTPMessage message_;
};
