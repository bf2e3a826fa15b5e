// Untrusted bytes through the image models: as a small GIF expanded frame by frame, as the
// data of an animated image (its frames and durations, then archived and read back), and
// as a keyed archive that claims to hold an animated image. Every path must end cleanly.
// The first input byte picks the path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cg/ImageProperties.h"
#include "cg/ImageSource.h"
#include "imagekit/image/IKImage.h"
#include "imagekit/image/IKWebImage.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"

namespace {

// Pictures with larger frames cost time and memory, not coverage.
bool smallFrames(const ns::Data& data) {
  auto source = cg::ImageSource::createWithData(data);
  if (!source) return true;
  const std::size_t count = source->count() < 64 ? source->count() : 64;
  for (std::size_t i = 0; i < count; ++i) {
    const ns::Value properties = source->copyPropertiesAtIndex(i);
    const double w = properties[cg::ImagePropertyPixelWidth].doubleValue();
    const double h = properties[cg::ImagePropertyPixelHeight].doubleValue();
    if (w * h > (1 << 20)) return false;
  }
  return source->count() <= 64;
}

void playFrames(const std::shared_ptr<IKImage>& image) {
  const std::size_t frames = image->animatedImageFrameCount() < 4 ? image->animatedImageFrameCount() : 4;
  for (std::size_t i = 0; i < frames; ++i) {
    (void)image->animatedImageFrameAtIndex(i);
    if (image->animatedImageDurationAtIndex(i) <= 0) std::abort();  // short durations play as 0.1 s
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const ns::Data input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (smallFrames(input)) (void)ik_imageWithSmallGIFData(input, 1);
      break;
    case 1: {
      if (!smallFrames(input)) break;
      auto image = IKImage::imageWithData(input, 2);
      if (!image) break;
      playFrames(image);
      auto archive = ns::KeyedArchiver::archivedData(ns::Value(std::static_pointer_cast<ns::Object>(image)));
      if (!archive) std::abort();
      if (!ns::KeyedUnarchiver::unarchivedObject(*archive, {"IKImage"})) std::abort();
      break;
    }
    default: {
      auto value = ns::KeyedUnarchiver::unarchivedObject(input, {"IKImage"});
      if (auto image = value ? value->getObject<IKImage>() : nullptr) playFrames(image);
      break;
    }
  }
  return 0;
}
