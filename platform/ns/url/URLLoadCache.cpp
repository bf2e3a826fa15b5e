// A URL load's cookies and its use of the URL cache.

#include <algorithm>

#include "dispatch/Check.h"
#include "ns/url/HTTPCookieStorage.h"
#include "ns/url/URLCache.h"
#include "ns/url/URLLoadState.h"

namespace ns::loading {

// Keeps a load's cookies and moves its body to and from the URL cache, with the engine held
// throughout. Before the first attempt, consultCache() either ends the question itself, through
// serveCached() or an error, or leaves a stored entry in `revalidating`. If a 304 confirms that
// entry, revalidated() merges the two heads and puts the stored body in `cachedBody`, the same
// field serveCached() fills. For a body that arrives in pieces, keepForCache() gathers a copy
// until it outgrows `cacheLimit`.
void Load::State::keepForCache(const Data& piece) {
  if (!cacheCandidate) return;
  // With a limit of 100 and 80 bytes held, a piece of 20 is kept; one of 21 drops everything, and
  // later pieces stop at the check above.
  if (cacheFirst.size() + cacheBody.size() + piece.size() > cacheLimit) {
    cacheCandidate = false;
    cacheFirst = Data();
    cacheBody = MutableData();
    return;
  }
  if (cacheFirst.empty() && cacheBody.empty()) {
    cacheFirst = piece;  // shares the client's bytes
    return;
  }
  // The first piece goes in ahead of the new one, so the bytes stay in order. From here on only
  // `cacheBody` holds any.
  if (!cacheFirst.empty()) {
    cacheBody.append(cacheFirst);
    cacheFirst = Data();
  }
  cacheBody.append(piece);
}

void Load::State::takeCookies() {
  DCHECK(Loader::shared().isCurrent());
  if (!options.cookies || !options.shouldSetCookies || setCookieLines.empty()) return;
  const URL& url = *request.url();
  std::vector<std::shared_ptr<HTTPCookie>> cookies;
  for (const std::string& line : setCookieLines)
    if (auto cookie = HTTPCookie::cookieFromSetCookie(line, url)) cookies.push_back(std::move(cookie));
  // Emptied so that a later call cannot store the same lines twice.
  setCookieLines.clear();
  options.cookies->setCookies(cookies, url, request.mainDocumentURL(),
                              options.cookieAcceptPolicy.value_or(options.cookies->cookieAcceptPolicy()));
}

// Engine held, before the first attempt: answers from the cache when the policy lets it
// (true), or prepares a revalidation.
bool Load::State::consultCache() {
  DCHECK(Loader::shared().isCurrent());
  URLRequestCachePolicy policy = request.cachePolicy();
  // A request's own policy wins; only the protocol default gives way to the load's.
  if (policy == URLRequestCachePolicy::UseProtocolCachePolicy) policy = options.defaultCachePolicy;
  if (std::string_view(request.HTTPMethod()) != "GET") return false;
  std::shared_ptr<CachedURLResponse> cached;
  Date storedAt;
  if (options.cache && policy != URLRequestCachePolicy::ReloadIgnoringLocalCacheData &&
      policy != URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData)
    cached = options.cache->cachedResponseForRequest(request, &storedAt);
  switch (policy) {
    case URLRequestCachePolicy::ReturnCacheDataElseLoad:
    case URLRequestCachePolicy::ReturnCacheDataDontLoad:
      if (cached) {
        serveCached(cached);
        return true;
      }
      if (policy == URLRequestCachePolicy::ReturnCacheDataDontLoad) {
        finish(urlError(URLErrorResourceUnavailable));
        // True means the load is settled, here by an error, so no transfer should follow.
        return true;
      }
      return false;
    case URLRequestCachePolicy::UseProtocolCachePolicy:
      if (cached && URLCache::isFresh(*cached, storedAt, request)) {
        serveCached(cached);
        return true;
      }
      // A stale copy may still be confirmed by its validator.
      [[fallthrough]];
    case URLRequestCachePolicy::ReloadRevalidatingCacheData:
      // A request with conditions of its own validates its own copy: its 304 is its answer.
      if (cached && URLCache::hasValidator(*cached) && !request.valueForHTTPHeaderField("If-None-Match") &&
          !request.valueForHTTPHeaderField("If-Modified-Since"))
        revalidating = cached;
      return false;
    default:
      return false;
  }
}

void Load::State::serveCached(const std::shared_ptr<CachedURLResponse>& cached) {
  DCHECK(Loader::shared().isCurrent());
  // Set first, as the body may follow the response at once.
  cachedBody = cached->data();
  askResponse(cached->response(), false);
}

// The cached reply, with the fields the 304 updates; the entry is stored again with them.
std::shared_ptr<HTTPURLResponse> Load::State::revalidated(const HTTPURLResponse& notModified) {
  const auto& cached = static_cast<const HTTPURLResponse&>(*revalidating->response());
  HTTPHeaderFields fields = cached.allHeaderFields();
  // The skipped fields describe a body, and the stored one is kept: a stored Content-Length of 500
  // survives a 304 that says 0.
  for (const auto& [name, value] : notModified.allHeaderFields())
    if (!equalsIgnoringASCIICase(name, "Content-Length") && !equalsIgnoringASCIICase(name, "Transfer-Encoding") &&
        !equalsIgnoringASCIICase(name, "Content-Encoding"))
      fields.set(name, value);
  auto merged =
      std::make_shared<HTTPURLResponse>(cached.url(), cached.statusCode(), cached.HTTPVersion(), std::move(fields));
  cachedBody = revalidating->data();
  if (options.cache)
    options.cache->storeCachedResponse(
        std::make_shared<CachedURLResponse>(merged, revalidating->data(), revalidating->userInfo(),
                                            revalidating->storagePolicy()),
        request);
  // Released last, because `cached` refers into this entry.
  revalidating.reset();
  return merged;
}

}  // namespace ns::loading
