#pragma once

// Helpers the security tests share; one definition each, so the test sources can compile together.

#include <cstdint>
#include <string>
#include <vector>

#include "ns/Data.h"

// Lower-case hex of `bytes`, as digests and ciphertexts are written in test vectors.
inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  return ns::Data(bytes.data(), bytes.size()).hexString();
}
