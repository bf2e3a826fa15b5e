#pragma once

// Certificate chains for trust tests, made with the openssl command in a scratch directory
// that lives as long as the object: a root authority at construction, then intermediates,
// leaves (any validity dates, names and extended key usage) and self-signed certificates on
// request. Keys are EC P-256 (quick to make). For a TLS peer's one leaf and authority,
// TestCertificates is quicker.
//
//   testkit::CertificateChains pki;
//   auto leaf = pki.issue("localhost", pki.root(), Options().dns("localhost").ip("127.0.0.1"));
//   ... leaf.certificatePEM(), leaf.keyPEM(), pki.root().certificatePEM()

#include <string>
#include <vector>

#include "testkit/ScratchDirectory.h"

namespace testkit {

class CertificateChains {
public:
  struct Issued {
    std::string commonName;
    std::string certificatePath;  // PEM
    std::string keyPath;          // PEM, unencrypted PKCS #8
    std::string certificatePEM() const;
    std::string keyPEM() const;
  };

  struct Options {
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    bool ca = false;
    // "YYYYMMDDHHMMSSZ"; empty: from now on, for a year.
    std::string notBefore;
    std::string notAfter;
    // For leaves: "serverAuth", "clientAuth", or empty for no extended key usage.
    std::string extendedKeyUsage = "serverAuth";

    Options& dns(std::string name) {
      dnsNames.push_back(std::move(name));
      return *this;
    }
    Options& ip(std::string address) {
      ipAddresses.push_back(std::move(address));
      return *this;
    }
    Options& authority() {
      ca = true;
      return *this;
    }
    Options& validity(std::string from, std::string to) {
      notBefore = std::move(from);
      notAfter = std::move(to);
      return *this;
    }
    Options& usage(std::string extended) {
      extendedKeyUsage = std::move(extended);
      return *this;
    }
  };

  // Makes the root authority "Test Root". Throws std::runtime_error (with the command's
  // output) when the openssl command fails or is missing.
  CertificateChains();

  // Whether the openssl command can be run here.
  static bool available();

  const Issued& root() const { return root_; }
  Issued issue(const std::string& commonName, const Issued& issuer, const Options& options);
  Issued selfSigned(const std::string& commonName, const Options& options);
  const std::string& directory() const { return dir_.path(); }

private:
  Issued make(const std::string& commonName, const Issued* issuer, const Options& options);
  void run(const std::string& command);

  ScratchDirectory dir_{"certs"};
  int counter_ = 0;
  Issued root_;
};

}  // namespace testkit
