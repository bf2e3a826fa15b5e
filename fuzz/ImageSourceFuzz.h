#pragma once

// Shared body of the image source targets: the input is read once whole and once fed in
// pieces to an incremental source, the piece boundaries drawn from the input's own bytes.
// Every picture a source hands out is read to its last pixel. `magic` is put in front of
// inputs that lack it, so each target stays on its own format.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cg/ImageProperties.h"
#include "cg/ImageSource.h"

namespace fuzzimage {

// Pictures above these sizes are read but not decoded, which keeps each run short: a tiny
// input may declare a picture of millions of pixels, and is decoded up to eight times here.
inline constexpr std::uint64_t kMaxDecodedPixels = 1u << 20;
inline constexpr std::uint64_t kMaxPiecePixels = 1u << 16;

inline void touch(const cg::ImageSourceRef& source, std::uint64_t maxPixels) {
  (void)source->status();
  (void)source->copyProperties();
  const std::size_t count = std::min<std::size_t>(source->count(), 4);
  for (std::size_t i = 0; i < count; ++i) {
    const ns::Value props = source->copyPropertiesAtIndex(i);
    (void)source->statusAtIndex(i);
    const std::uint64_t w = props[cg::ImagePropertyPixelWidth].unsignedValue();
    const std::uint64_t h = props[cg::ImagePropertyPixelHeight].unsignedValue();
    if (w * h > maxPixels) continue;
    if (auto image = source->createImageAtIndex(i)) {
      std::vector<std::uint8_t> out(image->width() * 4);
      auto last = cg::Image::createWithImageInRect(
          image, cg::Rect(0, static_cast<double>(image->height() - 1), static_cast<double>(image->width()), 1));
      if (!last || !last->copyPixels(cg::BitmapLayoutBGRAPremultiplied, out.data(), out.size())) std::abort();
    }
  }
}

inline int run(const std::uint8_t* bytes, std::size_t size, const std::vector<std::uint8_t>& magic) {
  std::vector<std::uint8_t> input;
  if (size < magic.size() || std::memcmp(bytes, magic.data(), magic.size()) != 0) input = magic;
  input.insert(input.end(), bytes, bytes + size);
  const ns::Data data(input);

  auto whole = cg::ImageSource::createWithData(data);
  touch(whole, kMaxDecodedPixels);
  if (whole->count() > 0) {
    const ns::Value props = whole->copyPropertiesAtIndex(0);
    if (props[cg::ImagePropertyPixelWidth].unsignedValue() * props[cg::ImagePropertyPixelHeight].unsignedValue() <=
        kMaxDecodedPixels)
      (void)whole->createThumbnailAtIndex(0,
                                          ns::Value::dictionary({{cg::ImageSourceCreateThumbnailFromImageAlways, true},
                                                                 {cg::ImageSourceCreateThumbnailWithTransform, true},
                                                                 {cg::ImageSourceThumbnailMaxPixelSize, 16}}));
  }

  // Up to six pieces, their ends taken from the input's last bytes.
  auto incremental = cg::ImageSource::createIncremental();
  std::size_t end = 0;
  const std::size_t n = data.length();
  for (std::size_t k = 1; k <= 6 && n > 0; ++k) {
    const std::size_t step = 1 + (n >= k ? data[n - k] : 0) * n / 1024;
    end = std::min(n, end + step);
    incremental->updateData(data.subdata(0, end), false);
    touch(incremental, kMaxPiecePixels);
  }
  incremental->updateData(data, true);
  touch(incremental, kMaxPiecePixels);
  return 0;
}

}  // namespace fuzzimage
