#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstdio>
#include <vector>

#include "cg/ColorSpace.h"
#include "cg/DataProvider.h"
#include "cg/Image.h"
#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "httpclient/HCURLResponseSerialization.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/PropertyList.h"
#include "ns/XMLParser.h"
#include "ns/url/HTTPURLResponse.h"

namespace {

const ns::URL kURL = *ns::URL::URLWithString("http://127.0.0.1/api/reply");

HCURLResponsePtr httpResponse(long status, std::optional<std::string> contentType, const ns::URL& url = kURL) {
  ns::HTTPHeaderFields fields;
  if (contentType) fields.set("Content-Type", *contentType);
  return std::make_shared<ns::HTTPURLResponse>(url, status, "HTTP/1.1", fields);
}

ns::Data bytes(std::string_view text) { return ns::Data::fromString(text); }

// --- validation -------------------------------------------------------------------------

TEST(ResponseValidation, TableOfRepliesAndTheirErrors) {
  struct Case {
    const char* name;
    long status;
    std::optional<std::string> contentType;
    HCResponseData body;
    bool valid;
    std::int64_t code;        // 0: no error written
    std::int64_t underlying;  // 0: none
  };
  const Case cases[] = {
      {"204 without type or body", 204, std::nullopt, ns::Data(), true, 0, 0},
      {"200 json", 200, "application/json", bytes("{}"), true, 0, 0},
      {"wrong type, empty body", 200, "text/html", ns::Data(), false, 0, 0},
      {"wrong type, no body", 200, "text/html", std::nullopt, false, 0, 0},
      {"wrong type with body", 200, "text/html", bytes("<p>"), false, -1016, 0},
      {"404 json", 404, "application/json", bytes("{\"e\":1}"), false, -1011, 0},
      {"404 json, empty body", 404, "application/json", ns::Data(), false, -1011, 0},
      {"500 wrong type with body", 500, "text/html", bytes("oops"), false, -1011, -1016},
      {"no type with a body", 200, std::nullopt, bytes("{}"), false, -1016, 0},
  };
  auto serializer = HCJSONResponseSerializer::serializer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = httpResponse(c.status, c.contentType);
    ns::Error error;
    EXPECT_EQ(serializer->validateResponse(response, c.body, &error), c.valid);
    EXPECT_EQ(error.code(), c.code);
    if (!c.code) continue;
    EXPECT_EQ(error.domain(), HCURLResponseSerializationErrorDomain);
    EXPECT_EQ(error.userInfo()[HCNetworkingOperationFailingURLResponseErrorKey].getObject().get(), response.get());
    EXPECT_EQ(error.userInfo().contains(HCNetworkingOperationFailingURLResponseDataErrorKey), c.body.has_value());
    ASSERT_TRUE(error.failingURL());
    EXPECT_EQ(error.failingURL()->absoluteString(), kURL.absoluteString());
    auto under = error.underlyingError();
    EXPECT_EQ(under ? under->code() : 0, c.underlying);
  }
}

TEST(ResponseValidation, DescriptionsNameTheTypeAndTheStatus) {
  auto serializer = HCJSONResponseSerializer::serializer();
  ns::Error error;
  serializer->validateResponse(httpResponse(200, "text/html"), bytes("x"), &error);
  EXPECT_EQ(error.localizedDescription(), "Request failed: unacceptable content-type: text/html");
  serializer->validateResponse(httpResponse(404, "application/json"), bytes("x"), &error);
  EXPECT_EQ(error.localizedDescription(), "Request failed: not found (404)");
}

TEST(ResponseValidation, NonHTTPResponsesAndSwitchedOffChecksAreAlwaysValid) {
  auto serializer = HCJSONResponseSerializer::serializer();
  auto file = std::make_shared<ns::URLResponse>(ns::URL::fileURLWithPath("/tmp/x.bin"), "application/octet-stream", 3,
                                                std::nullopt);
  ns::Error error;
  EXPECT_TRUE(serializer->validateResponse(file, bytes("abc"), &error));
  EXPECT_TRUE(serializer->validateResponse(nullptr, bytes("abc"), &error));
  EXPECT_FALSE(error);

  serializer->setAcceptableContentTypes(std::nullopt);
  serializer->setAcceptableStatusCodes(std::nullopt);
  EXPECT_TRUE(serializer->validateResponse(httpResponse(500, "text/html"), bytes("x"), &error));
  EXPECT_FALSE(error);
}

TEST(ResponseValidation, BaseSerializerReturnsTheBodyEvenWhenInvalid) {
  auto serializer = HCHTTPResponseSerializer::serializer();
  ns::Error error;
  auto object = serializer->responseObjectForResponse(httpResponse(500, "text/plain"), bytes("body"), &error);
  ASSERT_TRUE(object && object->isData());
  EXPECT_EQ(object->getData()->toString(), "body");
  EXPECT_EQ(error.code(), -1011);
}

// --- JSON -------------------------------------------------------------------------------

TEST(JSONResponseSerializer, StatusOnlyFailureStillParsesTheBody) {
  auto serializer = HCJSONResponseSerializer::serializer();
  ns::Error error;
  auto object =
      serializer->responseObjectForResponse(httpResponse(404, "application/json"), bytes("{\"msg\":\"nope\"}"), &error);
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["msg"].stringValue(), "nope");
  EXPECT_EQ(error.code(), -1011);
  EXPECT_FALSE(error.underlyingError());
}

TEST(JSONResponseSerializer, ContentTypeFailureGivesNoObject) {
  auto serializer = HCJSONResponseSerializer::serializer();
  ns::Error error;
  EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(500, "text/html"), bytes("{}"), &error));
  EXPECT_EQ(error.code(), -1011);
  EXPECT_EQ(error.underlyingError()->code(), -1016);
  // Without a place for the error the same reply gives no object either.
  EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(404, "application/json"), bytes("{}"), nullptr));
  // Wrong type, empty body: invalid, yet no error and no object.
  ns::Error none;
  EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(200, "text/html"), ns::Data(), &none));
  EXPECT_FALSE(none);
}

TEST(JSONResponseSerializer, OneSpaceIsNoObjectTwoSpacesAParseError) {
  auto serializer = HCJSONResponseSerializer::serializer();
  ns::Error error;
  EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(200, "application/json"), bytes(" "), &error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(200, "application/json"), bytes("  "), &error));
  EXPECT_EQ(error.domain(), ns::CocoaErrorDomain);
  EXPECT_EQ(error.code(), 3840);
}

TEST(JSONResponseSerializer, ParseErrorCarriesTheStatusErrorUnderIt) {
  auto serializer = HCJSONResponseSerializer::serializer();
  ns::Error error;
  EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(502, "application/json"), bytes("{oops"), &error));
  EXPECT_EQ(error.code(), 3840);
  ASSERT_TRUE(error.underlyingError());
  EXPECT_EQ(error.underlyingError()->code(), -1011);
}

TEST(JSONResponseSerializer, RemovesKeysWithNullValuesRecursively) {
  for (unsigned options : {0u, 1u}) {
    auto serializer = HCJSONResponseSerializer::serializerWithReadingOptions(options);
    serializer->setRemovesKeysWithNullValues(true);
    auto object = serializer->responseObjectForResponse(httpResponse(200, "application/json"),
                                                        bytes(R"({"a":null,"b":[null,{"c":null}],"d":1})"), nullptr);
    ASSERT_TRUE(object);
    EXPECT_EQ(*object,
              ns::Value::dictionary({{"b", ns::Value::array({ns::Value(), ns::Value::dictionary()})}, {"d", 1}}));
  }
  auto keeping = HCJSONResponseSerializer::serializer();
  auto object =
      keeping->responseObjectForResponse(httpResponse(200, "application/json"), bytes(R"({"a":null})"), nullptr);
  EXPECT_TRUE((*object)["a"].isNull() && object->contains("a"));
}

TEST(JSONResponseSerializer, CopyKeepsOwnPropertiesButNotTheContentTypes) {
  auto serializer = HCJSONResponseSerializer::serializerWithReadingOptions(4);
  serializer->setRemovesKeysWithNullValues(true);
  serializer->setAcceptableContentTypes(std::set<std::string>{"text/plain"});
  auto copy = std::dynamic_pointer_cast<HCJSONResponseSerializer>(serializer->copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->readingOptions(), 4u);
  EXPECT_TRUE(copy->removesKeysWithNullValues());
  EXPECT_EQ(copy->acceptableContentTypes(),
            (std::set<std::string>{"application/json", "text/json", "text/javascript"}));
}

// --- XML and property lists -------------------------------------------------------------

struct ElementCounter : ns::XMLParserDelegate {
  std::vector<std::string> names;
  std::string text;
  void didStartElement(ns::XMLParser&, const std::string& name, const std::optional<std::string>&,
                       const std::optional<std::string>&, const ns::Value&) override {
    names.push_back(name);
  }
  void foundCharacters(ns::XMLParser&, const std::string& chars) override { text += chars; }
};

TEST(XMLParserResponseSerializer, AnswersAnUnstartedParserOverTheBody) {
  auto serializer = HCXMLParserResponseSerializer::serializer();
  auto object = serializer->responseObjectForResponse(httpResponse(200, "text/xml"),
                                                      bytes("<root><item>a</item><item>b</item></root>"), nullptr);
  ASSERT_TRUE(object);
  auto parser = object->getObject<ns::XMLParser>();
  ASSERT_TRUE(parser);
  auto delegate = std::make_shared<ElementCounter>();
  parser->setDelegate(delegate);
  EXPECT_TRUE(parser->parse());
  EXPECT_EQ(delegate->names, (std::vector<std::string>{"root", "item", "item"}));
  EXPECT_EQ(delegate->text, "ab");

  auto broken = ns::XMLParser(bytes("<root><open></root>"));
  EXPECT_FALSE(broken.parse());
  EXPECT_EQ(broken.parserError().domain(), ns::XMLParserErrorDomain);
  EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(200, "application/json"), bytes("<a/>"), nullptr));
}

TEST(XMLParser, ExternalEntitiesAreNotFetched) {
  auto parser = ns::XMLParser(bytes("<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>"));
  auto delegate = std::make_shared<ElementCounter>();
  parser.setDelegate(delegate);
  parser.parse();
  EXPECT_EQ(delegate->text.find("root:"), std::string::npos);
}

TEST(PropertyListResponseSerializer, ReadsAnyFormatAndReportsBadBodies) {
  auto serializer = HCPropertyListResponseSerializer::serializer();
  EXPECT_EQ(serializer->format(), 100u);
  const ns::Value value = ns::Value::dictionary({{"k", ns::Value::array({1, "two"})}});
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
  EXPECT_FALSE(
      serializer->responseObjectForResponse(httpResponse(200, "application/x-plist"), bytes("bplist00zz"), &error));
  EXPECT_EQ(error.code(), 3840);
}

// --- images -----------------------------------------------------------------------------

ns::Data encodeImage(std::size_t width, std::size_t height, const char* type) {
  std::vector<std::uint8_t> pixels(width * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = static_cast<std::uint8_t>(i / 4 % 251);
    pixels[i + 1] = 0x40;
    pixels[i + 2] = 0x80;
    pixels[i + 3] = 0xFF;
  }
  auto image = cg::Image::create(width, height, 8, 32, width * 4, cg::ColorSpace::createDeviceRGB(),
                                 cg::ImageAlphaNoneSkipLast, cg::DataProvider::create(ns::Data(std::move(pixels))));
  auto out = std::make_shared<ns::MutableData>();
  auto destination = cg::ImageDestination::createWithData(out, type, 1);
  destination->addImage(image);
  EXPECT_TRUE(destination->finalize());
  return ns::Data(std::move(*out));
}

ns::Data encodeCMYKJPEG(int width, int height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 4;
  info.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 4, 0x30);
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  ns::Data data(buffer, size);
  std::free(buffer);
  return data;
}

ui::ImagePtr imageFrom(const std::optional<ns::Value>& object) {
  return object ? object->getObject<ui::Image>() : nullptr;
}

TEST(ImageResponseSerializer, InflatesSmallPNGAndJPEGIntoDeviceRGB) {
  struct Case {
    const char* name;
    ns::Data data;
    const char* mime;
    std::size_t side;
    bool inflated;
  };
  const Case cases[] = {
      {"1000x1000 png", encodeImage(1000, 1000, cg::UTTypePNG), "image/png", 1000, true},
      {"2000x2000 png", encodeImage(2000, 2000, cg::UTTypePNG), "image/png", 2000, false},
      {"300x300 jpeg", encodeImage(300, 300, cg::UTTypeJPEG), "image/jpeg", 300, true},
      {"500x500 cmyk jpeg", encodeCMYKJPEG(500, 500), "image/jpeg", 500, true},
  };
  auto serializer = HCImageResponseSerializer::serializer();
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
    EXPECT_EQ(image->size().width, static_cast<double>(c.side) / 2);
    const auto& space = image->CGImage()->colorSpace();
    // Decoded opaque pictures have no alpha setting (CMYK ones are not RGB at all); a redrawn
    // one comes out of a device-RGB context whose alpha setting is "none, skip first".
    const bool redrawn = space && space->model() == cg::ColorSpaceModel::RGB &&
                         image->CGImage()->alphaInfo() == cg::ImageAlphaNoneSkipFirst;
    EXPECT_EQ(redrawn, c.inflated);
  }
}

TEST(ImageResponseSerializer, PlainDecodingAndBadData) {
  auto serializer = HCImageResponseSerializer::serializer();
  serializer->setAutomaticallyInflatesResponseImage(false);
  auto image = imageFrom(
      serializer->responseObjectForResponse(httpResponse(200, "image/png"), encodeImage(8, 4, cg::UTTypePNG), nullptr));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->CGImage()->width(), 8u);
  for (bool inflate : {false, true}) {
    serializer->setAutomaticallyInflatesResponseImage(inflate);
    ns::Error error;
    EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(200, "image/png"), bytes("not a picture"), &error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(200, "image/png"), ns::Data(), &error));
  }
  // A type outside the list: the content-type error and no image.
  ns::Error error;
  EXPECT_FALSE(
      serializer->responseObjectForResponse(httpResponse(200, "image/webp"), encodeImage(4, 4, cg::UTTypePNG), &error));
  EXPECT_EQ(error.code(), -1016);
}

TEST(ImageResponseSerializer, AHeaderClaimingAHugePictureIsNotDecodedForInflation) {
  // A PNG whose header claims 40000 x 40000 pixels, with no image data behind it.
  ns::Data small = encodeImage(2, 2, cg::UTTypePNG);
  std::string png = small.toString();
  const std::size_t ihdr = png.find("IHDR");
  ASSERT_NE(ihdr, std::string::npos);
  const unsigned char side[4] = {0x00, 0x00, 0x9C, 0x40};
  png.replace(ihdr + 4, 4, reinterpret_cast<const char*>(side), 4);
  png.replace(ihdr + 8, 4, reinterpret_cast<const char*>(side), 4);
  auto serializer = HCImageResponseSerializer::serializer();
  EXPECT_FALSE(serializer->responseObjectForResponse(httpResponse(200, "image/png"), ns::Data(png), nullptr));
}

// --- compound and archives --------------------------------------------------------------

TEST(CompoundResponseSerializer, FirstMemberWithAnObjectWins) {
  auto compound = HCCompoundResponseSerializer::compoundSerializerWithResponseSerializers(
      {HCImageResponseSerializer::serializer(), nullptr, HCJSONResponseSerializer::serializer()});
  ns::Error error;
  auto object = compound->responseObjectForResponse(httpResponse(200, "application/json"), bytes("{\"a\":1}"), &error);
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["a"].intValue(), 1);
  EXPECT_FALSE(error);

  auto raw = compound->responseObjectForResponse(httpResponse(200, "text/plain"), bytes("plain"), &error);
  ASSERT_TRUE(raw && raw->isData());
  EXPECT_EQ(raw->getData()->toString(), "plain");
  EXPECT_FALSE(error);
}

template <class T>
std::shared_ptr<T> roundTrip(const std::shared_ptr<T>& serializer) {
  auto data = ns::KeyedArchiver::archivedData(ns::Value(serializer));
  EXPECT_TRUE(data);
  if (!data) return nullptr;
  auto value = ns::KeyedUnarchiver::unarchivedObject(*data, HCHTTPResponseSerializer::archiveClassNames());
  EXPECT_TRUE(value);
  return value ? value->getObject<T>() : nullptr;
}

TEST(ResponseSerializerArchiving, EveryClassComesBackWithItsSettings) {
  auto json = HCJSONResponseSerializer::serializerWithReadingOptions(4);
  json->setRemovesKeysWithNullValues(true);
  json->setAcceptableStatusCodes(HCIndexSet{200, 201, 418});
  auto jsonBack = roundTrip(json);
  ASSERT_TRUE(jsonBack);
  EXPECT_EQ(jsonBack->readingOptions(), 4u);
  EXPECT_TRUE(jsonBack->removesKeysWithNullValues());
  EXPECT_EQ(jsonBack->acceptableStatusCodes(), (HCIndexSet{200, 201, 418}));
  EXPECT_EQ(jsonBack->acceptableContentTypes(), json->acceptableContentTypes());

  auto plist = HCPropertyListResponseSerializer::serializerWithFormat(200, 2);
  plist->setAcceptableContentTypes(std::nullopt);
  auto plistBack = roundTrip(plist);
  ASSERT_TRUE(plistBack);
  EXPECT_EQ(plistBack->format(), 200u);
  EXPECT_EQ(plistBack->readOptions(), 2u);
  EXPECT_FALSE(plistBack->acceptableContentTypes());

  auto image = HCImageResponseSerializer::serializer();
  image->setImageScale(3);
  image->setAutomaticallyInflatesResponseImage(false);
  auto compound = HCCompoundResponseSerializer::compoundSerializerWithResponseSerializers(
      {image, HCXMLParserResponseSerializer::serializer()});
  auto compoundBack = roundTrip(compound);
  ASSERT_TRUE(compoundBack);
  ASSERT_EQ(compoundBack->responseSerializers().size(), 2u);
  auto imageBack = std::dynamic_pointer_cast<HCImageResponseSerializer>(compoundBack->responseSerializers()[0]);
  ASSERT_TRUE(imageBack);
  EXPECT_EQ(imageBack->imageScale(), 3);
  EXPECT_FALSE(imageBack->automaticallyInflatesResponseImage());
  EXPECT_TRUE(std::dynamic_pointer_cast<HCXMLParserResponseSerializer>(compoundBack->responseSerializers()[1]));
}

}  // namespace
