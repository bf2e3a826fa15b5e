#pragma once

// Operations the kit adds to byte buffers: digests and HMACs (lower-case hex or raw), CRC-32,
// AES-CBC with PKCS#7 padding, hex and Base64, UTF-8 and JSON reading, gzip and zlib, and
// resources of the main bundle. Nothing raises; refused arguments and failures give none.
// Every function is thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ns/Data.h"
#include "ns/Value.h"

ns::Data md2Data(const ns::Data& data);
ns::Data md4Data(const ns::Data& data);
ns::Data md5Data(const ns::Data& data);
ns::Data sha1Data(const ns::Data& data);
ns::Data sha224Data(const ns::Data& data);
ns::Data sha256Data(const ns::Data& data);
ns::Data sha384Data(const ns::Data& data);
ns::Data sha512Data(const ns::Data& data);
std::string md2String(const ns::Data& data);
std::string md4String(const ns::Data& data);
std::string md5String(const ns::Data& data);
std::string sha1String(const ns::Data& data);
std::string sha224String(const ns::Data& data);
std::string sha256String(const ns::Data& data);
std::string sha384String(const ns::Data& data);
std::string sha512String(const ns::Data& data);

// `alg` numbers HMACs as the platform does (0 SHA-1, 1 MD5, 2 SHA-256, 3 SHA-384,
// 4 SHA-512, 5 SHA-224); 6 and up give none. The text form keys with the text's UTF-8
// bytes up to its first zero byte.
std::optional<std::string> hmacStringUsingAlg(const ns::Data& data, std::uint32_t alg, std::string_view key);
std::optional<ns::Data> hmacDataUsingAlg(const ns::Data& data, std::uint32_t alg, const ns::Data& key);
std::string hmacMD5StringWithKey(const ns::Data& data, std::string_view key);
std::string hmacSHA1StringWithKey(const ns::Data& data, std::string_view key);
std::string hmacSHA224StringWithKey(const ns::Data& data, std::string_view key);
std::string hmacSHA256StringWithKey(const ns::Data& data, std::string_view key);
std::string hmacSHA384StringWithKey(const ns::Data& data, std::string_view key);
std::string hmacSHA512StringWithKey(const ns::Data& data, std::string_view key);
ns::Data hmacMD5DataWithKey(const ns::Data& data, const ns::Data& key);
ns::Data hmacSHA1DataWithKey(const ns::Data& data, const ns::Data& key);
ns::Data hmacSHA224DataWithKey(const ns::Data& data, const ns::Data& key);
ns::Data hmacSHA256DataWithKey(const ns::Data& data, const ns::Data& key);
ns::Data hmacSHA384DataWithKey(const ns::Data& data, const ns::Data& key);
ns::Data hmacSHA512DataWithKey(const ns::Data& data, const ns::Data& key);

std::uint32_t crc32(const ns::Data& data);
// Eight lower-case hex digits.
std::string crc32String(const ns::Data& data);

// AES by the key's length (16, 24 or 32 bytes) in CBC mode with PKCS#7 padding; the IV is
// 16 bytes, or none or empty for zeros. Any other length, or a failing cipher (a wrong key
// when decrypting), gives none.
std::optional<ns::Data> aes256EncryptWithKey(const ns::Data& data, const ns::Data& key,
                                             const std::optional<ns::Data>& iv);
std::optional<ns::Data> aes256DecryptWithkey(const ns::Data& data, const ns::Data& key,
                                             const std::optional<ns::Data>& iv);

// The bytes as UTF-8 text; none when they are not UTF-8.
std::optional<std::string> utf8String(const ns::Data& data);
// Two upper-case hex digits per byte.
std::string hexString(const ns::Data& data);
// Spaces are dropped and each following pair of characters read in base 16 (a pair that
// does not start with a digit gives 0; a last odd character is dropped). None when nothing
// is left.
std::optional<ns::Data> dataWithHexString(std::string_view hex);
// Standard Base64 with "=" padding and no line breaks.
std::string base64EncodedString(const ns::Data& data);
// Standard Base64, trailing "=" optional. None for a character outside the alphabet
// (whitespace included) or a "=" before the end.
std::optional<ns::Data> dataWithBase64EncodedString(std::string_view base64);
// The JSON value of the bytes (fragments too); logs "jsonValueDecoded error:%@" and gives
// none when they are not JSON.
std::optional<ns::Value> jsonValueDecoded(const ns::Data& data);

// The largest output inflation produces; more gives none, so a small bomb cannot exhaust
// memory.
inline constexpr std::size_t kIKInflateLimit = std::size_t{1} << 30;
// Empty input comes back as it is. Deflation uses the default level; gzipInflate takes a
// gzip or a zlib stream, zlibInflate only zlib. Corrupt or cut-short input gives none.
std::optional<ns::Data> gzipInflate(const ns::Data& data);
std::optional<ns::Data> gzipDeflate(const ns::Data& data);
std::optional<ns::Data> zlibInflate(const ns::Data& data);
std::optional<ns::Data> zlibDeflate(const ns::Data& data);

// The main bundle's resource of that name (no extension added).
std::optional<ns::Data> dataNamed(const std::string& name);
