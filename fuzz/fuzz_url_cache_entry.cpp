// Reads a URL cache entry file as the cache reads its folder after a restart. Whatever the
// bytes, reading ends in an entry or a refusal, and an entry read back is written again to
// the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ns/url/HTTPURLResponse.h"
#include "ns/url/URLCacheEntry.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ns::Data bytes(data, size);
  std::optional<ns::urlcache::Entry> entry = ns::urlcache::decodeEntry(bytes);
  if (!entry) return 0;
  check(entry->cached && entry->cached->response());
  if (auto* http = dynamic_cast<const ns::HTTPURLResponse*>(entry->cached->response().get()))
    check(http->statusCode() >= 100 && http->statusCode() <= 999);
  std::optional<ns::Data> again = ns::urlcache::encodeEntry(*entry);
  check(again.has_value());
  std::optional<ns::urlcache::Entry> reread = ns::urlcache::decodeEntry(*again);
  check(reread && reread->key == entry->key && reread->cached->data() == entry->cached->data());
  return 0;
}
