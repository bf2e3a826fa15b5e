/*
 * Turns a directory on disk into a shared bundle object that answers for its resources, Info.plist
 * values and localized strings. Process-wide state (main path override, bundle cache, preferred
 * languages) sits behind one global mutex, while each bundle guards its own lazily filled caches
 * with mutex_. Resource lookups probe the directories listed by searchDirectories(); string
 * lookups go through table(), which parses and merges .strings files once per name and keeps the
 * result. Those files may be property lists or quoted key/value text, the latter read by the small
 * parser here. Methods drop a lock before calling another that takes the same one.
 */
#include "ns/Bundle.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dispatch/Mutex.h"
#include "ns/FileManager.h"
#include "ns/Hex.h"
#include "ns/PathUtils.h"
#include "ns/PropertyList.h"
#include "ns/UTF8.h"

namespace ns {

namespace {

// The globals are never destroyed: worker threads outlive statics.
dispatch::Mutex& globalsMutex() {
  static dispatch::Mutex m;
  return m;
}

// Empty means no override, in which case mainBundle() works out the default path.
std::string& mainPathOverride() REQUIRES(globalsMutex()) {
  static auto* path = new std::string;
  return *path;
}

// Null until mainBundle() finds a directory, and again after setMainBundlePath().
std::shared_ptr<Bundle>& mainBundleCache() {
  static auto* bundle = new std::shared_ptr<Bundle>;
  return *bundle;
}

// Keyed by standardized path, so different spellings that standardize alike share one Bundle.
std::map<std::string, std::shared_ptr<Bundle>>& bundleCache() REQUIRES(globalsMutex()) {
  static auto* cache = new std::map<std::string, std::shared_ptr<Bundle>>;
  return *cache;
}

// Most preferred first; English alone until setPreferredLanguages() replaces the list.
std::vector<std::string>& languages() {
  static auto* list = new std::vector<std::string>{"en"};
  return *list;
}

std::string executableDirectory() {
  char buf[PATH_MAX];
  // readlink() adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return FileManager::defaultManager().currentDirectoryPath();
  return path::deletingLastPathComponent(std::string(buf, static_cast<size_t>(n)));
}

// Tries the APP_BUNDLE variable, then a "bundle" directory beside the executable, then the
// executable's own directory. An empty variable counts as unset.
std::string defaultMainBundlePath() {
  const char* env = std::getenv("APP_BUNDLE");
  if (env && *env) return path::standardizingPath(env);
  std::string dir = executableDirectory();
  std::string beside = path::appendingPathComponent(dir, "bundle");
  bool isDir = false;
  if (FileManager::defaultManager().fileExistsAtPath(beside, &isDir) && isDir) return beside;
  return dir;
}

bool isDirectory(const std::string& p) {
  bool isDir = false;
  return FileManager::defaultManager().fileExistsAtPath(p, &isDir) && isDir;
}

bool isFile(const std::string& p) {
  bool isDir = false;
  return FileManager::defaultManager().fileExistsAtPath(p, &isDir) && !isDir;
}

// Info.plist and property-list string tables.
std::optional<Value> readPropertyList(const Data& data, Error* error) {
  return PropertyList::read(data, PropertyList::Immutable, nullptr, error);
}

// --- string tables --------------------------------------------------------------------

Error stringsError(const std::string& why, size_t offset) {
  // The offset counts bytes of the text being parsed, after a byte-order mark is dropped and
  // UTF-16 converted to UTF-8, so it can differ from the position in the file.
  return Error::withDescription(CocoaErrorDomain, PropertyListReadCorruptError,
                                "string table: " + why + " at byte " + std::to_string(offset));
}

// Single-pass reader of the text form, with i_ as the cursor. For example, "a" = "b"; c; gives a→b
// and c→c. It holds only a reference to the text, which must outlive the parser.
class StringsParser {
public:
  explicit StringsParser(const std::string& text) : s_(text) {}

  std::optional<std::map<std::string, std::string>> parse(Error* error) {
    std::map<std::string, std::string> table;
    for (;;) {
      if (!skipSpace(error)) return std::nullopt;
      // The end of input is accepted only here, between entries; an entry cut short is an error.
      if (i_ >= s_.size()) return table;
      auto key = token(error);
      if (!key) return std::nullopt;
      if (!skipSpace(error)) return std::nullopt;
      // A key with no "=" stands for itself.
      std::string value = *key;
      if (i_ < s_.size() && s_[i_] == '=') {
        ++i_;
        if (!skipSpace(error)) return std::nullopt;
        auto v = token(error);
        if (!v) return std::nullopt;
        value = *v;
        if (!skipSpace(error)) return std::nullopt;
      }
      if (i_ >= s_.size() || s_[i_] != ';') {
        setError(error, stringsError("expected \";\"", i_));
        return std::nullopt;
      }
      ++i_;
      // When a key is repeated, the last entry wins.
      table[*key] = std::move(value);
    }
  }

private:
  // Skips white space and both comment styles. It fails only on an unclosed block comment, so
  // callers must check the result before reading on.
  bool skipSpace(Error* error) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        size_t end = s_.find("*/", i_ + 2);
        if (end == std::string::npos) {
          setError(error, stringsError("unterminated comment", i_));
          return false;
        }
        i_ = end + 2;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        size_t end = s_.find('\n', i_);
        // A line comment on the last line may end without a newline.
        i_ = end == std::string::npos ? s_.size() : end + 1;
      } else {
        break;
      }
    }
    return true;
  }

  // Slash and colon are included, so an unquoted path or a//b is one token. A comment is
  // recognised only where skipSpace() runs, before or after a token. The cast is needed because
  // isalnum() is undefined for negative char values.
  static bool isBare(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '+' || c == '/' || c == ':' ||
           c == '.' || c == '-';
  }

  // Reads one key or value, bare or quoted, and leaves the cursor just past it. Quoted text has
  // its escapes decoded to UTF-8; its other bytes, newlines included, are copied unchanged.
  std::optional<std::string> token(Error* error) {
    if (i_ >= s_.size()) {
      setError(error, stringsError("unexpected end", i_));
      return std::nullopt;
    }
    if (s_[i_] != '"') {
      size_t start = i_;
      while (i_ < s_.size() && isBare(s_[i_])) ++i_;
      // An empty bare token is refused; otherwise a stray character would produce an empty key. An
      // empty string has to be written with quotes.
      if (i_ == start) {
        setError(error, stringsError("unexpected character", i_));
        return std::nullopt;
      }
      return s_.substr(start, i_ - start);
    }
    size_t start = i_++;
    std::string out;
    // The high half of a surrogate pair waiting for its low half; 0 means none. Whatever follows
    // it other than a low-half escape is an error, which is why several branches test it.
    uint32_t pendingHigh = 0;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        if (pendingHigh) return badEscape(error, start);
        out.push_back(c);
        continue;
      }
      // A backslash as the last character leaves the loop and is reported below as an unfinished
      // string.
      if (i_ >= s_.size()) break;
      char e = s_[i_++];
      if (e == 'U' || e == 'u') {
        uint32_t unit = 0;
        // Exactly four hex digits are required; running out of text counts as a bad digit.
        for (int k = 0; k < 4; ++k) {
          int h = i_ < s_.size() ? hexDigitValue(s_[i_]) : -1;
          if (h < 0) return badEscape(error, start);
          unit = unit * 16 + static_cast<uint32_t>(h);
          ++i_;
        }
        if (unit >= 0xD800 && unit < 0xDC00) {
          if (pendingHigh) return badEscape(error, start);
          pendingHigh = unit;
        } else if (unit >= 0xDC00 && unit < 0xE000) {
          if (!pendingHigh) return badEscape(error, start);
          // Joins the pair into one code point. For D83D then DE00: 0x10000 + (0x3D << 10) + 0x200
          // = 0x1F600.
          ns::utf8::append(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
          pendingHigh = 0;
        } else {
          if (pendingHigh) return badEscape(error, start);
          ns::utf8::append(out, unit);
        }
        continue;
      }
      if (pendingHigh) return badEscape(error, start);
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'a':
          out.push_back('\a');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'v':
          out.push_back('\v');
          break;
        default:
          if (e >= '0' && e <= '7') {
            // Up to three octal digits.
            uint32_t v = static_cast<uint32_t>(e - '0');
            // For \101 the value goes 1, 8, 65, which is "A". A fourth digit is left as ordinary
            // text.
            for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++k) {
              v = v * 8 + static_cast<uint32_t>(s_[i_++] - '0');
            }
            ns::utf8::append(out, v);
          } else {
            out.push_back(e);  // \" \\ \' and anything else stand for themselves
          }
      }
    }
    // The string ended right after a high half, so the pair can't be completed.
    if (pendingHigh) return badEscape(error, start);
    if (i_ >= s_.size()) {
      setError(error, stringsError("unterminated string", start));
      return std::nullopt;
    }
    ++i_;  // closing quote
    return out;
  }

  // Callers pass the position of the opening quote, so the message points at the string and not at
  // the escape. The return type lets token() return the call directly.
  std::optional<std::string> badEscape(Error* error, size_t at) {
    setError(error, stringsError("bad escape in string", at));
    return std::nullopt;
  }

  const std::string& s_;
  size_t i_ = 0;
};

}  // namespace

Bundle::Bundle(std::string path) : path_(std::move(path)) {}

// Null when the chosen path is not a directory; nothing is cached then, so the next call tries
// again.
std::shared_ptr<Bundle> Bundle::mainBundle() {
  std::string path;
  {
    dispatch::MutexLock lock(globalsMutex());
    if (mainBundleCache()) return mainBundleCache();
    path = mainPathOverride().empty() ? defaultMainBundlePath() : mainPathOverride();
  }
  // Called with the lock released, because bundleWithPath() takes the same mutex.
  auto bundle = bundleWithPath(path);
  dispatch::MutexLock lock(globalsMutex());
  // Another thread may have filled the cache meanwhile; its bundle is kept so that callers share
  // one.
  if (!mainBundleCache()) mainBundleCache() = bundle;
  return mainBundleCache();
}

void Bundle::setMainBundlePath(const std::string& path) {
  dispatch::MutexLock lock(globalsMutex());
  // An empty path removes the override. The path is standardized as in bundleWithPath(), so the
  // erase below finds the same cache key.
  mainPathOverride() = path.empty() ? std::string() : path::standardizingPath(path);
  mainBundleCache().reset();
  // A bundle rewritten at the same path (tests) must be read afresh.
  bundleCache().erase(mainPathOverride());
}

// Null for an empty path or one that isn't an existing directory. The cache holds a strong
// reference, so a bundle and its loaded tables outlive their callers.
std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path) {
  std::string clean = path::standardizingPath(path);
  if (clean.empty() || !isDirectory(clean)) return nullptr;
  dispatch::MutexLock lock(globalsMutex());
  auto& cache = bundleCache();
  auto it = cache.find(clean);
  if (it != cache.end()) return it->second;
  auto bundle = std::make_shared<Bundle>(clean);
  cache[clean] = bundle;
  return bundle;
}

void Bundle::setPreferredLanguages(std::vector<std::string> list) {
  dispatch::MutexLock lock(globalsMutex());
  languages() = std::move(list);
}

// Returns a copy, so callers can walk the list without holding the lock.
std::vector<std::string> Bundle::preferredLanguages() {
  dispatch::MutexLock lock(globalsMutex());
  return languages();
}

URL Bundle::bundleURL() const { return URL::fileURLWithPath(path_, true); }

std::string Bundle::description() const { return "NSBundle <" + path_ + "> (loaded)"; }

const Value& Bundle::infoDictionary() const {
  dispatch::MutexLock lock(mutex_);
  if (!info_) {
    // Set before reading, so a missing or unreadable file leaves an empty dictionary that is
    // cached too: the file is tried, and a problem logged, once per bundle. The lock is held
    // throughout, so concurrent first callers wait instead of reading twice.
    info_ = Value::dictionary();
    std::string plist = path::appendingPathComponent(path_, "Info.plist");
    if (auto data = readFile(plist)) {
      Error error;
      auto value = readPropertyList(*data, &error);
      if (value && value->isDictionary()) {
        info_ = *value;
      } else {
        std::fprintf(stderr, "bundle: %s is unreadable: %s\n", plist.c_str(),
                     value ? "not a dictionary" : error.localizedDescription().c_str());
      }
    }
  }
  return *info_;
}

const Value& Bundle::localizedInfoDictionary() const {
  {
    dispatch::MutexLock lock(mutex_);
    if (localizedInfo_) return *localizedInfo_;
  }
  Value dict = Value::dictionary();
  // Built without mutex_, since table() locks it itself.
  for (const auto& [k, v] : table("InfoPlist")) dict.set(k, Value(v));
  dispatch::MutexLock lock(mutex_);
  // If two threads built it, the first result stays, keeping references already returned valid.
  if (!localizedInfo_) localizedInfo_ = std::move(dict);
  return *localizedInfo_;
}

Value Bundle::objectForInfoDictionaryKey(const std::string& key) const {
  const Value& localized = localizedInfoDictionary()[key];
  // A key without a localized value falls back to Info.plist.
  if (!localized.isNull()) return localized;
  return infoDictionary()[key];
}

// Empty when the entry is absent or not a string.
std::optional<std::string> Bundle::bundleIdentifier() const {
  const std::string* id = infoDictionary()["CFBundleIdentifier"].getString();
  if (!id) return std::nullopt;
  return *id;
}

// With subdirectory "img" and language "en" the order is img, en.lproj/img, Base.lproj/img, all
// under the bundle path. Directories are not checked for existence.
std::vector<std::string> Bundle::searchDirectories(const std::string& subdirectory) const {
  std::vector<std::string> dirs;
  auto add = [&](const std::string& base) {
    std::string dir = subdirectory.empty() ? base : path::appendingPathComponent(base, subdirectory);
    // A language listed twice, or one named "Base", would otherwise repeat a directory.
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  };
  add(path_);
  for (const auto& lang : preferredLanguages()) add(path::appendingPathComponent(path_, lang + ".lproj"));
  add(path::appendingPathComponent(path_, "Base.lproj"));
  return dirs;
}

// Returns the first existing match in searchDirectories() order. With no name, it returns the
// first path, in sorted order, of the given type.
std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& type,
                                                   const std::string& subdirectory) const {
  // Names never climb out of the bundle.
  auto escapes = [](const std::string& p) {
    for (const auto& c : path::pathComponents(p)) {
      if (c == "..") return true;
    }
    return false;
  };
  // A slash in the type would add path components that the check on the name does not see.
  if (escapes(name) || escapes(subdirectory) || type.find('/') != std::string::npos) return std::nullopt;
  if (name.empty()) {
    if (type.empty()) return std::nullopt;
    auto all = pathsForResourcesOfType(type, subdirectory);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  // The type may carry a leading dot: "icon" with "png" or ".png" both give icon.png.
  std::string file = type.empty() ? name : name + "." + (type.front() == '.' ? type.substr(1) : type);
  for (const auto& dir : searchDirectories(subdirectory)) {
    std::string candidate = path::appendingPathComponent(dir, file);
    if (FileManager::defaultManager().fileExistsAtPath(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<URL> Bundle::URLForResource(const std::string& name, const std::string& extension,
                                          const std::string& subdirectory) const {
  auto p = pathForResource(name, extension, subdirectory);
  if (!p) return std::nullopt;
  return URL::fileURLWithPath(*p);
}

// Gathers matches from every search directory; an empty type matches every entry. Directories that
// can't be listed are skipped.
std::vector<std::string> Bundle::pathsForResourcesOfType(const std::string& type,
                                                         const std::string& subdirectory) const {
  std::vector<std::string> result;
  std::string ext = !type.empty() && type.front() == '.' ? type.substr(1) : type;
  for (const auto& dir : searchDirectories(subdirectory)) {
    auto names = FileManager::defaultManager().contentsOfDirectoryAtPath(dir);
    if (!names) continue;
    for (const auto& n : *names) {
      if (!ext.empty() && path::pathExtension(n) != ext) continue;
      std::string full = path::appendingPathComponent(dir, n);
      if (std::find(result.begin(), result.end(), full) == result.end()) result.push_back(full);
    }
  }
  // Orders by full path, so the result doesn't depend on listing order, and pathForResource() can
  // take the first.
  std::sort(result.begin(), result.end());
  return result;
}

const std::map<std::string, std::string>& Bundle::table(const std::string& name) const {
  {
    dispatch::MutexLock lock(mutex_);
    auto it = tables_.find(name);
    if (it != tables_.end()) return it->second;
  }
  // Files are read and parsed without the lock, so two threads may build the same table at once.
  std::map<std::string, std::string> merged;
  // The most preferred localisation wins; the top-level table fills the gaps.
  std::vector<std::string> dirs = searchDirectories("");
  std::reverse(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    std::string file = path::appendingPathComponent(dir, name + ".strings");
    if (!isFile(file)) continue;
    auto data = readFile(file);
    if (!data) continue;
    Error error;
    auto parsed = parseStringsTable(*data, &error);
    if (!parsed) {
      std::fprintf(stderr, "bundle: %s: %s\n", file.c_str(), error.localizedDescription().c_str());
      // A malformed file is logged and left out; the other directories still contribute.
      continue;
    }
    for (auto& [k, v] : *parsed) merged[k] = v;
  }
  dispatch::MutexLock lock(mutex_);
  // emplace() keeps an entry that is already there, so a table handed out earlier is not replaced.
  // A name with no files is cached as an empty table.
  return tables_.emplace(name, std::move(merged)).first->second;
}

std::string Bundle::localizedString(const std::string& key, const std::string& value,
                                    const std::string& tableName) const {
  const auto& t = table(tableName.empty() ? std::string("Localizable") : tableName);
  auto it = t.find(key);
  // An entry that is present but empty is returned as it is; the fallback to value, then to the
  // key, is for missing entries only.
  if (it != t.end()) return it->second;
  return value.empty() ? key : value;
}

std::vector<std::string> Bundle::localizations() const {
  std::vector<std::string> result;
  auto names = FileManager::defaultManager().contentsOfDirectoryAtPath(path_);
  if (!names) return result;
  for (const auto& n : *names) {
    // The directory test leaves out plain files with this extension. "Base" is included if
    // present.
    if (path::pathExtension(n) == "lproj" && isDirectory(path::appendingPathComponent(path_, n))) {
      result.push_back(path::deletingPathExtension(n));
    }
  }
  return result;
}

std::string Bundle::developmentLocalization() const {
  const std::string* region = infoDictionary()["CFBundleDevelopmentRegion"].getString();
  return region && !region->empty() ? *region : "en";
}

// Returns exactly one name. Each wanted language is tried in full and then by its language part
// before the next: wanted pt-BR, fr with pt-PT and fr available gives pt-PT.
std::vector<std::string> Bundle::preferredLocalizations() const {
  const auto languageOf = [](const std::string& tag) { return tag.substr(0, tag.find_first_of("-_")); };
  std::vector<std::string> own = localizations();
  // Base.lproj is not tied to a language, so it must not be matched as one.
  std::erase(own, "Base");
  for (const auto& wanted : preferredLanguages()) {
    if (std::find(own.begin(), own.end(), wanted) != own.end()) return {wanted};
    for (const auto& have : own)
      if (languageOf(have) == languageOf(wanted)) return {have};
  }
  return {developmentLocalization()};
}

// Accepts UTF-16 with a byte-order mark, or 8-bit text with or without a UTF-8 mark, then picks
// the format from the first characters. Empty data gives an empty table.
std::optional<std::map<std::string, std::string>> Bundle::parseStringsTable(const Data& data, Error* error) {
  const uint8_t* p = data.bytes();
  size_t n = data.length();
  std::string text;
  if (n >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
    const std::string_view units(reinterpret_cast<const char*>(p + 2), n - 2);
    auto converted = ns::utf8::fromUTF16Bytes(units, p[0] == 0xFE);
    // The flag is true for big-endian, whose mark begins with FE.
    if (!converted) {
      setError(error, stringsError("invalid UTF-16", 0));
      return std::nullopt;
    }
    text = std::move(*converted);
  } else {
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
      p += 3;
      n -= 3;
    }
    text.assign(reinterpret_cast<const char*>(p), n);
  }
  bool plistLike = text.rfind("bplist", 0) == 0 || text.rfind("<?xml", 0) == 0 || text.rfind("<plist", 0) == 0;
  if (plistLike) {
    auto value = readPropertyList(Data::fromString(text), error);
    const Dictionary* dict = value ? value->getDictionary() : nullptr;
    if (!dict) {
      // When reading itself failed, there is no value and the reader was already given the error
      // to fill in.
      if (value) setError(error, stringsError("property list is not a dictionary", 0));
      return std::nullopt;
    }
    std::map<std::string, std::string> table;
    for (const auto& [k, v] : *dict) {
      // Entries that aren't strings are dropped without an error.
      if (v.isString()) table[k] = *v.getString();
    }
    return table;
  }
  return StringsParser(text).parse(error);
}

}  // namespace ns
