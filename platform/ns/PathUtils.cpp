/*
 * Edits path text and holds the process's home directory setting. That setting sits behind one
 * mutex: homeDirectory() returns the override when one is set and otherwise a path built from
 * TMPDIR and the user id. Tilde expansion reads it, so standardizingPath() depends on it for paths
 * that begin with a tilde. The text functions build on two helpers, one that splits on slashes and
 * one that collapses them, and return new strings. temporaryDirectory() and
 * resolvingSymlinksInPath() also touch the file system.
 */
#include "ns/PathUtils.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "dispatch/Mutex.h"

namespace ns {

namespace {

dispatch::Mutex& homeMutex() {
  static dispatch::Mutex m;
  return m;
}

// Returns a reference to the shared string, so the lock must be held for as long as the reference
// is used; homeDirectory() copies the text out before it unlocks.
std::string& homeOverride() REQUIRES(homeMutex()) {
  static auto* home = new std::string;  // never destroyed: worker threads outlive statics
  return *home;
}

std::string fallbackHome() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  return path::standardizingPath(base + "/ns-home-" + std::to_string(::getuid()));
}

}  // namespace

std::string homeDirectory() {
  {
    dispatch::MutexLock lock(homeMutex());
    if (!homeOverride().empty()) return homeOverride();
  }
  return fallbackHome();
}

void setHomeDirectory(const std::string& path) {
  // Must run before the lock is taken: for a path that begins with a tilde, standardizingPath()
  // calls homeDirectory(), which takes the same mutex. Such a path is therefore resolved against
  // the home in force before this call.
  std::string standardized = path.empty() ? std::string() : path::standardizingPath(path);
  dispatch::MutexLock lock(homeMutex());
  homeOverride() = standardized;
}

std::string temporaryDirectory() {
  std::string tmp = path::appendingPathComponent(homeDirectory(), "tmp");
  // Best effort: callers get the path either way and report their own failures.
  std::string partial;
  // Creates each prefix in turn, parents first, because mkdir() makes one level at a time. For
  // "/a/tmp" it tries "/", "/a" and "/a/tmp"; a folder that exists just makes its call fail, which
  // is ignored.
  for (const auto& c : path::pathComponents(tmp)) {
    partial = partial.empty() ? c : path::appendingPathComponent(partial, c);
    ::mkdir(partial.c_str(), 0700);  // the container's, private like the rest
  }
  return tmp;
}

}  // namespace ns

namespace ns::path {

namespace {

// Splits on "/" dropping empty pieces.
std::vector<std::string> splitNonEmpty(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    // After a trailing slash start equals the size, and this test keeps an empty piece out.
    if (i > start) parts.emplace_back(path.substr(start, i - start));
  }
  return parts;
}

// Collapses repeated "/" and drops a trailing "/" (the root stays "/").
std::string cleanSlashes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  // Runs of slashes are already collapsed, so removing one character is enough.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Index of the dot that starts the extension of the last component, or npos.
size_t extensionDot(const std::string& last) {
  size_t dot = last.rfind('.');
  // No extension for ".profile" (dot at 0) or "name." (nothing after the dot); "a.tar.gz" gives 5,
  // the last dot.
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return std::string::npos;
  return dot;
}

}  // namespace

std::vector<std::string> pathComponents(std::string_view path) {
  std::vector<std::string> result;
  if (path.empty()) return result;
  if (path.front() == '/') result.emplace_back("/");
  for (auto& part : splitNonEmpty(path)) result.push_back(std::move(part));
  if (path.size() > 1 && path.back() == '/' && result.size() > 1) result.emplace_back("/");
  return result;
}

std::string pathWithComponents(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& c : components) {
    if (c.empty()) continue;
    if (out.empty()) {
      out = c;
    } else {
      out += "/";
      out += c;
    }
  }
  // Joining "/" and "a" puts two slashes in front; this pass reduces them to "/a".
  return cleanSlashes(out);
}

std::string lastPathComponent(std::string_view path) {
  if (path.empty()) return std::string();
  auto parts = splitNonEmpty(path);
  // A path that is not empty but has no pieces consists of slashes alone.
  if (parts.empty()) return "/";
  return parts.back();
}

std::string deletingLastPathComponent(std::string_view path) {
  std::string clean = cleanSlashes(path);
  if (clean == "/" || clean.empty()) return clean;
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return std::string();
  // Without this case "/a" would give the empty prefix before the slash instead of the root.
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string appendingPathComponent(std::string_view path, std::string_view component) {
  if (path.empty()) return cleanSlashes(component);
  if (component.empty()) return cleanSlashes(path);
  std::string joined(path);
  joined += "/";
  joined += component;
  return cleanSlashes(joined);
}

std::string pathExtension(std::string_view path) {
  std::string last = lastPathComponent(path);
  size_t dot = extensionDot(last);
  return dot == std::string::npos ? std::string() : last.substr(dot + 1);
}

std::string deletingPathExtension(std::string_view path) {
  std::string clean = cleanSlashes(path);
  if (clean == "/" || clean.empty()) return clean;
  size_t slash = clean.rfind('/');
  std::string last = slash == std::string::npos ? clean : clean.substr(slash + 1);
  size_t dot = extensionDot(last);
  if (dot == std::string::npos) return clean;
  // For "/x/b.txt" the dot is at 1 of the 5 characters in "b.txt", so 8 - (5 - 1) = 4 characters
  // remain: "/x/b".
  return clean.substr(0, clean.size() - (last.size() - dot));
}

std::string appendingPathExtension(std::string_view path, std::string_view extension) {
  std::string clean = cleanSlashes(path);
  if (clean.empty() || clean == "/") return std::string();
  if (extension.empty()) return clean;
  return clean + "." + std::string(extension);
}

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string expandingTildeInPath(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  size_t slash = path.find('/');
  // For "~user/x" the slash is at 5, so the name is 4 characters from index 1; for "~/x" the name
  // is empty and means the current home.
  std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  std::string rest = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash));
  std::string home;
  if (user.empty()) {
    home = homeDirectory();
  } else {
    std::string name(user);
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
      return std::string(path);
    }
    // pw_dir points into buf, so the text is copied before buf goes out of scope.
    home = found->pw_dir;
  }
  return cleanSlashes(home + rest);
}

std::string standardizingPath(std::string_view input) {
  std::string path = expandingTildeInPath(input);
  if (path.empty()) return path;
  bool absolute = path.front() == '/';
  std::vector<std::string> out;
  for (auto& part : splitNonEmpty(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (absolute) {
        if (!out.empty()) out.pop_back();
        continue;
      }
      // A relative path can cancel just a real component: "a/../../b" drops "a", keeps the second
      // ".." and gives "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
        continue;
      }
    }
    out.push_back(std::move(part));
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += "/";
    result += out[i];
  }
  // When the components cancel out, as in "a/..", the result is "." and not an empty path.
  if (result.empty()) return absolute ? "/" : ".";
  return result;
}

std::string resolvingSymlinksInPath(std::string_view input) {
  std::string path = standardizingPath(input);
  char buf[PATH_MAX];
  // realpath() also makes a relative path absolute; if it fails for whatever reason, the
  // standardized text is returned.
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

}  // namespace ns::path
