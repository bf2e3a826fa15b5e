#include "ns/KeyValueObserving.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "dispatch/Mutex.h"
#include "ns/InlineVector.h"

// Each observed object owns one Registry, made when first needed: its live observations, and the changes that have
// seen willChange but not yet didChange (per thread and key, innermost last). Observations
// point back at the registry weakly, so they outlive the object harmlessly. Handlers always
// run from snapshots taken under the mutex and called after it is released.

namespace ns {

namespace {

using Observers = util::InlineVector<std::shared_ptr<KeyValueObservation>, 4>;

}  // namespace

struct KeyValueObservation::Registry : std::enable_shared_from_this<KeyValueObservation::Registry> {
  struct Affected {
    std::string key;
    Observers observers;
    std::optional<Value> oldValue;
  };
  struct Pending {
    std::thread::id thread;
    std::string key;
    util::InlineVector<Affected, 2> affected;
  };

  mutable dispatch::Mutex mutex;
  std::vector<std::shared_ptr<KeyValueObservation>> observations GUARDED_BY(mutex);
  // observations.size(), for the question "anyone?" that most objects answer with no
  // without the lock: nobody observes them.
  std::atomic<std::size_t> count{0};
  std::vector<Pending> pending GUARDED_BY(mutex);

  Observers snapshot() const {
    Observers out;
    dispatch::MutexLock guard(mutex);
    for (const auto& o : observations) out.push_back(o);
    return out;
  }

  void remove(const KeyValueObservation* observation) {
    dispatch::MutexLock guard(mutex);
    observations.erase(
        std::remove_if(observations.begin(), observations.end(), [&](const auto& o) { return o.get() == observation; }),
        observations.end());
    count.store(observations.size(), std::memory_order_release);
  }
};

namespace {

// Whether a change of `key` changes `candidate`: `candidate` depends on it directly or
// through other keys (a cycle ends at the keys already seen). Most keys depend on none,
// which is answered without allocating.
bool dependsOn(const KeyValueObserving& object, const std::string& candidate, const std::string& key) {
  std::vector<std::string> deps = object.keyPathsForValuesAffectingValueForKey(candidate);
  if (deps.empty()) return false;
  // A direct dependency, the usual answer, needs no list of keys seen.
  if (std::find(deps.begin(), deps.end(), key) != deps.end()) return true;
  std::vector<std::string> visited{candidate};
  for (std::size_t i = 0;;) {
    for (auto& dep : deps) {
      if (dep == key) return true;
      if (std::find(visited.begin(), visited.end(), dep) == visited.end()) visited.push_back(std::move(dep));
    }
    if (++i >= visited.size()) return false;
    deps = object.keyPathsForValuesAffectingValueForKey(visited[i]);
  }
}

// The keys a change of `key` affects, each with its observers among `all`: the key itself,
// then every other observed key that depends on it, in the order they were first observed.
// Keys nobody observes are left out.
template <class AffectedList>
void collectAffected(const KeyValueObserving& object, const std::string& key, const Observers& all, AffectedList& out) {
  auto observersOf = [&](const std::string& k) {
    Observers observers;
    for (const auto& o : all)
      if (o->key() == k) observers.push_back(o);
    return observers;
  };
  Observers own = observersOf(key);
  if (!own.empty()) out.push_back({key, std::move(own), std::nullopt});
  util::InlineVector<const std::string*, 4> asked;
  for (const auto& o : all) {
    const std::string& candidate = o->key();
    if (candidate == key ||
        std::any_of(asked.begin(), asked.end(), [&](const std::string* k) { return *k == candidate; }))
      continue;
    asked.push_back(&candidate);
    if (dependsOn(object, candidate, key)) out.push_back({candidate, observersOf(candidate), std::nullopt});
  }
}

}  // namespace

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

KeyValueObserving::KeyValueObserving() = default;

KeyValueObserving::KeyValueObserving(const KeyValueObserving&) {}

KeyValueObserving& KeyValueObserving::operator=(const KeyValueObserving&) { return *this; }

KeyValueObserving::~KeyValueObserving() {
  KeyValueObservation::Registry* registry = this->registry();
  if (!registry) return;
  std::vector<std::shared_ptr<KeyValueObservation>> left;
  {
    dispatch::MutexLock guard(registry->mutex);
    left.swap(registry->observations);
  }
  for (auto& o : left) o->valid_.store(false, std::memory_order_release);
}

KeyValueObservation::Registry& KeyValueObserving::ensureRegistry() {
  if (KeyValueObservation::Registry* registry = this->registry()) return *registry;
  // Threads that race here each make one; the first to publish its own wins.
  auto made = std::make_shared<KeyValueObservation::Registry>();
  KeyValueObservation::Registry* expected = nullptr;
  if (!registry_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    return *expected;
  KeyValueObservation::Registry& registry = *made;
  registryOwner_ = std::move(made);
  return registry;
}

std::shared_ptr<KeyValueObservation> KeyValueObserving::addObserver(const std::string& key,
                                                                    KeyValueObservingOptions options,
                                                                    KeyValueObserverHandler handler) {
  if (!handler) return nullptr;
  // The observation and its reference count in one allocation (its constructor is private).
  struct Made final : KeyValueObservation {
    Made(const std::string& k, KeyValueObservingOptions o, KeyValueObserverHandler h,
         std::weak_ptr<KeyValueObservation::Registry> r)
        : KeyValueObservation(k, o, std::move(h), std::move(r)) {}
  };
  KeyValueObservation::Registry& registry = ensureRegistry();
  std::shared_ptr<KeyValueObservation> observation =
      std::make_shared<Made>(key, options, std::move(handler), registry.weak_from_this());
  {
    dispatch::MutexLock guard(registry.mutex);
    // Objects are observed by a few at a time (an operation by itself and its queue).
    if (registry.observations.empty()) registry.observations.reserve(4);
    registry.observations.push_back(observation);
    registry.count.store(registry.observations.size(), std::memory_order_release);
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

std::size_t KeyValueObserving::countObservers(const std::string& key) const {
  KeyValueObservation::Registry* registry = this->registry();
  if (!registry || registry->count.load(std::memory_order_acquire) == 0) return 0;
  dispatch::MutexLock guard(registry->mutex);
  return static_cast<std::size_t>(std::count_if(registry->observations.begin(), registry->observations.end(),
                                                [&](const auto& o) { return o->key() == key; }));
}

bool KeyValueObserving::hasObservers() const {
  KeyValueObservation::Registry* registry = this->registry();
  return registry && registry->count.load(std::memory_order_acquire) != 0;
}

std::shared_ptr<const std::atomic<std::size_t>> KeyValueObserving::observationCount() {
  KeyValueObservation::Registry& registry = ensureRegistry();
  return {registry.shared_from_this(), &registry.count};
}

Value KeyValueObserving::valueForKey(const std::string&) const { return Value(); }

std::vector<std::string> KeyValueObserving::keyPathsForValuesAffectingValueForKey(const std::string&) const {
  return {};
}

void KeyValueObserving::willChangeValueForKey(const std::string& key) {
  // The change is recorded even with nobody observing: observers that come before its
  // didChange must not hear of it.
  KeyValueObservation::Registry& registry = ensureRegistry();
  KeyValueObservation::Registry::Pending pending{std::this_thread::get_id(), key, {}};
  {
    const Observers all = registry.snapshot();
    if (!all.empty()) collectAffected(*this, key, all, pending.affected);
  }
  bool prior = false;
  for (auto& a : pending.affected) {
    if (std::any_of(a.observers.begin(), a.observers.end(),
                    [](const auto& o) { return o->options() & KeyValueObservingOptions::Old; }))
      a.oldValue = valueForKey(a.key);
    prior = prior || std::any_of(a.observers.begin(), a.observers.end(),
                                 [](const auto& o) { return o->options() & KeyValueObservingOptions::Prior; });
  }
  // Prior notices go out after the change is recorded, from a copy: the record may move.
  decltype(pending.affected) affected;
  if (prior) affected = pending.affected;
  {
    dispatch::MutexLock guard(registry.mutex);
    // Room for a change with one nested in it (an operation finishing), made once.
    if (registry.pending.capacity() == 0) registry.pending.reserve(2);
    registry.pending.push_back(std::move(pending));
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
  // Without a registry, nothing has observed the object nor announced a change of it.
  KeyValueObservation::Registry* registry = this->registry();
  if (!registry) return;
  decltype(KeyValueObservation::Registry::Pending::affected) affected;
  bool matched = false;
  {
    dispatch::MutexLock guard(registry->mutex);
    auto& pending = registry->pending;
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
    const Observers all = registry->snapshot();
    if (!all.empty()) collectAffected(*this, key, all, affected);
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
