#pragma once

// Property observation with closures that receive the old and the new value (a nil
// property reads as a null value). Only settings are reported, not the notice before a
// change. Each closure stays registered until it is removed or the observed object goes
// away, whichever comes first; nothing outlives the object.

#include <functional>
#include <string>

#include "ns/KeyValueObserving.h"
#include "ns/Value.h"

using IKObserverBlock =
    std::function<void(ns::KeyValueObserving& object, const ns::Value& oldValue, const ns::Value& newValue)>;

// Nothing for an empty key path or closure. Adding twice keeps both closures.
void addObserverBlockForKeyPath(ns::KeyValueObserving& object, const std::string& keyPath, IKObserverBlock block);
void removeObserverBlocksForKeyPath(ns::KeyValueObserving& object, const std::string& keyPath);
void removeObserverBlocks(ns::KeyValueObserving& object);
