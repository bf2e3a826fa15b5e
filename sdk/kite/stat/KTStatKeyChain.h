#pragma once

// Objects kept as keyed archives in generic-password keychain items whose service and
// account are both the key. Failures are not reported: a failed save leaves no item (or
// the one another writer put there), a failed load gives null. Any thread.

#include <string>

#include "ns/Value.h"

class KTStatKeyChain {
public:
  // The item's query: class, service, account, accessibility.
  static ns::Value getKeychainQuery(const std::string& key);
  // Replaces the item with the archive of the object.
  static void save(const std::string& key, const ns::Value& data);
  // The unarchived object; null when missing or not an archive (logged).
  static ns::Value load(const std::string& key);
  static void deleteItem(const std::string& key);
};
