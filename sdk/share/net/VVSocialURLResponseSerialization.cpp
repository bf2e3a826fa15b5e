#include "share/net/VVSocialURLResponseSerialization.h"

#include "cg/ColorSpace.h"
#include "cg/Context.h"
#include "cg/DataProvider.h"
#include "cg/Geometry.h"
#include "cg/Image.h"
#include "cg/ImageContext.h"
#include "cg/ImageProperties.h"
#include "cg/ImageSource.h"
#include "httpclient/HCURLResponseSerialization.h"
#include "ns/Format.h"
#include "ns/JSON.h"
#include "ns/PropertyList.h"
#include "ns/XMLParser.h"
#include "ns/url/HTTPURLResponse.h"
#include "share/net/VVSocialNetworkingStrings.h"
#include "share/net/VVSocialTextEncoding.h"

namespace {

const bool kRegistered = [] {
  ns::KeyedUnarchiver::registerClass<VVSocialHTTPResponseSerializer>("VVSocialHTTPResponseSerializer");
  ns::KeyedUnarchiver::registerClass<VVSocialJSONResponseSerializer>("VVSocialJSONResponseSerializer");
  ns::KeyedUnarchiver::registerClass<VVSocialXMLParserResponseSerializer>("VVSocialXMLParserResponseSerializer");
  ns::KeyedUnarchiver::registerClass<VVSocialPropertyListResponseSerializer>("VVSocialPropertyListResponseSerializer");
  ns::KeyedUnarchiver::registerClass<VVSocialImageResponseSerializer>("VVSocialImageResponseSerializer");
  ns::KeyedUnarchiver::registerClass<VVSocialCompoundResponseSerializer>("VVSocialCompoundResponseSerializer");
  return true;
}();

bool hasURL(const ns::URLResponse& response) { return !response.url().absoluteString().empty(); }

ns::Value failureInfo(const std::string& description, const VVSocialURLResponsePtr& response,
                      const VVSocialResponseData& data) {
  ns::Value info = ns::Value::dictionary({{ns::LocalizedDescriptionKey, description},
                                          {ns::URLErrorFailingURLErrorKey, std::make_shared<ns::URL>(response->url())},
                                          {VVSocialNetworkingOperationFailingURLResponseErrorKey, response}});
  if (data && !data->empty()) info.set(VVSocialNetworkingOperationFailingURLResponseDataErrorKey, *data);
  return info;
}

}  // namespace

ns::Error VVSocialAttachUnderlyingError(const ns::Error& error, const ns::Error& underlyingError) {
  return HCErrorWithUnderlyingError(error, underlyingError);
}

bool VVSocialIsContentDecodeError(const ns::Error& error) {
  return HCErrorOrUnderlyingErrorHasCodeInDomain(error, ns::URLErrorCannotDecodeContentData,
                                                 VVSocialURLResponseSerializationErrorDomain);
}

VVSocialHTTPResponseSerializer::VVSocialHTTPResponseSerializer() {
  VVSocialIndexSet codes;
  for (std::int64_t code = 200; code < 300; ++code) codes.insert(code);
  acceptableStatusCodes_ = std::move(codes);
}

bool VVSocialHTTPResponseSerializer::validateResponse(const VVSocialURLResponsePtr& response,
                                                      const VVSocialResponseData& data, ns::Error* error) const {
  auto* http = dynamic_cast<ns::HTTPURLResponse*>(response.get());
  if (!http) return true;
  bool valid = true;
  ns::Error validationError;
  const auto& mime = http->MIMEType();
  if (acceptableContentTypes_ && !(mime && acceptableContentTypes_->contains(*mime))) {
    valid = false;
    if (data && !data->empty() && hasURL(*http)) {
      const std::string text = ns::format(VVSocialLocalizedString("Request failed: unacceptable content-type: %@"),
                                          mime ? ns::Value(*mime) : ns::Value());
      validationError = ns::Error(VVSocialURLResponseSerializationErrorDomain, ns::URLErrorCannotDecodeContentData,
                                  failureInfo(text, response, data));
    }
  }
  if (acceptableStatusCodes_ && !acceptableStatusCodes_->contains(http->statusCode()) && hasURL(*http)) {
    valid = false;
    const std::string text = ns::format(VVSocialLocalizedString("Request failed: %@ (%ld)"),
                                        ns::HTTPURLResponse::localizedStringForStatusCode(http->statusCode()),
                                        static_cast<long>(http->statusCode()));
    ns::Error statusError(VVSocialURLResponseSerializationErrorDomain, ns::URLErrorBadServerResponse,
                          failureInfo(text, response, data));
    validationError = VVSocialAttachUnderlyingError(statusError, validationError);
  }
  if (!valid && error) *error = validationError;
  return valid;
}

std::optional<ns::Value> VVSocialHTTPResponseSerializer::responseObjectForResponse(
    const VVSocialURLResponsePtr& response, const VVSocialResponseData& data, ns::Error* error) const {
  validateResponse(response, data, error);
  if (!data) return std::nullopt;
  return ns::Value(*data);
}

bool VVSocialHTTPResponseSerializer::passesGate(const VVSocialURLResponsePtr& response,
                                                const VVSocialResponseData& data, ns::Error* error) const {
  if (validateResponse(response, data, error)) return true;
  return error && !VVSocialIsContentDecodeError(*error);
}

std::shared_ptr<VVSocialHTTPResponseSerializer> VVSocialHTTPResponseSerializer::copy() const {
  auto copy = std::make_shared<VVSocialHTTPResponseSerializer>();
  copy->acceptableStatusCodes_ = acceptableStatusCodes_;
  copy->acceptableContentTypes_ = acceptableContentTypes_;
  return copy;
}

// --- JSON -------------------------------------------------------------------------------

VVSocialJSONResponseSerializer::VVSocialJSONResponseSerializer() {
  setAcceptableContentTypes(std::set<std::string>{"application/json", "text/json", "text/javascript"});
}

std::shared_ptr<VVSocialJSONResponseSerializer> VVSocialJSONResponseSerializer::serializerWithReadingOptions(
    unsigned options) {
  auto s = std::make_shared<VVSocialJSONResponseSerializer>();
  s->readingOptions_ = options;
  return s;
}

ns::Value VVSocialJSONRemovingNullValues(const ns::Value& object, unsigned readingOptions) {
  return HCJSONObjectByRemovingKeysWithNullValues(object, readingOptions);
}

std::optional<ns::Value> VVSocialJSONResponseSerializer::responseObjectForResponse(
    const VVSocialURLResponsePtr& response, const VVSocialResponseData& data, ns::Error* error) const {
  if (!passesGate(response, data, error)) return std::nullopt;
  std::uint64_t encoding = stringEncoding();
  if (response && response->textEncodingName())
    if (auto declared = VVSocialStringEncodingForIANACharSetName(*response->textEncodingName())) encoding = *declared;
  // The text is kept as UTF-8, so encoding it again as UTF-8 cannot fail.
  const std::optional<std::string> text = VVSocialDecodeString(data.value_or(ns::Data()), encoding);
  if (!text || *text == " " || text->empty()) return std::nullopt;
  ns::Error parseError;
  std::optional<ns::Value> object = ns::JSON::read(*text, readingOptions_, &parseError);
  if (object && removesKeysWithNullValues_) object = VVSocialJSONRemovingNullValues(*object, readingOptions_);
  if (error) *error = VVSocialAttachUnderlyingError(parseError, *error);
  return object;
}

std::shared_ptr<VVSocialHTTPResponseSerializer> VVSocialJSONResponseSerializer::copy() const {
  auto copy = std::make_shared<VVSocialJSONResponseSerializer>();
  copy->readingOptions_ = readingOptions_;
  copy->removesKeysWithNullValues_ = removesKeysWithNullValues_;
  return copy;
}

// --- XML parser -------------------------------------------------------------------------

VVSocialXMLParserResponseSerializer::VVSocialXMLParserResponseSerializer() {
  setAcceptableContentTypes(std::set<std::string>{"application/xml", "text/xml"});
}

std::optional<ns::Value> VVSocialXMLParserResponseSerializer::responseObjectForResponse(
    const VVSocialURLResponsePtr& response, const VVSocialResponseData& data, ns::Error* error) const {
  if (!passesGate(response, data, error)) return std::nullopt;
  // ns::XMLParser reads with the network and external entities off.
  return ns::Value(std::make_shared<ns::XMLParser>(data.value_or(ns::Data())));
}

std::shared_ptr<VVSocialHTTPResponseSerializer> VVSocialXMLParserResponseSerializer::copy() const {
  auto copy = std::make_shared<VVSocialXMLParserResponseSerializer>();
  copy->setAcceptableStatusCodes(acceptableStatusCodes());
  copy->setAcceptableContentTypes(acceptableContentTypes());
  return copy;
}

// --- property list ----------------------------------------------------------------------

VVSocialPropertyListResponseSerializer::VVSocialPropertyListResponseSerializer() {
  setAcceptableContentTypes(std::set<std::string>{"application/x-plist"});
}

std::shared_ptr<VVSocialPropertyListResponseSerializer> VVSocialPropertyListResponseSerializer::serializerWithFormat(
    unsigned format, unsigned readOptions) {
  auto s = std::make_shared<VVSocialPropertyListResponseSerializer>();
  s->format_ = format;
  s->readOptions_ = readOptions;
  return s;
}

std::optional<ns::Value> VVSocialPropertyListResponseSerializer::responseObjectForResponse(
    const VVSocialURLResponsePtr& response, const VVSocialResponseData& data, ns::Error* error) const {
  if (!passesGate(response, data, error)) return std::nullopt;
  if (!data) return std::nullopt;
  ns::Error parseError;
  auto object = ns::PropertyList::read(*data, readOptions_, nullptr, &parseError);
  if (error) *error = VVSocialAttachUnderlyingError(parseError, *error);
  return object;
}

std::shared_ptr<VVSocialHTTPResponseSerializer> VVSocialPropertyListResponseSerializer::copy() const {
  return serializerWithFormat(format_, readOptions_);
}

// --- image ------------------------------------------------------------------------------

namespace {

ui::ImagePtr plainImage(const ns::Data& data, double scale) {
  ui::ImagePtr image = ui::Image::imageWithData(data);
  if (!image || !image->images().empty()) return image;
  return ui::Image::imageWithCGImage(image->CGImage(), scale, image->imageOrientation());
}

// Whether the header promises a picture small enough to redraw; an unreadable header gives
// false.
bool headerAllowsInflation(const ns::Data& data) {
  auto source = cg::ImageSource::createWithData(data);
  if (!source || source->count() == 0) return false;
  const ns::Value properties = source->copyPropertiesAtIndex(0);
  const auto width = properties[cg::ImagePropertyPixelWidth].getUInt();
  const auto height = properties[cg::ImagePropertyPixelHeight].getUInt();
  if (!width || !height || *width == 0 || *height == 0) return false;
  if (*width > VVSocialImageResponseSerializer::InflationPixelLimit / *height) return false;
  const auto depth = properties[cg::ImagePropertyDepth].getUInt();
  return !depth || *depth <= 8;
}

ui::ImagePtr inflatedImage(const ns::Data& data, const std::optional<std::string>& MIMEType, double scale) {
  if (data.length() == 0) return nullptr;
  cg::ImageRef bitmap;
  const bool png = MIMEType == "image/png", jpeg = MIMEType == "image/jpeg";
  if ((png || jpeg) && headerAllowsInflation(data)) {
    auto provider = cg::DataProvider::create(data);
    bitmap = png ? cg::Image::createWithPNGDataProvider(provider, true)
                 : cg::Image::createWithJPEGDataProvider(provider, true);
    if (jpeg && bitmap && bitmap->colorSpace() && bitmap->colorSpace()->model() == cg::ColorSpaceModel::CMYK)
      bitmap.reset();
  }
  ui::ImagePtr image = plainImage(data, scale);
  if (!bitmap) {
    if (!image || !image->images().empty()) return image;
    bitmap = image->CGImage();
    if (!bitmap) return nullptr;
  }
  const std::size_t width = bitmap->width(), height = bitmap->height();
  if (width * height > VVSocialImageResponseSerializer::InflationPixelLimit || bitmap->bitsPerComponent() > 8)
    return image;
  auto space = cg::ColorSpace::createDeviceRGB();
  cg::BitmapInfo info = bitmap->bitmapInfo();
  const cg::BitmapInfo alpha = info & cg::BitmapAlphaInfoMask;
  cg::BitmapInfo adjusted = cg::ImageAlphaPremultipliedFirst;
  if (alpha == cg::ImageAlphaNone) adjusted = cg::ImageAlphaNoneSkipFirst;
  if (alpha == cg::ImageAlphaNoneSkipLast || alpha == cg::ImageAlphaNoneSkipFirst) adjusted = alpha;
  info = (info & ~cg::BitmapAlphaInfoMask) | adjusted;
  auto context = cg::Context::createBitmap(nullptr, width, height, bitmap->bitsPerComponent(), 0, space, info);
  if (!context) return image;
  context->drawImage(cg::Rect{{0, 0}, {static_cast<double>(width), static_cast<double>(height)}}, bitmap);
  auto drawn = context->makeImage();
  if (!drawn) return image;
  return ui::Image::imageWithCGImage(drawn, scale, image ? image->imageOrientation() : ui::ImageOrientation::Up);
}

}  // namespace

VVSocialImageResponseSerializer::VVSocialImageResponseSerializer() : imageScale_(cg::mainScreenScale()) {
  setAcceptableContentTypes(std::set<std::string>{"image/tiff", "image/jpeg", "image/gif", "image/png", "image/ico",
                                                  "image/x-icon", "image/bmp", "image/x-bmp", "image/x-xbitmap",
                                                  "image/x-win-bitmap"});
}

std::optional<ns::Value> VVSocialImageResponseSerializer::responseObjectForResponse(
    const VVSocialURLResponsePtr& response, const VVSocialResponseData& data, ns::Error* error) const {
  if (!passesGate(response, data, error)) return std::nullopt;
  const ns::Data bytes = data.value_or(ns::Data());
  ui::ImagePtr image;
  if (inflates_)
    image = inflatedImage(bytes, response ? response->MIMEType() : std::nullopt, imageScale_);
  else if (bytes.length() > 0)
    image = plainImage(bytes, imageScale_);
  if (!image) return std::nullopt;
  return ns::Value(std::const_pointer_cast<ui::Image>(image));
}

std::shared_ptr<VVSocialHTTPResponseSerializer> VVSocialImageResponseSerializer::copy() const {
  auto copy = std::make_shared<VVSocialImageResponseSerializer>();
  copy->imageScale_ = imageScale_;
  copy->inflates_ = inflates_;
  return copy;
}

// --- compound ---------------------------------------------------------------------------

std::shared_ptr<VVSocialCompoundResponseSerializer>
VVSocialCompoundResponseSerializer::compoundSerializerWithResponseSerializers(Serializers serializers) {
  auto s = std::make_shared<VVSocialCompoundResponseSerializer>();
  s->serializers_ = std::move(serializers);
  return s;
}

std::optional<ns::Value> VVSocialCompoundResponseSerializer::responseObjectForResponse(
    const VVSocialURLResponsePtr& response, const VVSocialResponseData& data, ns::Error* error) const {
  for (const auto& member : serializers_) {
    if (!member) continue;
    ns::Error memberError;
    auto object = member->responseObjectForResponse(response, data, &memberError);
    if (object) {
      if (error) *error = VVSocialAttachUnderlyingError(memberError, *error);
      return object;
    }
  }
  return VVSocialHTTPResponseSerializer::responseObjectForResponse(response, data, error);
}

std::shared_ptr<VVSocialHTTPResponseSerializer> VVSocialCompoundResponseSerializer::copy() const {
  return compoundSerializerWithResponseSerializers(serializers_);
}

// --- archives ---------------------------------------------------------------------------

void VVSocialHTTPResponseSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  if (acceptableStatusCodes_) coder.encodeObject(ns::Value::arrayOf(*acceptableStatusCodes_), "acceptableStatusCodes");
  if (acceptableContentTypes_)
    coder.encodeObject(ns::Value::arrayOf(*acceptableContentTypes_), "acceptableContentTypes");
}

void VVSocialHTTPResponseSerializer::decodeBase(ns::KeyedUnarchiver& coder) {
  const ns::Value codes = coder.decodeObject("acceptableStatusCodes");
  if (const ns::Array* items = codes.getArray()) {
    VVSocialIndexSet set;
    for (const auto& item : *items)
      if (auto n = item.getInt()) set.insert(*n);
    acceptableStatusCodes_ = std::move(set);
  } else {
    acceptableStatusCodes_.reset();
  }
  const ns::Value types = coder.decodeObject("acceptableContentTypes");
  if (const ns::Array* items = types.getArray()) {
    std::set<std::string> set;
    for (const auto& item : *items)
      if (item.isString()) set.insert(*item.getString());
    acceptableContentTypes_ = std::move(set);
  } else {
    acceptableContentTypes_.reset();
  }
}

std::shared_ptr<VVSocialHTTPResponseSerializer> VVSocialHTTPResponseSerializer::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<VVSocialHTTPResponseSerializer>();
  s->decodeBase(coder);
  return s;
}

std::vector<std::string> VVSocialHTTPResponseSerializer::archiveClassNames() {
  return {"VVSocialHTTPResponseSerializer",      "VVSocialJSONResponseSerializer",
          "VVSocialXMLParserResponseSerializer", "VVSocialPropertyListResponseSerializer",
          "VVSocialImageResponseSerializer",     "VVSocialCompoundResponseSerializer"};
}

void VVSocialJSONResponseSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  VVSocialHTTPResponseSerializer::encodeWithCoder(coder);
  coder.encodeObject(ns::Value(static_cast<std::uint64_t>(readingOptions_)), "readingOptions");
  coder.encodeObject(ns::Value(removesKeysWithNullValues_), "removesKeysWithNullValues");
}

std::shared_ptr<VVSocialJSONResponseSerializer> VVSocialJSONResponseSerializer::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<VVSocialJSONResponseSerializer>();
  s->decodeBase(coder);
  s->readingOptions_ = static_cast<unsigned>(coder.decodeObject("readingOptions").unsignedValue());
  s->removesKeysWithNullValues_ = coder.decodeObject("removesKeysWithNullValues").boolValue();
  return s;
}

std::shared_ptr<VVSocialXMLParserResponseSerializer> VVSocialXMLParserResponseSerializer::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<VVSocialXMLParserResponseSerializer>();
  s->decodeBase(coder);
  return s;
}

void VVSocialPropertyListResponseSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  VVSocialHTTPResponseSerializer::encodeWithCoder(coder);
  coder.encodeObject(ns::Value(static_cast<std::uint64_t>(format_)), "format");
  coder.encodeObject(ns::Value(static_cast<std::uint64_t>(readOptions_)), "readOptions");
}

std::shared_ptr<VVSocialPropertyListResponseSerializer> VVSocialPropertyListResponseSerializer::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<VVSocialPropertyListResponseSerializer>();
  s->decodeBase(coder);
  s->format_ = static_cast<unsigned>(coder.decodeObject("format").unsignedValue());
  s->readOptions_ = static_cast<unsigned>(coder.decodeObject("readOptions").unsignedValue());
  return s;
}

void VVSocialImageResponseSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  VVSocialHTTPResponseSerializer::encodeWithCoder(coder);
  coder.encodeObject(ns::Value(imageScale_), "imageScale");
  coder.encodeBool(inflates_, "automaticallyInflatesResponseImage");
}

std::shared_ptr<VVSocialImageResponseSerializer> VVSocialImageResponseSerializer::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<VVSocialImageResponseSerializer>();
  s->decodeBase(coder);
  s->imageScale_ = coder.decodeObject("imageScale").doubleValue();
  s->inflates_ = coder.decodeBool("automaticallyInflatesResponseImage");
  return s;
}

void VVSocialCompoundResponseSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  VVSocialHTTPResponseSerializer::encodeWithCoder(coder);
  ns::Array members;
  for (const auto& member : serializers_)
    if (member) members.push_back(ns::Value(std::static_pointer_cast<ns::Object>(member)));
  coder.encodeObject(ns::Value(std::move(members)), "responseSerializers");
}

std::shared_ptr<VVSocialCompoundResponseSerializer> VVSocialCompoundResponseSerializer::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<VVSocialCompoundResponseSerializer>();
  s->decodeBase(coder);
  const ns::Value archived = coder.decodeObject("responseSerializers");
  if (const ns::Array* members = archived.getArray())
    for (const auto& member : *members)
      if (auto serializer = member.getObject<VVSocialHTTPResponseSerializer>()) s->serializers_.push_back(serializer);
  return s;
}
