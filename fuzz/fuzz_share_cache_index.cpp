// The share SDK's disk cache reading an index and entries it finds on disk: any bytes in
// "VVCache.plist" open a cache whose entries are all readable or absent, and which stores
// and reads back afterwards.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ns/FileManager.h"
#include "share/core/VVSocialCache.h"

namespace {

const std::string& directory() {
  static const std::string path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-share-cache-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = directory();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::create_directories(dir);
  // A write that fails leaves the cache to read what is there, which is input as well.
  (void)ns::writeFileAtomically(dir + "/VVCache.plist", ns::Data(data, size));
  (void)ns::writeFileAtomically(dir + "/a", ns::Data::fromString("entry"));
  {
    auto cache = VVSocialCache::open(dir);
    for (const char* key : {"a", "b", "VVCache.plist", "../a"}) {
      const auto bytes = cache->dataForKey(key);
      if (bytes && !cache->hasCacheForKey(key)) std::abort();
      (void)cache->plistForKey(key);
    }
    cache->setData(ns::Data::fromString("x"), "new");
    if (cache->dataForKey("new") != ns::Data::fromString("x")) std::abort();
    cache->flushDiskOperations();
  }
  return 0;
}
