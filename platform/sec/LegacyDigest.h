#pragma once

// MD2 (RFC 1319) and MD4 (RFC 1320), which the TLS library no longer offers by default.
// Incremental: update() any number of times, then finish() once.

#include <array>
#include <cstddef>
#include <cstdint>

namespace sec::detail {

class MD2 {
public:
  static constexpr std::size_t kLength = 16;
  static constexpr std::size_t kBlockSize = 16;
  void update(const std::uint8_t* bytes, std::size_t length);
  std::array<std::uint8_t, kLength> finish();

private:
  void compress(const std::uint8_t* block);
  std::array<std::uint8_t, 48> state_{};
  std::array<std::uint8_t, 16> checksum_{};
  std::array<std::uint8_t, 16> buffer_{};
  std::size_t buffered_ = 0;
};

class MD4 {
public:
  static constexpr std::size_t kLength = 16;
  static constexpr std::size_t kBlockSize = 64;
  void update(const std::uint8_t* bytes, std::size_t length);
  std::array<std::uint8_t, kLength> finish();

private:
  void compress(const std::uint8_t* block);
  std::array<std::uint32_t, 4> state_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace sec::detail
