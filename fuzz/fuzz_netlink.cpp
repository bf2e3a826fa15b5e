// Route-netlink messages: any bytes give a parse result without reading out of bounds, and
// whatever state they describe answers flags for any address.
#include <cstring>

#include "sc/Netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sc::NetworkState state;
  (void)sc::netlink::parse(data, size, state);
  for (const char* text : {"0.0.0.0", "::", "127.0.0.1", "10.0.0.1", "fe80::1", "169.254.1.1"})
    (void)sc::flagsForAddress(state, *sc::IPAddress::parse(text));
  return 0;
}
