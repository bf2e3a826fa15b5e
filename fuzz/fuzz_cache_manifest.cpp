// A cache folder whose manifest (and one value file) come from the input: the storage must
// open it or reset it, and every read and trim must end cleanly without touching files
// outside the folder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "imagekit/cache/IKKVStorage.h"

namespace fs = std::filesystem;

namespace {

const std::string& root() {
  static const std::string dir = [] {
    std::string tmpl = fs::temp_directory_path().string() + "/fuzz-cache-XXXXXX";
    return std::string(mkdtemp(tmpl.data()));
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dir = root() + "/c";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir + "/data", ec);
  // The first byte picks how much of the input becomes a value file.
  std::size_t split = size ? (data[0] * size) / 256 : 0;
  {
    std::ofstream(dir + "/manifest.sqlite", std::ios::binary)
        .write(reinterpret_cast<const char*>(data) + split, static_cast<std::streamsize>(size - split));
    std::ofstream(dir + "/data/8c7dd922ad47494fc02c388e12c00eac", std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(split));
  }
  for (unsigned type : {1u, 2u}) {
    auto storage = IKKVStorage::create(dir, type);
    if (!storage) continue;
    storage->setErrorLogsEnabled(false);
    for (const char* key : {"file", "k", "key0", ""}) {
      storage->getItemForKey(key);
      storage->getItemInfoForKey(key);
      storage->getItemValueForKey(key);
      storage->itemExistsForKey(key);
    }
    storage->getItemForKeys({"file", "k", "key0"});
    storage->getItemValueForKeys({"file", "k"});
    storage->getItemsCount();
    storage->getItemsSize();
    // Whatever the manifest held, these must not crash; their results are the storage's own.
    (void)storage->removeItemsToFitCount(2);
    (void)storage->removeItemsToFitSize(100);
    (void)storage->removeItemsLargerThanSize(50);
    (void)storage->removeItemsEarlierThanTime(1000);
    (void)storage->saveItemWithKey("new", ns::Data::fromString("value"));
  }
  return 0;
}
