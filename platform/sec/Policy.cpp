/*
 * Builds policies through factories, the constructor being private; an empty host name becomes
 * nullopt, so hostname() is either absent or non-empty.
 */
#include "sec/Policy.h"

namespace sec {

std::shared_ptr<Policy> Policy::createBasicX509() { return std::shared_ptr<Policy>(new Policy(false, false, {})); }

std::shared_ptr<Policy> Policy::createSSL(bool server, std::optional<std::string> hostname) {
  if (hostname && hostname->empty()) hostname.reset();
  return std::shared_ptr<Policy>(new Policy(true, server, std::move(hostname)));
}

}  // namespace sec
