#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ns/url/HTTPHeaderFields.h"

namespace ns {

// Reads the head of an HTTP/1.x or HTTP/2 reply line by line, as the transfer hands the
// lines over: the status line, then header fields, then the empty line.
//
// Lenient where clients are lenient and strict where it matters: a line without a colon,
// or whose name is not a token, is skipped; a line that starts with a space or tab
// continues the previous field (obsolete folding); a repeated field is folded into one
// value with ", ". A status line that does not read "HTTP/<version> <3 digits>[ <reason>]"
// and a head of more than maxFields fields are malformed. An interim head (1xx) completes
// as Interim and the next head starts afresh.
//
// A plain value; one thread at a time.
class HTTPResponseHead {
public:
  enum class Result {
    NeedMore,   // the line was taken; the head goes on
    Interim,    // an informational head ended; a final one follows
    Complete,   // the final head ended
    Malformed,  // the reply is not HTTP; stop reading it
  };

  static constexpr std::size_t maxFields = 500;

  // One line, with or without its CR LF.
  [[nodiscard]] Result takeLine(std::string_view line);
  void reset();

  long statusCode() const { return statusCode_; }
  const std::string& version() const { return version_; }  // "HTTP/1.1", "HTTP/2"
  const std::string& reasonPhrase() const { return reason_; }
  const HTTPHeaderFields& fields() const { return fields_; }
  HTTPHeaderFields takeFields() { return std::move(fields_); }
  bool isComplete() const { return complete_; }

private:
  Result takeStatusLine(std::string_view line);

  bool haveStatus_ = false;
  bool complete_ = false;
  bool malformed_ = false;
  long statusCode_ = 0;
  std::string version_;
  std::string reason_;
  HTTPHeaderFields fields_;
  std::size_t lastField_ = noField;  // where a folded continuation line goes

  static constexpr std::size_t noField = static_cast<std::size_t>(-1);
};

}  // namespace ns
