#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "ns/KeyValueObserving.h"
#include "sec/Certificate.h"
#include "share/net/VVSocialSecurityPolicy.h"
#include "testkit/CertificateChains.h"

namespace {

// root -> intermediate -> leaf "localhost", made once; the root stands in for a system
// anchor while a test runs.
struct Chain {
  testkit::CertificateChains pki;
  testkit::CertificateChains::Issued intermediate =
      pki.issue("Test Intermediate", pki.root(), testkit::CertificateChains::Options().authority());
  testkit::CertificateChains::Issued leaf =
      pki.issue("localhost", intermediate, testkit::CertificateChains::Options().dns("localhost"));
  testkit::CertificateChains::Issued stranger =
      pki.selfSigned("stranger", testkit::CertificateChains::Options().dns("localhost"));
};

const Chain& chain() {
  static const auto* c = new Chain;
  return *c;
}

ns::Data der(const testkit::CertificateChains::Issued& issued) {
  return sec::Certificate::createFromPEM(issued.certificatePEM()).at(0)->data();
}

std::shared_ptr<sec::Trust> trustOf(std::vector<const testkit::CertificateChains::Issued*> certificates) {
  std::vector<std::shared_ptr<sec::Certificate>> list;
  for (const auto* issued : certificates)
    list.push_back(sec::Certificate::createFromPEM(issued->certificatePEM()).at(0));
  return sec::Trust::create(list, {});
}

std::shared_ptr<sec::Trust> serverTrust() { return trustOf({&chain().leaf, &chain().intermediate}); }

std::shared_ptr<VVSocialSecurityPolicy> pinned(std::uint64_t mode, VVSocialSecurityPolicy::CertificateList pins,
                                               bool wholeChain) {
  auto policy = VVSocialSecurityPolicy::defaultPolicy();
  policy->setSSLPinningMode(mode);
  policy->setPinnedCertificates(std::move(pins));
  policy->setValidatesCertificateChain(wholeChain);
  return policy;
}

class SecurityPolicy : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testkit::CertificateChains::available()) GTEST_SKIP() << "no openssl command";
    sec::Trust::setSystemAnchorCertificates(sec::Certificate::createFromPEM(chain().pki.root().certificatePEM()));
  }
  void TearDown() override { sec::Trust::setSystemAnchorCertificates(std::nullopt); }
};

TEST_F(SecurityPolicy, DefaultsValidateTheChainAndTheHost) {
  auto policy = VVSocialSecurityPolicy::defaultPolicy();
  EXPECT_EQ(policy->SSLPinningMode(), VVSocialSSLPinningModeNone);
  EXPECT_TRUE(policy->validatesDomainName());
  EXPECT_TRUE(policy->validatesCertificateChain());
  EXPECT_FALSE(policy->pinnedCertificates());
  EXPECT_TRUE(policy->evaluateServerTrust(*serverTrust(), "localhost"));
  EXPECT_FALSE(policy->evaluateServerTrust(*serverTrust(), "other.test"));
  EXPECT_FALSE(policy->evaluateServerTrust(*trustOf({&chain().stranger}), "localhost"));
  policy->setValidatesDomainName(false);
  EXPECT_TRUE(policy->evaluateServerTrust(*serverTrust(), "other.test"));
  // Mode 0 with invalid certificates allowed accepts anything, unevaluated.
  policy->setAllowInvalidCertificates(true);
  policy->setValidatesDomainName(true);
  EXPECT_TRUE(policy->evaluateServerTrust(*trustOf({&chain().stranger}), "other.test"));
}

TEST_F(SecurityPolicy, CertificatePinning) {
  const auto& c = chain();
  const ns::Data junk = ns::Data::fromString("not a certificate");
  // Every certificate of the chain pinned (a junk buffer is left out of the anchors).
  EXPECT_TRUE(
      pinned(VVSocialSSLPinningModeCertificate, {junk, der(c.pki.root()), der(c.intermediate), der(c.leaf)}, true)
          ->evaluateServerTrust(*serverTrust(), "localhost"));
  // Only the leaf pinned: the whole chain must match, or the leaf as anchor will do.
  EXPECT_FALSE(
      pinned(VVSocialSSLPinningModeCertificate, {der(c.leaf)}, true)->evaluateServerTrust(*serverTrust(), "localhost"));
  EXPECT_TRUE(pinned(VVSocialSSLPinningModeCertificate, {der(c.leaf)}, false)
                  ->evaluateServerTrust(*serverTrust(), "localhost"));
  // A stranger's certificate pinned: the server's chain does not lead to it.
  EXPECT_FALSE(pinned(VVSocialSSLPinningModeCertificate, {der(c.stranger)}, false)
                   ->evaluateServerTrust(*serverTrust(), "localhost"));
  // The self-signed stranger pinned and presented, with invalid certificates allowed.
  auto own = pinned(VVSocialSSLPinningModeCertificate, {der(c.stranger)}, true);
  EXPECT_FALSE(own->evaluateServerTrust(*trustOf({&c.stranger}), "localhost"));
  own->setAllowInvalidCertificates(true);
  EXPECT_TRUE(own->evaluateServerTrust(*trustOf({&c.stranger}), "localhost"));
  // The host still counts.
  EXPECT_FALSE(pinned(VVSocialSSLPinningModeCertificate, {der(c.leaf)}, false)
                   ->evaluateServerTrust(*serverTrust(), "other.test"));
}

TEST_F(SecurityPolicy, PublicKeyPinning) {
  const auto& c = chain();
  // One match is enough without chain validation, but it must be the leaf's key.
  EXPECT_TRUE(
      pinned(VVSocialSSLPinningModePublicKey, {der(c.leaf)}, false)->evaluateServerTrust(*serverTrust(), "localhost"));
  EXPECT_FALSE(pinned(VVSocialSSLPinningModePublicKey, {der(c.intermediate)}, false)
                   ->evaluateServerTrust(*serverTrust(), "localhost"));
  // With it every key of the chain (leaf, intermediate, root) must be pinned.
  EXPECT_TRUE(pinned(VVSocialSSLPinningModePublicKey, {der(c.leaf), der(c.intermediate), der(c.pki.root())}, true)
                  ->evaluateServerTrust(*serverTrust(), "localhost"));
  // A key pinned twice counts once: two distinct matches for a chain of three.
  auto twice = pinned(VVSocialSSLPinningModePublicKey, {der(c.leaf), der(c.leaf), der(c.intermediate)}, true);
  ASSERT_TRUE(twice->pinnedPublicKeys());
  EXPECT_EQ(twice->pinnedPublicKeys()->size(), 2u);
  EXPECT_FALSE(twice->evaluateServerTrust(*serverTrust(), "localhost"));
  // No match at all, and an unknown mode.
  EXPECT_FALSE(pinned(VVSocialSSLPinningModePublicKey, {der(c.stranger)}, false)
                   ->evaluateServerTrust(*serverTrust(), "localhost"));
  EXPECT_FALSE(pinned(3, {der(c.leaf)}, false)->evaluateServerTrust(*serverTrust(), "localhost"));
}

TEST_F(SecurityPolicy, PinnedKeysFollowTheCertificates) {
  auto policy = VVSocialSecurityPolicy::defaultPolicy();
  policy->setPinnedCertificates(
      VVSocialSecurityPolicy::CertificateList{ns::Data::fromString("junk"), der(chain().leaf)});
  ASSERT_TRUE(policy->pinnedPublicKeys());
  EXPECT_EQ(policy->pinnedPublicKeys()->size(), 1u);
  policy->setPinnedCertificates(std::nullopt);
  EXPECT_FALSE(policy->pinnedPublicKeys());
  // No bundle certificates here: pinning mode with an empty list refuses.
  auto none = VVSocialSecurityPolicy::policyWithPinningMode(VVSocialSSLPinningModeCertificate);
  ASSERT_TRUE(none->pinnedCertificates());
  EXPECT_FALSE(none->evaluateServerTrust(*serverTrust(), "localhost"));
}

// Observers of the pinned keys hear of every change of the pinned certificates, with the
// keys before and after.
TEST_F(SecurityPolicy, PinnedKeysCanBeObserved) {
  auto policy = VVSocialSecurityPolicy::defaultPolicy();
  std::vector<ns::KeyValueChange> changes;
  auto observation =
      policy->addObserver("pinnedPublicKeys", ns::KeyValueObservingOptions::Old | ns::KeyValueObservingOptions::New,
                          [&](ns::KeyValueObserving&, const std::string& key, const ns::KeyValueChange& change) {
                            EXPECT_EQ(key, "pinnedPublicKeys");
                            changes.push_back(change);
                          });
  const ns::Data leaf = der(chain().leaf);
  policy->setPinnedCertificates(VVSocialSecurityPolicy::CertificateList{leaf, ns::Data::fromString("junk")});
  policy->setPinnedCertificates(VVSocialSecurityPolicy::CertificateList{ns::Data::fromString("junk")});
  policy->setPinnedCertificates(std::nullopt);
  observation->invalidate();
  policy->setPinnedCertificates(VVSocialSecurityPolicy::CertificateList{leaf});

  const ns::Value leafKey = ns::Value::array({ns::Value((*policy->pinnedPublicKeys())[0]->externalRepresentation())});
  ASSERT_EQ(changes.size(), 3u);
  const std::pair<ns::Value, ns::Value> expected[] = {
      {ns::Value(), leafKey}, {leafKey, ns::Value::array()}, {ns::Value::array(), ns::Value()}};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(changes[i].oldValue, expected[i].first);
    EXPECT_EQ(changes[i].newValue, expected[i].second);
  }
}

}  // namespace
