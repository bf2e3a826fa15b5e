/*
 * Passes encoded bytes to a reader made by the first matching codec format and turns the reader's
 * frames into images. updateData stores the bytes, detectLocked picks the format, and the reader
 * is then given the same bytes; the queries ask that reader under the source's lock. A complete
 * frame normally becomes an image that decodes itself later, while a partial one is decoded at
 * once as a snapshot. Thumbnails are decoded, shrunk and turned in one call. The PNG and JPEG
 * factories of Image at the end run a temporary source over a provider's bytes.
 */
#include "cg/ImageSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "cg/Codec.h"
#include "cg/ImageProperties.h"
#include "device/SharedFile.h"
#include "dispatch/Mutex.h"

namespace cg {

namespace {

// A key that is missing reads as null and gives the fallback. Calls can therefore be nested, so
// that a per-call option wins over one from creation, and that over the default.
bool option(const ns::Value& options, const char* key, bool fallback) {
  const ns::Value& v = options[key];
  return v.isNull() ? fallback : v.boolValue();
}

// Scales premultiplied BGRA down by area averaging and turns it upright by an EXIF
// orientation; the result is in layout 0x2002.
ImageRef thumbnail(const Image& source, std::size_t maxSide, int orientation) {
  const std::size_t sw = source.width(), sh = source.height();
  std::vector<std::uint8_t> src(sw * sh * 4);
  // Averaging needs premultiplied colours: a transparent pixel then adds nothing to the colour
  // sum, so its hidden colour does not bleed into edges.
  if (!source.copyPixels(BitmapLayoutBGRAPremultiplied, src.data(), sw * 4)) return nullptr;
  std::size_t w = sw, h = sh;
  if (maxSide > 0 && std::max(sw, sh) > maxSide) {
    // The larger side becomes maxSide and the other keeps the proportion: 4000 x 3000 with 160
    // gives f = 0.04 and 160 x 120. The floor of 1 keeps very thin pictures from losing a side:
    // 1000 x 1 with 100 gives 100 x 1.
    double f = static_cast<double>(maxSide) / static_cast<double>(std::max(sw, sh));
    w = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(static_cast<double>(sw) * f)));
    h = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(static_cast<double>(sh) * f)));
  }
  std::vector<std::uint8_t> scaled(w * h * 4);
  if (w == sw && h == sh) {
    scaled = std::move(src);
  } else {
    for (std::size_t y = 0; y < h; ++y) {
      // Integer bounds make neighbouring boxes meet without gap or overlap. For 10 source rows and
      // 4 target rows the boxes are 0-1, 2-4, 5-6 and 7-9.
      std::size_t y0 = y * sh / h, y1 = std::max(y0 + 1, (y + 1) * sh / h);
      for (std::size_t x = 0; x < w; ++x) {
        std::size_t x0 = x * sw / w, x1 = std::max(x0 + 1, (x + 1) * sw / w);
        std::uint32_t sum[4] = {0, 0, 0, 0};
        for (std::size_t yy = y0; yy < y1; ++yy)
          for (std::size_t xx = x0; xx < x1; ++xx)
            for (int c = 0; c < 4; ++c) sum[c] += src[(yy * sw + xx) * 4 + c];
        const std::uint32_t n = static_cast<std::uint32_t>((y1 - y0) * (x1 - x0));
        // Adding n / 2 rounds to the nearest value instead of down: a sum of 5 over 2 pixels gives
        // 3.
        for (int c = 0; c < 4; ++c) scaled[(y * w + x) * 4 + c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
      }
    }
  }
  std::size_t ow = w, oh = h;
  // Orientations 5 to 8 swap the axes, so the output is h wide and w high. The larger side stays
  // the same, which is why scaling can come first.
  if (orientation >= 5) std::swap(ow, oh);
  std::vector<std::uint8_t> out;
  if (orientation <= 1 || orientation > 8) {
    out = std::move(scaled);
  } else {
    out.resize(ow * oh * 4);
    for (std::size_t v = 0; v < oh; ++v) {
      for (std::size_t u = 0; u < ow; ++u) {
        // Works backwards: for the output pixel (u, v) it finds the scaled pixel (x, y) to copy,
        // so no output pixel is missed. With orientation 6 and a 3 x 2 picture the output is 2 x
        // 3, and its top left pixel comes from x = 0, y = 1, the bottom left.
        std::size_t x = u, y = v;
        switch (orientation) {
          case 2:
            x = w - 1 - u, y = v;
            break;
          case 3:
            x = w - 1 - u, y = h - 1 - v;
            break;
          case 4:
            x = u, y = h - 1 - v;
            break;
          case 5:
            x = v, y = u;
            break;
          case 6:
            x = v, y = h - 1 - u;
            break;
          case 7:
            x = w - 1 - v, y = h - 1 - u;
            break;
          case 8:
            x = w - 1 - v, y = u;
            break;
        }
        std::memcpy(&out[(v * ow + u) * 4], &scaled[(y * w + x) * 4], 4);
      }
    }
  }
  return Image::create(ow, oh, 8, 32, ow * 4, ColorSpace::createDeviceRGB(), BitmapLayoutBGRAPremultiplied,
                       DataProvider::create(ns::Data(std::move(out))));
}

}  // namespace

ImageSource::ImageSource(const ns::Value& options) : options_(options) {}
ImageSource::~ImageSource() = default;

ImageSourceRef ImageSource::createWithData(ns::Data data, const ns::Value& options) {
  auto source = std::make_shared<ImageSource>(options);
  // Passing final here means that a later updateData on this source is ignored.
  source->updateData(std::move(data), true);
  return source;
}

ImageSourceRef ImageSource::createWithFile(const std::string& path, const ns::Value& options) {
  // Read as any file another application may have written: a regular file only, never a link,
  // a named pipe or a device, and no larger than any image a source decodes.
  auto data = device::readSharedFile(path, nullptr, kMaxFileLength);
  return data ? createWithData(std::move(*data), options) : nullptr;
}

ImageSourceRef ImageSource::createWithURL(const ns::URL& url, const ns::Value& options) {
  auto path = url.path();
  if (!url.isFileURL() || !path) return nullptr;
  return createWithFile(*path, options);
}

ImageSourceRef ImageSource::createIncremental(const ns::Value& options) {
  auto source = std::make_shared<ImageSource>(options);
  source->incremental_ = true;
  return source;
}

std::vector<std::string> ImageSource::typeIdentifiers() {
  std::vector<std::string> types;
  for (const auto* f : codec::formats()) types.emplace_back(f->type);
  return types;
}

void ImageSource::updateData(ns::Data data, bool final) {
  dispatch::MutexLock lock(mutex_);
  if (final_) return;
  // Data that does not continue what came before starts the reading afresh.
  const bool continues = data.length() >= data_.length() &&
                         (data_.empty() || std::memcmp(data.bytes(), data_.bytes(), data_.length()) == 0);
  // A reader keeps what it parsed from earlier bytes, such as the JPEG header, so it must be
  // dropped when those bytes change. Otherwise old dimensions would be applied to new data.
  if (!continues) {
    format_ = nullptr;
    reader_.reset();
  }
  data_ = std::move(data);
  final_ = final;
  cache_.clear();
  // Needs data_ and final_ to be set already, and may create the reader that the next line feeds.
  detectLocked();
  if (reader_) reader_->update(data_, final_);
}

void ImageSource::detectLocked() {
  if (format_) return;
  // Waits for 16 bytes before judging the type, unless no more will come. The status methods use
  // the same limit to tell a header still arriving from an unknown type.
  if (data_.length() < 16 && !final_) return;
  for (const auto* f : codec::formats()) {
    if (f->matches(data_.span())) {
      format_ = f;
      reader_ = f->makeReader();
      return;
    }
  }
}

std::optional<std::string> ImageSource::type() const {
  dispatch::MutexLock lock(mutex_);
  if (!format_) return std::nullopt;
  return std::string(format_->type);
}

std::size_t ImageSource::count() const {
  dispatch::MutexLock lock(mutex_);
  return reader_ ? reader_->count() : 0;
}

ImageSourceStatus ImageSource::status() const {
  dispatch::MutexLock lock(mutex_);
  if (reader_) return reader_->status();
  if (!final_ && data_.length() < 16) return ImageStatusReadingHeader;
  return ImageStatusUnknownType;
}

ImageSourceStatus ImageSource::statusAtIndex(std::size_t index) const {
  dispatch::MutexLock lock(mutex_);
  if (!reader_) return final_ || data_.length() >= 16 ? ImageStatusUnknownType : ImageStatusReadingHeader;
  // Once the container is complete, a missing index can never appear and is invalid. Before that
  // the reader's own status says whether to wait or why it stopped.
  if (index >= reader_->count())
    return reader_->status() == ImageStatusComplete ? ImageStatusInvalidData : reader_->status();
  return reader_->frame(index).status;
}

ns::Value ImageSource::copyProperties(const ns::Value&) const {
  dispatch::MutexLock lock(mutex_);
  ns::Dictionary d = reader_ ? reader_->containerProperties() : ns::Dictionary();
  // Set even when no format was recognised; for an incremental source it is the length received so
  // far.
  d.set(ImagePropertyFileSize, data_.length());
  return ns::Value(std::move(d));
}

ns::Value ImageSource::copyPropertiesAtIndex(std::size_t index, const ns::Value&) const {
  dispatch::MutexLock lock(mutex_);
  if (!reader_ || index >= reader_->count()) return ns::Value();
  return ns::Value(reader_->frame(index).properties);
}

ImageRef ImageSource::createImageAtIndex(std::size_t index, const ns::Value& options) {
  dispatch::MutexLock lock(mutex_);
  const bool cache = option(options, ImageSourceShouldCache, option(options_, ImageSourceShouldCache, true));
  const bool immediate =
      option(options, ImageSourceShouldCacheImmediately, option(options_, ImageSourceShouldCacheImmediately, false));
  return imageLocked(index, immediate, cache);
}

ImageRef ImageSource::imageLocked(std::size_t index, bool immediate, bool cache) {
  if (!reader_ || index >= reader_->count()) return nullptr;
  if (index < cache_.size() && cache_[index]) return cache_[index];
  const codec::Frame frame = reader_->frame(index);
  ImageRef image;
  if (!final_ || frame.status != ImageStatusComplete || immediate) {
    // Partial pictures are snapshots; they are never kept.
    auto bitmap = reader_->decode(index);
    if (!bitmap) return nullptr;
    image = bitmap->toImage();
    if (!final_ || frame.status != ImageStatusComplete) return image;
  } else {
    // Decoded on first pixel access, by a reader of its own over the (immutable) data.
    const codec::Format* format = format_;
    // The provider captures the format, the bytes and the geometry by value and never touches the
    // source, so it needs no lock and works after the source is gone.
    const ns::Data data = data_;
    const std::size_t w = frame.width, h = frame.height;
    const codec::Layout layout = frame.layout;
    const std::size_t bpr = layout.bytesPerRow(w);
    auto provider = DataProvider::createDeferred(bpr * h, [format, data, index, bpr, h]() -> ns::Data {
      auto reader = format->makeReader();
      reader->update(data, true);
      auto bitmap = reader->decode(index);
      if (!bitmap) return {};
      if (bitmap->bytesPerRow == bpr) return bitmap->pixels;
      // The image was declared with bpr bytes a row before anything was decoded, so rows of
      // another stride are repacked to fit. Rows the decoder did not deliver stay zero.
      std::vector<std::uint8_t> packed(bpr * h);
      for (std::size_t y = 0; y < h && y < bitmap->height; ++y)
        std::memcpy(&packed[y * bpr], bitmap->pixels.bytes() + y * bitmap->bytesPerRow,
                    std::min(bpr, bitmap->bytesPerRow));
      return ns::Data(std::move(packed));
    });
    image = Image::create(w, h, layout.bitsPerComponent, layout.bitsPerPixel, bpr, layout.space, layout.info,
                          std::move(provider));
  }
  if (cache && image) {
    // Growing leaves empty entries for lower indices: keeping index 2 first gives three slots,
    // with 0 and 1 null until requested.
    if (cache_.size() <= index) cache_.resize(index + 1);
    cache_[index] = image;
  }
  return image;
}

ImageRef ImageSource::createThumbnailAtIndex(std::size_t index, const ns::Value& options) {
  dispatch::MutexLock lock(mutex_);
  if (!option(options, ImageSourceCreateThumbnailFromImageAlways, false) &&
      !option(options, ImageSourceCreateThumbnailFromImageIfAbsent, false))
    return nullptr;
  if (!reader_ || index >= reader_->count()) return nullptr;
  const codec::Frame frame = reader_->frame(index);
  const ns::Value& maxValue = options[ImageSourceThumbnailMaxPixelSize];
  // 0 stands for no limit, which is also the result for a missing value, a non-number or a number
  // below 1.
  const std::size_t maxSide =
      maxValue.isNumber() && maxValue.doubleValue() >= 1 ? static_cast<std::size_t>(maxValue.doubleValue()) : 0;
  // A reader may decode at reduced size here, which saves time and memory; thumbnail() then does
  // the exact scaling.
  auto bitmap = maxSide > 0 ? reader_->decodeReduced(index, maxSide) : reader_->decode(index);
  if (!bitmap) return nullptr;
  auto full = bitmap->toImage();
  if (!full) return nullptr;
  int orientation = 1;
  if (option(options, ImageSourceCreateThumbnailWithTransform, false)) {
    const ns::Value* o = frame.properties.find(ImagePropertyOrientation);
    if (o && o->isNumber()) orientation = static_cast<int>(o->integerValue());
  }
  return thumbnail(*full, maxSide, orientation);
}

namespace {

ImageRef decodeWhole(const DataProviderRef& source, const char* type, bool interpolate, ColorRenderingIntent intent) {
  if (!source) return nullptr;
  auto reader = ImageSource::createWithData(source->copyData());
  if (reader->type() != std::string(type) || reader->statusAtIndex(0) != ImageStatusComplete) return nullptr;
  // Decodes now, so corrupt pixel data gives a null result here instead of failing on first
  // access. Keeping the image in the source would be pointless, as the source is dropped on
  // return.
  auto image = reader->createImageAtIndex(
      0, ns::Value::dictionary({{ImageSourceShouldCacheImmediately, true}, {ImageSourceShouldCache, false}}));
  if (!image) return nullptr;
  // Interpolation and intent are given at creation, so a second image is made over the first one's
  // data provider.
  return Image::create(image->width(), image->height(), image->bitsPerComponent(), image->bitsPerPixel(),
                       image->bytesPerRow(), image->colorSpace(), image->bitmapInfo(), image->dataProvider(),
                       interpolate, intent);
}

}  // namespace

ImageRef Image::createWithPNGDataProvider(const DataProviderRef& source, bool shouldInterpolate,
                                          ColorRenderingIntent intent) {
  return decodeWhole(source, UTTypePNG, shouldInterpolate, intent);
}

ImageRef Image::createWithJPEGDataProvider(const DataProviderRef& source, bool shouldInterpolate,
                                           ColorRenderingIntent intent) {
  return decodeWhole(source, UTTypeJPEG, shouldInterpolate, intent);
}

}  // namespace cg
