/*
 * Computes MD2 and MD4 digests over data that arrives in pieces. In both classes update() collects
 * bytes in buffer_ and hands a block to compress() as soon as it is full, so buffered_ stays below
 * kBlockSize between calls. finish() sends its padding through the same update() and then reads
 * the digest out of state_. It does not reset the object, so a new message needs a new one.
 */
#include "sec/LegacyDigest.h"

#include <cstring>

namespace sec::detail {
namespace {

// The substitution table of RFC 1319, built from the digits of pi.
constexpr std::uint8_t kPiSubst[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,   243, 192, 199,
    115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,
    138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122, 169, 104,
    121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,
    53,  62,  204, 231, 191, 247, 151, 3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,
    170, 198, 79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,
    100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246, 28,  70,
    97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,  106, 220, 55,  200, 108, 193,
    171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254,
    59,  0,   29,  57,  242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,
    80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20,
};

// s must lie between 1 and 31, since a shift by 32 is undefined; the callers below use 3 to 19.
inline std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

}  // namespace

// state_ has three parts of 16 bytes: the running digest, the block, and the XOR of the two.
void MD2::compress(const std::uint8_t* block) {
  for (int i = 0; i < 16; ++i) {
    state_[16 + i] = block[i];
    state_[32 + i] = static_cast<std::uint8_t>(state_[16 + i] ^ state_[i]);
  }
  std::uint8_t t = 0;
  for (int round = 0; round < 18; ++round) {
    // t runs on through all 48 bytes and into the next round, so a changed byte affects those
    // after it.
    for (auto& byte : state_) t = byte ^= kPiSubst[t];
    t = static_cast<std::uint8_t>(t + round);
  }
  // The checksum chains across blocks: the first byte is seeded by the last checksum byte of the
  // block before.
  std::uint8_t last = checksum_[15];
  for (int i = 0; i < 16; ++i) last = checksum_[i] ^= kPiSubst[block[i] ^ last];
}

void MD2::update(const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    const std::size_t take = std::min(length, kBlockSize - buffered_);
    std::memcpy(buffer_.data() + buffered_, bytes, take);
    buffered_ += take;
    bytes += take;
    length -= take;
    if (buffered_ == kBlockSize) {
      compress(buffer_.data());
      buffered_ = 0;
    }
  }
}

std::array<std::uint8_t, MD2::kLength> MD2::finish() {
  // pad is 1 to 16 and each padding byte holds that count: 13 buffered bytes get three bytes of 3,
  // an empty buffer gets a whole block of 16s.
  const auto pad = static_cast<std::uint8_t>(kBlockSize - buffered_);
  std::array<std::uint8_t, kBlockSize> padding;
  padding.fill(pad);
  update(padding.data(), pad);
  // compress() rewrites checksum_ as it goes, so it is given a copy.
  const auto checksum = checksum_;
  compress(checksum.data());
  std::array<std::uint8_t, kLength> out;
  std::memcpy(out.data(), state_.data(), kLength);
  return out;
}

void MD4::compress(const std::uint8_t* block) {
  std::uint32_t x[16];
  // Words are read as little-endian whatever the machine's byte order.
  for (int i = 0; i < 16; ++i)
    x[i] = std::uint32_t(block[4 * i]) | std::uint32_t(block[4 * i + 1]) << 8 | std::uint32_t(block[4 * i + 2]) << 16 |
           std::uint32_t(block[4 * i + 3]) << 24;
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  auto f = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); };
  auto g = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); };
  auto h = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
  for (int i = 0; i < 16; i += 4) {
    a = rotl(a + f(b, c, d) + x[i], 3);
    d = rotl(d + f(a, b, c) + x[i + 1], 7);
    c = rotl(c + f(d, a, b) + x[i + 2], 11);
    b = rotl(b + f(c, d, a) + x[i + 3], 19);
  }
  for (int i = 0; i < 4; ++i) {
    a = rotl(a + g(b, c, d) + x[i] + 0x5a827999u, 3);
    d = rotl(d + g(a, b, c) + x[i + 4] + 0x5a827999u, 5);
    c = rotl(c + g(d, a, b) + x[i + 8] + 0x5a827999u, 9);
    b = rotl(b + g(c, d, a) + x[i + 12] + 0x5a827999u, 13);
  }
  // The third round takes the words in bit-reversed order: 0, 8, 4, 12, then 2, 10, 6, 14, and so
  // on.
  constexpr int kOrder[4] = {0, 2, 1, 3};
  for (int i : kOrder) {
    a = rotl(a + h(b, c, d) + x[i] + 0x6ed9eba1u, 3);
    d = rotl(d + h(a, b, c) + x[i + 8] + 0x6ed9eba1u, 9);
    c = rotl(c + h(d, a, b) + x[i + 4] + 0x6ed9eba1u, 11);
    b = rotl(b + h(c, d, a) + x[i + 12] + 0x6ed9eba1u, 15);
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void MD4::update(const std::uint8_t* bytes, std::size_t length) {
  total_ += length;
  while (length > 0) {
    const std::size_t take = std::min(length, kBlockSize - buffered_);
    std::memcpy(buffer_.data() + buffered_, bytes, take);
    buffered_ += take;
    bytes += take;
    length -= take;
    if (buffered_ == kBlockSize) {
      compress(buffer_.data());
      buffered_ = 0;
    }
  }
}

std::array<std::uint8_t, MD4::kLength> MD4::finish() {
  // Taken before the padding goes through update(), which adds to total_.
  const std::uint64_t bits = total_ * 8;
  std::array<std::uint8_t, 72> padding{};
  padding[0] = 0x80;
  // Pads to 56 bytes modulo 64, leaving 8 for the bit count. With 3 buffered bytes that is 53 + 8,
  // filling one block; with 56 it is 64 + 8, filling two blocks and using all 72 bytes of the
  // array.
  const std::size_t padLength = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
  for (int i = 0; i < 8; ++i) padding[padLength + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  update(padding.data(), padLength + 8);
  std::array<std::uint8_t, kLength> out;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (8 * j));
  return out;
}

}  // namespace sec::detail
