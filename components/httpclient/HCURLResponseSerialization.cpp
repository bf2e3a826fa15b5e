#include "httpclient/HCURLResponseSerialization.h"

#include "cg/ColorSpace.h"
#include "cg/Context.h"
#include "cg/DataProvider.h"
#include "cg/Image.h"
#include "cg/ImageContext.h"
#include "cg/ImageProperties.h"
#include "cg/ImageSource.h"
#include "dispatch/Mutex.h"
#include "httpclient/HCNetworkingStrings.h"
#include "ns/Format.h"
#include "ns/JSON.h"
#include "ns/PropertyList.h"
#include "ns/XMLParser.h"
#include "ns/url/HTTPURLResponse.h"

namespace {

const bool kRegistered = [] {
  ns::KeyedUnarchiver::registerClass<HCHTTPResponseSerializer>("HCHTTPResponseSerializer");
  ns::KeyedUnarchiver::registerClass<HCJSONResponseSerializer>("HCJSONResponseSerializer");
  ns::KeyedUnarchiver::registerClass<HCXMLParserResponseSerializer>("HCXMLParserResponseSerializer");
  ns::KeyedUnarchiver::registerClass<HCPropertyListResponseSerializer>("HCPropertyListResponseSerializer");
  ns::KeyedUnarchiver::registerClass<HCImageResponseSerializer>("HCImageResponseSerializer");
  ns::KeyedUnarchiver::registerClass<HCCompoundResponseSerializer>("HCCompoundResponseSerializer");
  return true;
}();

HCIndexSet statusRange(std::int64_t first, std::int64_t length) {
  HCIndexSet set;
  for (std::int64_t i = 0; i < length; ++i) set.insert(first + i);
  return set;
}

bool hasURL(const ns::URLResponse& response) { return !response.url().absoluteString().empty(); }

ns::Value failureInfo(const std::string& description, const ns::URLResponse& response,
                      const HCURLResponsePtr& responsePtr, const HCResponseData& data) {
  ns::Value info = ns::Value::dictionary({{ns::LocalizedDescriptionKey, description},
                                          {ns::URLErrorFailingURLErrorKey, std::make_shared<ns::URL>(response.url())},
                                          {HCNetworkingOperationFailingURLResponseErrorKey, responsePtr}});
  if (data) info.set(HCNetworkingOperationFailingURLResponseDataErrorKey, *data);
  return info;
}

ns::Value encodeStringSet(const std::optional<std::set<std::string>>& set) {
  if (!set) return ns::Value();
  return ns::Value::arrayOf(*set);
}

std::optional<std::set<std::string>> decodeStringSet(const ns::Value& value) {
  const ns::Array* items = value.getArray();
  if (!items) return std::nullopt;
  std::set<std::string> set;
  for (const auto& item : *items)
    if (item.isString()) set.insert(*item.getString());
  return set;
}

}  // namespace

// --- errors -----------------------------------------------------------------------------

ns::Error HCErrorWithUnderlyingError(const ns::Error& error, const ns::Error& underlyingError) {
  if (!error) return underlyingError;
  if (!underlyingError || error.userInfo().contains(ns::UnderlyingErrorKey)) return error;
  return error.withUnderlyingError(underlyingError);
}

bool HCErrorOrUnderlyingErrorHasCodeInDomain(const ns::Error& error, std::int64_t code, const std::string& domain) {
  if (!error) return false;
  if (error.domain() == domain && error.code() == code) return true;
  if (auto underlying = error.underlyingError())
    return HCErrorOrUnderlyingErrorHasCodeInDomain(*underlying, code, domain);
  return false;
}

// --- base -------------------------------------------------------------------------------

HCHTTPResponseSerializer::HCHTTPResponseSerializer() : acceptableStatusCodes_(statusRange(200, 100)) {}

std::shared_ptr<HCHTTPResponseSerializer> HCHTTPResponseSerializer::serializer() {
  return std::make_shared<HCHTTPResponseSerializer>();
}

bool HCHTTPResponseSerializer::validateResponse(const HCURLResponsePtr& response, const HCResponseData& data,
                                                ns::Error* error) const {
  auto* http = dynamic_cast<ns::HTTPURLResponse*>(response.get());
  if (!http) return true;
  bool valid = true;
  ns::Error validationError;
  const std::size_t length = data ? data->length() : 0;
  const auto& mime = http->MIMEType();
  if (acceptableContentTypes_ && !(mime && acceptableContentTypes_->contains(*mime)) && !(!mime && length == 0)) {
    valid = false;
    if (length > 0 && hasURL(*http)) {
      const std::string text = ns::format(HCLocalizedString("Request failed: unacceptable content-type: %@"),
                                          mime ? ns::Value(*mime) : ns::Value());
      validationError = ns::Error(HCURLResponseSerializationErrorDomain, ns::URLErrorCannotDecodeContentData,
                                  failureInfo(text, *http, response, data));
    }
  }
  if (acceptableStatusCodes_ && !acceptableStatusCodes_->contains(http->statusCode()) && hasURL(*http)) {
    valid = false;
    const std::string text = ns::format(HCLocalizedString("Request failed: %@ (%ld)"),
                                        ns::HTTPURLResponse::localizedStringForStatusCode(http->statusCode()),
                                        static_cast<long>(http->statusCode()));
    ns::Error statusError(HCURLResponseSerializationErrorDomain, ns::URLErrorBadServerResponse,
                          failureInfo(text, *http, response, data));
    validationError = HCErrorWithUnderlyingError(statusError, validationError);
  }
  if (!valid && error) *error = validationError;
  return valid;
}

std::optional<ns::Value> HCHTTPResponseSerializer::responseObjectForResponse(const HCURLResponsePtr& response,
                                                                             const HCResponseData& data,
                                                                             ns::Error* error) const {
  validateResponse(response, data, error);
  if (!data) return std::nullopt;
  return ns::Value(*data);
}

bool HCHTTPResponseSerializer::passesGate(const HCURLResponsePtr& response, const HCResponseData& data,
                                          ns::Error* error) const {
  if (validateResponse(response, data, error)) return true;
  return error && !HCErrorOrUnderlyingErrorHasCodeInDomain(*error, ns::URLErrorCannotDecodeContentData,
                                                           HCURLResponseSerializationErrorDomain);
}

std::shared_ptr<HCHTTPResponseSerializer> HCHTTPResponseSerializer::copy() const {
  auto copy = std::make_shared<HCHTTPResponseSerializer>();
  copy->acceptableStatusCodes_ = acceptableStatusCodes_;
  copy->acceptableContentTypes_ = acceptableContentTypes_;
  return copy;
}

void HCHTTPResponseSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  if (acceptableStatusCodes_) coder.encodeObject(ns::Value::arrayOf(*acceptableStatusCodes_), "acceptableStatusCodes");
  if (acceptableContentTypes_) coder.encodeObject(encodeStringSet(acceptableContentTypes_), "acceptableContentTypes");
}

void HCHTTPResponseSerializer::decodeBase(ns::KeyedUnarchiver& coder) {
  const ns::Value codes = coder.decodeObject("acceptableStatusCodes");
  if (const ns::Array* items = codes.getArray()) {
    HCIndexSet set;
    for (const auto& item : *items)
      if (auto n = item.getInt()) set.insert(*n);
    acceptableStatusCodes_ = std::move(set);
  } else {
    acceptableStatusCodes_.reset();
  }
  acceptableContentTypes_ = decodeStringSet(coder.decodeObject("acceptableContentTypes"));
}

std::shared_ptr<HCHTTPResponseSerializer> HCHTTPResponseSerializer::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<HCHTTPResponseSerializer>();
  s->decodeBase(coder);
  return s;
}

std::vector<std::string> HCHTTPResponseSerializer::archiveClassNames() {
  return {"HCHTTPResponseSerializer",
          "HCJSONResponseSerializer",
          "HCXMLParserResponseSerializer",
          "HCPropertyListResponseSerializer",
          "HCImageResponseSerializer",
          "HCCompoundResponseSerializer",
          "NSArray",
          "NSSet",
          "NSNumber",
          "NSString"};
}

// --- JSON -------------------------------------------------------------------------------

HCJSONResponseSerializer::HCJSONResponseSerializer() {
  setAcceptableContentTypes(std::set<std::string>{"application/json", "text/json", "text/javascript"});
}

std::shared_ptr<HCJSONResponseSerializer> HCJSONResponseSerializer::serializerWithReadingOptions(unsigned options) {
  auto s = std::make_shared<HCJSONResponseSerializer>();
  s->readingOptions_ = options;
  return s;
}

ns::Value HCJSONObjectByRemovingKeysWithNullValues(const ns::Value& object, unsigned readingOptions) {
  // ns::Value containers are always mutable, so the mutable-containers option changes nothing here.
  if (const ns::Array* items = object.getArray()) {
    ns::Array out;
    out.reserve(items->size());
    for (const auto& item : *items) out.push_back(HCJSONObjectByRemovingKeysWithNullValues(item, readingOptions));
    return ns::Value(std::move(out));
  }
  if (const ns::Dictionary* dict = object.getDictionary()) {
    ns::Dictionary out;
    out.reserve(dict->size());
    for (const auto& [key, value] : *dict) {
      if (value.isNull()) continue;
      out.set(key, value.isContainer() ? HCJSONObjectByRemovingKeysWithNullValues(value, readingOptions) : value);
    }
    return ns::Value(std::move(out));
  }
  return object;
}

std::optional<ns::Value> HCJSONResponseSerializer::responseObjectForResponse(const HCURLResponsePtr& response,
                                                                             const HCResponseData& data,
                                                                             ns::Error* error) const {
  if (!passesGate(response, data, error)) return std::nullopt;
  // Some servers answer an empty reply with a single space.
  if (!data || data->length() == 0 || (data->length() == 1 && data->bytes()[0] == ' ')) return std::nullopt;
  ns::Error parseError;
  std::optional<ns::Value> object = ns::JSON::read(*data, readingOptions_, &parseError);
  if (object && removesKeysWithNullValues_) object = HCJSONObjectByRemovingKeysWithNullValues(*object, readingOptions_);
  if (error) *error = HCErrorWithUnderlyingError(parseError, *error);
  return object;
}

std::shared_ptr<HCHTTPResponseSerializer> HCJSONResponseSerializer::copy() const {
  auto copy = std::make_shared<HCJSONResponseSerializer>();
  copy->readingOptions_ = readingOptions_;
  copy->removesKeysWithNullValues_ = removesKeysWithNullValues_;
  return copy;
}

void HCJSONResponseSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  HCHTTPResponseSerializer::encodeWithCoder(coder);
  coder.encodeObject(ns::Value(static_cast<std::uint64_t>(readingOptions_)), "readingOptions");
  coder.encodeObject(ns::Value(removesKeysWithNullValues_), "removesKeysWithNullValues");
}

std::shared_ptr<HCJSONResponseSerializer> HCJSONResponseSerializer::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<HCJSONResponseSerializer>();
  s->decodeBase(coder);
  s->readingOptions_ = static_cast<unsigned>(coder.decodeObject("readingOptions").unsignedValue());
  s->removesKeysWithNullValues_ = coder.decodeObject("removesKeysWithNullValues").boolValue();
  return s;
}

// --- XML parser -------------------------------------------------------------------------

HCXMLParserResponseSerializer::HCXMLParserResponseSerializer() {
  setAcceptableContentTypes(std::set<std::string>{"application/xml", "text/xml"});
}

std::optional<ns::Value> HCXMLParserResponseSerializer::responseObjectForResponse(const HCURLResponsePtr& response,
                                                                                  const HCResponseData& data,
                                                                                  ns::Error* error) const {
  if (!passesGate(response, data, error)) return std::nullopt;
  return ns::Value(std::make_shared<ns::XMLParser>(data.value_or(ns::Data())));
}

std::shared_ptr<HCHTTPResponseSerializer> HCXMLParserResponseSerializer::copy() const {
  auto copy = std::make_shared<HCXMLParserResponseSerializer>();
  copy->setAcceptableStatusCodes(acceptableStatusCodes());
  copy->setAcceptableContentTypes(acceptableContentTypes());
  return copy;
}

std::shared_ptr<HCXMLParserResponseSerializer> HCXMLParserResponseSerializer::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<HCXMLParserResponseSerializer>();
  s->decodeBase(coder);
  return s;
}

// --- property list ----------------------------------------------------------------------

HCPropertyListResponseSerializer::HCPropertyListResponseSerializer() {
  setAcceptableContentTypes(std::set<std::string>{"application/x-plist"});
}

std::shared_ptr<HCPropertyListResponseSerializer> HCPropertyListResponseSerializer::serializerWithFormat(
    unsigned format, unsigned readOptions) {
  auto s = std::make_shared<HCPropertyListResponseSerializer>();
  s->format_ = format;
  s->readOptions_ = readOptions;
  return s;
}

std::optional<ns::Value> HCPropertyListResponseSerializer::responseObjectForResponse(const HCURLResponsePtr& response,
                                                                                     const HCResponseData& data,
                                                                                     ns::Error* error) const {
  if (!passesGate(response, data, error)) return std::nullopt;
  if (!data) return std::nullopt;
  ns::Error parseError;
  auto object = ns::PropertyList::read(*data, readOptions_, nullptr, &parseError);
  if (error) *error = HCErrorWithUnderlyingError(parseError, *error);
  return object;
}

std::shared_ptr<HCHTTPResponseSerializer> HCPropertyListResponseSerializer::copy() const {
  return serializerWithFormat(format_, readOptions_);
}

void HCPropertyListResponseSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  HCHTTPResponseSerializer::encodeWithCoder(coder);
  coder.encodeObject(ns::Value(static_cast<std::uint64_t>(format_)), "format");
  coder.encodeObject(ns::Value(static_cast<std::uint64_t>(readOptions_)), "readOptions");
}

std::shared_ptr<HCPropertyListResponseSerializer> HCPropertyListResponseSerializer::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<HCPropertyListResponseSerializer>();
  s->decodeBase(coder);
  s->format_ = static_cast<unsigned>(coder.decodeObject("format").unsignedValue());
  s->readOptions_ = static_cast<unsigned>(coder.decodeObject("readOptions").unsignedValue());
  return s;
}

// --- image ------------------------------------------------------------------------------

ui::ImagePtr hc_safeImageWithData(const ns::Data& data) {
  static auto* lock = new dispatch::Mutex();
  dispatch::MutexLock guard(*lock);
  return ui::Image::imageWithData(data);
}

namespace {

ns::Value imageValue(const ui::ImagePtr& image) {
  if (!image) return ns::Value();
  return ns::Value(std::const_pointer_cast<ui::Image>(image));
}

ui::ImagePtr plainImage(const ns::Data& data, double scale) {
  ui::ImagePtr image = hc_safeImageWithData(data);
  if (!image || !image->images().empty()) return image;
  return ui::Image::imageWithCGImage(image->CGImage(), scale, image->imageOrientation());
}

// Whether the header promises a picture small enough to be worth redrawing. A header that
// cannot be read gives false: such data is decoded (and refused) only once. `upright` tells
// whether the header names no orientation other than the natural one.
bool headerAllowsInflation(const ns::Data& data, bool& upright) {
  auto source = cg::ImageSource::createWithData(data);
  if (!source || source->count() == 0) return false;
  const ns::Value properties = source->copyPropertiesAtIndex(0);
  const ns::Value& orientation = properties[cg::ImagePropertyOrientation];
  upright = !orientation.isNumber() || orientation.intValue() == 1;
  const auto width = properties[cg::ImagePropertyPixelWidth].getUInt();
  const auto height = properties[cg::ImagePropertyPixelHeight].getUInt();
  if (!width || !height || *width == 0 || *height == 0) return false;
  if (*width > HCImageResponseSerializer::InflationPixelLimit / *height) return false;
  const auto depth = properties[cg::ImagePropertyDepth].getUInt();
  return !depth || *depth <= 8;
}

ui::ImagePtr inflatedImage(const ns::Data& data, const std::optional<std::string>& MIMEType, double scale) {
  if (data.length() == 0) return nullptr;
  cg::ImageRef bitmap;
  bool upright = false;
  const bool png = MIMEType == "image/png", jpeg = MIMEType == "image/jpeg";
  if ((png || jpeg) && headerAllowsInflation(data, upright)) {
    auto provider = cg::DataProvider::create(data);
    bitmap = png ? cg::Image::createWithPNGDataProvider(provider, true)
                 : cg::Image::createWithJPEGDataProvider(provider, true);
    if (jpeg && bitmap && bitmap->colorSpace() && bitmap->colorSpace()->model() == cg::ColorSpaceModel::CMYK)
      bitmap.reset();
  }
  // The plain decode is needed only for its orientation or as the fallback; an upright
  // picture already decoded above is not decoded a second time.
  ui::ImagePtr image = bitmap && upright ? nullptr : plainImage(data, scale);
  if (!bitmap) {
    if (!image || !image->images().empty()) return image;
    bitmap = image->CGImage();
    if (!bitmap) return nullptr;
  }
  if (!image) image = ui::Image::imageWithCGImage(bitmap, scale);
  const std::size_t width = bitmap->width(), height = bitmap->height();
  if (width * height > HCImageResponseSerializer::InflationPixelLimit || bitmap->bitsPerComponent() > 8) return image;

  auto space = cg::ColorSpace::createDeviceRGB();
  cg::BitmapInfo info = bitmap->bitmapInfo();
  if (space->model() == cg::ColorSpaceModel::RGB) {
    const cg::BitmapInfo alpha = info & cg::BitmapAlphaInfoMask;
    cg::BitmapInfo adjusted = cg::ImageAlphaPremultipliedFirst;
    if (alpha == cg::ImageAlphaNone) adjusted = cg::ImageAlphaNoneSkipFirst;
    if (alpha == cg::ImageAlphaNoneSkipLast || alpha == cg::ImageAlphaNoneSkipFirst) adjusted = alpha;
    info = (info & ~cg::BitmapAlphaInfoMask) | adjusted;
  }
  auto context = cg::Context::createBitmap(nullptr, width, height, bitmap->bitsPerComponent(), 0, space, info);
  if (!context) return image;
  context->drawImage(cg::Rect{{0, 0}, {static_cast<double>(width), static_cast<double>(height)}}, bitmap);
  auto drawn = context->makeImage();
  if (!drawn) return image;
  return ui::Image::imageWithCGImage(drawn, scale, image->imageOrientation());
}

}  // namespace

HCImageResponseSerializer::HCImageResponseSerializer() : imageScale_(cg::mainScreenScale()) {
  setAcceptableContentTypes(std::set<std::string>{"image/tiff", "image/jpeg", "image/gif", "image/png", "image/ico",
                                                  "image/x-icon", "image/bmp", "image/x-bmp", "image/x-xbitmap",
                                                  "image/x-win-bitmap"});
}

std::optional<ns::Value> HCImageResponseSerializer::responseObjectForResponse(const HCURLResponsePtr& response,
                                                                              const HCResponseData& data,
                                                                              ns::Error* error) const {
  if (!passesGate(response, data, error)) return std::nullopt;
  const ns::Data bytes = data.value_or(ns::Data());
  ui::ImagePtr image;
  if (inflates_) {
    image = inflatedImage(bytes, response ? response->MIMEType() : std::nullopt, imageScale_);
  } else if (bytes.length() > 0) {
    image = plainImage(bytes, imageScale_);
  }
  if (!image) return std::nullopt;
  return imageValue(image);
}

std::shared_ptr<HCHTTPResponseSerializer> HCImageResponseSerializer::copy() const {
  auto copy = std::make_shared<HCImageResponseSerializer>();
  copy->imageScale_ = imageScale_;
  copy->inflates_ = inflates_;
  return copy;
}

void HCImageResponseSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  HCHTTPResponseSerializer::encodeWithCoder(coder);
  coder.encodeObject(ns::Value(imageScale_), "imageScale");
  coder.encodeBool(inflates_, "automaticallyInflatesResponseImage");
}

std::shared_ptr<HCImageResponseSerializer> HCImageResponseSerializer::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<HCImageResponseSerializer>();
  s->decodeBase(coder);
  s->imageScale_ = coder.decodeObject("imageScale").doubleValue();
  s->inflates_ = coder.decodeBool("automaticallyInflatesResponseImage");
  return s;
}

// --- compound ---------------------------------------------------------------------------

std::shared_ptr<HCCompoundResponseSerializer> HCCompoundResponseSerializer::compoundSerializerWithResponseSerializers(
    Serializers serializers) {
  auto s = std::make_shared<HCCompoundResponseSerializer>();
  s->serializers_ = std::move(serializers);
  return s;
}

std::optional<ns::Value> HCCompoundResponseSerializer::responseObjectForResponse(const HCURLResponsePtr& response,
                                                                                 const HCResponseData& data,
                                                                                 ns::Error* error) const {
  for (const auto& member : serializers_) {
    if (!member) continue;
    ns::Error memberError;
    auto object = member->responseObjectForResponse(response, data, &memberError);
    if (object) {
      if (error) *error = HCErrorWithUnderlyingError(memberError, *error);
      return object;
    }
  }
  return HCHTTPResponseSerializer::responseObjectForResponse(response, data, error);
}

std::shared_ptr<HCHTTPResponseSerializer> HCCompoundResponseSerializer::copy() const {
  return compoundSerializerWithResponseSerializers(serializers_);
}

void HCCompoundResponseSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  HCHTTPResponseSerializer::encodeWithCoder(coder);
  ns::Array members;
  for (const auto& member : serializers_)
    if (member) members.push_back(ns::Value(member));
  coder.encodeObject(ns::Value(std::move(members)), "responseSerializers");
}

std::shared_ptr<HCCompoundResponseSerializer> HCCompoundResponseSerializer::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<HCCompoundResponseSerializer>();
  s->decodeBase(coder);
  const ns::Value archived = coder.decodeObject("responseSerializers");
  if (const ns::Array* members = archived.getArray()) {
    for (const auto& member : *members)
      if (auto serializer = member.getObject<HCHTTPResponseSerializer>()) s->serializers_.push_back(serializer);
  }
  return s;
}
