#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace ns {

// A 128-bit universally unique identifier. The default constructor makes a random
// version 4 UUID from the system's secure random source.
class UUID {
public:
  UUID();
  explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
  // Reads "E621E1F8-C36C-495A-93FC-0C247A3E6E5F" in either case; none when malformed.
  static std::optional<UUID> fromString(std::string_view text);

  // Upper-case, 36 characters with hyphens.
  std::string UUIDString() const;
  std::string description() const { return UUIDString(); }
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;
  std::size_t hash() const;

private:
  std::array<std::uint8_t, 16> bytes_{};
};

// Prints description() (for test failure messages and logs).
std::ostream& operator<<(std::ostream& os, const UUID& v);

}  // namespace ns

template <>
struct std::hash<ns::UUID> {
  std::size_t operator()(const ns::UUID& u) const { return u.hash(); }
};
