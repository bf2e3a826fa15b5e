/*
 * Checks HTTP replies against acceptance rules, turns image bytes into pictures and rebuilds
 * archived rule sets. Validation builds up to two errors and chains them, the status error on top.
 * The image path reads the header first, then picks a direct PNG or JPEG decode or the plain
 * decode behind hc_safeImageWithData, and finally redraws small pictures into device RGB. The
 * functions keep no state between calls.
 */
#include "httpclient/HCURLResponseSerializationSupport.h"

#include "cg/ColorSpace.h"
#include "cg/DataProvider.h"
#include "cg/Image.h"
#include "cg/ImageProperties.h"
#include "cg/ImageSource.h"
#include "cg/PixelMemory.h"
#include "ns/Format.h"
#include "ns/url/HTTPURLResponse.h"

namespace {

bool hasURL(const ns::URLResponse& response) { return !response.url().absoluteString().empty(); }

ns::Value failureInfo(const std::string& description, const HCURLResponsePtr& response, const HCResponseData& data,
                      bool attachesEmptyData) {
  ns::Value info = ns::Value::dictionary({{ns::LocalizedDescriptionKey, description},
                                          {ns::URLErrorFailingURLErrorKey, std::make_shared<ns::URL>(response->url())},
                                          {HCNetworkingOperationFailingURLResponseErrorKey, response}});
  if (data && (attachesEmptyData || !data->empty()))
    info.set(HCNetworkingOperationFailingURLResponseDataErrorKey, *data);
  return info;
}

// Whether the header promises a picture small enough to be worth redrawing. A header that
// cannot be read gives false: such data is decoded (and refused) only once. `upright` tells
// whether the header names no orientation other than the natural one.
bool headerAllowsInflation(const ns::Data& data, bool& upright) {
  // Only the header's properties are consulted here, so an oversized picture is ruled out before
  // its pixels are decoded. An early false leaves `upright` as the caller set it.
  auto source = cg::ImageSource::createWithData(data);
  if (!source || source->count() == 0) return false;
  const ns::Value properties = source->copyPropertiesAtIndex(0);
  const ns::Value& orientation = properties[cg::ImagePropertyOrientation];
  // A missing or non-numeric orientation counts as upright.
  upright = !orientation.isNumber() || orientation.intValue() == 1;
  const auto width = properties[cg::ImagePropertyPixelWidth].getUInt();
  const auto height = properties[cg::ImagePropertyPixelHeight].getUInt();
  if (!width || !height || *width == 0 || *height == 0) return false;
  // Dividing instead of multiplying keeps huge header sizes from overflowing. With height 1024 the
  // quotient is 1024, so width 1024 passes and 1025 is refused.
  if (*width > HCImageResponseSerializer::InflationPixelLimit / *height) return false;
  const auto depth = properties[cg::ImagePropertyDepth].getUInt();
  // An unstated depth passes; HCInflatedImage checks the decoded bitmap's own depth again.
  return !depth || *depth <= 8;
}

}  // namespace

// A null or non-HTTP response passes unchecked. Both checks run even if the first fails, so a 404
// with a body of an unaccepted type yields the status error with the content-type error under it.
// `error` may be null and is left untouched when the reply is valid.
bool HCValidateHTTPResponse(const HCURLResponsePtr& response, const HCResponseData& data,
                            const HCResponseValidationRules& rules, ns::Error* error) {
  auto* http = dynamic_cast<ns::HTTPURLResponse*>(response.get());
  if (!http) return true;
  bool valid = true;
  ns::Error validationError;
  const std::size_t length = data ? data->length() : 0;
  const auto& mime = http->MIMEType();
  const auto& types = rules.acceptableContentTypes;
  // Types of nullopt skip the check. A reply with neither type nor body is let through only if the
  // rules say so.
  if (types && !(mime && types->contains(*mime)) && !(rules.acceptsEmptyUntypedReply && !mime && length == 0)) {
    valid = false;
    // With no body or no URL the reply is still refused, but no content-type error is built.
    if (length > 0 && hasURL(*http)) {
      const std::string text = ns::format(rules.localizedString("Request failed: unacceptable content-type: %@"),
                                          mime ? ns::Value(*mime) : ns::Value());
      validationError = ns::Error(HCURLResponseSerializationErrorDomain, ns::URLErrorCannotDecodeContentData,
                                  failureInfo(text, response, data, rules.attachesEmptyData));
    }
  }
  const auto& codes = rules.acceptableStatusCodes;
  if (codes && !codes->contains(http->statusCode()) && hasURL(*http)) {
    valid = false;
    const std::string text = ns::format(rules.localizedString("Request failed: %@ (%ld)"),
                                        ns::HTTPURLResponse::localizedStringForStatusCode(http->statusCode()),
                                        static_cast<long>(http->statusCode()));
    ns::Error statusError(HCURLResponseSerializationErrorDomain, ns::URLErrorBadServerResponse,
                          failureInfo(text, response, data, rules.attachesEmptyData));
    validationError = HCErrorWithUnderlyingError(statusError, validationError);
  }
  if (!valid && error) *error = validationError;
  return valid;
}

ui::ImagePtr HCDecodedImage(const ns::Data& data, double scale) {
  ui::ImagePtr image = hc_safeImageWithData(data);
  // An animated picture is returned as decoded, because rewrapping its single CGImage would lose
  // the other frames; `scale` is not applied to it.
  if (!image || !image->images().empty()) return image;
  return ui::Image::imageWithCGImage(image->CGImage(), scale, image->imageOrientation());
}

// Gives null for empty or undecodable data. If a redraw step fails, the answer falls back to the
// picture not yet redrawn.
ui::ImagePtr HCInflatedImage(const ns::Data& data, const std::optional<std::string>& MIMEType, double scale) {
  if (data.length() == 0) return nullptr;
  cg::ImageRef bitmap;
  bool upright = false;
  // An absent MIME type equals neither string, so such data takes the plain decode.
  const bool png = MIMEType == "image/png", jpeg = MIMEType == "image/jpeg";
  if ((png || jpeg) && headerAllowsInflation(data, upright)) {
    auto provider = cg::DataProvider::create(data);
    bitmap = png ? cg::Image::createWithPNGDataProvider(provider, true)
                 : cg::Image::createWithJPEGDataProvider(provider, true);
    // Dropping a CMYK bitmap sends the JPEG through the plain decode below, even when it is
    // upright.
    if (jpeg && bitmap && bitmap->colorSpace() && bitmap->colorSpace()->model() == cg::ColorSpaceModel::CMYK)
      bitmap.reset();
  }
  // The plain decode is needed only for its orientation or as the fallback; an upright
  // picture already decoded above is not decoded a second time.
  ui::ImagePtr image = bitmap && upright ? nullptr : HCDecodedImage(data, scale);
  // Other types, and headers that ruled inflation out, arrive here without a bitmap. They continue
  // with the decoded picture's own, which is why size and depth are tested again below.
  if (!bitmap) {
    if (!image || !image->images().empty()) return image;
    bitmap = image->CGImage();
    if (!bitmap) return nullptr;
  }
  if (!image) image = ui::Image::imageWithCGImage(bitmap, scale);
  const std::size_t width = bitmap->width(), height = bitmap->height();
  // The pixel limit also bounds the buffer below: 1024 by 1024 at 4 bytes is 4 MiB.
  if (width * height > HCImageResponseSerializer::InflationPixelLimit || bitmap->bitsPerComponent() != 8) return image;

  auto space = cg::ColorSpace::createDeviceRGB();
  cg::BitmapInfo info = bitmap->bitmapInfo();
  if (space->model() == cg::ColorSpaceModel::RGB) {
    const cg::BitmapInfo alpha = info & cg::BitmapAlphaInfoMask;
    // Opaque pictures get a skipped byte to fill 32-bit pixels, existing skip layouts stay, and
    // any other alpha becomes premultiplied first. The remaining info bits, such as byte order,
    // are kept.
    cg::BitmapInfo adjusted = cg::ImageAlphaPremultipliedFirst;
    if (alpha == cg::ImageAlphaNone) adjusted = cg::ImageAlphaNoneSkipFirst;
    if (alpha == cg::ImageAlphaNoneSkipLast || alpha == cg::ImageAlphaNoneSkipFirst) adjusted = alpha;
    info = (info & ~cg::BitmapAlphaInfoMask) | adjusted;
  }
  // Drawn once over a transparent canvas of its own size, a picture comes out as its pixels in
  // the canvas's layout: converted straight into the final buffer, without a canvas.
  const std::size_t bytesPerRow = width * 4;
  const auto pixels = cg::allocatePixels(bytesPerRow * height, false);
  if (!pixels || !bitmap->copyPixels(info, pixels.get(), bytesPerRow)) return image;
  auto drawn = cg::Image::create(width, height, 8, 32, bytesPerRow, space, info,
                                 cg::DataProvider::create(ns::Data::withBuffer(pixels, bytesPerRow * height)), true);
  if (!drawn) return image;
  // The pixels were copied unrotated, so the orientation has to be carried over.
  return ui::Image::imageWithCGImage(drawn, scale, image->imageOrientation());
}

// A value that is not an array gives nullopt, which as a validation rule means no check, whereas
// an empty array gives an empty set that accepts nothing. Items that are not integers are skipped.
std::optional<HCIndexSet> HCDecodeIndexSet(const ns::Value& value) {
  const ns::Array* items = value.getArray();
  if (!items) return std::nullopt;
  HCIndexSet set;
  for (const auto& item : *items)
    if (auto n = item.getInt()) set.insert(*n);
  return set;
}

// Keeps the same difference between nullopt and an empty set as HCDecodeIndexSet; items that are
// not strings are skipped and duplicates merge.
std::optional<std::set<std::string>> HCDecodeStringSet(const ns::Value& value) {
  const ns::Array* items = value.getArray();
  if (!items) return std::nullopt;
  std::set<std::string> set;
  for (const auto& item : *items)
    if (item.isString()) set.insert(*item.getString());
  return set;
}
