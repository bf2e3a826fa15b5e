#pragma once
// Texts and values as they may go into a log line: the value of every field whose name
// says it holds a secret (a token, a key, an authorisation code, a secret or a password) is
// replaced by "<hidden>", so that no log line carries one. URLs, answers, bodies and
// replies from anywhere are passed through here before they are logged.
//
//   ns::log("handleOpenURL:url=%@", ns::loggableText(url.absoluteString()));
//   ns::log("answer %@", ns::loggableValue(answer));
//
// Stateless; any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "ns/ConsoleLog.h"
#include "ns/Value.h"

namespace ns {

inline constexpr std::string_view kHiddenInLog = "<hidden>";

// Whether a field of that name holds a secret, in any case: names holding "token",
// "secret", "passw" or "key" ("skey", "access_key", "appkey"), and codes ("code",
// "auth_code", "encrypt_code") other than result codes ("errCode", "ret_code",
// "status_code", ...; and "Code" as an error's description writes its number).
bool isSecretField(std::string_view name);

// The text with the values of secret fields hidden, wherever they stand as
//   name=value    (URL queries and fragments, form bodies, cookies),
//   name: value   (headers, "Authorization: Bearer …", "token:…"),
//   "name": value (JSON, with escapes in the name) or "name" = value; (property-list
//                 descriptions), in single quotes too,
//   <key>name</key><string>value</string> (property lists' XML),
// the structure also read through one level of percent-escapes (an encoded query or JSON
// inside a URL); then cut to `limit` bytes as boundedForLog() does (SIZE_MAX: not cut). A
// value is what stands between its separator and the next pair, field or line (blanks
// inside it too, "Bearer abc"); a quoted one up to its quote, an object or list whole.
std::string loggableText(std::string_view text, std::size_t limit = kLogTextLimit);

// The value with the value of every secret key hidden in each dictionary it holds, at any
// depth, and its texts passed through loggableText() (without the cut).
Value loggableValue(const Value& value);

}  // namespace ns
