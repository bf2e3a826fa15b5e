// The HTTP client's response serializers (ResponseSerializersFuzz.h); a JSON reply with
// more than one byte gives an object or an error.
#include "ResponseSerializersFuzz.h"
#include "httpclient/HCURLResponseSerialization.h"

namespace {

struct Client {
  using JSONResponseSerializer = HCJSONResponseSerializer;
  using XMLParserResponseSerializer = HCXMLParserResponseSerializer;
  using PropertyListResponseSerializer = HCPropertyListResponseSerializer;
  static void checkJSON(HCJSONResponseSerializer& json, long status, const ns::Data& body) {
    ns::Error error;
    auto object = json.responseObjectForResponse(fuzzresponse::reply(status, "application/json"), body, &error);
    if (!object && body.size() > 1 && !error) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzzresponse::run<Client>(data, size);
}
