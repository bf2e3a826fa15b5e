/*
 * Parses, resolves and edits URLs by the generic syntax of RFC 3986. URLWithString() has split()
 * check the text and cut it into parts, resolve() merges in a base if there is one, and the
 * outcome is kept in a shared state with the text as written, the resolved parts and the absolute
 * text. Accessors read those parts and decode escapes on demand, relying on the checks made by
 * split(). The path editors split the relative text again, change its path and send it back
 * through recompose() and make().
 */
#include "ns/URL.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>

#include "ns/Hex.h"
#include "ns/StringUtils.h"

namespace ns {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return isASCIIDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool isUnreserved(char c) {
  return isAlpha(c) || isASCIIDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}
constexpr bool isURLChar(char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '/' || c == '?' || c == '#' || c == '[' || c == ']' ||
         c == '@' || c == '%';
}
// isURLChar by byte, for the check of every character of a text being parsed.
constexpr auto kURLCharTable = [] {
  std::array<bool, 256> table{};
  // Bytes from 128 up stay false, so raw non-ASCII characters are refused and have to arrive
  // escaped.
  for (int c = 0; c < 128; ++c) table[static_cast<std::size_t>(c)] = isURLChar(static_cast<char>(c));
  return table;
}();
// What a path keeps unescaped when a component or file path is added to it.
bool isPathChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }

// Works byte by byte, so "é" becomes "%C3%A9" and a space, 0x20, becomes "%20". A '%' is escaped
// as well, so the input must be plain text: "%20" would turn into "%2520". A '/' is kept, so one
// component may hold several segments.
std::string escapePath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (isPathChar(c)) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Escapes were checked at parse time, so every '%' has two hex digits after it.
std::optional<std::string> percentDecode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) {
    if (!isValidUTF8(text)) return std::nullopt;
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A.
      out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  // Decoded bytes need not form UTF-8: "%FF" yields nullopt.
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

bool hasBracket(std::string_view s) { return s.find_first_of("[]") != std::string_view::npos; }

bool validIPLiteral(std::string_view inner) {
  if (inner.empty()) return false;
  if (inner[0] == 'v' || inner[0] == 'V') {
    size_t dot = inner.find('.');
    // At least one hex digit has to stand between the 'v' and the dot, and at least one character
    // after the dot, as in "v1.x".
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= inner.size()) return false;
    for (size_t i = 1; i < dot; ++i)
      if (!isHex(inner[i])) return false;
    for (size_t i = dot + 1; i < inner.size(); ++i)
      if (!isUnreserved(inner[i]) && !isSubDelim(inner[i]) && inner[i] != ':') return false;
    return true;
  }
  if (inner.find(':') == std::string_view::npos) return false;
  for (char c : inner)
    if (!isHex(c) && c != ':' && c != '.') return false;
  return true;
}

bool parseAuthority(std::string_view authority, bool mayHaveBrackets, URL::Parts& parts);

}  // namespace

// Parsing and resolution work on Parts; they are members' helpers so they can see the type.
struct URLGrammar {
  static bool split(std::string_view text, URL::Parts& parts);
  // Whether split() takes an origin-form text (a path, then a query and fragment if any)
  // without building its parts.
  static bool isValidOriginForm(std::string_view text);
  static std::string recompose(const URL::Parts& parts);
  static URL::Parts resolve(const URL::Parts& base, const URL::Parts& ref);
  static std::string removeDotSegments(std::string_view path);
};

namespace {

// `mayHaveBrackets` false: the caller knows the text has no bracket.
bool parseAuthority(std::string_view authority, bool mayHaveBrackets, URL::Parts& parts) {
  std::string_view rest = authority;
  size_t at = rest.find('@');
  if (at != std::string_view::npos) {
    // A second '@' is refused, so there is one possible place for the host to begin.
    if (rest.find('@', at + 1) != std::string_view::npos) return false;
    std::string_view info = rest.substr(0, at);
    if (mayHaveBrackets && hasBracket(info)) return false;
    parts.userInfo = std::string(info);
    rest.remove_prefix(at + 1);
  }
  std::string_view hostText;
  std::string_view portText;
  bool hasPort = false;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos || !validIPLiteral(rest.substr(1, close - 1))) return false;
    // The brackets stay in the stored host; URL::host() takes them off.
    hostText = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    // The last colon starts the port. A colon still left in the host is refused below, so an IPv6
    // address needs its brackets.
    size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = rest.substr(colon + 1);
      hostText = rest.substr(0, colon);
    } else {
      hostText = rest;
    }
    if ((mayHaveBrackets && hasBracket(hostText)) || hostText.find(':') != std::string_view::npos) return false;
  }
  if (hasPort) {
    // Five digits keep the value far from overflow before the range check. No digits at all is
    // accepted: "h:" stores an empty port, which URL::port() reports as none.
    if (portText.size() > 5) return false;
    long value = 0;
    for (char c : portText) {
      if (!isASCIIDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    parts.port = std::string(portText);
  }
  parts.host = std::string(hostText);
  return true;
}

}  // namespace

// Has to accept the same texts as split(), because isURLString() takes this shortcut where
// URLWithString() splits. The caller has already made sure that the text starts with a single '/'.
bool URLGrammar::isValidOriginForm(std::string_view text) {
  // Such a text has no scheme (it starts with '/') and no authority (not with "//"), so
  // split() refuses it only for a character outside the set, a bad escape, a second '#' or
  // a bracket, which no part of it may hold.
  bool fragment = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!kURLCharTable[static_cast<unsigned char>(c)] || c == '[' || c == ']') return false;
    if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return false;
    if (c == '#') {
      if (fragment) return false;
      fragment = true;
    }
  }
  return true;
}

bool URLGrammar::split(std::string_view text, URL::Parts& parts) {
  bool brackets = false;  // when there are none, no part needs looking at for them
  // The whole text is checked before it is cut, so the steps below deal with ASCII and complete
  // escapes. A later step can still fail with some parts already filled, so parts are to be used
  // only when split() returns true.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!kURLCharTable[static_cast<unsigned char>(c)]) return false;
    if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return false;
    brackets = brackets || c == '[' || c == ']';
  }
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view frag = rest.substr(hash + 1);
    if (frag.find('#') != std::string_view::npos || (brackets && hasBracket(frag))) return false;
    parts.fragment = std::string(frag);
    rest = rest.substr(0, hash);
  }
  if (!rest.empty() && isAlpha(rest[0])) {
    size_t i = 1;
    while (i < rest.size() &&
           (isAlpha(rest[i]) || isASCIIDigit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))
      ++i;
    // The colon must follow the scheme characters directly. In "a/b:c" the scan stops at the
    // slash, so there is no scheme and the whole text is path.
    if (i < rest.size() && rest[i] == ':') {
      parts.scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    if (brackets && hasBracket(query)) return false;
    parts.query = std::string(query);
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // "//h" without a further slash leaves an empty path.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!parseAuthority(authority, brackets, parts)) return false;
    parts.authority = std::string(authority);
  }
  if (brackets && hasBracket(rest)) return false;
  parts.path = std::string(rest);
  return true;
}

// Writes the authority as one string, so changing only userInfo, host or port in the parts does
// not change the text.
std::string URLGrammar::recompose(const URL::Parts& parts) {
  std::string out;
  if (parts.scheme) out += *parts.scheme + ":";
  if (parts.authority) out += "//" + *parts.authority;
  // A path that would read back as an authority or a scheme is written so it cannot
  // (RFC 3986, section 5.3 and 4.2).
  if (!parts.authority && parts.path.starts_with("//")) {
    out += "/.";
  } else if (!parts.scheme && !parts.authority && !parts.path.empty() && isAlpha(parts.path[0])) {
    size_t end = parts.path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
    // A relative path "x:y" is written "./x:y", since split() would take x for a scheme.
    if (end != std::string::npos && parts.path[end] == ':') out += "./";
  }
  out += parts.path;
  if (parts.query) out += "?" + *parts.query;
  if (parts.fragment) out += "#" + *parts.fragment;
  return out;
}

// Moves the path from input to out one segment at a time. For "/a/b/../c", out collects "/a" and
// "/b"; then "/../c" is cut to "/c" and "/b" is taken off again, which gives "/a/c". The input
// gets shorter in every round, so the loop ends.
std::string URLGrammar::removeDotSegments(std::string_view input) {
  std::string out;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // A final "/.." leaves a slash behind, so "/a/b/.." becomes "/a/".
      if (input == "/..")
        input = "/";
      else
        input.remove_prefix(3);
      // Above the root, out is empty and nothing is removed, so "/../x" becomes "/x".
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // A segment takes its leading slash along and stops before the next one.
      size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      std::string_view segment = input.substr(0, next);
      out += segment;
      input.remove_prefix(segment.size());
    }
  }
  return out;
}

URL::Parts URLGrammar::resolve(const URL::Parts& base, const URL::Parts& ref) {
  URL::Parts t;
  // The four fields describe one piece of text, so they are taken over together.
  auto takeAuthority = [&t](const URL::Parts& from) {
    t.authority = from.authority;
    t.userInfo = from.userInfo;
    t.host = from.host;
    t.port = from.port;
  };
  if (ref.scheme) {
    t = ref;
    t.path = removeDotSegments(ref.path);
  } else {
    if (ref.authority) {
      takeAuthority(ref);
      t.path = removeDotSegments(ref.path);
      t.query = ref.query;
    } else {
      if (ref.path.empty()) {
        t.path = base.path;
        t.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path[0] == '/') {
          t.path = removeDotSegments(ref.path);
        } else {
          std::string merged;
          if (base.authority && base.path.empty()) {
            merged = "/" + ref.path;
          } else {
            // The base's last segment gives way to the reference: "/a/b" and "c" merge to "/a/c".
            size_t last = base.path.rfind('/');
            merged = (last == std::string::npos ? std::string() : base.path.substr(0, last + 1)) + ref.path;
          }
          t.path = removeDotSegments(merged);
        }
        t.query = ref.query;
      }
      takeAuthority(base);
    }
    t.scheme = base.scheme;
  }
  t.fragment = ref.fragment;
  return t;
}

// Used in this file for text built from valid parts or an escaped path, so the answer of split()
// is not looked at.
URL URL::make(std::string relative, std::shared_ptr<const Rep> base) {
  Parts rel;
  URLGrammar::split(relative, rel);
  return make(std::move(relative), std::move(rel), std::move(base));
}

URL URL::make(std::string relative, Parts split, std::shared_ptr<const Rep> base) {
  auto rep = std::make_shared<Rep>();
  rep->relative = std::move(relative);
  if (split.scheme) base.reset();  // an absolute text stands on its own
  if (base) {
    // The base's parts are resolved themselves, so one step is enough however long the chain of
    // bases is.
    rep->parts = URLGrammar::resolve(base->parts, split);
    rep->absolute = URLGrammar::recompose(rep->parts);
  } else {
    rep->parts = std::move(split);
    rep->absolute = rep->relative;
  }
  rep->base = std::move(base);
  return URL(std::move(rep));
}

// Moved-from URLs point here: an empty state that no one owns, so copying it touches no
// reference count.
const std::shared_ptr<const URL::Rep>& URL::emptyRep() {
  static const Rep* const empty = new Rep();
  // Built from an empty owner and a raw pointer, so it points at the state without a control
  // block.
  static const std::shared_ptr<const Rep> unowned(std::shared_ptr<const Rep>(), empty);
  return unowned;
}

// The source is left with a non-null state, so its accessors can still be called after the move.
URL::URL(URL&& other) noexcept : Object(other), rep_(std::exchange(other.rep_, emptyRep())) {}

URL& URL::operator=(URL&& other) noexcept {
  // Moving a URL onto itself keeps its value, because std::exchange hands back the old state
  // before the assignment.
  rep_ = std::exchange(other.rep_, emptyRep());
  return *this;
}

URL::~URL() = default;

std::optional<URL> URL::URLWithString(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // As make() without a base, splitting straight into the new state.
  auto rep = std::make_shared<Rep>();
  if (!URLGrammar::split(text, rep->parts)) return std::nullopt;
  rep->relative = std::string(text);
  rep->absolute = rep->relative;
  return URL(std::move(rep));
}

bool URL::isURLString(std::string_view text) {
  if (text.empty()) return false;
  // The target of almost every HTTP request: checked without making its parts.
  if (text[0] == '/' && (text.size() == 1 || text[1] != '/')) return URLGrammar::isValidOriginForm(text);
  Parts parts;
  return URLGrammar::split(text, parts);
}

std::optional<URL> URL::URLWithString(std::string_view text, const URL& base) {
  Parts parts;
  // An empty text is accepted here, unlike without a base: it resolves to the base without its
  // fragment.
  if (!URLGrammar::split(text, parts)) return std::nullopt;
  return make(std::string(text), std::move(parts), base.rep_);
}

std::optional<URL> URL::URLWithString(std::string_view text, const std::optional<URL>& base) {
  return base ? URLWithString(text, *base) : URLWithString(text);
}

URL URL::fileURLWithPath(std::string_view path) {
  std::string full(path);
  if (full.empty() || full[0] != '/') {
    std::array<char, PATH_MAX> cwd{};
    // When the working directory cannot be read, the path is taken from the root.
    std::string dir = getcwd(cwd.data(), cwd.size()) ? cwd.data() : "/";
    if (dir.back() != '/') dir += '/';
    full = dir + full;
  }
  struct stat st {};
  // stat() follows links, so a link to a directory counts as a directory. A path that does not
  // exist is treated as a file.
  bool isDirectory = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return fileURLWithPath(full, isDirectory);
}

URL URL::fileURLWithPath(std::string_view path, bool isDirectory) {
  std::string full(path);
  if (full.empty() || full[0] != '/') {
    std::array<char, PATH_MAX> cwd{};
    std::string dir = getcwd(cwd.data(), cwd.size()) ? cwd.data() : "/";
    if (dir.back() != '/') dir += '/';
    full = dir + full;
  }
  std::string escaped = escapePath(full);
  // back() is valid because full starts with '/', so escaped is not empty.
  if (isDirectory && escaped.back() != '/') escaped += '/';
  return make("file://" + escaped, nullptr);
}

std::optional<URL> URL::baseURL() const {
  if (!rep_->base) return std::nullopt;
  return URL(rep_->base);
}

URL URL::absoluteURL() const {
  if (!rep_->base) return *this;
  // Splits the absolute text afresh and drops the base. The result does not equal this URL, since
  // equal() compares the relative text and the bases.
  return make(rep_->absolute, nullptr);
}

std::string URL::description() const { return descriptionOf(*rep_); }

std::string URL::descriptionOf(const Rep& rep) {
  if (!rep.base) return rep.relative;
  return rep.relative + " -- " + descriptionOf(*rep.base);
}

std::optional<std::string> URL::scheme() const { return rep_->parts.scheme; }

std::optional<std::string> URL::host() const {
  if (!rep_->parts.authority) return std::nullopt;
  std::string_view h = rep_->parts.host;
  // An IP literal holds no escapes, so taking off the brackets is enough: "[::1]" gives "::1".
  if (h.size() >= 2 && h.front() == '[') return std::string(h.substr(1, h.size() - 2));
  return percentDecode(h);
}

std::optional<int> URL::port() const {
  if (!rep_->parts.port || rep_->parts.port->empty()) return std::nullopt;
  // parseAuthority() lets through at most five digits and no value above 65535, so std::stoi
  // cannot throw.
  return std::stoi(*rep_->parts.port);
}

std::optional<std::string> URL::user() const {
  if (!rep_->parts.userInfo) return std::nullopt;
  std::string_view info = *rep_->parts.userInfo;
  // The first colon divides the two: "u:a:b" has the user "u" and the password "a:b".
  return percentDecode(info.substr(0, info.find(':')));
}

std::optional<std::string> URL::password() const {
  if (!rep_->parts.userInfo) return std::nullopt;
  size_t colon = rep_->parts.userInfo->find(':');
  // No colon means no password, while "u:" has an empty one.
  if (colon == std::string::npos) return std::nullopt;
  return percentDecode(std::string_view(*rep_->parts.userInfo).substr(colon + 1));
}

namespace {
std::optional<std::string> decodedPath(const std::string& raw) {
  auto decoded = percentDecode(raw);
  // Takes off one trailing slash but leaves the root alone: "/a/" reads "/a", and "/" stays.
  if (decoded && decoded->size() > 1 && decoded->back() == '/') decoded->pop_back();
  return decoded;
}
}  // namespace

std::optional<std::string> URL::path() const { return decodedPath(rep_->parts.path); }

std::string URL::percentEncodedPath() const { return rep_->parts.path; }

std::optional<std::string> URL::relativePath() const {
  if (!rep_->base) return path();
  Parts rel;
  // The stored parts hold the resolved path, so the path as written has to be split out of the
  // relative text again.
  URLGrammar::split(rep_->relative, rel);
  return decodedPath(rel.path);
}

std::optional<std::string> URL::query() const { return rep_->parts.query; }
std::optional<std::string> URL::fragment() const { return rep_->parts.fragment; }

std::optional<std::string> URL::resourceSpecifier() const {
  if (!rep_->parts.scheme) return rep_->relative;
  return rep_->absolute.substr(rep_->parts.scheme->size() + 1);
}

std::vector<std::string> URL::pathComponents() const {
  std::vector<std::string> out;
  auto p = path();
  if (!p || p->empty()) return out;
  std::string_view rest = *p;
  if (rest[0] == '/') {
    out.emplace_back("/");
    rest.remove_prefix(1);
  }
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    // A slash at position 0 means an empty segment, which is skipped: "/a//b" gives "/", "a" and
    // "b".
    if (slash != 0) out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::string URL::lastPathComponent() const {
  auto components = pathComponents();
  return components.empty() ? std::string() : components.back();
}

std::string URL::pathExtension() const {
  std::string last = lastPathComponent();
  size_t dot = last.rfind('.');
  // A name that merely begins with a dot has no extension: ".profile" gives an empty string, while
  // "a.tar.gz" gives "gz".
  if (dot == std::string::npos || dot == 0) return {};
  return last.substr(dot + 1);
}

bool URL::hasDirectoryPath() const { return !rep_->parts.path.empty() && rep_->parts.path.back() == '/'; }

bool URL::isFileURL() const {
  if (!rep_->parts.scheme) return false;
  const std::string& s = *rep_->parts.scheme;
  // Setting bit 0x20 turns an ASCII capital into its small letter, so "FILE" matches as well.
  return s.size() == 4 && (s[0] | 0x20) == 'f' && (s[1] | 0x20) == 'i' && (s[2] | 0x20) == 'l' && (s[3] | 0x20) == 'e';
}

// Path edits change the relative text and keep the base, so the result stays relative to it.
URL URL::withRelativeParts(const Parts& parts) const {
  return make(URLGrammar::recompose(parts), parts.scheme ? nullptr : rep_->base);
}

namespace {
URL::Parts relativeParts(const std::string& relative) {
  URL::Parts parts;
  URLGrammar::split(relative, parts);
  return parts;
}

// Splits a raw path into directory part (with its trailing '/') and last segment (without
// a trailing '/'), and reports whether the path ended with '/'.
struct LastSegment {
  std::string head;
  std::string segment;
  bool trailingSlash = false;
};
// "/a/b/" gives head "/a/", segment "b" and trailingSlash set. "/" alone gives head "/" and an
// empty segment, and "a" has an empty head.
LastSegment splitLast(const std::string& path) {
  LastSegment s;
  std::string p = path;
  if (p.size() > 1 && p.back() == '/') {
    s.trailingSlash = true;
    p.pop_back();
  }
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) {
    s.segment = p;
  } else {
    s.head = p.substr(0, slash + 1);
    s.segment = p.substr(slash + 1);
  }
  return s;
}
}  // namespace

URL URL::URLByAppendingPathComponent(std::string_view component) const {
  return URLByAppendingPathComponent(component, false);
}

URL URL::URLByAppendingPathComponent(std::string_view component, bool isDirectory) const {
  Parts parts = relativeParts(rep_->relative);
  std::string escaped = escapePath(component);
  std::string& p = parts.path;
  // After an authority the path has to begin with '/', or the component would run into the host.
  if (p.empty() && parts.authority) p = "/";
  if (!p.empty() && p.back() != '/') p += '/';
  // The path, if not empty, ends with '/' by now, so slashes at the start of the component are
  // dropped: "/a" and "/b" give "/a/b".
  size_t skip = 0;
  while (skip < escaped.size() && escaped[skip] == '/' && !p.empty()) ++skip;
  p += escaped.substr(skip);
  if (isDirectory && !p.empty() && p.back() != '/') p += '/';
  // Without an authority the path may not start with "//" (it would read as one).
  if (!parts.authority) {
    size_t slashes = p.find_first_not_of('/');
    // Keeps one leading slash: in "//b" the first other character is at 2, so one slash is erased.
    if (slashes != std::string::npos && slashes > 1) p.erase(0, slashes - 1);
    if (slashes == std::string::npos && p.size() > 1) p = "/";
  }
  return withRelativeParts(parts);
}

URL URL::URLByDeletingLastPathComponent() const {
  Parts parts = relativeParts(rep_->relative);
  if (parts.path.empty() || parts.path == "/") return *this;
  LastSegment last = splitLast(parts.path);
  // With an empty head the path becomes "./", because resolve() reads an empty path as the base's
  // whole path. Against the base path "/a/b", "./" merges to "/a/./" and is reduced to "/a/", the
  // directory.
  parts.path = last.head.empty() ? "./" : last.head;
  return withRelativeParts(parts);
}

URL URL::URLByAppendingPathExtension(std::string_view extension) const {
  Parts parts = relativeParts(rep_->relative);
  if (parts.path.empty() || parts.path == "/" || extension.empty()) return *this;
  LastSegment last = splitLast(parts.path);
  // A path such as "/a//" has an empty last segment, and there is no name to extend.
  if (last.segment.empty()) return *this;
  parts.path = last.head + last.segment + "." + escapePath(extension) + (last.trailingSlash ? "/" : "");
  return withRelativeParts(parts);
}

URL URL::URLByDeletingPathExtension() const {
  Parts parts = relativeParts(rep_->relative);
  LastSegment last = splitLast(parts.path);
  size_t dot = last.segment.rfind('.');
  if (dot == std::string::npos || dot == 0) return *this;
  // Cuts at the last dot and puts the trailing slash back: "/a.tar.gz/" becomes "/a.tar/".
  parts.path = last.head + last.segment.substr(0, dot) + (last.trailingSlash ? "/" : "");
  return withRelativeParts(parts);
}

URL URL::standardizedURL() const {
  Parts parts = rep_->parts;
  // Starts from the resolved parts, so the result needs no base. A path without a leading slash is
  // left as it is, since removeDotSegments() would drop a ".." at its start.
  if (!parts.path.empty() && parts.path[0] == '/') parts.path = URLGrammar::removeDotSegments(parts.path);
  return make(URLGrammar::recompose(parts), nullptr);
}

bool URL::operator==(const URL& other) const { return equal(*rep_, *other.rep_); }

// Compares the texts as written and then the bases, link by link. A URL made from "c" and a base
// is therefore not equal to one made from the full text, even when both have the same absolute
// text.
bool URL::equal(const Rep& a, const Rep& b) {
  if (&a == &b) return true;
  if (a.relative != b.relative) return false;
  if (!a.base || !b.base) return !a.base && !b.base;
  return equal(*a.base, *b.base);
}

bool URL::isEqual(const Object& other) const {
  const auto* url = dynamic_cast<const URL*>(&other);
  return url && *this == *url;
}

std::size_t URL::hash() const { return hashOf(*rep_); }

// Hashes what equal() compares, the relative text and the chain of bases, so equal URLs get equal
// hashes.
std::size_t URL::hashOf(const Rep& rep) {
  std::size_t h = std::hash<std::string>()(rep.relative);
  if (rep.base) h ^= hashOf(*rep.base) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

namespace {

// Expects the scheme in lower case. Other schemes without a port yield nullopt, and two such
// results compare equal in isSameOrigin().
std::optional<int> portOrDefault(const URL& url, const std::string& scheme) {
  if (auto port = url.port()) return port;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

bool isSameOrigin(const URL& a, const URL& b) {
  const auto schemeA = a.scheme(), schemeB = b.scheme();
  const auto hostA = a.host(), hostB = b.host();
  if (!schemeA || !schemeB || !hostA || !hostB || hostA->empty() || hostB->empty()) return false;
  const std::string scheme = lowercaseASCII(*schemeA);
  return scheme == lowercaseASCII(*schemeB) && lowercaseASCII(*hostA) == lowercaseASCII(*hostB) &&
         portOrDefault(a, scheme) == portOrDefault(b, scheme);
}

}  // namespace ns
