#pragma once

// Message digests over OpenSSL's EVP interface. All functions are thread-safe and
// never fail for in-memory input.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sec {

enum class DigestAlgorithm { MD5, SHA1, SHA224, SHA256, SHA384, SHA512 };

// Digest length in bytes (16 for MD5, 20 for SHA-1, ...).
std::size_t digestLength(DigestAlgorithm algorithm);

std::vector<std::uint8_t> digest(DigestAlgorithm algorithm, const void* bytes, std::size_t length);

std::array<std::uint8_t, 16> md5(const void* bytes, std::size_t length);
inline std::array<std::uint8_t, 16> md5(std::string_view text) { return md5(text.data(), text.size()); }

// 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view text);

}  // namespace sec
