// JSON reader: any bytes give a value or an error; what it reads writes back and reads the same.
#include <cstdlib>

#include "ns/JSON.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ns::Error error;
  auto value = ns::JSON::read(text, ns::JSON::FragmentsAllowed, &error);
  if (!value) {
    if (error.code() != 3840) std::abort();
    return 0;
  }
  for (unsigned options : {0u, unsigned(ns::JSON::PrettyPrinted | ns::JSON::SortedKeys)}) {
    auto written = ns::JSON::write(*value, options | ns::JSON::WritingFragmentsAllowed);
    if (!written) std::abort();
    auto again = ns::JSON::read(*written, ns::JSON::FragmentsAllowed);
    if (!again || !again->isIdentical(*value)) std::abort();
  }
  return 0;
}
