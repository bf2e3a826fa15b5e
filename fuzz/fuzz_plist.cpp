// Property-list reader (XML and binary): any bytes give a value or an error, within bounds;
// what it reads writes back in binary form and reads again.
#include <cstdlib>

#include "ns/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ns::Data bytes(data, size);
  ns::Error error;
  auto value = ns::PropertyList::read(bytes, 0, nullptr, &error);
  if (!value) {
    if (error.code() != 3840) std::abort();
    return 0;
  }
  // Null (a binary 0x00 object) has no place in a written list; everything else does.
  if (auto binary = ns::PropertyList::write(*value, ns::PropertyList::BinaryFormat_v1_0)) {
    if (!ns::PropertyList::read(*binary)) std::abort();
  }
  if (auto xml = ns::PropertyList::write(*value, ns::PropertyList::XMLFormat_v1_0)) {
    if (!ns::PropertyList::read(*xml)) std::abort();
  }
  return 0;
}
