/*
 * Makes random version 4 UUIDs and converts between the 16 raw bytes and the 36-character dashed
 * text. Parsing checks only length, dashes and hex digits, so it accepts UUIDs of other versions
 * and variants too.
 */
#include "ns/UUID.h"

#include <sys/random.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <random>
#include <string_view>

#include "ns/Hex.h"

namespace ns {

namespace {

void fillRandom(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // The call may return fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at got.
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < n) {
    // getrandom is missing (very old kernels): fall back to the library's device.
    std::random_device rd;
    for (; got < n; ++got) out[got] = static_cast<std::uint8_t>(rd());
  }
}

}  // namespace

UUID::UUID() {
  fillRandom(bytes_.data(), bytes_.size());
  // A random 0xB7 becomes 0x47, so the third text group starts with 4.
  bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);  // version 4
  bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

std::optional<UUID> UUID::fromString(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t b = 0;
  for (std::size_t i = 0; i < 36;) {
    // Each group between dashes has an even length, so i + 1 stays within its group and at most
    // 35.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hexDigitValue(text[i]), lo = hexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return UUID(bytes);
}

std::string UUID::UUIDString() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // These are byte indexes, not text offsets: four bytes have already given eight digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes_[i] >> 4];
    out += digits[bytes_[i] & 15];
  }
  return out;
}

std::size_t UUID::hash() const {
  // The explicit length keeps zero bytes in the hash.
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes_.data()), 16));
}

std::ostream& operator<<(std::ostream& os, const UUID& v) { return os << v.description(); }

}  // namespace ns
