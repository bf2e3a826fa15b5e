#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/Mutex.h"
#include "ns/Date.h"
#include "ns/Object.h"
#include "ns/url/CachedURLResponse.h"
#include "ns/url/HTTPURLResponse.h"
#include "ns/url/URLRequest.h"

namespace ns {

// A cache of responses to GET requests, in memory and in a folder, keyed by the request's
// URL (without fragment). The least recently used entries leave first when a part is full;
// an entry larger than a twentieth of a part's capacity is not kept in that part. Entries
// with storage policy AllowedInMemoryOnly stay out of the folder, NotAllowed ones out of the
// cache. The folder holds one file per entry, written whole and renamed into place on a
// queue of the cache's own (a load never waits for the disk). Stores reach the folder a
// quarter of a second after the first of them, together, so a URL stored again and again
// is written once per quarter second; the cache's destruction and every other disk
// operation (removal, usage, capacity) write them first. A file that cannot be read back
// is a miss and is removed.
//
// Loading consults the cache under the request's cache policy (see URLRequest.h):
//  - UseProtocolCachePolicy: a fresh entry is the answer; a stale one with a validator
//    (ETag, Last-Modified) is revalidated with a conditional request, whose 304 answers
//    with the entry; anything else loads.
//  - ReloadIgnoringLocalCacheData, ReloadIgnoringLocalAndRemoteCacheData: loads.
//  - ReturnCacheDataElseLoad: any entry, however old, else loads.
//  - ReturnCacheDataDontLoad: any entry, else fails with URLErrorResourceUnavailable.
//  - ReloadRevalidatingCacheData: revalidates an entry that has a validator, else loads.
// and offers a loaded reply for storing when mayStore() allows it, whatever the policy.
//
// Threading: every member may be called from any thread.
class URLCache : public Object {
public:
  // diskPath: an absolute folder, or a name inside the container's Library/Caches; none
  // (or a disk capacity of 0) keeps the cache in memory only.
  URLCache(std::size_t memoryCapacity, std::size_t diskCapacity, std::optional<std::string> diskPath);
  ~URLCache() override;
  URLCache(const URLCache&) = delete;
  URLCache& operator=(const URLCache&) = delete;

  // 4 MB in memory, 20 MB in Library/Caches/ns.URLCache, made on first use.
  static std::shared_ptr<URLCache> sharedURLCache();
  static void setSharedURLCache(std::shared_ptr<URLCache> cache);

  std::shared_ptr<CachedURLResponse> cachedResponseForRequest(const URLRequest& request) const;
  // The same, with the time the entry was stored.
  std::shared_ptr<CachedURLResponse> cachedResponseForRequest(const URLRequest& request, Date* storedAt) const;
  void storeCachedResponse(const std::shared_ptr<CachedURLResponse>& response, const URLRequest& request);
  void removeCachedResponseForRequest(const URLRequest& request);
  void removeAllCachedResponses();

  std::size_t memoryCapacity() const;
  void setMemoryCapacity(std::size_t bytes);
  std::size_t diskCapacity() const;
  void setDiskCapacity(std::size_t bytes);
  std::size_t currentMemoryUsage() const;
  std::size_t currentDiskUsage() const;
  const std::optional<std::string>& diskPath() const { return diskPath_; }

  // The rules of HTTP caching that loading follows.
  // Whether a reply to the request may be kept: a GET; status 200, 203, 300, 301 or 308;
  // neither side saying no-store; no "Vary: *".
  static bool mayStore(const URLRequest& request, const HTTPURLResponse& response);
  // Whether an entry stored at storedAt still answers the request without asking the
  // server: its age is below its freshness lifetime (max-age, else Expires minus Date,
  // else a tenth of the time since Last-Modified), and neither the reply nor the request
  // says no-cache.
  static bool isFresh(const HTTPURLResponse& response, const Date& storedAt, const URLRequest& request,
                      const Date& now);
  // The same for a cached reply, from the terms it read once; false unless it is HTTP.
  // Without now, the clock is read only when the answer depends on it.
  static bool isFresh(const CachedURLResponse& cached, const Date& storedAt, const URLRequest& request,
                      const std::optional<Date>& now = std::nullopt);
  // Its ETag or Last-Modified.
  static bool hasValidator(const HTTPURLResponse& response);
  static bool hasValidator(const CachedURLResponse& cached);

  std::string className() const override { return "NSURLCache"; }

  struct Impl;

private:
  std::optional<std::string> diskPath_;
  std::shared_ptr<Impl> impl_;  // shared with pending disk work
};

}  // namespace ns
