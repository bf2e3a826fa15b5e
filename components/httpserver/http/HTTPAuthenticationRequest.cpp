/*
 * Splits an Authorization field into its scheme and the parts that belong to it. The constructor
 * tests the prefix, then keeps the trimmed rest for Basic, or for Digest parses the whole field
 * once and picks the known parameters from the list. The parser records whether each value was
 * quoted, and the lookups then accept only the form they are asked for. The two static functions
 * apply the same parser and lookups to a field value from the caller.
 */
#include "httpserver/http/HTTPAuthenticationRequest.h"

#include <cctype>
#include <vector>

#include "httpserver/http/HTTPText.h"
#include "ns/StringUtils.h"

namespace {

// The name points into the parsed text, so a Param must not outlive it. The value is a copy,
// because removing escapes can change it.
struct Param {
  std::string_view name;
  std::string value;
  bool quoted = false;
};

bool isSpace(char c) { return c == ' ' || c == '\t'; }

bool isTokenChar(char c) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char above
  // 127 can have.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// The auth-param list of a field value, after its scheme when it has one; none when the list
// is malformed. Empty list elements (", ,") are allowed, as in every comma list of HTTP.
std::optional<std::vector<Param>> parseParams(std::string_view value) {
  std::size_t i = 0;
  const std::size_t n = value.size();
  auto skipSpace = [&] {
    while (i < n && isSpace(value[i])) ++i;
  };
  skipSpace();
  // A leading token followed by white space (and not by "=") is the scheme.
  std::size_t schemeEnd = i;
  while (schemeEnd < n && isTokenChar(value[schemeEnd])) ++schemeEnd;
  // In "Digest a=1" the word is followed by a space and then "a", so reading starts at "a". In
  // "qop = auth" the "=" follows the space, so "qop" stays a parameter name. A scheme with nothing
  // after it gives an empty list, not a malformed one.
  if (schemeEnd > i && schemeEnd < n && isSpace(value[schemeEnd])) {
    std::size_t after = schemeEnd;
    while (after < n && isSpace(value[after])) ++after;
    if (after >= n || value[after] != '=') i = after;
  }

  std::vector<Param> params;
  for (;;) {
    while (i < n && (isSpace(value[i]) || value[i] == ',')) ++i;
    // The only successful way out; one malformed element discards the parameters read before it
    // too.
    if (i >= n) return params;
    const std::size_t nameStart = i;
    while (i < n && isTokenChar(value[i])) ++i;
    if (i == nameStart) return std::nullopt;
    Param param;
    param.name = value.substr(nameStart, i - nameStart);
    skipSpace();
    if (i >= n || value[i] != '=') return std::nullopt;
    ++i;
    skipSpace();
    if (i < n && value[i] == '"') {
      ++i;
      param.quoted = true;
      bool closed = false;
      while (i < n) {
        const char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so "a\"b" yields a"b and the inner quote
        // does not end the value. A backslash at the very end is malformed.
        if (c == '\\') {
          if (i >= n) return std::nullopt;
          param.value += value[i++];
        } else {
          param.value += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      // A bare value is read more loosely than a token: uri=/a?b=1 gives "/a?b=1". It may also be
      // empty, as in "a=,".
      const std::size_t valueStart = i;
      while (i < n && !isSpace(value[i]) && value[i] != ',' && value[i] != '"') ++i;
      param.value = std::string(value.substr(valueStart, i - valueStart));
    }
    skipSpace();
    // Only a comma or the end may follow a value, so "a=1 b=2" is malformed.
    if (i < n && value[i] != ',') return std::nullopt;
    params.push_back(std::move(param));
  }
}

// The result points into the list and is valid only while the list is unchanged.
const Param* findParam(const std::vector<Param>& params, std::string_view name) {
  for (const Param& param : params) {
    if (ns::equalsIgnoringASCIICase(param.name, name)) return &param;
  }
  return nullptr;
}

// An empty quoted string gives an empty value, while an absent or bare one gives none.
std::optional<std::string> quoted(const std::vector<Param>& params, std::string_view name) {
  const Param* param = findParam(params, name);
  if (!param || !param->quoted) return std::nullopt;
  return param->value;
}

std::optional<std::string> nonquoted(const std::vector<Param>& params, std::string_view name) {
  const Param* param = findParam(params, name);
  if (!param || param->quoted) return std::nullopt;
  return param->value;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace

HTTPAuthenticationRequest::HTTPAuthenticationRequest(const HTTPMessage& request) {
  const std::optional<std::string> header = request.headerField("Authorization");
  if (!header) return;
  // The space is part of the prefix, so neither "Basic" alone nor a longer word starting with it
  // matches.
  isBasic_ = HTTPText::hasPrefixIgnoringCase(*header, "Basic ");
  isDigest_ = HTTPText::hasPrefixIgnoringCase(*header, "Digest ");
  if (isBasic_) {
    // Six is the length of "Basic ". Nothing is decoded here, and an empty rest is stored as an
    // empty string.
    base64Credentials_ = std::string(trimmed(std::string_view(*header).substr(6)));
  }
  if (isDigest_) {
    const std::optional<std::vector<Param>> params = parseParams(*header);
    // A malformed list leaves isDigest_ true with every parameter none, so callers must check the
    // parameters as well as the scheme.
    if (!params) return;
    username_ = quoted(*params, "username");
    realm_ = quoted(*params, "realm");
    nonce_ = quoted(*params, "nonce");
    uri_ = quoted(*params, "uri");
    // Some clients quote qop although it is a token.
    qop_ = nonquoted(*params, "qop");
    if (!qop_) qop_ = quoted(*params, "qop");
    // The count is taken only as a bare token, as in nc=00000001.
    nc_ = nonquoted(*params, "nc");
    cnonce_ = quoted(*params, "cnonce");
    response_ = quoted(*params, "response");
  }
}

std::optional<std::string> HTTPAuthenticationRequest::quotedSubHeaderFieldValue(std::string_view param,
                                                                                std::string_view header) {
  // The header may come with or without its scheme, since the parser skips one if present. It is
  // parsed anew on each call.
  const std::optional<std::vector<Param>> params = parseParams(header);
  return params ? quoted(*params, param) : std::nullopt;
}

std::optional<std::string> HTTPAuthenticationRequest::nonquotedSubHeaderFieldValue(std::string_view param,
                                                                                   std::string_view header) {
  const std::optional<std::vector<Param>> params = parseParams(header);
  return params ? nonquoted(*params, param) : std::nullopt;
}
