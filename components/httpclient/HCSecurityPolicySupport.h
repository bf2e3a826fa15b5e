#pragma once

// The parts of server-trust evaluation that the HTTP client's and the share client's
// security policies share. The policies differ on purpose in how pins are held (a set
// against a list in the bundle's order), in what pinning demands of the chain and in
// archiving, so each keeps its own class and its own pinning rule.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Bundle.h"
#include "ns/Data.h"
#include "ns/Value.h"
#include "sec/Key.h"
#include "sec/Trust.h"

// The key of a certificate judged alone under the basic policy; the outcome of that
// evaluation does not matter (self-signed and expired certificates still give their key).
std::shared_ptr<sec::Key> HCPublicKeyForCertificate(const std::shared_ptr<sec::Certificate>& certificate);

[[nodiscard]] bool HCServerTrustIsValid(sec::Trust& trust);

// The DER contents of every readable "cer" file in the bundle's top directory, in the
// bundle's order.
std::vector<ns::Data> HCCertificateFilesInBundle(const ns::Bundle& bundle);

// Adds the key of the certificate `der` unless it is not a certificate or its key is known.
void HCAddDistinctPublicKey(std::vector<std::shared_ptr<sec::Key>>& keys, const ns::Data& der);

template <class Certificates>
std::vector<std::shared_ptr<sec::Key>> HCDistinctPublicKeys(const Certificates& certificates) {
  std::vector<std::shared_ptr<sec::Key>> keys;
  for (const auto& der : certificates) HCAddDistinctPublicKey(keys, der);
  return keys;
}

// What observers of a policy see: the pinned certificates' data and the pinned keys' DER
// forms, null when there are none (nil).
template <class Certificates>
ns::Value HCPinnedCertificatesValue(const std::optional<Certificates>& certificates) {
  if (!certificates) return ns::Value();
  ns::Value list = ns::Value::array();
  for (const auto& der : *certificates) list.append(ns::Value(der));
  return list;
}
ns::Value HCPinnedPublicKeysValue(const std::optional<std::vector<std::shared_ptr<sec::Key>>>& keys);

// Sets the policies (host-name validation or the basic one) and judges what needs no pins:
// a verdict for pinning mode 0 or an invalid chain, nullopt when the pins decide.
std::optional<bool> HCEvaluateServerTrustBeforePinning(sec::Trust& trust, std::uint64_t pinningMode,
                                                       bool allowInvalidCertificates, bool validatesDomainName,
                                                       const std::optional<std::string>& domain);

// Makes the pinned certificates the trust's only anchors and evaluates it again.
[[nodiscard]] bool HCServerTrustIsValidWithAnchors(sec::Trust& trust,
                                                   const std::vector<std::shared_ptr<sec::Certificate>>& anchors);

template <class Certificates>
bool HCServerTrustIsValidWithPinnedAnchors(sec::Trust& trust, const std::optional<Certificates>& pinned) {
  std::vector<std::shared_ptr<sec::Certificate>> anchors;
  if (pinned)
    for (const auto& der : *pinned)
      if (auto certificate = sec::Certificate::createWithData(der)) anchors.push_back(std::move(certificate));
  return HCServerTrustIsValidWithAnchors(trust, anchors);
}
