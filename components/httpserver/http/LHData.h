#pragma once

// Digests and text encodings of bytes that the server's authentication and the WebSocket
// handshake share. Pure functions, safe from any thread.

#include <string>

#include "ns/Data.h"

namespace LHData {

// The 16-byte MD5 digest.
ns::Data md5Digest(const ns::Data& data);
// The 20-byte SHA-1 digest.
ns::Data sha1Digest(const ns::Data& data);
// Two lower-case hexadecimal digits per byte, no separators.
std::string hexStringValue(const ns::Data& data);
// Standard Base64 with "=" padding and no line breaks; empty data gives "".
std::string base64Encoded(const ns::Data& data);
// Lenient Base64: bytes outside the alphabet are skipped; the first "=" ends the input (two
// characters of a group then give one byte, three give two); a trailing group of fewer than
// four characters without "=" is dropped. Never fails.
ns::Data base64Decoded(const ns::Data& data);

}  // namespace LHData
