/*
 * Checks HTTP responses and turns their bodies into values: raw data, JSON, an XML parser, a
 * property list or an image. Each format serializer first calls passesGate, which runs
 * validateResponse and decides whether the body is still worth decoding, and then decodes it.
 * Validation and decoding errors are merged into one chain through HCErrorWithUnderlyingError. The
 * compound serializer tries its members in order and falls back to the raw body. Acceptable status
 * codes and content types sit in immutable sets that instances share by pointer, so changing them
 * means swapping the pointer.
 */
#include "httpclient/HCURLResponseSerialization.h"

#include "cg/ImageContext.h"
#include "dispatch/Mutex.h"
#include "httpclient/HCNetworkingStrings.h"
#include "httpclient/HCURLResponseSerializationSupport.h"
#include "ns/JSON.h"
#include "ns/PropertyList.h"
#include "ns/XMLParser.h"

namespace {

// The value itself is of no interest: initializing it runs the lambda during static
// initialization, which ties each archived class name to its C++ type. The names must match those
// in archiveClassNames.
const bool kHCURLResponseSerializationRegistered = [] {
  ns::KeyedUnarchiver::registerClass<HCHTTPResponseSerializer>("HCHTTPResponseSerializer");
  ns::KeyedUnarchiver::registerClass<HCJSONResponseSerializer>("HCJSONResponseSerializer");
  ns::KeyedUnarchiver::registerClass<HCXMLParserResponseSerializer>("HCXMLParserResponseSerializer");
  ns::KeyedUnarchiver::registerClass<HCPropertyListResponseSerializer>("HCPropertyListResponseSerializer");
  ns::KeyedUnarchiver::registerClass<HCImageResponseSerializer>("HCImageResponseSerializer");
  ns::KeyedUnarchiver::registerClass<HCCompoundResponseSerializer>("HCCompoundResponseSerializer");
  return true;
}();

// Covers first up to but not including first + length: statusRange(200, 100) holds 200 to 299. A
// length of zero or less gives an empty set.
HCIndexSet statusRange(std::int64_t first, std::int64_t length) {
  HCIndexSet set;
  for (std::int64_t i = 0; i < length; ++i) set.insert(first + i);
  return set;
}

}  // namespace

// --- errors -----------------------------------------------------------------------------

ns::Error HCErrorWithUnderlyingError(const ns::Error& error, const ns::Error& underlyingError) {
  // With no outer error, the underlying one stands on its own. This lets callers pass a possibly
  // empty parse error together with an earlier validation error and keep whichever exists.
  if (!error) return underlyingError;
  // An error that already names its cause is returned unchanged, so an existing chain is not
  // overwritten; in that case underlyingError is dropped.
  if (!underlyingError || error.userInfo().contains(ns::UnderlyingErrorKey)) return error;
  return error.withUnderlyingError(underlyingError);
}

bool HCErrorOrUnderlyingErrorHasCodeInDomain(const ns::Error& error, std::int64_t code, const std::string& domain) {
  if (!error) return false;
  // Domain and code must match on the same error; a domain from one link and a code from another
  // do not count.
  if (error.domain() == domain && error.code() == code) return true;
  // Walks down the chain one cause at a time and ends at the first match or at an error with no
  // cause.
  if (auto underlying = error.underlyingError())
    return HCErrorOrUnderlyingErrorHasCodeInDomain(*underlying, code, domain);
  return false;
}

// --- base -------------------------------------------------------------------------------

HCHTTPResponseSerializer::HCHTTPResponseSerializer() {
  // The default sets are built once, on first use, and then shared by pointer, so creating a
  // serializer does not rebuild a hundred-entry set. They are never freed, which means no
  // destructor runs on them at process exit while a serializer might still be in use.
  static const auto* const kDefaultCodes =
      new StatusCodes(std::make_shared<const std::optional<HCIndexSet>>(statusRange(200, 100)));
  // Holds an empty optional, meaning no content-type set at all, which is different from a set
  // with no entries.
  static const auto* const kNoTypes = new ContentTypes(std::make_shared<const std::optional<std::set<std::string>>>());
  acceptableStatusCodes_ = *kDefaultCodes;
  acceptableContentTypes_ = *kNoTypes;
}

void HCHTTPResponseSerializer::setAcceptableStatusCodes(std::optional<HCIndexSet> codes) {
  // Allocates a new holder instead of editing the current one, because other serializers may point
  // to the same holder and must not see the change. Passing nullopt removes the set.
  acceptableStatusCodes_ = std::make_shared<const std::optional<HCIndexSet>>(std::move(codes));
}

void HCHTTPResponseSerializer::setAcceptableContentTypes(std::optional<std::set<std::string>> types) {
  acceptableContentTypes_ = std::make_shared<const std::optional<std::set<std::string>>>(std::move(types));
}

// Builds a holder that subclasses keep in a static and share among their instances.
HCHTTPResponseSerializer::ContentTypes HCHTTPResponseSerializer::makeContentTypes(std::set<std::string> types) {
  return std::make_shared<const std::optional<std::set<std::string>>>(std::move(types));
}

std::shared_ptr<HCHTTPResponseSerializer> HCHTTPResponseSerializer::serializer() {
  return std::make_shared<HCHTTPResponseSerializer>();
}

bool HCHTTPResponseSerializer::validateResponse(const HCURLResponsePtr& response, const HCResponseData& data,
                                                ns::Error* error) const {
  // Passes this serializer's two sets to the common validator. The sets are dereferenced without a
  // check, so the pointers must never be null; the constructor and the setters always give them a
  // holder.
  return HCValidateHTTPResponse(response, data,
                                {*acceptableStatusCodes_, *acceptableContentTypes_, HCLocalizedString,
                                 /*acceptsEmptyUntypedReply=*/true, /*attachesEmptyData=*/true},
                                error);
}

std::optional<ns::Value> HCHTTPResponseSerializer::responseObjectForResponse(const HCURLResponsePtr& response,
                                                                             const HCResponseData& data,
                                                                             ns::Error* error) const {
  // The verdict reaches the caller through *error; the body goes back either way.
  (void)validateResponse(response, data, error);
  // A missing body has no value to return, but a body of zero length does and comes back as empty
  // data.
  if (!data) return std::nullopt;
  return ns::Value(*data);
}

bool HCHTTPResponseSerializer::passesGate(const HCURLResponsePtr& response, const HCResponseData& data,
                                          ns::Error* error) const {
  // A valid response passes at once. A refused one may still pass, so that the body of an error
  // reply can be decoded and returned together with the validation error.
  if (validateResponse(response, data, error)) return true;
  // Two cases stop decoding: the caller gave no error pointer, so the refusal could not be
  // reported, or the error chain contains the cannot-decode-content code. If validation refuses a
  // reply under some other code, the body is decoded and *error keeps the refusal.
  return error && !HCErrorOrUnderlyingErrorHasCodeInDomain(*error, ns::URLErrorCannotDecodeContentData,
                                                           HCURLResponseSerializationErrorDomain);
}

std::shared_ptr<HCHTTPResponseSerializer> HCHTTPResponseSerializer::copy() const {
  auto copy = std::make_shared<HCHTTPResponseSerializer>();
  // Copies the pointers, not the sets. Both serializers share them until a setter on either one
  // swaps in a new holder.
  copy->acceptableStatusCodes_ = acceptableStatusCodes_;
  copy->acceptableContentTypes_ = acceptableContentTypes_;
  return copy;
}

// A set that is absent writes no key, so the archive itself shows the difference between no
// restriction set and an empty one.
void HCHTTPResponseSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  if (const auto& codes = acceptableStatusCodes())
    coder.encodeObject(ns::Value::arrayOf(*codes), "acceptableStatusCodes");
  if (const auto& types = acceptableContentTypes())
    coder.encodeObject(ns::Value::arrayOf(*types), "acceptableContentTypes");
}

// Goes through the setters, so the decoded sets replace the defaults the constructor of the
// concrete class installed.
void HCHTTPResponseSerializer::decodeBase(ns::KeyedUnarchiver& coder) {
  setAcceptableStatusCodes(HCDecodeIndexSet(coder.decodeObject("acceptableStatusCodes")));
  setAcceptableContentTypes(HCDecodeStringSet(coder.decodeObject("acceptableContentTypes")));
}

std::shared_ptr<HCHTTPResponseSerializer> HCHTTPResponseSerializer::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<HCHTTPResponseSerializer>();
  s->decodeBase(coder);
  return s;
}

// Lists every class this file registers, since a compound archive can contain any of them, plus
// the collection, number and string classes used for the sets and options.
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
  // Replaces the base's empty type setting. The set is built once and shared by all JSON
  // serializers that have not been given their own.
  static const auto* const kTypes =
      new ContentTypes(makeContentTypes({"application/json", "text/json", "text/javascript"}));
  useContentTypes(*kTypes);
}

std::shared_ptr<HCJSONResponseSerializer> HCJSONResponseSerializer::serializerWithReadingOptions(unsigned options) {
  auto s = std::make_shared<HCJSONResponseSerializer>();
  s->readingOptions_ = options;
  return s;
}

ns::Value HCJSONObjectByRemovingKeysWithNullValues(const ns::Value& object, unsigned readingOptions) {
  // ns::Value containers are always mutable, so the mutable-containers option changes nothing here.
  if (const ns::Array* items = object.getArray()) {
    // Null items in an array are kept, because dropping them would shift the positions of the
    // others; only dictionary keys are removed. For example, {"a":null,"b":[null,{"c":null}]}
    // becomes {"b":[null,{}]}.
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
      // Only containers need the recursive call; other values are copied as they are. A dictionary
      // left with no keys stays in place as an empty dictionary.
      out.set(key, value.isContainer() ? HCJSONObjectByRemovingKeysWithNullValues(value, readingOptions) : value);
    }
    return ns::Value(std::move(out));
  }
  return object;
}

std::optional<ns::Value> HCJSONResponseSerializer::responseObjectForResponse(const HCURLResponsePtr& response,
                                                                             const HCResponseData& data,
                                                                             ns::Error* error) const {
  // The gate runs before the empty-body test, so even a reply with nothing to decode has its
  // validation error reported.
  if (!passesGate(response, data, error)) return std::nullopt;
  // Some servers answer an empty reply with a single space.
  if (!data || data->length() == 0 || (data->length() == 1 && data->bytes()[0] == ' ')) return std::nullopt;
  ns::Error parseError;
  std::optional<ns::Value> object = ns::JSON::read(*data, readingOptions_, &parseError);
  // Nulls are stripped only after a successful parse, and only when the option is on.
  if (object && removesKeysWithNullValues_) object = HCJSONObjectByRemovingKeysWithNullValues(*object, readingOptions_);
  // A parse error becomes the outer error with the validation error as its cause. After a clean
  // parse parseError is empty, so *error keeps whatever validation left there.
  if (error) *error = HCErrorWithUnderlyingError(parseError, *error);
  return object;
}

std::shared_ptr<HCHTTPResponseSerializer> HCJSONResponseSerializer::copy() const {
  auto copy = std::make_shared<HCJSONResponseSerializer>();
  copy->readingOptions_ = readingOptions_;
  copy->removesKeysWithNullValues_ = removesKeysWithNullValues_;
  return copy;
}

// Base keys are written first, then the two JSON settings as number objects. initWithCoder reads
// them back with decodeObject, so the kind of encoding has to match on both sides.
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
  static const auto* const kTypes = new ContentTypes(makeContentTypes({"application/xml", "text/xml"}));
  useContentTypes(*kTypes);
}

// Returns a parser over the body, not a parsed document, so the only errors reported here come
// from the gate. A missing body is replaced by empty data, which means a response that passes the
// gate yields a value.
std::optional<ns::Value> HCXMLParserResponseSerializer::responseObjectForResponse(const HCURLResponsePtr& response,
                                                                                  const HCResponseData& data,
                                                                                  ns::Error* error) const {
  if (!passesGate(response, data, error)) return std::nullopt;
  return ns::Value(std::make_shared<ns::XMLParser>(data.value_or(ns::Data())));
}

std::shared_ptr<HCHTTPResponseSerializer> HCXMLParserResponseSerializer::copy() const {
  auto copy = std::make_shared<HCXMLParserResponseSerializer>();
  // The setters store fresh holders, so the copy starts with equal sets that it does not share
  // with the original.
  copy->setAcceptableStatusCodes(acceptableStatusCodes());
  copy->setAcceptableContentTypes(acceptableContentTypes());
  return copy;
}

// This serializer adds no settings of its own, so restoring the base state is enough.
std::shared_ptr<HCXMLParserResponseSerializer> HCXMLParserResponseSerializer::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<HCXMLParserResponseSerializer>();
  s->decodeBase(coder);
  return s;
}

// --- property list ----------------------------------------------------------------------

HCPropertyListResponseSerializer::HCPropertyListResponseSerializer() {
  static const auto* const kTypes = new ContentTypes(makeContentTypes({"application/x-plist"}));
  useContentTypes(*kTypes);
}

std::shared_ptr<HCPropertyListResponseSerializer> HCPropertyListResponseSerializer::serializerWithFormat(
    unsigned format, unsigned readOptions) {
  auto s = std::make_shared<HCPropertyListResponseSerializer>();
  s->format_ = format;
  s->readOptions_ = readOptions;
  return s;
}

// Only a missing body ends early; a body of zero length still goes to the property-list reader,
// and its verdict is reported.
std::optional<ns::Value> HCPropertyListResponseSerializer::responseObjectForResponse(const HCURLResponsePtr& response,
                                                                                     const HCResponseData& data,
                                                                                     ns::Error* error) const {
  if (!passesGate(response, data, error)) return std::nullopt;
  if (!data) return std::nullopt;
  ns::Error parseError;
  auto object = ns::PropertyList::read(*data, readOptions_, nullptr, &parseError);
  // Merges as the JSON serializer does: the parse error goes outside and the validation error
  // becomes its cause.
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

// The constructor runs first, so the format's default content type is in place until decodeBase
// replaces it with the archived set.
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
  // One process-wide lock makes image creation through this function run one call at a time. It
  // covers only callers that come through here; a direct call to imageWithData is not held back.
  // The mutex is never destroyed, so late calls during exit still find it.
  static auto* lock = new dispatch::Mutex();
  dispatch::MutexLock guard(*lock);
  return ui::Image::imageWithData(data);
}

namespace {

// Wraps the image as a shared object, so the value keeps it alive. The cast drops const only
// because the wrapped type is non-const.
ns::Value imageValue(const ui::ImagePtr& image) {
  if (!image) return ns::Value();
  return ns::Value(std::const_pointer_cast<ui::Image>(image));
}

}  // namespace

// The screen scale is read once, at construction; a later change of the screen does not affect an
// existing serializer.
HCImageResponseSerializer::HCImageResponseSerializer() : imageScale_(cg::mainScreenScale()) {
  static const auto* const kTypes = new ContentTypes(
      makeContentTypes({"image/tiff", "image/jpeg", "image/gif", "image/png", "image/ico", "image/x-icon", "image/bmp",
                        "image/x-bmp", "image/x-xbitmap", "image/x-win-bitmap"}));
  useContentTypes(*kTypes);
}

std::optional<ns::Value> HCImageResponseSerializer::responseObjectForResponse(const HCURLResponsePtr& response,
                                                                              const HCResponseData& data,
                                                                              ns::Error* error) const {
  if (!passesGate(response, data, error)) return std::nullopt;
  // A missing body is treated like an empty one, so both branches below work on a real data
  // object.
  const ns::Data bytes = data.value_or(ns::Data());
  ui::ImagePtr image;
  if (inflates_) {
    // The response may be null, in which case there is no MIME type to pass on. Unlike the branch
    // below, this one is taken for an empty body too.
    image = HCInflatedImage(bytes, response ? response->MIMEType() : std::nullopt, imageScale_);
  } else if (bytes.length() > 0) {
    image = HCDecodedImage(bytes, imageScale_);
  }
  // A failed decode is reported as no object, without adding an error; *error holds only what the
  // gate put there.
  if (!image) return std::nullopt;
  return imageValue(image);
}

std::shared_ptr<HCHTTPResponseSerializer> HCImageResponseSerializer::copy() const {
  auto copy = std::make_shared<HCImageResponseSerializer>();
  copy->imageScale_ = imageScale_;
  copy->inflates_ = inflates_;
  return copy;
}

// The scale goes out as a number object and the flag as a plain bool, and initWithCoder has to use
// the matching decode call for each.
void HCImageResponseSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  HCHTTPResponseSerializer::encodeWithCoder(coder);
  coder.encodeObject(ns::Value(imageScale_), "imageScale");
  coder.encodeBool(inflates_, "automaticallyInflatesResponseImage");
}

std::shared_ptr<HCImageResponseSerializer> HCImageResponseSerializer::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<HCImageResponseSerializer>();
  s->decodeBase(coder);
  // Overrides the scale the constructor took from the current screen, so a restored serializer
  // keeps the scale it was archived with.
  s->imageScale_ = coder.decodeObject("imageScale").doubleValue();
  s->inflates_ = coder.decodeBool("automaticallyInflatesResponseImage");
  return s;
}

// --- compound ---------------------------------------------------------------------------

std::shared_ptr<HCCompoundResponseSerializer> HCCompoundResponseSerializer::compoundSerializerWithResponseSerializers(
    Serializers serializers) {
  // Takes the list in the order given, and that order is the order in which members are tried.
  auto s = std::make_shared<HCCompoundResponseSerializer>();
  s->serializers_ = std::move(serializers);
  return s;
}

std::optional<ns::Value> HCCompoundResponseSerializer::responseObjectForResponse(const HCURLResponsePtr& response,
                                                                                 const HCResponseData& data,
                                                                                 ns::Error* error) const {
  for (const auto& member : serializers_) {
    // Null entries are tolerated and skipped, here as well as when archiving.
    if (!member) continue;
    // Each member gets a fresh error, so the complaints of members that return nothing are
    // discarded. Because this pointer is never null, a member's gate can let a refused response
    // through even when the caller passed no error pointer.
    ns::Error memberError;
    auto object = member->responseObjectForResponse(response, data, &memberError);
    // The first member that returns an object wins. A plain HCHTTPResponseSerializer returns any
    // body that is present, so members placed after it are reached only when there is no body.
    if (object) {
      if (error) *error = HCErrorWithUnderlyingError(memberError, *error);
      return object;
    }
  }
  // With no taker, the compound acts as a plain serializer: it validates with its own sets and
  // returns the raw body.
  return HCHTTPResponseSerializer::responseObjectForResponse(response, data, error);
}

std::shared_ptr<HCHTTPResponseSerializer> HCCompoundResponseSerializer::copy() const {
  // The members are handed over as they are and not cloned, so a change made to one of them shows
  // in both compounds.
  return compoundSerializerWithResponseSerializers(serializers_);
}

void HCCompoundResponseSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  HCHTTPResponseSerializer::encodeWithCoder(coder);
  ns::Array members;
  // Null members are left out, so the archived list can be shorter than the original, but the
  // order of the others is kept.
  for (const auto& member : serializers_)
    if (member) members.push_back(ns::Value(member));
  coder.encodeObject(ns::Value(std::move(members)), "responseSerializers");
}

std::shared_ptr<HCCompoundResponseSerializer> HCCompoundResponseSerializer::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<HCCompoundResponseSerializer>();
  s->decodeBase(coder);
  const ns::Value archived = coder.decodeObject("responseSerializers");
  // Entries that are not response serializers are ignored. If nothing usable is found the list
  // stays empty, and the compound then goes straight to its raw-body fallback.
  if (const ns::Array* members = archived.getArray()) {
    for (const auto& member : *members)
      if (auto serializer = member.getObject<HCHTTPResponseSerializer>()) s->serializers_.push_back(serializer);
  }
  return s;
}
