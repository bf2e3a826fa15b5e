#pragma once

// Random bytes from the kernel's generator, fit for keys and nonces. Thread-safe.

#include <cstddef>

#include "sec/Status.h"

namespace sec {

// Fills bytes[0, count). errSecSuccess, or errSecParam for a null buffer with a count.
[[nodiscard]] OSStatus randomCopyBytes(std::size_t count, void* bytes);

}  // namespace sec
