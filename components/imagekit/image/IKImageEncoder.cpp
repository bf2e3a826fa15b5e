/*
 * Gathers pictures, encoded data and file references, each with a duration, and writes them as a
 * single image file. Adding only stores an entry; decoding, turning upright and compressing happen
 * when encode or encodeToFile is called. Those two choose the route by type and entry count: the
 * platform's image destination, a chunk-by-chunk assembly of an animated PNG, or libwebp's muxer.
 * The entry list and the duration list grow together, so one index serves both. Unusable input is
 * dropped on adding, and an encoder left with no entries produces nothing.
 */
#include "imagekit/image/IKImageEncoder.h"

#include <webp/mux.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>

#include "cg/Context.h"
#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "cg/ImageSource.h"
#include "imagekit/image/IKCGImageUtilities.h"
#include "imagekit/image/IKPNGInfo.h"
#include "ns/FileManager.h"

namespace {

constexpr std::uint8_t kPNGSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Most significant byte first, the order PNG uses for its integers: 258 is written as 0, 0, 1, 2.
void put32(ns::MutableData& out, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.append(b, 4);
}

// A chunk of `type` whose data is `head` followed by `body`.
void putChunk(ns::MutableData& out, const char (&type)[5], const std::uint8_t* head, std::size_t headLength,
              const std::uint8_t* body = nullptr, std::size_t bodyLength = 0) {
  // The length field counts the data alone, not the type or the checksum. An fdAT with a 4-byte
  // head and a 100-byte body says 104.
  put32(out, static_cast<std::uint32_t>(headLength + bodyLength));
  out.append(type, 4);
  out.append(head, headLength);
  if (bodyLength) out.append(body, bodyLength);
  // The checksum covers type and data but not the length. Running it on over the pieces gives the
  // same value as one pass over a joined buffer.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  crc = crc32(crc, head, static_cast<uInt>(headLength));
  // zlib answers a null buffer with the initial checksum value, which would discard what has been
  // summed so far, so an empty body has to be skipped.
  if (bodyLength) crc = crc32_z(crc, body, bodyLength);
  put32(out, static_cast<std::uint32_t>(crc));
}

// The offset points at the chunk's length field, so 12 more bytes take in length, type and
// checksum. The bytes are unchanged, so the old checksum still holds.
void copyChunk(ns::MutableData& out, const std::uint8_t* file, const IKPNGChunkInfo& chunk) {
  out.append(file + chunk.offset, std::size_t{chunk.length} + 12);
}

// Each frame replaces its rectangle and is cleared after showing. A frame smaller than the one
// before it therefore has no remains of that one around it, and no frame depends on another.
void putFrameControl(ns::MutableData& out, std::uint32_t sequence, std::uint32_t width, std::uint32_t height,
                     double delay) {
  IKPNGFrameControl fcTL;
  fcTL.sequenceNumber = sequence;
  fcTL.width = width;
  fcTL.height = height;
  IKDelayToFraction(delay, &fcTL.delayNum, &fcTL.delayDen);
  fcTL.disposeOp = IKPNGDisposeOpBackground;
  fcTL.blendOp = IKPNGBlendOpSource;
  std::uint8_t data[26];
  IKPNGFrameControlWrite(fcTL, data);
  putChunk(out, "fcTL", data, sizeof data);
}

// Every frame as 8-bit RGBA, neither paletted nor interlaced, so that the image data of
// any frame fits the header of the first.
std::optional<ns::Data> encodeFramePNG(const cg::ImageRef& bitmap) {
  auto out = std::make_shared<ns::MutableData>();
  auto destination = cg::ImageDestination::createWithData(out, cg::UTTypePNG, 1);
  if (!destination) return std::nullopt;
  destination->addImage(
      bitmap, ns::Value::dictionary(
                  {{cg::ImageDestinationLossyCompressionQuality, 1.0},
                   {cg::ImagePropertyPNGDictionary, ns::Value::dictionary({{cg::ImagePropertyPNGAlwaysRGBA, 1},
                                                                           {cg::ImagePropertyPNGInterlaceType, 0}})}}));
  // The buffer is shared with the destination, so it may be moved out only after finalize has
  // completed the file.
  if (!destination->finalize() || out->empty()) return std::nullopt;
  return ns::Data(std::move(*out));
}

// Width and height are left out on purpose: each fcTL carries its frame's own size. The fields
// compared here stand only in the file's one header, so every frame must agree on them.
bool sameLayout(const IKPNGHeader& a, const IKPNGHeader& b) {
  return a.bitDepth == b.bitDepth && a.colorType == b.colorType && a.compressionMethod == b.compressionMethod &&
         a.filterMethod == b.filterMethod && a.interlaceMethod == b.interlaceMethod;
}

// Infinity passes through: IKDelayToFraction caps it at 255 seconds, and encodeWebP refuses it.
double sanitizedDuration(double duration) { return std::isnan(duration) || duration < 0 ? 0 : duration; }

}  // namespace

// Expands the duration as a continued fraction, keeping both parts at 255 or below. For 0.1 the
// first step gives 0/1 and leaves x = 10; the second gives 1/10 with no remainder and stops.
void IKDelayToFraction(double duration, std::uint16_t* numerator, std::uint16_t* denominator) {
  auto set = [&](long long h, long long k) {
    if (h == 0 || k == 0) h = 1, k = 100;
    *numerator = static_cast<std::uint16_t>(h);
    *denominator = static_cast<std::uint16_t>(k);
  };
  // Zero and NaN end here too, so a delay of 0 is never written; the shortest is 1/255 s, about 4
  // ms.
  if (std::isnan(duration) || duration <= 1.0 / 255) return set(1, 255);
  if (duration >= 255) return set(255, 1);
  double x = duration;
  long long h2 = 0, h1 = 1, k2 = 1, k1 = 0;
  for (int n = 0; n < 8; ++n) {
    const double term = std::floor(x);
    const auto a = static_cast<long long>(term);
    const long long h = a * h1 + h2, k = a * k1 + k2;
    // The next fraction would be too large, so the one before it stands: 100.3 gives 100/1, then
    // 301/3, and so is written as 100/1.
    if (h > 255 || k > 255) return set(h1, k1);
    // Stopping at a tiny remainder also keeps the next line from dividing by zero; the step limit
    // ends expansions that never come close.
    if (std::fabs(x - term) < 0.5 / 255 || n == 7) return set(h, k);
    x = 1 / (x - term);
    h2 = h1, h1 = h, k2 = k1, k1 = k;
  }
}

// The quality and lossless settings are starting values by type. The platform route passes on only
// the quality; encodeWebP uses both.
IKImageEncoder::IKImageEncoder(Passkey, IKImageType type) : type_(type) {
  switch (type) {
    case IKImageTypeJPEG:
    case IKImageTypeJPEG2000:
      quality_ = 0.9;
      break;
    case IKImageTypeWebP:
      quality_ = 0.8;
      break;
    default:
      quality_ = 1;
      lossless_ = true;
      break;
  }
}

// The range test relies on the order of the enum's values. Types outside it give null, which
// callers must check.
std::shared_ptr<IKImageEncoder> IKImageEncoder::encoderWithType(IKImageType type) {
  if (type < IKImageTypeJPEG || type > IKImageTypeWebP) return nullptr;
  return std::make_shared<IKImageEncoder>(Passkey{}, type);
}

// NaN is tested first because clamp would hand it back unchanged: its comparisons with both bounds
// are false.
void IKImageEncoder::setQuality(double quality) { quality_ = std::isnan(quality) ? 0 : std::clamp(quality, 0.0, 1.0); }

void IKImageEncoder::addImage(const ui::ImagePtr& image, double duration) {
  if (!image || !image->CGImage()) return;
  images_.emplace_back(image);
  durations_.push_back(sanitizedDuration(duration));
}

// The bytes are not examined here, so undecodable data shows only when encoding.
void IKImageEncoder::addImageWithData(const ns::Data& data, double duration) {
  if (data.empty()) return;
  images_.emplace_back(data);
  durations_.push_back(sanitizedDuration(duration));
}

// Only the reference is kept. The file is read during encoding and must still be there then.
void IKImageEncoder::addImageWithFile(const std::string& path, double duration) {
  if (path.empty()) return;
  std::optional<ns::URL> url = ns::URL::URLWithString(path);
  if (!url) return;
  images_.emplace_back(std::move(*url));
  durations_.push_back(sanitizedDuration(duration));
}

namespace {

// A file entry names a local file: a file URL by its path, anything else as written.
std::string filePath(const ns::URL& url) {
  if (url.isFileURL()) return url.path().value_or(std::string());
  return url.absoluteString();
}

}  // namespace

// A single PNG needs no animation chunks, so the platform can write it; two or more go to
// encodeAPNG. The range test depends on the enum's order.
bool IKImageEncoder::usesPlatform() const {
  return (type_ >= IKImageTypeJPEG && type_ <= IKImageTypeGIF) || (type_ == IKImageTypePNG && images_.size() == 1);
}

// With a path the destination writes the file itself; without one the result is built in memory
// and moved into `data`. At least one entry must exist, since the first is read unconditionally;
// both callers check this.
bool IKImageEncoder::encodeWithPlatform(const std::string* path, ns::MutableData* data) const {
  const std::optional<std::string> uti = IKImageTypeToUTI(type_);
  if (!uti) return false;
  // Only GIF takes all entries here. Three pictures added to a JPEG encoder give a file of the
  // first.
  const std::size_t count = type_ == IKImageTypeGIF ? images_.size() : 1;
  std::shared_ptr<ns::MutableData> out;
  cg::ImageDestinationRef destination;
  if (path) {
    destination = cg::ImageDestination::createWithFile(*path, *uti, count);
  } else {
    out = std::make_shared<ns::MutableData>();
    destination = cg::ImageDestination::createWithData(out, *uti, count);
  }
  if (!destination) return false;
  if (type_ == IKImageTypeGIF) {
    destination->setProperties(ns::Value::dictionary(
        {{cg::ImagePropertyGIFDictionary, ns::Value::dictionary({{cg::ImagePropertyGIFLoopCount, loopCount_}})}}));
  }
  for (std::size_t i = 0; i < count; ++i) {
    // A GIF of several frames gets a delay for each; a single picture of any type gets the quality
    // instead.
    const ns::Value properties =
        type_ == IKImageTypeGIF && count >= 2
            ? ns::Value::dictionary({{cg::ImagePropertyGIFDictionary,
                                      ns::Value::dictionary({{cg::ImagePropertyGIFDelayTime, durations_[i]}})}})
            : ns::Value::dictionary({{cg::ImageDestinationLossyCompressionQuality, quality_}});
    const Entry& entry = images_[i];
    if (const auto* image = std::get_if<ui::ImagePtr>(&entry)) {
      cg::ImageRef bitmap = (*image)->CGImage();
      if ((*image)->imageOrientation() != ui::ImageOrientation::Up) {
        // Only the bare bitmap is passed on, without its orientation, so the turn has to be made
        // in the pixels. Keeping the bitmap's own layout is tried first.
        cg::ImageRef upright = IKCGImageCopyOriented(bitmap, (*image)->imageOrientation(), bitmap->bitmapInfo());
        // Layouts the warp cannot write turn in the display layout instead.
        if (!upright) {
          upright = IKCGImageCopyOriented(bitmap, (*image)->imageOrientation(), cg::BitmapLayoutBGRAPremultiplied);
        }
        bitmap = std::move(upright);
      }
      if (bitmap) destination->addImage(bitmap, properties);
    } else {
      cg::ImageSourceRef source;
      if (const auto* url = std::get_if<ns::URL>(&entry)) {
        source = cg::ImageSource::createWithFile(filePath(*url));
      } else {
        source = cg::ImageSource::createWithData(std::get<ns::Data>(entry));
      }
      // Index 0 means that an animated file or data entry contributes just its first frame.
      if (source && source->count() > 0) destination->addImageFromSource(source, 0, properties);
    }
  }
  if (!destination->finalize()) return false;
  if (data) {
    if (out->empty()) return false;
    *data = std::move(*out);
  }
  return true;
}

// Gives the entry's picture upright, or null if it cannot be read. An upright picture keeps its
// own pixel layout; a turned one comes back in the premultiplied display layout.
cg::ImageRef IKImageEncoder::frameBitmap(std::size_t index) const {
  ui::ImagePtr image;
  const Entry& entry = images_[index];
  if (const auto* given = std::get_if<ui::ImagePtr>(&entry)) {
    image = *given;
  } else if (const auto* url = std::get_if<ns::URL>(&entry)) {
    image = ui::Image::imageWithContentsOfFile(filePath(*url));
  } else {
    image = ui::Image::imageWithData(std::get<ns::Data>(entry));
  }
  if (!image || !image->CGImage()) return nullptr;
  if (image->imageOrientation() == ui::ImageOrientation::Up) {
    return image->CGImage();
  }
  return IKCGImageCopyOriented(image->CGImage(), image->imageOrientation(), cg::BitmapLayoutBGRAPremultiplied);
}

// The first frame's PNG serves as the frame of the whole file: its chunks are copied in order,
// with the animation chunks put in around its image data. Later frames contribute only their
// compressed pixels. Any frame that fails makes the whole result none.
std::optional<ns::Data> IKImageEncoder::encodeAPNG() const {
  const std::size_t count = images_.size();
  // The count must fit acTL's 32-bit field, and each later frame uses up sequence numbers for its
  // fcTL and for every IDAT chunk, hence the half.
  if (count > UINT32_MAX / 2) return std::nullopt;
  std::vector<ns::Data> pngs;
  pngs.reserve(count);
  std::size_t canvasWidth = 0, canvasHeight = 0;
  cg::ImageRef first;
  for (std::size_t i = 0; i < count; ++i) {
    // The bitmap as it is: the PNG writer reads any layout, and straight alpha that went
    // through a premultiplied copy would come back with rounded colours.
    cg::ImageRef bitmap = frameBitmap(i);
    if (!bitmap || bitmap->width() < 1 || bitmap->height() < 1) return std::nullopt;
    // Width and height grow separately, so the canvas may match no frame: 100 by 50 and 60 by 80
    // give 100 by 80.
    canvasWidth = std::max(canvasWidth, bitmap->width());
    canvasHeight = std::max(canvasHeight, bitmap->height());
    std::optional<ns::Data> png = encodeFramePNG(bitmap);
    if (!png) return std::nullopt;
    pngs.push_back(std::move(*png));
    // Kept because the canvas size is known only after the loop, and the first frame may then have
    // to be redrawn.
    if (i == 0) first = std::move(bitmap);
  }
  if (canvasWidth > UINT32_MAX || canvasHeight > UINT32_MAX) return std::nullopt;
  // The first frame is the default image and so sets the canvas: a smaller one is placed at
  // the top left of a canvas-sized picture.
  if (first->width() < canvasWidth || first->height() < canvasHeight) {
    cg::ContextRef canvas = cg::Context::createBitmap(nullptr, canvasWidth, canvasHeight, 8, 0, IKDeviceRGBColorSpace(),
                                                      cg::BitmapLayoutBGRAPremultiplied);
    if (!canvas) return std::nullopt;
    // The origin is at the bottom left, so the offset lifts the picture to the top: a height of 60
    // on a canvas of 100 is drawn from y = 40.
    canvas->drawImage(
        cg::Rect(0, double(canvasHeight - first->height()), double(first->width()), double(first->height())), first);
    cg::ImageRef whole = canvas->makeImage();
    std::optional<ns::Data> png = whole ? encodeFramePNG(whole) : std::nullopt;
    if (!png) return std::nullopt;
    pngs.front() = std::move(*png);
  }

  const ns::Data& firstPNG = pngs.front();
  // The chunk table holds offsets into these bytes, so the first PNG must stay unchanged from here
  // on.
  std::unique_ptr<IKPNGInfo> info = IKPNGInfoParse(firstPNG.bytes(), firstPNG.length());
  if (!info) return std::nullopt;
  const auto& chunks = info->chunks;
  constexpr std::uint32_t kIDAT = IKPNGFourCC("IDAT");

  ns::MutableData out;
  out.append(kPNGSignature, sizeof kPNGSignature);
  std::size_t c = 0;
  // Copies the header and whatever else precedes the image data. acTL has to come before the first
  // IDAT, so it is written right after this loop.
  for (; c < chunks.size() && chunks[c].type != kIDAT; ++c) copyChunk(out, firstPNG.bytes(), chunks[c]);
  if (c == chunks.size()) return std::nullopt;
  std::uint8_t acTL[8];
  const auto frames = static_cast<std::uint32_t>(count), plays = static_cast<std::uint32_t>(loopCount_);
  for (int b = 0; b < 4; ++b) {
    acTL[b] = static_cast<std::uint8_t>(frames >> (24 - 8 * b));
    acTL[4 + b] = static_cast<std::uint8_t>(plays >> (24 - 8 * b));
  }
  putChunk(out, "acTL", acTL, sizeof acTL);
  std::uint32_t sequence = 0;
  // An fcTL ahead of the IDAT chunks makes the default image the animation's first frame. It must
  // span the whole canvas, which the redraw above ensures.
  putFrameControl(out, sequence++, static_cast<std::uint32_t>(canvasWidth), static_cast<std::uint32_t>(canvasHeight),
                  durations_[0]);
  for (; c < chunks.size() && chunks[c].type == kIDAT; ++c) copyChunk(out, firstPNG.bytes(), chunks[c]);
  for (std::size_t k = 1; k < count; ++k) {
    const ns::Data& png = pngs[k];
    std::unique_ptr<IKPNGInfo> frame = IKPNGInfoParse(png.bytes(), png.length());
    if (!frame || !sameLayout(frame->header, info->header)) return std::nullopt;
    putFrameControl(out, sequence++, frame->header.width, frame->header.height, durations_[k]);
    for (const IKPNGChunkInfo& chunk : frame->chunks) {
      // The later frames' headers, colour chunks and end markers are left behind; the first
      // frame's apply to the whole file.
      if (chunk.type != kIDAT) continue;
      std::uint8_t head[4];
      for (int b = 0; b < 4; ++b) head[b] = static_cast<std::uint8_t>(sequence >> (24 - 8 * b));
      // fcTL and fdAT share one counter without gaps. If the second frame has two IDAT chunks, its
      // fcTL is 1 and its data 2 and 3, and the third frame's fcTL is 4.
      ++sequence;
      // An fdAT is IDAT data with a sequence number in front. Adding 8 steps over the old length
      // and type, and the checksum is made anew because type and data differ.
      putChunk(out, "fdAT", head, sizeof head, png.bytes() + chunk.offset + 8, chunk.length);
    }
  }
  // What followed the first frame's image data goes last, including the IEND chunk that closes the
  // file.
  for (; c < chunks.size(); ++c) copyChunk(out, firstPNG.bytes(), chunks[c]);
  return ns::Data(std::move(out));
}

std::optional<ns::Data> IKImageEncoder::encodeWebP() const {
  std::vector<ns::Data> frames;
  frames.reserve(images_.size());
  for (std::size_t i = 0; i < images_.size(); ++i) {
    std::optional<ns::Data> webp = IKCGImageEncodeWebP(frameBitmap(i), lossless_, quality_, 4, 0);
    if (!webp) return std::nullopt;
    frames.push_back(std::move(*webp));
  }
  // A lone frame is returned as a plain still WebP, so its duration and the loop count are not
  // used.
  if (frames.size() == 1) return std::move(frames.front());

  std::unique_ptr<WebPMux, decltype(&WebPMuxDelete)> mux(WebPMuxNew(), &WebPMuxDelete);
  if (!mux) return std::nullopt;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    WebPMuxFrameInfo frame{};
    frame.bitstream.bytes = frames[i].bytes();
    frame.bitstream.size = frames[i].length();
    frame.x_offset = 0;
    frame.y_offset = 0;
    // Rounded, not truncated: 0.03 s is 30 ms, though 0.03 as a float times 1000 is 29.99.
    const double milliseconds = std::round(static_cast<double>(static_cast<float>(durations_[i])) * 1000);
    // The format stores a frame's duration in 24 bits, so about 16,777 seconds is the limit; a
    // longer one fails the encoding instead of being cut.
    if (!(milliseconds < (1 << 24))) return std::nullopt;
    frame.duration = static_cast<int>(milliseconds);
    frame.id = WEBP_CHUNK_ANMF;
    frame.dispose_method = WEBP_MUX_DISPOSE_BACKGROUND;
    frame.blend_method = WEBP_MUX_NO_BLEND;
    // The 0 tells libwebp not to copy the bitstream, so `frames` must stay alive and unchanged
    // until the file is assembled.
    if (WebPMuxPushFrame(mux.get(), &frame, 0) != WEBP_MUX_OK) return std::nullopt;
  }
  WebPMuxAnimParams params{};
  params.bgcolor = 0;
  // The loop count field has 16 bits: 70000 is written as 65535 and does not wrap round to a small
  // number.
  params.loop_count = static_cast<int>(std::min<std::size_t>(loopCount_, 65535));
  if (WebPMuxSetAnimationParams(mux.get(), &params) != WEBP_MUX_OK) return std::nullopt;
  WebPData assembled;
  WebPDataInit(&assembled);
  if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) {
    WebPDataClear(&assembled);
    return std::nullopt;
  }
  std::optional<ns::Data> result;
  if (assembled.size) result = ns::Data(assembled.bytes, assembled.size);
  // Frees libwebp's buffer, so the result has to be built before this.
  WebPDataClear(&assembled);
  return result;
}

// The platform test comes first and takes a lone PNG, so encodeAPNG is reached only with two or
// more entries.
std::optional<ns::Data> IKImageEncoder::encode() const {
  if (images_.empty()) return std::nullopt;
  if (usesPlatform()) {
    ns::MutableData data;
    if (!encodeWithPlatform(nullptr, &data)) return std::nullopt;
    return ns::Data(std::move(data));
  }
  if (type_ == IKImageTypeWebP) return encodeWebP();
  if (type_ == IKImageTypePNG) return encodeAPNG();
  return std::nullopt;
}

// Types the platform handles go straight to the path. The others are first built whole in memory,
// so a failed encoding leaves the file untouched.
bool IKImageEncoder::encodeToFile(const std::string& path) const {
  if (images_.empty() || path.empty()) return false;
  if (usesPlatform()) return encodeWithPlatform(&path, nullptr);
  std::optional<ns::Data> data = encode();
  return data && ns::writeFileAtomically(path, *data);
}

// A null picture is dropped by addImage, which leaves the encoder empty and the result none.
std::optional<ns::Data> IKImageEncoder::encodeImage(const ui::ImagePtr& image, IKImageType type, double quality) {
  auto encoder = encoderWithType(type);
  if (!encoder) return std::nullopt;
  encoder->setQuality(quality);
  encoder->addImage(image, 0);
  return encoder->encode();
}

std::optional<ns::Data> IKImageEncoder::encodeImageWithDecoder(const std::shared_ptr<IKImageDecoder>& decoder,
                                                               IKImageType type, double quality) {
  if (!decoder || decoder->frameCount() == 0) return std::nullopt;
  auto encoder = encoderWithType(type);
  if (!encoder) return std::nullopt;
  encoder->setQuality(quality);
  for (std::size_t i = 0; i < decoder->frameCount(); ++i) {
    // Decoding for display gives whole-canvas pictures. That is needed here because the encoder
    // takes no offsets or blend modes, so a partial frame would lose its place.
    std::optional<IKImageFrame> frame = decoder->frameAtIndex(i, true);
    // A frame that cannot be produced is left out together with its duration, and the rest are
    // still encoded.
    if (!frame || !frame->image) continue;
    if (auto png = ui::imagePNGRepresentation(frame->image)) {
      encoder->addImageWithData(*png, decoder->frameDurationAtIndex(i));
    }
  }
  return encoder->encode();
}
