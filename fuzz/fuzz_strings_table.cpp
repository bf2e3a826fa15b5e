// String tables of bundles: any bytes give a table or an error, never a crash.
#include <cstdlib>

#include "ns/Bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ns::Error error;
  auto table = ns::Bundle::parseStringsTable(ns::Data(data, size), &error);
  if (!table && error.domain() != ns::CocoaErrorDomain) std::abort();
  return 0;
}
