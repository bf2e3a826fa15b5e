#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ns/Object.h"

namespace ns {

// An immutable URL: a text, optionally relative to a base URL.
//
// Parsing is strict in the way the platform is: a text holding a space, a character outside
// the URL character set (anything but letters, digits and -._~:/?#[]@!$&'()*+,;=%), a '%'
// not followed by two hex digits, a second '#', brackets outside an IP-literal host, or an
// authority that does not parse (bad port, two '@') gives no URL. Relative references
// ("../a", "?q", "#f") and non-hierarchical URLs ("mailto:x") are accepted.
//
// Component getters answer for the absolute URL (the text resolved against the base by the
// rules of RFC 3986, section 5). Components that are absent answer nullopt; a present but
// empty component (the query of "http://h/?") answers "". Equality and hashing compare the
// relative text and the base, as the platform does, so "b" relative to "http://h/a/" is not
// equal to "http://h/a/b".
//
// Values are cheap to copy (a copy shares the parsed, immutable state) and safe to read from
// any thread.
//
// A URL is also an ns::Object (class "NSURL"), which is how an ns::Value holds one: error
// user information (URLErrorFailingURLErrorKey), navigation actions, notification user
// information and cached responses carry std::make_shared<URL>(url), read back with
// value.getObject<URL>(). "%@" prints description(); values holding one compare by ==;
// keyed archives write it as NSURL and read NSURL back as a URL object; JSON and property
// lists refuse it, as the platform does.
class URL : public Object {
public:
  // nullopt when the text is not a URL the platform accepts. An empty text is accepted only
  // with a base (it then refers to the base without its fragment).
  static std::optional<URL> URLWithString(std::string_view text);
  static std::optional<URL> URLWithString(std::string_view text, const URL& base);
  static std::optional<URL> URLWithString(std::string_view text, const std::optional<URL>& base);
  // Whether URLWithString(text) gives a URL, without making one.
  static bool isURLString(std::string_view text);

  // "file://" URL for a file system path. A relative path is taken from the current
  // directory. Without isDirectory the file system is asked; a directory URL ends with '/'.
  static URL fileURLWithPath(std::string_view path);
  static URL fileURLWithPath(std::string_view path, bool isDirectory);

  URL(const URL&) = default;
  URL& operator=(const URL&) = default;
  // A moved-from URL reads as an empty one (no scheme, empty texts, no base).
  URL(URL&& other) noexcept;
  URL& operator=(URL&& other) noexcept;
  ~URL() override;

  const std::string& relativeString() const { return rep_->relative; }
  const std::string& absoluteString() const { return rep_->absolute; }
  std::optional<URL> baseURL() const;
  URL absoluteURL() const;
  // "relative -- base" for a URL with a base, else the text.
  std::string description() const override;
  std::string className() const override { return "NSURL"; }
  bool isEqual(const Object& other) const override;

  std::optional<std::string> scheme() const;
  std::optional<std::string> host() const;  // percent-decoded; IPv6 literals without brackets
  std::optional<int> port() const;
  std::optional<std::string> user() const;      // percent-decoded
  std::optional<std::string> password() const;  // percent-decoded
  // Decoded path without a trailing '/' (except the root "/"); nullopt for a URL whose
  // path cannot be decoded (an escape standing for invalid UTF-8).
  std::optional<std::string> path() const;
  // The path as written in the absolute text, escapes kept, trailing '/' kept.
  std::string percentEncodedPath() const;
  std::optional<std::string> relativePath() const;
  std::optional<std::string> query() const;     // as written, without '?'
  std::optional<std::string> fragment() const;  // as written, without '#'
  // Everything after "scheme:" (the authority, path, query and fragment as written).
  std::optional<std::string> resourceSpecifier() const;

  std::vector<std::string> pathComponents() const;
  std::string lastPathComponent() const;
  std::string pathExtension() const;
  bool hasDirectoryPath() const;
  bool isFileURL() const;

  // The component is percent-escaped where the path needs it; '/' inside it is kept.
  URL URLByAppendingPathComponent(std::string_view component) const;
  URL URLByAppendingPathComponent(std::string_view component, bool isDirectory) const;
  URL URLByDeletingLastPathComponent() const;
  URL URLByAppendingPathExtension(std::string_view extension) const;
  URL URLByDeletingPathExtension() const;
  // The absolute URL with "." and ".." segments removed.
  URL standardizedURL() const;

  bool operator==(const URL& other) const;
  bool operator!=(const URL& other) const { return !(*this == other); }
  std::size_t hash() const override;

  // Split of a reference into its RFC 3986 parts, as written (escapes kept).
  struct Parts {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::optional<std::string> userInfo;
    std::string host;  // brackets kept for IP literals
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };

private:
  struct Rep {
    std::string relative;
    std::string absolute;
    std::shared_ptr<const Rep> base;
    Parts parts;  // of absolute
  };

  explicit URL(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static URL make(std::string relative, std::shared_ptr<const Rep> base);
  static URL make(std::string relative, Parts split, std::shared_ptr<const Rep> base);
  static const std::shared_ptr<const Rep>& emptyRep();
  static bool equal(const Rep& a, const Rep& b);
  static std::size_t hashOf(const Rep& rep);
  static std::string descriptionOf(const Rep& rep);
  URL withRelativeParts(const Parts& parts) const;

  std::shared_ptr<const Rep> rep_;  // never null
};

// Whether two addresses have one origin, the one test every decision of the kind makes
// (credentials, redirects with a body, callbacks, pages given secrets): scheme and host alike
// in ASCII case, and ports alike, a missing one being the scheme's own (http and ws 80, https
// and wss 443). An address without a scheme or a host has no origin another shares.
bool isSameOrigin(const URL& a, const URL& b);

}  // namespace ns

template <>
struct std::hash<ns::URL> {
  std::size_t operator()(const ns::URL& url) const noexcept { return url.hash(); }
};
