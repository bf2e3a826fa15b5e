#pragma once

// Whether to trust the server at the other end of a TLS connection: the platform's chain
// and host-name validation, optionally with the server pinned to certificates (mode 2: they
// become the only anchors) or to their public keys (mode 1). With validatesCertificateChain
// every certificate of the server's chain must match a pin; without it one match will do.
// Pinned certificates default to every "cer" file at the top of the application bundle.
//
// A policy has no lock: configure it, then use it. evaluateServerTrust() changes the
// policies and anchors of the trust object it is given. Observers of "pinnedPublicKeys"
// (and of "pinnedCertificates") hear of every setPinnedCertificates().

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Bundle.h"
#include "ns/Data.h"
#include "ns/KeyValueObserving.h"
#include "ns/Object.h"
#include "sec/Key.h"
#include "sec/Trust.h"

enum VVSocialSSLPinningMode : std::uint64_t {
  VVSocialSSLPinningModeNone = 0,
  VVSocialSSLPinningModePublicKey = 1,
  VVSocialSSLPinningModeCertificate = 2,
};

class VVSocialSecurityPolicy : public ns::Object, public ns::KeyValueObserving {
public:
  using CertificateList = std::vector<ns::Data>;

  VVSocialSecurityPolicy() = default;
  static std::shared_ptr<VVSocialSecurityPolicy> defaultPolicy() { return std::make_shared<VVSocialSecurityPolicy>(); }
  // The mode, pinned to defaultPinnedCertificates().
  static std::shared_ptr<VVSocialSecurityPolicy> policyWithPinningMode(std::uint64_t mode);
  static std::shared_ptr<VVSocialSecurityPolicy> policyWithPinningMode(
      std::uint64_t mode, std::optional<CertificateList> pinnedCertificates);
  // The DER contents of every readable "cer" file in the bundle's top directory, in the
  // bundle's order.
  static CertificateList certificatesInBundle(const ns::Bundle& bundle);
  // certificatesInBundle of the main bundle, read once per process.
  static const CertificateList& defaultPinnedCertificates();

  std::uint64_t SSLPinningMode() const { return mode_; }
  void setSSLPinningMode(std::uint64_t mode) { mode_ = mode; }
  bool allowInvalidCertificates() const { return allowInvalidCertificates_; }
  void setAllowInvalidCertificates(bool allow) { allowInvalidCertificates_ = allow; }
  bool validatesDomainName() const { return validatesDomainName_; }
  void setValidatesDomainName(bool validate) { validatesDomainName_ = validate; }
  bool validatesCertificateChain() const { return validatesCertificateChain_; }
  void setValidatesCertificateChain(bool validate) { validatesCertificateChain_ = validate; }
  const std::optional<CertificateList>& pinnedCertificates() const { return pinnedCertificates_; }
  // Derives the pinned keys again; data that is not a certificate gives none.
  void setPinnedCertificates(std::optional<CertificateList> certificates);
  // Distinct keys: a key pinned by two certificates is listed (and counted) once.
  const std::optional<std::vector<std::shared_ptr<sec::Key>>>& pinnedPublicKeys() const { return pinnedPublicKeys_; }

  // True when the connection may go on. `domain` is the host name (nullopt: none checked).
  [[nodiscard]] bool evaluateServerTrust(sec::Trust& serverTrust,
                                         const std::optional<std::string>& domain = std::nullopt) const;

  // The same settings and pins.
  std::shared_ptr<VVSocialSecurityPolicy> copy() const;
  std::string className() const override { return "VVSocialSecurityPolicy"; }
  // "pinnedCertificates" (the data), "pinnedPublicKeys" (each key's DER form); null when nil.
  ns::Value valueForKey(const std::string& key) const override;
  std::vector<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) const override;

private:
  bool allowInvalidCertificates_ = false;
  bool validatesDomainName_ = true;
  bool validatesCertificateChain_ = true;
  std::uint64_t mode_ = VVSocialSSLPinningModeNone;
  std::optional<CertificateList> pinnedCertificates_;
  std::optional<std::vector<std::shared_ptr<sec::Key>>> pinnedPublicKeys_;
};
