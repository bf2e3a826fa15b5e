/*
 * Judges a server's trust object and reads keys out of certificates for the policies that pin
 * them. HCEvaluateServerTrustBeforePinning goes first and either gives the verdict or leaves it to
 * the pins; evaluating with anchors then works on the same trust object, which still carries the
 * policies set in the first step.
 */
#include "httpclient/HCSecurityPolicySupport.h"

#include <algorithm>

#include "ns/FileManager.h"
#include "sec/Policy.h"

std::shared_ptr<sec::Key> HCPublicKeyForCertificate(const std::shared_ptr<sec::Certificate>& certificate) {
  if (!certificate) return nullptr;
  auto trust = sec::Trust::create({certificate}, {sec::Policy::createBasicX509()});
  if (!trust) return nullptr;
  sec::SecTrustResultType result;
  // The status says whether the evaluation could run, and that alone stops here; the verdict in
  // result is never read.
  if (trust->evaluate(&result) != sec::errSecSuccess) return nullptr;
  return trust->copyPublicKey();
}

bool HCServerTrustIsValid(sec::Trust& trust) {
  sec::SecTrustResultType result = sec::kSecTrustResultInvalid;
  if (trust.evaluate(&result) != sec::errSecSuccess) return false;
  // Unspecified is the ordinary success: the chain is valid and the user has stated no preference.
  // Proceed means the user trusts it explicitly. Other results, recoverable failures included,
  // count as invalid.
  return result == sec::kSecTrustResultUnspecified || result == sec::kSecTrustResultProceed;
}

std::vector<ns::Data> HCCertificateFilesInBundle(const ns::Bundle& bundle) {
  std::vector<ns::Data> certificates;
  for (const auto& path : bundle.pathsForResourcesOfType("cer", "."))
    if (auto data = ns::readFile(path)) certificates.push_back(std::move(*data));
  return certificates;
}

void HCAddDistinctPublicKey(std::vector<std::shared_ptr<sec::Key>>& keys, const ns::Data& der) {
  auto key = HCPublicKeyForCertificate(sec::Certificate::createWithData(der));
  if (!key) return;
  // Compares the keys themselves, since two certificates with one key give two key objects.
  const bool known = std::any_of(keys.begin(), keys.end(), [&](const auto& k) { return *k == *key; });
  if (!known) keys.push_back(std::move(key));
}

std::optional<bool> HCEvaluateServerTrustBeforePinning(sec::Trust& trust, std::uint64_t pinningMode,
                                                       bool allowInvalidCertificates, bool validatesDomainName,
                                                       const std::optional<std::string>& domain) {
  trust.setPolicies({validatesDomainName ? sec::Policy::createSSL(true, domain) : sec::Policy::createBasicX509()});
  if (pinningMode == 0) return allowInvalidCertificates || HCServerTrustIsValid(trust);
  // The evaluation stands first so that it runs even when invalid chains are allowed; mode 0 above
  // skips it in that case.
  if (!HCServerTrustIsValid(trust) && !allowInvalidCertificates) return false;
  return std::nullopt;
}

bool HCServerTrustIsValidWithAnchors(sec::Trust& trust, const std::vector<std::shared_ptr<sec::Certificate>>& anchors) {
  trust.setAnchorCertificates(anchors);
  return HCServerTrustIsValid(trust);
}

ns::Value HCPinnedPublicKeysValue(const std::optional<std::vector<std::shared_ptr<sec::Key>>>& keys) {
  if (!keys) return ns::Value();
  ns::Value list = ns::Value::array();
  for (const auto& key : *keys) list.append(ns::Value(key->externalRepresentation()));
  return list;
}
