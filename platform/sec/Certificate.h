#pragma once

// X.509 certificates, read from DER or PEM. Certificates are immutable and may be shared
// between threads; two certificates are equal when their DER bytes are.

#include <memory>
#include <string_view>
#include <vector>

#include "ns/Data.h"

struct x509_st;

namespace sec {

class Key;

namespace detail {
struct OpenSSLAccess;
}

class Certificate {
public:
  // One DER certificate, exactly: nullptr when the bytes are anything else (including a
  // certificate followed by more bytes).
  static std::shared_ptr<Certificate> createWithData(const ns::Data& der);
  // Every certificate of a PEM text, in order; blocks that do not parse are skipped.
  static std::vector<std::shared_ptr<Certificate>> createFromPEM(std::string_view pem);

  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The DER encoding.
  const ns::Data& data() const { return der_; }
  // The subject's public key; nullptr for a key type the TLS library does not know.
  std::shared_ptr<Key> publicKey() const;

  friend bool operator==(const Certificate& a, const Certificate& b) { return a.der_ == b.der_; }

private:
  friend struct detail::OpenSSLAccess;
  Certificate(x509_st* x509, ns::Data der);

  x509_st* x509_;
  ns::Data der_;
};

}  // namespace sec
