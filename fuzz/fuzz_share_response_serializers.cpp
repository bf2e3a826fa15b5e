// Reply bodies through the share client's JSON, XML-parser and property-list serializers
// (null removal on, a declared charset, and a status code that fails validation, so the
// decoding and error-chaining paths run too): any bytes give an object, an error or
// nothing, never a crash; a parser handed back parses to an end.
#include <cstdlib>
#include <memory>

#include "ns/XMLParser.h"
#include "ns/url/HTTPURLResponse.h"
#include "share/net/VVSocialURLResponseSerialization.h"

namespace {

struct Sink : ns::XMLParserDelegate {
  std::size_t events = 0;
  void didStartElement(ns::XMLParser&, const std::string&, const std::optional<std::string>&,
                       const std::optional<std::string>&, const ns::Value&) override {
    ++events;
  }
  void foundCharacters(ns::XMLParser&, const std::string&) override { ++events; }
};

VVSocialURLResponsePtr reply(long status, const char* type) {
  ns::HTTPHeaderFields fields{{"Content-Type", type}};
  return std::make_shared<ns::HTTPURLResponse>(*ns::URL::URLWithString("http://127.0.0.1/r"), status, "HTTP/1.1",
                                               fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* json = [] {
    auto s = VVSocialJSONResponseSerializer::serializerWithReadingOptions(4);
    s->setRemovesKeysWithNullValues(true);
    return new std::shared_ptr<VVSocialJSONResponseSerializer>(s);
  }();
  static auto* xml =
      new std::shared_ptr<VVSocialXMLParserResponseSerializer>(VVSocialXMLParserResponseSerializer::serializer());
  static auto* plist =
      new std::shared_ptr<VVSocialPropertyListResponseSerializer>(VVSocialPropertyListResponseSerializer::serializer());
  const ns::Data body(data, size);
  for (long status : {200L, 500L}) {
    for (const char* type : {"application/json", "application/json; charset=iso-8859-1"}) {
      ns::Error error;
      auto object = (*json)->responseObjectForResponse(reply(status, type), body, &error);
      if (status == 500 && !error && size > 0) std::abort();  // the status error always comes back
    }
    ns::Error error;
    auto object = (*plist)->responseObjectForResponse(reply(status, "application/x-plist"), body, &error);
    if (!object && !error) std::abort();

    object = (*xml)->responseObjectForResponse(reply(status, "text/xml"), body, &error);
    auto parser = object ? object->getObject<ns::XMLParser>() : nullptr;
    if (!parser) std::abort();
    auto sink = std::make_shared<Sink>();
    parser->setDelegate(sink);
    if (!parser->parse() && !parser->parserError()) std::abort();
  }
  return 0;
}
