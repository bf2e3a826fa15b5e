/*
 * Serves a fixed number of bytes that exist from construction or are made by the first copyData
 * call. The once flag lets one thread run the producer while others wait. The atomic flag lets
 * later readers skip that step.
 */
#include "cg/DataProvider.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace cg {

DataProvider::DataProvider(ns::Data data) : size_(data.length()), data_(std::move(data)) { ready_ = true; }

DataProvider::DataProvider(std::size_t size, std::function<ns::Data()> produce)
    : size_(size), produce_(std::move(produce)) {}

DataProviderRef DataProvider::createWithData(void* info, const void* data, std::size_t size,
                                             ReleaseDataCallback release) {
  std::shared_ptr<const void> owner(data, [info, size, release](const void* p) {
    if (release) release(info, p, size);
  });
  return std::make_shared<DataProvider>(ns::Data::withOwner(data, size, std::move(owner)));
}

DataProviderRef DataProvider::create(ns::Data data) { return std::make_shared<DataProvider>(std::move(data)); }

DataProviderRef DataProvider::createDeferred(std::size_t size, std::function<ns::Data()> produce) {
  return std::make_shared<DataProvider>(size, std::move(produce));
}

bool DataProvider::isMaterialized() const { return ready_.load(std::memory_order_acquire); }

ns::Data DataProvider::copyData() const {
  if (ready_.load(std::memory_order_acquire)) return data_;
  std::call_once(once_, [this] {
    ns::Data made;
    // An exception leaving call_once would let the next reader run the producer again; caught
    // here, it ends as size_ zero bytes for good.
    try {
      if (produce_) made = produce_();
    } catch (...) {
      made = ns::Data();
    }
    if (made.length() != size_) {
      std::vector<std::uint8_t> fixed(size_, 0);
      if (!made.empty() && size_ > 0) std::memcpy(fixed.data(), made.bytes(), std::min(made.length(), size_));
      made = ns::Data(std::move(fixed));
    }
    data_ = std::move(made);
    produce_ = nullptr;
    // Stored last, so a reader that sees true also sees the finished data_.
    ready_.store(true, std::memory_order_release);
  });
  return data_;
}

}  // namespace cg
