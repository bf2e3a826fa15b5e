/*
 * Builds credentials of two kinds, a user name with a password or a server trust, and compares
 * them. A trust credential leaves user and password unset, so the credential storage, which
 * requires a user, does not keep it.
 */
#include "ns/url/URLCredential.h"

namespace ns {

URLCredential::URLCredential(std::string user, std::string password, URLCredentialPersistence persistence)
    : user_(std::move(user)), password_(std::move(password)), persistence_(persistence) {}

std::shared_ptr<URLCredential> URLCredential::credentialForTrust(std::shared_ptr<sec::Trust> trust) {
  if (!trust) return nullptr;
  // The default constructor is private, so make_shared cannot reach it.
  std::shared_ptr<URLCredential> credential(new URLCredential());
  credential->persistence_ = URLCredentialPersistence::ForSession;
  credential->trust_ = std::move(trust);
  return credential;
}

std::shared_ptr<URLCredential> URLCredential::credentialWithUser(std::string user, std::string password,
                                                                 URLCredentialPersistence persistence) {
  return std::make_shared<URLCredential>(std::move(user), std::move(password), persistence);
}

bool URLCredential::isEqual(const Object& other) const {
  const auto* o = dynamic_cast<const URLCredential*>(&other);
  if (!o) return false;
  // Trusts compare by pointer; if just one side has a trust, the result is false.
  if (trust_ || o->trust_) return trust_ == o->trust_;
  return user_ == o->user_ && password_ == o->password_ && persistence_ == o->persistence_;
}

}  // namespace ns
