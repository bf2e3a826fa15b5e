#pragma once

// Asymmetric keys: the public key of a certificate, or a private key that, with its
// certificate, makes an identity for a TLS server.
//
// Keys are immutable and may be shared between threads. Two keys are equal when their
// public halves are the same key (a private key equals its own public key), which is
// what pinning compares.

#include <cstddef>
#include <memory>
#include <string_view>

#include "ns/Data.h"

struct evp_pkey_st;

namespace sec {

namespace detail {
struct OpenSSLAccess;
}

class Key {
public:
  // A private key (PKCS #8 or the traditional forms) or a public key (SubjectPublicKeyInfo)
  // in PEM; nullptr when the text holds neither. Encrypted private keys are refused, never
  // prompted for.
  static std::shared_ptr<Key> createFromPEM(std::string_view pem);

  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  bool isPrivate() const { return isPrivate_; }
  // The public half as DER SubjectPublicKeyInfo.
  const ns::Data& externalRepresentation() const { return publicDER_; }
  // Hash of the public half, consistent with ==.
  std::size_t hash() const { return publicDER_.hash(); }

  friend bool operator==(const Key& a, const Key& b);

private:
  friend struct detail::OpenSSLAccess;
  Key(evp_pkey_st* key, bool isPrivate, ns::Data publicDER);

  evp_pkey_st* key_;
  bool isPrivate_;
  ns::Data publicDER_;
};

}  // namespace sec
