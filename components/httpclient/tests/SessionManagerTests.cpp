#include "httpclient/tests/HCTestSide.h"
#include "testkit/httpclient/SessionManagerSuites.h"

namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(HC, HTTPSessionManager, HCTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(HC, URLSessionManager, HCTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(HC, URLSessionManagerConcurrency, HCTestSide);

using Pinning = PinningTest<HCTestSide>;

TEST_F(Pinning, CertificatesMadeAtTestTime) {
  const auto& certs = testkit::TestCertificates::shared();
  const ns::Data leaf = ns::Data::fromString(certs.leafDER());
  testkit::TestCertificates::Options o;
  o.selfSigned = true;
  const ns::Data unrelated = ns::Data::fromString(testkit::TestCertificates::make(o)->leafDER());

  EXPECT_TRUE(succeeds(HCSecurityPolicy::defaultPolicy(), true));
  EXPECT_TRUE(succeeds(HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModePublicKey, {{leaf}}), true));
  EXPECT_FALSE(succeeds(HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModePublicKey, {{unrelated}}), true));
  EXPECT_TRUE(succeeds(HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModeCertificate, {{leaf}}), true));
  EXPECT_FALSE(succeeds(HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModeCertificate, {{unrelated}}), true));
}

}  // namespace
