/*
 * Turns encoded bytes into an image that shows its first frame and, when there are at least two,
 * can play the rest. Loading by name, by file and from an archive all end in imageWithData, which
 * runs a decoder once and keeps it only for animations. The animation methods treat a null decoder
 * as a still image and answer 0, empty or null. Preloaded frames are the only state that changes
 * later, and they have a lock of their own, separate from the decoder's. The two free functions at
 * the end read scales from file names and order the scales to search.
 */
#include "imagekit/image/IKImage.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "imagekit/image/IKImageCoder.h"
#include "ns/Bundle.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/PathUtils.h"
#include "ui/Screen.h"

namespace {

inline constexpr const char* kScaleKey = "IKImageScale";
inline constexpr const char* kDataKey = "IKImageData";

// The comma expression registers the class while this constant is being initialised; the value
// itself carries nothing.
const bool kIKImageRegistered = (ns::KeyedUnarchiver::registerClass<IKImage>("IKImage"), true);

double mainScreenScale() { return ui::Screen::mainScreen()->scale(); }

// Single-precision thresholds, as the durations are compared in players.
inline constexpr double kMinimumDuration = static_cast<double>(0.011f);
inline constexpr double kDefaultDuration = static_cast<double>(0.1f);
// Tolerance within which imageNamed takes a scale to be 1 and adds no suffix.
inline constexpr double kEpsilon = 1.1920928955078125e-07;

}  // namespace

// A null decoder marks a still image, and bytesPerFrame is then 0. The mention of the registration
// constant in the body has no effect at run time.
IKImage::IKImage(Passkey, const ui::Image& first, std::shared_ptr<IKImageDecoder> decoder, IKImageType type,
                 std::size_t bytesPerFrame)
    : ui::Image(first.CGImage(), first.scale(), first.imageOrientation(), {}, 0),
      decoder_(std::move(decoder)),
      type_(type),
      bytesPerFrame_(bytesPerFrame) {
  (void)kIKImageRegistered;
}

std::shared_ptr<IKImage> IKImage::imageWithData(const ns::Data& data, double scale) {
  if (data.empty()) return nullptr;
  // Written as a negated comparison so that NaN also falls back to the screen's scale.
  if (!(scale > 0)) scale = mainScreenScale();
  auto decoder = std::make_shared<IKImageDecoder>(scale);
  // A new decoder takes its first bytes: what it made of them shows in the frame below.
  (void)decoder->updateData(data, true);
  std::optional<IKImageFrame> frame = decoder->frameAtIndex(0, true);
  if (!frame || !frame->image || !frame->image->CGImage()) return nullptr;
  // One frame counts as still: its decoder, and the encoded data within it, is released when this
  // function returns.
  const bool animated = decoder->frameCount() >= 2;
  std::size_t bytesPerFrame = 0;
  if (animated) {
    const cg::ImageRef& bitmap = frame->image->CGImage();
    bytesPerFrame = bitmap->bytesPerRow() * bitmap->height();
  }
  // Read before the decoder is moved into the new image.
  const IKImageType type = decoder->type();
  auto image =
      std::make_shared<IKImage>(Passkey{}, *frame->image, animated ? std::move(decoder) : nullptr, type, bytesPerFrame);
  // The mark goes by object, so the one the decoder set on its frame does not cover this new
  // image. Without it ik_imageByDecoded would copy the bitmap again and return a plain image with
  // no animation.
  ik_setDecodedForDisplay(image, true);
  return image;
}

std::shared_ptr<IKImage> IKImage::imageWithContentsOfFile(const std::string& path) {
  auto data = ns::readFile(path);
  if (!data) return nullptr;
  return imageWithData(*data, IKPathScale(path));
}

std::shared_ptr<IKImage> IKImage::imageNamed(const std::string& name) {
  if (name.empty() || name.back() == '/') return nullptr;
  auto bundle = ns::Bundle::mainBundle();
  if (!bundle) return nullptr;
  const std::string extension = ns::path::pathExtension(name);
  const std::string base = extension.empty() ? name : ns::path::deletingPathExtension(name);
  // The empty extension comes first, so a resource whose file name is exactly the given one is
  // preferred.
  const std::vector<std::string> extensions =
      extension.empty() ? std::vector<std::string>{"", "png", "jpeg", "jpg", "gif", "webp", "apng"}
                        : std::vector<std::string>{extension};
  // Scale is the outer loop: on a 2x screen "anim" is looked for as "anim@2x" under every
  // extension before "anim@3x" and then plain "anim".
  for (double scale : IKPreferredScales()) {
    const std::string resource = std::fabs(scale - 1) <= kEpsilon ? base : base + ns::format("@%@x", ns::Value(scale));
    for (const auto& type : extensions) {
      if (auto path = bundle->pathForResource(resource, type)) {
        auto data = ns::readFile(*path);
        // The first path found settles the result: if it is unreadable or empty, no other scale or
        // extension is tried.
        if (!data || data->empty()) return nullptr;
        return imageWithData(*data, scale);
      }
    }
  }
  return nullptr;
}

std::shared_ptr<IKImage> IKImage::initWithCoder(ns::KeyedUnarchiver& coder) {
  const double scale = coder.decodeDouble(kScaleKey);
  const ns::Value data = coder.decodeObject(kDataKey);
  if (!data.isData() || data.getData()->empty()) return nullptr;
  return imageWithData(*data.getData(), scale);
}

void IKImage::encodeWithCoder(ns::KeyedArchiver& coder) const {
  coder.encodeDouble(scale(), kScaleKey);
  // An animation archives its original bytes, so nothing is encoded again.
  if (decoder_) {
    coder.encodeObject(ns::Value(decoder_->data()), kDataKey);
    return;
  }
  // A still image keeps no encoded data; PNG loses nothing of its pixels.
  auto self = std::make_shared<ui::Image>(CGImage(), scale(), imageOrientation(), std::vector<ui::ImagePtr>(), 0);
  if (auto png = ui::imagePNGRepresentation(self)) {
    coder.encodeObject(ns::Value(std::move(*png)), kDataKey);
  } else {
    // Reports the failure through the archiver; the scale has been written by then, but no data.
    coder.failWithError(
        ns::Error("com.quendle.image", 1,
                  ns::Value::dictionary({{ns::LocalizedDescriptionKey, "The image cannot be encoded."}})));
  }
}

ns::Data IKImage::animatedImageData() const { return decoder_ ? decoder_->data() : ns::Data(); }

std::size_t IKImage::animatedImageFrameCount() const { return decoder_ ? decoder_->frameCount() : 0; }

std::size_t IKImage::animatedImageLoopCount() const { return decoder_ ? decoder_->loopCount() : 0; }

ui::ImagePtr IKImage::animatedImageFrameAtIndex(std::size_t index) const {
  // A still image has a count of 0, so this test also protects the use of decoder_ below.
  if (index >= animatedImageFrameCount()) return nullptr;
  {
    dispatch::MutexLock lock(preloadLock_);
    // A null entry is returned as it is and not decoded again.
    if (index < preloadedFrames_.size()) return preloadedFrames_[index];
  }
  // Runs after preloadLock_ is released, so a slow decode does not hold up other users of the
  // preloaded frames.
  std::optional<IKImageFrame> frame = decoder_->frameAtIndex(index, true);
  return frame ? frame->image : nullptr;
}

double IKImage::animatedImageDurationAtIndex(std::size_t index) const {
  if (!decoder_) return 0;
  const double duration = decoder_->frameDurationAtIndex(index);
  // A frame of 0.01 s becomes 0.1 s, while one of 0.02 s is kept.
  return duration < kMinimumDuration ? kDefaultDuration : duration;
}

bool IKImage::preloadAllAnimatedImageFrames() const {
  dispatch::MutexLock lock(preloadLock_);
  return preload_;
}

void IKImage::setPreloadAllAnimatedImageFrames(bool preload) {
  {
    dispatch::MutexLock lock(preloadLock_);
    if (preload_ == preload) return;
    // The flag is set first and the frames follow later. Until they are stored, requests find the
    // list empty and go to the decoder.
    preload_ = preload;
  }
  std::vector<ui::ImagePtr> frames;
  if (preload) {
    const std::size_t count = animatedImageFrameCount();
    frames.reserve(count);
    // No lock is held here, because animatedImageFrameAtIndex takes preloadLock_ itself.
    for (std::size_t i = 0; i < count; ++i) frames.push_back(animatedImageFrameAtIndex(i));
  }
  dispatch::MutexLock lock(preloadLock_);
  // A call that turned it the other way meanwhile wins.
  if (preload_ == preload) preloadedFrames_.swap(frames);
}

double IKPathScale(const std::string& path) {
  if (path.empty() || path.back() == '/') return 1;
  const std::string text = ns::path::deletingPathExtension(path);
  double scale = 1;
  // "@[0-9]+\.?[0-9]*x$" with "$" at every line end: in each line only the last "@" can
  // start a match, as the rest of the match holds none.
  std::size_t lineStart = 0;
  while (lineStart <= text.size()) {
    std::size_t lineEnd = text.find_first_of("\r\n", lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    const std::size_t at = text.rfind('@', lineEnd == 0 ? 0 : lineEnd - 1);
    if (at != std::string::npos && at >= lineStart && lineEnd - at >= 3 && text[lineEnd - 1] == 'x') {
      std::size_t i = at + 1, digits = 0;
      while (i < lineEnd - 1 && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
      if (i < lineEnd - 1 && text[i] == '.') ++i;
      while (i < lineEnd - 1 && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
      // The whole stretch between "@" and "x" must have been consumed, starting with at least one
      // digit. A match on a later line replaces an earlier one.
      if (digits && i == lineEnd - 1 && at >= 3) std::from_chars(text.data() + at + 1, text.data() + i, scale);
    }
    if (lineEnd == text.size()) break;
    lineStart = lineEnd + 1;
  }
  return scale;
}

std::vector<double> IKPreferredScales() {
  // Read each time: the device's profile decides the screen, and may change under tests.
  const double screen = mainScreenScale();
  if (screen <= 1) return {1, 2, 3};
  if (screen <= 2) return {2, 3, 1};
  return {3, 2, 1};
}
