#pragma once

// Objects attached to an owner under a key, held strongly and released when the owner goes:
// the owner keeps this store as a member, so whatever hangs on it is let go in the owner's
// destructor (the platform's associated objects with retaining policy). The view layer's
// extensions keep their per-view records here, so that a record's own destructor runs when
// its view does.
//
// Any thread. The store's table is made on first use, so an owner that never has anything
// attached pays one pointer. Released objects are destroyed outside the store's lock.

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

namespace ns {

class AssociatedObjects {
public:
  AssociatedObjects() = default;
  ~AssociatedObjects();
  AssociatedObjects(const AssociatedObjects&) = delete;
  AssociatedObjects& operator=(const AssociatedObjects&) = delete;

  // The object under `key`, or null.
  std::shared_ptr<void> get(std::string_view key) const;
  // The object under `key`; when there is none, the one `make` returns is attached first.
  std::shared_ptr<void> getOrAttach(std::string_view key, const std::function<std::shared_ptr<void>()>& make);
  // Attaches `object` under `key` in place of any earlier one; null detaches.
  void set(std::string_view key, std::shared_ptr<void> object);

  // Typed forms for callers that attach one type under a key.
  template <class T>
  std::shared_ptr<T> get(std::string_view key) const {
    return std::static_pointer_cast<T>(get(key));
  }
  template <class T>
  std::shared_ptr<T> getOrAttach(std::string_view key) {
    return std::static_pointer_cast<T>(getOrAttach(key, [] { return std::make_shared<T>(); }));
  }

private:
  struct Table;
  Table& table() const;
  mutable std::atomic<Table*> table_{nullptr};
};

}  // namespace ns
