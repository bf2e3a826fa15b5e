#pragma once

// Writes images as encoded data: JPEG (lossy quality), PNG, GIF (loop count, frame
// delays; several images), TIFF, JPEG 2000, BMP and ICO. Made for a type and a number
// of images; images are added with their properties, and finalize() encodes them into
// the data or file given at creation. One thread at a time.
//
// Properties understood: ImageDestinationLossyCompressionQuality (0..1; JPEG and JPEG
// 2000), ImagePropertyOrientation (JPEG and PNG), DPI (JPEG, PNG, TIFF), the {GIF}
// delays of a frame and, for the destination itself (setProperties), the {GIF} loop count;
// {PNG} InterlaceType 1 writes an interlaced PNG and {JFIF} IsProgressive a progressive JPEG.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "cg/Image.h"
#include "cg/ImageSource.h"
#include "ns/Data.h"
#include "ns/URL.h"
#include "ns/Value.h"

namespace cg {

namespace codec {
struct Format;
struct WriteFrame;
}  // namespace codec

class ImageDestination;
using ImageDestinationRef = std::shared_ptr<ImageDestination>;

class ImageDestination {
public:
  // None for a type this system does not write or a count of 0 (or above 1 for a still format).
  static ImageDestinationRef createWithData(std::shared_ptr<ns::MutableData> data, const std::string& type,
                                            std::size_t count, const ns::Value& options = {});
  // A file URL; the file is written (atomically) by finalize().
  static ImageDestinationRef createWithURL(const ns::URL& url, const std::string& type, std::size_t count,
                                           const ns::Value& options = {});
  static ImageDestinationRef createWithFile(const std::string& path, const std::string& type, std::size_t count,
                                            const ns::Value& options = {});
  static std::vector<std::string> typeIdentifiers();

  void setProperties(const ns::Value& properties);
  // Images past the count given at creation are ignored.
  void addImage(ImageRef image, const ns::Value& properties = {});
  // The source's image at `index` with its own properties, overridden by `properties`.
  void addImageFromSource(const ImageSourceRef& source, std::size_t index, const ns::Value& properties = {});
  // Encodes everything added; false when fewer images were added than the count, when
  // encoding fails or the file cannot be written. Only the first call does anything.
  [[nodiscard]] bool finalize();

  ImageDestination(const codec::Format* format, std::size_t count);
  ~ImageDestination();

private:
  const codec::Format* format_;
  std::size_t count_;
  std::shared_ptr<ns::MutableData> data_;
  std::string path_;
  ns::Value properties_;
  std::vector<codec::WriteFrame> frames_;
  bool finalized_ = false;
  bool failed_ = false;
};

}  // namespace cg
