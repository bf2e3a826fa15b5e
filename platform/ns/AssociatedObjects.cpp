#include "ns/AssociatedObjects.h"

#include <string>
#include <utility>
#include <vector>

#include "dispatch/Mutex.h"

namespace ns {

struct AssociatedObjects::Table {
  dispatch::Mutex mutex;
  // Few entries per owner: a list beats a map.
  std::vector<std::pair<std::string, std::shared_ptr<void>>> entries GUARDED_BY(mutex);

  std::shared_ptr<void>* find(std::string_view key) REQUIRES(mutex) {
    for (auto& [k, object] : entries)
      if (k == key) return &object;
    return nullptr;
  }
};

AssociatedObjects::~AssociatedObjects() {
  // The owner is going: nobody else can reach the table any more.
  delete table_.load(std::memory_order_acquire);
}

AssociatedObjects::Table& AssociatedObjects::table() const {
  Table* table = table_.load(std::memory_order_acquire);
  if (table) return *table;
  auto* made = new Table;
  if (table_.compare_exchange_strong(table, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread made it first
  return *table;
}

std::shared_ptr<void> AssociatedObjects::get(std::string_view key) const {
  Table* table = table_.load(std::memory_order_acquire);
  if (!table) return nullptr;
  dispatch::MutexLock lock(table->mutex);
  auto* found = table->find(key);
  return found ? *found : nullptr;
}

std::shared_ptr<void> AssociatedObjects::getOrAttach(std::string_view key,
                                                     const std::function<std::shared_ptr<void>()>& make) {
  Table& t = table();
  {
    dispatch::MutexLock lock(t.mutex);
    if (auto* found = t.find(key)) return *found;
  }
  // Made outside the lock: making may reach this store again.
  std::shared_ptr<void> made = make();
  std::shared_ptr<void> result;
  {
    dispatch::MutexLock lock(t.mutex);
    if (auto* found = t.find(key)) {
      result = *found;  // attached meanwhile by another thread; `made` goes below
    } else {
      t.entries.emplace_back(std::string(key), made);
      result = std::move(made);
    }
  }
  return result;
}

void AssociatedObjects::set(std::string_view key, std::shared_ptr<void> object) {
  Table& t = table();
  std::shared_ptr<void> previous;
  {
    dispatch::MutexLock lock(t.mutex);
    if (auto* found = t.find(key)) {
      previous = std::exchange(*found, std::move(object));
      if (!*found) std::erase_if(t.entries, [](const auto& entry) { return !entry.second; });
    } else if (object) {
      t.entries.emplace_back(std::string(key), std::move(object));
    }
  }
}

}  // namespace ns
