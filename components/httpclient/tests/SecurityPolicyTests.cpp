/*
 * Evaluates HCSecurityPolicy against certificate chains made while the tests run. The fixture
 * installs the shared test authority as a system anchor, serverTrust turns a certificate set into
 * a trust object, and the tests vary pinning mode, flags and host. A result depends on whether the
 * chain is acceptable, whether the host matches and whether a pin occurs in the chain. The last
 * two tests deal with the public keys derived from pinned certificates: how they survive copying
 * and archiving, and how changes to them are announced.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "httpclient/HCSecurityPolicy.h"
#include "ns/ConsoleLog.h"
#include "ns/KeyValueObserving.h"
#include "sec/Certificate.h"
#include "testkit/ConsoleLogCapture.h"
#include "testkit/TestCertificates.h"

namespace {

using Certs = std::shared_ptr<const testkit::TestCertificates>;

// One PEM text can yield several certificates, so all of them are appended in chain order. The
// tests call this for each evaluation instead of sharing a trust, so no result can depend on what
// an earlier evaluation left in the object.
std::shared_ptr<sec::Trust> serverTrust(const testkit::TestCertificates& certs) {
  std::vector<std::shared_ptr<sec::Certificate>> chain;
  for (const auto& pem : certs.chainPEM())
    for (auto& c : sec::Certificate::createFromPEM(pem)) chain.push_back(c);
  return sec::Trust::create(chain, {});
}

ns::Data der(const std::string& bytes) { return ns::Data::fromString(bytes); }

// The shared test authority stands in for a system anchor while a test runs.
class SecurityPolicy : public ::testing::Test {
protected:
  void SetUp() override {
    auto& shared = testkit::TestCertificates::shared();
    sec::Trust::setSystemAnchorCertificates(sec::Certificate::createFromPEM(shared.authorityPEM()));
  }
  // The anchors are static state that outlives the fixture. Without this reset the test authority
  // would stay an anchor for whatever runs next in the process.
  void TearDown() override { sec::Trust::setSystemAnchorCertificates(std::nullopt); }

  static const testkit::TestCertificates& valid() { return testkit::TestCertificates::shared(); }
  // Made on first use and then kept, so that the certificate a test pins and the one it presents
  // are the same. A new certificate per call would make every pin on it fail to match.
  static const Certs& selfSigned() {
    static const Certs certs = [] {
      testkit::TestCertificates::Options o;
      o.selfSigned = true;
      return testkit::TestCertificates::make(o);
    }();
    return certs;
  }
  static const Certs& expired() {
    static const Certs certs = [] {
      testkit::TestCertificates::Options o;
      // The validity window opened 48 hours ago and closed one hour ago, so it is already over
      // when a test presents the certificate.
      o.notBefore = std::chrono::hours(-48);
      o.notAfter = std::chrono::hours(-1);
      return testkit::TestCertificates::make(o);
    }();
    return certs;
  }
  // Serves as a pin that no presented chain contains.
  static const Certs& unrelated() {
    static const Certs certs = [] {
      testkit::TestCertificates::Options o;
      o.selfSigned = true;
      o.dnsNames = {"elsewhere.test"};
      return testkit::TestCertificates::make(o);
    }();
    return certs;
  }
};

TEST_F(SecurityPolicy, DefaultPolicyValidatesChainAndHost) {
  auto policy = HCSecurityPolicy::defaultPolicy();
  EXPECT_TRUE(policy->validatesDomainName());
  EXPECT_TRUE(policy->evaluateServerTrust(*serverTrust(valid()), "localhost"));
  // From here each check spoils something the first one had right: the host name, then the anchor,
  // then the dates.
  EXPECT_FALSE(policy->evaluateServerTrust(*serverTrust(valid()), "other.test"));
  EXPECT_FALSE(policy->evaluateServerTrust(*serverTrust(*selfSigned()), "localhost"));
  EXPECT_FALSE(policy->evaluateServerTrust(*serverTrust(*expired()), "localhost"));
}

TEST_F(SecurityPolicy, AllowingInvalidCertificatesWithoutPinning) {
  auto policy = HCSecurityPolicy::defaultPolicy();
  policy->setAllowInvalidCertificates(true);
  testkit::ConsoleLogCapture console;
  // Even the valid chain with the right host is refused here. Allowing invalid certificates while
  // asking for a name check, with nothing pinned, is rejected as a combination, and the console
  // message gives the reason.
  EXPECT_FALSE(policy->evaluateServerTrust(*serverTrust(valid()), "localhost"));
  EXPECT_NE(
      console.text().find("In order to validate a domain name for self signed certificates, you MUST use pinning."),
      std::string::npos);
  // Without a host there is no name to check, so the rule above does not apply and the self-signed
  // chain passes.
  EXPECT_TRUE(policy->evaluateServerTrust(*serverTrust(*selfSigned()), std::nullopt));
  policy->setValidatesDomainName(false);
  EXPECT_TRUE(policy->evaluateServerTrust(*serverTrust(*selfSigned()), "localhost"));
  // With both the chain and the name check waived, an expired certificate under the wrong host is
  // accepted too.
  EXPECT_TRUE(policy->evaluateServerTrust(*serverTrust(*expired()), "other.test"));
}

TEST_F(SecurityPolicy, CertificatePinning) {
  // The server's own self-signed certificate pinned.
  auto policy = HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModeCertificate, {{der(selfSigned()->leafDER())}});
  // A matching pin does not replace an anchor: the self-signed chain is refused until invalid
  // certificates are allowed.
  EXPECT_FALSE(policy->evaluateServerTrust(*serverTrust(*selfSigned()), "localhost"));
  policy->setAllowInvalidCertificates(true);
  EXPECT_TRUE(policy->evaluateServerTrust(*serverTrust(*selfSigned()), "localhost"));
  // The flag waives the anchor but not the name, which stays binding until validatesDomainName is
  // switched off.
  EXPECT_FALSE(policy->evaluateServerTrust(*serverTrust(*selfSigned()), "other.test"));
  policy->setValidatesDomainName(false);
  EXPECT_TRUE(policy->evaluateServerTrust(*serverTrust(*selfSigned()), "other.test"));

  // Only the root of a trusted chain pinned; then an unrelated certificate.
  auto root = HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModeCertificate, {{der(valid().authorityDER())}});
  // The pin may match a certificate above the leaf. Chain dates and host still count, as the next
  // two checks show.
  EXPECT_TRUE(root->evaluateServerTrust(*serverTrust(valid()), "localhost"));
  EXPECT_FALSE(root->evaluateServerTrust(*serverTrust(valid()), "other.test"));
  EXPECT_FALSE(root->evaluateServerTrust(*serverTrust(*expired()), "localhost"));
  auto other = HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModeCertificate, {{der(unrelated()->leafDER())}});
  // Chain and host are fine here, so the refusal comes from the pin alone.
  EXPECT_FALSE(other->evaluateServerTrust(*serverTrust(valid()), "localhost"));
}

TEST_F(SecurityPolicy, PublicKeyPinningAndOtherModes) {
  // Pins are handed over as whole certificates in this mode too; the policy derives the keys from
  // them.
  auto right = HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModePublicKey, {{der(valid().leafDER())}});
  EXPECT_TRUE(right->evaluateServerTrust(*serverTrust(valid()), "localhost"));
  auto wrong = HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModePublicKey, {{der(unrelated()->leafDER())}});
  EXPECT_FALSE(wrong->evaluateServerTrust(*serverTrust(valid()), "localhost"));
  // The same leaf that passes under public key pinning is refused under mode 3, so a correct pin
  // is no help in a mode the policy does not handle.
  auto three = HCSecurityPolicy::policyWithPinningMode(3, {{der(valid().leafDER())}});
  EXPECT_FALSE(three->evaluateServerTrust(*serverTrust(valid()), "localhost"));
}

TEST_F(SecurityPolicy, PinnedKeysFollowTheCertificatesThroughCopiesAndArchives) {
  auto policy = HCSecurityPolicy::policyWithPinningMode(
      HCSSLPinningModePublicKey,
      {{der(valid().leafDER()), der(valid().authorityDER()), der(valid().leafDER()), ns::Data::fromString("junk")}});
  policy->setAllowInvalidCertificates(true);
  policy->setValidatesDomainName(false);
  ASSERT_TRUE(policy->pinnedPublicKeys());
  // Four inputs give two keys: the repeated leaf counts once and the junk bytes yield no key,
  // which leaves one for the leaf and one for the authority.
  EXPECT_EQ(policy->pinnedPublicKeys()->size(), 2u);

  auto data = ns::KeyedArchiver::archivedData(ns::Value(policy));
  ASSERT_TRUE(data);
  auto restored = ns::KeyedUnarchiver::unarchivedObject(*data, HCSecurityPolicy::archiveClassNames());
  ASSERT_TRUE(restored);
  for (const auto& other : {policy->copy(), restored->getObject<HCSecurityPolicy>()}) {
    ASSERT_TRUE(other);
    EXPECT_EQ(other->SSLPinningMode(), HCSSLPinningModePublicKey);
    EXPECT_TRUE(other->allowInvalidCertificates());
    EXPECT_FALSE(other->validatesDomainName());
    EXPECT_EQ(other->pinnedCertificates(), policy->pinnedCertificates());
    ASSERT_TRUE(other->pinnedPublicKeys());
    EXPECT_EQ(other->pinnedPublicKeys()->size(), 2u);
  }
  policy->setPinnedCertificates(std::nullopt);
  // Removing the certificates removes the key list itself, which is different from the empty list
  // that certificates without a usable key produce.
  EXPECT_FALSE(policy->pinnedPublicKeys());
}

// Observers of the pinned keys hear of every change of the pinned certificates, with the
// keys before and after.
TEST_F(SecurityPolicy, PinnedKeysCanBeObserved) {
  auto policy = HCSecurityPolicy::defaultPolicy();
  std::vector<ns::KeyValueChange> changes;
  auto observation =
      policy->addObserver("pinnedPublicKeys", ns::KeyValueObservingOptions::Old | ns::KeyValueObservingOptions::New,
                          [&](ns::KeyValueObserving&, const std::string& key, const ns::KeyValueChange& change) {
                            EXPECT_EQ(key, "pinnedPublicKeys");
                            changes.push_back(change);
                          });
  const ns::Data leaf = der(valid().leafDER());
  policy->setPinnedCertificates(HCSecurityPolicy::CertificateSet{leaf, ns::Data::fromString("junk")});
  policy->setPinnedCertificates(HCSecurityPolicy::CertificateSet{ns::Data::fromString("junk")});
  policy->setPinnedCertificates(std::nullopt);
  // The change after this must go unrecorded, which is why three entries are expected from four
  // calls. That last call also puts the leaf back, so its key can be read from the policy for the
  // expected values.
  observation->invalidate();
  policy->setPinnedCertificates(HCSecurityPolicy::CertificateSet{leaf});

  const ns::Value leafKey = ns::Value::array({ns::Value((*policy->pinnedPublicKeys())[0]->externalRepresentation())});
  ASSERT_EQ(changes.size(), 3u);
  // A null value means nothing is pinned, an empty array means something is pinned but gives no
  // key. The steps are null to one key, one key to empty, and empty to null.
  const std::pair<ns::Value, ns::Value> expected[] = {
      {ns::Value(), leafKey}, {leafKey, ns::Value::array()}, {ns::Value::array(), ns::Value()}};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(changes[i].oldValue, expected[i].first);
    EXPECT_EQ(changes[i].newValue, expected[i].second);
  }
}

}  // namespace
