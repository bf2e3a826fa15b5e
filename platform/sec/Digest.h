#pragma once

// Message digests, HMAC and CRC-32. MD5 and the SHA family run on the TLS library's
// implementations; MD2 and MD4 are our own. Every function is thread-safe; a
// DigestContext or HmacContext is used by one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sec {

enum class DigestAlgorithm { MD2, MD4, MD5, SHA1, SHA224, SHA256, SHA384, SHA512 };

// Digest length in bytes (16 for MD5, 20 for SHA-1, ...).
std::size_t digestLength(DigestAlgorithm algorithm);
// Input block length in bytes (16 for MD2, 64 up to SHA-256, 128 for SHA-384 and SHA-512).
std::size_t digestBlockSize(DigestAlgorithm algorithm);

std::vector<std::uint8_t> digest(DigestAlgorithm algorithm, const void* bytes, std::size_t length);

std::array<std::uint8_t, 16> md5(const void* bytes, std::size_t length);
inline std::array<std::uint8_t, 16> md5(std::string_view text) { return md5(text.data(), text.size()); }
// 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view text);

// A digest over input that arrives in pieces.
class DigestContext {
public:
  explicit DigestContext(DigestAlgorithm algorithm);
  ~DigestContext();
  DigestContext(DigestContext&&) noexcept;
  DigestContext& operator=(DigestContext&&) noexcept;

  DigestAlgorithm algorithm() const { return algorithm_; }
  void update(const void* bytes, std::size_t length);
  // The digest of everything given since construction or the last finish(); the context
  // then starts over.
  std::vector<std::uint8_t> finish();

private:
  struct State;
  DigestAlgorithm algorithm_;
  std::unique_ptr<State> state_;
};

// HMAC algorithm numbers as the platform's CommonCrypto numbers them.
enum CCHmacAlgorithm : std::uint32_t {
  kCCHmacAlgSHA1 = 0,
  kCCHmacAlgMD5 = 1,
  kCCHmacAlgSHA256 = 2,
  kCCHmacAlgSHA384 = 3,
  kCCHmacAlgSHA512 = 4,
  kCCHmacAlgSHA224 = 5,
};
// The digest behind an HMAC number; nullopt for a number the platform does not define.
std::optional<DigestAlgorithm> digestForHmac(std::uint32_t algorithm);

// HMAC (RFC 2104) with any of the digests; the key may have any length.
class HmacContext {
public:
  HmacContext(DigestAlgorithm algorithm, const void* key, std::size_t keyLength);
  void update(const void* bytes, std::size_t length) { inner_.update(bytes, length); }
  // The HMAC of everything given since construction or the last finish(); the context then
  // starts over with the same key.
  std::vector<std::uint8_t> finish();

private:
  DigestContext inner_;
  DigestContext outer_;
  std::vector<std::uint8_t> innerPad_;
  std::vector<std::uint8_t> outerPad_;
};

std::vector<std::uint8_t> hmac(DigestAlgorithm algorithm, const void* key, std::size_t keyLength, const void* bytes,
                               std::size_t length);

// CRC-32 (the zlib and PNG polynomial), continuing from crc (0 to start).
std::uint32_t crc32(const void* bytes, std::size_t length, std::uint32_t crc = 0);

}  // namespace sec
