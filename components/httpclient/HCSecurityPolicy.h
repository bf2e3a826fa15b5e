#pragma once

// Whether to trust the server at the other end of a TLS connection: the platform's chain
// and host-name validation, optionally with the server pinned to known certificates
// (pinning mode 2: they become the only anchors, and one of them must be in the chain) or
// to their public keys (mode 1: a certificate of the chain must carry one of them).
// Pinned certificates default to every "cer" file at the top of the application bundle.
//
// A policy has no lock: configure it, then use it. evaluateServerTrust() changes the
// policies and anchors of the trust object it is given. Observers of "pinnedPublicKeys"
// (and of "pinnedCertificates") hear of every setPinnedCertificates().

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ns/Bundle.h"
#include "ns/Coding.h"
#include "ns/Data.h"
#include "ns/KeyValueObserving.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Object.h"
#include "sec/Key.h"
#include "sec/Trust.h"

enum HCSSLPinningMode : std::uint64_t {
  HCSSLPinningModeNone = 0,
  HCSSLPinningModePublicKey = 1,
  HCSSLPinningModeCertificate = 2,
};

class HCSecurityPolicy : public ns::Object, public ns::Coding, public ns::KeyValueObserving {
public:
  using CertificateSet = std::set<ns::Data>;

  HCSecurityPolicy() = default;
  static std::shared_ptr<HCSecurityPolicy> defaultPolicy() { return std::make_shared<HCSecurityPolicy>(); }
  static std::shared_ptr<HCSecurityPolicy> policyWithPinningMode(std::uint64_t mode);
  static std::shared_ptr<HCSecurityPolicy> policyWithPinningMode(std::uint64_t mode,
                                                                 std::optional<CertificateSet> pinnedCertificates);
  // The DER contents of every "cer" file in the bundle's top directory.
  static CertificateSet certificatesInBundle(const ns::Bundle& bundle);
  // certificatesInBundle of the main bundle, read once per process.
  static const CertificateSet& defaultPinnedCertificates();

  std::uint64_t SSLPinningMode() const { return mode_; }
  void setSSLPinningMode(std::uint64_t mode) { mode_ = mode; }
  bool allowInvalidCertificates() const { return allowInvalidCertificates_; }
  void setAllowInvalidCertificates(bool allow) { allowInvalidCertificates_ = allow; }
  bool validatesDomainName() const { return validatesDomainName_; }
  void setValidatesDomainName(bool validate) { validatesDomainName_ = validate; }
  const std::optional<CertificateSet>& pinnedCertificates() const { return pinnedCertificates_; }
  // Derives the pinned keys again; data that is not a certificate gives none.
  void setPinnedCertificates(std::optional<CertificateSet> certificates);
  // Distinct keys: a key pinned by two certificates counts once.
  const std::optional<std::vector<std::shared_ptr<sec::Key>>>& pinnedPublicKeys() const { return pinnedPublicKeys_; }

  // True when the connection may go on. `domain` is the host name (nullopt: none checked).
  [[nodiscard]] bool evaluateServerTrust(sec::Trust& serverTrust, const std::optional<std::string>& domain) const;

  std::shared_ptr<HCSecurityPolicy> copy() const;
  static bool supportsSecureCoding() { return true; }
  std::string className() const override { return "HCSecurityPolicy"; }
  // "pinnedCertificates" (the data), "pinnedPublicKeys" (each key's DER form); null when nil.
  ns::Value valueForKey(const std::string& key) const override;
  std::vector<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) const override;
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<HCSecurityPolicy> initWithCoder(ns::KeyedUnarchiver& coder);
  static std::vector<std::string> archiveClassNames();

private:
  bool allowInvalidCertificates_ = false;
  bool validatesDomainName_ = true;
  std::uint64_t mode_ = HCSSLPinningModeNone;
  std::optional<CertificateSet> pinnedCertificates_;
  std::optional<std::vector<std::shared_ptr<sec::Key>>> pinnedPublicKeys_;
};
