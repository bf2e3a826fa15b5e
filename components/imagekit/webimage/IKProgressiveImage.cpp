/*
 * Turns the bytes received so far into a partial image when enough has changed to be worth the
 * work. pass() runs its cheap tests first, then feeds one decoder kept for the whole download. The
 * blurred variant also waits for a new scan in a JPEG, and for a drawn last pixel in either type,
 * before it blurs the frame. The caller must answer a shown image with delivered(), since that
 * time is what holds back the next pass.
 */
#include "imagekit/webimage/IKProgressiveImage.h"

#include <algorithm>

#include "cg/BitmapInfo.h"
#include "cg/Context.h"
#include "cg/ImageProperties.h"
#include "imagekit/image/IKCGImageUtilities.h"
#include "imagekit/image/IKImageDecoder.h"
#include "imagekit/image/IKWebImage.h"
#include "ui/Screen.h"

namespace {

double mainScale() {
  auto screen = ui::Screen::mainScreen();
  return screen ? screen->scale() : 1;
}

bool truthy(const ns::Value& dictionary, const char* group, const char* key) {
  const ns::Value* inner = dictionary.find(group);
  if (!inner) return false;
  const ns::Value* value = inner->find(key);
  return value && value->boolValue();
}

// Whether the picture's bottom-right pixel has been drawn yet (not transparent).
bool bottomRightPixelDrawn(const cg::ImageRef& image) {
  auto context =
      cg::Context::createBitmap(nullptr, 1, 1, 8, 0, IKDeviceRGBColorSpace(), cg::BitmapLayoutBGRAPremultiplied);
  if (!context) return false;
  const double width = static_cast<double>(image->width());
  const double height = static_cast<double>(image->height());
  // Shifts the picture left until its last column covers the one-pixel bitmap: at width 100 the
  // origin is -99. With y at 0 the bottom row lands there, as the context's origin is bottom left.
  context->drawImage(cg::Rect(1 - width, 0, width, height), image);
  const std::uint8_t* pixel = context->data();
  if (!pixel) return true;
  return pixel[3] != 0;  // alpha of little-endian BGRA
}

}  // namespace

bool IKJPEGFindStartOfScan(const ns::Data& data, std::size_t from) {
  if (data.length() < 4) return false;
  const std::size_t end = data.length() - 4;
  // The window must hold 3 bytes; testing end < from first keeps the unsigned subtraction from
  // wrapping.
  if (end < from || end - from < 3) return false;
  static const std::uint8_t marker[2] = {0xFF, 0xDA};
  return data.subdata(from, end - from).find(std::span<const std::uint8_t>(marker, 2)).has_value();
}

double IKWebImageProgressiveBlurRadius(std::int64_t received, std::int64_t expected, std::uint64_t displayCount) {
  if (expected > 0) {
    // At half the length this is (1 / 2.1 - 0.25) x 32, about 7.2; at the start it is about 45 and
    // at the full length about 0.9.
    return (1.0 / (3.0 * static_cast<double>(received) / static_cast<double>(expected) + 0.6) - 0.25) * 32;
  }
  return 32.0 / static_cast<double>(std::max<std::uint64_t>(displayCount, 1));
}

IKProgressiveImage::~IKProgressiveImage() = default;

// Final for this download: nothing here clears ignored_, so later passes return before they copy
// or decode.
void IKProgressiveImage::giveUp() {
  decoder_.reset();
  ignored_ = true;
}

ui::ImagePtr IKProgressiveImage::pass(std::span<const std::uint8_t> bytes, std::size_t chunkLength,
                                      std::int64_t expected, double now, const std::function<bool()>& cancelled) {
  if (chunkLength <= 16) return nullptr;
  if (expected > 0 && static_cast<double>(chunkLength) >= 0.99 * static_cast<double>(expected)) return nullptr;
  if (ignored_) return nullptr;
  if (now - lastTimestamp_ < (blurred_ ? 0.4 : 0.2)) return nullptr;

  const ns::Data all(bytes);
  if (!decoder_) decoder_ = std::make_shared<IKImageDecoder>(mainScale());
  // Refused when the bytes no longer sniff as the type they began as: nothing to show of them.
  if (!decoder_->updateData(all, false)) return nullptr;
  if (cancelled()) return nullptr;
  const IKImageType type = decoder_->type();
  if (type == IKImageTypeNone || type == IKImageTypeWebP || type == IKImageTypeOther ||
      (blurred_ && type != IKImageTypeJPEG && type != IKImageTypePNG)) {
    giveUp();
    return nullptr;
  }
  if (decoder_->frameCount() < 1) return nullptr;

  if (!blurred_) {
    auto frame = decoder_->frameAtIndex(0, true);
    return frame ? frame->image : nullptr;
  }

  if (type == IKImageTypeJPEG) {
    if (!detected_) {
      if (!truthy(decoder_->framePropertiesAtIndex(0), cg::ImagePropertyJFIFDictionary,
                  cg::ImagePropertyJFIFIsProgressive)) {
        giveUp();
        return nullptr;
      }
      detected_ = true;
    }
    const std::size_t from = static_cast<std::size_t>(scannedLength_);
    // Asks for at least from + 7 bytes, which also keeps scannedLength_ below from wrapping under
    // zero or moving backwards. With 100 bytes the search covers 0 to 95 and the next one starts
    // at 95.
    if (all.length() < 4 || all.length() - 4 < from + 3) return nullptr;
    const bool found = IKJPEGFindStartOfScan(all, from);
    // The next search starts one byte before this window's end, so a marker that straddles
    // the unsearched tail is still found.
    scannedLength_ = all.length() - 4 - 1;
    // scannedLength_ has already moved on, so a marker found in a pass that ends here or later is
    // not found again.
    if (!found || cancelled()) return nullptr;
  } else if (!detected_) {
    if (!truthy(decoder_->framePropertiesAtIndex(0), cg::ImagePropertyPNGDictionary,
                cg::ImagePropertyPNGInterlaceType)) {
      giveUp();
      return nullptr;
    }
    detected_ = true;
  }

  auto frame = decoder_->frameAtIndex(0, true);
  if (!frame || !frame->image || cancelled()) return nullptr;
  const auto& bitmap = frame->image->CGImage();
  if (!bitmap || bitmap->width() == 0 || bitmap->height() == 0) return nullptr;
  if (!bottomRightPixelDrawn(bitmap)) return nullptr;
  // Counts the images that got past every test, because without an announced length it sets the
  // blur: 32 for the first, 16 for the second.
  ++displayCount_;
  const double radius =
      IKWebImageProgressiveBlurRadius(static_cast<std::int64_t>(all.length()), expected, displayCount_);
  return ik_imageByBlurRadius(frame->image, radius, nullptr, cg::BlendMode::Normal, 1.0, nullptr);
}
