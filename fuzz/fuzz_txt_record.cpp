// TXT records as they arrive from the network: parse, and re-encode what parsed.
#include <cstddef>
#include <cstdint>

#include "ns/NetService.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = ns::NetService::dictionaryFromTXTRecordData(ns::Data(data, size));
  if (parsed) {
    auto encoded = ns::NetService::dataFromTXTRecordDictionary(*parsed);
    if (encoded) {
      auto again = ns::NetService::dictionaryFromTXTRecordData(*encoded);
      if (!again || again->size() != parsed->size()) __builtin_trap();
    }
  }
  return 0;
}
