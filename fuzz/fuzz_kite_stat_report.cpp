// The statistics stand-in's reading of a report body over any bytes: it never throws, and
// what it accepts is a JSON array of objects whose encoding matches its size.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "testkit/peers/KiteStatPeer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string encoding = data[0] % 2 ? "rc4,gzip" : "rc4";
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string why;
  auto report = testkit::KiteStatPeer::decode(body, encoding, &why);
  if (report) {
    if (!report->events.isArray()) std::abort();
    if ((encoding == "rc4") != (report->plain.size() < 256)) std::abort();
  } else if (why.empty()) {
    std::abort();
  }
  return 0;
}
