#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ns/Object.h"

namespace sec {
class Trust;
}

namespace ns {

// How long a credential is kept, with the platform's values.
enum class URLCredentialPersistence : unsigned {
  None = 0,
  ForSession = 1,
  Permanent = 2,
  Synchronizable = 3,
};

// An answer to an authentication challenge: a user name and password, or a server trust
// that the answering party accepts. Immutable; share it freely.
class URLCredential : public Object {
public:
  URLCredential(std::string user, std::string password, URLCredentialPersistence persistence);
  // The credential that accepts a server trust (the platform's credentialForTrust).
  static std::shared_ptr<URLCredential> credentialForTrust(std::shared_ptr<sec::Trust> trust);
  static std::shared_ptr<URLCredential> credentialWithUser(std::string user, std::string password,
                                                           URLCredentialPersistence persistence);

  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  bool hasPassword() const { return password_.has_value(); }
  URLCredentialPersistence persistence() const { return persistence_; }
  // The trust of a credential made for one, else null.
  const std::shared_ptr<sec::Trust>& trust() const { return trust_; }

  std::string className() const override { return "NSURLCredential"; }
  // Same user, password and persistence, or the same trust object.
  bool isEqual(const Object& other) const override;

private:
  URLCredential() = default;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  URLCredentialPersistence persistence_ = URLCredentialPersistence::None;
  std::shared_ptr<sec::Trust> trust_;
};

}  // namespace ns
