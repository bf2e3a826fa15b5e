#include "ns/url/URLSessionConfiguration.h"

namespace ns {

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::defaultSessionConfiguration() {
  return std::shared_ptr<URLSessionConfiguration>(new URLSessionConfiguration());
}

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::ephemeralSessionConfiguration() {
  auto configuration = defaultSessionConfiguration();
  configuration->ephemeral_ = true;
  return configuration;
}

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::backgroundSessionConfiguration(
    std::string identifier) {
  auto configuration = defaultSessionConfiguration();
  configuration->identifier_ = std::move(identifier);
  return configuration;
}

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::copy() const {
  return std::shared_ptr<URLSessionConfiguration>(new URLSessionConfiguration(*this));
}

}  // namespace ns
