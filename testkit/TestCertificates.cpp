/*
 * Makes an authority certificate and a server leaf in memory with OpenSSL, on fresh P-256 keys,
 * and keeps them as PEM and DER strings. Each certificate is built in a fixed order: makeCert()
 * fills the fields, addExtension() adds the extensions, and sign() comes last because the
 * signature covers all of them. The authority is finished first, since a leaf that is not
 * self-signed takes its issuer name and authority key identifier from it.
 */
#include "testkit/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace testkit {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TestCertificates: ") + what + " failed");
}

Key makeKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // data points into the BIO's own buffer and has no terminator, so n bytes are copied out before
  // the BIO is freed.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string der(X509* cert) {
  unsigned char* out = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and the caller must release it
  // with OPENSSL_free.
  const int n = i2d_X509(cert, &out);
  check(n > 0, "DER encoding");
  std::string bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return bytes;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets values such as "hash" and "keyid:always" be worked out from the subject's key
  // and the issuer's certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
              std::chrono::hours notBefore, std::chrono::hours notAfter) {
  Cert cert(X509_new());
  // X.509 counts versions from zero, so 2 means version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Both dates are offsets from now in seconds: -48 hours becomes -172800, a start two days in the
  // past.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(notBefore.count()) * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(notAfter.count()) * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("testkit"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "signing"); }

}  // namespace

const TestCertificates& TestCertificates::shared() {
  // Initialised once, even with several threads, and never deleted, so the reference stays good
  // while other statics are destroyed at exit.
  static const auto* certificates = new std::shared_ptr<const TestCertificates>(make(Options{}));
  return **certificates;
}

std::shared_ptr<const TestCertificates> TestCertificates::make(const Options& options) {
  auto out = std::make_shared<TestCertificates>();

  Key authorityKey = makeKey();
  Cert authority = makeCert(authorityKey.get(), "testkit authority", nullptr, nullptr, 1, std::chrono::hours(-48),
                            std::chrono::hours(24 * 365));
  addExtension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
  sign(authority.get(), authorityKey.get());

  Key leafKey = makeKey();
  Cert leaf = makeCert(leafKey.get(), options.commonName, options.selfSigned ? nullptr : authority.get(),
                       options.selfSigned ? nullptr : authorityKey.get(), 2, options.notBefore, options.notAfter);
  X509* issuer = options.selfSigned ? leaf.get() : authority.get();
  std::string san;
  for (const auto& n : options.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& n : options.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + n;
  if (!san.empty()) addExtension(leaf.get(), issuer, NID_subject_alt_name, san);
  addExtension(leaf.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(leaf.get(), issuer, NID_ext_key_usage, "serverAuth");
  // This needs the subject key identifier the authority was given above; a self-signed leaf is its
  // own issuer and carries none.
  if (!options.selfSigned) addExtension(leaf.get(), issuer, NID_authority_key_identifier, "keyid:always");
  sign(leaf.get(), options.selfSigned ? leafKey.get() : authorityKey.get());

  // The authority is exported even for a self-signed leaf, though it did not sign that leaf;
  // chainPEM() then leaves it out.
  out->authorityPEM_ = pem(authority.get());
  out->authorityDER_ = der(authority.get());
  out->leafPEM_ = pem(leaf.get());
  out->leafDER_ = der(leaf.get());
  out->leafKeyPEM_ = keyPem(leafKey.get());
  out->selfSigned_ = options.selfSigned;
  return out;
}

std::vector<std::string> TestCertificates::chainPEM() const {
  if (selfSigned_) return {leafPEM_};
  return {leafPEM_, authorityPEM_};
}

}  // namespace testkit
