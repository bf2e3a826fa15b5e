#include "pal/PalServiceAddresses.h"

#include <cstdlib>

namespace {

std::string fromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  std::string address = value && *value ? value : fallback;
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

}  // namespace

const std::string& PalPresenceServiceAddress() {
  static const auto* address = new std::string(fromEnvironment("APP_PAL_PRESENCE", "http://127.0.0.1:8740"));
  return *address;
}
