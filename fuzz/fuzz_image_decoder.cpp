// Encoded image data from the input, given to the image decoder in growing pieces cut at
// input-chosen points and then as final data: every update and every frame must end
// cleanly, whatever the type the first bytes claim. The first input byte seeds the cuts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "imagekit/image/IKImageDecoder.h"

namespace {

// Frames of larger canvases are left alone: they cost time, not coverage.
bool smallCanvas(const IKImageDecoder& decoder) {
  return std::uint64_t{decoder.width()} * decoder.height() <= (std::uint64_t{1} << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint32_t seed = data[0] * 2654435761u + 1;
  const ns::Data file(data + 1, size - 1);
  (void)IKImageSniffType(file);

  IKImageDecoder decoder(1);
  std::size_t at = 0;
  for (int pieces = 0; pieces < 4 && at < file.length(); ++pieces) {
    seed = seed * 1103515245u + 12345u;
    at += 1 + (seed >> 8) % (file.length() - at);
    if (at >= file.length()) break;
    (void)decoder.updateData(file.subdata(0, at), false);  // a refused piece is input like any other
    if (smallCanvas(decoder)) decoder.frameAtIndex(0, true);
  }
  (void)decoder.updateData(file, true);
  if (!smallCanvas(decoder)) return 0;
  const std::size_t frames = decoder.frameCount() < 6 ? decoder.frameCount() : 6;
  for (std::size_t i = 0; i < frames; ++i) {
    auto frame = decoder.frameAtIndex(i, true);
    if (frame && frame->image && (frame->image->CGImage()->width() != decoder.width())) {
      // A frame decoded for display covers the canvas (icons keep their own sizes).
      if (decoder.type() != IKImageTypeICO) std::abort();
    }
    (void)decoder.frameDurationAtIndex(i);
  }
  if (frames > 2) decoder.frameAtIndex(frames - 1, false), decoder.frameAtIndex(1, true);
  return 0;
}
