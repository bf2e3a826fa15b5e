#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Value.h"

namespace ns {

// Property observation.
//
// A class whose properties others observe derives from KeyValueObserving, answers
// valueForKey() for those properties, and brackets every change of one with
// willChangeValueForKey(key) / didChangeValueForKey(key) (or changeValueForKey(key, fn)).
// There are no automatic notices: a setter that does not bracket its change notifies nobody.
//
// Observers register a handler for one key (a single property name such as "isFinished";
// dotted paths through other objects are not followed) and receive:
//   - with Prior: a notice before the change (isPrior set; old value when Old was asked for);
//   - after the change: the old value (with Old, read in willChange) and the new value
//     (with New, read in didChange);
//   - with Initial: one notice at registration carrying the current value (with New).
// A key K that depends on others (keyPathsForValuesAffectingValueForKey(K) names them,
// transitively) is notified whenever one of those changes, after the changed key itself.
//
// Threading: notices are delivered synchronously, on the thread that calls will/didChange,
// with no lock of this facility held, so a handler may add or remove observations (of this or
// any object) and may change observed values. Will/did pairs are matched per thread and key,
// so two threads may change the same property at once. Observers registered after a
// willChange do not receive its didChange. Once removeObserver() (or invalidate()) returns, no
// new notice to that observation begins; one already running on another thread may finish.
// The observed object must outlive its will/did calls; observations outlive it harmlessly.

enum class KeyValueObservingOptions : unsigned {
  None = 0,
  New = 0x01,
  Old = 0x02,
  Initial = 0x04,
  Prior = 0x08,
};

constexpr KeyValueObservingOptions operator|(KeyValueObservingOptions a, KeyValueObservingOptions b) {
  return static_cast<KeyValueObservingOptions>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool operator&(KeyValueObservingOptions a, KeyValueObservingOptions b) {
  return (static_cast<unsigned>(a) & static_cast<unsigned>(b)) != 0;
}

enum class KeyValueChangeKind { Setting = 1, Insertion = 2, Removal = 3, Replacement = 4 };

struct KeyValueChange {
  KeyValueChangeKind kind = KeyValueChangeKind::Setting;
  // Present when the option was asked for (and, for the new value, not in a prior notice);
  // a null ns::Value is a property whose value is nil.
  std::optional<Value> oldValue;
  std::optional<Value> newValue;
  bool isPrior = false;
};

class KeyValueObserving;

using KeyValueObserverHandler =
    std::function<void(KeyValueObserving& object, const std::string& key, const KeyValueChange& change)>;

// The registration of one handler for one key. Held by the observed object until it is
// removed; the caller keeps the pointer to remove it.
class KeyValueObservation {
public:
  KeyValueObservation(const KeyValueObservation&) = delete;
  KeyValueObservation& operator=(const KeyValueObservation&) = delete;

  const std::string& key() const { return key_; }
  KeyValueObservingOptions options() const { return options_; }
  bool isValid() const;
  // Removes this observation from its object (no effect when already removed).
  void invalidate();

private:
  friend class KeyValueObserving;
  struct Registry;
  KeyValueObservation(std::string key, KeyValueObservingOptions options, KeyValueObserverHandler handler,
                      std::weak_ptr<Registry> registry);
  void deliver(KeyValueObserving& object, const std::string& key, const KeyValueChange& change);

  const std::string key_;
  const KeyValueObservingOptions options_;
  const KeyValueObserverHandler handler_;
  const std::weak_ptr<Registry> registry_;
  std::atomic<bool> valid_{true};
};

class KeyValueObserving {
public:
  KeyValueObserving();
  // A copy starts without observers.
  KeyValueObserving(const KeyValueObserving&);
  KeyValueObserving& operator=(const KeyValueObserving&);
  virtual ~KeyValueObserving();

  // An empty handler registers nothing and returns nullptr.
  std::shared_ptr<KeyValueObservation> addObserver(const std::string& key, KeyValueObservingOptions options,
                                                   KeyValueObserverHandler handler);
  void removeObserver(const std::shared_ptr<KeyValueObservation>& observation);
  // Number of live observations of `key`.
  std::size_t observerCount(const std::string& key) const { return registry() ? countObservers(key) : 0; }
  // Whether anything observes the object at all (a change nobody can see needs no notice).
  bool hasObservers() const;
  // The number of observations, readable after the object is gone (it then stays as it was):
  // for a helper that outlives the object and asks hasObservers() on its behalf very often.
  std::shared_ptr<const std::atomic<std::size_t>> observationCount();

  void willChangeValueForKey(const std::string& key);
  void didChangeValueForKey(const std::string& key);
  template <class F>
  void changeValueForKey(const std::string& key, F&& change) {
    willChangeValueForKey(key);
    std::forward<F>(change)();
    didChangeValueForKey(key);
  }

  // The value observers see for `key`; null by default.
  virtual Value valueForKey(const std::string& key) const;
  // The keys whose changes also change `key`; none by default.
  virtual std::vector<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) const;

private:
  // The registry is made by the first observation (or change notice): most objects are
  // never observed, and an object that is not pays for no registry.
  KeyValueObservation::Registry* registry() const { return registry_.load(std::memory_order_acquire); }
  KeyValueObservation::Registry& ensureRegistry();
  std::size_t countObservers(const std::string& key) const;

  std::atomic<KeyValueObservation::Registry*> registry_{nullptr};
  std::shared_ptr<KeyValueObservation::Registry> registryOwner_;  // set once, by the thread that made it
};

}  // namespace ns
