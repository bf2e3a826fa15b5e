#include "ns/KeyValueObserving.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "dispatch/Mutex.h"

// Each observed object owns one Registry: its live observations, and the changes that have
// seen willChange but not yet didChange (per thread and key, innermost last). Observations
// point back at the registry weakly, so they outlive the object harmlessly. Handlers always
// run from snapshots taken under the mutex and called after it is released.

namespace ns {

struct KeyValueObservation::Registry {
  struct Affected {
    std::string key;
    std::vector<std::shared_ptr<KeyValueObservation>> observers;
    std::optional<Value> oldValue;
  };
  struct Pending {
    std::thread::id thread;
    std::string key;
    std::vector<Affected> affected;
  };

  mutable dispatch::Mutex mutex;
  std::vector<std::shared_ptr<KeyValueObservation>> observations GUARDED_BY(mutex);
  std::vector<Pending> pending GUARDED_BY(mutex);

  std::vector<std::shared_ptr<KeyValueObservation>> observersOf(const std::string& key) const {
    std::vector<std::shared_ptr<KeyValueObservation>> out;
    dispatch::MutexLock guard(mutex);
    for (const auto& o : observations)
      if (o->key() == key) out.push_back(o);
    return out;
  }

  void remove(const KeyValueObservation* observation) {
    dispatch::MutexLock guard(mutex);
    observations.erase(
        std::remove_if(observations.begin(), observations.end(), [&](const auto& o) { return o.get() == observation; }),
        observations.end());
  }
};

KeyValueObservation::KeyValueObservation(std::string key, KeyValueObservingOptions options,
                                         KeyValueObserverHandler handler, std::weak_ptr<Registry> registry)
    : key_(std::move(key)), options_(options), handler_(std::move(handler)), registry_(std::move(registry)) {}

bool KeyValueObservation::isValid() const { return valid_.load(std::memory_order_acquire); }

void KeyValueObservation::invalidate() {
  if (!valid_.exchange(false, std::memory_order_acq_rel)) return;
  if (auto registry = registry_.lock()) registry->remove(this);
}

void KeyValueObservation::deliver(KeyValueObserving& object, const std::string& key, const KeyValueChange& change) {
  if (isValid()) handler_(object, key, change);
}

KeyValueObserving::KeyValueObserving() : registry_(std::make_shared<KeyValueObservation::Registry>()) {}

KeyValueObserving::KeyValueObserving(const KeyValueObserving&)
    : registry_(std::make_shared<KeyValueObservation::Registry>()) {}

KeyValueObserving& KeyValueObserving::operator=(const KeyValueObserving&) { return *this; }

KeyValueObserving::~KeyValueObserving() {
  std::vector<std::shared_ptr<KeyValueObservation>> left;
  {
    dispatch::MutexLock guard(registry_->mutex);
    left.swap(registry_->observations);
  }
  for (auto& o : left) o->valid_.store(false, std::memory_order_release);
}

std::shared_ptr<KeyValueObservation> KeyValueObserving::addObserver(const std::string& key,
                                                                    KeyValueObservingOptions options,
                                                                    KeyValueObserverHandler handler) {
  if (!handler) return nullptr;
  std::shared_ptr<KeyValueObservation> observation(
      new KeyValueObservation(key, options, std::move(handler), registry_));
  {
    dispatch::MutexLock guard(registry_->mutex);
    registry_->observations.push_back(observation);
  }
  if (options & KeyValueObservingOptions::Initial) {
    KeyValueChange change;
    if (options & KeyValueObservingOptions::New) change.newValue = valueForKey(key);
    observation->deliver(*this, key, change);
  }
  return observation;
}

void KeyValueObserving::removeObserver(const std::shared_ptr<KeyValueObservation>& observation) {
  if (observation) observation->invalidate();
}

std::size_t KeyValueObserving::observerCount(const std::string& key) const {
  dispatch::MutexLock guard(registry_->mutex);
  return static_cast<std::size_t>(std::count_if(registry_->observations.begin(), registry_->observations.end(),
                                                [&](const auto& o) { return o->key() == key; }));
}

bool KeyValueObserving::hasObservers() const {
  dispatch::MutexLock guard(registry_->mutex);
  return !registry_->observations.empty();
}

Value KeyValueObserving::valueForKey(const std::string&) const { return Value(); }

std::vector<std::string> KeyValueObserving::keyPathsForValuesAffectingValueForKey(const std::string&) const {
  return {};
}

std::vector<std::string> KeyValueObserving::affectedKeys(const std::string& key) const {
  std::vector<std::string> observed;
  {
    dispatch::MutexLock guard(registry_->mutex);
    for (const auto& o : registry_->observations)
      if (o->key() != key && std::find(observed.begin(), observed.end(), o->key()) == observed.end())
        observed.push_back(o->key());
  }
  std::vector<std::string> keys{key};
  for (const auto& candidate : observed) {
    // Walk candidate's dependencies transitively; cycles end at the visited set.
    std::vector<std::string> visited{candidate};
    for (std::size_t i = 0; i < visited.size(); ++i) {
      bool found = false;
      for (auto& dep : keyPathsForValuesAffectingValueForKey(visited[i])) {
        if (dep == key) {
          found = true;
          break;
        }
        if (std::find(visited.begin(), visited.end(), dep) == visited.end()) visited.push_back(std::move(dep));
      }
      if (found) {
        keys.push_back(candidate);
        break;
      }
    }
  }
  return keys;
}

void KeyValueObserving::willChangeValueForKey(const std::string& key) {
  KeyValueObservation::Registry::Pending pending{std::this_thread::get_id(), key, {}};
  for (auto& affectedKey : affectedKeys(key)) {
    auto observers = registry_->observersOf(affectedKey);
    if (observers.empty()) continue;
    std::optional<Value> oldValue;
    if (std::any_of(observers.begin(), observers.end(),
                    [](const auto& o) { return o->options() & KeyValueObservingOptions::Old; }))
      oldValue = valueForKey(affectedKey);
    pending.affected.push_back({std::move(affectedKey), std::move(observers), std::move(oldValue)});
  }
  auto affected = pending.affected;
  {
    dispatch::MutexLock guard(registry_->mutex);
    registry_->pending.push_back(std::move(pending));
  }
  for (const auto& a : affected) {
    for (const auto& o : a.observers) {
      if (!(o->options() & KeyValueObservingOptions::Prior)) continue;
      KeyValueChange change;
      change.isPrior = true;
      if (o->options() & KeyValueObservingOptions::Old) change.oldValue = a.oldValue;
      o->deliver(*this, a.key, change);
    }
  }
}

void KeyValueObserving::didChangeValueForKey(const std::string& key) {
  std::vector<KeyValueObservation::Registry::Affected> affected;
  bool matched = false;
  {
    dispatch::MutexLock guard(registry_->mutex);
    auto& pending = registry_->pending;
    const auto self = std::this_thread::get_id();
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
      if (it->thread == self && it->key == key) {
        affected = std::move(it->affected);
        pending.erase(std::next(it).base());
        matched = true;
        break;
      }
    }
  }
  if (!matched) {
    // A didChange without its willChange: notify without old values.
    for (auto& affectedKey : affectedKeys(key)) {
      auto observers = registry_->observersOf(affectedKey);
      if (!observers.empty()) affected.push_back({std::move(affectedKey), std::move(observers), std::nullopt});
    }
  }
  for (const auto& a : affected) {
    std::optional<Value> newValue;
    if (std::any_of(a.observers.begin(), a.observers.end(),
                    [](const auto& o) { return o->isValid() && (o->options() & KeyValueObservingOptions::New); }))
      newValue = valueForKey(a.key);
    for (const auto& o : a.observers) {
      KeyValueChange change;
      if (o->options() & KeyValueObservingOptions::Old)
        change.oldValue = a.oldValue ? a.oldValue : std::optional<Value>(Value());
      if (o->options() & KeyValueObservingOptions::New) change.newValue = newValue;
      o->deliver(*this, a.key, change);
    }
  }
}

}  // namespace ns
