#pragma once

// Trust evaluation: whether a certificate chain, under a set of policies, leads to a
// trusted anchor.
//
//   auto trust = sec::Trust::create(peerChain, {sec::Policy::createSSL(true, host)});
//   sec::SecTrustResultType result;
//   if (trust->evaluate(&result) == sec::errSecSuccess &&
//       (result == sec::kSecTrustResultUnspecified || result == sec::kSecTrustResultProceed)) ...
//
// The first certificate is the one being judged (the leaf); the others are untrusted
// helpers from which the chain towards an anchor is built, in any order. Anchors are the
// system's (the TLS library's default certificate store, read once per process), or,
// after setAnchorCertificates(), only the ones given. An anchor need not be self-signed:
// a chain that reaches any anchor ends there.
//
// Results: a chain that satisfies every policy is kSecTrustResultUnspecified (valid, with
// no explicit user decision; the platform's usual "trusted"). Failures a user could
// accept are kSecTrustResultRecoverableTrustFailure: an expired or not yet valid
// certificate, a name mismatch, or no path to an anchor (a self-signed or unknown root).
// Every other failure (a bad signature, a misused CA, a revoked certificate, a leaf not
// meant for the policy's side) is kSecTrustResultFatalTrustFailure. Proceed and Deny come
// only from explicit user trust settings, which this system does not have, so evaluation
// never produces them; they are defined because callers test for them.
//
// After evaluation the chain (certificateCount(), certificateAtIndex()) is the one that
// was built, leaf first and the anchor last; for a failed evaluation, as far as it got.
// Before evaluation, and after a change of policies or anchors, it is the certificates
// given. Evaluation runs again on every call (validity dates move on).
//
// Thread-safety: a Trust is used by one thread at a time. Certificates, keys and policies
// are immutable and may be shared.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sec/Certificate.h"
#include "sec/Key.h"
#include "sec/Policy.h"
#include "sec/Status.h"

namespace sec {

enum SecTrustResultType : std::uint32_t {
  kSecTrustResultInvalid = 0,
  kSecTrustResultProceed = 1,
  kSecTrustResultDeny = 3,
  kSecTrustResultUnspecified = 4,
  kSecTrustResultRecoverableTrustFailure = 5,
  kSecTrustResultFatalTrustFailure = 6,
  kSecTrustResultOtherError = 7,
};

inline constexpr OSStatus errSecInternalComponent = -2070;

class Trust {
public:
  // nullptr when there is no certificate or one of them is null. No policies means the
  // basic X.509 policy.
  static std::shared_ptr<Trust> create(std::vector<std::shared_ptr<Certificate>> certificates,
                                       std::vector<std::shared_ptr<Policy>> policies);

  ~Trust();
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;

  const std::vector<std::shared_ptr<Policy>>& policies() const { return policies_; }
  void setPolicies(std::vector<std::shared_ptr<Policy>> policies);
  // From now on these are the only anchors (an empty list trusts nothing); null entries
  // are skipped.
  void setAnchorCertificates(std::vector<std::shared_ptr<Certificate>> anchors);

  // errSecSuccess with the result, or errSecInternalComponent when the evaluation itself
  // could not run (the result is then kSecTrustResultInvalid).
  [[nodiscard]] OSStatus evaluate(SecTrustResultType* result);
  // The TLS library's reason for the last failed evaluation ("certificate has expired");
  // empty after a success or before any evaluation.
  const std::string& failureReason() const { return failureReason_; }

  std::size_t certificateCount() const { return chain_.size(); }
  // nullptr out of range.
  std::shared_ptr<Certificate> certificateAtIndex(std::size_t index) const;
  // The leaf's public key.
  std::shared_ptr<Key> copyPublicKey() const;

  // Replaces the system's anchors for the whole process (the simulated device's trust
  // store, and tests); nullopt goes back to the TLS library's default store.
  static void setSystemAnchorCertificates(std::optional<std::vector<std::shared_ptr<Certificate>>> anchors);

private:
  Trust(std::vector<std::shared_ptr<Certificate>> certificates, std::vector<std::shared_ptr<Policy>> policies);
  void resetChain();

  std::vector<std::shared_ptr<Certificate>> certificates_;
  std::vector<std::shared_ptr<Policy>> policies_;
  std::optional<std::vector<std::shared_ptr<Certificate>>> anchors_;
  std::vector<std::shared_ptr<Certificate>> chain_;
  std::string failureReason_;
};

}  // namespace sec
