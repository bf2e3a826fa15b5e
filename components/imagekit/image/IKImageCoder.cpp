/*
 * Keeps track of which image objects already hold display-ready bitmaps, makes decoded copies of
 * the others, and encodes images for storage or the photo album. The marks live in one
 * process-wide table guarded by its own mutex, which is released before any decoding starts.
 * ik_imageByDecoded consults the table, copies the bitmap when needed and marks the copy, so
 * passing its result back in costs only a lookup. Storing and saving share one encoder, which
 * differs only in the animated formats it passes through untouched.
 */
#include "imagekit/image/IKImageCoder.h"

#include <algorithm>
#include <unordered_map>

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "imagekit/image/IKCGImageUtilities.h"
#include "imagekit/image/IKFrameImage.h"
#include "imagekit/image/IKImage.h"
#include "imagekit/image/IKSpriteSheetImage.h"
#include "ui/PhotoAlbum.h"

namespace {

// The marked images, by address. The weak reference tells a live image from a new one that
// happens to reuse a dead image's address; dead entries are swept as the table grows.
struct Marks {
  dispatch::Mutex mutex;
  std::unordered_map<const ui::Image*, std::weak_ptr<const ui::Image>> map GUARDED_BY(mutex);
  // Table size at which the next insertion first removes dead entries.
  std::size_t nextSweep GUARDED_BY(mutex) = 256;
};

Marks& marks() {
  // Allocated once and never destroyed, so images can still be marked or looked up while static
  // objects are torn down at exit.
  static auto* m = new Marks;
  return *m;
}

}  // namespace

bool ik_isDecodedForDisplay(const ui::ImagePtr& image) {
  if (!image) return false;
  // Images holding several frames count as decoded without an entry in the table.
  if (image->images().size() > 1) return true;
  Marks& m = marks();
  dispatch::MutexLock lock(m.mutex);
  auto it = m.map.find(image.get());
  if (it == m.map.end()) return false;
  // An expired reference locks to null and never equals the image, so an entry left by a dead
  // image at the same address is dropped here instead of being believed.
  if (it->second.lock() == image) return true;
  m.map.erase(it);
  return false;
}

void ik_setDecodedForDisplay(const ui::ImagePtr& image, bool decoded) {
  if (!image) return;
  Marks& m = marks();
  dispatch::MutexLock lock(m.mutex);
  if (!decoded) {
    m.map.erase(image.get());
    return;
  }
  if (m.map.size() >= m.nextSweep) {
    std::erase_if(m.map, [](const auto& entry) { return entry.second.expired(); });
    // Doubling spreads the cost of sweeping: 300 live entries put the next sweep at 600, and 100
    // leave it at 256.
    m.nextSweep = std::max<std::size_t>(256, m.map.size() * 2);
  }
  m.map[image.get()] = image;
}

ui::ImagePtr ik_imageByDecoded(const ui::ImagePtr& image) {
  if (!image || ik_isDecodedForDisplay(image)) return image;
  cg::ImageRef copy = IKCGImageCopyDecoded(image->CGImage(), true);
  if (!copy) return image;
  // An image of the receiver's own class; the animated models keep their frames.
  ui::ImagePtr decoded;
  // IKImage has no branch here. Its factory marks it, so it normally returns at the top; once
  // unmarked, it would come out as a plain still image.
  if (auto frames = std::dynamic_pointer_cast<const IKFrameImage>(image))
    decoded = frames->imageWithFirstBitmap(std::move(copy));
  else if (auto sheet = std::dynamic_pointer_cast<const IKSpriteSheetImage>(image))
    decoded = sheet->imageWithSheetBitmap(std::move(copy));
  else
    decoded = ui::Image::imageWithCGImage(std::move(copy), image->scale(), image->imageOrientation());
  if (!decoded) {
    ik_setDecodedForDisplay(image, true);
    return image;
  }
  ik_setDecodedForDisplay(decoded, true);
  return decoded;
}

namespace {

std::optional<ns::Data> dataRepresentation(const ui::ImagePtr& image, bool forSystem) {
  if (!image) return std::nullopt;
  if (auto animated = std::dynamic_pointer_cast<const IKImage>(image)) {
    ns::Data data = animated->animatedImageData();
    if (!data.empty()) {
      const IKImageType type = animated->animatedImageType();
      // For the album an animated WebP falls through and is encoded as a single still picture.
      if (!forSystem || type == IKImageTypeGIF || type == IKImageTypePNG) return data;
    }
  }
  std::optional<ns::Data> encoded;
  if (const cg::ImageRef& bitmap = image->CGImage()) {
    // The representations draw the picture upright themselves.
    encoded = cg::hasAlpha(bitmap->bitmapInfo()) ? ui::imagePNGRepresentation(image)
                                                 : ui::imageJPEGRepresentation(image, 0.9);
  }
  // Reached with nothing encoded when there is no bitmap or the chosen encoder failed; PNG is the
  // last try.
  if (!encoded) encoded = ui::imagePNGRepresentation(image);
  return encoded;
}

}  // namespace

std::optional<ns::Data> ik_imageDataRepresentation(const ui::ImagePtr& image) {
  return dataRepresentation(image, false);
}

void ik_saveToAlbumWithCompletionBlock(
    const ui::ImagePtr& image,
    std::function<void(const std::optional<ns::URL>& assetURL, const std::optional<ns::Error>& error)> completion) {
  // The capture keeps the image alive until the save is done.
  dispatch::Queue::global(dispatch::QoS::Default).async([image, completion = std::move(completion)] {
    std::optional<ns::URL> url;
    std::optional<ns::Error> failure;
    std::optional<ns::Data> data = dataRepresentation(image, true);
    ns::Error error;
    if (data) url = ui::PhotoAlbum::writeImageData(*data, &error);
    if (!url) {
      // With data in hand the failure is the album's own error; without data nothing was written,
      // and an invalid-data error is made here.
      failure = data ? error
                     : ns::Error(ui::AssetsLibraryErrorDomain, ui::AssetsLibraryWriteInvalidDataError,
                                 ns::Value::dictionary({{ns::LocalizedDescriptionKey, "The image has no data."}}));
    }
    // The save has already been carried out; without a completion its outcome is dropped.
    if (!completion) return;
    dispatch::Queue::main().async(
        [completion, url = std::move(url), failure = std::move(failure)] { completion(url, failure); });
  });
}
