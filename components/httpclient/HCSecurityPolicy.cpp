/*
 * Decides whether to accept a server's certificate chain, optionally requiring it to contain a
 * pinned certificate or public key. Pins enter through setPinnedCertificates, which derives the
 * key set from the certificates; factories, copying and decoding all use it, so the two sets stay
 * in step. Evaluation runs general checks first and consults the pins only if those give no
 * verdict.
 */
#include "httpclient/HCSecurityPolicy.h"

#include <iterator>

#include "httpclient/HCSecurityPolicySupport.h"
#include "ns/ConsoleLog.h"

namespace {

// Registers the class during static initialization, so that archives naming it can be decoded; the
// comma expression only provides a value to store.
const bool kHCSecurityPolicyRegistered =
    (ns::KeyedUnarchiver::registerClass<HCSecurityPolicy>("HCSecurityPolicy"), true);

}  // namespace

std::shared_ptr<HCSecurityPolicy> HCSecurityPolicy::policyWithPinningMode(std::uint64_t mode) {
  return policyWithPinningMode(mode, defaultPinnedCertificates());
}

std::shared_ptr<HCSecurityPolicy> HCSecurityPolicy::policyWithPinningMode(
    std::uint64_t mode, std::optional<CertificateSet> pinnedCertificates) {
  auto policy = std::make_shared<HCSecurityPolicy>();
  policy->mode_ = mode;
  policy->setPinnedCertificates(std::move(pinnedCertificates));
  return policy;
}

HCSecurityPolicy::CertificateSet HCSecurityPolicy::certificatesInBundle(const ns::Bundle& bundle) {
  auto files = HCCertificateFilesInBundle(bundle);
  return CertificateSet(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
}

const HCSecurityPolicy::CertificateSet& HCSecurityPolicy::defaultPinnedCertificates() {
  // The bundle is read once, on first use, and the set is never freed. Without a main bundle it is
  // empty.
  static const auto* certificates = [] {
    auto bundle = ns::Bundle::mainBundle();
    return new CertificateSet(bundle ? certificatesInBundle(*bundle) : CertificateSet());
  }();
  return *certificates;
}

void HCSecurityPolicy::setPinnedCertificates(std::optional<CertificateSet> certificates) {
  // Both sets change inside one announcement, so an observer of either key sees them matching. No
  // value, unlike an empty set, also clears the key set.
  changeValueForKey("pinnedCertificates", [&] {
    pinnedCertificates_ = std::move(certificates);
    if (!pinnedCertificates_) {
      pinnedPublicKeys_.reset();
      return;
    }
    pinnedPublicKeys_ = HCDistinctPublicKeys(*pinnedCertificates_);
  });
}

ns::Value HCSecurityPolicy::valueForKey(const std::string& key) const {
  if (key == "pinnedCertificates") return HCPinnedCertificatesValue(pinnedCertificates_);
  if (key == "pinnedPublicKeys") return HCPinnedPublicKeysValue(pinnedPublicKeys_);
  return ns::Value();
}

std::vector<std::string> HCSecurityPolicy::keyPathsForValuesAffectingValueForKey(const std::string& key) const {
  if (key == "pinnedPublicKeys") return {"pinnedCertificates"};
  return {};
}

bool HCSecurityPolicy::evaluateServerTrust(sec::Trust& serverTrust, const std::optional<std::string>& domain) const {
  const bool noPins = !pinnedCertificates_ || pinnedCertificates_->empty();
  // With invalid certificates allowed and nothing pinned, a matching name would prove nothing, as
  // anyone can put any name in a self-signed certificate. The combination is refused when a domain
  // is given.
  if (domain && allowInvalidCertificates_ && validatesDomainName_ && (mode_ == HCSSLPinningModeNone || noPins)) {
    ns::logLine("In order to validate a domain name for self signed certificates, you MUST use pinning.");
    return false;
  }
  // A verdict here is final; no value means that the pinning mode decides.
  if (auto verdict = HCEvaluateServerTrustBeforePinning(serverTrust, mode_, allowInvalidCertificates_,
                                                        validatesDomainName_, domain))
    return *verdict;

  if (mode_ == HCSSLPinningModeCertificate) {
    if (!HCServerTrustIsValidWithPinnedAnchors(serverTrust, pinnedCertificates_)) return false;
    // From the root end of the chain towards the leaf.
    for (std::size_t i = serverTrust.certificateCount(); i-- > 0;) {
      // With three certificates i runs 2, 1, 0; with none the loop is not entered. One certificate
      // whose bytes equal a pinned one is enough.
      auto certificate = serverTrust.certificateAtIndex(i);
      if (certificate && pinnedCertificates_->contains(certificate->data())) return true;
    }
    return false;
  }
  // Keys are compared by value, so a renewed certificate that keeps its key pair still matches.
  // Certificates that yield no key are skipped.
  if (mode_ == HCSSLPinningModePublicKey) {
    if (!pinnedPublicKeys_) return false;
    for (std::size_t i = 0; i < serverTrust.certificateCount(); ++i) {
      auto key = HCPublicKeyForCertificate(serverTrust.certificateAtIndex(i));
      if (!key) continue;
      for (const auto& pinned : *pinnedPublicKeys_)
        if (*pinned == *key) return true;
    }
    return false;
  }
  // A mode that is neither of the pinning modes and got no verdict above is refused.
  return false;
}

std::shared_ptr<HCSecurityPolicy> HCSecurityPolicy::copy() const {
  auto copy = std::make_shared<HCSecurityPolicy>();
  copy->mode_ = mode_;
  copy->allowInvalidCertificates_ = allowInvalidCertificates_;
  copy->validatesDomainName_ = validatesDomainName_;
  copy->setPinnedCertificates(pinnedCertificates_);
  return copy;
}

void HCSecurityPolicy::encodeWithCoder(ns::KeyedArchiver& coder) const {
  coder.encodeObject(ns::Value(mode_), "SSLPinningMode");
  coder.encodeBool(allowInvalidCertificates_, "allowInvalidCertificates");
  coder.encodeBool(validatesDomainName_, "validatesDomainName");
  // The public keys are not archived, since decoding derives them again. Missing pins are left
  // out, so they are not confused with an empty set.
  if (pinnedCertificates_) coder.encodeObject(ns::Value::arrayOf(*pinnedCertificates_), "pinnedCertificates");
}

std::shared_ptr<HCSecurityPolicy> HCSecurityPolicy::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto policy = std::make_shared<HCSecurityPolicy>();
  policy->mode_ = coder.decodeObject("SSLPinningMode").unsignedValue();
  policy->allowInvalidCertificates_ = coder.decodeBool("allowInvalidCertificates");
  policy->validatesDomainName_ = coder.decodeBool("validatesDomainName");
  const ns::Value pinned = coder.decodeObject("pinnedCertificates");
  // Items that are not data are skipped; if there is no array, the setter is not called.
  if (const ns::Array* items = pinned.getArray()) {
    CertificateSet certificates;
    for (const auto& item : *items)
      if (const ns::Data* data = item.getData()) certificates.insert(*data);
    policy->setPinnedCertificates(std::move(certificates));
  }
  return policy;
}

std::vector<std::string> HCSecurityPolicy::archiveClassNames() {
  return {"HCSecurityPolicy", "NSArray", "NSSet", "NSData", "NSNumber"};
}
