/*
 * Wraps one session manager built on a base address, and keeps the shared client in a slot where
 * another can be put in its place.
 */
#include "share/core/VVSocialHttpClient.h"

#include "ns/URL.h"
#include "share/core/VODProtocol.h"
#include "share/core/VVSocialPartSlot.h"

VVSocialHttpClient::VVSocialHttpClient(const std::string& baseURL)
    : manager_(VVSocialHTTPSessionManager::create(ns::URL::URLWithString(baseURL), nullptr)) {
  manager_->operationQueue()->setMaxConcurrentOperationCount(2);
}

std::shared_ptr<VVSocialHttpClient> VVSocialHttpClient::sharedInstance() {
  // The address is read when the client is built, so a client already in place keeps the address
  // it was made with.
  return VVSocialInstalledPart<VVSocialHttpClient>(
      [] { return std::make_shared<VVSocialHttpClient>(VODProtocol::sharedInstance().baseURL()); });
}

void VVSocialHttpClient::setSharedInstance(std::shared_ptr<VVSocialHttpClient> client) {
  VVSocialPartSlot<VVSocialHttpClient>() = std::move(client);
}

std::string VVSocialHttpClient::baseURL() const {
  const auto& url = manager_->baseURL();
  return url ? url->absoluteString() : std::string();
}
