/*
 * Turns DER bytes, PEM text or a live OpenSSL X509 into Certificate objects, and reads the public
 * key back out. Every route ends in the private constructor, which takes over one reference to the
 * X509 and keeps the DER beside it. PEM text goes block by block through createWithData, while
 * peerChain wraps the certificates of a verification context through OpenSSLAccess::certificate.
 * Parse failures clear OpenSSL's per-thread error queue, so stale entries do not surface in a
 * later, unrelated call.
 */
#include "sec/Certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>

#include "sec/Key.h"
#include "sec/OpenSSLBridge.h"

namespace sec {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

// OpenSSL decodes a certificate's extensions into the object on first use, under the
// object's lock, while other verifications read them without it; decoding them here, before
// the object can be shared, leaves every later verification a pure reader.
Certificate::Certificate(X509* x509, ns::Data der) : x509_(x509), der_(std::move(der)) {
  // Purpose -1 tests for no particular use; the call is made for its side effect alone, so the
  // result is dropped.
  X509_check_purpose(x509_, -1, 0);
  ERR_clear_error();
}

Certificate::~Certificate() { X509_free(x509_); }

std::shared_ptr<Certificate> Certificate::createWithData(const ns::Data& der) {
  if (der.empty() || der.length() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der.bytes();
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(der.length()));
  // d2i_X509 moves p past what it consumed: a 900-byte certificate in a 901-byte buffer leaves p
  // one short of the end and is refused. X509_free accepts null, so one path serves both failures.
  if (!x509 || p != der.bytes() + der.length()) {
    X509_free(x509);
    ERR_clear_error();
    return nullptr;
  }
  return std::shared_ptr<Certificate>(new Certificate(x509, der));
}

std::vector<std::shared_ptr<Certificate>> Certificate::createFromPEM(std::string_view pem) {
  std::vector<std::shared_ptr<Certificate>> out;
  if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) return out;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* body = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &body, &length) != 1) break;
    // Blocks of other types, such as a private key in the same text, are passed over but still
    // freed below.
    if (std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0) {
      if (auto certificate = createWithData(ns::Data(body, static_cast<std::size_t>(length))))
        out.push_back(std::move(certificate));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(body);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

std::shared_ptr<Key> Certificate::publicKey() const {
  // This pointer is borrowed from the X509; the Key made from it takes its own reference and may
  // outlive the certificate.
  EVP_PKEY* key = X509_get0_pubkey(x509_);
  if (!key) {
    ERR_clear_error();
    return nullptr;
  }
  return detail::OpenSSLAccess::key(key, false);
}

namespace detail {

std::shared_ptr<Certificate> OpenSSLAccess::certificate(X509* x509) {
  if (!x509) return nullptr;
  unsigned char* der = nullptr;
  const int length = i2d_X509(x509, &der);
  if (length <= 0) {
    ERR_clear_error();
    return nullptr;
  }
  ns::Data data(der, static_cast<std::size_t>(length));
  OPENSSL_free(der);
  // The caller keeps its reference; this extra one is what the destructor releases.
  X509_up_ref(x509);
  return std::shared_ptr<Certificate>(new Certificate(x509, std::move(data)));
}

}  // namespace detail

namespace openssl {

std::vector<std::shared_ptr<Certificate>> peerChain(X509_STORE_CTX* context) {
  std::vector<std::shared_ptr<Certificate>> chain;
  if (!context) return chain;
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  if (auto certificate = detail::OpenSSLAccess::certificate(leaf)) chain.push_back(std::move(certificate));
  if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(context)) {
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
      X509* x509 = sk_X509_value(untrusted, i);
      if (x509 == leaf) continue;
      if (auto certificate = detail::OpenSSLAccess::certificate(x509)) chain.push_back(std::move(certificate));
    }
  }
  return chain;
}

}  // namespace openssl
}  // namespace sec
