/*
 * Reads keys from PEM and wraps OpenSSL's EVP_PKEY in shared Key objects. OpenSSLAccess::key
 * encodes the public half and takes its own reference, which the destructor gives back, so callers
 * still release theirs.
 */
#include "sec/Key.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>

#include "sec/OpenSSLBridge.h"

namespace sec {
namespace {

struct KeyBioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Refuses every pass phrase request instead of reading one from the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

Key::Key(EVP_PKEY* key, bool isPrivate, ns::Data publicDER)
    : key_(key), isPrivate_(isPrivate), publicDER_(std::move(publicDER)) {}

Key::~Key() { EVP_PKEY_free(key_); }

std::shared_ptr<Key> Key::createFromPEM(std::string_view pem) {
  if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  std::shared_ptr<Key> out;
  {
    std::unique_ptr<BIO, KeyBioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr) {
      out = detail::OpenSSLAccess::key(key, true);
      EVP_PKEY_free(key);
    }
  }
  if (!out) {
    // The private key attempt has already read from the first BIO, so the public form gets a fresh
    // one at the start of the text.
    std::unique_ptr<BIO, KeyBioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, nullptr) : nullptr) {
      out = detail::OpenSSLAccess::key(key, false);
      EVP_PKEY_free(key);
    }
  }
  ERR_clear_error();
  return out;
}

// EVP_PKEY_eq returns 1 only for a match; its 0 and negative results, such as for different key
// types, all count as unequal.
bool operator==(const Key& a, const Key& b) { return &a == &b || EVP_PKEY_eq(a.key_, b.key_) == 1; }

namespace detail {

std::shared_ptr<Key> OpenSSLAccess::key(EVP_PKEY* key, bool isPrivate) {
  if (!key) return nullptr;
  unsigned char* der = nullptr;
  // Only the public half is written, even from a private key, so both halves of a pair yield the
  // same bytes and the same hash.
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) {
    ERR_clear_error();
    return nullptr;
  }
  ns::Data data(der, static_cast<std::size_t>(length));
  OPENSSL_free(der);
  EVP_PKEY_up_ref(key);
  return std::shared_ptr<Key>(new Key(key, isPrivate, std::move(data)));
}

}  // namespace detail
}  // namespace sec
