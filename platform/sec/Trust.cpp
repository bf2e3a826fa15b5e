/*
 * Judges a leaf certificate by running OpenSSL's chain verification once per policy and folding
 * the answers into one result, one chain and one reason. The anchors come from a store built for
 * the call when the Trust has its own list, and otherwise from a process-wide store that is loaded
 * on first use under a mutex and shared by reference count. Changing the policies or anchors
 * discards the last evaluation's chain and reason, so a caller has to evaluate again before
 * relying on them.
 */
#include "sec/Trust.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>

#include "dispatch/Check.h"
#include "dispatch/Mutex.h"
#include "sec/OpenSSLBridge.h"

// Invariants: certificates_ is never empty and holds no null; chain_ is certificates_
// until an evaluation replaces it with the chain that was built. The system store is
// made once (or replaced by setSystemAnchorCertificates) and only read afterwards;
// X509_STORE locks its own lookups, so evaluations on many threads may share it.

namespace sec {
namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreContextFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
// Frees the stack alone, because evaluate() pushes borrowed certificates onto it. ChainFree also
// releases each certificate, since X509_STORE_CTX_get1_chain hands over a reference to every one;
// swapping the two would over-release or leak.
struct StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
struct ChainFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// An empty list gives a store without anchors, not a null one. Null entries are skipped here as
// well because setSystemAnchorCertificates() passes its list on unfiltered.
StorePtr storeWith(const std::vector<std::shared_ptr<Certificate>>& anchors) {
  StorePtr store(X509_STORE_new());
  if (!store) return store;
  for (const auto& anchor : anchors)
    if (anchor) X509_STORE_add_cert(store.get(), openssl::x509(*anchor));
  ERR_clear_error();  // a duplicate anchor is reported as an error; it is harmless
  return store;
}

struct SystemStore {
  dispatch::Mutex mutex;
  X509_STORE* store GUARDED_BY(mutex) = nullptr;  // owned; one reference per evaluation in flight besides
};

// Allocated once and never destroyed, so an evaluation that runs during process exit still finds a
// live mutex and store.
SystemStore& systemStore() {
  static auto* s = new SystemStore;
  return *s;
}

// A reference to the current system store.
StorePtr acquireSystemStore() {
  SystemStore& s = systemStore();
  dispatch::MutexLock lock(s.mutex);
  if (!s.store) {
    s.store = X509_STORE_new();
    if (!s.store) return nullptr;
    X509_STORE_set_default_paths(s.store);
    ERR_clear_error();  // a missing default file or directory only means fewer anchors
  }
  // This extra reference belongs to the returned StorePtr. It must be taken under the lock, or a
  // replacement on another thread could free the store between reading the pointer and counting
  // it.
  X509_STORE_up_ref(s.store);
  return StorePtr(s.store);
}

bool isRecoverable(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return true;
    // Codes not listed count as fatal, so an error that OpenSSL adds later is treated strictly
    // until someone lists it above.
    default:
      return false;
  }
}

// Sets the host or address the SSL policy checks. A name with brackets ("[::1]") or a
// trailing dot is taken without them.
bool setExpectedHost(X509_VERIFY_PARAM* param, std::string host) {
  // "[::1]" becomes "::1", which inet_pton accepts. The brackets must go before the address test,
  // or the literal would be matched as a DNS name.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char address[16];
  if (inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1)
    return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (!host.empty() && host.back() == '.') host.pop_back();
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

}  // namespace

// chain_ copies the member certificates_, not the moved-from parameter; this relies on
// certificates_ being declared before chain_ in the class.
Trust::Trust(std::vector<std::shared_ptr<Certificate>> certificates, std::vector<std::shared_ptr<Policy>> policies)
    : certificates_(std::move(certificates)), policies_(std::move(policies)), chain_(certificates_) {
  DCHECK(!certificates_.empty());
  DCHECK(std::find(certificates_.begin(), certificates_.end(), nullptr) == certificates_.end());
}

Trust::~Trust() = default;

std::shared_ptr<Trust> Trust::create(std::vector<std::shared_ptr<Certificate>> certificates,
                                     std::vector<std::shared_ptr<Policy>> policies) {
  if (certificates.empty()) return nullptr;
  for (const auto& certificate : certificates)
    if (!certificate) return nullptr;
  std::erase(policies, nullptr);
  return std::shared_ptr<Trust>(new Trust(std::move(certificates), std::move(policies)));
}

void Trust::resetChain() {
  chain_ = certificates_;
  failureReason_.clear();
}

void Trust::setPolicies(std::vector<std::shared_ptr<Policy>> policies) {
  std::erase(policies, nullptr);
  policies_ = std::move(policies);
  resetChain();
}

void Trust::setAnchorCertificates(std::vector<std::shared_ptr<Certificate>> anchors) {
  std::erase(anchors, nullptr);
  anchors_ = std::move(anchors);
  resetChain();
}

OSStatus Trust::evaluate(SecTrustResultType* result) {
  SecTrustResultType outcome = kSecTrustResultInvalid;
  const OSStatus status = [&]() -> OSStatus {
    // anchors_ set to an empty list still selects a private store, which holds nothing; only an
    // unset anchors_ falls back to the system's.
    StorePtr store = anchors_ ? storeWith(*anchors_) : acquireSystemStore();
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    if (!store || !untrusted) return errSecInternalComponent;
    for (std::size_t i = 1; i < certificates_.size(); ++i)
      sk_X509_push(untrusted.get(), openssl::x509(*certificates_[i]));

    // Works on a copy so that the default policy added for an empty list does not show up in
    // policies().
    std::vector<std::shared_ptr<Policy>> policies = policies_;
    if (policies.empty()) policies.push_back(Policy::createBasicX509());
    std::vector<std::shared_ptr<Certificate>> built;
    std::string reason;
    outcome = kSecTrustResultUnspecified;
    for (const auto& policy : policies) {
      // Each policy gets a fresh context, because purpose and host are set on it and must not
      // carry over to the next policy.
      std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
      if (!context ||
          X509_STORE_CTX_init(context.get(), store.get(), openssl::x509(*certificates_[0]), untrusted.get()) != 1)
        return errSecInternalComponent;
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
      // Lets a chain end at a certificate in the store that is not self-signed, such as an
      // intermediate given as an anchor.
      X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
      if (policy->isSSL()) {
        X509_STORE_CTX_set_purpose(context.get(),
                                   policy->isServer() ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
        if (policy->hostname() && !setExpectedHost(param, *policy->hostname())) return errSecInternalComponent;
      }
      // A negative answer with a certificate error (an undecodable key) is a failed trust;
      // only running out of memory fails the call.
      const int verified = X509_verify_cert(context.get());
      if (verified < 0 && X509_STORE_CTX_get_error(context.get()) == X509_V_ERR_OUT_OF_MEM)
        return errSecInternalComponent;
      // The chain is kept from the first policy that yields one; later policies affect only the
      // outcome and the reason.
      if (built.empty()) {
        std::unique_ptr<STACK_OF(X509), ChainFree> chain(X509_STORE_CTX_get1_chain(context.get()));
        for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i)
          if (auto certificate = openssl::certificate(sk_X509_value(chain.get(), i)))
            built.push_back(std::move(certificate));
      }
      if (verified != 1) {
        const int error = X509_STORE_CTX_get_error(context.get());
        const SecTrustResultType failure =
            isRecoverable(error) ? kSecTrustResultRecoverableTrustFailure : kSecTrustResultFatalTrustFailure;
        // The first failure is recorded, and after that only a fatal one replaces it. An expired
        // certificate under one policy and a wrong purpose under the next give the fatal result
        // with the second reason, in either order of the two policies.
        if (outcome == kSecTrustResultUnspecified || failure == kSecTrustResultFatalTrustFailure) {
          outcome = failure;
          reason = X509_verify_cert_error_string(error);
        }
      }
    }
    chain_ = built.empty() ? certificates_ : std::move(built);
    DCHECK(!chain_.empty());
    failureReason_ = std::move(reason);
    return errSecSuccess;
  }();
  // OpenSSL's error queue belongs to the thread, and entries left in it could mislead a later
  // SSL_get_error on the same thread.
  ERR_clear_error();
  if (status != errSecSuccess) {
    outcome = kSecTrustResultInvalid;
    resetChain();
  }
  if (result) *result = outcome;
  return status;
}

std::shared_ptr<Certificate> Trust::certificateAtIndex(std::size_t index) const {
  return index < chain_.size() ? chain_[index] : nullptr;
}

// Reads the certificates given, not chain_, so the key is the same before and after an evaluation.
std::shared_ptr<Key> Trust::copyPublicKey() const { return certificates_.front()->publicKey(); }

void Trust::setSystemAnchorCertificates(std::optional<std::vector<std::shared_ptr<Certificate>>> anchors) {
  StorePtr replacement = anchors ? storeWith(*anchors) : nullptr;
  SystemStore& s = systemStore();
  dispatch::MutexLock lock(s.mutex);
  // Drops only the global reference; evaluations in flight hold their own and finish on the old
  // store. A null replacement makes the next acquireSystemStore() load the defaults again.
  if (s.store) X509_STORE_free(s.store);
  s.store = replacement.release();
}

}  // namespace sec
