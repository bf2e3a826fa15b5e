#include "imagekit/image/IKImageCoder.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "imagekit/image/IKCGImageUtilities.h"

namespace {

// The marked images, by address. The weak reference tells a live image from a new one that
// happens to reuse a dead image's address; dead entries are swept as the table grows.
struct Marks {
  std::mutex mutex;
  std::unordered_map<const ui::Image*, std::weak_ptr<const ui::Image>> map;
  std::size_t nextSweep = 256;
};

Marks& marks() {
  static auto* m = new Marks;
  return *m;
}

}  // namespace

bool ik_isDecodedForDisplay(const ui::ImagePtr& image) {
  if (!image) return false;
  if (image->images().size() > 1) return true;
  Marks& m = marks();
  std::lock_guard lock(m.mutex);
  auto it = m.map.find(image.get());
  if (it == m.map.end()) return false;
  if (it->second.lock() == image) return true;
  m.map.erase(it);
  return false;
}

void ik_setDecodedForDisplay(const ui::ImagePtr& image, bool decoded) {
  if (!image) return;
  Marks& m = marks();
  std::lock_guard lock(m.mutex);
  if (!decoded) {
    m.map.erase(image.get());
    return;
  }
  if (m.map.size() >= m.nextSweep) {
    std::erase_if(m.map, [](const auto& entry) { return entry.second.expired(); });
    m.nextSweep = std::max<std::size_t>(256, m.map.size() * 2);
  }
  m.map[image.get()] = image;
}

ui::ImagePtr ik_imageByDecoded(const ui::ImagePtr& image) {
  if (!image || ik_isDecodedForDisplay(image)) return image;
  cg::ImageRef copy = IKCGImageCopyDecoded(image->CGImage(), true);
  if (!copy) return image;
  ui::ImagePtr decoded = ui::Image::imageWithCGImage(std::move(copy), image->scale(), image->imageOrientation());
  if (!decoded) return image;
  ik_setDecodedForDisplay(decoded, true);
  return decoded;
}
