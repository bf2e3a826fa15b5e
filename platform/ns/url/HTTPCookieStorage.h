#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/Object.h"
#include "ns/URL.h"
#include "ns/url/HTTPCookie.h"

namespace ns {

// A store of cookies: what replies set and later requests send. The shared store is the
// process's (URL connections, synchronous loads and default sessions use it); ephemeral
// sessions make stores of their own. Cookies live in memory for the life of the store;
// expired ones are dropped when met.
//
// A cookie replaces a stored one of the same name, domain and path; a cookie that has
// expired already deletes it instead. A domain keeps at most 180 cookies (the oldest go
// first), so a server cannot grow the store without bound.
//
// Threading: every member may be called from any thread.
class HTTPCookieStorage : public Object {
public:
  HTTPCookieStorage() = default;
  static std::shared_ptr<HTTPCookieStorage> sharedHTTPCookieStorage();

  // Every stored cookie, in the order they were first stored.
  std::vector<std::shared_ptr<HTTPCookie>> cookies() const;
  // The cookies a request for url carries, longer paths first.
  std::vector<std::shared_ptr<HTTPCookie>> cookiesForURL(const URL& url) const;
  void setCookie(const std::shared_ptr<HTTPCookie>& cookie);
  void deleteCookie(const std::shared_ptr<HTTPCookie>& cookie);
  void removeCookiesSinceDate(const Date& date);
  // Stores cookies that a reply for url set, under the accept policy: with
  // OnlyFromMainDocumentDomain, only when url's host lies in the main document's domain
  // (a request without a main document URL counts as its own main document).
  void setCookies(const std::vector<std::shared_ptr<HTTPCookie>>& cookies, const URL& url,
                  const std::optional<URL>& mainDocumentURL);
  void setCookies(const std::vector<std::shared_ptr<HTTPCookie>>& cookies, const URL& url,
                  const std::optional<URL>& mainDocumentURL, HTTPCookieAcceptPolicy policy);

  HTTPCookieAcceptPolicy cookieAcceptPolicy() const;
  void setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy);

  std::string className() const override { return "NSHTTPCookieStorage"; }
  std::string description() const override;

private:
  struct Entry {
    std::shared_ptr<HTTPCookie> cookie;
    Date created;
    std::uint64_t order;
  };
  void store(const std::shared_ptr<HTTPCookie>& cookie) REQUIRES(mutex_);
  // After every change of entries_.
  void noteCount() const REQUIRES(mutex_) { empty_.store(entries_.empty(), std::memory_order_release); }

  mutable dispatch::Mutex mutex_;
  mutable std::vector<Entry> entries_ GUARDED_BY(mutex_);
  // Whether entries_ is empty, read without the mutex: every request asks for its cookies,
  // and most stores hold none.
  mutable std::atomic<bool> empty_{true};
  std::uint64_t nextOrder_ GUARDED_BY(mutex_) = 0;
  HTTPCookieAcceptPolicy policy_ GUARDED_BY(mutex_) = HTTPCookieAcceptPolicy::OnlyFromMainDocumentDomain;
};

}  // namespace ns
