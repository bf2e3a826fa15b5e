#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/Object.h"
#include "ns/url/URLCredential.h"
#include "ns/url/URLProtectionSpace.h"

namespace ns {

// The credentials known for protection spaces, by user name, each space with at most one
// default. Loading consults it when the delegate lets it (a connection delegate's
// should-use-credential-storage answer): the space's default credential is the proposed
// credential of a challenge, and a credential that passed a challenge is kept here unless
// its persistence is None.
//
// Every credential lives in memory for the life of the store (Permanent ones too: the
// keychain of this platform is for the application's own items).
//
// Threading: every member may be called from any thread.
class URLCredentialStorage : public Object {
public:
  URLCredentialStorage() = default;
  static std::shared_ptr<URLCredentialStorage> sharedCredentialStorage();

  // user name -> credential, for the space.
  std::map<std::string, std::shared_ptr<URLCredential>> credentialsForProtectionSpace(
      const URLProtectionSpace& space) const;
  // Every space with its credentials.
  std::vector<std::pair<std::shared_ptr<URLProtectionSpace>, std::map<std::string, std::shared_ptr<URLCredential>>>>
  allCredentials() const;
  // Stores (replacing the same user's); a credential with persistence None or without a
  // user is not stored. The first credential of a space becomes its default.
  void setCredential(const std::shared_ptr<URLCredential>& credential, const URLProtectionSpace& space);
  void removeCredential(const std::shared_ptr<URLCredential>& credential, const URLProtectionSpace& space);
  std::shared_ptr<URLCredential> defaultCredentialForProtectionSpace(const URLProtectionSpace& space) const;
  // Stores the credential and makes it the space's default.
  void setDefaultCredential(const std::shared_ptr<URLCredential>& credential, const URLProtectionSpace& space);

  std::string className() const override { return "NSURLCredentialStorage"; }

private:
  struct Space {
    std::shared_ptr<URLProtectionSpace> space;
    std::map<std::string, std::shared_ptr<URLCredential>> byUser;
    std::string defaultUser;
  };
  Space* find(const URLProtectionSpace& space) REQUIRES(mutex_);
  const Space* find(const URLProtectionSpace& space) const REQUIRES(mutex_);

  mutable dispatch::Mutex mutex_;
  std::vector<Space> spaces_ GUARDED_BY(mutex_);
};

}  // namespace ns
