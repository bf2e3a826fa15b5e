/*
 * Parses image data, possibly arriving in pieces, into a list of frame descriptions and renders
 * any frame on request. updateData settles the type and rebuilds the list through the platform
 * reader, the PNG parser or the WebP demuxer. frameAtIndex then either decodes a frame alone or,
 * when some frame depends on earlier ones, composes it on a canvas kept between calls, so playing
 * forward draws one frame at a time. Methods ending in Locked expect the caller to hold lock_, and
 * where both locks are held lock_ is taken first.
 */
#include "imagekit/image/IKImageDecoder.h"

// Invariants (lock_ guards everything but the atomics and, for readers, frames_):
//  - at most one of source_, apng_ and webp_ describes the frames, in this order of
//    precedence; apng_ and webp_ read parsed_, the bytes they were built from, never data_
//    (data of another type is stored but never parsed);
//  - frames_ changes only under both locks, so readers may take either;
//  - blendFrameIndex_ names the frame whose whole picture the canvas holds (with every
//    disposal before it applied, its own not yet); none when the canvas holds no frame.

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cg/ImageProperties.h"
#include "cg/PixelKernels.h"
#include "imagekit/image/IKCGImageUtilities.h"
#include "imagekit/image/IKImageCoder.h"
#include "ui/Screen.h"

namespace {

// Rejects a zero side. Each side is held to the cap before the two are multiplied, so huge values
// do not reach the product, where they could wrap to a small number.
bool withinCap(std::uint64_t width, std::uint64_t height) {
  return width && height && width <= IKMaxPixelCount && height <= IKMaxPixelCount && width * height <= IKMaxPixelCount;
}

// The range is checked while the value is still a double, because converting one that does not fit
// is undefined; NaN fails the test as well. Absent or unusable sizes give 0.
std::size_t pixelSize(const ns::Value& v) {
  if (!v.isNumber()) return 0;
  const double d = v.doubleValue();
  return d >= 1 && d <= double(IKMaxPixelCount) ? static_cast<std::size_t>(d) : 0;
}

ui::ImageOrientation orientationFromEXIF(const ns::Value& v) {
  using O = ui::ImageOrientation;
  // Ordered by EXIF value from 1 to 8: 6 picks entry 5, Right. A missing or out-of-range value
  // means Up.
  static constexpr O table[] = {O::Up,           O::UpMirrored, O::Down,          O::DownMirrored,
                                O::LeftMirrored, O::Right,      O::RightMirrored, O::Left};
  const std::int64_t exif = v.isNumber() ? v.integerValue() : 0;
  return exif >= 1 && exif <= 8 ? table[exif - 1] : O::Up;
}

// Sources hand out pictures decoded now, by their own reader (which plays a GIF forward
// frame by frame), and keep none of them: the player keeps what it needs.
const ns::Value& sourceImageOptions() {
  static const auto* options = new ns::Value(
      ns::Value::dictionary({{cg::ImageSourceShouldCache, false}, {cg::ImageSourceShouldCacheImmediately, true}}));
  return *options;
}

// A canvas-sized bitmap in the display layout over memory of its own, which becomes an
// image without a copy.
class CanvasBitmap {
public:
  // After a failure in here context() is null, which callers must test before drawing.
  CanvasBitmap(std::size_t width, std::size_t height) : width_(width), height_(height) {
    if (!withinCap(width, height)) return;
    // Rounds the row up to a multiple of 32 bytes: 10 pixels take 40 bytes and get a row of 64.
    rowBytes_ = (width * 4 + 31) & ~std::size_t{31};
    // Zeroed memory is a fully transparent canvas, so whatever is not drawn over stays clear.
    pixels_ = std::calloc(rowBytes_ * height, 1);
    if (!pixels_) return;
    context_ = cg::Context::createBitmap(pixels_, width, height, 8, rowBytes_, IKDeviceRGBColorSpace(),
                                         cg::BitmapLayoutBGRAPremultiplied);
  }
  ~CanvasBitmap() {
    // The context draws into pixels_, so it has to go before the memory does.
    context_.reset();
    std::free(pixels_);
  }
  cg::Context* context() { return context_.get(); }
  // Works once: the context is gone afterwards, and a second call gives null.
  cg::ImageRef finish() {
    if (!context_) return nullptr;
    context_->data();  // flushes the drawing into the memory
    context_.reset();
    cg::ImageRef image = cg::createImageFromPixelBuffer({pixels_, height_, width_, rowBytes_},
                                                        cg::BitmapLayoutBGRAPremultiplied, cg::PixelNoAllocate);
    // On success the image owns the memory and the destructor must not free it; on failure the
    // destructor still does.
    if (image) pixels_ = nullptr;
    return image;
  }

private:
  std::size_t width_, height_, rowBytes_ = 0;
  void* pixels_ = nullptr;
  cg::ContextRef context_;
};

}  // namespace

IKImageFrame IKImageFrame::frameWithImage(ui::ImagePtr image) {
  IKImageFrame frame;
  frame.image = std::move(image);
  return frame;
}

void IKImageDecoder::WebPDemuxerDelete::operator()(WebPDemuxer* demuxer) const { WebPDemuxDelete(demuxer); }

std::shared_ptr<IKImageDecoder> IKImageDecoder::decoderWithData(const ns::Data& data, double scale) {
  auto decoder = std::make_shared<IKImageDecoder>(scale);
  // A new decoder takes its first bytes: what it made of them shows in frameCount().
  (void)decoder->updateData(data, true);
  // Data of 16 bytes or fewer is never parsed, so it gives null here too.
  return decoder->frameCount() ? decoder : nullptr;
}

IKImageDecoder::IKImageDecoder() : IKImageDecoder(ui::Screen::mainScreen()->scale()) {}

// Any scale that is not above 0, NaN included, becomes 1.
IKImageDecoder::IKImageDecoder(double scale) : scale_(scale > 0 ? scale : 1) {}

IKImageDecoder::~IKImageDecoder() = default;

ns::Data IKImageDecoder::data() const {
  dispatch::MutexLock lock(lock_);
  return data_;
}

// Each call passes all the data so far, not just the new part. Data shorter than what is stored is
// refused, as is everything after the final call.
bool IKImageDecoder::updateData(const ns::Data& data, bool final) {
  dispatch::MutexLock lock(lock_);
  if (finalized_ || data.length() < data_.length()) return false;
  finalized_ = final;
  data_ = data;
  const IKImageType sniffed = IKImageSniffType(data);
  if (!typeDetected_) {
    // The type is settled by the first call with more than 16 bytes. Up to then the bytes are only
    // stored and the call succeeds with nothing parsed.
    if (data.length() > 16) {
      type_ = sniffed;
      typeDetected_ = true;
      updateSourceLocked();
    }
    return true;
  }
  // Later data must still look like the settled type; otherwise the frames already parsed stay in
  // place.
  if (sniffed != type_) return false;
  updateSourceLocked();
  return true;
}

void IKImageDecoder::updateSourceLocked() {
  // The canvas may have the wrong size and shows frames of the old list, so it is dropped before
  // anything is parsed again.
  canvas_.reset();
  blendFrameIndex_.reset();
  switch (type_.load()) {
    case IKImageTypePNG:
      updateAPNGLocked();
      break;
    case IKImageTypeWebP:
      updateWebPLocked();
      break;
    default:
      updateImageIOLocked();
      break;
  }
}

void IKImageDecoder::publishFrames(std::vector<Frame> frames) {
  // The caller already holds lock_, so the list changes under both locks. Readers that take only
  // framesLock_ need not wait for a decode in progress.
  dispatch::MutexLock lock(framesLock_);
  frames_ = std::move(frames);
}

void IKImageDecoder::updateImageIOLocked() {
  // Everything is cleared first, so each early return below leaves a decoder with no frames.
  width_ = 0;
  height_ = 0;
  orientation_ = ui::ImageOrientation::Up;
  loopCount_ = 0;
  frameCount_ = 0;
  publishFrames({});

  // A source begun incrementally is fed further, with the final flag passed on; a complete source
  // is created only when the very first parse is already final.
  if (source_) {
    source_->updateData(data_, finalized_);
  } else if (finalized_) {
    source_ = cg::ImageSource::createWithData(data_);
  } else if ((source_ = cg::ImageSource::createIncremental())) {
    source_->updateData(data_, false);
  }
  if (!source_) return;
  std::size_t count = source_->count();
  if (count == 0) return;
  // A partial file shows its first frame; a PNG's animation is read by the kit itself.
  if (!finalized_ || type_ == IKImageTypePNG) count = 1;
  const bool gif = type_ == IKImageTypeGIF;
  // The loop count is read only from a finished GIF and stays 0 otherwise.
  if (finalized_ && gif) {
    const ns::Value properties = source_->copyProperties();
    const ns::Value& loop = properties[cg::ImagePropertyGIFDictionary][cg::ImagePropertyGIFLoopCount];
    if (auto n = loop.getUInt()) loopCount_ = static_cast<std::size_t>(*n);
  }

  std::vector<Frame> frames(count);
  for (std::size_t i = 0; i < count; ++i) {
    const ns::Value properties = source_->copyPropertiesAtIndex(i);
    Frame& f = frames[i];
    f.index = i;
    // Pictures from the source stand on their own, so each frame starts from itself and needs none
    // before it.
    f.blendFromIndex = i;
    f.hasAlpha = true;
    f.isFullSize = true;
    f.width = pixelSize(properties[cg::ImagePropertyPixelWidth]);
    f.height = pixelSize(properties[cg::ImagePropertyPixelHeight]);
    if (gif) {
      const ns::Value& dict = properties[cg::ImagePropertyGIFDictionary];
      const ns::Value& unclamped = dict[cg::ImagePropertyGIFUnclampedDelayTime];
      const ns::Value& delay = dict[cg::ImagePropertyGIFDelayTime];
      // The unclamped delay is preferred, with the other as the fallback. A missing, zero or
      // negative value leaves the frame's default duration.
      const ns::Value& seconds = unclamped.isNumber() ? unclamped : delay;
      if (seconds.isNumber() && seconds.doubleValue() > 0) f.duration = seconds.doubleValue();
    }
    // The first frame sets the size and orientation for the whole image; later frames of another
    // size are placed on a canvas of this size.
    if (i == 0) {
      width_ = f.width;
      height_ = f.height;
      orientation_ = orientationFromEXIF(properties[cg::ImagePropertyOrientation]);
    }
  }
  frameCount_ = count;
  publishFrames(std::move(frames));
}

void IKImageDecoder::updateAPNGLocked() {
  apng_.reset();
  // The platform shows the default image, whatever becomes of the animation.
  updateImageIOLocked();
  // The animation is read only from finished data the platform could open. Until then the single
  // frame set up above stands.
  if (frameCount_ == 0 || !finalized_) return;
  std::unique_ptr<IKPNGInfo> info = IKPNGInfoParse(data_.bytes(), data_.length());
  // A lone animation frame that is also the cover adds nothing to the platform's picture, so the
  // source is kept.
  if (!info || info->frames.empty() || (info->frames.size() == 1 && info->firstFrameIsCover)) return;
  const std::size_t canvasWidth = info->header.width, canvasHeight = info->header.height;
  if (!withinCap(canvasWidth, canvasHeight)) return;
  // Past this point nothing gives up. The source has to go, because unblendedImageLocked would
  // otherwise use it ahead of apng_.
  source_.reset();

  std::vector<Frame> frames(info->frames.size());
  // The earliest frame from which the canvas must be replayed to show the current one. With a
  // full-size unblended frame 0 that is kept, followed by partial frames 1 and 2, all three get 0,
  // and asking for 2 replays 0 and 1.
  std::size_t start = 0;
  bool needBlend = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const IKPNGFrameControl& fc = info->frames[i].frameControl;
    Frame& f = frames[i];
    f.index = i;
    // A zero denominator stands for 100 under the APNG rules: 5/0 is 0.05 s.
    f.duration = fc.delayDen ? double(fc.delayNum) / fc.delayDen : double(fc.delayNum) / 100;
    f.hasAlpha = true;
    f.width = fc.width;
    f.height = fc.height;
    f.offsetX = fc.xOffset;
    // PNG counts rows from the top, the canvas from the bottom: on a canvas 100 high, a frame 20
    // high at row 10 gets 70. The arithmetic is signed because a frame reaching below the canvas
    // gives a negative offset.
    f.offsetY = static_cast<std::int64_t>(canvasHeight) - std::int64_t{fc.yOffset} - std::int64_t{fc.height};
    f.isFullSize = f.width == canvasWidth && f.height == canvasHeight && fc.xOffset == 0 && fc.yOffset == 0;
    f.dispose = fc.disposeOp == 2   ? IKImageDisposePrevious
                : fc.disposeOp == 1 ? IKImageDisposeBackground
                                    : IKImageDisposeNone;
    f.blend = fc.blendOp == 1 ? IKImageBlendOver : IKImageBlendNone;
    if (f.blend == IKImageBlendNone && f.isFullSize) {
      f.blendFromIndex = i;
      // A frame disposed to the previous picture leaves no trace on the canvas, so later frames
      // cannot start from it and keep the earlier start.
      if (f.dispose != IKImageDisposePrevious) start = i;
    } else if (f.isFullSize && f.dispose == IKImageDisposeBackground) {
      f.blendFromIndex = start;
      // Clearing the full canvas afterwards lets the next frame begin on an empty one, with no
      // replay.
      start = i + 1;
    } else {
      f.blendFromIndex = start;
    }
    // One dependent frame is enough to send every frame of the image through the canvas.
    needBlend = needBlend || f.blendFromIndex != i;
  }
  width_ = canvasWidth;
  height_ = canvasHeight;
  frameCount_ = frames.size();
  loopCount_ = info->loopCount;
  needBlend_ = needBlend;
  apng_ = std::move(info);
  parsed_ = data_;
  publishFrames(std::move(frames));
}

void IKImageDecoder::updateWebPLocked() {
  width_ = 0;
  height_ = 0;
  loopCount_ = 0;
  frameCount_ = 0;
  webp_.reset();
  publishFrames({});

  // Only complete files: the demuxer is asked for nothing partial.
  const WebPData input{data_.bytes(), data_.length()};
  std::unique_ptr<WebPDemuxer, WebPDemuxerDelete> demuxer(WebPDemux(&input));
  if (!demuxer) return;
  const std::uint32_t count = WebPDemuxGetI(demuxer.get(), WEBP_FF_FRAME_COUNT);
  const std::uint32_t loops = WebPDemuxGetI(demuxer.get(), WEBP_FF_LOOP_COUNT);
  const std::uint32_t canvasWidth = WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_WIDTH);
  const std::uint32_t canvasHeight = WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_HEIGHT);
  // From here on each early return refuses the whole file, leaving the cleared state set above.
  if (!count || !withinCap(canvasWidth, canvasHeight)) return;

  std::vector<Frame> frames;
  frames.reserve(count);
  bool outside = false;
  WebPIterator it;
  if (WebPDemuxGetFrame(demuxer.get(), 1, &it)) {
    do {
      // The sums are made in 64 bits so that they cannot wrap before being compared with the
      // canvas.
      if (it.width < 0 || it.height < 0 || it.x_offset < 0 || it.y_offset < 0 ||
          std::uint64_t(it.x_offset) + std::uint64_t(it.width) > canvasWidth ||
          std::uint64_t(it.y_offset) + std::uint64_t(it.height) > canvasHeight) {
        outside = true;
        break;
      }
      Frame f;
      f.index = frames.size();
      // WebP gives milliseconds: 40 becomes 0.04 s.
      f.duration = it.duration / 1000.0;
      f.width = static_cast<std::size_t>(it.width);
      f.height = static_cast<std::size_t>(it.height);
      f.offsetX = static_cast<std::size_t>(it.x_offset);
      f.offsetY = static_cast<std::int64_t>(canvasHeight - static_cast<std::size_t>(it.y_offset) - f.height);
      f.hasAlpha = it.has_alpha != 0;
      f.dispose = it.dispose_method == WEBP_MUX_DISPOSE_BACKGROUND ? IKImageDisposeBackground : IKImageDisposeNone;
      f.blend = it.blend_method == WEBP_MUX_BLEND ? IKImageBlendOver : IKImageBlendNone;
      f.isFullSize = f.width == canvasWidth && f.height == canvasHeight && it.x_offset == 0 && it.y_offset == 0;
      frames.push_back(f);
    } while (WebPDemuxNextFrame(&it));
    WebPDemuxReleaseIterator(&it);
  }
  // One frame outside the canvas, or fewer frames than announced, rejects the file;
  // unblendedImageLocked relies on the offsets having been checked here.
  if (outside || frames.size() != count) return;

  std::size_t start = 0;
  bool needBlend = false;
  for (Frame& f : frames) {
    const std::size_t i = f.index;
    // Unlike in the PNG case, a full-size frame without alpha also counts as independent when
    // blended, since it hides everything beneath it.
    if (f.isFullSize && (f.blend != IKImageBlendOver || !f.hasAlpha)) {
      f.blendFromIndex = i;
      start = i;
    } else if (f.isFullSize && f.dispose != IKImageDisposeNone) {
      // The only other disposal here is to background, which empties the canvas for the next
      // frame.
      f.blendFromIndex = start;
      start = i + 1;
    } else {
      f.blendFromIndex = start;
    }
    needBlend = needBlend || f.blendFromIndex != i;
  }
  width_ = canvasWidth;
  height_ = canvasHeight;
  frameCount_ = frames.size();
  loopCount_ = loops;
  needBlend_ = needBlend;
  // The demuxer points into the bytes it was given instead of copying them, so they must live as
  // long as it does; that is what parsed_ is for.
  webp_ = std::move(demuxer);
  parsed_ = data_;
  publishFrames(std::move(frames));
}

double IKImageDecoder::frameDurationAtIndex(std::size_t index) const {
  // Takes framesLock_ alone, so a player can ask for durations while another thread is decoding.
  dispatch::MutexLock lock(framesLock_);
  return index < frames_.size() ? frames_[index].duration : 0;
}

ns::Value IKImageDecoder::framePropertiesAtIndex(std::size_t index) const {
  dispatch::MutexLock lock(lock_);
  // Only the platform source has properties to give; frames read through apng_ or webp_ give an
  // empty value.
  if (!source_ || index >= source_->count()) return ns::Value();
  return source_->copyPropertiesAtIndex(index);
}

ns::Value IKImageDecoder::imageProperties() const {
  dispatch::MutexLock lock(lock_);
  return source_ ? source_->copyProperties() : ns::Value();
}

// The part of the frame on the canvas (origin at the bottom left): an animated PNG frame may
// reach past it, and its far-off coordinates must never reach the drawing layer.
cg::Rect IKImageDecoder::rectOf(const Frame& f) const {
  const std::int64_t canvasWidth = static_cast<std::int64_t>(width_.load());
  const std::int64_t canvasHeight = static_cast<std::int64_t>(height_.load());
  // On a canvas 100 wide, a frame 20 wide at 90 runs from 90 to 100. One that starts past the edge
  // gets width 0, which drawPicture skips.
  const std::int64_t left = std::min<std::int64_t>(static_cast<std::int64_t>(f.offsetX), canvasWidth);
  const std::int64_t right = std::min<std::int64_t>(left + static_cast<std::int64_t>(f.width), canvasWidth);
  const std::int64_t bottom = std::clamp<std::int64_t>(f.offsetY, 0, canvasHeight);
  const std::int64_t top = std::clamp<std::int64_t>(f.offsetY + static_cast<std::int64_t>(f.height), 0, canvasHeight);
  return cg::Rect(double(left), double(bottom), double(right - left), double(top - bottom));
}

void IKImageDecoder::drawPicture(cg::Context& context, const Frame& f, const cg::ImageRef& picture) const {
  const cg::Rect visible = rectOf(f);
  if (visible.width() <= 0 || visible.height() <= 0) return;
  if (visible.width() == double(f.width) && visible.height() == double(f.height)) {
    context.drawImage(visible, picture);
    return;
  }
  // Only the part on the canvas, in the picture's pixels (origin at the top left).
  const double sx = double(picture->width()) / double(f.width), sy = double(picture->height()) / double(f.height);
  // sx and sy convert from the frame's declared size to the picture's own pixels, in case the two
  // differ.
  const double fromLeft = visible.origin.x - double(f.offsetX);
  // Example: canvas 100 high, frame 20 high at row 90. Its offsetY is -10 and the visible part
  // runs from 0 to 10, so fromTop is -10 + 20 - 10 = 0 and the top 10 rows are drawn.
  const double fromTop = double(f.offsetY) + double(f.height) - (visible.origin.y + visible.height());
  cg::ImageRef part = cg::Image::createWithImageInRect(
      picture, cg::Rect(fromLeft * sx, fromTop * sy, visible.width() * sx, visible.height() * sy));
  if (part) context.drawImage(visible, part);
}

// Decodes one frame without anything beneath it. With extend the picture is put in its place on a
// transparent bitmap of canvas size; if that bitmap cannot be made, the bare picture is returned
// instead. The decoded flag is set only when the result is already in the display layout, which
// tells frameAtIndex whether a copy is still needed.
cg::ImageRef IKImageDecoder::unblendedImageLocked(std::size_t index, bool extend, bool* decoded) {
  *decoded = false;
  if ((!finalized_ && index != 0) || index >= frames_.size()) return nullptr;
  const std::size_t canvasWidth = width_, canvasHeight = height_;

  if (source_) {
    cg::ImageRef image = source_->createImageAtIndex(index, sourceImageOptions());
    if (!image || !extend) return image;
    if (image->width() == canvasWidth && image->height() == canvasHeight) {
      cg::ImageRef copy = IKCGImageCopyDecoded(image, true);
      if (!copy) return image;
      *decoded = true;
      return copy;
    }
    // A frame of another size than the first is shown at the top left.
    CanvasBitmap bitmap(canvasWidth, canvasHeight);
    if (!bitmap.context()) return image;
    // The origin is at the bottom left, so a picture 60 high on a canvas 100 high is drawn at y =
    // 40 to touch the top.
    bitmap.context()->drawImage(
        cg::Rect(0, double(canvasHeight) - double(image->height()), double(image->width()), double(image->height())),
        image);
    cg::ImageRef extended = bitmap.finish();
    if (!extended) return image;
    *decoded = true;
    return extended;
  }

  if (apng_) {
    // The frame is rebuilt as a PNG of its own, which the platform then reads as an ordinary
    // single picture.
    std::optional<ns::Data> png =
        IKPNGFrameDataCopy(*apng_, parsed_.bytes(), parsed_.length(), static_cast<std::uint32_t>(index));
    if (!png) return nullptr;
    cg::ImageSourceRef source = cg::ImageSource::createWithData(std::move(*png));
    cg::ImageRef image = source ? source->createImageAtIndex(0, sourceImageOptions()) : nullptr;
    if (!image || !extend) return image;
    CanvasBitmap bitmap(canvasWidth, canvasHeight);
    if (!bitmap.context()) return image;
    drawPicture(*bitmap.context(), frames_[index], image);
    cg::ImageRef extended = bitmap.finish();
    if (!extended) return image;
    *decoded = true;
    return extended;
  }

  if (webp_) {
    WebPIterator it;
    // The demuxer counts frames from 1.
    if (!WebPDemuxGetFrame(webp_.get(), static_cast<int>(index + 1), &it)) return nullptr;
    // Releases the iterator on every return below.
    struct Release {
      WebPIterator* it;
      ~Release() { WebPDemuxReleaseIterator(it); }
    } release{&it};
    if (it.width < 1 || it.height < 1) return nullptr;
    if (std::size_t(it.width) > canvasWidth || std::size_t(it.height) > canvasHeight) return nullptr;
    const std::size_t width = extend ? canvasWidth : std::size_t(it.width);
    const std::size_t height = extend ? canvasHeight : std::size_t(it.height);
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return nullptr;
    if (WebPGetFeatures(it.fragment.bytes, it.fragment.size, &config.input) != VP8_STATUS_OK) return nullptr;
    const std::size_t rowBytes = (width * 4 + 31) & ~std::size_t{31};
    auto* pixels = static_cast<std::uint8_t*>(std::calloc(rowBytes * height, 1));
    if (!pixels) return nullptr;
    // Decoded straight into its place on the canvas.
    const std::size_t at = extend ? std::size_t(it.y_offset) * rowBytes + std::size_t(it.x_offset) * 4 : 0;
    // Premultiplied BGRA, the same layout the image is created with below. The start offset counts
    // rows from the top, as the memory does: on a canvas 100 wide a row is 416 bytes, so a frame
    // at x 5, y 10 starts at 10 * 416 + 20 = 4180.
    config.output.colorspace = MODE_bgrA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels + at;
    config.output.u.RGBA.stride = static_cast<int>(rowBytes);
    // Only what is left after the start offset, so that the decoder's own size check ends where
    // the buffer does.
    config.output.u.RGBA.size = rowBytes * height - at;
    const VP8StatusCode status = WebPDecode(it.fragment.bytes, it.fragment.size, &config);
    // With external memory this leaves the pixels alone; they are still owned here.
    WebPFreeDecBuffer(&config.output);
    // A frame cut short is still shown: what was not decoded stays transparent.
    if (status != VP8_STATUS_OK && status != VP8_STATUS_NOT_ENOUGH_DATA) {
      std::free(pixels);
      return nullptr;
    }
    cg::ImageRef image = cg::createImageFromPixelBuffer({pixels, height, width, rowBytes},
                                                        cg::BitmapLayoutBGRAPremultiplied, cg::PixelNoAllocate);
    // The image takes over the pixels only if it was created; otherwise they are freed here.
    if (!image) {
      std::free(pixels);
      return nullptr;
    }
    *decoded = true;
    return image;
  }
  return nullptr;
}

bool IKImageDecoder::makeCanvasLocked() {
  if (canvas_) return true;
  if (!withinCap(width_, height_)) return false;
  canvas_ = cg::Context::createBitmap(nullptr, width_, height_, 8, 0, IKDeviceRGBColorSpace(),
                                      cg::BitmapLayoutBGRAPremultiplied);
  // A new canvas holds no frame, so nothing may be continued from it.
  blendFrameIndex_.reset();
  return canvas_ != nullptr;
}

void IKImageDecoder::drawFrameLocked(const Frame& f) {
  // Without blending the frame replaces what lies beneath, so its area is emptied first; otherwise
  // old pixels would show through its transparent parts.
  if (f.blend == IKImageBlendNone) canvas_->clearRect(rectOf(f));
  bool decoded;
  // A picture that cannot be decoded is left out, and the canvas keeps what it had.
  if (cg::ImageRef picture = unblendedImageLocked(f.index, false, &decoded)) drawPicture(*canvas_, f, picture);
}

// Brings the canvas to the state after the frame's disposal without making an image. Only a frame
// that stays has to be decoded: one disposed to previous changes nothing, and one disposed to
// background comes down to clearing its area.
void IKImageDecoder::advancePastLocked(const Frame& f) {
  switch (f.dispose) {
    case IKImageDisposePrevious:
      break;
    case IKImageDisposeBackground:
      canvas_->clearRect(rectOf(f));
      break;
    default:
      drawFrameLocked(f);
      break;
  }
}

// The canvas must hold the state just before this frame. The image is taken before the disposal is
// applied, and on return the canvas is ready for the next frame.
cg::ImageRef IKImageDecoder::composeLocked(const Frame& f) {
  if (f.dispose != IKImageDisposePrevious) {
    drawFrameLocked(f);
    cg::ImageRef image = canvas_->makeImage();
    if (f.dispose == IKImageDisposeBackground) canvas_->clearRect(rectOf(f));
    return image;
  }
  const std::size_t size = canvas_->bytesPerRow() * canvas_->height();
  // The canvas is saved before drawing and put back afterwards, which is what disposal to the
  // previous picture means. The buffer is a member, so its memory can be reused from frame to
  // frame.
  saved_.assign(canvas_->data(), canvas_->data() + size);
  drawFrameLocked(f);
  cg::ImageRef image = canvas_->makeImage();
  std::memcpy(canvas_->data(), saved_.data(), size);
  return image;
}

std::optional<IKImageFrame> IKImageDecoder::frameAtIndex(std::size_t index, bool decodeForDisplay) {
  dispatch::MutexLock lock(lock_);
  // While data is partial only the first frame is shown: later ones would be composed over
  // pictures that cannot be had yet.
  if (index >= frames_.size() || (!finalized_ && index != 0)) return std::nullopt;
  // A copy for the caller; the geometry changed at the end does not touch the stored list.
  IKImageFrame frame = frames_[index];
  const Frame& f = frames_[index];
  // ICO pictures keep their own sizes and are not placed on a canvas of the first one's size.
  const bool extend = decodeForDisplay && type_ != IKImageTypeICO;
  cg::ImageRef image;
  bool decoded = false;

  if (!needBlend_) {
    image = unblendedImageLocked(index, extend, &decoded);
    if (!image) return std::nullopt;
    // If this copy fails, the picture is still returned, but without the decoded mark.
    if (decodeForDisplay && !decoded) {
      if (cg::ImageRef copy = IKCGImageCopyDecoded(image, true)) {
        image = std::move(copy);
        decoded = true;
      }
    }
  } else {
    if (!makeCanvasLocked()) return std::nullopt;
    bool canvasKnown = true;
    // Playing forward takes this path: with frame 4 on the canvas, asking for 5 draws only 5.
    // Asking for 3 clears the canvas and replays from the start recorded for frame 3.
    if (blendFrameIndex_ && *blendFrameIndex_ + 1 == index) {
      image = composeLocked(f);
    } else {
      // Forgotten before the canvas is cleared, so the index does not name a frame that is no
      // longer there.
      blendFrameIndex_.reset();
      std::memset(canvas_->data(), 0, canvas_->bytesPerRow() * canvas_->height());
      if (f.blendFromIndex == index) {
        bool ignored;
        if (cg::ImageRef picture = unblendedImageLocked(index, false, &ignored)) drawPicture(*canvas_, f, picture);
        image = canvas_->makeImage();
        if (f.dispose == IKImageDisposeBackground) canvas_->clearRect(rectOf(f));
        // What the frame gives back on disposal is not known here; the next frame rebuilds.
        if (f.dispose == IKImageDisposePrevious) canvasKnown = false;
      } else {
        // Frames before the wanted one leave only their lasting effect; just the last is turned
        // into an image.
        for (std::size_t i = f.blendFromIndex; i < index; ++i) advancePastLocked(frames_[i]);
        image = composeLocked(f);
      }
    }
    // The index is kept only when the canvas already has this frame's own disposal applied, so the
    // following frame can be drawn straight onto it.
    if (canvasKnown) {
      blendFrameIndex_ = index;
    } else {
      blendFrameIndex_.reset();
    }
    if (!image) return std::nullopt;
    decoded = true;
  }

  frame.image = ui::Image::imageWithCGImage(std::move(image), scale_, orientation_);
  if (!frame.image) return std::nullopt;
  if (decoded) ik_setDecodedForDisplay(frame.image, true);
  // A composed picture covers the whole canvas and already includes what lay beneath, so the
  // returned frame is described as full-size and independent. A caller that blended it again by
  // the original values would misplace it.
  if (needBlend_ && extend) {
    frame.width = width_;
    frame.height = height_;
    frame.offsetX = 0;
    frame.offsetY = 0;
    frame.dispose = IKImageDisposeNone;
    frame.blend = IKImageBlendNone;
  }
  return frame;
}
