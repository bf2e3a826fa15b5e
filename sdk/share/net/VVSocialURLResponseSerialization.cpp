/*
 * Turns a reply's response and body into a value: raw data, parsed JSON, an XML parser, a property
 * list or an image. The format serializers first pass the shared gate, which validates the reply
 * and decides whether the body is still worth parsing, and then do their own decoding. A value and
 * an error can come back together, so a result alone does not mean that the reply was acceptable.
 * The compound serializer tries its members in order and falls back to the raw body. The last part
 * writes serializers to keyed archives and reads them back, base settings before those of the
 * subclass.
 */
#include "share/net/VVSocialURLResponseSerialization.h"

#include <string_view>

#include "cg/ImageContext.h"
#include "httpclient/HCURLResponseSerializationSupport.h"
#include "ns/Format.h"
#include "ns/JSON.h"
#include "ns/PropertyList.h"
#include "ns/XMLParser.h"
#include "share/net/VVSocialNetworkingStrings.h"
#include "share/net/VVSocialTextEncoding.h"

namespace {

// Runs during static initialization, so that an unarchiver can find each class by name. The names
// here and those in archiveClassNames() have to stay in step: a new serializer needs an entry in
// both.
const bool kVVSocialURLResponseSerializationRegistered = [] {
  ns::KeyedUnarchiver::registerClass<VVSocialHTTPResponseSerializer>("VVSocialHTTPResponseSerializer");
  ns::KeyedUnarchiver::registerClass<VVSocialJSONResponseSerializer>("VVSocialJSONResponseSerializer");
  ns::KeyedUnarchiver::registerClass<VVSocialXMLParserResponseSerializer>("VVSocialXMLParserResponseSerializer");
  ns::KeyedUnarchiver::registerClass<VVSocialPropertyListResponseSerializer>("VVSocialPropertyListResponseSerializer");
  ns::KeyedUnarchiver::registerClass<VVSocialImageResponseSerializer>("VVSocialImageResponseSerializer");
  ns::KeyedUnarchiver::registerClass<VVSocialCompoundResponseSerializer>("VVSocialCompoundResponseSerializer");
  return true;
}();

// Validation and its errors are shared with the HTTP client, under the same domain and keys.
static_assert(std::string_view(VVSocialURLResponseSerializationErrorDomain) == HCURLResponseSerializationErrorDomain);
// string_view makes the comparison go by characters; comparing the two pointers would say nothing
// about the texts.
static_assert(std::string_view(VVSocialNetworkingOperationFailingURLResponseErrorKey) ==
              HCNetworkingOperationFailingURLResponseErrorKey);
static_assert(std::string_view(VVSocialNetworkingOperationFailingURLResponseDataErrorKey) ==
              HCNetworkingOperationFailingURLResponseDataErrorKey);

}  // namespace

ns::Error VVSocialAttachUnderlyingError(const ns::Error& error, const ns::Error& underlyingError) {
  return HCErrorWithUnderlyingError(error, underlyingError);
}

// Looks at the error and at the errors beneath it, so a decode error is still found after another
// error has been wrapped around it. passesGate() relies on this to tell a wrong kind of body from
// other failures.
bool VVSocialIsContentDecodeError(const ns::Error& error) {
  return HCErrorOrUnderlyingErrorHasCodeInDomain(error, ns::URLErrorCannotDecodeContentData,
                                                 VVSocialURLResponseSerializationErrorDomain);
}

VVSocialHTTPResponseSerializer::VVSocialHTTPResponseSerializer() {
  VVSocialIndexSet codes;
  // 200 to 299 are accepted; 300 is the first code left out.
  for (std::int64_t code = 200; code < 300; ++code) codes.insert(code);
  acceptableStatusCodes_ = std::move(codes);
}

// Hands this object's two sets to the shared validator, so a subclass changes what is accepted by
// setting the sets, as the constructors below do with content types. The localizing function goes
// along to give the messages the share client's texts.
bool VVSocialHTTPResponseSerializer::validateResponse(const VVSocialURLResponsePtr& response,
                                                      const VVSocialResponseData& data, ns::Error* error) const {
  return HCValidateHTTPResponse(response, data,
                                {acceptableStatusCodes_, acceptableContentTypes_, VVSocialLocalizedString,
                                 /*acceptsEmptyUntypedReply=*/false, /*attachesEmptyData=*/false},
                                error);
}

std::optional<ns::Value> VVSocialHTTPResponseSerializer::responseObjectForResponse(
    const VVSocialURLResponsePtr& response, const VVSocialResponseData& data, ns::Error* error) const {
  // The verdict reaches the caller through *error; the body goes back either way.
  (void)validateResponse(response, data, error);
  // Nullopt means only that there was no body. A 404 with a body returns that body and leaves the
  // verdict in *error, so the result cannot be used as a success test.
  if (!data) return std::nullopt;
  return ns::Value(*data);
}

// Decides whether a subclass goes on to parse. A reply that fails validation is still parsed when
// the failure is not a content decode error: the JSON body of a 500, for example, can reach the
// caller beside the status error. That needs somewhere to put the error, so with a null `error` a
// failed validation stops the parsing.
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

// Works in four steps: gate, text decoding, JSON parse, optional removal of nulls. Nullopt can
// come from the gate, from a body that does not decode or is blank, or from a failed parse; only
// the last step of the method adds a parse error to *error.
std::optional<ns::Value> VVSocialJSONResponseSerializer::responseObjectForResponse(
    const VVSocialURLResponsePtr& response, const VVSocialResponseData& data, ns::Error* error) const {
  if (!passesGate(response, data, error)) return std::nullopt;
  std::uint64_t encoding = stringEncoding();
  // A charset named by the reply wins over stringEncoding(). A name that is not recognized leaves
  // the configured encoding in place and does not fail the reply.
  if (response && response->textEncodingName())
    if (auto declared = VVSocialStringEncodingForIANACharSetName(*response->textEncodingName())) encoding = *declared;
  bool loneSurrogate = false;
  const std::optional<std::string> text = VVSocialDecodeString(data.value_or(ns::Data()), encoding, &loneSurrogate);
  // An undecodable, empty or single-space body is no value and adds no error: *error stays as
  // validation left it. Two spaces are not caught here and go to the parser.
  if (!text || *text == " " || text->empty()) return std::nullopt;
  ns::Error parseError;
  // Stays empty when the text has a lone surrogate: an error is built in place of a parse, and the
  // removal of nulls is then skipped as well.
  std::optional<ns::Value> object;
  if (loneSurrogate)
    parseError =
        ns::Error(VVSocialURLResponseSerializationErrorDomain, ns::URLErrorCannotDecodeContentData,
                  ns::Value::dictionary(
                      {{ns::LocalizedDescriptionKey, VVSocialLocalizedString("Data failed decoding as a UTF-8 string")},
                       {ns::LocalizedFailureReasonErrorKey,
                        ns::format(VVSocialLocalizedString("Could not decode string: %@"), *text)}}));
  else
    object = ns::JSON::read(*text, readingOptions_, &parseError);
  // The reading options are passed on with the parsed object to the removal step.
  if (object && removesKeysWithNullValues_) object = VVSocialJSONRemovingNullValues(*object, readingOptions_);
  // *error is read here as well as written, since it still holds what validation left. With broken
  // JSON in a 500 reply, the parse error comes out on top with the status error beneath it. After
  // a good parse the first argument is an empty error.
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

// Hands back a parser over the body and does not run it, so malformed XML is not reported through
// *error; the caller finds out when it parses. A missing body gives a parser over empty data.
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
  // A missing body ends here with *error untouched. A body that is present but empty goes on to
  // the parser, which then decides.
  if (!data) return std::nullopt;
  ns::Error parseError;
  // readOptions_ steers the parse; format_ is not passed to it.
  auto object = ns::PropertyList::read(*data, readOptions_, nullptr, &parseError);
  // As for JSON, the parse error goes on top of whatever validation left in *error.
  if (error) *error = VVSocialAttachUnderlyingError(parseError, *error);
  return object;
}

std::shared_ptr<VVSocialHTTPResponseSerializer> VVSocialPropertyListResponseSerializer::copy() const {
  return serializerWithFormat(format_, readOptions_);
}

// --- image ------------------------------------------------------------------------------

static_assert(VVSocialImageResponseSerializer::InflationPixelLimit == HCImageResponseSerializer::InflationPixelLimit);

// The scale is read once, at construction, so a serializer does not follow a later change of the
// main screen's scale.
VVSocialImageResponseSerializer::VVSocialImageResponseSerializer() : imageScale_(cg::mainScreenScale()) {
  setAcceptableContentTypes(std::set<std::string>{"image/tiff", "image/jpeg", "image/gif", "image/png", "image/ico",
                                                  "image/x-icon", "image/bmp", "image/x-bmp", "image/x-xbitmap",
                                                  "image/x-win-bitmap"});
}

std::optional<ns::Value> VVSocialImageResponseSerializer::responseObjectForResponse(
    const VVSocialURLResponsePtr& response, const VVSocialResponseData& data, ns::Error* error) const {
  if (!passesGate(response, data, error)) return std::nullopt;
  // A missing body is treated as an empty one. Only the plain decoding branch tests for that; the
  // inflating branch passes the empty bytes on.
  const ns::Data bytes = data.value_or(ns::Data());
  ui::ImagePtr image;
  if (inflates_)
    image = HCInflatedImage(bytes, response ? response->MIMEType() : std::nullopt, imageScale_);
  else if (bytes.length() > 0)
    image = HCDecodedImage(bytes, imageScale_);
  // A body that gives no image adds no error of its own. When validation had passed, nullopt is
  // the only sign of the failure.
  if (!image) return std::nullopt;
  // The cast shares ownership of the same image and makes no copy of its pixels.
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

// The first member that returns a value wins, so order matters. With a JSON member before an image
// member, the image member is tried only when JSON gives nothing. A plain HTTP member returns a
// body whenever there is one, so members placed after it are reached only without data.
std::optional<ns::Value> VVSocialCompoundResponseSerializer::responseObjectForResponse(
    const VVSocialURLResponsePtr& response, const VVSocialResponseData& data, ns::Error* error) const {
  for (const auto& member : serializers_) {
    if (!member) continue;
    // Each member gets an error of its own. It is never null, so passesGate() can let a member
    // parse a reply that failed validation, and the error of a member that gave nothing is dropped
    // with it.
    ns::Error memberError;
    auto object = member->responseObjectForResponse(response, data, &memberError);
    if (object) {
      // The winning member's error, such as a rejected status, is still reported beside its value,
      // with what *error held before beneath it.
      if (error) *error = VVSocialAttachUnderlyingError(memberError, *error);
      return object;
    }
  }
  // No member gave a value: this object's own validation sets the error and the raw body is
  // returned.
  return VVSocialHTTPResponseSerializer::responseObjectForResponse(response, data, error);
}

// The copy has its own list but shares the member serializers, so a change to a member shows in
// both.
std::shared_ptr<VVSocialHTTPResponseSerializer> VVSocialCompoundResponseSerializer::copy() const {
  return compoundSerializerWithResponseSerializers(serializers_);
}

// --- archives ---------------------------------------------------------------------------

void VVSocialHTTPResponseSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  // A set that is absent writes no key, which keeps it apart from an empty set, written as an
  // empty array.
  if (acceptableStatusCodes_) coder.encodeObject(ns::Value::arrayOf(*acceptableStatusCodes_), "acceptableStatusCodes");
  if (acceptableContentTypes_)
    coder.encodeObject(ns::Value::arrayOf(*acceptableContentTypes_), "acceptableContentTypes");
}

// Overwrites both sets, so what the constructor put there, such as 200 to 299, does not survive
// decoding. The subclasses call it before reading their own keys.
void VVSocialHTTPResponseSerializer::decodeBase(ns::KeyedUnarchiver& coder) {
  acceptableStatusCodes_ = HCDecodeIndexSet(coder.decodeObject("acceptableStatusCodes"));
  acceptableContentTypes_ = HCDecodeStringSet(coder.decodeObject("acceptableContentTypes"));
}

std::shared_ptr<VVSocialHTTPResponseSerializer> VVSocialHTTPResponseSerializer::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<VVSocialHTTPResponseSerializer>();
  s->decodeBase(coder);
  return s;
}

// Reading a compound serializer needs the names of its members too, so the whole family is listed
// and not just one class.
std::vector<std::string> VVSocialHTTPResponseSerializer::archiveClassNames() {
  return {"VVSocialHTTPResponseSerializer",      "VVSocialJSONResponseSerializer",
          "VVSocialXMLParserResponseSerializer", "VVSocialPropertyListResponseSerializer",
          "VVSocialImageResponseSerializer",     "VVSocialCompoundResponseSerializer"};
}

// The base keys and the subclass keys share one coder, so a subclass must not reuse a base key
// name. The same holds for the other encoders below.
void VVSocialJSONResponseSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  VVSocialHTTPResponseSerializer::encodeWithCoder(coder);
  coder.encodeObject(ns::Value(static_cast<std::uint64_t>(readingOptions_)), "readingOptions");
  coder.encodeObject(ns::Value(removesKeysWithNullValues_), "removesKeysWithNullValues");
}

std::shared_ptr<VVSocialJSONResponseSerializer> VVSocialJSONResponseSerializer::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<VVSocialJSONResponseSerializer>();
  s->decodeBase(coder);
  // Archived as 64 bits and narrowed back to the unsigned it was written from, so no bits are lost
  // in a round trip.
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
  // Written with encodeBool and read back with decodeBool, unlike the JSON flag, which is archived
  // as an object; each pair has to change together.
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

// Members are archived as objects in list order, the order in which they are tried. Null entries
// are left out, so a list of JSON, null and image comes back with two members.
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
  // A value that is not an array leaves the list empty, and the result then acts as a plain HTTP
  // serializer. Elements that are not response serializers are passed over and do not fail the
  // decoding.
  if (const ns::Array* members = archived.getArray())
    for (const auto& member : *members)
      if (auto serializer = member.getObject<VVSocialHTTPResponseSerializer>()) s->serializers_.push_back(serializer);
  return s;
}
