#pragma once

// An identity: a certificate and the private key that belongs to it, which a TLS server
// presents. Immutable; may be shared between threads.

#include <memory>
#include <string_view>

#include "sec/Certificate.h"
#include "sec/Key.h"

namespace sec {

class Identity {
public:
  // nullptr unless the key is private and belongs to the certificate.
  static std::shared_ptr<Identity> create(std::shared_ptr<Certificate> certificate, std::shared_ptr<Key> privateKey);
  // The first certificate of the one text and the private key of the other.
  static std::shared_ptr<Identity> createFromPEM(std::string_view certificatePEM, std::string_view privateKeyPEM);

  const std::shared_ptr<Certificate>& certificate() const { return certificate_; }
  const std::shared_ptr<Key>& privateKey() const { return privateKey_; }

private:
  Identity(std::shared_ptr<Certificate> certificate, std::shared_ptr<Key> privateKey)
      : certificate_(std::move(certificate)), privateKey_(std::move(privateKey)) {}

  std::shared_ptr<Certificate> certificate_;
  std::shared_ptr<Key> privateKey_;
};

}  // namespace sec
