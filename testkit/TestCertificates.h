#pragma once

// Certificates for TLS tests, made at run time (nothing is checked in): a test certificate
// authority and a server certificate it issued. Keys are P-256, so making a set is quick.
//
// shared() is one set per process: an authority "testkit authority" and a leaf for the host
// name "localhost" and the address 127.0.0.1, valid from a day ago for thirty days. make()
// builds variants (another host, an expired leaf, a self-signed leaf) for trust tests.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testkit {

class TestCertificates {
public:
  struct Options {
    std::vector<std::string> dnsNames = {"localhost"};
    std::vector<std::string> ipAddresses = {"127.0.0.1"};
    std::string commonName = "localhost";
    // Validity of the leaf, relative to now.
    std::chrono::hours notBefore{-24};
    std::chrono::hours notAfter{24 * 30};
    // The leaf signs itself instead of being issued by the authority.
    bool selfSigned = false;
  };

  static const TestCertificates& shared();
  static std::shared_ptr<const TestCertificates> make(const Options& options);

  // PEM texts.
  const std::string& authorityPEM() const { return authorityPEM_; }
  const std::string& leafPEM() const { return leafPEM_; }
  const std::string& leafKeyPEM() const { return leafKeyPEM_; }
  // DER bytes.
  const std::string& authorityDER() const { return authorityDER_; }
  const std::string& leafDER() const { return leafDER_; }
  // What the server sends: the leaf, then the authority unless the leaf is self-signed.
  std::vector<std::string> chainPEM() const;
  bool isSelfSigned() const { return selfSigned_; }

private:
  std::string authorityPEM_, authorityDER_;
  std::string leafPEM_, leafDER_, leafKeyPEM_;
  bool selfSigned_ = false;
};

}  // namespace testkit
