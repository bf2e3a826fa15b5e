#pragma once

// The "Authorization" field of a request, read once: which scheme it names and, for Digest,
// its parameters. The parameter list is read as name=value pairs (a value a token or a
// quoted string with backslash escapes), so a name is found only as a whole parameter name
// ("nonce" never matches inside "cnonce"); names match regardless of letter case, and the
// first of repeated names counts. A list that does not parse yields no parameters.

#include <optional>
#include <string>
#include <string_view>

#include "httpserver/http/HTTPMessage.h"

class HTTPAuthenticationRequest {
public:
  explicit HTTPAuthenticationRequest(const HTTPMessage& request);

  bool isBasic() const { return isBasic_; }
  bool isDigest() const { return isDigest_; }
  // Basic: the text after the scheme, trimmed.
  const std::optional<std::string>& base64Credentials() const { return base64Credentials_; }
  // Digest parameters; none when absent.
  const std::optional<std::string>& username() const { return username_; }
  const std::optional<std::string>& realm() const { return realm_; }
  const std::optional<std::string>& nonce() const { return nonce_; }
  const std::optional<std::string>& uri() const { return uri_; }
  const std::optional<std::string>& qop() const { return qop_; }
  const std::optional<std::string>& nc() const { return nc_; }
  const std::optional<std::string>& cnonce() const { return cnonce_; }
  const std::optional<std::string>& response() const { return response_; }

  // The value of parameter `param` of a field value ("Digest a=\"1\", b=2"), when it is a
  // quoted string (unescaped) or, for the second, a bare token; none otherwise.
  static std::optional<std::string> quotedSubHeaderFieldValue(std::string_view param, std::string_view header);
  static std::optional<std::string> nonquotedSubHeaderFieldValue(std::string_view param, std::string_view header);

private:
  bool isBasic_ = false;
  bool isDigest_ = false;
  std::optional<std::string> base64Credentials_;
  std::optional<std::string> username_;
  std::optional<std::string> realm_;
  std::optional<std::string> nonce_;
  std::optional<std::string> uri_;
  std::optional<std::string> qop_;
  std::optional<std::string> nc_;
  std::optional<std::string> cnonce_;
  std::optional<std::string> response_;
};
