// The share client's response serializers (ResponseSerializersFuzz.h). JSON replies also
// come with a declared charset, so the decoding paths run too: any bytes give an object, an
// error or nothing, but a failing status always gives its error.
#include "ResponseSerializersFuzz.h"
#include "share/net/VVSocialURLResponseSerialization.h"

namespace {

struct Client {
  using JSONResponseSerializer = VVSocialJSONResponseSerializer;
  using XMLParserResponseSerializer = VVSocialXMLParserResponseSerializer;
  using PropertyListResponseSerializer = VVSocialPropertyListResponseSerializer;
  static void checkJSON(VVSocialJSONResponseSerializer& json, long status, const ns::Data& body) {
    for (const char* type :
         {"application/json", "application/json; charset=iso-8859-1", "application/json; charset=utf-16le"}) {
      ns::Error error;
      auto object = json.responseObjectForResponse(fuzzresponse::reply(status, type), body, &error);
      if (status == 500 && !error && body.size() > 0) std::abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzzresponse::run<Client>(data, size);
}
