#include <gtest/gtest.h>

#include <vector>

#include "cg/ColorSpace.h"
#include "cg/DataProvider.h"
#include "cg/Image.h"
#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/XMLParser.h"
#include "ns/url/HTTPURLResponse.h"
#include "share/net/VVSocialURLResponseSerialization.h"

namespace {

const ns::URL kURL = *ns::URL::URLWithString("http://127.0.0.1/api/reply");

VVSocialURLResponsePtr reply(long status, std::optional<std::string> contentType) {
  ns::HTTPHeaderFields fields;
  if (contentType) fields.set("Content-Type", *contentType);
  return std::make_shared<ns::HTTPURLResponse>(kURL, status, "HTTP/1.1", fields);
}

ns::Data bytes(std::string_view text) { return ns::Data::fromString(text); }

TEST(ResponseValidation, TableOfRepliesAndTheirErrors) {
  struct Case {
    const char* name;
    long status;
    std::optional<std::string> contentType;
    VVSocialResponseData body;
    bool valid;
    std::int64_t code;        // 0: no error written
    std::int64_t underlying;  // 0: none
  };
  const Case cases[] = {
      {"200 json", 200, "application/json", bytes("{}"), true, 0, 0},
      {"204 without type or body", 204, std::nullopt, ns::Data(), false, 0, 0},
      {"wrong type, empty body", 200, "text/html", ns::Data(), false, 0, 0},
      {"wrong type with body", 200, "text/html", bytes("<p>"), false, -1016, 0},
      {"404 json", 404, "application/json", bytes("{\"e\":1}"), false, -1011, 0},
      {"500 wrong type with body", 500, "text/html", bytes("oops"), false, -1011, -1016},
  };
  auto serializer = VVSocialJSONResponseSerializer::serializer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = reply(c.status, c.contentType);
    ns::Error error;
    EXPECT_EQ(serializer->validateResponse(response, c.body, &error), c.valid);
    EXPECT_EQ(error.code(), c.code);
    if (!c.code) continue;
    EXPECT_EQ(error.domain(), VVSocialURLResponseSerializationErrorDomain);
    EXPECT_EQ(error.userInfo()[VVSocialNetworkingOperationFailingURLResponseErrorKey].getObject().get(),
              response.get());
    EXPECT_TRUE(error.userInfo().contains(VVSocialNetworkingOperationFailingURLResponseDataErrorKey));
    ASSERT_TRUE(error.failingURL());
    auto under = error.underlyingError();
    EXPECT_EQ(under ? under->code() : 0, c.underlying);
  }
  ns::Error error;
  serializer->validateResponse(reply(200, "text/html"), bytes("x"), &error);
  EXPECT_EQ(error.localizedDescription(), "Request failed: unacceptable content-type: text/html");
  serializer->validateResponse(reply(404, "application/json"), bytes("x"), &error);
  EXPECT_EQ(error.localizedDescription(), "Request failed: not found (404)");
  // The base serializer hands the bytes back whatever the verdict.
  auto raw = VVSocialHTTPResponseSerializer::serializer()->responseObjectForResponse(reply(404, "text/html"),
                                                                                     bytes("gone"), &error);
  ASSERT_TRUE(raw && raw->getData());
  EXPECT_EQ(raw->getData()->view(), "gone");
  EXPECT_EQ(error.code(), -1011);
}

// Unlike the HTTP client, the share client leaves an empty body out of a validation error.
TEST(ResponseValidation, EmptyBodiesAreNotPutInTheError) {
  auto serializer = VVSocialJSONResponseSerializer::serializer();
  ns::Error error;
  EXPECT_FALSE(serializer->validateResponse(reply(404, "application/json"), ns::Data(), &error));
  EXPECT_EQ(error.code(), -1011);
  EXPECT_FALSE(error.userInfo().contains(VVSocialNetworkingOperationFailingURLResponseDataErrorKey));
}

TEST(JSONResponseSerializer, DecodesTextInTheDeclaredCharset) {
  auto json = VVSocialJSONResponseSerializer::serializer();
  struct Case {
    const char* name;
    long status;
    const char* type;
    std::string body;
    bool object;
    std::int64_t code;
  };
  const Case cases[] = {
      {"plain", 200, "application/json", "{\"a\":1}", true, 0},
      {"status only fails: object and -1011", 500, "application/json", "{\"a\":1}", true, -1011},
      {"wrong type", 200, "text/html", "{\"a\":1}", false, -1016},
      {"one space", 200, "application/json", " ", false, 0},
      {"two spaces", 200, "application/json", "  ", false, 3840},
      {"empty", 200, "application/json", "", false, 0},
      {"latin-1", 200, "application/json; charset=iso-8859-1", "{\"a\":\"caf\xe9\"}", true, 0},
      {"bytes that are not UTF-8", 200, "application/json", "{\"a\":\"caf\xe9\"}", false, 0},
      {"malformed", 200, "application/json", "{\"a\":", false, 3840},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ns::Error error;
    auto object = json->responseObjectForResponse(reply(c.status, c.type), bytes(c.body), &error);
    EXPECT_EQ(object.has_value(), c.object);
    EXPECT_EQ(error.code(), c.code);
  }
  ns::Error error;
  auto latin = json->responseObjectForResponse(reply(200, "application/json; charset=iso-8859-1"),
                                               bytes("{\"a\":\"caf\xe9\"}"), &error);
  ASSERT_TRUE(latin);
  EXPECT_EQ((*latin)["a"].stringValue(), "caf\xc3\xa9");
  // A parse error carries the status error under it.
  json->responseObjectForResponse(reply(500, "application/json"), bytes("{"), &error);
  EXPECT_EQ(error.code(), 3840);
  ASSERT_TRUE(error.underlyingError());
  EXPECT_EQ(error.underlyingError()->code(), -1011);
}

TEST(JSONResponseSerializer, NullRemovalAndCopies) {
  auto json = VVSocialJSONResponseSerializer::serializer();
  json->setRemovesKeysWithNullValues(true);
  auto object = json->responseObjectForResponse(reply(200, "application/json"),
                                                bytes("{\"a\":null,\"b\":[null,{\"c\":null}]}"), nullptr);
  ASSERT_TRUE(object);
  EXPECT_FALSE(object->contains("a"));
  ASSERT_EQ((*object)["b"].getArray()->size(), 2u);
  EXPECT_TRUE((*object)["b"][0].isNull());
  EXPECT_TRUE((*object)["b"][1].getDictionary()->empty());

  json->setAcceptableContentTypes(std::set<std::string>{"text/plain"});
  json->setReadingOptions(1);
  auto copy = std::dynamic_pointer_cast<VVSocialJSONResponseSerializer>(json->copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->readingOptions(), 1u);
  EXPECT_TRUE(copy->removesKeysWithNullValues());
  EXPECT_EQ(copy->acceptableContentTypes(),
            (std::set<std::string>{"application/json", "text/json", "text/javascript"}));
}

TEST(OtherResponseSerializers, XMLPropertyListAndCompound) {
  ns::Error error;
  auto xml = VVSocialXMLParserResponseSerializer::serializer()->responseObjectForResponse(reply(200, "text/xml"),
                                                                                          bytes("<a>b</a>"), &error);
  ASSERT_TRUE(xml);
  auto parser = xml->getObject<ns::XMLParser>();
  ASSERT_TRUE(parser);
  EXPECT_TRUE(parser->parse());
  EXPECT_FALSE(VVSocialXMLParserResponseSerializer::serializer()->responseObjectForResponse(reply(200, "text/html"),
                                                                                            bytes("<a/>"), &error));

  auto plist = VVSocialPropertyListResponseSerializer::serializer();
  EXPECT_EQ(plist->format(), 100u);
  auto value = plist->responseObjectForResponse(
      reply(200, "application/x-plist"),
      bytes("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><integer>7</integer></dict></plist>"),
      &error);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["k"].intValue(), 7);
  error = ns::Error();
  EXPECT_FALSE(plist->responseObjectForResponse(reply(200, "application/x-plist"), bytes("bplist00zz"), &error));
  EXPECT_EQ(error.code(), 3840);

  auto compound = VVSocialCompoundResponseSerializer::compoundSerializerWithResponseSerializers(
      {VVSocialImageResponseSerializer::serializer(), nullptr, VVSocialJSONResponseSerializer::serializer()});
  error = ns::Error();
  auto object = compound->responseObjectForResponse(reply(200, "application/json"), bytes("{\"a\":1}"), &error);
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["a"].intValue(), 1);
  EXPECT_FALSE(error);
  auto raw = compound->responseObjectForResponse(reply(200, "text/plain"), bytes("plain"), &error);
  ASSERT_TRUE(raw && raw->getData());
  EXPECT_EQ(raw->getData()->view(), "plain");
  EXPECT_FALSE(error);
}

ns::Data encodePNG(std::size_t width, std::size_t height) {
  std::vector<std::uint8_t> pixels(width * height * 4, 0x80);
  auto image = cg::Image::create(width, height, 8, 32, width * 4, cg::ColorSpace::createDeviceRGB(),
                                 cg::ImageAlphaNoneSkipLast, cg::DataProvider::create(ns::Data(std::move(pixels))));
  auto out = std::make_shared<ns::MutableData>();
  auto destination = cg::ImageDestination::createWithData(out, cg::UTTypePNG, 1);
  destination->addImage(image);
  EXPECT_TRUE(destination->finalize());
  return ns::Data(std::move(*out));
}

TEST(ImageResponseSerializer, InflatesUpToAMegapixel) {
  auto serializer = VVSocialImageResponseSerializer::serializer();
  serializer->setImageScale(2);
  for (const auto& [width, height, inflated] :
       {std::tuple<std::size_t, std::size_t, bool>{1000, 1000, true}, {2000, 1000, false}}) {
    SCOPED_TRACE(width);
    ns::Error error;
    auto object = serializer->responseObjectForResponse(reply(200, "image/png"), encodePNG(width, height), &error);
    ASSERT_TRUE(object);
    auto image = object->getObject<ui::Image>();
    ASSERT_TRUE(image && image->CGImage());
    EXPECT_FALSE(error);
    EXPECT_EQ(image->CGImage()->width(), width);
    EXPECT_EQ(image->CGImage()->alphaInfo() == cg::ImageAlphaNoneSkipFirst, inflated);
  }
  ns::Error error;
  EXPECT_FALSE(serializer->responseObjectForResponse(reply(200, "image/png"), bytes("not a picture"), &error));
  EXPECT_FALSE(error);
}

}  // namespace

namespace {

TEST(ResponseSerializerArchiving, EveryClassComesBackWithItsSettings) {
  auto json = VVSocialJSONResponseSerializer::serializerWithReadingOptions(1);
  json->setRemovesKeysWithNullValues(true);
  json->setAcceptableStatusCodes(VVSocialIndexSet{200, 201});
  auto image = VVSocialImageResponseSerializer::serializer();
  image->setImageScale(3);
  image->setAutomaticallyInflatesResponseImage(false);
  auto compound = VVSocialCompoundResponseSerializer::compoundSerializerWithResponseSerializers(
      {json, image, VVSocialPropertyListResponseSerializer::serializerWithFormat(200, 2)});
  auto data = ns::KeyedArchiver::archivedData(ns::Value(std::static_pointer_cast<ns::Object>(compound)));
  ASSERT_TRUE(data);
  auto value = ns::KeyedUnarchiver::unarchivedObject(*data, VVSocialHTTPResponseSerializer::archiveClassNames());
  ASSERT_TRUE(value);
  auto back = value->getObject<VVSocialCompoundResponseSerializer>();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->responseSerializers().size(), 3u);
  auto backJSON = std::dynamic_pointer_cast<VVSocialJSONResponseSerializer>(back->responseSerializers()[0]);
  ASSERT_TRUE(backJSON);
  EXPECT_EQ(backJSON->readingOptions(), 1u);
  EXPECT_TRUE(backJSON->removesKeysWithNullValues());
  EXPECT_EQ(backJSON->acceptableStatusCodes(), (VVSocialIndexSet{200, 201}));
  EXPECT_EQ(backJSON->acceptableContentTypes(), json->acceptableContentTypes());
  auto backImage = std::dynamic_pointer_cast<VVSocialImageResponseSerializer>(back->responseSerializers()[1]);
  ASSERT_TRUE(backImage);
  EXPECT_EQ(backImage->imageScale(), 3);
  EXPECT_FALSE(backImage->automaticallyInflatesResponseImage());
  auto backList = std::dynamic_pointer_cast<VVSocialPropertyListResponseSerializer>(back->responseSerializers()[2]);
  ASSERT_TRUE(backList);
  EXPECT_EQ(backList->format(), 200u);
  EXPECT_EQ(backList->readOptions(), 2u);
}

}  // namespace
