/*
 * Holds cookies between the replies that set them and the requests that send them, in one vector
 * under one mutex. Both ways of setting cookies end in store(), which replaces, deletes or
 * appends; the readers first drop what has expired and then copy out shared pointers. The vector
 * stays in the order of first storing, and listing, path sorting and eviction rely on that. An
 * atomic flag mirrors whether it is empty, so a change that can empty or first fill the vector
 * must be followed by noteCount().
 */
#include "ns/url/HTTPCookieStorage.h"

#include <algorithm>

namespace ns {

namespace {

constexpr std::size_t kMaxPerDomain = 180;

// The registrable part of a host, roughly: its last two labels.
std::string siteOf(const std::string& host) {
  const auto last = host.rfind('.');
  if (last == std::string::npos || last == 0) return host;
  const auto before = host.rfind('.', last - 1);
  return before == std::string::npos ? host : host.substr(before + 1);
}

}  // namespace

std::shared_ptr<HTTPCookieStorage> HTTPCookieStorage::sharedHTTPCookieStorage() {
  // Allocated once and never deleted, so the store stays usable while other static objects are
  // destroyed at exit.
  static auto* shared = new std::shared_ptr<HTTPCookieStorage>(std::make_shared<HTTPCookieStorage>());
  return *shared;
}

std::vector<std::shared_ptr<HTTPCookie>> HTTPCookieStorage::cookies() const {
  const Date now = Date::now();
  dispatch::MutexLock lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.cookie->isExpired(now); });
  noteCount();
  std::vector<std::shared_ptr<HTTPCookie>> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.cookie);
  return out;
}

std::vector<std::shared_ptr<HTTPCookie>> HTTPCookieStorage::cookiesForURL(const URL& url) const {
  std::vector<std::shared_ptr<HTTPCookie>> out;
  // Pairs with the release store in noteCount(), letting an empty store answer without taking the
  // mutex.
  if (empty_.load(std::memory_order_acquire)) return out;
  const Date now = Date::now();
  // Pointers into entries_, valid because the lock is held to the end and nothing changes the
  // vector after the pruning below.
  std::vector<const Entry*> matching;
  dispatch::MutexLock lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.cookie->isExpired(now); });
  noteCount();
  for (const Entry& e : entries_)
    if (e.cookie->matches(url)) matching.push_back(&e);
  // Stable, so cookies with paths of equal length stay in the order they were first stored.
  std::stable_sort(matching.begin(), matching.end(),
                   [](const Entry* a, const Entry* b) { return a->cookie->path().size() > b->cookie->path().size(); });
  for (const Entry* e : matching) out.push_back(e->cookie);
  return out;
}

void HTTPCookieStorage::store(const std::shared_ptr<HTTPCookie>& cookie) {
  auto same =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.cookie->sameIdentity(*cookie); });
  // A server deletes a cookie by sending it again already expired, so such a cookie removes its
  // counterpart and is not stored.
  if (cookie->isExpired(Date::now())) {
    if (same != entries_.end()) entries_.erase(same);
    noteCount();
    return;
  }
  if (same != entries_.end()) {
    same->cookie = cookie;  // keeps its place and creation time
    return;
  }
  entries_.push_back(Entry{cookie, Date::now(), nextOrder_++});
  noteCount();
  std::size_t inDomain = 0;
  for (const Entry& e : entries_) inDomain += e.cookie->domain() == cookie->domain();
  if (inDomain > kMaxPerDomain) {
    // The first entry of the domain is the oldest, as new ones go to the end and replacements keep
    // their place. One removal is enough because only one was added, and noteCount() is not needed
    // since 180 entries of the domain remain.
    auto oldest = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.cookie->domain() == cookie->domain(); });
    entries_.erase(oldest);
  }
}

void HTTPCookieStorage::setCookie(const std::shared_ptr<HTTPCookie>& cookie) {
  if (!cookie) return;
  dispatch::MutexLock lock(mutex_);
  store(cookie);
}

void HTTPCookieStorage::deleteCookie(const std::shared_ptr<HTTPCookie>& cookie) {
  if (!cookie) return;
  dispatch::MutexLock lock(mutex_);
  // Compares name, domain and path only, so the cookie passed in may have another value than the
  // stored one.
  std::erase_if(entries_, [&](const Entry& e) { return e.cookie->sameIdentity(*cookie); });
  noteCount();
}

void HTTPCookieStorage::removeCookiesSinceDate(const Date& date) {
  dispatch::MutexLock lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.created >= date; });
  noteCount();
}

void HTTPCookieStorage::setCookies(const std::vector<std::shared_ptr<HTTPCookie>>& cookies, const URL& url,
                                   const std::optional<URL>& mainDocumentURL) {
  // cookieAcceptPolicy() releases the mutex before the overload takes it again.
  setCookies(cookies, url, mainDocumentURL, cookieAcceptPolicy());
}

void HTTPCookieStorage::setCookies(const std::vector<std::shared_ptr<HTTPCookie>>& cookies, const URL& url,
                                   const std::optional<URL>& mainDocumentURL, HTTPCookieAcceptPolicy policy) {
  if (policy == HTTPCookieAcceptPolicy::Never || cookies.empty()) return;
  if (policy == HTTPCookieAcceptPolicy::OnlyFromMainDocumentDomain && mainDocumentURL) {
    const auto host = url.host();
    const auto mainHost = mainDocumentURL->host();
    if (!host || !mainHost || !cookieDomainMatches("." + siteOf(*mainHost), *host)) return;
  }
  // One lock for the whole batch, so a reader sees all of a reply's cookies or none.
  dispatch::MutexLock lock(mutex_);
  for (const auto& cookie : cookies)
    if (cookie) store(cookie);
}

HTTPCookieAcceptPolicy HTTPCookieStorage::cookieAcceptPolicy() const {
  dispatch::MutexLock lock(mutex_);
  return policy_;
}

void HTTPCookieStorage::setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy) {
  dispatch::MutexLock lock(mutex_);
  policy_ = policy;
}

std::string HTTPCookieStorage::description() const {
  return "<NSHTTPCookieStorage cookies count:" + std::to_string(cookies().size()) + ">";
}

}  // namespace ns
