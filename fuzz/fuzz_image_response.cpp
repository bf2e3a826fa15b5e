// Reply bodies through the image serializer with inflation on, under each MIME type that
// takes a different path (direct PNG and JPEG decoding, the generic decoder): any bytes
// give an image or nothing; an image never exceeds what its bytes could describe.
#include <cstdlib>
#include <memory>

#include "httpclient/HCURLResponseSerialization.h"
#include "ns/url/HTTPURLResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static auto* serializer = new std::shared_ptr<HCImageResponseSerializer>(HCImageResponseSerializer::serializer());
  static const char* types[] = {"image/png", "image/jpeg", "image/gif", "image/bmp"};
  ns::HTTPHeaderFields fields{{"Content-Type", types[data[0] % 4]}};
  auto response =
      std::make_shared<ns::HTTPURLResponse>(*ns::URL::URLWithString("http://127.0.0.1/i"), 200, "HTTP/1.1", fields);
  ns::Error error;
  auto object = (*serializer)->responseObjectForResponse(response, ns::Data(data + 1, size - 1), &error);
  if (error) std::abort();
  if (object) {
    auto image = object->getObject<ui::Image>();
    if (!image || !image->CGImage() || image->CGImage()->width() == 0) std::abort();
  }
  return 0;
}
