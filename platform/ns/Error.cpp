/*
 * Builds errors, chooses the words shown for them and compares and prints them. An error carries a
 * domain, a code and a dictionary of user information, and the text methods look in that
 * dictionary first and fall back on tables or the system's error text. The factories put entries
 * in under the same keys that the accessors later read. The methods that add an entry work on a
 * copy and leave the original as it was, so errors can be chained by nesting one in another's user
 * information.
 */
#include "ns/Error.h"

#include <cstring>
#include <functional>
#include <ostream>

namespace ns {

namespace {

constexpr const char* kCouldNotComplete = "The operation couldn\u2019t be completed.";

// A missing entry and an entry of another type both give nullopt, so callers fall through to their
// next source of text.
std::optional<std::string> stringEntry(const Value& info, const char* key) {
  if (auto s = info[key].getString()) return *s;
  return std::nullopt;
}

// A null result sends localizedDescription on to its generic sentence.
const char* cocoaDescription(std::int64_t code) {
  switch (code) {
    case PropertyListReadCorruptError:
    case CoderReadCorruptError:
      return DataReadCorruptDescription;
    case CoderValueNotFoundError:
      return "The data couldn\u2019t be read because it is missing.";
    default:
      return nullptr;
  }
}

// A null result means that urlError stores no description. URLErrorDNSLookupFailed (-1006) has no
// case here, for example, so its text ends in "(NSURLErrorDomain error -1006.)".
const char* urlDescription(std::int64_t code) {
  switch (code) {
    case URLErrorCancelled:
      return "cancelled";
    case URLErrorBadURL:
      return "bad URL";
    case URLErrorTimedOut:
      return "The request timed out.";
    case URLErrorUnsupportedURL:
      return "unsupported URL";
    case URLErrorCannotFindHost:
      return "A server with the specified hostname could not be found.";
    case URLErrorCannotConnectToHost:
      return "Could not connect to the server.";
    case URLErrorNetworkConnectionLost:
      return "The network connection was lost.";
    case URLErrorHTTPTooManyRedirects:
      return "too many HTTP redirects";
    case URLErrorNotConnectedToInternet:
      return "The Internet connection appears to be offline.";
    case URLErrorBadServerResponse:
      return "bad server response";
    case URLErrorCannotParseResponse:
      return "cannot parse response";
    case URLErrorFileDoesNotExist:
      return "The requested URL was not found on this server.";
    case URLErrorSecureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    default:
      return nullptr;
  }
}

}  // namespace

Error Error::urlError(std::int64_t code, const URL& failingURL) {
  Dictionary info;
  if (const char* d = urlDescription(code)) info.set(LocalizedDescriptionKey, d);
  info.set(URLErrorFailingURLErrorKey, std::make_shared<URL>(failingURL));
  info.set(URLErrorFailingURLStringErrorKey, failingURL.absoluteString());
  return Error(URLErrorDomain, code, Value(std::move(info)));
}

Error Error::urlError(std::int64_t code, std::string failingURL) {
  // Text that parses goes through the URL overload, which stores both the object and its absolute
  // string. The emptiness test keeps an empty text from being recorded as a failing URL.
  if (auto url = URL::URLWithString(failingURL); url && !failingURL.empty()) return urlError(code, *url);
  Dictionary info;
  if (const char* d = urlDescription(code)) info.set(LocalizedDescriptionKey, d);
  if (!failingURL.empty()) info.set(URLErrorFailingURLStringErrorKey, std::move(failingURL));
  return Error(URLErrorDomain, code, Value(std::move(info)));
}

std::optional<URL> Error::failingURL() const {
  if (auto url = userInfo_[URLErrorFailingURLErrorKey].getObject<URL>()) return *url;
  return std::nullopt;
}

// User information that is not a dictionary, the default null included, is replaced by an empty
// one. That leaves the default constructor as the source of a null userInfo_.
Error::Error(std::string domain, std::int64_t code, Value userInfo)
    : domain_(std::move(domain)),
      code_(code),
      userInfo_(userInfo.isDictionary() ? std::move(userInfo) : Value::dictionary()) {}

const Value& Error::userInfo() const {
  // One shared empty dictionary serves all errors without user information, which lets this return
  // a reference without allocating for each of them.
  static const Value empty = Value::dictionary();
  return userInfo_.isNull() ? empty : userInfo_;
}

Error Error::withDescription(std::string domain, std::int64_t code, std::string description) {
  return Error(std::move(domain), code, Value::dictionary({{LocalizedDescriptionKey, std::move(description)}}));
}

// No description is stored: localizedDescription works the text out from the code when asked.
Error Error::posix(int code, std::string filePath) {
  Dictionary info;
  if (!filePath.empty()) info.set(FilePathErrorKey, std::move(filePath));
  return Error(POSIXErrorDomain, code, Value(std::move(info)));
}

// The order matters: a stored description wins over the Cocoa table, and a stored reason wins over
// the system's text. With neither, code 2 in the POSIX domain gives the generic sentence followed
// by "No such file or directory".
std::string Error::localizedDescription() const {
  if (auto d = stringEntry(userInfo_, LocalizedDescriptionKey)) return *d;
  if (domain_ == CocoaErrorDomain) {
    if (const char* d = cocoaDescription(code_)) return d;
  }
  std::string out = kCouldNotComplete;
  if (auto reason = stringEntry(userInfo_, LocalizedFailureReasonErrorKey)) return out + " " + *reason;
  // The range keeps the cast to int below from cutting the 64-bit code.
  if (domain_ == POSIXErrorDomain && code_ > 0 && code_ < 4096) {
    char buf[256];
    // This form of strerror_r returns the text, which need not lie in buf, so the returned pointer
    // is the one to use.
    const char* text = strerror_r(static_cast<int>(code_), buf, sizeof buf);
    return out + " " + text;
  }
  return out + " (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::optional<std::string> Error::localizedFailureReason() const {
  return stringEntry(userInfo_, LocalizedFailureReasonErrorKey);
}

std::optional<std::string> Error::localizedRecoverySuggestion() const {
  return stringEntry(userInfo_, LocalizedRecoverySuggestionErrorKey);
}

std::optional<Error> Error::underlyingError() const {
  if (auto e = userInfo_[UnderlyingErrorKey].getObject<Error>()) return *e;
  return std::nullopt;
}

Error Error::withUnderlyingError(const Error& underlying) const {
  return withUserInfo(UnderlyingErrorKey, Value(std::make_shared<Error>(underlying)));
}

Error Error::withUserInfo(std::string key, Value value) const {
  Error copy = *this;
  // A default-constructed error has null user information and needs a dictionary before an entry
  // can be set.
  if (copy.userInfo_.isNull()) copy.userInfo_ = Value::dictionary();
  copy.userInfo_.set(std::move(key), std::move(value));
  return copy;
}

std::string Error::description() const {
  std::string out = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"";
  auto desc = stringEntry(userInfo_, LocalizedDescriptionKey);
  out += desc ? *desc : "(null)";
  out += '"';
  if (const Dictionary* d = userInfo_.getDictionary(); d && !d->empty()) {
    out += " UserInfo={";
    bool first = true;
    for (const auto& [k, v] : *d) {
      if (!first) out += ", ";
      first = false;
      out += k + "=" + v.description();
    }
    out += '}';
  }
  return out;
}

// An object of another class gives a null cast and so compares unequal.
bool Error::isEqual(const Object& other) const {
  auto e = dynamic_cast<const Error*>(&other);
  return e && *this == *e;
}

// User information takes part in equality but not in the hash. Equal errors still hash alike, and
// errors that differ just there share a hash.
std::size_t Error::hash() const { return std::hash<std::string>()(domain_) ^ std::hash<std::int64_t>()(code_); }

bool operator==(const Error& a, const Error& b) {
  // Compares through userInfo() so that a null dictionary equals an empty one.
  return a.domain_ == b.domain_ && a.code_ == b.code_ && a.userInfo() == b.userInfo();
}

std::ostream& operator<<(std::ostream& os, const Error& v) { return os << v.description(); }

// Looks one level down for a POSIX error, which is where fileError puts it, because the system's
// reason says more than the Cocoa code's generic sentence.
std::string plainReason(const Error& error) {
  std::string reason;
  const std::string path = error.userInfo()[FilePathErrorKey].stringValue();
  if (!path.empty()) reason += path + ": ";
  const auto underlying = error.underlyingError();
  if (underlying && underlying->domain() == POSIXErrorDomain && underlying->code() > 0)
    reason += std::strerror(static_cast<int>(underlying->code()));
  else
    reason += error.localizedDescription();
  return reason;
}

}  // namespace ns
