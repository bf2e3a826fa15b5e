#pragma once

// Encodes a list of images, each with a duration, as one file of a chosen type:
//  - JPEG to GIF through the platform's image destinations (only the first image for the
//    still types; an animated GIF with every image, its delays and the loop count), and a
//    PNG of one image the same way;
//  - an animated PNG of two or more images through the kit's own chunk writer: each frame is
//    encoded as an ordinary PNG and its compressed data moved into the animation's chunks;
//  - WebP, one image or an animation, through libwebp's encoder and muxer.
// Entries are images, image files or encoded image data; entries that cannot be used are
// ignored when added. Encoding never throws and never logs: a failure gives none.
//
// An encoder belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "imagekit/image/IKImageDecoder.h"
#include "imagekit/image/IKImageType.h"
#include "ns/Data.h"
#include "ns/URL.h"
#include "ui/Image.h"

class IKImageEncoder {
  struct Passkey {};

public:
  // None for a type outside JPEG .. WebP (1 to 9). Quality starts at 0.9 for JPEG and JPEG
  // 2000, 0.8 for WebP, 1 (and lossless) for the others; the loop count at 0 (forever).
  static std::shared_ptr<IKImageEncoder> encoderWithType(IKImageType type);

  IKImageType type() const { return type_; }
  std::size_t loopCount() const { return loopCount_; }
  void setLoopCount(std::size_t loopCount) { loopCount_ = loopCount; }
  bool lossless() const { return lossless_; }  // WebP only
  void setLossless(bool lossless) { lossless_ = lossless; }
  double quality() const { return quality_; }
  // Clamped to 0..1.
  void setQuality(double quality);

  // A negative duration counts as 0 seconds. An image without a bitmap, empty data and a
  // path that is empty or not a URL are ignored.
  void addImage(const ui::ImagePtr& image, double duration);
  void addImageWithData(const ns::Data& data, double duration);
  void addImageWithFile(const std::string& path, double duration);
  std::size_t imageCount() const { return images_.size(); }

  std::optional<ns::Data> encode() const;
  // The platform writes the file itself; the own writers' data is written atomically.
  // False for no images, an empty path or a failure.
  [[nodiscard]] bool encodeToFile(const std::string& path) const;

  // One image, duration 0.
  static std::optional<ns::Data> encodeImage(const ui::ImagePtr& image, IKImageType type, double quality);
  // Every frame of the decoder (as PNG) with its duration; the loop count is not copied.
  static std::optional<ns::Data> encodeImageWithDecoder(const std::shared_ptr<IKImageDecoder>& decoder,
                                                        IKImageType type, double quality);

  IKImageEncoder(Passkey, IKImageType type);

private:
  using Entry = std::variant<ui::ImagePtr, ns::URL, ns::Data>;

  bool usesPlatform() const;
  bool encodeWithPlatform(const std::string* path, ns::MutableData* data) const;
  // The entry's bitmap, turned upright.
  cg::ImageRef frameBitmap(std::size_t index) const;
  std::optional<ns::Data> encodeAPNG() const;
  std::optional<ns::Data> encodeWebP() const;

  IKImageType type_;
  std::size_t loopCount_ = 0;
  bool lossless_ = false;
  double quality_ = 1;
  std::vector<Entry> images_;
  std::vector<double> durations_;
};

// Seconds as an APNG frame delay, numerator and denominator each at most 255: 255/1 from
// 255 s on, 1/255 up to 1/255 s, else the closest continued-fraction convergent of at most
// eight terms that fits (0.1 s gives 1/10, 1/3 s gives 1/3).
void IKDelayToFraction(double duration, std::uint16_t* numerator, std::uint16_t* denominator);
