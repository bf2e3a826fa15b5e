/*
 * Pairs a certificate with its private key and refuses pairs that do not belong together.
 * createFromPEM only parses and then goes through create, so both ways in pass the same check.
 */
#include "sec/Identity.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "sec/OpenSSLBridge.h"

namespace sec {

std::shared_ptr<Identity> Identity::create(std::shared_ptr<Certificate> certificate, std::shared_ptr<Key> privateKey) {
  if (!certificate || !privateKey || !privateKey->isPrivate()) return nullptr;
  const bool matches = X509_check_private_key(openssl::x509(*certificate), openssl::pkey(*privateKey)) == 1;
  // A mismatch leaves entries in the error queue, so it is emptied either way.
  ERR_clear_error();
  if (!matches) return nullptr;
  return std::shared_ptr<Identity>(new Identity(std::move(certificate), std::move(privateKey)));
}

std::shared_ptr<Identity> Identity::createFromPEM(std::string_view certificatePEM, std::string_view privateKeyPEM) {
  auto certificates = Certificate::createFromPEM(certificatePEM);
  if (certificates.empty()) return nullptr;
  // A key text that fails to parse arrives as null, which create refuses.
  return create(certificates.front(), Key::createFromPEM(privateKeyPEM));
}

}  // namespace sec
