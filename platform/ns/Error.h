#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "ns/Object.h"
#include "ns/URL.h"
#include "ns/Value.h"

namespace ns {

// Error domains.
inline constexpr const char* CocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* POSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* OSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr const char* URLErrorDomain = "NSURLErrorDomain";

// User-information keys.
inline constexpr const char* LocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* LocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";
inline constexpr const char* LocalizedRecoverySuggestionErrorKey = "NSLocalizedRecoverySuggestion";
inline constexpr const char* UnderlyingErrorKey = "NSUnderlyingError";
inline constexpr const char* FilePathErrorKey = "NSFilePath";
inline constexpr const char* URLErrorKey = "NSURL";
inline constexpr const char* URLErrorFailingURLErrorKey = "NSErrorFailingURLKey";
inline constexpr const char* URLErrorFailingURLStringErrorKey = "NSErrorFailingURLStringKey";
inline constexpr const char* DebugDescriptionErrorKey = "NSDebugDescription";
// The descriptions of data a reader or writer of a format refuses.
inline constexpr const char* DataReadCorruptDescription =
    "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
inline constexpr const char* DataWriteInvalidDescription =
    "The data couldn\u2019t be written because it isn\u2019t in the correct format.";

// Codes in CocoaErrorDomain.
enum CocoaErrorCode : std::int64_t {
  FileNoSuchFileError = 4,
  FileLockingError = 255,
  FileReadUnknownError = 256,
  FileReadNoPermissionError = 257,
  FileReadInvalidFileNameError = 258,
  FileReadCorruptFileError = 259,
  FileReadNoSuchFileError = 260,
  FileReadInapplicableStringEncodingError = 261,
  FileReadTooLargeError = 263,
  FileWriteUnknownError = 512,
  FileWriteNoPermissionError = 513,
  FileWriteInvalidFileNameError = 514,
  FileWriteFileExistsError = 516,
  FileWriteInapplicableStringEncodingError = 517,
  FileWriteOutOfSpaceError = 640,
  KeyValueValidationError = 1024,
  FormattingError = 2048,
  UserCancelledError = 3072,
  PropertyListReadCorruptError = 3840,
  PropertyListReadUnknownVersionError = 3841,
  PropertyListReadStreamError = 3842,
  PropertyListWriteStreamError = 3851,
  PropertyListWriteInvalidError = 3852,
  CoderReadCorruptError = 4864,
  CoderValueNotFoundError = 4865,
};

// Codes in URLErrorDomain.
enum URLErrorCode : std::int64_t {
  URLErrorUnknown = -1,
  URLErrorCancelled = -999,
  URLErrorBadURL = -1000,
  URLErrorTimedOut = -1001,
  URLErrorUnsupportedURL = -1002,
  URLErrorCannotFindHost = -1003,
  URLErrorCannotConnectToHost = -1004,
  URLErrorNetworkConnectionLost = -1005,
  URLErrorDNSLookupFailed = -1006,
  URLErrorHTTPTooManyRedirects = -1007,
  URLErrorResourceUnavailable = -1008,
  URLErrorNotConnectedToInternet = -1009,
  URLErrorRedirectToNonExistentLocation = -1010,
  URLErrorBadServerResponse = -1011,
  URLErrorUserCancelledAuthentication = -1012,
  URLErrorUserAuthenticationRequired = -1013,
  URLErrorZeroByteResource = -1014,
  URLErrorCannotDecodeRawData = -1015,
  URLErrorCannotDecodeContentData = -1016,
  URLErrorCannotParseResponse = -1017,
  URLErrorFileDoesNotExist = -1100,
  URLErrorFileIsDirectory = -1101,
  URLErrorNoPermissionsToReadFile = -1102,
  URLErrorDataLengthExceedsMaximum = -1103,
  URLErrorSecureConnectionFailed = -1200,
  URLErrorServerCertificateHasBadDate = -1201,
  URLErrorServerCertificateUntrusted = -1202,
  URLErrorServerCertificateHasUnknownRoot = -1203,
  URLErrorServerCertificateNotYetValid = -1204,
  URLErrorClientCertificateRejected = -1205,
  URLErrorClientCertificateRequired = -1206,
  URLErrorCannotLoadFromNetwork = -2000,
  URLErrorCannotCreateFile = -3000,
  URLErrorCannotOpenFile = -3001,
  URLErrorCannotCloseFile = -3002,
  URLErrorCannotWriteToFile = -3003,
  URLErrorCannotRemoveFile = -3004,
  URLErrorCannotMoveFile = -3005,
};

// A failure: domain, code and user information (a dictionary Value keyed by the
// constants above). A value type; it is also an ns::Object so that it can sit in user
// information (under UnderlyingErrorKey) and print through "%@".
//
// A default-constructed Error is empty ("no error"): functions with an ns::Error*
// out-parameter fill it only when they fail, and `if (error)` tests for a failure.
class Error : public Object {
public:
  Error() = default;
  Error(std::string domain, std::int64_t code, Value userInfo = Value());
  // Shorthand for user information holding only a localized description.
  static Error withDescription(std::string domain, std::int64_t code, std::string description);
  // errno-style failure in POSIXErrorDomain, description from strerror.
  static Error posix(int code, std::string filePath = {});
  // A URL-loading failure in URLErrorDomain with the platform's description for the code
  // (when it has one) and, when given, the failing URL: as a URL object (see ns/URL.h)
  // under URLErrorFailingURLErrorKey and as its absolute text under
  // URLErrorFailingURLStringErrorKey. A text that is not a URL goes under the text key only.
  static Error urlError(std::int64_t code, const URL& failingURL);
  static Error urlError(std::int64_t code, std::string failingURL = {});
  // The failing URL of a URL-loading error, when its user information has one.
  std::optional<URL> failingURL() const;

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  // Always a dictionary (empty when none was given).
  const Value& userInfo() const;
  explicit operator bool() const { return !domain_.empty(); }
  bool empty() const { return domain_.empty(); }

  // The user information's description; else the platform's text for a few well-known
  // Cocoa codes (3840, 4864, 4865); else "The operation couldn’t be completed. "
  // followed by the failure reason, the POSIX error text, or "(<domain> error <code>.)".
  std::string localizedDescription() const;
  std::optional<std::string> localizedFailureReason() const;
  std::optional<std::string> localizedRecoverySuggestion() const;
  std::optional<Error> underlyingError() const;
  // Returns a copy with `underlying` stored under UnderlyingErrorKey.
  Error withUnderlyingError(const Error& underlying) const;
  // Returns a copy with one more user-information entry.
  Error withUserInfo(std::string key, Value value) const;

  std::string className() const override { return "NSError"; }
  // Error Domain=<domain> Code=<code> "<description or (null)>" UserInfo={key=value, ...}
  std::string description() const override;
  bool isEqual(const Object& other) const override;
  std::size_t hash() const override;
  friend bool operator==(const Error& a, const Error& b);

private:
  std::string domain_;
  std::int64_t code_ = 0;
  // Null in an empty Error (which is made on every request path and needs no dictionary);
  // userInfo() shows it as an empty one.
  Value userInfo_;
};

// Stores `error` through an out-parameter when the caller gave one.
inline void setError(Error* out, Error error) {
  if (out) *out = std::move(error);
}

// Prints description() (for test failure messages and logs).
std::ostream& operator<<(std::ostream& os, const Error& v);

// What went wrong in words a person can act on: the file and the system's reason ("<path>:
// Read-only file system") where the error carries them, else its localized description.
std::string plainReason(const Error& error);

}  // namespace ns
