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
// "secret", "passw", "key" ("skey", "access_key", "appkey"), "signature", "ticket",
// "credential" or "session", names with the word "sig", "auth" or "sid" ("userSig",
// "X-Auth"), and codes ("code", "auth_code", "encrypt_code") other than result codes
// ("errCode", "ret_code", "status_code", ...; and "Code" as an error's description writes
// its number).
bool isSecretField(std::string_view name);

// The text with the values of secret fields hidden, wherever they stand as
//   name=value    (URL queries and fragments, form bodies, cookies),
//   name: value   (headers, "Authorization: Bearer …", "token:…"),
//   "name": value (JSON, with escapes in the name) or "name" = value; (property-list
//                 descriptions), in single quotes too,
//   <key>name</key><string>value</string> (property lists' XML),
//   "name", value  (a secret's name as a value: ["token", "v"], {"name": "token",
//                 "value": "v"}, a form part named "token" and its content),
// every pair of a cookie header, and a URL's password ("https://user:secret@host"); the
// structure also read through percent-escapes, however often applied (a URL inside a
// URL's query), and through a JSON string's escapes (JSON inside a JSON string). A value is
// what stands between its separator and the next pair, field or line (blanks, '#' and ','
// inside it too, "Bearer abc", "se#cret"), or on the next line when the separator ends
// one; a quoted one up to its quote, an object or list whole. A text longer than `limit`
// is masked as far as twice the limit and cut to `limit` bytes as boundedForLog() does,
// telling its own length (SIZE_MAX: not cut). The cost grows with the length read, never
// with its square, whatever the text holds.
std::string loggableText(std::string_view text, std::size_t limit = kLogTextLimit);

// The value with the value of every secret key hidden in each dictionary it holds, at any
// depth, and its texts passed through loggableText() (each cut to kLogTextLimit).
Value loggableValue(const Value& value);

}  // namespace ns
