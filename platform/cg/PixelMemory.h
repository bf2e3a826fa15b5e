#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace cg {

// Storage for a picture's pixels: `size` bytes, zero-filled when `zeroed`; null when memory
// runs out. Pictures come and go in a few sizes, and the kernel hands out fresh pages one
// fault at a time: a large buffer its last owner lets go of waits (within a bound) for the
// next picture of its size instead of going back to the system.
// ns::Data::withBuffer makes data of it without copying.
std::shared_ptr<std::uint8_t[]> allocatePixels(std::size_t size, bool zeroed);

// The bytes the released buffers keep now (for tests and memory warnings).
std::size_t pooledPixelBytes();
// Gives every waiting buffer back to the system.
void releasePooledPixels();

}  // namespace cg
