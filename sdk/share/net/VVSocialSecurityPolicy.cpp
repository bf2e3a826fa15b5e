/*
 * Decides whether a server's trust object is acceptable under the chosen pinning mode. Shared
 * helpers first settle what needs no pin comparison; the remaining cases match the server's chain
 * against the pins, as certificate data or as public keys. The key list is derived from the
 * certificates whenever these are set, so evaluation only reads it.
 */
#include "share/net/VVSocialSecurityPolicy.h"

#include <algorithm>

#include "httpclient/HCSecurityPolicySupport.h"

std::shared_ptr<VVSocialSecurityPolicy> VVSocialSecurityPolicy::policyWithPinningMode(std::uint64_t mode) {
  return policyWithPinningMode(mode, defaultPinnedCertificates());
}

std::shared_ptr<VVSocialSecurityPolicy> VVSocialSecurityPolicy::policyWithPinningMode(
    std::uint64_t mode, std::optional<CertificateList> pinnedCertificates) {
  auto policy = std::make_shared<VVSocialSecurityPolicy>();
  policy->mode_ = mode;
  // Goes through the setter, not the field, so that the public keys are derived too.
  policy->setPinnedCertificates(std::move(pinnedCertificates));
  return policy;
}

VVSocialSecurityPolicy::CertificateList VVSocialSecurityPolicy::certificatesInBundle(const ns::Bundle& bundle) {
  return HCCertificateFilesInBundle(bundle);
}

// Without a main bundle the list is empty but still set, which differs from nullopt: the derived
// key list then exists as well.
const VVSocialSecurityPolicy::CertificateList& VVSocialSecurityPolicy::defaultPinnedCertificates() {
  static const auto* certificates = [] {
    auto bundle = ns::Bundle::mainBundle();
    return new CertificateList(bundle ? certificatesInBundle(*bundle) : CertificateList());
  }();
  return *certificates;
}

void VVSocialSecurityPolicy::setPinnedCertificates(std::optional<CertificateList> certificates) {
  // Certificates and keys change inside one notification, so observers told of the change find the
  // two in step.
  changeValueForKey("pinnedCertificates", [&] {
    pinnedCertificates_ = std::move(certificates);
    if (!pinnedCertificates_) {
      pinnedPublicKeys_.reset();
      return;
    }
    // Distinct: a key listed twice would count twice against the chain's length.
    pinnedPublicKeys_ = HCDistinctPublicKeys(*pinnedCertificates_);
  });
}

ns::Value VVSocialSecurityPolicy::valueForKey(const std::string& key) const {
  if (key == "pinnedCertificates") return HCPinnedCertificatesValue(pinnedCertificates_);
  if (key == "pinnedPublicKeys") return HCPinnedPublicKeysValue(pinnedPublicKeys_);
  return ns::Value();
}

std::vector<std::string> VVSocialSecurityPolicy::keyPathsForValuesAffectingValueForKey(const std::string& key) const {
  if (key == "pinnedPublicKeys") return {"pinnedCertificates"};
  return {};
}

bool VVSocialSecurityPolicy::evaluateServerTrust(sec::Trust& serverTrust,
                                                 const std::optional<std::string>& domain) const {
  // A returned verdict is final; an empty one means the pins must decide.
  if (auto verdict = HCEvaluateServerTrustBeforePinning(serverTrust, mode_, allowInvalidCertificates_,
                                                        validatesDomainName_, domain))
    return *verdict;

  std::vector<ns::Data> chain;
  for (std::size_t i = 0; i < serverTrust.certificateCount(); ++i)
    if (auto certificate = serverTrust.certificateAtIndex(i)) chain.push_back(certificate->data());

  if (mode_ == VVSocialSSLPinningModeCertificate) {
    if (!HCServerTrustIsValidWithPinnedAnchors(serverTrust, pinnedCertificates_)) return false;
    if (!validatesCertificateChain_) return true;
    // Every certificate read from the chain needs its own pin: with three in the chain and only
    // the first pinned, 1 is not 3 and the server is refused.
    std::size_t matches = 0;
    for (const auto& der : chain)
      if (pinnedCertificates_ &&
          std::find(pinnedCertificates_->begin(), pinnedCertificates_->end(), der) != pinnedCertificates_->end())
        ++matches;
    return matches == chain.size();
  }
  if (mode_ == VVSocialSSLPinningModePublicKey) {
    std::vector<std::shared_ptr<sec::Key>> keys;
    // A certificate whose key cannot be extracted adds no key but still counts in the chain's
    // length, so full chain matching then fails.
    for (const auto& der : chain)
      if (auto key = HCPublicKeyForCertificate(sec::Certificate::createWithData(der))) keys.push_back(std::move(key));
    // Only the first key obtained is compared in this case, normally that of the server's own
    // certificate; a pin on an issuer's key alone does not match.
    if (!validatesCertificateChain_ && !keys.empty()) keys.resize(1);
    std::size_t matches = 0;
    if (pinnedPublicKeys_)
      for (const auto& key : keys)
        for (const auto& pinned : *pinnedPublicKeys_)
          if (*pinned == *key) ++matches;
    if (matches == 0) return false;
    // Pinned keys are distinct, so each chain key adds at most one match and equality means that
    // all of them are pinned.
    return !validatesCertificateChain_ || matches == chain.size();
  }
  // The mode is a plain integer, so a value outside the enumeration can get here and is refused.
  return false;
}

std::shared_ptr<VVSocialSecurityPolicy> VVSocialSecurityPolicy::copy() const {
  auto copy = std::make_shared<VVSocialSecurityPolicy>();
  copy->mode_ = mode_;
  copy->allowInvalidCertificates_ = allowInvalidCertificates_;
  copy->validatesDomainName_ = validatesDomainName_;
  copy->validatesCertificateChain_ = validatesCertificateChain_;
  // Both lists are assigned directly, so no keys are derived again; the copy shares the key
  // objects with this policy.
  copy->pinnedCertificates_ = pinnedCertificates_;
  copy->pinnedPublicKeys_ = pinnedPublicKeys_;
  return copy;
}
