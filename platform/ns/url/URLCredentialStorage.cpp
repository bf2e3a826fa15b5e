/*
 * Keeps a list of protection spaces, each with a map from user name to credential and the name of
 * its default user. Public methods take the mutex and then scan the list with find. Storing adds a
 * space on first use and removal drops it with its last user, so a listed space has at least one
 * credential.
 */
#include "ns/url/URLCredentialStorage.h"

#include <algorithm>

namespace ns {

std::shared_ptr<URLCredentialStorage> URLCredentialStorage::sharedCredentialStorage() {
  // The heap-allocated pointer is never deleted, so the store outlives static destruction at exit.
  static auto* shared = new std::shared_ptr<URLCredentialStorage>(std::make_shared<URLCredentialStorage>());
  return *shared;
}

// The result points into spaces_, so use it only under the lock and before the list next grows or
// shrinks.
URLCredentialStorage::Space* URLCredentialStorage::find(const URLProtectionSpace& space) {
  for (Space& s : spaces_)
    if (s.space->isEqual(space)) return &s;
  return nullptr;
}

const URLCredentialStorage::Space* URLCredentialStorage::find(const URLProtectionSpace& space) const {
  for (const Space& s : spaces_)
    if (s.space->isEqual(space)) return &s;
  return nullptr;
}

std::map<std::string, std::shared_ptr<URLCredential>> URLCredentialStorage::credentialsForProtectionSpace(
    const URLProtectionSpace& space) const {
  dispatch::MutexLock lock(mutex_);
  const Space* s = find(space);
  return s ? s->byUser : std::map<std::string, std::shared_ptr<URLCredential>>();
}

std::vector<std::pair<std::shared_ptr<URLProtectionSpace>, std::map<std::string, std::shared_ptr<URLCredential>>>>
URLCredentialStorage::allCredentials() const {
  dispatch::MutexLock lock(mutex_);
  std::vector<std::pair<std::shared_ptr<URLProtectionSpace>, std::map<std::string, std::shared_ptr<URLCredential>>>>
      out;
  for (const Space& s : spaces_) out.emplace_back(s.space, s.byUser);
  return out;
}

void URLCredentialStorage::setCredential(const std::shared_ptr<URLCredential>& credential,
                                         const URLProtectionSpace& space) {
  if (!credential || !credential->user() || credential->persistence() == URLCredentialPersistence::None) return;
  dispatch::MutexLock lock(mutex_);
  Space* s = find(space);
  if (!s) {
    // Kept without the server trust a server-trust space may carry.
    spaces_.push_back(Space{std::make_shared<URLProtectionSpace>(space.host(), space.port(), space.protocol(),
                                                                 space.realm(), space.authenticationMethod()),
                            {},
                            {}});
    s = &spaces_.back();
  }
  s->byUser[*credential->user()] = credential;
  // Storing ann and then bob leaves ann the default.
  if (s->defaultUser.empty()) s->defaultUser = *credential->user();
}

void URLCredentialStorage::removeCredential(const std::shared_ptr<URLCredential>& credential,
                                            const URLProtectionSpace& space) {
  if (!credential || !credential->user()) return;
  dispatch::MutexLock lock(mutex_);
  Space* s = find(space);
  if (!s) return;
  // Only the user name is matched; the password may differ from the stored one.
  s->byUser.erase(*credential->user());
  // No other user is promoted: removing default ann while bob remains leaves no default until a
  // credential is next stored.
  if (s->defaultUser == *credential->user()) s->defaultUser.clear();
  if (s->byUser.empty()) std::erase_if(spaces_, [&](const Space& x) { return x.space->isEqual(space); });
}

std::shared_ptr<URLCredential> URLCredentialStorage::defaultCredentialForProtectionSpace(
    const URLProtectionSpace& space) const {
  dispatch::MutexLock lock(mutex_);
  const Space* s = find(space);
  if (!s || s->defaultUser.empty()) return nullptr;
  auto it = s->byUser.find(s->defaultUser);
  return it == s->byUser.end() ? nullptr : it->second;
}

void URLCredentialStorage::setDefaultCredential(const std::shared_ptr<URLCredential>& credential,
                                                const URLProtectionSpace& space) {
  setCredential(credential, space);
  // Repeats setCredential's test, so a credential it turned away cannot become the default of a
  // space already listed.
  if (!credential || !credential->user() || credential->persistence() == URLCredentialPersistence::None) return;
  dispatch::MutexLock lock(mutex_);
  // The lock was free between the two steps, so the space is looked up again in case another
  // thread removed it.
  if (Space* s = find(space)) s->defaultUser = *credential->user();
}

}  // namespace ns
