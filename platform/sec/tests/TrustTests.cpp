#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sec/Certificate.h"
#include "sec/Key.h"
#include "sec/Policy.h"
#include "sec/Trust.h"
#include "testkit/CertificateChains.h"

namespace {

using namespace sec;
using CertList = std::vector<std::shared_ptr<Certificate>>;
using Options = testkit::CertificateChains::Options;

std::shared_ptr<Certificate> load(const testkit::CertificateChains::Issued& issued) {
  auto list = Certificate::createFromPEM(issued.certificatePEM());
  return list.size() == 1 ? list[0] : nullptr;
}

// One set of certificates for the whole suite: making them runs the openssl command.
struct Pki {
  testkit::CertificateChains certs;
  std::shared_ptr<Certificate> root, intermediate, leaf, expired, selfSigned, otherRoot, otherLeaf, clientOnly;
  std::shared_ptr<Key> leafKey, otherKey;

  Pki() {
    auto inter = certs.issue("Test Intermediate", certs.root(), Options().authority());
    auto leafIssued = certs.issue("localhost", inter, Options().dns("localhost").dns("*.example.test").ip("127.0.0.1"));
    auto expiredIssued = certs.issue("expired.test", inter,
                                     Options().dns("expired.test").validity("20200101000000Z", "20200201000000Z"));
    auto self = certs.selfSigned("self.test", Options().dns("self.test"));
    auto other = certs.selfSigned("Other Root", Options().authority());
    auto otherLeafIssued = certs.issue("localhost", other, Options().dns("localhost"));
    auto clientIssued = certs.issue("client.test", inter, Options().dns("client.test").usage("clientAuth"));
    root = load(certs.root());
    intermediate = load(inter);
    leaf = load(leafIssued);
    expired = load(expiredIssued);
    selfSigned = load(self);
    otherRoot = load(other);
    otherLeaf = load(otherLeafIssued);
    clientOnly = load(clientIssued);
    leafKey = Key::createFromPEM(leafIssued.keyPEM());
    otherKey = Key::createFromPEM(otherLeafIssued.keyPEM());
  }
};

class TrustTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { pki_ = new Pki; }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static Pki& pki() { return *pki_; }

  static SecTrustResultType evaluate(const std::shared_ptr<Trust>& trust) {
    SecTrustResultType result = kSecTrustResultInvalid;
    EXPECT_EQ(trust->evaluate(&result), errSecSuccess);
    return result;
  }

  static Pki* pki_;
};
Pki* TrustTest::pki_ = nullptr;

// Sets the process's system anchors for one test.
struct SystemAnchors {
  explicit SystemAnchors(CertList anchors) { Trust::setSystemAnchorCertificates(std::move(anchors)); }
  ~SystemAnchors() { Trust::setSystemAnchorCertificates(std::nullopt); }
};

TEST_F(TrustTest, CertificatesReadFromDerAndPem) {
  const Pki& p = pki();
  ASSERT_TRUE(p.root && p.intermediate && p.leaf && p.expired && p.selfSigned && p.otherRoot && p.otherLeaf);

  auto again = Certificate::createWithData(p.leaf->data());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p.leaf);
  EXPECT_FALSE(*again == *p.root);

  // Not a certificate, a truncated one, or one with bytes after it.
  EXPECT_FALSE(Certificate::createWithData(ns::Data()));
  EXPECT_FALSE(Certificate::createWithData(ns::Data::fromString("not a certificate")));
  EXPECT_FALSE(Certificate::createWithData(p.leaf->data().subdata(0, p.leaf->data().length() - 1)));
  std::string padded = p.leaf->data().toString() + '\0';
  EXPECT_FALSE(Certificate::createWithData(ns::Data(padded)));

  // Several blocks in one text, in order; other blocks are skipped.
  const std::string bundle = pki().certs.root().certificatePEM() +
                             "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                             pki().certs.root().certificatePEM();
  auto list = Certificate::createFromPEM(bundle);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(*list[0], *p.root);
  EXPECT_TRUE(Certificate::createFromPEM("").empty());
  EXPECT_TRUE(Certificate::createFromPEM("-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n").empty());
}

TEST_F(TrustTest, PublicKeysCompareByKeyMaterial) {
  const Pki& p = pki();
  ASSERT_TRUE(p.leafKey && p.otherKey);
  EXPECT_TRUE(p.leafKey->isPrivate());
  auto fromCertificate = p.leaf->publicKey();
  ASSERT_TRUE(fromCertificate);
  EXPECT_FALSE(fromCertificate->isPrivate());
  // A private key equals the public key of its certificate; another key does not.
  EXPECT_TRUE(*fromCertificate == *p.leafKey);
  EXPECT_FALSE(*fromCertificate == *p.otherKey);
  EXPECT_EQ(fromCertificate->hash(), p.leafKey->hash());
  EXPECT_EQ(fromCertificate->externalRepresentation(), p.leafKey->externalRepresentation());

  // The DER export reads back as the same key.
  const std::string pem = "-----BEGIN PUBLIC KEY-----\n" +
                          fromCertificate->externalRepresentation().base64EncodedString(64, "\n") +
                          "\n-----END PUBLIC KEY-----\n";
  auto reread = Key::createFromPEM(pem);
  ASSERT_TRUE(reread);
  EXPECT_TRUE(*reread == *fromCertificate);
  EXPECT_FALSE(Key::createFromPEM("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
}

TEST_F(TrustTest, EvaluatesChainsUnderPolicies) {
  const Pki& p = pki();
  struct Case {
    const char* name;
    CertList chain;
    std::shared_ptr<Policy> policy;
    std::optional<CertList> anchors;
    SecTrustResultType expected;
    std::size_t builtLength;
  } cases[] = {
      {"valid chain for its host",
       {p.leaf, p.intermediate},
       Policy::createSSL(true, "localhost"),
       CertList{p.root},
       kSecTrustResultUnspecified,
       3},
      {"host compared without case and final dot",
       {p.leaf, p.intermediate},
       Policy::createSSL(true, "LocalHost."),
       CertList{p.root},
       kSecTrustResultUnspecified,
       3},
      {"wildcard name",
       {p.leaf, p.intermediate},
       Policy::createSSL(true, "api.example.test"),
       CertList{p.root},
       kSecTrustResultUnspecified,
       3},
      {"wildcard covers one label only",
       {p.leaf, p.intermediate},
       Policy::createSSL(true, "a.b.example.test"),
       CertList{p.root},
       kSecTrustResultRecoverableTrustFailure,
       3},
      {"address literal",
       {p.leaf, p.intermediate},
       Policy::createSSL(true, "127.0.0.1"),
       CertList{p.root},
       kSecTrustResultUnspecified,
       3},
      {"wrong host",
       {p.leaf, p.intermediate},
       Policy::createSSL(true, "example.com"),
       CertList{p.root},
       kSecTrustResultRecoverableTrustFailure,
       3},
      {"wrong address",
       {p.leaf, p.intermediate},
       Policy::createSSL(true, "127.0.0.2"),
       CertList{p.root},
       kSecTrustResultRecoverableTrustFailure,
       3},
      {"no host checks no name",
       {p.leaf, p.intermediate},
       Policy::createSSL(true, std::nullopt),
       CertList{p.root},
       kSecTrustResultUnspecified,
       3},
      {"basic policy ignores names",
       {p.leaf, p.intermediate},
       Policy::createBasicX509(),
       CertList{p.root},
       kSecTrustResultUnspecified,
       3},
      {"helpers in any order",
       {p.leaf, p.root, p.intermediate},
       Policy::createBasicX509(),
       CertList{p.root},
       kSecTrustResultUnspecified,
       3},
      {"missing intermediate",
       {p.leaf},
       Policy::createSSL(true, "localhost"),
       CertList{p.root},
       kSecTrustResultRecoverableTrustFailure,
       1},
      {"an intermediate as the anchor",
       {p.leaf},
       Policy::createSSL(true, "localhost"),
       CertList{p.intermediate},
       kSecTrustResultUnspecified,
       2},
      {"unrelated anchor",
       {p.leaf, p.intermediate},
       Policy::createSSL(true, "localhost"),
       CertList{p.otherRoot},
       kSecTrustResultRecoverableTrustFailure,
       2},
      {"no anchors at all",
       {p.leaf, p.intermediate},
       Policy::createBasicX509(),
       CertList{},
       kSecTrustResultRecoverableTrustFailure,
       2},
      {"expired",
       {p.expired, p.intermediate},
       Policy::createSSL(true, "expired.test"),
       CertList{p.root},
       kSecTrustResultRecoverableTrustFailure,
       3},
      {"self-signed without its anchor",
       {p.selfSigned},
       Policy::createSSL(true, "self.test"),
       CertList{p.root},
       kSecTrustResultRecoverableTrustFailure,
       1},
      {"self-signed as its own anchor",
       {p.selfSigned},
       Policy::createSSL(true, "self.test"),
       CertList{p.selfSigned},
       kSecTrustResultUnspecified,
       1},
      {"leaf not meant for servers",
       {p.clientOnly, p.intermediate},
       Policy::createSSL(true, "client.test"),
       CertList{p.root},
       kSecTrustResultFatalTrustFailure,
       3},
      {"same leaf for a client",
       {p.clientOnly, p.intermediate},
       Policy::createSSL(false, std::nullopt),
       CertList{p.root},
       kSecTrustResultUnspecified,
       3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto trust = Trust::create(tc.chain, {tc.policy});
    ASSERT_TRUE(trust);
    if (tc.anchors) trust->setAnchorCertificates(*tc.anchors);
    EXPECT_EQ(evaluate(trust), tc.expected) << trust->failureReason();
    EXPECT_EQ(trust->failureReason().empty(), tc.expected == kSecTrustResultUnspecified);
    ASSERT_EQ(trust->certificateCount(), tc.builtLength);
    EXPECT_EQ(*trust->certificateAtIndex(0), *tc.chain[0]);
    EXPECT_FALSE(trust->certificateAtIndex(tc.builtLength));
  }
}

TEST_F(TrustTest, BuiltChainEndsAtTheAnchorAndResetsOnChange) {
  const Pki& p = pki();
  auto trust = Trust::create({p.leaf, p.intermediate}, {Policy::createSSL(true, "localhost")});
  EXPECT_EQ(trust->certificateCount(), 2u);
  trust->setAnchorCertificates({p.root});
  EXPECT_EQ(evaluate(trust), kSecTrustResultUnspecified);
  ASSERT_EQ(trust->certificateCount(), 3u);
  EXPECT_EQ(*trust->certificateAtIndex(1), *p.intermediate);
  EXPECT_EQ(*trust->certificateAtIndex(2), *p.root);

  // New policies drop the built chain; evaluating again judges under them.
  trust->setPolicies({Policy::createSSL(true, "other.test")});
  EXPECT_EQ(trust->certificateCount(), 2u);
  EXPECT_EQ(evaluate(trust), kSecTrustResultRecoverableTrustFailure);
  EXPECT_NE(trust->failureReason().find("mismatch"), std::string::npos) << trust->failureReason();

  // The leaf's key is there whatever the result: pinning compares it.
  auto key = trust->copyPublicKey();
  ASSERT_TRUE(key);
  EXPECT_TRUE(*key == *p.leafKey);
  EXPECT_FALSE(*key == *p.otherKey);

  EXPECT_FALSE(Trust::create({}, {}));
  EXPECT_FALSE(Trust::create({p.leaf, nullptr}, {}));
}

TEST_F(TrustTest, SystemAnchorsServeEveryTrustWithoutAnchorsOfItsOwn) {
  const Pki& p = pki();
  SystemAnchors anchors({p.root});
  auto trust = Trust::create({p.leaf, p.intermediate}, {Policy::createSSL(true, "localhost")});
  EXPECT_EQ(evaluate(trust), kSecTrustResultUnspecified);

  // Anchors of its own replace the system's.
  trust->setAnchorCertificates({p.otherRoot});
  EXPECT_EQ(evaluate(trust), kSecTrustResultRecoverableTrustFailure);
  auto other = Trust::create({p.otherLeaf}, {Policy::createSSL(true, "localhost")});
  EXPECT_EQ(evaluate(other), kSecTrustResultRecoverableTrustFailure);
}

class TrustConcurrency : public TrustTest {};

TEST_F(TrustConcurrency, EvaluationsShareTheSystemStore) {
  const Pki& p = pki();
  SystemAnchors anchors({p.root});
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto trust = Trust::create({p.leaf, p.intermediate}, {Policy::createSSL(true, "localhost")});
        SecTrustResultType result = kSecTrustResultInvalid;
        if (trust->evaluate(&result) != errSecSuccess || result != kSecTrustResultUnspecified) ++failures[t];
        auto wrong = Trust::create({p.otherLeaf}, {Policy::createBasicX509()});
        if (wrong->evaluate(&result) != errSecSuccess || result != kSecTrustResultRecoverableTrustFailure)
          ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
