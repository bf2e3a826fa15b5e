#pragma once

// Shared body of the response serializer targets of both HTTP clients: reply bodies through
// the JSON, XML-parser and property-list serializers (null removal on, and a status code
// that fails validation, so the error-chaining paths run too): any bytes give an object or
// an error, never a crash; a parser handed back parses to an end. How JSON replies are
// checked is the client's own (Client::checkJSON).

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ns/XMLParser.h"
#include "ns/url/HTTPURLResponse.h"

namespace fuzzresponse {

struct Sink : ns::XMLParserDelegate {
  std::size_t events = 0;
  void didStartElement(ns::XMLParser&, const std::string&, const std::optional<std::string>&,
                       const std::optional<std::string>&, const ns::Value&) override {
    ++events;
  }
  void foundCharacters(ns::XMLParser&, const std::string&) override { ++events; }
};

inline std::shared_ptr<ns::HTTPURLResponse> reply(long status, const char* type) {
  ns::HTTPHeaderFields fields{{"Content-Type", type}};
  return std::make_shared<ns::HTTPURLResponse>(*ns::URL::URLWithString("http://127.0.0.1/r"), status, "HTTP/1.1",
                                               fields);
}

// Client names JSONResponseSerializer, XMLParserResponseSerializer and
// PropertyListResponseSerializer, and has checkJSON(serializer, status, body).
template <class Client>
int run(const std::uint8_t* data, std::size_t size) {
  using JSON = typename Client::JSONResponseSerializer;
  using XML = typename Client::XMLParserResponseSerializer;
  using PropertyList = typename Client::PropertyListResponseSerializer;
  static auto* json = [] {
    auto s = JSON::serializerWithReadingOptions(4);
    s->setRemovesKeysWithNullValues(true);
    return new std::shared_ptr<JSON>(s);
  }();
  static auto* xml = new std::shared_ptr<XML>(XML::serializer());
  static auto* plist = new std::shared_ptr<PropertyList>(PropertyList::serializer());
  const ns::Data body(data, size);
  for (long status : {200L, 500L}) {
    Client::checkJSON(**json, status, body);

    ns::Error error;
    auto object = (*plist)->responseObjectForResponse(reply(status, "application/x-plist"), body, &error);
    if (!object && !error) std::abort();

    object = (*xml)->responseObjectForResponse(reply(status, "text/xml"), body, &error);
    auto parser = object ? object->template getObject<ns::XMLParser>() : nullptr;
    if (!parser) std::abort();
    auto sink = std::make_shared<Sink>();
    parser->setDelegate(sink);
    if (!parser->parse() && !parser->parserError()) std::abort();
  }
  return 0;
}

}  // namespace fuzzresponse
