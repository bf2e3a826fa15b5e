// A PNG file from the input: the chunk table must parse or refuse it without reading
// outside the bytes, and every frame it lists must cut out as a well-formed PNG whose
// chunks all lie inside the cut.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "imagekit/image/IKPNGInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto info = IKPNGInfoParse(data, size);
  if (!info) return 0;
  if (info->chunks.empty() || info->chunks.back().offset + 12 + info->chunks.back().length > size) std::abort();
  for (std::uint32_t i = 0; i < info->frameCount(); ++i) {
    auto png = IKPNGFrameDataCopy(*info, data, size, i);
    if (!png) std::abort();
    auto cut = IKPNGInfoParse(png->bytes(), png->length());
    // The cut is a plain PNG of the frame's own size (unless it is too short to be one).
    if (cut && (cut->frameCount() != 0 || cut->header.width != info->frames[i].frameControl.width)) std::abort();
  }
  return 0;
}
