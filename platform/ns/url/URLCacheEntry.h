#pragma once

// Internal to ns: the file form of a URL cache entry (a binary property list).

#include <memory>
#include <optional>
#include <string>

#include "ns/Data.h"
#include "ns/Date.h"
#include "ns/url/CachedURLResponse.h"

namespace ns::urlcache {

struct Entry {
  std::string key;
  std::shared_ptr<CachedURLResponse> cached;
  Date storedAt;
};

std::optional<Data> encodeEntry(const Entry& entry);
// Nothing when the bytes are not an entry this cache wrote.
std::optional<Entry> decodeEntry(const Data& bytes);

}  // namespace ns::urlcache
