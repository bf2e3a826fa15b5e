#include "imagekit/util/NSObjectIKAddForKVO.h"

#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "dispatch/Mutex.h"

namespace {

using Observations = std::vector<std::shared_ptr<ns::KeyValueObservation>>;

// The closures' registrations per observed object and key path. Keyed by address: a
// registration that is no longer valid belongs to an object that has gone away (possibly
// replaced by another at the same address), so such entries are dropped whenever they are
// met, and the whole table is swept as it grows.
struct Registry {
  dispatch::Mutex mutex;
  std::unordered_map<const ns::KeyValueObserving*, std::map<std::string, Observations>> objects GUARDED_BY(mutex);
  std::size_t nextSweep GUARDED_BY(mutex) = 1024;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

bool dead(const std::map<std::string, Observations>& keyPaths) {
  for (const auto& [key, list] : keyPaths)
    for (const auto& o : list)
      if (o->isValid()) return false;
  return !keyPaths.empty();
}

// The object's entry, emptied first when it belongs to an object that has gone away.
std::map<std::string, Observations>& entryFor(Registry& r, const ns::KeyValueObserving& object) REQUIRES(r.mutex) {
  if (r.objects.size() >= r.nextSweep) {
    for (auto it = r.objects.begin(); it != r.objects.end();)
      it = dead(it->second) ? r.objects.erase(it) : std::next(it);
    r.nextSweep = std::max<std::size_t>(1024, 2 * r.objects.size());
  }
  auto& entry = r.objects[&object];
  if (dead(entry)) entry.clear();
  return entry;
}

}  // namespace

void addObserverBlockForKeyPath(ns::KeyValueObserving& object, const std::string& keyPath, IKObserverBlock block) {
  if (keyPath.empty() || !block) return;
  auto observation = object.addObserver(keyPath, ns::KeyValueObservingOptions::New | ns::KeyValueObservingOptions::Old,
                                        [block = std::move(block)](ns::KeyValueObserving& observed, const std::string&,
                                                                   const ns::KeyValueChange& change) {
                                          if (change.isPrior || change.kind != ns::KeyValueChangeKind::Setting) return;
                                          block(observed, change.oldValue.value_or(ns::Value()),
                                                change.newValue.value_or(ns::Value()));
                                        });
  if (!observation) return;
  auto& r = registry();
  dispatch::MutexLock lock(r.mutex);
  entryFor(r, object)[keyPath].push_back(std::move(observation));
}

void removeObserverBlocksForKeyPath(ns::KeyValueObserving& object, const std::string& keyPath) {
  if (keyPath.empty()) return;
  Observations removed;
  {
    auto& r = registry();
    dispatch::MutexLock lock(r.mutex);
    auto& entry = entryFor(r, object);
    auto it = entry.find(keyPath);
    if (it == entry.end()) return;
    removed = std::move(it->second);
    entry.erase(it);
    if (entry.empty()) r.objects.erase(&object);
  }
  for (auto& o : removed) object.removeObserver(o);
}

void removeObserverBlocks(ns::KeyValueObserving& object) {
  std::map<std::string, Observations> removed;
  {
    auto& r = registry();
    dispatch::MutexLock lock(r.mutex);
    removed = std::move(entryFor(r, object));
    r.objects.erase(&object);
  }
  for (auto& [keyPath, list] : removed)
    for (auto& o : list) object.removeObserver(o);
}
