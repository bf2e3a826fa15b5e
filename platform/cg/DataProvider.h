#pragma once

// The bytes behind an image. A provider either holds bytes it was given (shared, never
// copied) or produces them once, on first access, from a function (an image decoded
// lazily). Thread-safe; immutable once its bytes exist.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "ns/Data.h"

namespace cg {

class DataProvider;
using DataProviderRef = std::shared_ptr<const DataProvider>;

class DataProvider {
public:
  // Called once, when the last reference to the provider's bytes goes away.
  using ReleaseDataCallback = void (*)(void* info, const void* data, std::size_t size);

  // Takes `data` without copying; `release` (may be null) frees it later.
  static DataProviderRef createWithData(void* info, const void* data, std::size_t size, ReleaseDataCallback release);
  // Shares the buffer of `data`.
  static DataProviderRef create(ns::Data data);
  // Bytes made by `produce` on first access. A result of another length than `size` is cut
  // or padded with zeros, so readers can rely on `size` bytes.
  static DataProviderRef createDeferred(std::size_t size, std::function<ns::Data()> produce);

  // The bytes, sharing the provider's buffer (no copy). Produces them first when deferred.
  ns::Data copyData() const;
  const std::uint8_t* bytes() const { return copyData().bytes(); }
  std::size_t size() const { return size_; }
  // Whether the bytes already exist (false for a deferred provider not yet read).
  bool isMaterialized() const;

  explicit DataProvider(ns::Data data);
  DataProvider(std::size_t size, std::function<ns::Data()> produce);

private:
  std::size_t size_;
  mutable std::once_flag once_;
  mutable std::function<ns::Data()> produce_;
  mutable ns::Data data_;
  mutable std::atomic<bool> ready_{false};
};

}  // namespace cg
