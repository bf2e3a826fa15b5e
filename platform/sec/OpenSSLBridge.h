#pragma once

// For platform code that already speaks the TLS library (URL loading's verify step, the
// TLS session): conversions between its objects and the security types. The system's own
// libraries never include this.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "sec/Certificate.h"
#include "sec/Key.h"

namespace sec {

namespace detail {
struct OpenSSLAccess {
  static std::shared_ptr<Certificate> certificate(X509* x509);
  static std::shared_ptr<Key> key(EVP_PKEY* key, bool isPrivate);
  static X509* x509(const Certificate& certificate) { return certificate.x509_; }
  static EVP_PKEY* pkey(const Key& key) { return key.key_; }
};
}  // namespace detail

namespace openssl {

// A certificate for the library's own; takes a reference of its own (the caller keeps
// its). nullptr when the certificate cannot be encoded.
inline std::shared_ptr<Certificate> certificate(X509* x509) { return detail::OpenSSLAccess::certificate(x509); }
// Borrowed: valid while the certificate lives.
inline X509* x509(const Certificate& certificate) { return detail::OpenSSLAccess::x509(certificate); }
inline EVP_PKEY* pkey(const Key& key) { return detail::OpenSSLAccess::pkey(key); }

// The chain the peer presented, leaf first, as the library hands it to a certificate
// verify callback (SSL_CTX_set_cert_verify_callback): the certificate being verified,
// then the untrusted ones that came with it.
std::vector<std::shared_ptr<Certificate>> peerChain(X509_STORE_CTX* context);

}  // namespace openssl
}  // namespace sec
