// The report sender's reading of a service reply, plain or enciphered, over any bytes: it
// never throws, accepts only an object whose "ret" reads "0", and an accepted reply read
// again gives the same answer.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "kite/stat/KTStatDispatcher.h"
#include "kite/stat/KTStatHelper.h"
#include "testkit/TempDevice.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static auto* device = new testkit::TempDevice();
  (void)device;
  KTStatHelper::getInstance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reply's Content-Encoding.
  const std::optional<std::string> encodings[] = {std::nullopt, std::string("rc4"), std::string("RC4"),
                                                  std::string("gzip")};
  const auto& encoding = encodings[data[0] % 4];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  ns::Data body(bytes);
  ns::Value reply;
  const bool accepted = KTStatDispatcher::judgeReply(body, encoding, &reply);
  if (accepted) {
    if (!reply.isDictionary() || reply["ret"].stringValue() != "0") std::abort();
    ns::Data again(bytes);
    if (!KTStatDispatcher::judgeReply(again, encoding, nullptr)) std::abort();
  }
  return 0;
}
