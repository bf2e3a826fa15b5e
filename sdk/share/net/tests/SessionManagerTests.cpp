#include <algorithm>

#include "httpclient/HCURLSessionManager.h"
#include "share/net/tests/VVSocialTestSide.h"
#include "testkit/httpclient/SessionManagerSuites.h"

namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, HTTPSessionManager, VVSocialTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, URLSessionManager, VVSocialTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, URLSessionManagerConcurrency, VVSocialTestSide);

using Pinning = PinningTest<VVSocialTestSide>;

TEST_F(Pinning, CertificatesMadeAtTestTime) {
  const auto& certs = testkit::TestCertificates::shared();
  const ns::Data leaf = ns::Data::fromString(certs.leafDER());
  testkit::TestCertificates::Options o;
  o.selfSigned = true;
  const ns::Data unrelated = ns::Data::fromString(testkit::TestCertificates::make(o)->leafDER());

  const ns::Data authority = ns::Data::fromString(certs.authorityDER());
  auto pin = [](std::uint64_t mode, const VVSocialSecurityPolicy::CertificateList& pins, bool wholeChain) {
    auto policy = VVSocialSecurityPolicy::policyWithPinningMode(mode, pins);
    policy->setValidatesCertificateChain(wholeChain);
    return policy;
  };
  EXPECT_TRUE(succeeds(VVSocialSecurityPolicy::defaultPolicy(), true));
  for (const auto mode : {VVSocialSSLPinningModePublicKey, VVSocialSSLPinningModeCertificate}) {
    SCOPED_TRACE(mode);
    EXPECT_TRUE(succeeds(pin(mode, {leaf}, false), true));
    EXPECT_FALSE(succeeds(pin(mode, {unrelated}, false), true));
    // With the chain validated, every certificate of it (leaf and authority) must be pinned.
    EXPECT_FALSE(succeeds(pin(mode, {leaf}, true), true));
    EXPECT_TRUE(succeeds(pin(mode, {leaf, authority}, true), true));
  }
}

// Both HTTP clients relay the platform's one resume and suspend notice under the same names,
// so an observer of one sees the other's tasks too.
TEST(URLSessionManager, NoticesOfEitherClientReachObserversOfTheOther) {
  testkit::HTTPPeer peer;
  peer.route("/x", Reply::ok("{}").header("Content-Type", "application/json"));
  Scoped share(VVSocialURLSessionManager::create());
  Scoped app(HCURLSessionManager::create());
  std::vector<std::shared_ptr<ns::Object>> resumed;
  auto observer = ns::NotificationCenter::defaultCenter().addObserver(
      std::string(VVSocialNetworkingTaskDidResumeNotification), nullptr,
      [&](const ns::Notification& note) { resumed.push_back(note.object()); });
  EXPECT_STREQ(VVSocialNetworkingTaskDidResumeNotification, HCNetworkingTaskDidResumeNotification);
  auto shareTask = share->dataTaskWithRequest(ns::URLRequest::withString(peer.url("/x")), nullptr);
  auto appTask = app->dataTaskWithRequest(ns::URLRequest::withString(peer.url("/x")), nullptr);
  shareTask->resume();
  appTask->resume();
  EXPECT_TRUE(runMainUntil([&] { return resumed.size() >= 2; }));
  ns::NotificationCenter::defaultCenter().removeObserver(observer);
  EXPECT_NE(std::find(resumed.begin(), resumed.end(), shareTask), resumed.end());
  EXPECT_NE(std::find(resumed.begin(), resumed.end(), appTask), resumed.end());
}

}  // namespace
