/*
 * Feeds hand-made responses and bodies straight into the response serializers and checks three
 * results: whether a reply is valid, what object comes out and what error is written. No request
 * is sent. Small builders make the inputs (httpResponse for headers and status, the encode
 * functions for pictures), and each test makes its own serializers, so the tests share no
 * changeable state. Validation comes first because the later suites build on its two codes, -1011
 * for a refused status and -1016 for a refused content type. The last suites combine serializers
 * in a compound and send them through a keyed archive. What differs between the clients is read
 * from constants of the side.
 */
#pragma once

// The response serializer suites both HTTP clients run, typed over a side (HCTestSide,
// VVSocialTestSide), and the helpers their side-only tests share. Included by one test
// source per program, which instantiates the suites for its side.

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cg/ColorSpace.h"
#include "cg/Context.h"
#include "cg/DataProvider.h"
#include "cg/Image.h"
#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/PropertyList.h"
#include "ns/XMLParser.h"
#include "ns/url/HTTPURLResponse.h"
#include "testkit/httpclient/SuiteSupport.h"
#include "ui/Image.h"

namespace {

// Only a label for the responses: validation has to hand it back as the failing URL, which the
// table test compares.
const ns::URL kURL = *ns::URL::URLWithString("http://127.0.0.1/api/reply");

// Leaving contentType empty omits the header altogether, which is a different case from a type
// outside the accepted list.
std::shared_ptr<ns::URLResponse> httpResponse(long status, std::optional<std::string> contentType,
                                              const ns::URL& url = kURL) {
  ns::HTTPHeaderFields fields;
  if (contentType) fields.set("Content-Type", *contentType);
  return std::make_shared<ns::HTTPURLResponse>(url, status, "HTTP/1.1", fields);
}

using suites::bytes;

// The fixtures are empty on purpose of typing alone: a type-parameterized suite needs a class
// template to hang on, and the side arrives in each test as TypeParam.
template <class Side>
class ResponseValidation : public ::testing::Test {};
TYPED_TEST_SUITE_P(ResponseValidation);

template <class Side>
class JSONResponseSerializer : public ::testing::Test {};
TYPED_TEST_SUITE_P(JSONResponseSerializer);

template <class Side>
class XMLParserResponseSerializer : public ::testing::Test {};
TYPED_TEST_SUITE_P(XMLParserResponseSerializer);

template <class Side>
class PropertyListResponseSerializer : public ::testing::Test {};
TYPED_TEST_SUITE_P(PropertyListResponseSerializer);

template <class Side>
class ImageResponseSerializer : public ::testing::Test {};
TYPED_TEST_SUITE_P(ImageResponseSerializer);

template <class Side>
class CompoundResponseSerializer : public ::testing::Test {};
TYPED_TEST_SUITE_P(CompoundResponseSerializer);

template <class Side>
class ResponseSerializerArchiving : public ::testing::Test {};
TYPED_TEST_SUITE_P(ResponseSerializerArchiving);

// --- validation -------------------------------------------------------------------------

TYPED_TEST_P(ResponseValidation, TableOfRepliesAndTheirErrors) {
  using S = TypeParam;
  // One reply and what validating it must give. An absent body and an empty body are separate
  // inputs, hence the optional around the data.
  struct Case {
    const char* name;
    long status;
    std::optional<std::string> contentType;
    std::optional<ns::Data> body;
    // Not implied by code: the wrong-type rows with no body or an empty one are invalid and yet
    // write no error.
    bool valid;
    std::int64_t code;        // 0: no error written
    // Set when both checks fail. For the 500 reply with text/html and a body, the status error
    // -1011 is outermost and the content-type error -1016 lies under it.
    std::int64_t underlying;  // 0: none
  };
  // The rows show that the type check reports an error only when there are bytes to misread, while
  // the status check reports one even for an empty body: text/html with 200 and no bytes gives
  // code 0, but 404 with no bytes gives -1011.
  const Case cases[] = {
      {"204 without type or body", 204, std::nullopt, ns::Data(), S::noContentWithoutTypeIsValid, 0, 0},
      {"200 json", 200, "application/json", bytes("{}"), true, 0, 0},
      {"wrong type, empty body", 200, "text/html", ns::Data(), false, 0, 0},
      {"wrong type, no body", 200, "text/html", std::nullopt, false, 0, 0},
      {"wrong type with body", 200, "text/html", bytes("<p>"), false, -1016, 0},
      {"404 json", 404, "application/json", bytes("{\"e\":1}"), false, -1011, 0},
      {"404 json, empty body", 404, "application/json", ns::Data(), false, -1011, 0},
      {"500 wrong type with body", 500, "text/html", bytes("oops"), false, -1011, -1016},
      {"no type with a body", 200, std::nullopt, bytes("{}"), false, -1016, 0},
  };
  auto serializer = S::JSONResponseSerializer::serializer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = httpResponse(c.status, c.contentType);
    // Made anew for each row, so that code 0 really means nothing was written and not that an
    // earlier row's error was cleared.
    ns::Error error;
    EXPECT_EQ(serializer->validateResponse(response, c.body, &error), c.valid);
    EXPECT_EQ(error.code(), c.code);
    // The remaining checks read the contents of an error, so the rows that write none stop here.
    if (!c.code) continue;
    EXPECT_EQ(error.domain(), S::responseSerializationErrorDomain);
    // Compares pointers: the error has to carry the very response that was validated, not an equal
    // one.
    EXPECT_EQ(error.userInfo()[S::failingURLResponseErrorKey].getObject().get(), response.get());
    // A body with bytes is always expected in the error and an absent one never. For an empty
    // body, as in the row "404 json, empty body", the side's constant decides.
    EXPECT_EQ(error.userInfo().contains(S::failingURLResponseDataErrorKey),
              c.body.has_value() && (!c.body->empty() || S::emptyBodyGoesInTheError));
    // Asserted first because the next line dereferences it.
    ASSERT_TRUE(error.failingURL());
    EXPECT_EQ(error.failingURL()->absoluteString(), kURL.absoluteString());
    auto under = error.underlyingError();
    EXPECT_EQ(under ? under->code() : 0, c.underlying);
  }
}

TYPED_TEST_P(ResponseValidation, DescriptionsNameTheTypeAndTheStatus) {
  using S = TypeParam;
  auto serializer = S::JSONResponseSerializer::serializer();
  ns::Error error;
  // Both calls write into the same error, so the second description also shows that a new failure
  // replaces the error left by the previous one.
  EXPECT_FALSE(serializer->validateResponse(httpResponse(200, "text/html"), bytes("x"), &error));
  EXPECT_EQ(error.localizedDescription(), "Request failed: unacceptable content-type: text/html");
  EXPECT_FALSE(serializer->validateResponse(httpResponse(404, "application/json"), bytes("x"), &error));
  EXPECT_EQ(error.localizedDescription(), "Request failed: not found (404)");
}

TYPED_TEST_P(ResponseValidation, NonHTTPResponsesAndSwitchedOffChecksAreAlwaysValid) {
  using S = TypeParam;
  auto serializer = S::JSONResponseSerializer::serializer();
  // A plain URLResponse has no status code to check. Its type is not one the JSON serializer lists
  // either, so passing shows that both checks are skipped for it, as they are for a null response
  // below.
  auto file = std::make_shared<ns::URLResponse>(ns::URL::fileURLWithPath("/tmp/x.bin"), "application/octet-stream", 3,
                                                std::nullopt);
  ns::Error error;
  EXPECT_TRUE(serializer->validateResponse(file, bytes("abc"), &error));
  EXPECT_TRUE(serializer->validateResponse(nullptr, bytes("abc"), &error));
  EXPECT_FALSE(error);

  // An empty optional switches a check off, unlike an empty set, which would be a list with
  // nothing in it. Both must be off here, since the reply fails by status and by type.
  serializer->setAcceptableContentTypes(std::nullopt);
  serializer->setAcceptableStatusCodes(std::nullopt);
  EXPECT_TRUE(serializer->validateResponse(httpResponse(500, "text/html"), bytes("x"), &error));
  EXPECT_FALSE(error);
}

TYPED_TEST_P(ResponseValidation, BaseSerializerReturnsTheBodyEvenWhenInvalid) {
  using S = TypeParam;
  // The base serializer hands back the raw bytes along with the error, so a caller can get both
  // from one call. A caller must therefore look at the error and not take an object as a sign of
  // success.
  auto serializer = S::HTTPResponseSerializer::serializer();
  for (const auto& [status, type, text] :
       {std::tuple<long, const char*, const char*>{500, "text/plain", "body"}, {404, "text/html", "gone"}}) {
    SCOPED_TRACE(status);
    ns::Error error;
    auto object = serializer->responseObjectForResponse(httpResponse(status, type), bytes(text), &error);
    // Stops before getData is used on a missing object or one of another kind.
    ASSERT_TRUE(object && object->isData());
    EXPECT_EQ(object->getData()->toString(), text);
    EXPECT_EQ(error.code(), -1011);
  }
}

// Serializers made alike may share their default sets: a change to one is its own.
TYPED_TEST_P(ResponseValidation, OneSerializersSetsNeverChangeAnothers) {
  using S = TypeParam;
  auto first = S::JSONResponseSerializer::serializer();
  auto second = S::JSONResponseSerializer::serializer();
  // Copies taken before anything is changed. They are the yardstick for the second serializer and
  // for one made afterwards.
  const auto defaultCodes = second->acceptableStatusCodes();
  const auto defaultTypes = second->acceptableContentTypes();
  ASSERT_TRUE(defaultCodes && defaultTypes);
  // Pins only the number of accepted codes, so that the comparisons below cannot pass on an empty
  // set.
  EXPECT_EQ(defaultCodes->size(), 100u);

  // Replaces both sets on the first serializer. If the setters wrote into storage shared between
  // serializers, the second one would show 418 and text/plain as well.
  first->setAcceptableStatusCodes(std::set<std::int64_t>{418});
  first->setAcceptableContentTypes(std::set<std::string>{"text/plain"});
  EXPECT_EQ(second->acceptableStatusCodes(), defaultCodes);
  EXPECT_EQ(second->acceptableContentTypes(), defaultTypes);
  // A serializer made after the change must still start from the defaults, which a modified shared
  // default would break.
  EXPECT_EQ(S::JSONResponseSerializer::serializer()->acceptableStatusCodes(), defaultCodes);

  auto base = S::HTTPResponseSerializer::serializer();
  // The same rule between an original and its copy: with the copy's status check off, the 500
  // reply passes the copy and is still refused by the original.
  auto copy = base->copy();
  copy->setAcceptableStatusCodes(std::nullopt);
  EXPECT_EQ(base->acceptableStatusCodes(), defaultCodes);
  ns::Error error;
  EXPECT_FALSE(base->validateResponse(httpResponse(500, "text/plain"), bytes("x"), &error));
  EXPECT_TRUE(copy->validateResponse(httpResponse(500, "text/plain"), bytes("x"), &error));
}

// --- JSON -------------------------------------------------------------------------------

TYPED_TEST_P(JSONResponseSerializer, StatusOnlyFailureStillParsesTheBody) {
  using S = TypeParam;
  auto serializer = S::JSONResponseSerializer::serializer();
  ns::Error error;
  // A refused status alone does not stop parsing: the 404 reply gives both the parsed object and
  // the error, so that a server's explanation in the body can be read.
  auto object =
      serializer->responseObjectForResponse(httpResponse(404, "application/json"), bytes("{\"msg\":\"nope\"}"), &error);
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["msg"].stringValue(), "nope");
  EXPECT_EQ(error.code(), -1011);
  // The type was acceptable, so the status error stands alone.
  EXPECT_FALSE(error.underlyingError());
}

TYPED_TEST_P(JSONResponseSerializer, ContentTypeFailureGivesNoObject) {
  using S = TypeParam;
  auto serializer = S::JSONResponseSerializer::serializer();
  ns::Error error;
  // The outer code is the status one, as in the previous test, yet no object comes back. What
  // makes the difference is the content-type error under it: a body of the wrong type is not
  // parsed, even though these bytes are valid JSON.
  EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(500, "text/html"), bytes("{}"), &error));
  EXPECT_EQ(error.code(), -1011);
  EXPECT_EQ(error.underlyingError()->code(), -1016);
  // Without a place for the error the same reply gives no object either.
  EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(404, "application/json"), bytes("{}"), nullptr));
  // Wrong type, empty body: invalid, yet no error and no object.
  ns::Error none;
  // With no error written, a missing object is the only sign of this failure.
  EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(200, "text/html"), ns::Data(), &none));
  EXPECT_FALSE(none);
}

TYPED_TEST_P(JSONResponseSerializer, OneSpaceIsNoObjectTwoSpacesAParseError) {
  using S = TypeParam;
  auto serializer = S::JSONResponseSerializer::serializer();
  ns::Error error;
  // A body of exactly one space counts as an empty reply: neither object nor error. Two spaces get
  // no such treatment and reach the parser, which fails.
  EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(200, "application/json"), bytes(" "), &error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(200, "application/json"), bytes("  "), &error));
  // Parse errors come from the Cocoa domain, not from the serializer's own, so code that handles
  // failures by domain has to know both.
  EXPECT_EQ(error.domain(), ns::CocoaErrorDomain);
  EXPECT_EQ(error.code(), 3840);
}

TYPED_TEST_P(JSONResponseSerializer, ParseErrorCarriesTheStatusErrorUnderIt) {
  using S = TypeParam;
  auto serializer = S::JSONResponseSerializer::serializer();
  ns::Error error;
  // Here both the status and the parsing fail. The parse error is the outer one and the status
  // error moves under it, so code looking for -1011 has to look at the underlying error too.
  EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(502, "application/json"), bytes("{oops"), &error));
  EXPECT_EQ(error.code(), 3840);
  ASSERT_TRUE(error.underlyingError());
  EXPECT_EQ(error.underlyingError()->code(), -1011);
}

TYPED_TEST_P(JSONResponseSerializer, RemovesKeysWithNullValuesRecursively) {
  using S = TypeParam;
  // Runs the removal under two reading options, as the result has to be the same for both.
  for (unsigned options : {0u, 1u}) {
    auto serializer = S::JSONResponseSerializer::serializerWithReadingOptions(options);
    serializer->setRemovesKeysWithNullValues(true);
    // Traced through: "a" goes because its value is null; the null in the array "b" stays, since
    // only dictionary keys are removed and positions must not shift; {"c":null} loses its key and
    // remains as an empty dictionary; "d" is untouched.
    auto object = serializer->responseObjectForResponse(httpResponse(200, "application/json"),
                                                        bytes(R"({"a":null,"b":[null,{"c":null}],"d":1})"), nullptr);
    ASSERT_TRUE(object);
    EXPECT_EQ(*object,
              ns::Value::dictionary({{"b", ns::Value::array({ns::Value(), ns::Value::dictionary()})}, {"d", 1}}));
  }
  // By default the key is kept. Asking contains() as well tells a key with a null value from a key
  // that is not there.
  auto keeping = S::JSONResponseSerializer::serializer();
  auto object =
      keeping->responseObjectForResponse(httpResponse(200, "application/json"), bytes(R"({"a":null})"), nullptr);
  EXPECT_TRUE((*object)["a"].isNull() && object->contains("a"));
}

TYPED_TEST_P(JSONResponseSerializer, CopyKeepsOwnPropertiesButNotTheContentTypes) {
  using S = TypeParam;
  // Each setting differs from what the test expects of a default or is set explicitly, so that a
  // copy that skipped one of them would show.
  auto serializer = S::JSONResponseSerializer::serializerWithReadingOptions(4);
  serializer->setRemovesKeysWithNullValues(true);
  serializer->setAcceptableContentTypes(std::set<std::string>{"text/plain"});
  // The cast doubles as a check that copying yields a JSON serializer and not just its base class.
  auto copy = std::dynamic_pointer_cast<typename S::JSONResponseSerializer>(serializer->copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->readingOptions(), 4u);
  EXPECT_TRUE(copy->removesKeysWithNullValues());
  // The text/plain set above is not carried over: the copy has the default types again. Whoever
  // copies a serializer with its own types has to set them again.
  EXPECT_EQ(copy->acceptableContentTypes(),
            (std::set<std::string>{"application/json", "text/json", "text/javascript"}));
  // Changes the original after the first copy. A second copy has to take the value of that moment,
  // 1, and not the one the serializer was made with.
  serializer->setReadingOptions(1);
  copy = std::dynamic_pointer_cast<typename S::JSONResponseSerializer>(serializer->copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->readingOptions(), 1u);
}

// --- XML and property lists -------------------------------------------------------------

struct ElementCounter : ns::XMLParserDelegate {
  // Element names in the order of their start tags, repeated names included.
  std::vector<std::string> names;
  std::string text;
  void didStartElement(ns::XMLParser&, const std::string& name, const std::optional<std::string>&,
                       const std::optional<std::string>&, const ns::Value&) override {
    names.push_back(name);
  }
  // Appends instead of assigning, because an event-driven parser may report text in several
  // pieces, one or more for each element.
  void foundCharacters(ns::XMLParser&, const std::string& chars) override { text += chars; }
};

TYPED_TEST_P(XMLParserResponseSerializer, AnswersAnUnstartedParserOverTheBody) {
  using S = TypeParam;
  auto serializer = S::XMLParserResponseSerializer::serializer();
  // The object is a parser, not a parsed tree. The serializer leaves it unstarted, so the caller
  // can still set a delegate before the first event.
  auto object = serializer->responseObjectForResponse(httpResponse(200, "text/xml"),
                                                      bytes("<root><item>a</item><item>b</item></root>"), nullptr);
  ASSERT_TRUE(object);
  auto parser = object->template getObject<ns::XMLParser>();
  ASSERT_TRUE(parser);
  // Held by this local pointer until parse() has returned, so its lifetime does not depend on how
  // the parser refers to it.
  auto delegate = std::make_shared<ElementCounter>();
  parser->setDelegate(delegate);
  EXPECT_TRUE(parser->parse());
  // The start tags in document order; the text "a" and "b" of the two items adds up to "ab".
  EXPECT_EQ(delegate->names, (std::vector<std::string>{"root", "item", "item"}));
  EXPECT_EQ(delegate->text, "ab");

  // Uses the parser directly: </root> arrives while <open> is still open. Such damage shows only
  // when the caller parses.
  auto broken = ns::XMLParser(bytes("<root><open></root>"));
  EXPECT_FALSE(broken.parse());
  EXPECT_EQ(broken.parserError().domain(), ns::XMLParserErrorDomain);
  // The body is well-formed, so the refusal comes from the type alone. text/html is refused too,
  // although it is markup.
  for (const char* type : {"application/json", "text/html"})
    EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(200, type), bytes("<a/>"), nullptr)) << type;
}

TYPED_TEST_P(PropertyListResponseSerializer, ReadsAnyFormatAndReportsBadBodies) {
  using S = TypeParam;
  auto serializer = S::PropertyListResponseSerializer::serializer();
  EXPECT_EQ(serializer->format(), 100u);
  const ns::Value value = ns::Value::dictionary({{"k", ns::Value::array({1, "two"})}});
  // The serializer keeps its default format throughout, so reading has to recognise the format
  // from the bytes.
  for (auto format : {ns::PropertyList::XMLFormat_v1_0, ns::PropertyList::BinaryFormat_v1_0}) {
    auto body = ns::PropertyList::write(value, format);
    ASSERT_TRUE(body);
    ns::Error error;
    auto object = serializer->responseObjectForResponse(httpResponse(200, "application/x-plist"), *body, &error);
    ASSERT_TRUE(object);
    EXPECT_EQ(*object, value);
    EXPECT_FALSE(error);
  }
  ns::Error error;
  // A hand-written document, so that reading is also tested on something the library's own writer
  // did not produce.
  auto written = serializer->responseObjectForResponse(
      httpResponse(200, "application/x-plist"),
      bytes("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><integer>7</integer></dict></plist>"),
      &error);
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["k"].intValue(), 7);
  // Begins with the signature of a binary property list and then breaks off into junk, so the
  // failure comes after the format has been recognised.
  EXPECT_FALSE(
      serializer->responseObjectForResponse(httpResponse(200, "application/x-plist"), bytes("bplist00zz"), &error));
  EXPECT_EQ(error.code(), 3840);
}

// --- images -----------------------------------------------------------------------------

// `translucent`: the alpha runs across the picture, so that inflating it has to premultiply.
ns::Data encodeImage(std::size_t width, std::size_t height, const char* type, bool translucent = false) {
  // Four bytes a pixel with no padding between rows, which is why the image below is given width *
  // 4 as its row length.
  std::vector<std::uint8_t> pixels(width * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    // The pixel's index modulo 251. For a width of 1000 the second row starts at 1000 % 251 = 247
    // and not at 0, so rows differ and a shifted row would be noticed.
    pixels[i] = static_cast<std::uint8_t>(i / 4 % 251);
    pixels[i + 1] = translucent ? static_cast<std::uint8_t>(i / 7) : 0x40;
    pixels[i + 2] = 0x80;
    // Alpha goes through 0 to 255 again and again: a 67 x 33 picture has 2211 pixels, so every
    // alpha value occurs.
    pixels[i + 3] = translucent ? static_cast<std::uint8_t>(i / 4 % 256) : 0xFF;
  }
  // The opaque variant declares the fourth byte as skipped, not as alpha, so the encoder gets a
  // picture without transparency.
  auto image = cg::Image::create(width, height, 8, 32, width * 4, cg::ColorSpace::createDeviceRGB(),
                                 translucent ? cg::ImageAlphaLast : cg::ImageAlphaNoneSkipLast,
                                 cg::DataProvider::create(ns::Data(std::move(pixels))));
  // Shared with the destination, which writes the encoded file into it. The bytes are complete
  // only after finalize(), so they are moved out last.
  auto out = std::make_shared<ns::MutableData>();
  auto destination = cg::ImageDestination::createWithData(out, type, 1);
  destination->addImage(image);
  // EXPECT and not ASSERT, because a GoogleTest ASSERT returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(destination->finalize());
  return ns::Data(std::move(*out));
}

// Uses libjpeg directly, since encodeImage draws its pixels in an RGB space and cannot produce a
// four-ink file.
ns::Data encodeCMYKJPEG(int width, int height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // Has to be in place before jpeg_create_compress, which may already report errors through it.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  // A null buffer and size zero make jpeg_mem_dest allocate the memory itself and enlarge it as
  // needed. Both variables are final only after jpeg_finish_compress.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 4;
  info.in_color_space = JCS_CMYK;
  // Takes the file's colour space from in_color_space, so that field must be set before this call.
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  // One row serves for every line, which gives a picture of a single colour.
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 4, 0x30);
  // jpeg_write_scanlines advances next_scanline. All lines must be written, as
  // jpeg_finish_compress treats a shortfall as an error.
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  ns::Data data(buffer, size);
  // The buffer belongs to the caller and jpeg_destroy_compress does not release it. It comes from
  // malloc, hence free, and only after the data has been built from it.
  std::free(buffer);
  return data;
}

// Turns a missing object into a null pointer, so the tests need a single assertion for both "no
// object" and "no image".
ui::ImagePtr imageFrom(const std::optional<ns::Value>& object) {
  return object ? object->getObject<ui::Image>() : nullptr;
}

TYPED_TEST_P(ImageResponseSerializer, InflatesSmallPNGAndJPEGIntoDeviceRGB) {
  using S = TypeParam;
  struct Case {
    const char* name;
    ns::Data data;
    const char* mime;
    // The width in pixels; the 2000x1000 picture is not square.
    std::size_t side;
    bool inflated;
  };
  // The limit for inflating lies between the pictures of 1,000,000 and 2,000,000 pixels. Beyond it
  // an image still comes back, only not redrawn.
  const Case cases[] = {
      {"1000x1000 png", encodeImage(1000, 1000, cg::UTTypePNG), "image/png", 1000, true},
      {"2000x2000 png", encodeImage(2000, 2000, cg::UTTypePNG), "image/png", 2000, false},
      {"2000x1000 png", encodeImage(2000, 1000, cg::UTTypePNG), "image/png", 2000, false},
      {"300x300 jpeg", encodeImage(300, 300, cg::UTTypeJPEG), "image/jpeg", 300, true},
      {"500x500 cmyk jpeg", encodeCMYKJPEG(500, 500), "image/jpeg", 500, true},
  };
  auto serializer = S::ImageResponseSerializer::serializer();
  serializer->setImageScale(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ns::Error error;
    auto image = imageFrom(serializer->responseObjectForResponse(httpResponse(200, c.mime), c.data, &error));
    ASSERT_TRUE(image);
    EXPECT_FALSE(error);
    EXPECT_EQ(image->scale(), 2);
    ASSERT_TRUE(image->CGImage());
    EXPECT_EQ(image->CGImage()->width(), c.side);
    // Size is in points, so at scale 2 the 1000-pixel picture is 500 wide while its bitmap keeps
    // all 1000 pixels.
    EXPECT_EQ(image->size().width, static_cast<double>(c.side) / 2);
    const auto& space = image->CGImage()->colorSpace();
    // Decoded opaque pictures have no alpha setting (CMYK ones are not RGB at all); a redrawn
    // one comes out of a device-RGB context whose alpha setting is "none, skip first".
    const bool redrawn = space && space->model() == cg::ColorSpaceModel::RGB &&
                         image->CGImage()->alphaInfo() == cg::ImageAlphaNoneSkipFirst;
    EXPECT_EQ(redrawn, c.inflated);
    // Checks the alpha setting alone as well, so a picture that was not inflated may not have it
    // in any colour space.
    EXPECT_EQ(image->CGImage()->alphaInfo() == cg::ImageAlphaNoneSkipFirst, c.inflated);
  }
}

TYPED_TEST_P(ImageResponseSerializer, InflatedPixelsAreThePictureDrawnOnAClearCanvas) {
  using S = TypeParam;
  const struct {
    const char* name;
    ns::Data data;
    const char* mime;
  } cases[] = {
      {"translucent png", encodeImage(67, 33, cg::UTTypePNG, true), "image/png"},
      {"opaque png", encodeImage(40, 30, cg::UTTypePNG), "image/png"},
      {"jpeg", encodeImage(48, 17, cg::UTTypeJPEG), "image/jpeg"},
  };
  // Two serializers that differ only in inflation: the plain one supplies the decoded picture from
  // which the expected pixels are drawn.
  auto inflating = S::ImageResponseSerializer::serializer();
  auto plain = S::ImageResponseSerializer::serializer();
  plain->setAutomaticallyInflatesResponseImage(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inflated = imageFrom(inflating->responseObjectForResponse(httpResponse(200, c.mime), c.data, nullptr));
    auto decoded = imageFrom(plain->responseObjectForResponse(httpResponse(200, c.mime), c.data, nullptr));
    ASSERT_TRUE(inflated && decoded);
    const cg::ImageRef& bitmap = inflated->CGImage();
    // Makes sure that the comparison below is not one of an image with itself.
    ASSERT_NE(bitmap, decoded->CGImage());
    const std::size_t w = bitmap->width(), h = bitmap->height();
    // Takes the inflated bitmap's own layout, so that equal pictures also have equal bytes. The
    // zero leaves the row length to the context.
    auto canvas =
        cg::Context::createBitmap(nullptr, w, h, 8, 0, cg::ColorSpace::createDeviceRGB(), bitmap->bitmapInfo());
    ASSERT_TRUE(canvas);
    // Fills the canvas at one to one, so no scaling blurs the comparison; translucent pixels blend
    // with the empty canvas.
    canvas->drawImage(cg::Rect{{0, 0}, {static_cast<double>(w), static_cast<double>(h)}}, decoded->CGImage());
    auto expected = canvas->makeImage();
    // Rows must be equally long and the totals equal before memcmp, which would otherwise compare
    // shifted pixels or read past the shorter block.
    ASSERT_EQ(bitmap->bytesPerRow(), expected->bytesPerRow());
    const ns::Data got = bitmap->data(), want = expected->data();
    ASSERT_EQ(got.length(), want.length());
    EXPECT_EQ(std::memcmp(got.bytes(), want.bytes(), got.length()), 0);
  }
}

TYPED_TEST_P(ImageResponseSerializer, PlainDecodingAndBadData) {
  using S = TypeParam;
  auto serializer = S::ImageResponseSerializer::serializer();
  serializer->setAutomaticallyInflatesResponseImage(false);
  auto image = imageFrom(
      serializer->responseObjectForResponse(httpResponse(200, "image/png"), encodeImage(8, 4, cg::UTTypePNG), nullptr));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->CGImage()->width(), 8u);
  // Undecodable bytes of an accepted type give neither image nor error in either mode, so the
  // caller has only the missing object to go by.
  for (bool inflate : {false, true}) {
    serializer->setAutomaticallyInflatesResponseImage(inflate);
    ns::Error error;
    EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(200, "image/png"), bytes("not a picture"), &error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(200, "image/png"), ns::Data(), &error));
  }
  // A type outside the list: the content-type error and no image.
  ns::Error error;
  // The bytes are a good PNG; it is the declared type that is refused, and the contents are not
  // consulted to overrule it.
  EXPECT_FALSE(
      serializer->responseObjectForResponse(httpResponse(200, "image/webp"), encodeImage(4, 4, cg::UTTypePNG), &error));
  EXPECT_EQ(error.code(), -1016);
}

TYPED_TEST_P(ImageResponseSerializer, AHeaderClaimingAHugePictureIsNotDecodedForInflation) {
  using S = TypeParam;
  // A PNG whose header claims 40000 x 40000 pixels, with no image data behind it.
  ns::Data small = encodeImage(2, 2, cg::UTTypePNG);
  std::string png = small.toString();
  const std::size_t ihdr = png.find("IHDR");
  ASSERT_NE(ihdr, std::string::npos);
  // 40000 as a big-endian number: 0x9C40 is 156 * 256 + 64. At four bytes a pixel, a bitmap of
  // that size would take 6.4 GB.
  const unsigned char side[4] = {0x00, 0x00, 0x9C, 0x40};
  // In a PNG the width follows the four letters of the chunk's name and the height follows the
  // width, four bytes each.
  png.replace(ihdr + 4, 4, reinterpret_cast<const char*>(side), 4);
  png.replace(ihdr + 8, 4, reinterpret_cast<const char*>(side), 4);
  auto serializer = S::ImageResponseSerializer::serializer();
  EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(200, "image/png"), ns::Data(png), nullptr));
}

// --- compound and archives --------------------------------------------------------------

TYPED_TEST_P(CompoundResponseSerializer, FirstMemberWithAnObjectWins) {
  using S = TypeParam;
  // The null member in the middle has to be passed over, since the JSON serializer that matches
  // comes after it.
  auto compound = S::CompoundResponseSerializer::compoundSerializerWithResponseSerializers(
      {S::ImageResponseSerializer::serializer(), nullptr, S::JSONResponseSerializer::serializer()});
  ns::Error error;
  auto object = compound->responseObjectForResponse(httpResponse(200, "application/json"), bytes("{\"a\":1}"), &error);
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["a"].intValue(), 1);
  // The image serializer was tried first and refused the type. Its error must not remain once a
  // later member has produced an object.
  EXPECT_FALSE(error);

  // No member accepts text/plain, so the compound falls back to the raw body, and without an
  // error: the members' refusals are not reported.
  auto raw = compound->responseObjectForResponse(httpResponse(200, "text/plain"), bytes("plain"), &error);
  ASSERT_TRUE(raw && raw->isData());
  EXPECT_EQ(raw->getData()->toString(), "plain");
  EXPECT_FALSE(error);
}

// Archives a serializer and reads it back as the same class. Side has to be named by the caller,
// while T follows from the argument. Null means that a step failed, so callers assert on the
// result first.
template <class Side, class T>
std::shared_ptr<T> roundTrip(const std::shared_ptr<T>& serializer) {
  auto data = ns::KeyedArchiver::archivedData(ns::Value(serializer));
  EXPECT_TRUE(data);
  if (!data) return nullptr;
  // Decoding is limited to the class names the base serializer lists. A serializer class that is
  // not on that list could not be expected to come back.
  auto value = ns::KeyedUnarchiver::unarchivedObject(*data, Side::HTTPResponseSerializer::archiveClassNames());
  EXPECT_TRUE(value);
  return value ? value->template getObject<T>() : nullptr;
}

TYPED_TEST_P(ResponseSerializerArchiving, EveryClassComesBackWithItsSettings) {
  using S = TypeParam;
  // Uses settings that a freshly made serializer would not have, such as the code 418, so that a
  // value lost in the archive shows up.
  auto json = S::JSONResponseSerializer::serializerWithReadingOptions(4);
  json->setRemovesKeysWithNullValues(true);
  json->setAcceptableStatusCodes(std::set<std::int64_t>{200, 201, 418});
  auto jsonBack = roundTrip<S>(json);
  ASSERT_TRUE(jsonBack);
  EXPECT_EQ(jsonBack->readingOptions(), 4u);
  EXPECT_TRUE(jsonBack->removesKeysWithNullValues());
  EXPECT_EQ(jsonBack->acceptableStatusCodes(), (std::set<std::int64_t>{200, 201, 418}));
  EXPECT_EQ(jsonBack->acceptableContentTypes(), json->acceptableContentTypes());

  auto plist = S::PropertyListResponseSerializer::serializerWithFormat(200, 2);
  // A switched-off check has to survive as such: coming back with the default types would silently
  // switch it on again.
  plist->setAcceptableContentTypes(std::nullopt);
  auto plistBack = roundTrip<S>(plist);
  ASSERT_TRUE(plistBack);
  EXPECT_EQ(plistBack->format(), 200u);
  EXPECT_EQ(plistBack->readOptions(), 2u);
  EXPECT_FALSE(plistBack->acceptableContentTypes());

  auto image = S::ImageResponseSerializer::serializer();
  image->setImageScale(3);
  image->setAutomaticallyInflatesResponseImage(false);
  // A serializer inside another: the members' own settings must be archived too, and their order
  // kept, because the first member with an object wins.
  auto compound = S::CompoundResponseSerializer::compoundSerializerWithResponseSerializers(
      {image, S::XMLParserResponseSerializer::serializer()});
  auto compoundBack = roundTrip<S>(compound);
  ASSERT_TRUE(compoundBack);
  ASSERT_EQ(compoundBack->responseSerializers().size(), 2u);
  auto imageBack =
      std::dynamic_pointer_cast<typename S::ImageResponseSerializer>(compoundBack->responseSerializers()[0]);
  ASSERT_TRUE(imageBack);
  EXPECT_EQ(imageBack->imageScale(), 3);
  EXPECT_FALSE(imageBack->automaticallyInflatesResponseImage());
  EXPECT_TRUE(
      std::dynamic_pointer_cast<typename S::XMLParserResponseSerializer>(compoundBack->responseSerializers()[1]));
}

// GoogleTest requires each test of a suite to be listed here by name, after its definition. A new
// test must be added to the list.
REGISTER_TYPED_TEST_SUITE_P(ResponseValidation, TableOfRepliesAndTheirErrors, DescriptionsNameTheTypeAndTheStatus,
                            NonHTTPResponsesAndSwitchedOffChecksAreAlwaysValid,
                            BaseSerializerReturnsTheBodyEvenWhenInvalid, OneSerializersSetsNeverChangeAnothers);

REGISTER_TYPED_TEST_SUITE_P(JSONResponseSerializer, StatusOnlyFailureStillParsesTheBody,
                            ContentTypeFailureGivesNoObject, OneSpaceIsNoObjectTwoSpacesAParseError,
                            ParseErrorCarriesTheStatusErrorUnderIt, RemovesKeysWithNullValuesRecursively,
                            CopyKeepsOwnPropertiesButNotTheContentTypes);

REGISTER_TYPED_TEST_SUITE_P(XMLParserResponseSerializer, AnswersAnUnstartedParserOverTheBody);

REGISTER_TYPED_TEST_SUITE_P(PropertyListResponseSerializer, ReadsAnyFormatAndReportsBadBodies);

REGISTER_TYPED_TEST_SUITE_P(ImageResponseSerializer, InflatesSmallPNGAndJPEGIntoDeviceRGB,
                            InflatedPixelsAreThePictureDrawnOnAClearCanvas, PlainDecodingAndBadData,
                            AHeaderClaimingAHugePictureIsNotDecodedForInflation);

REGISTER_TYPED_TEST_SUITE_P(CompoundResponseSerializer, FirstMemberWithAnObjectWins);

// Goes further than the compound in the previous test: three kinds of members, each with changed
// settings, so a value that strayed to a neighbour or a swapped order would show.
TYPED_TEST_P(ResponseSerializerArchiving, ACompoundComesBackWithItsMembersSettings) {
  using S = TypeParam;
  auto json = S::JSONResponseSerializer::serializerWithReadingOptions(1);
  json->setRemovesKeysWithNullValues(true);
  json->setAcceptableStatusCodes(std::set<std::int64_t>{200, 201});
  auto image = S::ImageResponseSerializer::serializer();
  image->setImageScale(3);
  image->setAutomaticallyInflatesResponseImage(false);
  auto compound = S::CompoundResponseSerializer::compoundSerializerWithResponseSerializers(
      {json, image, S::PropertyListResponseSerializer::serializerWithFormat(200, 2)});
  auto back = roundTrip<S>(compound);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->responseSerializers().size(), 3u);
  // The casts check each member's class at its position before its settings are read.
  auto backJSON = std::dynamic_pointer_cast<typename S::JSONResponseSerializer>(back->responseSerializers()[0]);
  ASSERT_TRUE(backJSON);
  EXPECT_EQ(backJSON->readingOptions(), 1u);
  EXPECT_TRUE(backJSON->removesKeysWithNullValues());
  EXPECT_EQ(backJSON->acceptableStatusCodes(), (std::set<std::int64_t>{200, 201}));
  EXPECT_EQ(backJSON->acceptableContentTypes(), json->acceptableContentTypes());
  auto backImage = std::dynamic_pointer_cast<typename S::ImageResponseSerializer>(back->responseSerializers()[1]);
  ASSERT_TRUE(backImage);
  EXPECT_EQ(backImage->imageScale(), 3);
  EXPECT_FALSE(backImage->automaticallyInflatesResponseImage());
  auto backList = std::dynamic_pointer_cast<typename S::PropertyListResponseSerializer>(back->responseSerializers()[2]);
  ASSERT_TRUE(backList);
  EXPECT_EQ(backList->format(), 200u);
  EXPECT_EQ(backList->readOptions(), 2u);
}

// Stands after the second archiving test, since a suite can be registered only once and no test
// can be added to it afterwards.
REGISTER_TYPED_TEST_SUITE_P(ResponseSerializerArchiving, EveryClassComesBackWithItsSettings,
                            ACompoundComesBackWithItsMembersSettings);

}  // namespace
