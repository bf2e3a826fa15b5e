#pragma once

// Reads images from encoded data: JPEG, PNG, GIF, TIFF, JPEG 2000, BMP, ICO and ICNS.
//
// A source is made over complete data or incrementally: an incremental source is given
// the whole data received so far, again and again (updateData), and answers what it can
// at each step. While data is partial a source shows one frame as far as it has decoded:
// the undecoded area is transparent (alpha 0), a progressive JPEG shows its whole picture
// once its first scan is complete, an interlaced PNG its passes so far, each pixel
// standing for the block that later passes fill. Truncated or corrupt data yields what
// decoded and a status; it never ends the process.
//
// Dimensions are read from headers before any pixel memory is allocated: a frame of more
// than ImageSourceMaxPixels pixels is refused with StatusInvalidData, so a hostile file
// cannot make the process allocate more than about 1 GiB for one image.
//
// Thread-safe: every operation takes the source's lock. Images handed out are immutable
// and independent of the source.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cg/Image.h"
#include "dispatch/Mutex.h"
#include "ns/Data.h"
#include "ns/URL.h"
#include "ns/Value.h"

namespace cg {

// 2^28 pixels: a 16384 x 16384 picture, 1 GiB at four bytes a pixel.
inline constexpr std::uint64_t ImageSourceMaxPixels = std::uint64_t{1} << 28;

enum ImageSourceStatus : int {
  ImageStatusUnexpectedEOF = -5,  // final data ended before the picture did
  ImageStatusInvalidData = -4,    // corrupt, unsupported, or too large
  ImageStatusUnknownType = -3,
  ImageStatusReadingHeader = -2,
  ImageStatusIncomplete = -1,
  ImageStatusComplete = 0,
};

namespace codec {
class Reader;
struct Format;
}  // namespace codec

class ImageSource;
using ImageSourceRef = std::shared_ptr<ImageSource>;

class ImageSource {
public:
  // Options: ImageSourceTypeIdentifierHint, ImageSourceShouldCache, ...ShouldCacheImmediately.
  static ImageSourceRef createWithData(ns::Data data, const ns::Value& options = {});
  // A file URL; none when the file cannot be read.
  static ImageSourceRef createWithURL(const ns::URL& url, const ns::Value& options = {});
  // A regular file (not a link) of at most kMaxFileLength bytes; none otherwise.
  static ImageSourceRef createWithFile(const std::string& path, const ns::Value& options = {});
  static constexpr std::uint64_t kMaxFileLength = std::uint64_t{64} << 20;
  static ImageSourceRef createIncremental(const ns::Value& options = {});
  // The identifiers this system reads.
  static std::vector<std::string> typeIdentifiers();

  // `data` is all the data so far. Ignored once final data was given.
  void updateData(ns::Data data, bool final);

  // The type identifier, or none until the first bytes tell.
  std::optional<std::string> type() const;
  std::size_t count() const;
  ImageSourceStatus status() const;
  ImageSourceStatus statusAtIndex(std::size_t index) const;
  // Container properties (FileSize, and the format's dictionary, e.g. the GIF loop count).
  ns::Value copyProperties(const ns::Value& options = {}) const;
  // Frame properties; null for an index out of range.
  ns::Value copyPropertiesAtIndex(std::size_t index, const ns::Value& options = {}) const;
  // None for an index out of range or a frame with nothing decoded yet.
  ImageRef createImageAtIndex(std::size_t index, const ns::Value& options = {});
  // A picture whose larger side is at most ImageSourceThumbnailMaxPixelSize (the full size
  // when not given); with ImageSourceCreateThumbnailWithTransform it is turned upright by
  // the frame's orientation. Made only when ImageSourceCreateThumbnailFromImageIfAbsent or
  // ...Always is true, as the file itself carries no thumbnail this system reads.
  ImageRef createThumbnailAtIndex(std::size_t index, const ns::Value& options = {});

  explicit ImageSource(const ns::Value& options);
  ~ImageSource();

private:
  void detectLocked() REQUIRES(mutex_);
  ImageRef imageLocked(std::size_t index, bool immediate, bool cache) REQUIRES(mutex_);

  mutable dispatch::Mutex mutex_;
  ns::Value options_ GUARDED_BY(mutex_);
  ns::Data data_ GUARDED_BY(mutex_);
  bool final_ GUARDED_BY(mutex_) = false;
  bool incremental_ = false;  // set before the source is shared
  const codec::Format* format_ GUARDED_BY(mutex_) = nullptr;
  std::unique_ptr<codec::Reader> reader_ GUARDED_BY(mutex_);
  std::vector<ImageRef> cache_ GUARDED_BY(mutex_);
};

}  // namespace cg
