#include "share/net/VVSocialSecurityPolicy.h"

#include <algorithm>

#include "ns/FileManager.h"
#include "sec/Certificate.h"
#include "sec/Policy.h"

namespace {

// The key of a certificate judged alone under the basic policy; the outcome of that
// evaluation does not matter (self-signed and expired certificates still give their key).
std::shared_ptr<sec::Key> publicKeyForCertificate(const std::shared_ptr<sec::Certificate>& certificate) {
  if (!certificate) return nullptr;
  auto trust = sec::Trust::create({certificate}, {sec::Policy::createBasicX509()});
  if (!trust) return nullptr;
  sec::SecTrustResultType result;
  if (trust->evaluate(&result) != sec::errSecSuccess) return nullptr;
  return trust->copyPublicKey();
}

bool serverTrustIsValid(sec::Trust& trust) {
  sec::SecTrustResultType result = sec::kSecTrustResultInvalid;
  if (trust.evaluate(&result) != sec::errSecSuccess) return false;
  return result == sec::kSecTrustResultUnspecified || result == sec::kSecTrustResultProceed;
}

}  // namespace

std::shared_ptr<VVSocialSecurityPolicy> VVSocialSecurityPolicy::policyWithPinningMode(std::uint64_t mode) {
  return policyWithPinningMode(mode, defaultPinnedCertificates());
}

std::shared_ptr<VVSocialSecurityPolicy> VVSocialSecurityPolicy::policyWithPinningMode(
    std::uint64_t mode, std::optional<CertificateList> pinnedCertificates) {
  auto policy = std::make_shared<VVSocialSecurityPolicy>();
  policy->mode_ = mode;
  policy->setPinnedCertificates(std::move(pinnedCertificates));
  return policy;
}

VVSocialSecurityPolicy::CertificateList VVSocialSecurityPolicy::certificatesInBundle(const ns::Bundle& bundle) {
  CertificateList certificates;
  for (const auto& path : bundle.pathsForResourcesOfType("cer", "."))
    if (auto data = ns::readFile(path)) certificates.push_back(std::move(*data));
  return certificates;
}

const VVSocialSecurityPolicy::CertificateList& VVSocialSecurityPolicy::defaultPinnedCertificates() {
  static const auto* certificates = [] {
    auto bundle = ns::Bundle::mainBundle();
    return new CertificateList(bundle ? certificatesInBundle(*bundle) : CertificateList());
  }();
  return *certificates;
}

void VVSocialSecurityPolicy::setPinnedCertificates(std::optional<CertificateList> certificates) {
  pinnedCertificates_ = std::move(certificates);
  if (!pinnedCertificates_) {
    pinnedPublicKeys_.reset();
    return;
  }
  std::vector<std::shared_ptr<sec::Key>> keys;
  for (const auto& data : *pinnedCertificates_) {
    auto key = publicKeyForCertificate(sec::Certificate::createWithData(data));
    if (!key) continue;
    // A key listed twice would count twice against the chain's length.
    const bool known = std::any_of(keys.begin(), keys.end(), [&](const auto& k) { return *k == *key; });
    if (!known) keys.push_back(std::move(key));
  }
  pinnedPublicKeys_ = std::move(keys);
}

bool VVSocialSecurityPolicy::evaluateServerTrust(sec::Trust& serverTrust,
                                                 const std::optional<std::string>& domain) const {
  serverTrust.setPolicies(
      {validatesDomainName_ ? sec::Policy::createSSL(true, domain) : sec::Policy::createBasicX509()});
  if (mode_ == VVSocialSSLPinningModeNone) return allowInvalidCertificates_ || serverTrustIsValid(serverTrust);
  if (!serverTrustIsValid(serverTrust) && !allowInvalidCertificates_) return false;

  std::vector<ns::Data> chain;
  for (std::size_t i = 0; i < serverTrust.certificateCount(); ++i)
    if (auto certificate = serverTrust.certificateAtIndex(i)) chain.push_back(certificate->data());

  if (mode_ == VVSocialSSLPinningModeCertificate) {
    std::vector<std::shared_ptr<sec::Certificate>> anchors;
    if (pinnedCertificates_)
      for (const auto& data : *pinnedCertificates_)
        if (auto certificate = sec::Certificate::createWithData(data)) anchors.push_back(std::move(certificate));
    serverTrust.setAnchorCertificates(anchors);
    if (!serverTrustIsValid(serverTrust)) return false;
    if (!validatesCertificateChain_) return true;
    std::size_t matches = 0;
    for (const auto& der : chain)
      if (pinnedCertificates_ &&
          std::find(pinnedCertificates_->begin(), pinnedCertificates_->end(), der) != pinnedCertificates_->end())
        ++matches;
    return matches == chain.size();
  }
  if (mode_ == VVSocialSSLPinningModePublicKey) {
    std::vector<std::shared_ptr<sec::Key>> keys;
    for (const auto& der : chain)
      if (auto key = publicKeyForCertificate(sec::Certificate::createWithData(der))) keys.push_back(std::move(key));
    if (!validatesCertificateChain_ && !keys.empty()) keys.resize(1);
    std::size_t matches = 0;
    if (pinnedPublicKeys_)
      for (const auto& key : keys)
        for (const auto& pinned : *pinnedPublicKeys_)
          if (*pinned == *key) ++matches;
    if (matches == 0) return false;
    return !validatesCertificateChain_ || matches == chain.size();
  }
  return false;
}

std::shared_ptr<VVSocialSecurityPolicy> VVSocialSecurityPolicy::copy() const {
  auto copy = std::make_shared<VVSocialSecurityPolicy>();
  copy->mode_ = mode_;
  copy->allowInvalidCertificates_ = allowInvalidCertificates_;
  copy->validatesDomainName_ = validatesDomainName_;
  copy->validatesCertificateChain_ = validatesCertificateChain_;
  copy->pinnedCertificates_ = pinnedCertificates_;
  copy->pinnedPublicKeys_ = pinnedPublicKeys_;
  return copy;
}
