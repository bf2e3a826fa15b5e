#include "ns/url/URLSessionConfiguration.h"

#include "ns/url/HTTPCookieStorage.h"
#include "ns/url/URLCache.h"
#include "ns/url/URLCredentialStorage.h"

namespace ns {

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::defaultSessionConfiguration() {
  auto configuration = std::shared_ptr<URLSessionConfiguration>(new URLSessionConfiguration());
  configuration->cookieStorage_ = ns::HTTPCookieStorage::sharedHTTPCookieStorage();
  configuration->credentialStorage_ = ns::URLCredentialStorage::sharedCredentialStorage();
  configuration->cache_ = ns::URLCache::sharedURLCache();
  return configuration;
}

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::ephemeralSessionConfiguration() {
  auto configuration = defaultSessionConfiguration();
  configuration->ephemeral_ = true;
  // Stores of its own, in memory only.
  configuration->cookieStorage_ = std::make_shared<ns::HTTPCookieStorage>();
  configuration->credentialStorage_ = std::make_shared<ns::URLCredentialStorage>();
  configuration->cache_ = std::make_shared<ns::URLCache>(4u << 20, 0, std::nullopt);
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
